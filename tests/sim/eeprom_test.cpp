// The Microwire EEPROM model driven bit by bit through the PLX CNTRL
// register, the way the driver drives it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "support/temp_dir.h"

namespace {

using sim::Board;
using sim::BoardConfig;
using sim::BoardKind;
using sim::EepromFault;

// Drives CNTRL with one read-modify-write per line change.
class BitBanger {
public:
    // address_bits is the width sent by instruction(), and it need not match the part: a test can
    // give the wrong width on purpose to make an instruction of the wrong length.
    explicit BitBanger(sim::Plx& plx, unsigned address_bits)
        : plx_(plx)
        , address_bits_(address_bits)
    {
    }

    uint32_t cntrl() { return plx_.mmio_read(sim::plx_reg::kCntrl, 4); }
    bool data_out() { return (cntrl() & sim::cntrl::kDo) != 0; }

    // Reading first keeps the other CNTRL bits as they were, so CS stays high through a whole
    // instruction while SK and DI move.
    void line(uint32_t bit, bool high)
    {
        uint32_t v = cntrl();
        v = high ? (v | bit) : (v & ~bit);
        plx_.mmio_write(sim::plx_reg::kCntrl, 4, v);
    }
    void select(bool on) { line(sim::cntrl::kCs, on); }
    // Starting and ending low gives one rising edge per call whatever level SK had before, and
    // leaves SK low for the next change of DI.
    void clock()
    {
        line(sim::cntrl::kSk, false);
        line(sim::cntrl::kSk, true);
        line(sim::cntrl::kSk, false);
    }
    void send(unsigned value, unsigned bits)
    {
        // Highest bit first. The test comes before the decrement, so i runs from bits - 1 to 0 and
        // the unsigned counter ends the loop at 0: send(5, 3) puts out 1, 0, 1. Bits of value
        // above the width are dropped.
        for (unsigned i = bits; i-- > 0;) {
            line(sim::cntrl::kDi, (value >> i & 1) != 0);
            clock();
        }
    }
    // Start bit, two opcode bits, then the address: 11 clocks with 8 address bits, 9 with 6.
    void instruction(unsigned opcode, unsigned address)
    {
        send(1, 1);
        send(opcode, 2);
        send(address, address_bits_);
    }

    // READ: CS high, instruction, dummy bit check, n words, CS low.
    std::vector<uint16_t> read(unsigned address, unsigned n, bool* dummy_zero = nullptr)
    {
        select(true);
        instruction(2, address);
        // The dummy bit is on DO once the last address bit is clocked in, so it is sampled before
        // any further clock. Each data bit below is clocked first and sampled after.
        const bool dummy = !data_out();
        if (dummy_zero)
            *dummy_zero = dummy;
        std::vector<uint16_t> out;
        // Only the first word has an address. CS stays high between words, so the part moves on to
        // the next address by itself.
        for (unsigned w = 0; w < n; ++w) {
            uint16_t word = 0;
            for (int b = 0; b < 16; ++b) {
                clock();
                word = static_cast<uint16_t>(word << 1 | (data_out() ? 1 : 0));
            }
            out.push_back(word);
        }
        select(false);
        return out;
    }

    // EWEN: 1 1 and zeros for the rest of the address, of the given width
    // (the part's own by default).
    void ewen(unsigned width = 0)
    {
        const unsigned bits = width ? width : address_bits_;
        select(true);
        send(1, 1);
        send(0, 2);
        // Opcode 0 is told apart by the top two address bits, here both 1: 3 << 6 = 0xC0 for 8
        // bits, 3 << 4 = 0x30 for 6. The width must be at least 2.
        send(3u << (bits - 2), bits);
        select(false);
    }

