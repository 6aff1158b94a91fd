// The board as the driver finds it: through the platform's PCI server and
// device-memory calls, registered in-process or built by the bus probe from
// the environment.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/hwio.h"
#include "platform/pci.h"
#include "sim/board.h"
#include "support/temp_dir.h"

namespace {

using fiptest::TempDir;

constexpr pci_vid_t kVendor = 0x10B5;
constexpr pci_did_t kDevice = 0x5201;

// What attach() learns about the board. nba goes in as the capacity of ba and comes back as the
// number of entries filled, so it has to start at the array's size.
struct Found {
    pci_bdf_t bdf = PCI_BDF_NONE;
    pci_devhdl_t handle = nullptr;
    pci_ba_t ba[7] = {};
    int32_t nba = 7;
};

// Returns void because ASSERT macros need it, and hands its results back through the reference. A
// fatal failure only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well. The caller detaches the handle.
void attach(Found& f)
{
    f.bdf = pci_device_find(0, kVendor, kDevice, PCI_CCODE_ANY);
    ASSERT_NE(f.bdf, PCI_BDF_NONE);
    pci_err_t err = PCI_ERR_OK;
    f.handle = pci_device_attach(f.bdf, pci_attachFlags_EXCLUSIVE_OWNER, &err);
    ASSERT_NE(f.handle, nullptr);
    ASSERT_EQ(pci_device_read_ba(f.handle, &f.nba, f.ba, pci_reqType_e_UNSPECIFIED), PCI_ERR_OK);
}

// Maps one base address region uncached, so each register access reaches the device. The caller
// unmaps it with the same size. The check is an EXPECT because a function returning a value cannot
// use ASSERT.
uint8_t* map(const pci_ba_t& ba)
{
    void* p =
        mmap_device_memory(nullptr, ba.size, PROT_READ | PROT_WRITE | PROT_NOCACHE, MAP_SHARED | MAP_PHYS, ba.addr);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<uint8_t*>(p);
}

TEST(BoardOnTheBus, RegisteredBoardIsReachedThroughThePciServer)
{
    sim::BoardConfig config;
    config.irq_line = 9;
    auto board = sim::Board::create(config);
    // Has to precede attach(), which looks the board up on the bus.
    board->register_on_bus();

    Found f;
    ASSERT_NO_FATAL_FAILURE(attach(f));
    pci_ssid_t ssid = 0;
    pci_ssvid_t ssvid = 0;
    ASSERT_EQ(pci_device_read_ssid(f.bdf, &ssid), PCI_ERR_OK);
    ASSERT_EQ(pci_device_read_ssvid(f.bdf, &ssvid), PCI_ERR_OK);
    EXPECT_EQ(ssid, sim::kind_subsystem_id(sim::BoardKind::standard));
    EXPECT_EQ(ssvid, sim::kind_subsystem_vendor_id(sim::BoardKind::standard));
    ASSERT_EQ(f.nba, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.ba[i].type, pci_asType_e_MEM);
    EXPECT_EQ(f.ba[0].size, 0x80u);
    pci_irq_t irq[10];
    int32_t nirq = 10;
    ASSERT_EQ(pci_device_read_irq(f.handle, &nirq, irq), PCI_ERR_OK);
    ASSERT_EQ(nirq, 1);
    EXPECT_EQ(irq[0], 9);

    uint8_t* plx = map(f.ba[0]);
    uint8_t* fieldual = map(f.ba[2]);
    EXPECT_EQ(mmio_read32(plx + 0x48), sim::kind_card_conf(sim::BoardKind::standard));
    // Written through the mapping and read from the model, then the reverse with the status below:
    // both views must be the same registers, not copies.
    mmio_write32(plx + 0x54, 0x00820000);
    EXPECT_EQ(board->plx().peek(0x54), 0x00820000u);
    board->fieldual().set_status(0x21);
    EXPECT_EQ(mmio_read8(fieldual), 0x21);
    mmio_write8(fieldual + 0x0C, 0xFF);
    EXPECT_EQ(board->fieldual().selection(0x0C), 0xFF);

    munmap_device_memory(plx, f.ba[0].size);
    munmap_device_memory(fieldual, f.ba[2].size);
    pci_device_detach(f.handle);
}

TEST(BoardOnTheBus, ProbeBuildsTheBoardOfTheEnvironment)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string board_dir = dir.path() + "/station";
    ASSERT_EQ(::mkdir(board_dir.c_str(), 0755), 0);
    {
        // The inner block closes the stream, so the settings are on file before the probe reads
        // them.
        std::ofstream conf(board_dir + "/board.conf");
        conf << "kind=9050\nplx_window=0x100\n";
    }
    ::setenv("FIP_SIM_BOARD", board_dir.c_str(), 1);

    // FIP_SIM_BOARD has to be set by now, as the lookup inside attach() triggers the probe.
    Found f;
    ASSERT_NO_FATAL_FAILURE(attach(f));  // the first use of the PCI server probes the bus
    pci_ssid_t ssid = 0;
    ASSERT_EQ(pci_device_read_ssid(f.bdf, &ssid), PCI_ERR_OK);
    EXPECT_EQ(ssid, 0x9050);
    ASSERT_EQ(f.nba, 3);
    // The size follows plx_window from board.conf; the standard board in the test above has 0x80.
    EXPECT_EQ(f.ba[0].size, 0x100u);
    uint8_t* plx = map(f.ba[0]);
    EXPECT_EQ(mmio_read32(plx + 0x48), sim::kind_card_conf(sim::BoardKind::plx9050));
    // The mask leaves the other bits of this register unchecked.
    EXPECT_EQ(mmio_read32(plx + 0x50) & (1u << 28), 1u << 28);

    // The test wrote only board.conf, so eeprom.bin and control must come from building the board.
    // 64 words of two bytes make the 128 bytes expected.
    struct stat st {};
    EXPECT_EQ(::stat((board_dir + "/eeprom.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 128) << "the 9050 kind has a 64-word EEPROM";
    EXPECT_EQ(::stat((board_dir + "/control").c_str(), &st), 0);
    EXPECT_EQ(pci_device_find(1, kVendor, kDevice, PCI_CCODE_ANY), PCI_BDF_NONE) << "one board";
    munmap_device_memory(plx, f.ba[0].size);
    pci_device_detach(f.handle);
}

}  // namespace
