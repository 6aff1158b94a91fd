// Board-level commands through the real driver process and raw devctl, with
// the board inspected through its control channel.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/devctl.h"
#include "proto/fip_dcmd.h"
#include "support/driver_process.h"
#include "support/sim_control.h"

namespace {

// Sends board-level commands to a running driver process through devctl and checks the outcome on
// the simulated board, reached by a second route, the control channel. A test first calls start,
// which launches the driver, exports its environment, connects the control channel and opens the
// path; call then issues one command. Values poked through the control channel are what the driver
// should read, and peeks show what it really wrote, so a wrong reply and a wrong access can be
// told apart. Several tests reopen the path because an open makes the driver program and copy
// bridge registers.
struct Result {
    int err = -1;
    int info = -1;
};

class BoardCommands : public ::testing::Test {
protected:
    // The driver must be running and its environment exported before reopen, which needs a path to
    // open. A second call in one test replaces both the driver and the control channel.
    void start(fiptest::DriverOptions options = {})
    {
        driver_ = std::make_unique<fiptest::DriverProcess>(std::move(options));
        driver_->export_env();
        control_ = std::make_unique<fiptest::SimControl>(driver_->board_dir());
        reopen();
    }
    void start_kind(const std::string& kind)
    {
        fiptest::DriverOptions o;
        o.board_kind = kind;
        start(o);
    }
    // Closes the old descriptor first, so a test holds one at a time. A failed ASSERT here leaves
    // this function but not the calling test, which then goes on with fd_ at -1.
    void reopen()
    {
        if (fd_ >= 0)
            dev_close(fd_);
        fd_ = dev_open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            dev_close(fd_);
    }
    // The length comes from the size encoded in the code, so data must point to at least that many
    // bytes; commands without data pass nullptr. Both results start at -1, so a value that was not
    // filled in cannot pass for 0.
    Result call(uint32_t code, void* data)
    {
        Result r;
        r.err = devctl(fd_, static_cast<int>(code), data, fip_proto::dcmd_data_size(code), &r.info);
        return r;
    }
    std::string ctl(const std::string& line) { return control_->ok(line); }
    // The address goes out in decimal and the word comes back as hexadecimal text, hence base 16
    // here.
    uint16_t eeprom_word(unsigned address)
    {
        return static_cast<uint16_t>(std::stoul(ctl("eeprom peek " + std::to_string(address)), nullptr, 16));
    }
    uint32_t plx_peek(unsigned offset)
    {
        return static_cast<uint32_t>(std::stoul(ctl("plx peek " + std::to_string(offset)), nullptr, 16));
    }
    void poke(unsigned address, uint16_t value)
    {
        ctl("eeprom poke " + std::to_string(address) + " " + std::to_string(value));
    }

    std::unique_ptr<fiptest::DriverProcess> driver_;
    std::unique_ptr<fiptest::SimControl> control_;
    int fd_ = -1;
};

// The two results are separate: err is what devctl itself returned, info is the handler's own
// code. A refused argument shows up as err 0 with info 22.
void expect_ok(const Result& r)
{
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.info, 0);
}

// ---- PLX registers ----

TEST_F(BoardCommands, PlxRegisterOffsetsAreBoundByTheWindow)
{
    start();  // 0x80-byte PLX window
    struct Case {
        uint32_t offset;
        int info;
    };
    // A register is four bytes wide, so in a window of 0x80 the last offset that fits is 0x7C,
    // ending at 0x7F; 0x7D would end at 0x80, one byte too far. 0xFFFFFFFD guards against a bound
    // check by addition, since adding 4 in 32 bits wraps to 1 and would look small.
    for (const Case c : {Case{0x00, 0}, Case{0x54, 0}, Case{0x7C, 0}, Case{0x7D, 22}, Case{0x80, 22}, Case{0x14C, 22},
                         Case{0xFFFFFFFD, 22}}) {
        uint32_t area = c.offset;
        const Result r = call(DCMD_KDA_PLX_READ_REGISTER, &area);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.info, c.info) << std::hex << c.offset;
        if (c.info != 0) {
            EXPECT_EQ(area, c.offset) << "the offset stays in place on a refusal";
        }
    }
    // Writes obey the same bound as reads: the first offset past the last fitting one and the
    // window size itself are both refused.
    KDA_PLX_REGISTER w{0x7D, 0x12345678};
    EXPECT_EQ(call(DCMD_KDA_PLX_WRITE_REGISTER, &w).info, 22);
    w = {0x80, 0x12345678};
    EXPECT_EQ(call(DCMD_KDA_PLX_WRITE_REGISTER, &w).info, 22);
}

