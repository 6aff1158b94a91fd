// PCI server and device memory over the functions that the simulated
// hardware registers.
//
// A device-memory mapping reserves an address range that faults on direct
// access; mmio_read8 ... mmio_write32 find the mapping that holds an address
// and hand the access to the window's MmioRegion.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/hw_provider.h"
#include "platform/hwio.h"
#include "platform/pci.h"

// What a pci_cap_t points to: only the place of a capability, a function's address and the index
// in its capability_ids, with no copy of the capability itself. pci_device_cfg_cap_enable checks
// both against the handle's function.
struct pci_cap_s {
    pci_bdf_t bdf;
    unsigned idx;
};

// One attach. The flags are kept because detach must know whether to lift the exclusivity and
// pci_device_cfg_cap_enable whether the caller is an owner.
struct pci_devhdl_s {
    platform::PciFunction* fn;
    pci_attachFlags_t flags;
};

namespace {

// State of the simulated bus. mu guards everything except probed. The functions belong to whoever
// registered them and are never deleted here, while the pci_devhdl_s objects in handles are owned
// by the bus.
struct Bus {
    std::mutex mu;
    std::vector<platform::PciFunction*> functions;
    std::once_flag probed;
    std::deque<pci_cap_s> caps;  // handed out by read_cap, kept
    std::unordered_set<pci_devhdl_s*> handles;
    std::unordered_map<platform::PciFunction*, unsigned> attached;  // attach count
    std::unordered_set<platform::PciFunction*> exclusive;
};

std::atomic<platform::PciBusProbe> g_probe{nullptr};

Bus& bus()
{
    static Bus* b = new Bus;  // lives to the end of the process
    return *b;
}

// The bus as the simulated hardware set it up; probes it on first use.
Bus& probed_bus()
{
    Bus& b = bus();
    // Happens once per process: a probe set after the first use is not run, and neither does
    // pci_unregister_all bring the probe back. Functions registered before the first use make it
    // unnecessary, so it is skipped.
    std::call_once(b.probed, [&b] {
        bool empty;
        {
            std::lock_guard<std::mutex> lk(b.mu);
            empty = b.functions.empty();
        }
        // mu is released by now, since the probe is expected to call pci_register_function, which
        // takes the same non-recursive mutex and would deadlock.
        const platform::PciBusProbe probe = g_probe.load();
        if (empty && probe)
            probe();
    });
    return b;
}

// The caller holds b.mu. With two functions at one address, the one registered first is found.
platform::PciFunction* function_at(Bus& b, pci_bdf_t bdf)
{
    for (auto* fn : b.functions)
        if (fn->bdf == bdf)
            return fn;
    return nullptr;
}

// Looks the pointer up without dereferencing it, so a handle already detached or dropped by
// pci_unregister_all can be refused. The caller holds b.mu.
bool valid_handle(Bus& b, pci_devhdl_t hdl)
{
    return hdl && b.handles.count(hdl) != 0;
}

bool valid_reqtype(pci_reqType_t t)
{
    return t == pci_reqType_e_MANDATORY || t == pci_reqType_e_ADVISORY || t == pci_reqType_e_UNSPECIFIED;
}

// Shared frame of the simple config reads: get runs under the bus lock and only with a non-null
// out and an existing function. A null out is reported before a missing device.
template <class T, class Get> pci_err_t read_config(pci_bdf_t bdf, T* out, Get get)
{
    Bus& b = probed_bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!out)
        return PCI_ERR_EINVAL;
    platform::PciFunction* fn = function_at(b, bdf);
    if (!fn)
        return PCI_ERR_ENODEV;
    return get(*fn, *out);
}

// ---- Device-memory mappings ----

struct Mapping {
    // Publishes the slot. The plain fields below are written only while this is false and under
    // g_maps_mu; the release store that sets it pairs with the acquire load in mapping_of, which
    // reads them without the mutex.
    std::atomic<bool> used{false};
    uintptr_t base = 0;
    size_t len = 0;
    platform::MmioRegion* region = nullptr;
    uint64_t offset = 0;  // of the mapping within the window
};

constexpr size_t kMaxMappings = 32;
Mapping g_maps[kMaxMappings];
std::mutex g_maps_mu;

[[noreturn]] void bad_access(const char* op, uintptr_t addr)
{
    std::fprintf(stderr, "platform: %s at %#" PRIxPTR ": no device memory mapped there (driver bug)\n", op, addr);
    std::abort();
}

