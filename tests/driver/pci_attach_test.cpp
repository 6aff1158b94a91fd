// Board attachment and the bridge set-up against a registered fake PCI function.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/hw_provider.h"
#include "resmgr.h"

namespace {

// Registers that keep what is written; records every write.
class FakeRegion : public platform::MmioRegion {
public:
    // Indexing the map adds a zero entry for an offset not seen before, so a register that no case
    // has set reads as 0. The access width is ignored.
    uint32_t mmio_read(uint64_t offset, unsigned) override { return regs[offset]; }
    void mmio_write(uint64_t offset, unsigned, uint32_t value) override
    {
        // The value is stored whole whatever the width, so any narrowing a case sees was done
        // before the access got here.
        regs[offset] = value;
        writes.emplace_back(offset, value);
    }
    std::map<uint64_t, uint32_t> regs;
    // In order of arrival. Cases seed regs directly, which leaves no entry here, so an empty list
    // means the driver wrote nothing.
    std::vector<std::pair<uint64_t, uint32_t>> writes;
};

// The BAR holds a plain pointer: the region has to outlive every mapping of it.
platform::PciBar memory_bar(uint64_t phys, uint64_t size, platform::MmioRegion* region)
{
    platform::PciBar b;
    b.kind = platform::BarKind::Memory;
    b.phys = phys;
    b.size = size;
    b.region = region;
    return b;
}

class PciAttach : public ::testing::Test {
protected:
    // A complete, working board. Cases change fn_ before they call attach(), since the attachment
    // reads it only then.
    PciAttach()
    {
        fn_.vendor_id = 0x10B5;
        fn_.device_id = 0x5201;
        fn_.subsystem_vendor_id = 0x1234;
        fn_.subsystem_id = 0x5678;
        fn_.bdf = 1u << 8;
        fn_.irq_lines = {11};
        fn_.capability_ids = {0x01, 0x05};
        fn_.bars = {memory_bar(0xF0000000, 0x80, &plx_), memory_bar(0xF0010000, 0x100, &fullfip_),
                    memory_bar(0xF0020000, 0x10, &fieldual_)};
        plx_.regs[0x48] = 0x0001A30C;
    }
    ~PciAttach() override
    {
        // Runs while fn_ and the regions still exist. The bus was given the address of fn_, so the
        // function has to be off it before the members go.
        kel_device_detach(pldi);
        platform::pci_unregister_all();
    }
    // Registers the function, attaches and returns what the attachment printed.
    std::string attach()
    {
        platform::pci_register_function(&fn_);
        testing::internal::CaptureStdout();
        // 0 is expected even when no board is found or a step fails; only board_usable() tells the
        // outcomes apart.
        EXPECT_EQ(kel_device_attach(pldi), 0);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    static std::string window_lines(const char* name, uint64_t size, const PCI_SPACE& w)
    {
        char buf[256];
        // The base address differs from run to run, so the expected text is built from the
        // recorded window. The size is printed in decimal: 0x80 appears as 128.
        std::snprintf(buf, sizeof buf, "pldi->%s.nSpaceRange : %d\npldi->%s.pSpaceBase : %p\n", name,
                      static_cast<int>(size), name, w.pSpaceBase);
        return buf;
    }

    platform::PciFunction fn_;
    LOCAL_DEVICE_INFO ldi{};  // a fresh record for each case
    LOCAL_DEVICE_INFO* pldi = &ldi;
    FakeRegion plx_, fullfip_, fieldual_, extra_;
};

TEST_F(PciAttach, MapsTheThreeWindowsAndRecordsTheIdentity)
{
    const std::string out = attach();
    EXPECT_TRUE(board_usable(pldi));
    EXPECT_EQ(out,
              window_lines("IoSpacePciPlx", 0x80, ldi.IoSpacePciPlx) +
                  window_lines("IoSpacePciFullFip2", 0x100, ldi.IoSpacePciFullFip2) +
                  window_lines("IoSpacePciFieldual", 0x10, ldi.IoSpacePciFieldual));
    EXPECT_EQ(ldi.IoSpacePciPlx.PhysicalBase, 0xF0000000u);
    EXPECT_EQ(ldi.IoSpacePciFullFip2.PhysicalBase, 0xF0010000u);
    EXPECT_EQ(ldi.IoSpacePciFieldual.nSpaceRange, 0x10u);
    EXPECT_EQ(ldi.VendorId, 0x10B5);
    EXPECT_EQ(ldi.DeviceId, 0x5201);
    EXPECT_EQ(ldi.SubsystemVendorId, 0x1234);
    EXPECT_EQ(ldi.SubsystemId, 0x5678);
    EXPECT_EQ(ldi.irq_line, 11u);
    EXPECT_EQ(ldi.card_conf, 0x0001A30Cu);
    // The register started at 0, so this is the pure set-up value.
    EXPECT_EQ(plx_.regs[0x4C], 0xE59u);
    // Positions in capability_ids, not the ids 0x01 and 0x05 themselves.
    EXPECT_EQ(fn_.enabled_capabilities, (std::vector<uint8_t>{0, 1}));
}

TEST_F(PciAttach, IoBarFirstThenThreeMemoryBars)
{
    platform::PciBar io;
    io.kind = platform::BarKind::Io;
    io.phys = 0xE000;
    io.size = 0x40;
    // Moves the memory BARs to positions 1 to 3: windows are given out by order among the memory
    // BARs, not by BAR position.
    fn_.bars.insert(fn_.bars.begin(), io);
    attach();
    EXPECT_EQ(ldi.IoBase, 0xE000u);
    EXPECT_EQ(ldi.IoSize, 0x40u);
    EXPECT_EQ(ldi.IoSpacePciPlx.PhysicalBase, 0xF0000000u);
    EXPECT_EQ(ldi.IoSpacePciFullFip2.PhysicalBase, 0xF0010000u);
    EXPECT_EQ(ldi.IoSpacePciFieldual.PhysicalBase, 0xF0020000u);
    EXPECT_TRUE(board_usable(pldi));
}

TEST_F(PciAttach, FourthMemoryBarIsMappedAndNotRecorded)
{
    fn_.bars.push_back(memory_bar(0xF0030000, 0x20, &extra_));
    fn_.bars.back().fail_map = true;  // the attempt shows as the failure line
    const std::string out = attach();
    EXPECT_NE(out.find("mmap failed : "), std::string::npos);
    EXPECT_EQ(ldi.IoSpacePciFieldual.PhysicalBase, 0xF0020000u);
    EXPECT_TRUE(board_usable(pldi));
}

TEST_F(PciAttach, FailedSecondMappingStillGivesTheThirdToFieldual)
{
    // The failed BAR still uses up its turn. If the third one moved up, FullFip2 would be recorded
    // with the address 0xF0020000.
    fn_.bars[1].fail_map = true;
    const std::string out = attach();
    // rfind from position 0 tests that the output starts with this line.
    EXPECT_EQ(out.rfind("pldi->IoSpacePciPlx.nSpaceRange : 128\n", 0), 0u);
    EXPECT_NE(out.find("mmap failed : "), std::string::npos);
    EXPECT_EQ(out.find("IoSpacePciFullFip2"), std::string::npos);
    EXPECT_EQ(ldi.IoSpacePciFullFip2.present, 0);
    EXPECT_EQ(ldi.IoSpacePciFieldual.present, 1);
    EXPECT_EQ(ldi.IoSpacePciFieldual.PhysicalBase, 0xF0020000u);
    EXPECT_FALSE(board_usable(pldi));
}

TEST_F(PciAttach, FailedPlxMappingTouchesNoRegister)
{
    fn_.bars[0].fail_map = true;
    attach();
    EXPECT_EQ(ldi.IoSpacePciPlx.present, 0);
    // Register 0x48 was seeded with 0x0001A30C, so 0 shows it was not read either.
    EXPECT_EQ(ldi.card_conf, 0u);
    EXPECT_TRUE(plx_.writes.empty());
    EXPECT_FALSE(board_usable(pldi));
}

TEST_F(PciAttach, LastOfSeveralInterruptLines)
{
    fn_.irq_lines = {3, 5, 9};
    attach();
    EXPECT_EQ(ldi.irq_line, 9u);
}

TEST_F(PciAttach, NoBoardPrintsNothing)
{
    // The vendor id still matches; a different device id is enough to be passed over.
    fn_.device_id = 0x9050;  // not ours
    const std::string out = attach();
    EXPECT_EQ(out, "");
    EXPECT_FALSE(board_usable(pldi));
}

struct FailureCase {
    uint32_t bdf;
    bool fail_did;
    const char* text;
};

class PciAttachFailure : public PciAttach, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PciAttachFailure, PrintsTheLocationWithoutLineFeed)
{
    fn_.bdf = GetParam().bdf;
    fn_.fail_read_did = GetParam().fail_did;
    // Exactly one of the two steps fails in each case.
    fn_.fail_attach = !GetParam().fail_did;
    EXPECT_EQ(attach(), GetParam().text);
    EXPECT_FALSE(board_usable(pldi));
    EXPECT_TRUE(plx_.writes.empty());
}

// 1u << 8 | 2u << 3 | 1u is 0x111: bus 1, device 2, function 1. With bit 16 set the low eight bits
// are a single function number, so 0x2D gives D0:F45 and not D5:F5.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciAttachFailure,
    ::testing::Values(FailureCase{1u << 8 | 2u << 3 | 1u, true, "Couldn't read device ID for B1:D2:F1"},
                      FailureCase{1u << 8 | 2u << 3 | 1u, false, "Couldn't attach to device B1:D2:F1"},
                      FailureCase{1u << 16 | 3u << 8 | 0x2Du, false, "Couldn't attach to device B3:D0:F45"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        // The index keeps the names unique, as googletest requires: ReadDid0, Attach1, Attach2.
        return std::string(info.param.fail_did ? "ReadDid" : "Attach") + std::to_string(info.index);
    });

// ---- Accessors and bridge set-up ----

class PlxSetup : public PciAttach {
protected:
    void SetUp() override
    {
        attach();
        ASSERT_TRUE(board_usable(pldi));
        // Drops the writes of the attachment so that a case counts only its own; the register
        // values stay.
        plx_.writes.clear();
    }
};

TEST_F(PlxSetup, AccessorsUseTheLowEightOffsetBits)
{
    plx_.regs[0x4C] = 0xCAFEF00D;
    // 0x14C & 0xFF is 0x4C. Likewise 0x254 below reaches 0x54, and 0x10C reaches 0x0C, inside the
    // 0x10-byte window.
    EXPECT_EQ(read_register_u32(ldi.IoSpacePciPlx.pSpaceBase, 0x14C), 0xCAFEF00Du);
    write_register_u32(ldi.IoSpacePciPlx.pSpaceBase, 0x254, 7);
    EXPECT_EQ(plx_.regs[0x54], 7u);
    write_register_u8(ldi.IoSpacePciFieldual.pSpaceBase, 0x10C, 0x1FF);
    EXPECT_EQ(fieldual_.regs[0x0C], 0xFFu);
}

TEST_F(PlxSetup, InitInterruptsValues)
{
    // Each result is (before & ~0x102) | 0xE59: bits 1 and 8 are cleared, the set-up bits are set
    // and the rest is kept, such as bit 12 in 0x1000 -> 0x1E59.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x102, 0xE59}, {0, 0xE59}, {0x1000, 0x1E59}, {0xFFFFFFFF, 0xFFFFFEFD}};
    for (const auto& [before, after] : cases) {
        plx_.regs[0x4C] = before;
        init_interrupts(pldi);
        EXPECT_EQ(plx_.regs[0x4C], after) << std::hex << before;
    }
}

TEST_F(PlxSetup, ResetEocInterruptSetsBit11)
{
    plx_.regs[0x4C] = 0x24;
    reset_eoc_interrupt(pldi);
    ASSERT_EQ(plx_.writes.size(), 1u);
    // 0x24 | 0x800: the bits already set are written back unchanged, in a single write.
    EXPECT_EQ(plx_.writes[0], (std::pair<uint64_t, uint32_t>{0x4C, 0x824}));
}

TEST_F(PlxSetup, InitCardConfCopiesRegister48)
{
    // Differs from the value recorded at attachment, so the check passes only if the register is
    // read again.
    plx_.regs[0x48] = 0x00035A00;
    init_card_conf(pldi);
    EXPECT_EQ(ldi.card_conf, 0x00035A00u);
}

}  // namespace