TEST_F(BoardCommands, PlxRegisterBoundFollowsALargerWindow)
{
    fiptest::DriverOptions o;
    o.board_conf = {{"plx_window", "0x100"}};
    start(o);
    // With a window of 0x100 the last fitting offset moves to 0xFC, which shows that the bound
    // comes from the window and is not a constant.
    uint32_t area = 0xFC;
    EXPECT_EQ(call(DCMD_KDA_PLX_READ_REGISTER, &area).info, 0);
    area = 0xFD;
    EXPECT_EQ(call(DCMD_KDA_PLX_READ_REGISTER, &area).info, 22);
}

TEST_F(BoardCommands, PlxWriteAndReadBack)
{
    start();
    KDA_PLX_REGISTER w{0x10, 0xA5A5F00Du};
    expect_ok(call(DCMD_KDA_PLX_WRITE_REGISTER, &w));
    // The peek between write and read looks at the board itself. Without it, a write and a read
    // that both used the same wrong offset would still agree.
    EXPECT_EQ(plx_peek(0x10), 0xA5A5F00Du);
    uint32_t area = 0x10;
    expect_ok(call(DCMD_KDA_PLX_READ_REGISTER, &area));
    EXPECT_EQ(area, 0xA5A5F00Du);
}

TEST_F(BoardCommands, ListsTheTwentyOneRegisters)
{
    start();
    ctl("plx poke 0x20 0x11112222");
    KDA_INTERNAL_REGISTERS regs{};
    expect_ok(call(DCMD_KDA_LIST_INTERNAL_REGISTERS, &regs));
    // The list is indexed by register offset divided by four, so 0x20 is entry 8 and 0x50 is entry
    // 20, the last of twenty-one.
    EXPECT_EQ(regs.reg[0x20 / 4], 0x11112222u);
    EXPECT_EQ(regs.reg[0x48 / 4], plx_peek(0x48));
    EXPECT_EQ(regs.reg[0x4C / 4], plx_peek(0x4C));
    EXPECT_EQ(regs.reg[0x50 / 4], plx_peek(0x50));
}

TEST_F(BoardCommands, OpenProgramsTheInterruptControlRegister)
{
    start();
    // Leaves a different value in the register, so that the expected one can only come from the
    // open that follows.
    ctl("plx poke 0x4C 0x102");
    reopen();
    // 0xE59 and 0x259 differ by 0xC00, so bits 10 and 11 are the ones that read back as 0. The
    // last-write query below shows the full value the driver sent.
    EXPECT_EQ(plx_peek(0x4C) & 0xFFFu, 0x259u);  // 0xE59 with the write-one-to-clear bits reading 0
    EXPECT_EQ(std::stoul(ctl("plx last-write 0x4C"), nullptr, 16), 0xE59u);
}

TEST_F(BoardCommands, ReloadAndFullfipResetPulseTheirBits)
{
    start();
    // The counts are compared by difference, so pulses made during start-up do not disturb the
    // result.
    const std::string before = ctl("plx counts");
    expect_ok(call(DCMD_KDA_RELOAD_INTERNAL_REGISTERS, nullptr));
    expect_ok(call(DCMD_KDA_FULLFIP_RESET, nullptr));
    unsigned reloads0 = 0, resets0 = 0, reloads1 = 0, resets1 = 0;
    std::sscanf(before.c_str(), "reloads=%u resets=%u", &reloads0, &resets0);
    std::sscanf(ctl("plx counts").c_str(), "reloads=%u resets=%u", &reloads1, &resets1);
    EXPECT_EQ(reloads1, reloads0 + 1);
    EXPECT_EQ(resets1, resets0 + 1);
    // Both bits must be low again afterwards: a pulse raises the bit and then drops it, and a bit
    // left high would not count as one.
    EXPECT_EQ(plx_peek(0x50) & ((1u << 29) | (1u << 30)), 0u);
}

