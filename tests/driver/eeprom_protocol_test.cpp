// The Microwire EEPROM protocol of the driver against the simulated part.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resmgr.h"
#include "sim/board.h"

namespace {

class EepromProtocol : public ::testing::Test {
protected:
    void attach(const sim::BoardConfig& config)
    {
        ldi = LOCAL_DEVICE_INFO{};  // a fresh record for each case
        board_ = sim::Board::create(config);
        board_->register_on_bus();
        kel_device_attach(pldi);
        ASSERT_TRUE(board_usable(pldi));
    }
    void attach_kind(sim::BoardKind kind)
    {
        sim::BoardConfig c;
        c.kind = kind;
        attach(c);
    }
    void attach_fault(sim::EepromFault fault, uint32_t slow_ms = 0)
    {
        sim::BoardConfig c;
        c.eeprom_fault.kind = fault;
        c.eeprom_fault.slow_ms = slow_ms;
        attach(c);
    }
    void TearDown() override
    {
        kel_device_detach(pldi);
        board_.reset();
    }
    sim::Eeprom& eeprom() { return board_->eeprom(); }

    std::unique_ptr<sim::Board> board_;
    LOCAL_DEVICE_INFO ldi{};
    LOCAL_DEVICE_INFO* pldi = &ldi;
};

// Builds the expected output with k counting from 1; for 0 the result is an empty string.
std::string presence_lines(int n)
{
    std::string s;
    for (int k = 1; k <= n; ++k)
        s += "eeprom not present k = " + std::to_string(k) + "\n";
    return s;
}

TEST_F(EepromProtocol, ReadsSequentialWordsHighByteFirst)
{
    attach_kind(sim::BoardKind::standard);
    for (unsigned i = 0; i < 96; ++i)
        eeprom().set_word(100 + i, static_cast<uint16_t>(0xA500 + i * 7));
    uint8_t buf[192] = {};
    EXPECT_EQ(plx_eeprom_read(pldi, buf, 100, 96), 192);
    for (unsigned i = 0; i < 96; ++i) {
        const uint16_t w = eeprom().word(100 + i);
        EXPECT_EQ(buf[2 * i], w >> 8) << "word " << i;
        EXPECT_EQ(buf[2 * i + 1], w & 0xFF) << "word " << i;
    }
}

TEST_F(EepromProtocol, ReadOrsIntoTheBuffer)
{
    attach_kind(sim::BoardKind::standard);
    eeprom().set_word(3, 0x0102);
    // The read ORs its bits into what is already there: 0x80 | 0x01 gives 0x81 and 0x40 | 0x02
    // gives 0x42. A caller that wants the plain word must clear the buffer first.
    uint8_t buf[2] = {0x80, 0x40};
    EXPECT_EQ(plx_eeprom_read(pldi, buf, 3, 1), 2);
    EXPECT_EQ(buf[0], 0x81);
    EXPECT_EQ(buf[1], 0x42);
}

TEST_F(EepromProtocol, TypeZeroSendsSixAddressBits)
{
    attach_kind(sim::BoardKind::plx9050);
    ASSERT_EQ(fip_proto::eeprom_type(pldi->card_conf), 0u);
    ASSERT_EQ(eeprom().size_words(), 64u);
    eeprom().set_word(0, 0x1234);
    eeprom().set_word(16, 0xBEEF);  // where the first six of eight address bits of 64 would point
    uint8_t buf[2] = {};
    // In six bits 64 becomes 0, so word 0 is expected. Sent as eight bits, 01000000, the part
    // would take the first six, 010000, and answer with word 16.
    plx_eeprom_read(pldi, buf, 64, 1);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
}

TEST_F(EepromProtocol, TypeOneWriteWrapsAfterWord255)
{
    attach_kind(sim::BoardKind::standard);
    ASSERT_NE(fip_proto::eeprom_type(pldi->card_conf), 0u);
    const uint16_t word1 = eeprom().word(1);
    const uint8_t data[4] = {0xDE, 0xAD, 0xC0, 0xDE};
    // The second word would go to address 256, which is 0 in eight bits, so it lands in word 0.
    // The write still counts both words and leaves the part write-enabled.
    EXPECT_EQ(plx_eeprom_write(pldi, data, 255, 2), 4);
    EXPECT_EQ(eeprom().word(255), 0xDEAD);
    EXPECT_EQ(eeprom().word(0), 0xC0DE);
    EXPECT_EQ(eeprom().word(1), word1);
    EXPECT_EQ(eeprom().programmed_words(), 2u);
    EXPECT_TRUE(eeprom().write_enabled());
}

class EepromKinds : public EepromProtocol, public ::testing::WithParamInterface<sim::BoardKind> {};

TEST_P(EepromKinds, WriteThenReadBack)
{
    attach_kind(GetParam());
    const uint8_t data[6] = {0x01, 0x02, 0xFE, 0xFD, 0x80, 0x00};
    EXPECT_EQ(plx_eeprom_write(pldi, data, 40, 3), 6);
    uint8_t back[6] = {};
    EXPECT_EQ(plx_eeprom_read(pldi, back, 40, 3), 6);
    EXPECT_EQ(0, std::memcmp(data, back, sizeof data));
    // Looks at the middle word in the part itself, so that a byte order swapped in both directions
    // would not go unnoticed.
    EXPECT_EQ(eeprom().word(41), 0xFEFD);
}

INSTANTIATE_TEST_SUITE_P(Boards, EepromKinds, ::testing::Values(sim::BoardKind::standard, sim::BoardKind::plx9050),
                         [](const ::testing::TestParamInfo<sim::BoardKind>& info) {
                             return std::string(info.param == sim::BoardKind::standard ? "standard" : "plx9050");
                         });

TEST_P(EepromKinds, WriteEnableTakesThePartsAddressWidth)
{
    attach_kind(GetParam());
    // The part must start disabled, or the check after the call would pass without the command
    // having been understood.
    ASSERT_FALSE(eeprom().write_enabled());  // as at power-on
    plx_eeprom_write_enable(pldi);
    EXPECT_TRUE(eeprom().write_enabled()) << eeprom().address_bits() << "-bit part";
}

TEST_F(EepromProtocol, ZeroWordsReadsNothing)
{
    attach_kind(sim::BoardKind::standard);
    uint8_t buf[2] = {0x55, 0x66};
    testing::internal::CaptureStdout();
    EXPECT_EQ(plx_eeprom_read(pldi, buf, 0, 0), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(buf[1], 0x66);
}

TEST_F(EepromProtocol, ZeroWordsWriteSendsOnlyTheEnables)
{
    attach_kind(sim::BoardKind::standard);
    // With no words to send the data pointer is not used, so null is accepted here.
    EXPECT_EQ(plx_eeprom_write(pldi, nullptr, 10, 0), 0);
    EXPECT_EQ(eeprom().programmed_words(), 0u);
    EXPECT_TRUE(eeprom().write_enabled());
}

struct PresenceCase {
    sim::EepromFault fault;
    int lines;
};

class EepromPresence : public EepromProtocol, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(EepromPresence, PrintsTheMessageAtMostTenTimes)
{
    attach_fault(GetParam().fault);
    uint8_t buf[4] = {};
    testing::internal::CaptureStdout();
    // The read returns the full 4 bytes even when the part is silent or absent. The return value
    // therefore does not tell a caller whether the data is real.
    EXPECT_EQ(plx_eeprom_read(pldi, buf, 56, 2), 4);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), presence_lines(GetParam().lines));
}