// Inline, down to the window's call: the command engine makes a few hundred
// accesses for a page.
[[gnu::always_inline]] inline const Mapping& mapping_of(const char* op, uintptr_t addr, unsigned width)
{
    for (const Mapping& m : g_maps) {
        // The whole access must fit, not just its first byte: in a mapping of 0x1000 bytes a
        // 4-byte access at offset 0xFFC passes (0xFFC + 4 = 0x1000), one at 0xFFD does not.
        // Testing addr >= m.base first keeps the subtraction from wrapping.
        if (m.used.load(std::memory_order_acquire) && addr >= m.base && addr - m.base + width <= m.len)
            return m;
    }
    bad_access(op, addr);
}

[[gnu::always_inline]] inline uint32_t device_read(const char* op, const volatile void* p, unsigned width)
{
    const auto addr = reinterpret_cast<uintptr_t>(p);
    const Mapping& m = mapping_of(op, addr, width);
    // The region counts from the start of its window, not of the mapping: with a mapping made at
    // window offset 0x2000, an access 0x10 bytes past the base reaches the region as 0x2010.
    return m.region->mmio_read(m.offset + (addr - m.base), width);
}

[[gnu::always_inline]] inline void device_write(const char* op, const volatile void* p, unsigned width, uint32_t value)
{
    const auto addr = reinterpret_cast<uintptr_t>(p);
    const Mapping& m = mapping_of(op, addr, width);
    m.region->mmio_write(m.offset + (addr - m.base), width, value);
}

}  // namespace

namespace platform {

void pci_set_bus_probe(PciBusProbe probe)
{
    g_probe.store(probe);
}

// Uses bus() rather than probed_bus(), because it may run inside the probe, where entering the
// same call_once again would deadlock. Null and repeated registrations are ignored.
void pci_register_function(PciFunction* fn)
{
    if (!fn)
        return;
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (std::find(b.functions.begin(), b.functions.end(), fn) == b.functions.end())
        b.functions.push_back(fn);
}

// Also frees the handles still attached, so callers holding one get PCI_ERR_EINVAL afterwards. The
// caps list stays, which keeps pci_cap_t pointers already given out readable.
void pci_unregister_all()
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    b.functions.clear();
    for (auto* h : b.handles)
        delete h;
    b.handles.clear();
    b.attached.clear();
    b.exclusive.clear();
}

}  // namespace platform

extern "C" {

pci_bdf_t pci_device_find(unsigned idx, pci_vid_t vid, pci_did_t did, pci_ccode_t classcode)
{
    Bus& b = probed_bus();
    std::lock_guard<std::mutex> lk(b.mu);
    unsigned seen = 0;
    for (auto* fn : b.functions) {
        if (vid != PCI_VID_ANY && fn->vendor_id != vid)
            continue;
        if (did != PCI_DID_ANY && fn->device_id != did)
            continue;
        if (classcode != PCI_CCODE_ANY && fn->class_code != classcode)
            continue;
        // idx counts matching functions only, in order of registration: if the first and third of
        // three functions match, idx 1 returns the third. Callers enumerate by raising idx until
        // PCI_BDF_NONE comes back.
        if (seen++ == idx)
            return fn->bdf;
    }
    return PCI_BDF_NONE;
}

pci_err_t pci_device_read_did(pci_bdf_t bdf, pci_did_t* did)
{
    return read_config(bdf, did, [](platform::PciFunction& fn, pci_did_t& out) {
        if (fn.fail_read_did)
            return PCI_ERR_READ_FAILED;
        out = fn.device_id;
        return PCI_ERR_OK;
    });
}

pci_err_t pci_device_read_ssvid(pci_bdf_t bdf, pci_ssvid_t* ssvid)
{
    return read_config(bdf, ssvid, [](platform::PciFunction& fn, pci_ssvid_t& out) {
        out = fn.subsystem_vendor_id;
        return PCI_ERR_OK;
    });
}

pci_err_t pci_device_read_ssid(pci_bdf_t bdf, pci_ssid_t* ssid)
{
    return read_config(bdf, ssid, [](platform::PciFunction& fn, pci_ssid_t& out) {
        out = fn.subsystem_id;
        return PCI_ERR_OK;
    });
}

pci_err_t pci_device_read_capid(pci_bdf_t bdf, pci_capid_t* capid, unsigned idx)
{
    return read_config(bdf, capid, [idx](platform::PciFunction& fn, pci_capid_t& out) {
        if (idx >= fn.capability_ids.size())
            return PCI_ERR_ENODEV;
        out = fn.capability_ids[idx];
        return PCI_ERR_OK;
    });
}

pci_err_t pci_device_read_cap(pci_bdf_t bdf, pci_cap_t* cap, unsigned idx)
{
    Bus& b = probed_bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!cap)
        return PCI_ERR_EINVAL;
    platform::PciFunction* fn = function_at(b, bdf);
    if (!fn)
        return PCI_ERR_ENODEV;
    if (idx >= fn->capability_ids.size())
        return PCI_ERR_ENODEV;
    // Asking again for the same capability yields the same pointer, so the list grows only with
    // distinct pairs of address and index.
    for (auto& c : b.caps) {
        if (c.bdf == bdf && c.idx == idx) {
            *cap = &c;
            return PCI_ERR_OK;
        }
    }
    // Appending to a deque leaves references to its elements valid, so pointers handed out earlier
    // survive; a vector could move them.
    b.caps.push_back(pci_cap_s{bdf, idx});
    *cap = &b.caps.back();
    return PCI_ERR_OK;
}

