// PCI attachment of the board: find, attach, enable capabilities, map the
// three memory windows, record the I/O window, interrupt line and identity.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/hwio.h"
#include "platform/interrupt.h"
#include "platform/pci.h"
#include "resmgr.h"

namespace {

// The search needs both numbers to match. They are also copied into the board record as constants,
// not read back from the device.
constexpr pci_vid_t kVendorId = 0x10B5;
constexpr pci_did_t kDeviceId = 0x5201;
// Capacities of the local arrays below, passed to the PCI calls as the number of entries they may
// fill.
constexpr int32_t kMaxBars = 7;
constexpr int32_t kMaxIrqs = 10;

struct Bdf {
    unsigned bus;
    unsigned dev;
    unsigned func;
};

// Used for the error messages only. 0x0311 gives bus 3, device 2, function 1.
Bdf split_bdf(pci_bdf_t bdf)
{
    Bdf b{};
    b.bus = (bdf >> 8) & 0xFFu;
    // Bit 16 marks the alternative form, with no device number and all eight low bits as the
    // function: 0x10311 gives bus 3, device 0, function 17.
    if (bdf & (1u << 16)) {
        b.dev = 0;
        b.func = bdf & 0xFFu;
    } else {
        b.dev = (bdf >> 3) & 0x1Fu;
        b.func = bdf & 0x7u;
    }
    return b;
}

void enable_capabilities(pci_bdf_t bdf, pci_devhdl_t hdl)
{
    // The index runs until no capability ID can be read, which ends the list. A capability that
    // cannot be read in full is skipped and the walk goes on.
    for (unsigned idx = 0;; ++idx) {
        pci_capid_t capid = 0;
        if (pci_device_read_capid(bdf, &capid, idx) != PCI_ERR_OK)
            return;
        pci_cap_t cap = nullptr;
        if (pci_device_read_cap(bdf, &cap, idx) == PCI_ERR_OK)
            pci_device_cfg_cap_enable(hdl, pci_reqType_e_MANDATORY, cap);
    }
}

// Maps one memory register into a window (null: mapped and not recorded).
void map_window(const pci_ba_t& ba, PCI_SPACE* window, const char* name)
{
    void* p =
        mmap_device_memory(nullptr, ba.size, PROT_READ | PROT_WRITE | PROT_NOCACHE, MAP_SHARED | MAP_PHYS, ba.addr);
    if (p == MAP_FAILED) {
        printf("mmap failed : %s\n", error_text(errno).c_str());
        return;
    }
    if (!window)
        return;
    window->present = 1;
    window->nSpaceRange = ba.size;
    window->PhysicalBase = ba.addr;
    window->pSpaceBase = p;
    printf("pldi->%s.nSpaceRange : %d\n", name, static_cast<int>(ba.size));
    printf("pldi->%s.pSpaceBase : %p\n", name, p);
}

void map_windows(LOCAL_DEVICE_INFO* pldi, pci_devhdl_t hdl)
{
    // In: room in the array. Out: the number of registers, which the loop below bounds again by
    // the array size.
    int32_t nba = kMaxBars;
    pci_ba_t ba[kMaxBars] = {};
    if (pci_device_read_ba(hdl, &nba, ba, pci_reqType_e_UNSPECIFIED) != PCI_ERR_OK || nba < 1)
        return;
    struct Slot {
        PCI_SPACE* window;
        const char* name;
    };
    // Windows are assigned by order among memory registers, not by register index: MEM, IO, MEM,
    // MEM fills slots 0, 1 and 2 around the I/O entry.
    const Slot slots[] = {{&pldi->IoSpacePciPlx, "IoSpacePciPlx"},
                          {&pldi->IoSpacePciFullFip2, "IoSpacePciFullFip2"},
                          {&pldi->IoSpacePciFieldual, "IoSpacePciFieldual"}};
    unsigned k = 0;
    for (int32_t i = 0; i < nba && i < kMaxBars; ++i) {
        if (ba[i].type == pci_asType_e_MEM) {
            if (k < 3)
                map_window(ba[i], slots[k].window, slots[k].name);
            else
                map_window(ba[i], nullptr, nullptr);
            // Advances even when the mapping failed, so a failure leaves its own window absent and
            // does not shift the later ones.
            ++k;
        } else if (ba[i].type == pci_asType_e_IO) {
            pldi->IoBase = ba[i].addr;
            pldi->IoSize = ba[i].size;
        }
    }
}

void read_irq_line(LOCAL_DEVICE_INFO* pldi, pci_devhdl_t hdl)
{
    int32_t nirq = kMaxIrqs;
    pci_irq_t irq[kMaxIrqs] = {};
    if (pci_device_read_irq(hdl, &nirq, irq) == PCI_ERR_OK && nirq > 0) {
        // The last interrupt reported is the one kept. A count of 1 selects irq[0]; a count above
        // 10 is cut to 10 and selects irq[9].
        const int32_t last = nirq < kMaxIrqs ? nirq : kMaxIrqs;
        pldi->irq_line = static_cast<uint32_t>(irq[last - 1]);
    }
}

void unmap_window(PCI_SPACE& w)
{
    if (!w.present)
        return;
    if (munmap_device_memory(w.pSpaceBase, w.nSpaceRange) != 0)
        printf("munmap failed : %s\n", error_text(errno).c_str());
    w.present = 0;
    w.pSpaceBase = nullptr;
}

}  // namespace