    // WRITE of one word; returns the number of busy (0) reads seen before
    // ready, or -1 when still busy after max_polls reads.
    int write(unsigned address, uint16_t value, int max_polls = 1000)
    {
        select(true);
        instruction(1, address);
        send(value, 16);
        // CS must fall to end the instruction and start the programming; raised again, it puts the
        // busy state on DO.
        select(false);
        select(true);
        int busy = 0;
        // Each pass is one CNTRL read without a clock. With max_polls 10, ten busy reads are let
        // through and the eleventh gives -1.
        while (!data_out()) {
            if (++busy > max_polls) {
                // CS goes low on the failure path too, so that the next instruction starts from a
                // fresh select.
                select(false);
                return -1;
            }
        }
        select(false);
        return busy;
    }

private:
    sim::Plx& plx_;
    unsigned address_bits_;
};

using fiptest::TempDir;

BoardConfig config_of(BoardKind kind)
{
    BoardConfig c;
    c.kind = kind;
    return c;
}

TEST(EepromProtocol, SequentialReadFollowsTheImageOnBothKinds)
{
    for (BoardKind kind : {BoardKind::standard, BoardKind::plx9050}) {
        auto board = Board::create(config_of(kind));
        const std::vector<uint16_t> image = sim::default_eeprom_image(config_of(kind));
        BitBanger bus(board->plx(), board->eeprom().address_bits());
        bool dummy_zero = false;
        const std::vector<uint16_t> words = bus.read(0, 8, &dummy_zero);
        EXPECT_TRUE(dummy_zero) << "a present part drives DO low after the address";
        EXPECT_EQ(words, std::vector<uint16_t>(image.begin(), image.begin() + 8));
        // read() left CS low, so this is a new instruction. Word 56 lies inside both the 64-word
        // and the 256-word image.
        EXPECT_EQ(bus.read(56, 2), std::vector<uint16_t>(image.begin() + 56, image.begin() + 58));
    }
}

TEST(EepromProtocol, AddressWidthAndWrapFollowThePartSize)
{
    auto small = Board::create(config_of(BoardKind::plx9050));
    ASSERT_EQ(small->eeprom().size_words(), 64u);
    // set_word() changes the model directly, so no EWEN is needed before the words can be read
    // over the bus.
    small->eeprom().set_word(0, 0xA0A0);
    small->eeprom().set_word(63, 0x6363);
    BitBanger six(small->plx(), 6);
    // word 64 sent as its low 6 bits is word 0; a sequential read wraps after 63
    EXPECT_EQ(six.read(64 & 0x3F, 1), std::vector<uint16_t>({0xA0A0}));
    EXPECT_EQ(six.read(63, 2), std::vector<uint16_t>({0x6363, 0xA0A0}));

    auto large = Board::create(config_of(BoardKind::standard));
    ASSERT_EQ(large->eeprom().size_words(), 256u);
    large->eeprom().set_word(64, 0x6464);
    large->eeprom().set_word(255, 0xFFEE);
    BitBanger eight(large->plx(), 8);
    EXPECT_EQ(eight.read(64, 1), std::vector<uint16_t>({0x6464})) << "no aliasing on the 256-word part";
    // Sequential reading wraps from 255 to 0: the last two values are words 0 and 1 of the default
    // image.
    EXPECT_EQ(eight.read(255, 3), std::vector<uint16_t>({0xFFEE, 0x5201, 0x10B5}));
}

TEST(EepromProtocol, WriteNeedsEwenAndSignalsBusyThenReady)
{
    auto board = Board::create();
    sim::Eeprom& e = board->eeprom();
    BitBanger bus(board->plx(), 8);
    // The default content is noted here, so the check that nothing changed does not depend on a
    // fixed value.
    const uint16_t before = e.word(40);

    EXPECT_EQ(bus.write(40, 0x1234), 0) << "an ignored write programs nothing, so no busy time";
    EXPECT_EQ(e.word(40), before);
    EXPECT_EQ(e.programmed_words(), 0u);

    bus.ewen();
    EXPECT_TRUE(e.write_enabled());
    EXPECT_EQ(bus.write(40, 0x1234), static_cast<int>(sim::Eeprom::kBusyReads));
    EXPECT_EQ(bus.write(255, 0xBEEF), static_cast<int>(sim::Eeprom::kBusyReads));
    // A second EWEN while writing is already enabled does no harm: the write after it still
    // programs.
    bus.ewen();
    EXPECT_EQ(bus.write(0, 0x5202), static_cast<int>(sim::Eeprom::kBusyReads));
    EXPECT_EQ(e.word(40), 0x1234);
    EXPECT_EQ(e.word(255), 0xBEEF);
    EXPECT_EQ(e.word(0), 0x5202);
    // Reads both words back over the wire as well, crossing the wrap from 255 to 0.
    EXPECT_EQ(bus.read(255, 2), std::vector<uint16_t>({0xBEEF, 0x5202}));
}

TEST(EepromProtocol, InstructionsOfTheWrongLengthAreIgnored)
{
    struct Case {
        const char* name;
        BoardKind kind;
        // Width of the address field sent with EWEN, set apart from the WRITE's so that a row can
        // spoil one of the two alone.
        unsigned ewen_bits;
        unsigned write_bits;  // address bits of the WRITE
        bool programmed;
    };
    const Case cases[] = {
        {"6-bit part, own width", BoardKind::plx9050, 6, 6, true},
        {"6-bit part, 8-bit EWEN", BoardKind::plx9050, 8, 6, false},
        {"6-bit part, 8-bit WRITE", BoardKind::plx9050, 6, 8, false},
        {"8-bit part, own width", BoardKind::standard, 8, 8, true},
        {"8-bit part, 6-bit EWEN", BoardKind::standard, 6, 8, false},
        {"8-bit part, 6-bit WRITE", BoardKind::standard, 8, 6, false},
    };
    // The part tells a bad instruction by its length: with 6 address bits an EWEN is 1 + 2 + 6 = 9
    // clocks and a WRITE 9 + 16 = 25; with 8 bits they are 11 and 27.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = Board::create(config_of(c.kind));
        sim::Eeprom& e = board->eeprom();
        const uint16_t before = e.word(3);
        BitBanger bus(board->plx(), c.write_bits);
        bus.ewen(c.ewen_bits);
        EXPECT_EQ(e.write_enabled(), c.ewen_bits == e.address_bits());
        // The return value is left aside; the programmed count and the word itself show whether
        // the write took effect.
        bus.write(3, 0x0303);
        EXPECT_EQ(e.programmed_words(), c.programmed ? 1u : 0u);
        EXPECT_EQ(e.word(3), c.programmed ? 0x0303 : before);
    }
}