INSTANTIATE_TEST_SUITE_P(Parts, EepromPresence,
                         ::testing::Values(PresenceCase{sim::EepromFault::none, 0},
                                           PresenceCase{sim::EepromFault::silent, 10},
                                           PresenceCase{sim::EepromFault::absent, 10}),
                         [](const ::testing::TestParamInfo<PresenceCase>& info) {
                             return sim::eeprom_fault_text(sim::EepromFaultSetting{info.param.fault, 0});
                         });

TEST_F(EepromProtocol, NeverReadyStopsAtTheWordThatDidNotSignal)
{
    attach_fault(sim::EepromFault::never_ready);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // Word 20 reaches the part, but its ready signal does not come, so the driver does not count
    // it and sends neither word 21 nor 22. The result is 0 bytes although one word was programmed.
    EXPECT_EQ(plx_eeprom_write(pldi, data, 20, 3), 0);
    EXPECT_EQ(eeprom().programmed_words(), 1u);
    EXPECT_EQ(eeprom().word(20), 0x0102);
}

TEST_F(EepromProtocol, SlowPartWithinTheBoundWritesEverything)
{
    // Each word takes the part 3 ms, which the driver must wait out instead of giving up.
    attach_fault(sim::EepromFault::slow, 3);
    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(plx_eeprom_write(pldi, data, 30, 2), 4);
    EXPECT_EQ(eeprom().word(30), 0x1122);
    EXPECT_EQ(eeprom().word(31), 0x3344);
}