// Returns a handle to be given back through pci_device_detach, or null with the reason in err,
// which may itself be null.
pci_devhdl_t pci_device_attach(pci_bdf_t bdf, pci_attachFlags_t flags, pci_err_t* err)
{
    Bus& b = probed_bus();
    std::lock_guard<std::mutex> lk(b.mu);
    auto fail = [err](pci_err_t e) -> pci_devhdl_t {
        if (err)
            *err = e;
        return nullptr;
    };
    platform::PciFunction* fn = function_at(b, bdf);
    if (!fn)
        return fail(PCI_ERR_ENODEV);
    if (fn->fail_attach)
        return fail(PCI_ERR_ATTACH_FAILED);
    // Exclusivity works both ways: an exclusive holder blocks every further attach, and an
    // exclusive request fails while any attach exists. With two shared attaches the count is 2,
    // and an exclusive one succeeds only after both have detached.
    if (b.exclusive.count(fn) || ((flags & pci_attachFlags_EXCLUSIVE) && b.attached[fn] > 0))
        return fail(PCI_ERR_ATTACH_EXCLUSIVE);
    auto* h = new pci_devhdl_s{fn, flags};
    b.handles.insert(h);
    ++b.attached[fn];
    if (flags & pci_attachFlags_EXCLUSIVE)
        b.exclusive.insert(fn);
    if (err)
        *err = PCI_ERR_OK;
    return h;
}

pci_err_t pci_device_detach(pci_devhdl_t hdl)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!valid_handle(b, hdl))
        return PCI_ERR_EINVAL;
    // Each live handle was counted by attach, so the entry exists and is at least 1 here.
    if (--b.attached[hdl->fn] == 0)
        b.attached.erase(hdl->fn);
    if (hdl->flags & pci_attachFlags_EXCLUSIVE)
        b.exclusive.erase(hdl->fn);
    // Removed from the set before the delete, under the same lock, so no other call can find the
    // handle valid once it is freed.
    b.handles.erase(hdl);
    delete hdl;
    return PCI_ERR_OK;
}

pci_err_t pci_device_cfg_cap_enable(pci_devhdl_t hdl, pci_reqType_t reqtype, pci_cap_t cap)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!valid_handle(b, hdl) || !cap || !valid_reqtype(reqtype))
        return PCI_ERR_EINVAL;
    if (!(hdl->flags & pci_attachFlags_OWNER))
        return PCI_ERR_NOT_OWNER;
    platform::PciFunction& fn = *hdl->fn;
    if (cap->bdf != fn.bdf || cap->idx >= fn.capability_ids.size())
        return PCI_ERR_EINVAL;
    const auto idx = static_cast<uint8_t>(cap->idx);
    auto& enabled = fn.enabled_capabilities;
    // Enabling a capability twice succeeds and leaves a single entry.
    if (std::find(enabled.begin(), enabled.end(), idx) == enabled.end())
        enabled.push_back(idx);
    return PCI_ERR_OK;
}

// *nba is the capacity of ba on entry and the number of entries filled on return: room for 6 with
// 2 BARs present gives 2. With too little room the list is cut short without an error, and a
// function with no BARs gives 0 and PCI_ERR_OK.
pci_err_t pci_device_read_ba(pci_devhdl_t hdl, int32_t* nba, pci_ba_t* ba, pci_reqType_t reqtype)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!valid_handle(b, hdl) || !nba || *nba <= 0 || !ba || !valid_reqtype(reqtype))
        return PCI_ERR_EINVAL;
    const auto& bars = hdl->fn->bars;
    const auto n = std::min<size_t>(static_cast<size_t>(*nba), bars.size());
    for (size_t i = 0; i < n; ++i) {
        ba[i] = pci_ba_t{};
        ba[i].addr = bars[i].phys;
        ba[i].size = bars[i].size;
        ba[i].type = bars[i].kind == platform::BarKind::Io ? pci_asType_e_IO : pci_asType_e_MEM;
        ba[i].attr = pci_asAttr_e_NONE;
        ba[i].bar_num = static_cast<int32_t>(i);
    }
    *nba = static_cast<int32_t>(n);
    return PCI_ERR_OK;
}