bool board_usable(const LOCAL_DEVICE_INFO* p)
{
    return p && p->IoSpacePciPlx.present && p->IoSpacePciFullFip2.present && p->IoSpacePciFieldual.present;
}

int kel_device_attach(LOCAL_DEVICE_INFO* pldi)
{
    const pci_bdf_t bdf = pci_device_find(0, kVendorId, kDeviceId, PCI_CCODE_ANY);
    if (bdf == PCI_BDF_NONE)
        return 0;
    const Bdf b = split_bdf(bdf);

    pci_did_t did = 0;
    if (pci_device_read_did(bdf, &did) != PCI_ERR_OK) {
        printf("Couldn't read device ID for B%u:D%u:F%u", b.bus, b.dev, b.func);
        fflush(stdout);  // NOLINT(cert-err33-c): a diagnostic; when stdout fails there is nowhere to say so
        return 0;
    }

    pci_err_t err = PCI_ERR_OK;
    pci_devhdl_t hdl = pci_device_attach(bdf, pci_attachFlags_EXCLUSIVE_OWNER, &err);
    if (!hdl) {
        printf("Couldn't attach to device B%u:D%u:F%u", b.bus, b.dev, b.func);
        fflush(stdout);  // NOLINT(cert-err33-c): a diagnostic; when stdout fails there is nowhere to say so
        return 0;
    }
    pldi->pci_handle = hdl;

    enable_capabilities(bdf, hdl);
    map_windows(pldi, hdl);
    read_irq_line(pldi, hdl);

    pldi->VendorId = kVendorId;
    pldi->DeviceId = kDeviceId;
    pci_ssvid_t ssvid = 0;
    pci_ssid_t ssid = 0;
    if (pci_device_read_ssvid(bdf, &ssvid) == PCI_ERR_OK)
        pldi->SubsystemVendorId = ssvid;
    if (pci_device_read_ssid(bdf, &ssid) == PCI_ERR_OK)
        pldi->SubsystemId = ssid;

    if (pldi->IoSpacePciPlx.present) {
        init_card_conf(pldi);
        init_interrupts(pldi);
    }
    return 0;
}

int kel_device_detach(LOCAL_DEVICE_INFO* pldi)
{
    if (pldi->irq_id >= 0) {
        InterruptDetach(pldi->irq_id);
        pldi->irq_id = -1;
    }
    unmap_window(pldi->IoSpacePciPlx);
    unmap_window(pldi->IoSpacePciFullFip2);
    unmap_window(pldi->IoSpacePciFieldual);
    if (pldi->pci_handle) {
        const pci_err_t status = pci_device_detach(pldi->pci_handle);
        if (status != PCI_ERR_OK)
            printf("detach device failed status =%x : %s\n", static_cast<unsigned>(status), error_text(errno).c_str());
        pldi->pci_handle = nullptr;
    }
    return 0;
}