TEST_F(EepromProtocol, ReloadPulsesBit29)
{
    attach_kind(sim::BoardKind::standard);
    eeprom().set_word(56, 0x0001);
    eeprom().set_word(57, 0x2345);
    const uint32_t reloads = board_->plx().reload_count();
    plx_eeprom_reload(pldi);
    EXPECT_EQ(board_->plx().reload_count(), reloads + 1);
    // Word 56 forms the upper half of the register and word 57 the lower: 0x0001 and 0x2345 make
    // 0x00012345.
    EXPECT_EQ(board_->plx().peek(0x48), 0x00012345u);
    EXPECT_EQ(board_->plx().peek(0x50) & plx::kCntrlReload, 0u);
}

// The presence bit decides first; the record's subsystem ids only tell 1 from 3.
TEST_F(EepromProtocol, CheckEepromStateFollowsThePresenceBitFirst)
{
    struct Case {
        sim::EepromFault fault;
        uint16_t ssvid;
        uint16_t ssid;
        uint32_t state;
    };
    for (const Case c : {Case{sim::EepromFault::absent, 0x10B5, 0x9050, 0}, Case{sim::EepromFault::none, 0, 0, 1},
                         Case{sim::EepromFault::none, 0, 0x0001, 3}, Case{sim::EepromFault::none, 0x0001, 0, 3}}) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        attach_fault(c.fault);
        pldi->SubsystemVendorId = c.ssvid;
        pldi->SubsystemId = c.ssid;
        uint8_t area[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(kda_check_eeprom(pldi, area), 0);
        uint32_t state = 0;
        std::memcpy(&state, area, sizeof state);
        EXPECT_EQ(state, c.state);
        kel_device_detach(pldi);
        board_.reset();
    }
}

// The board-level EEPROM commands refuse a word count the data area cannot hold.
TEST_F(EepromProtocol, CommandsRefuseMoreThan96Words)
{
    attach_kind(sim::BoardKind::standard);
    for (command_handler h : {kda_read_eeprom, kda_write_eeprom}) {
        uint8_t area[194];
        std::memset(area, 0xA5, sizeof area);
        area[0] = 97;
        area[1] = 0;
        // 97 words are 194 bytes, more than the 192 of data. Both handlers must refuse before they
        // change the area, so the count and the filling stay as they were.
        EXPECT_EQ(h(pldi, area), 22);
        EXPECT_EQ(area[0], 97);
        EXPECT_EQ(area[2], 0xA5);
    }
    EXPECT_EQ(board_->plx().last_write(0x50), 0u);  // CNTRL never driven
    EXPECT_EQ(eeprom().programmed_words(), 0u);
}

TEST_F(EepromProtocol, CommandsAcceptExactly96Words)
{
    attach_kind(sim::BoardKind::standard);
    uint8_t area[194] = {};
    area[0] = 96;
    area[1] = 100;
    for (int i = 0; i < 192; ++i)
        area[2 + i] = static_cast<uint8_t>(i);
    EXPECT_EQ(kda_write_eeprom(pldi, area), 0);
    EXPECT_EQ(area[0], 192);
    // The layouts differ: a write request has its data from byte 2, after count and address, while
    // a read reply has it from byte 1, over the address. Hence 194 bytes there and 193 here.
    uint8_t read[193] = {96, 100};
    EXPECT_EQ(kda_read_eeprom(pldi, read), 0);
    EXPECT_EQ(read[0], 192);
    for (int i = 0; i < 192; ++i)
        ASSERT_EQ(read[1 + i], i) << i;
}

}  // namespace