// ---- LED ----

TEST_F(BoardCommands, LedFlagsDriveFourGpiocBits)
{
    start();
    ctl("plx poke 0x54 0x00104001");  // bits 14 and 20 on, bit 0 on
    // Flag bits 0 to 3 drive register bits 14, 17, 20 and 23. 0x0A has flags 1 and 3 set, so bits
    // 17 and 23 go on, 14 and 20 go off, and the unrelated bit 0 stays: 0x00104001 becomes
    // 0x00820001.
    uint8_t flags = 0x0A;
    expect_ok(call(DCMD_KDA_SET_RGB_LED, &flags));
    EXPECT_EQ(plx_peek(0x54), 0x00820001u);
    flags = 0;
    expect_ok(call(DCMD_KDA_GET_RGB_LED, &flags));
    EXPECT_EQ(flags, 0x0A);

    // The low digit 5 sets flags 0 and 2, so bits 14 and 20 return and the register is back at
    // 0x00104001. The high digit F reaches no register bit but must still come back from the get
    // command.
    flags = 0xF5;
    expect_ok(call(DCMD_KDA_SET_RGB_LED, &flags));
    EXPECT_EQ(plx_peek(0x54), 0x00104001u | 1u << 14 | 1u << 20);
    flags = 0;
    expect_ok(call(DCMD_KDA_GET_RGB_LED, &flags));
    EXPECT_EQ(flags, 0xF5);  // the whole byte is kept
}

// ---- FIELDUAL ----

// The access log reduced to direction and offset.
std::string accesses(const std::string& log)
{
    // Log items are separated by blanks and look like "w04=ff"; the first three characters keep
    // the letter and the two offset digits.
    std::istringstream in(log);
    std::string item, out;
    while (in >> item)
        out += (out.empty() ? "" : " ") + item.substr(0, 3);
    return out;
}

TEST_F(BoardCommands, FieldualMediumCommandWords)
{
    start();
    ctl("fieldual status 0x5a");
    struct Case {
        uint16_t word;
        const char* accesses;
    };
    // The low hex digit selects a write and the high one the reads. For 0x75 the 5 writes offset
    // 0x0c, then the 7 reads 0x04, 0x08 and 0x0c; for 0x12 the 2 writes nothing and the 1 reads
    // 0x04. Each case ends with a read of offset 0, whose value is the reply.
    for (const Case c :
         {Case{0x01, "w04 r00"}, Case{0x04, "w08 r00"}, Case{0x05, "w0c r00"}, Case{0x70, "r04 r08 r0c r00"},
          Case{0x75, "w0c r04 r08 r0c r00"}, Case{0x00, "r00"}, Case{0x12, "r04 r00"}}) {
        ctl("fieldual clear");
        // The command word travels low byte first, and the status replaces that low byte in the
        // reply.
        uint8_t area[2] = {static_cast<uint8_t>(c.word), static_cast<uint8_t>(c.word >> 8)};
        expect_ok(call(DCMD_KDA_FIELDUAL_VALID_MEDIUM, area));
        EXPECT_EQ(area[0], 0x5A) << std::hex << c.word;
        const std::string log = ctl("fieldual log");
        EXPECT_EQ(accesses(log), c.accesses) << std::hex << c.word;
        // Checks the value of each write in the log. An item has a letter and two digits before
        // its value, so the value begins three characters after the 'w'; cases without a write
        // skip the loop.
        for (size_t at = log.find('w'); at != std::string::npos; at = log.find('w', at + 1))
            EXPECT_EQ(log.substr(at + 3, 3), "=ff") << log;
    }
    ctl("fieldual clear");
    uint8_t status = 0;
    expect_ok(call(DCMD_KDA_FIELDUAL_GET_MEDIUM, &status));
    EXPECT_EQ(status, 0x5A);
    EXPECT_EQ(accesses(ctl("fieldual log")), "r00");
}

