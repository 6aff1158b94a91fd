// Board description (board.conf, default EEPROM images), the PCI function the
// board presents, the board of the environment, and the FIELDUAL registers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "sim/board.h"
#include "sim/fipcode_chip.h"
#include "support/temp_dir.h"

namespace {

using sim::Board;
using sim::BoardConfig;
using sim::BoardKind;

using fiptest::TempDir;

// Any entry type counts, so the same helper serves the EEPROM file and the control socket. Any
// failure of stat, such as a missing parent directory, also reads as absent.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(BoardConf, ParsesEveryKey)
{
    // The sample mixes a comment, a blank line, keys with and without spaces around the equals
    // sign, and hexadecimal and decimal numbers, so one parse covers these forms together.
    const BoardConfig c = sim::parse_board_conf("# a test board\n"
                                                "kind = 9050\n"
                                                "\n"
                                                "subsystem_vendor_id=0x1234\n"
                                                "subsystem_id=4660\n"
                                                "card_conf=0x00010004\n"
                                                "product_number=0xDEADBEEF\n"
                                                "version=3.4.5\n"
                                                "plx_window=0x58\n"
                                                "irq_line=7\n"
                                                "eeprom=slow:250\n"
                                                "segment=plant-1.a_b\n");
    EXPECT_EQ(c.kind, BoardKind::plx9050);
    // value_or(0) makes a key that was not stored fail the comparison, since each expected value
    // is nonzero.
    EXPECT_EQ(c.subsystem_vendor_id.value_or(0), 0x1234);
    EXPECT_EQ(c.subsystem_id.value_or(0), 4660);
    EXPECT_EQ(c.card_conf.value_or(0), 0x00010004u);
    EXPECT_EQ(c.product_number.value_or(0), 0xDEADBEEFu);
    // Fatal when missing, because the next lines dereference the optional.
    ASSERT_TRUE(c.version.has_value());
    EXPECT_EQ(c.version->major, 3);
    EXPECT_EQ(c.version->minor, 4);
    EXPECT_EQ(c.version->third, 5);
    EXPECT_EQ(c.plx_window_size, 0x58u);
    EXPECT_EQ(c.irq_line, 7u);
    EXPECT_EQ(c.eeprom_fault.kind, sim::EepromFault::slow);
    EXPECT_EQ(c.eeprom_fault.slow_ms, 250u);
    EXPECT_EQ(c.segment, "plant-1.a_b");

    // The first three names read back as they were written. "present" means that there is no
    // fault, so its text comes back as "none".
    for (const char* f : {"absent", "silent", "never-ready", "present"}) {
        const BoardConfig e = sim::parse_board_conf(std::string("eeprom=") + f + "\n");
        EXPECT_EQ(sim::eeprom_fault_text(e.eeprom_fault), std::string(f) == "present" ? "none" : f);
    }
}

TEST(BoardConf, RefusesBadLinesNamingTheLine)
{
    // Each text breaks one rule. The misspelt "subsytem_id" must stay so, as it stands for an
    // unknown key. 0x10000 is one past 16 bits, 1.256.0 has a part one past a byte, and the window
    // 0x54 is refused where 0x58 passes above.
    const char* bad[] = {
        "kind=default\nnonsense\n",
        "kind=9051\n",
        "subsytem_id=1\n",
        "subsystem_id=0x10000\n",
        "subsystem_id=12ab\n",
        "card_conf=\n",
        "version=1.2\n",
        "version=1.2.3.4\n",
        "version=1.256.0\n",
        "plx_window=0x54\n",
        "eeprom=broken\n",
        "eeprom=slow:\n",
        "eeprom=slow:x\n",
        "segment=\n",
        "segment=a/b\n",
        "segment=..\n",
        "segment=a b\n",
    };
    for (const char* text : bad) {
        try {
            sim::parse_board_conf(text);
            // Reached only when the parser returns normally. An exception that is not a
            // runtime_error is not caught here and fails the test through the framework.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
        }
    }
}

TEST(BoardImage, DefaultKindKeepsItsIdentityInWords88To90)
{
    const std::vector<uint16_t> w = sim::default_eeprom_image(BoardConfig());
    // Fatal on a mismatch, since the checks below index up to word 95.
    ASSERT_EQ(w.size(), 256u);
    EXPECT_EQ(w[0], 0x5201);
    EXPECT_EQ(w[6], sim::kind_subsystem_id(BoardKind::standard));
    // Word 6 holds 0x9050 on the other kind, so the standard board must not carry that value.
    EXPECT_NE(w[6], 0x9050);
    EXPECT_EQ(w[7], sim::kind_subsystem_vendor_id(BoardKind::standard));
    // Word 56 is the high half of the 32-bit value and word 57 the low half. In the checks below
    // the shift binds tighter than the mask, so each one moves a field down and then cuts it to
    // its width.
    const uint32_t card_conf = static_cast<uint32_t>(w[56]) << 16 | w[57];
    EXPECT_EQ(card_conf >> 1 & 3, 2u) << "speed field 2: 1 Mbit/s";
    EXPECT_EQ(card_conf >> 4 & 3, 0u) << "impedance field 0: 150 ohms";
    // The version byte holds the major number in bits 5 to 7, the minor in bits 1 to 4 and the
    // third in bit 0, so 1.2.0 gives 0x24.
    EXPECT_EQ(card_conf >> 8 & 0xFF, (1u << 5) | (2u << 1)) << "version 1.2.0";
    EXPECT_EQ(card_conf >> 16 & 3, 1u) << "EEPROM type 1";
    // A range word is a size mask: 0x0FFFFF00 leaves the low 8 bits clear for 256 bytes, and
    // 0x0FFFFFF0 below leaves 4 clear for 16 bytes.
    EXPECT_EQ(static_cast<uint32_t>(w[20]) << 16 | w[21], 0x0FFFFF00u) << "LAS0RR: the 256-byte FULLFIP2 space";
    EXPECT_EQ(static_cast<uint32_t>(w[22]) << 16 | w[23], 0x0FFFFFF0u) << "LAS1RR: the 16-byte FIELDUAL space";
    EXPECT_EQ(w[88], 0x0100) << "speed code 1 high, impedance code 0 low";
    EXPECT_EQ(w[89], 0x0001);
    EXPECT_EQ(w[90], 0x0200);
    const uint32_t product = sim::kind_product_number(BoardKind::standard);
    // the four bytes as they travel, each word high byte first, read as little-endian
    const uint32_t read_back =
        (w[94] >> 8) | (w[94] & 0xFF) << 8 | (w[95] >> 8) << 16 | static_cast<uint32_t>(w[95] & 0xFF) << 24;
    EXPECT_EQ(read_back, product);
}

TEST(BoardImage, Kind9050KeepsItsIdentityInTheCardConfigurationWord)
{
    BoardConfig c;
    c.kind = BoardKind::plx9050;
    const std::vector<uint16_t> w = sim::default_eeprom_image(c);
    // With 64 words the product number sits in the last two, 62 and 63, not in 94 and 95.
    ASSERT_EQ(w.size(), 64u);
    EXPECT_EQ(w[6], 0x9050);
    const uint32_t card_conf = static_cast<uint32_t>(w[56]) << 16 | w[57];
    EXPECT_EQ(card_conf >> 16 & 3, 0u) << "EEPROM type 0";
    EXPECT_EQ(card_conf >> 1 & 3, 2u);
    const uint32_t read_back =
        (w[62] >> 8) | (w[62] & 0xFF) << 8 | (w[63] >> 8) << 16 | static_cast<uint32_t>(w[63] & 0xFF) << 24;
    EXPECT_EQ(read_back, sim::kind_product_number(BoardKind::plx9050));
}

TEST(BoardImage, OverridesReachTheImage)
{
    BoardConfig c;
    c.subsystem_vendor_id = 0x1111;
    c.subsystem_id = 0x2222;
    // Only the EEPROM type field, bits 16 and 17, is set here. The version bits are left zero and
    // are filled in from the version override.
    c.card_conf = 0x00030000;
    c.version = sim::BoardVersion{9, 20, 3};
    c.product_number = 0x04030201;
    const std::vector<uint16_t> w = sim::default_eeprom_image(c);
    ASSERT_EQ(w.size(), 256u) << "EEPROM type 3 is a 256-word part";
    EXPECT_EQ(w[6], 0x2222);
    EXPECT_EQ(w[7], 0x1111);
    // version fields limited as the card-configuration word holds them
    EXPECT_EQ(static_cast<uint32_t>(w[56]) << 16 | w[57], 0x00030000u | 1u << 8 | 15u << 9 | 7u << 13);
    // Words 89 and 90 keep the version unclamped, 9 and then 20 with 3, while the
    // card-configuration word above limits 9.20.3 to 7.15.1.
    EXPECT_EQ(w[89], 9);
    EXPECT_EQ(w[90], 20 << 8 | 3);
    // 0x04030201 is stored lowest byte first: 01 02 fill word 94 and 03 04 fill word 95.
    EXPECT_EQ(w[94], 0x0102);
    EXPECT_EQ(w[95], 0x0304);

    c.card_conf = 0;  // type 0: a 64-word part with the product number in 62-63
    const std::vector<uint16_t> small = sim::default_eeprom_image(c);
    ASSERT_EQ(small.size(), 64u);
    EXPECT_EQ(small[62], 0x0102);
}

TEST(BoardPci, FunctionPresentsThreeMemoryWindowsAndTheEepromIds)
{
    BoardConfig c;
    c.plx_window_size = 0x100;
    c.irq_line = 5;
    c.subsystem_id = 0x4321;
    auto board = Board::create(c);
    platform::PciFunction& fn = board->pci_function();
    EXPECT_EQ(fn.vendor_id, 0x10B5);
    EXPECT_EQ(fn.device_id, 0x5201);
    EXPECT_EQ(fn.subsystem_id, 0x4321);
    EXPECT_EQ(fn.subsystem_vendor_id, sim::kind_subsystem_vendor_id(BoardKind::standard));
    ASSERT_EQ(fn.bars.size(), 3u);
    for (const platform::PciBar& bar : fn.bars)
        EXPECT_EQ(bar.kind, platform::BarKind::Memory);
    // Addresses are compared, so each window must lead to the board's own object and not to a
    // copy.
    EXPECT_EQ(fn.bars[0].region, &board->plx());
    EXPECT_EQ(fn.bars[0].size, 0x100u);
    // The cast gives the address of the MmioRegion base, which need not be where the whole chip
    // object starts.
    EXPECT_EQ(fn.bars[1].region, static_cast<platform::MmioRegion*>(&board->chip()));
    EXPECT_EQ(fn.bars[2].region, &board->fieldual());
    EXPECT_NE(fn.bars[0].phys, fn.bars[1].phys);
    EXPECT_NE(fn.bars[1].phys, fn.bars[2].phys);
    EXPECT_EQ(fn.irq_lines, std::vector<uint32_t>({5}));
    EXPECT_FALSE(fn.capability_ids.empty());

    // Both boards are alive at once and share one configuration, so distinct addresses and
    // interrupt sources must come from creation itself.
    auto other = Board::create(c);
    EXPECT_NE(other->pci_function().bars[0].phys, fn.bars[0].phys) << "two boards never share an address";
    EXPECT_NE(other->irq_source(), board->irq_source());

    // The size limit holds for a configuration built in code too, not only for one read by the
    // parser.
    BoardConfig tiny;
    tiny.plx_window_size = 0x54;
    EXPECT_THROW(Board::create(tiny), std::runtime_error);
}

TEST(BoardEnvironment, BoardDirectoryFollowsTheSettings)
{
    TempDir dir;
    // Fatal, because an empty path would turn the directories below into absolute ones such as
    // /root.
    ASSERT_FALSE(dir.path().empty());
    ::unsetenv("FIP_SIM_BOARD");
    ::unsetenv("FIP_DEVICE_ROOT");
    // Both variables are cleared first, or settings inherited from the caller would decide the
    // result.
    EXPECT_EQ(sim::board_dir_from_environment(), "");
    auto in_memory = Board::from_environment();
    EXPECT_EQ(in_memory->dir(), "");
    EXPECT_EQ(in_memory->eeprom().file(), "");

    const std::string root = dir.path() + "/root";
    ::setenv("FIP_DEVICE_ROOT", root.c_str(), 1);
    EXPECT_EQ(sim::board_dir_from_environment(), root + "/board");
    {
        // The board lives only in this block, so its destructor has run before the socket is
        // checked again.
        auto board = Board::from_environment();
        EXPECT_TRUE(exists(root + "/board/eeprom.bin")) << "created with the defaults";
        EXPECT_EQ(board->control_path(), root + "/board/control");
        EXPECT_TRUE(exists(root + "/board/control"));
    }
    EXPECT_FALSE(exists(root + "/board/control")) << "the socket goes with the board";

    const std::string named = dir.path() + "/named";
    ::setenv("FIP_SIM_BOARD", named.c_str(), 1);
    // FIP_DEVICE_ROOT is still set here, so this also shows that FIP_SIM_BOARD takes precedence,
    // and that its path is used as given, without "/board" added.
    auto board = Board::from_environment();
    EXPECT_EQ(board->dir(), named);
    EXPECT_TRUE(exists(named + "/eeprom.bin"));
}

TEST(BoardEnvironment, SegmentFromTheEnvironmentWinsOverTheBoards)
{
    BoardConfig c;
    ::unsetenv("FIP_SIM_SEGMENT");
    EXPECT_EQ(sim::segment_from_environment(c), "");  // a segment of its own
    c.segment = "from-board";
    EXPECT_EQ(sim::segment_from_environment(c), "from-board");
    ::setenv("FIP_SIM_SEGMENT", "from-env", 1);
    EXPECT_EQ(sim::segment_from_environment(c), "from-env");
    ::unsetenv("FIP_SIM_SEGMENT");
}

TEST(BoardEnvironment, BadBoardConfIsReported)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    {
        // The block closes the stream, which flushes the text to disk before the board reads it.
        std::ofstream conf(dir.path() + "/board.conf");
        conf << "kind=default\nirq_line=seven\n";
    }
    try {
        Board::open_dir(dir.path());
        ADD_FAILURE() << "bad board.conf accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("board.conf line 2"), std::string::npos) << e.what();
    }
}

TEST(Fieldual, SelectionRegistersReadBackAndEveryAccessIsLogged)
{
    sim::Fieldual f;
    f.set_status(0x15);
    f.mmio_write(0x0C, 1, 0xFF);
    f.mmio_write(0x00, 1, 0x00);  // the status ignores writes
    EXPECT_EQ(f.mmio_read(0x04, 1), 0u);
    EXPECT_EQ(f.mmio_read(0x0C, 1), 0xFFu);
    EXPECT_EQ(f.mmio_read(0x00, 1), 0x15u);
    // The log keeps the order of access: r or w, the offset and the value in two hexadecimal
    // digits each. The ignored write to the status is logged too, while set_status leaves no
    // entry.
    EXPECT_EQ(f.access_text(), "w0c=ff w00=00 r04=00 r0c=ff r00=15");
    const std::vector<sim::FieldualAccess> log = f.accesses();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], (sim::FieldualAccess{true, 0x0C, 0xFF}));
    f.clear_accesses();
    EXPECT_TRUE(f.accesses().empty());
    // Clearing the log leaves the registers alone, so 0x0C still holds the value written at the
    // start.
    EXPECT_EQ(f.selection(0x0C), 0xFF);
}

}  // namespace