TEST(EepromProtocol, AbsentAndSilentPartsLeaveDoHigh)
{
    struct Case {
        EepromFault fault;
        bool present_bit;
    };
    for (const Case& c : {Case{EepromFault::absent, false}, Case{EepromFault::silent, true}}) {
        BoardConfig config;
        // The fault is in the configuration before the board is created, so the bridge's load at
        // power-on meets it too.
        config.eeprom_fault.kind = c.fault;
        auto board = Board::create(config);
        BitBanger bus(board->plx(), 8);
        EXPECT_EQ((bus.cntrl() & sim::cntrl::kPresent) != 0, c.present_bit);
        // Starts as true so that the check for false below shows that read() has set it.
        bool dummy_zero = true;
        // With DO high at every clock each of the 16 bits reads 1, which makes 0xFFFF.
        EXPECT_EQ(bus.read(0, 2, &dummy_zero), std::vector<uint16_t>({0xFFFF, 0xFFFF}));
        EXPECT_FALSE(dummy_zero);
        bus.ewen();
        // write() takes the high DO for ready at its first poll, so its result says nothing here;
        // the programmed count does.
        bus.write(6, 0);
        EXPECT_EQ(board->eeprom().programmed_words(), 0u);
        EXPECT_EQ(board->plx().peek(sim::plx_reg::kCs3base), 0u) << "the bridge loaded nothing";
        EXPECT_EQ(board->pci_function().subsystem_id, 0u);
    }
}