// nirq works as nba does in pci_device_read_ba: capacity in, count out, surplus lines left out
// silently.
pci_err_t pci_device_read_irq(pci_devhdl_t hdl, int32_t* nirq, pci_irq_t* irq)
{
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    if (!valid_handle(b, hdl) || !nirq || *nirq <= 0 || !irq)
        return PCI_ERR_EINVAL;
    const auto& lines = hdl->fn->irq_lines;
    const auto n = std::min<size_t>(static_cast<size_t>(*nirq), lines.size());
    for (size_t i = 0; i < n; ++i)
        irq[i] = static_cast<pci_irq_t>(lines[i]);
    *nirq = static_cast<int32_t>(n);
    return PCI_ERR_OK;
}

// Returns a fresh host address unrelated to physical; addr, prot and flags have no effect. The
// range must lie within a single BAR that has a region. Failure is MAP_FAILED with errno set, not
// null.
void* mmap_device_memory(void* addr, size_t len, int prot, int flags, uint64_t physical)
{
    (void)addr;
    (void)prot;
    (void)flags;
    if (len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    Bus& b = probed_bus();
    const platform::PciBar* bar = nullptr;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        for (auto* fn : b.functions)
            for (const auto& candidate : fn->bars)
                if (physical >= candidate.phys && physical - candidate.phys < candidate.size)
                    bar = &candidate;
    }
    // Compares len with the room left in the BAR rather than adding to physical, which could
    // overflow. For a BAR at 0x1000 of size 0x100, physical 0x10F0 leaves 0x10 bytes, so a len of
    // 0x20 gives ENXIO.
    if (!bar || !bar->region || len > bar->size - (physical - bar->phys)) {
        errno = ENXIO;
        return MAP_FAILED;
    }
    if (bar->fail_map) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    std::lock_guard<std::mutex> lk(g_maps_mu);
    Mapping* slot = nullptr;
    for (Mapping& m : g_maps)
        if (!m.used.load(std::memory_order_relaxed)) {
            slot = &m;
            break;
        }
    if (!slot) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // Direct loads and stores through the address fault: every access must
    // go through mmio_read8 and the like.
    void* base = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return MAP_FAILED;
    slot->base = reinterpret_cast<uintptr_t>(base);
    slot->len = len;
    slot->region = bar->region;
    slot->offset = physical - bar->phys;
    // Must come last: from here on mapping_of may pick the slot without taking the mutex, and has
    // to see the four fields complete.
    slot->used.store(true, std::memory_order_release);
    return base;
}

// addr must be the exact base that mmap_device_memory returned. A smaller len is accepted but
// still releases the whole mapping; a larger one fails with EINVAL.
int munmap_device_memory(void* addr, size_t len)
{
    std::lock_guard<std::mutex> lk(g_maps_mu);
    for (Mapping& m : g_maps) {
        if (m.used.load(std::memory_order_relaxed) && m.base == reinterpret_cast<uintptr_t>(addr) && len <= m.len) {
            // Retires the slot before the host range is released, so a lookup that sees the
            // cleared flag skips it, and a later mapping can take the slot.
            m.used.store(false, std::memory_order_release);
            return ::munmap(addr, m.len);
        }
    }
    errno = EINVAL;
    return -1;
}

uint8_t mmio_read8(const volatile void* addr)
{
    // The region answers every width with 32 bits; the cast keeps the low 8.
    return static_cast<uint8_t>(device_read("mmio_read8", addr, 1));
}
uint16_t mmio_read16(const volatile void* addr)
{
    return static_cast<uint16_t>(device_read("mmio_read16", addr, 2));
}
uint32_t mmio_read32(const volatile void* addr)
{
    return device_read("mmio_read32", addr, 4);
}
void mmio_write8(volatile void* addr, uint8_t value)
{
    device_write("mmio_write8", addr, 1, value);
}
void mmio_write16(volatile void* addr, uint16_t value)
{
    device_write("mmio_write16", addr, 2, value);
}
void mmio_write32(volatile void* addr, uint32_t value)
{
    device_write("mmio_write32", addr, 4, value);
}

}  // extern "C"