// ---- EEPROM ----

TEST_F(BoardCommands, CheckEepromStates)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> conf;
        uint32_t state;
    };
    // An absent part gives 0 and two zero ids give 1. One zero id is not enough: with the other id
    // set the state is still 3.
    const Case cases[] = {
        {{}, 3},
        {{{"subsystem_vendor_id", "0"}, {"subsystem_id", "0"}}, 1},
        {{{"subsystem_vendor_id", "0"}}, 3},
        {{{"eeprom", "absent"}}, 0},
    };
    for (const Case& c : cases) {
        fiptest::DriverOptions o;
        o.board_conf = c.conf;
        start(o);
        uint32_t state = 0xFF;
        expect_ok(call(DCMD_KDA_CHECK_EEPROM, &state));
        EXPECT_EQ(state, c.state);
        // The descriptor belongs to the driver that the next start replaces. Setting it to -1
        // keeps reopen and TearDown from closing it twice.
        dev_close(fd_);
        fd_ = -1;
    }
}

TEST_F(BoardCommands, ReadEepromRange)
{
    start();
    KDA_EEPROM_READ reply{};
    // Request and reply share one area, with the request in its first two bytes: word count, then
    // first word. The 0xEE filling shows whether the handler clears the data it does not fill,
    // which must read 0 from byte 4 on.
    std::memset(&reply, 0xEE, sizeof reply);
    auto* req = reinterpret_cast<uint8_t*>(&reply);
    req[0] = 2;
    req[1] = 56;
    expect_ok(call(DCMD_KDA_READ_EEPROM, &reply));
    // The count changes its unit: the request asks for 2 words and the reply reports 4 bytes.
    EXPECT_EQ(reply.count, 4);
    const uint16_t w56 = eeprom_word(56), w57 = eeprom_word(57);
    EXPECT_EQ(reply.data[0], w56 >> 8);
    EXPECT_EQ(reply.data[1], w56 & 0xFF);
    EXPECT_EQ(reply.data[2], w57 >> 8);
    EXPECT_EQ(reply.data[3], w57 & 0xFF);
    for (int i = 4; i < 192; ++i)
        ASSERT_EQ(reply.data[i], 0) << i;
}