TEST(EepromProtocol, NeverReadyStaysBusyUntilTheFaultIsCleared)
{
    auto board = Board::create();
    // Set after creation, so the power-on load was still a normal one.
    board->eeprom().set_fault({EepromFault::never_ready, 0});
    BitBanger bus(board->plx(), 8);
    bus.ewen();
    EXPECT_EQ(bus.write(10, 0xAAAA, 500), -1);
    EXPECT_TRUE(board->eeprom().busy());
    // a busy part takes no instruction
    EXPECT_EQ(bus.write(11, 0xBBBB, 10), -1);
    // Looked up in the model, because the busy part would not answer a READ on the bus.
    EXPECT_NE(board->eeprom().word(11), 0xBBBB);

    board->eeprom().set_fault({});
    EXPECT_FALSE(board->eeprom().busy());
    // There is no new EWEN: the enable from before the fault still holds.
    EXPECT_EQ(bus.write(11, 0xBBBB), static_cast<int>(sim::Eeprom::kBusyReads));
    EXPECT_EQ(board->eeprom().word(11), 0xBBBB);
}

TEST(EepromProtocol, SlowPartBecomesReadyAfterItsTime)
{
    auto board = Board::create();
    BitBanger bus(board->plx(), 8);
    board->eeprom().set_fault({EepromFault::slow, 600000});
    bus.ewen();
    EXPECT_EQ(bus.write(12, 0x1212, 200), -1) << "ten minutes are not over";

    board->eeprom().set_fault({EepromFault::slow, 1});
    // the new time counts from now: ready soon after
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // write() lowered CS when it gave up, and DO idles high while CS is low. Without this select
    // the loop would take the part for ready at once.
    bus.select(true);
    // Polled against the clock, since the wait depends on time and not on a number of reads. The
    // ten seconds only bound a failing run.
    while (!bus.data_out() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(bus.data_out());
    bus.select(false);
    // The word is programmed although write() had returned -1: giving up the polling does not
    // cancel the write.
    EXPECT_EQ(board->eeprom().word(12), 0x1212);
}

TEST(EepromPersistence, ProgrammedWordsSurviveANewBoardOnTheDirectory)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    {
        auto board = Board::open_dir(dir.path());
        BitBanger bus(board->plx(), 8);
        bus.ewen();
        ASSERT_EQ(bus.write(89, 0x0007), static_cast<int>(sim::Eeprom::kBusyReads));
    }
    std::ifstream file(dir.path() + "/eeprom.bin", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 256 words of 2 bytes. Word 89 therefore lies at bytes 178 and 179, high byte first.
    ASSERT_EQ(bytes.size(), 512u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x52) << "words are stored high byte first";
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * 89]), 0x00);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * 89 + 1]), 0x07);

    auto again = Board::open_dir(dir.path());
    BitBanger bus(again->plx(), 8);
    EXPECT_EQ(bus.read(89, 1), std::vector<uint16_t>({0x0007}));
}

TEST(EepromPersistence, ImageFileDecidesThePartAndBadFilesAreRefused)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    {
        // The block closes the stream, so the line is in the file before open_dir() reads it.
        std::ofstream conf(dir.path() + "/board.conf");
        conf << "kind=9050\n";
    }
    auto board = Board::open_dir(dir.path());
    EXPECT_EQ(board->eeprom().size_words(), 64u);
    EXPECT_EQ(board->pci_function().subsystem_id, 0x9050);
    board.reset();
    {
        // Leaves a file of 5 bytes, which is no full image for the part.
        std::ofstream bad(dir.path() + "/eeprom.bin", std::ios::binary | std::ios::trunc);
        bad << "short";
    }
    EXPECT_THROW(Board::open_dir(dir.path()), std::runtime_error);
}

}  // namespace
