// The PCI server and device memory over a fake board registered by the
// bus probe that the test sets.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hw_provider.h"
#include "platform/hwio.h"
#include "platform/pci.h"

namespace {

// One recorded access: its offset from the start of the window, its width in bytes, and the value
// written or answered. The comparison lets a test check a whole log at once.
struct Access {
    bool write;
    uint64_t offset;
    unsigned width;
    uint32_t value;
    bool operator==(const Access& o) const
    {
        return write == o.write && offset == o.offset && width == o.width && value == o.value;
    }
};

// Records every access; reads answer offset + width.
class RecordingRegion : public platform::MmioRegion {
public:
    uint32_t mmio_read(uint64_t offset, unsigned width) override
    {
        // The answer encodes both offset and width, so a wrong one of either shows in the value: 4
        // bytes at 0xCC read as 0xCC4.
        uint32_t v = static_cast<uint32_t>(offset * 0x10 + width);
        // Logged at full 32 bits even for a narrow read, so the log can differ from what the
        // reader receives.
        log.push_back({false, offset, width, v});
        return v;
    }
    void mmio_write(uint64_t offset, unsigned width, uint32_t value) override
    {
        log.push_back({true, offset, width, value});
    }
    // Grows for the life of the process; no test empties it.
    std::vector<Access> log;
};

RecordingRegion g_plx, g_fip, g_dual;
// Both functions are registered by address, so they need static storage. Tests also read g_board
// back to see what the server did to it.
platform::PciFunction g_board;
platform::PciFunction g_other;
int g_probes = 0;

void probe_fake_board()
{
    ++g_probes;
    g_board.vendor_id = 0x10B5;
    g_board.device_id = 0x5201;
    g_board.subsystem_vendor_id = 0x1234;
    g_board.subsystem_id = 0x9050;
    g_board.class_code = 0x068000;
    // Bus 3, device 4, function 1: 0x300, 0x20 and 1 combine to 0x321.
    g_board.bdf = 3 << 8 | 4 << 3 | 1;
    // One window of each sort the tests need: I/O without a region behind it, two memory windows
    // that can be mapped, and one, marked true, that refuses its mapping. The position in the list
    // is the expected bar_num.
    g_board.bars = {
        {platform::BarKind::Io, 0xE000, 0x80, nullptr, false},
        {platform::BarKind::Memory, 0xF0000000, 0x100, &g_plx, false},
        {platform::BarKind::Memory, 0xF0001000, 0x1000, &g_fip, true},
        {platform::BarKind::Memory, 0xF0002000, 0x100, &g_dual, false},
    };
    g_board.irq_lines = {5, 9, 11};
    g_board.capability_ids = {0x01, 0x05};
    // Copied once the shared fields are set, so both functions match the same vendor and class.
    // The lines below then change what must differ.
    g_other = g_board;
    g_other.device_id = 0x9054;
    g_other.bdf = 1 << 8;
    g_other.bars.clear();
    // These make the second function refuse both the device id read and the attach, for the error
    // paths of the first test.
    g_other.fail_read_did = true;
    g_other.fail_attach = true;
    platform::pci_register_function(&g_other);
    platform::pci_register_function(&g_board);
}

// Runs during static initialisation, so the probe is in place before any test starts. The comma
// expression gives the void call a value to initialise the constant with.
[[maybe_unused]] const bool g_probe_set = (platform::pci_set_bus_probe(probe_fake_board), true);

TEST(Pci, FindAttachAndDescribeTheBoard)
{
    const pci_bdf_t bdf = pci_device_find(0, 0x10B5, 0x5201, PCI_CCODE_ANY);
    EXPECT_EQ(g_probes, 1);
    ASSERT_EQ(bdf, g_board.bdf);
    // The index counts matching functions, and just one has this device id, so index 1 finds none.
    EXPECT_EQ(pci_device_find(1, 0x10B5, 0x5201, PCI_CCODE_ANY), PCI_BDF_NONE);
    EXPECT_EQ(pci_device_find(0, 0x10B5, 0x5201, 0x020000), PCI_BDF_NONE);
    EXPECT_EQ(pci_device_find(0, 0x10B5, 0x5201, 0x068000), bdf);
    // With any device id both functions match, and the board comes second.
    EXPECT_EQ(pci_device_find(1, 0x10B5, PCI_DID_ANY, PCI_CCODE_ANY), bdf);
    EXPECT_EQ(pci_device_find(0, 0x8086, 0x5201, PCI_CCODE_ANY), PCI_BDF_NONE);

    pci_did_t did = 0;
    pci_ssvid_t ssvid = 0;
    pci_ssid_t ssid = 0;
    EXPECT_EQ(pci_device_read_did(bdf, &did), PCI_ERR_OK);
    EXPECT_EQ(did, 0x5201);
    EXPECT_EQ(pci_device_read_ssvid(bdf, &ssvid), PCI_ERR_OK);
    EXPECT_EQ(pci_device_read_ssid(bdf, &ssid), PCI_ERR_OK);
    EXPECT_EQ(ssvid, 0x1234);
    EXPECT_EQ(ssid, 0x9050);
    EXPECT_NE(pci_device_read_did(g_other.bdf, &did), PCI_ERR_OK);
    // No function is registered at this address, so the read fails for another reason than the one
    // above.
    EXPECT_NE(pci_device_read_did(0x7777, &did), PCI_ERR_OK);

    pci_err_t err = PCI_ERR_OK;
    EXPECT_EQ(pci_device_attach(g_other.bdf, 3, &err), nullptr);
    EXPECT_NE(err, PCI_ERR_OK);
    pci_devhdl_t hdl = pci_device_attach(bdf, 3, &err);
    ASSERT_NE(hdl, nullptr);
    EXPECT_EQ(err, PCI_ERR_OK);
    EXPECT_EQ(pci_device_attach(bdf, 3, &err), nullptr);  // exclusive
    EXPECT_EQ(err, PCI_ERR_ATTACH_EXCLUSIVE);

    // Capabilities: walk the indexes until the first failure, enabling each.
    unsigned idx = 0;
    // The index is declared outside the loop so that its final value can be checked as the number
    // of capabilities.
    for (pci_capid_t id; pci_device_read_capid(bdf, &id, idx) == PCI_ERR_OK; ++idx) {
        EXPECT_EQ(id, g_board.capability_ids[idx]);
        pci_cap_t cap = nullptr;
        ASSERT_EQ(pci_device_read_cap(bdf, &cap, idx), PCI_ERR_OK);
        EXPECT_EQ(pci_device_cfg_cap_enable(hdl, static_cast<pci_reqType_t>(100), cap), PCI_ERR_OK);
    }
    EXPECT_EQ(idx, 2u);
    // The record holds list indexes, not the capability ids 0x01 and 0x05.
    EXPECT_EQ(g_board.enabled_capabilities, (std::vector<uint8_t>{0, 1}));

    pci_ba_t ba[7];
    // Passed in as the room in the array and returned as the number of entries filled: 7 becomes
    // 4.
    int32_t nba = 7;
    ASSERT_EQ(pci_device_read_ba(hdl, &nba, ba, static_cast<pci_reqType_t>(102)), PCI_ERR_OK);
    ASSERT_EQ(nba, 4);
    EXPECT_EQ(ba[0].type, pci_asType_e_IO);
    EXPECT_EQ(ba[0].addr, 0xE000u);
    EXPECT_EQ(ba[0].size, 0x80u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(ba[i].type, pci_asType_e_MEM);
        EXPECT_EQ(ba[i].addr, g_board.bars[i].phys);
        EXPECT_EQ(ba[i].size, g_board.bars[i].size);
        EXPECT_EQ(ba[i].bar_num, i);
    }
    // With room for fewer than the four windows the call still succeeds and fills just the two.
    nba = 2;
    ASSERT_EQ(pci_device_read_ba(hdl, &nba, ba, pci_reqType_e_UNSPECIFIED), PCI_ERR_OK);
    EXPECT_EQ(nba, 2);

    pci_irq_t irq[10];
    int32_t nirq = 10;
    ASSERT_EQ(pci_device_read_irq(hdl, &nirq, irq), PCI_ERR_OK);
    ASSERT_EQ(nirq, 3);
    EXPECT_EQ(irq[2], 11);

    EXPECT_EQ(pci_device_detach(hdl), PCI_ERR_OK);
    // A handle is dead after its detach, for a second detach as well as for the read below.
    EXPECT_EQ(pci_device_detach(hdl), PCI_ERR_EINVAL);
    EXPECT_EQ(pci_device_read_ba(hdl, &nba, ba, pci_reqType_e_UNSPECIFIED), PCI_ERR_EINVAL);
    hdl = pci_device_attach(bdf, 3, &err);  // free again after the detach
    EXPECT_NE(hdl, nullptr);
    pci_device_detach(hdl);
}

TEST(DeviceMemory, AccessesReachTheWindowAtTheirOffset)
{
    // The lookup makes the server probe the bus, so the board is registered even when this test
    // runs alone.
    ASSERT_NE(pci_device_find(0, 0x10B5, 0x5201, PCI_CCODE_ANY), PCI_BDF_NONE);
    // Maps the second half of the 0x100 byte window. Offsets in the log count from the window, not
    // from the mapping, so base + 0x4C must show up as 0xCC.
    void* p = mmap_device_memory(nullptr, 0x80, PROT_READ | PROT_WRITE | PROT_NOCACHE, MAP_SHARED | MAP_PHYS,
                                 0xF0000000 + 0x80);
    ASSERT_NE(p, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(p);
    mmio_write32(base + 0x4C, 0xE59);
    mmio_write8(base + 0x01, 0xAB);
    mmio_write16(base + 0x02, 0xBEEF);
    EXPECT_EQ(mmio_read32(base + 0x4C), 0x80u * 0x10 + 0x4C * 0x10 + 4);
    // The region answers 0xBF1 and the 8-bit read keeps 0xF1, while the log below has the full
    // value.
    EXPECT_EQ(mmio_read8(base + 0x3F), static_cast<uint8_t>((0x80 + 0x3F) * 0x10 + 1));
    EXPECT_EQ(mmio_read16(base), static_cast<uint16_t>(0x80 * 0x10 + 2));
    const std::vector<Access> want = {
        {true, 0xCC, 4, 0xE59},
        {true, 0x81, 1, 0xAB},
        {true, 0x82, 2, 0xBEEF},
        {false, 0xCC, 4, 0x80u * 0x10 + 0x4C * 0x10 + 4},
        {false, 0xBF, 1, (0x80 + 0x3F) * 0x10 + 1},
        {false, 0x80, 2, 0x80 * 0x10 + 2},
    };
    // Compares order and number of accesses too, so no other test in this process may touch this
    // window through the accessors.
    EXPECT_EQ(g_plx.log, want);

    void* dual = mmap_device_memory(nullptr, 0x100, PROT_READ | PROT_WRITE | PROT_NOCACHE, MAP_SHARED, 0xF0002000);
    ASSERT_NE(dual, MAP_FAILED);
    mmio_write8(static_cast<uint8_t*>(dual) + 0x10, 1);
    ASSERT_EQ(g_dual.log.size(), 1u);
    EXPECT_EQ(g_dual.log[0], (Access{true, 0x10, 1, 1}));

    EXPECT_EQ(munmap_device_memory(p, 0x80), 0);
    // The first call removed the mapping, so the same range is now unknown.
    EXPECT_EQ(munmap_device_memory(p, 0x80), -1);
    EXPECT_EQ(munmap_device_memory(dual, 0x100), 0);
}

TEST(DeviceMemory, MappingsOutsideAWindowOrRefusedFail)
{
    ASSERT_NE(pci_device_find(0, 0x10B5, 0x5201, PCI_CCODE_ANY), PCI_BDF_NONE);
    struct Case {
        uint64_t phys;
        size_t len;
        int err;
    };
    // In the second case 0xF0000080 lies inside the window, but 0x100 bytes from there end at
    // 0xF0000180, past its end at 0xF0000100.
    const Case cases[] = {
        {0x10000000, 0x10, ENXIO},    // no window there
        {0xF0000080, 0x100, ENXIO},   // runs past the window's end
        {0xE000, 0x10, ENXIO},        // I/O window, no memory behind it
        {0xF0001000, 0x100, ENOMEM},  // the window refuses its mapping
        {0xF0000000, 0, EINVAL},
    };
    for (const Case& c : cases) {
        // Reset for each case, so that the error of the case before can't satisfy the check.
        errno = 0;
        EXPECT_EQ(mmap_device_memory(nullptr, c.len, PROT_READ | PROT_WRITE, MAP_SHARED, c.phys), MAP_FAILED)
            << std::hex << c.phys;
        EXPECT_EQ(errno, c.err) << std::hex << c.phys;
    }
}

TEST(DeviceMemoryDeath, StrayAccessesAbort)
{
    // This style runs each death statement in a freshly started copy of the test program, so the
    // aborts leave this process and its mapping intact.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_NE(pci_device_find(0, 0x10B5, 0x5201, PCI_CCODE_ANY), PCI_BDF_NONE);
    void* p = mmap_device_memory(nullptr, 0x100, PROT_READ | PROT_WRITE, MAP_SHARED, 0xF0000000);
    ASSERT_NE(p, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(p);
    EXPECT_DEATH(mmio_read32(base + 0x100), "mmio_read32 at .*no device memory mapped there");
    // Starts inside the mapping, but its four bytes run to 0x102, two past the end: the whole
    // width has to fit.
    EXPECT_DEATH(mmio_write32(base + 0xFE, 1), "mmio_write32 at .*no device memory mapped there");
    // The mapped range itself cannot be touched directly.
    EXPECT_DEATH(*reinterpret_cast<volatile uint32_t*>(p) = 1, "");
    munmap_device_memory(p, 0x100);
}

}  // namespace