TEST_F(BoardCommands, WriteEepromRangeAndItsBound)
{
    start();
    KDA_EEPROM_TRANSFER t{};
    t.count = 3;
    t.address = 200;
    const uint8_t data[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    std::memcpy(t.data, data, sizeof data);
    expect_ok(call(DCMD_KDA_WRITE_EEPROM, &t));
    // The first byte of the request is overwritten with the number of bytes written, here 3 words
    // or 6 bytes.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&t)[0], 6);
    EXPECT_EQ(eeprom_word(200), 0x1234);
    EXPECT_EQ(eeprom_word(201), 0x5678);
    EXPECT_EQ(eeprom_word(202), 0x9ABC);

    // This snapshot is compared after both refusals, to show that a refused request leaves the
    // part's reported state as it was.
    const std::string info = ctl("eeprom info");
    KDA_EEPROM_TRANSFER big{};
    // 97 words would need 194 bytes, two more than the 192 of the data area.
    big.count = 97;
    EXPECT_EQ(call(DCMD_KDA_WRITE_EEPROM, &big).info, 22);
    KDA_EEPROM_READ read{};
    reinterpret_cast<uint8_t*>(&read)[0] = 255;
    EXPECT_EQ(call(DCMD_KDA_READ_EEPROM, &read).info, 22);
    EXPECT_EQ(ctl("eeprom info"), info);
}

TEST_F(BoardCommands, EepromWritesSurviveARestart)
{
    start();
    KDA_EEPROM_TRANSFER t{};
    t.count = 2;
    t.address = 120;
    const uint8_t data[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    std::memcpy(t.data, data, sizeof data);
    expect_ok(call(DCMD_KDA_WRITE_EEPROM, &t));
    // The old descriptor is given up before the restart, so that reopen does not close it again
    // and the read below goes through the new process.
    dev_close(fd_);
    fd_ = -1;

    driver_->restart();
    reopen();
    KDA_EEPROM_READ r{};
    reinterpret_cast<uint8_t*>(&r)[0] = 2;
    reinterpret_cast<uint8_t*>(&r)[1] = 120;
    expect_ok(call(DCMD_KDA_READ_EEPROM, &r));
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(0, std::memcmp(r.data, data, sizeof data));
}

TEST_F(BoardCommands, NeverReadyWriteReportsWhatWasWritten)
{
    fiptest::DriverOptions o;
    o.board_conf = {{"eeprom", "never-ready"}};
    start(o);
    KDA_EEPROM_TRANSFER t{};
    t.count = 4;
    t.address = 10;
    expect_ok(call(DCMD_KDA_WRITE_EEPROM, &t));
    // A write that stalls is not an error to devctl or in info; a caller can tell it only by the
    // count, which is 0 here instead of 8.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&t)[0], 0);
    // The driver goes on serving.
    uint8_t led = 0;
    expect_ok(call(DCMD_KDA_GET_RGB_LED, &led));
}

TEST_F(BoardCommands, DriverKilledMidRequestFailsTheRequest)
{
    fiptest::DriverOptions o;
    o.board_conf = {{"eeprom", "slow:20"}};  // 96 words take about two seconds
    start(o);
    Result r;
    // The request blocks its caller, so it runs in a second thread while this one ends the driver.
    // The thread writes r by reference, so r may be read only after join.
    std::thread writer([&] {
        KDA_EEPROM_TRANSFER t{};
        t.count = 96;
        t.address = 0;
        r = call(DCMD_KDA_WRITE_EEPROM, &t);
    });
    // 96 words at 20 ms each take 1920 ms, so after 300 ms the write is still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    driver_->kill_hard();
    writer.join();
    EXPECT_NE(r.err, 0);
}

// ---- identity words ----

struct IdCase {
    // The pair of commands and the EEPROM word they share.
    uint32_t get;
    uint32_t set;
    unsigned word;
};

TEST_F(BoardCommands, IdentityWords)
{
    start();
    const IdCase cases[] = {
        {DCMD_KDA_GET_DEVICE_ID, DCMD_KDA_SET_DEVICE_ID, 0},
        {DCMD_KDA_GET_REVISION_ID, DCMD_KDA_SET_REVISION_ID, 5},
        {DCMD_KDA_GET_SUBSYSTEM_ID, DCMD_KDA_SET_SUBSYSTEM_ID, 6},
        {DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID, DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID, 7},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.word);
        // Puts the word's own index in the low byte, so a read of the wrong word shows: word 5
        // holds 0x4105 and must come back as 0x41, 0x05.
        poke(c.word, static_cast<uint16_t>(0x4100 + c.word));
        uint8_t bytes[2] = {0xFF, 0xFF};
        expect_ok(call(c.get, bytes));
        EXPECT_EQ(bytes[0], 0x41);
        EXPECT_EQ(bytes[1], c.word);

        // The set command takes the high byte first as well: for word 5 the bytes 0xB0, 0x15 are
        // stored as 0xB015. Its first byte then turns into the count of 2.
        uint8_t set[2] = {0xB0, static_cast<uint8_t>(0x10 + c.word)};
        expect_ok(call(c.set, set));
        EXPECT_EQ(set[0], 2);
        EXPECT_EQ(eeprom_word(c.word), 0xB010 + c.word);
    }
    EXPECT_EQ(eeprom_word(1), 0x10B5);  // neighbours untouched
}

TEST_F(BoardCommands, CardConfWords)
{
    start();
    const uint16_t w56 = eeprom_word(56), w57 = eeprom_word(57);
    uint8_t bytes[4] = {};
    expect_ok(call(DCMD_KDA_GET_CARD_CONF, bytes));
    EXPECT_EQ(bytes[0] << 8 | bytes[1], w56);
    EXPECT_EQ(bytes[2] << 8 | bytes[3], w57);

    uint8_t set[4] = {0x00, 0x01, 0x24, 0x06};
    expect_ok(call(DCMD_KDA_SET_CARD_CONF, set));
    EXPECT_EQ(set[0], 4);
    EXPECT_EQ(eeprom_word(56), 0x0001);
    EXPECT_EQ(eeprom_word(57), 0x2406);
    // The bridge takes it at the next reload; the next open copies it.
    expect_ok(call(DCMD_KDA_RELOAD_INTERNAL_REGISTERS, nullptr));
    // Word 56 supplies the upper half of the register and word 57 the lower half, so 0x0001 and
    // 0x2406 make 0x00012406.
    EXPECT_EQ(plx_peek(0x48), 0x00012406u);
}

struct ProductCase {
    const char* kind;
    unsigned word;
};

class ProductNumber : public BoardCommands, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(ProductNumber, WordsFollowTheEepromType)
{
    start_kind(GetParam().kind);
    const unsigned w = GetParam().word;
    // Gives 30 on the board that uses words 62-63 and 62 on the one that uses 94-95. Its marker
    // must survive the set below.
    const unsigned other = w == 62 ? 30 : 62;  // a word the other rule would not pick either
    poke(w, 0x0102);
    poke(w + 1, 0x0304);
    poke(other, 0xEEEE);
    uint8_t bytes[4] = {};
    expect_ok(call(DCMD_KDA_GET_PRODUCT_NUMBER, bytes));
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(bytes[3], 4);

    uint8_t set[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    expect_ok(call(DCMD_KDA_SET_PRODUCT_NUMBER, set));
    EXPECT_EQ(set[0], 4);
    EXPECT_EQ(eeprom_word(w), 0xA1B2);
    EXPECT_EQ(eeprom_word(w + 1), 0xC3D4);
    EXPECT_EQ(eeprom_word(other), 0xEEEE);
}

// A cached card-configuration word of 0 is read again from CS3BASE before the
// words are chosen; a cached word that is not 0 is used as it is, until the
// next open copies the register.
TEST_F(BoardCommands, ProductNumberRefreshesAZeroCardConf)
{
    start();  // EEPROM type 1: words 94-95
    poke(62, 0x6263);
    poke(63, 0x6465);
    poke(94, 0x9495);
    poke(95, 0x9697);
    const uint32_t conf = plx_peek(0x48);
    // Needs a type other than 0; otherwise words 62-63 would be the right choice with or without
    // the refresh, and the test would prove nothing.
    ASSERT_NE(conf & 0x30000u, 0u);

    // The order matters: the open copies the register, so it must be 0 at that moment and hold its
    // real value again before the command.
    ctl("plx poke 0x48 0");
    reopen();                                      // the cached word is now 0
    ctl("plx poke 0x48 " + std::to_string(conf));  // the bridge holds type 1 again
    uint8_t bytes[4] = {};
    expect_ok(call(DCMD_KDA_GET_PRODUCT_NUMBER, bytes));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x94, 0x95, 0x96, 0x97}));

    ctl("plx poke 0x48 0");  // the refreshed copy is not 0: no further refresh
    std::memset(bytes, 0, sizeof bytes);
    expect_ok(call(DCMD_KDA_GET_PRODUCT_NUMBER, bytes));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x94, 0x95, 0x96, 0x97}));

    // the same refresh before a write
    ctl("plx poke 0x48 " + std::to_string(conf));
    reopen();
    // The reopen just above cached the real value; this zero and the next reopen bring the cached
    // word back to 0, so the set command has to refresh it by itself.
    ctl("plx poke 0x48 0");
    reopen();
    ctl("plx poke 0x48 " + std::to_string(conf));
    uint8_t set[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    expect_ok(call(DCMD_KDA_SET_PRODUCT_NUMBER, set));
    EXPECT_EQ(set[0], 4);
    EXPECT_EQ(eeprom_word(94), 0xA1B2);
    EXPECT_EQ(eeprom_word(95), 0xC3D4);
    EXPECT_EQ(eeprom_word(62), 0x6263);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProductNumber, ::testing::Values(ProductCase{"9050", 62}, ProductCase{"default", 94}),
                         [](const ::testing::TestParamInfo<ProductCase>& info) {
                             return "words" + std::to_string(info.param.word);
                         });

}  // namespace
