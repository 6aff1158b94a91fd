// Device-access client against a real fip-resmgr on a simulated board.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "KelDeviceAccess.h"
#include "support/driver_process.h"
#include "support/failing_nothrow_new.h"
#include "support/sim_control.h"

namespace {

// The expected statuses are written out as literals, so a code whose value changes in the library
// fails these tests instead of moving along with them.
constexpr uint32_t kCannotOpen = 0x30000000;
constexpr uint32_t kInvalidHandle = 0x30000001;
constexpr uint32_t kCannotClose = 0x30000003;
constexpr uint32_t kInvalidAddress = 0x30000006;
constexpr uint32_t kInvalidRange = 0x30000007;
constexpr uint32_t kIoctlError = 0x3000000C;
constexpr uint32_t kNotImplemented = 0x30008000;
constexpr uint32_t kPci = PCI_PCIE_TYPE;

fiptest::DriverOptions board(const std::string& kind)
{
    // Only the board kind is set; the other options keep the defaults that DriverOptions gives
    // them.
    fiptest::DriverOptions options;
    options.board_kind = kind;
    return options;
}

// A driver on a board of the given kind, and a descriptor opened on it.
class DeviceTest : public ::testing::Test {
protected:
    // A test calls this before it uses handle_ or sim(), since driver_ is null until then. The
    // environment is exported before open() so that the client looks for its board under this
    // driver's directory.
    void start(const std::string& kind = "default")
    {
        driver_ = std::make_unique<fiptest::DriverProcess>(board(kind));
        driver_->export_env();
        open();
    }
    // Also used after a driver restart. A failed assertion here leaves only this helper, not the
    // test that called it, and handle_ then holds -1.
    void open()
    {
        handle_ = KDA_OPEN_DEVICE(kPci, 1);
        ASSERT_NE(handle_, -1);
    }
    // Can be called repeatedly: handle_ goes back to -1, so TearDown does nothing after a test
    // that closed early. The status check is an EXPECT so that the reset still happens when
    // closing fails.
    void close()
    {
        if (handle_ != -1) {
            EXPECT_EQ(KDA_CLOSE_DEVICE(kPci, handle_), 0u);
        }
        handle_ = -1;
    }
    void TearDown() override { close(); }

    fiptest::SimControl& sim()
    {
        // Built on first use, because the board directory is known only once the driver exists.
        // The same object then serves the rest of the test, also across a driver restart.
        if (!sim_)
            sim_ = std::make_unique<fiptest::SimControl>(driver_->board_dir());
        return *sim_;
    }
    // The address goes out in decimal and the word comes back as text such as "0xa1b2", so callers
    // compare strings, leading zeros included.
    std::string eeprom_word(unsigned address) { return sim().ok("eeprom peek " + std::to_string(address)); }

    // Members are destroyed in reverse order, so the simulator control goes before the driver
    // whose directory it was given. The descriptor is closed earlier still, in TearDown.
    std::unique_ptr<fiptest::DriverProcess> driver_;
    std::unique_ptr<fiptest::SimControl> sim_;
    // -1 means that no descriptor is open; it is also what the open call returns on failure.
    int64_t handle_ = -1;
};

// ---- open, close, count, list ----------------------------------------------

TEST(DeviceCount, NoDriverMeansNoBoard)
{
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    char root[] = "/tmp/kda-empty-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    ::setenv("FIP_DEVICE_ROOT", root, 1);
    // Starting from 9 shows that the call really stores a zero and does not just leave the
    // variable alone.
    uint8_t count = 9;
    EXPECT_EQ(KDA_GET_DEVICES_NUMBER(&count), 0u);
    EXPECT_EQ(count, 0);
    FIP_DEVICECONF list[4];
    // The filler shows whether a record was written: with no board the first byte must still be
    // 0xAB, so the list is left alone and only the count is set.
    std::memset(list, 0xAB, sizeof list);
    EXPECT_EQ(KDA_GET_DEVICES_LIST(list, &count), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list)[0], 0xAB);
    uint32_t card_conf = 0;
    EXPECT_EQ(KDA_GET_CARD_CONF(kPci, 1, &card_conf), kCannotOpen);
    ::rmdir(root);
}

TEST_F(DeviceTest, CountAndListTheOneBoard)
{
    start();
    uint8_t count = 0;
    EXPECT_EQ(KDA_GET_DEVICES_NUMBER(&count), 0u);
    EXPECT_EQ(count, 1);

    FIP_DEVICECONF list[4];
    // The filler covers all four records although one board is expected, so that a write past the
    // first record can be seen below.
    std::memset(list, 0xAB, sizeof list);
    ASSERT_EQ(KDA_GET_DEVICES_LIST(list, &count), 0u);
    ASSERT_EQ(count, 1);
    const FIP_DEVICECONF& d = list[0];
    // The unary plus makes a temporary copy. The record is packed to 91 bytes, and gtest's
    // reference parameters cannot bind to a packed field that may be misaligned.
    EXPECT_EQ(+d.device_type, kPci);
    EXPECT_EQ(d.device_index, 1);
    // The device reports as unused even though the fixture holds a descriptor on it at this
    // moment.
    EXPECT_EQ(d.device_is_used, 0);
    EXPECT_EQ(+d.product_number, 520101u);
    EXPECT_EQ(d.device_version[0], 1);
    EXPECT_EQ(d.device_version[1], 2);
    EXPECT_EQ(d.device_version[2], 0);
    EXPECT_EQ(+d.fip_speed, 1u);
    EXPECT_EQ(+d.fip_impedance, 0u);
    EXPECT_EQ(+d.subsystem_id, 0x5201);
    for (uint8_t b : d.reserved)
        EXPECT_EQ(b, 0);
    // Stride 91: the second record is untouched.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(list);
    // Bytes 91 to 363 are checked. ASSERT stops at the first changed byte and prints its offset,
    // instead of reporting up to 273 failures.
    for (std::size_t i = 91; i < sizeof list; ++i)
        ASSERT_EQ(raw[i], 0xAB) << i;
}

TEST_F(DeviceTest, DeviceRecordKeepsDefaultsWhenNothingAnswers)
{
    start();
    // The number is kept after closing, so the queries behind the record are made on a descriptor
    // that no longer answers.
    const int64_t stale = handle_;
    close();
    FIP_DEVICECONF conf;
    std::memset(&conf, 0, sizeof conf);
    // These two seeds part the fields that are kept from those that are reset: the product number
    // survives a failed query, while the version is zeroed.
    conf.product_number = 0x12345678;
    conf.device_version[0] = 9;
    // The call returns 0 although nothing answered, so a caller cannot tell from the status that
    // the fields are defaults. Speed 4 and impedance 2 are also what an unrecognised code in word
    // 88 decodes to.
    ASSERT_EQ(_KDA_GET_DEVICECONF(kPci, stale, &conf), 0u);
    EXPECT_EQ(+conf.device_type, kPci);
    EXPECT_EQ(+conf.device_handle, static_cast<uint64_t>(stale));
    EXPECT_EQ(+conf.product_number, 0x12345678u);
    EXPECT_EQ(conf.device_version[0], 0);
    EXPECT_EQ(conf.device_version[1], 0);
    EXPECT_EQ(conf.device_version[2], 0);
    EXPECT_EQ(+conf.fip_speed, 4u);
    EXPECT_EQ(+conf.fip_impedance, 2u);
    EXPECT_EQ(+conf.subsystem_id, 0);
}

TEST_F(DeviceTest, OnlyTypeOneIndexOneOpens)
{
    start();
    struct Pair {
        uint32_t type;
        uint16_t index;
    };
    // The first three pairs have the right type with a wrong index, the last three the right index
    // with a wrong type. The by-index call must fail on the same pairs as the plain open.
    for (const Pair p : {Pair{1, 0}, Pair{1, 2}, Pair{1, 4}, Pair{2, 1}, Pair{3, 1}, Pair{0, 1}}) {
        EXPECT_EQ(KDA_OPEN_DEVICE(p.type, p.index), -1) << p.type << "," << p.index;
        uint8_t flags;
        EXPECT_EQ(KDA_GET_RGB_LED(p.type, p.index, &flags), kCannotOpen);
    }
    EXPECT_EQ(KDA_CLOSE_DEVICE(USB_TYPE, handle_), kCannotClose);
    // Type 3 returns success but does not close the descriptor: handle_ keeps its value, and
    // TearDown still expects to close it with status 0.
    EXPECT_EQ(KDA_CLOSE_DEVICE(3, handle_), 0u);
    const int64_t second = KDA_OPEN_DEVICE(kPci, 1);
    ASSERT_NE(second, -1);
    EXPECT_EQ(KDA_CLOSE_DEVICE(kPci, second), 0u);
    // A second close of the same descriptor is reported, which also shows that the first one took
    // effect.
    EXPECT_EQ(KDA_CLOSE_DEVICE(kPci, second), kCannotClose);
}

// Every one-command operation: handle -1 first, then the device type.
TEST_F(DeviceTest, HandleThenDeviceTypeChecks)
{
    start();
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint32_t regs[21];
    FIP_STATISTICS stats;
    // Each lambda brings an operation with its own extra arguments down to type and handle, so one
    // loop can drive them all. The outputs share the locals above, whose contents do not matter
    // because each call is expected to fail.
    const std::vector<std::pair<const char*, std::function<uint32_t(uint32_t, int64_t)>>> ops = {
        {"list registers", [&](uint32_t t, int64_t h) { return _KDA_LIST_INTERNAL_REGISTERS(t, h, regs); }},
        {"reload", [&](uint32_t t, int64_t h) { return _KDA_RELOAD_INTERNAL_REGISTERS(t, h); }},
        {"plx write", [&](uint32_t t, int64_t h) { return _KDA_PLX_WRITE_REGISTER(t, h, 0, 0); }},
        {"plx read", [&](uint32_t t, int64_t h) { return _KDA_PLX_READ_REGISTER(t, h, 0, &u32); }},
        {"get led", [&](uint32_t t, int64_t h) { return _KDA_GET_RGB_LED(t, h, &u8); }},
        {"set led", [&](uint32_t t, int64_t h) { return _KDA_SET_RGB_LED(t, h, 1); }},
        {"get product", [&](uint32_t t, int64_t h) { return _KDA_GET_PRODUCT_NUMBER(t, h, &u32); }},
        {"set product", [&](uint32_t t, int64_t h) { return _KDA_SET_PRODUCT_NUMBER(t, h, 1); }},
        {"get device id", [&](uint32_t t, int64_t h) { return _KDA_GET_DEVICE_ID(t, h, &u16); }},
        {"set device id", [&](uint32_t t, int64_t h) { return _KDA_SET_DEVICE_ID(t, h, 1); }},
        {"get subsystem", [&](uint32_t t, int64_t h) { return _KDA_GET_SUBSYSTEM_ID(t, h, &u16); }},
        {"set subsystem", [&](uint32_t t, int64_t h) { return _KDA_SET_SUBSYSTEM_ID(t, h, 1); }},
        {"get vendor", [&](uint32_t t, int64_t h) { return _KDA_GET_SUBSYSTEM_VENDOR_ID(t, h, &u16); }},
        {"set vendor", [&](uint32_t t, int64_t h) { return _KDA_SET_SUBSYSTEM_VENDOR_ID(t, h, 1); }},
        {"get revision", [&](uint32_t t, int64_t h) { return _KDA_GET_REVISION_ID(t, h, &u16); }},
        {"set revision", [&](uint32_t t, int64_t h) { return _KDA_SET_REVISION_ID(t, h, 1); }},
        {"get card conf", [&](uint32_t t, int64_t h) { return _KDA_GET_CARD_CONF(t, h, &u32); }},
        {"set card conf", [&](uint32_t t, int64_t h) { return _KDA_SET_CARD_CONF(t, h, 1); }},
        {"check eeprom", [&](uint32_t t, int64_t h) { return _KDA_CHECK_EEPROM(t, h, &u8); }},
        {"fullfip reset", [&](uint32_t t, int64_t h) { return _KDA_FULLFIP_RESET(t, h); }},
        {"fieldual", [&](uint32_t t, int64_t h) { return _KDA_FIELDUAL_GET_MEDIUM(t, h, &u8); }},
        {"irq resume", [&](uint32_t t, int64_t h) { return _KDA_IRQ_RESUME(t, h); }},
        {"irq rearm", [&](uint32_t t, int64_t h) { return _KDA_IRQ_REARM(t, h); }},
        {"reset stats", [&](uint32_t t, int64_t h) { return _KDA_RESET_STATS(t, h); }},
        {"get stats", [&](uint32_t t, int64_t h) { return _KDA_GET_STATS(t, h, &stats); }},
        {"speed", [&](uint32_t t, int64_t h) { return _KDA_GET_FIP_SPEED(t, h, &u32); }},
        {"impedance", [&](uint32_t t, int64_t h) { return _KDA_GET_FIP_IMPEDANCE(t, h, &u32); }},
    };
    // The counts change when a reset and a reload do reach the board, as LedFlagsFieldualAndResets
    // shows, so equal text before and after means that neither was carried out.
    const std::string before = sim().ok("plx counts");
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // Each call has just one bad argument, so the status names the check that stopped it:
        // first a bad handle with a good type, then a good handle with a bad type.
        EXPECT_EQ(op(kPci, -1), kInvalidHandle);
        EXPECT_EQ(op(USB_TYPE, handle_), kNotImplemented);
    }
    EXPECT_EQ(sim().ok("plx counts"), before);  // no reload, no reset reached the board
    EXPECT_EQ(_KDA_GET_VERSION(USB_TYPE, handle_, &u8, &u8, &u8), kNotImplemented);
    // Both arguments are bad here and the type is what gets reported, so this operation looks at
    // the device type before the handle.
    EXPECT_EQ(_KDA_SET_VERSION(USB_TYPE, -1, 1, 2, 3), kNotImplemented);
    EXPECT_EQ(_KDA_SET_FIP_SPEED(3, handle_, 1), kNotImplemented);
    EXPECT_EQ(_KDA_GET_FIP_SPEED(3, handle_, &u32), kNotImplemented);
    EXPECT_EQ(_KDA_SET_FIP_IMPEDANCE(USB_TYPE, handle_, 1), kNotImplemented);
}

// The request record comes after the handle test and before the device type.
TEST_F(DeviceTest, RequestRecordFailureSendsNothing)
{
    start();
    // An allocation failure comes back as this small number, not as one of the 0x3000....
    // statuses.
    constexpr uint32_t kNoMemory = 12;
    uint8_t flags = 0x77;
    uint8_t out[3] = {};
    const std::string before = sim().ok("plx counts");
    // While the flag is set only the calls under test run, with their results kept in locals. The
    // assertions and the simulator query wait until allocation works again.
    fiptest::g_fail_nothrow_new = true;
    const uint32_t led = _KDA_GET_RGB_LED(kPci, handle_, &flags);
    // Allocation fails and the type is wrong: getting kNoMemory shows that the record is allocated
    // before the type is looked at. The next call, with handle -1, shows that the handle is tested
    // earlier still.
    const uint32_t usb = _KDA_GET_RGB_LED(USB_TYPE, handle_, &flags);
    const uint32_t no_handle = _KDA_GET_RGB_LED(kPci, -1, &flags);
    const uint32_t reset = _KDA_FULLFIP_RESET(kPci, handle_);
    const uint32_t eeprom = _KDA_READ_EEPROM(kPci, handle_, 0, 1, out);
    // Address 97 is refused even while allocation fails, so the EEPROM range test comes before the
    // request record. The call above it, with a valid range, gets as far as the allocation.
    const uint32_t range = _KDA_READ_EEPROM(kPci, handle_, 97, 0, out);
    fiptest::g_fail_nothrow_new = false;
    EXPECT_EQ(led, kNoMemory);
    EXPECT_EQ(usb, kNoMemory);
    EXPECT_EQ(no_handle, kInvalidHandle);
    EXPECT_EQ(reset, kNoMemory);
    EXPECT_EQ(eeprom, kNoMemory);
    EXPECT_EQ(range, kInvalidAddress);
    EXPECT_EQ(flags, 0x77);
    EXPECT_EQ(sim().ok("plx counts"), before);
}

// ---- identity round trips on both board kinds --------------------------------

class IdentityTest : public DeviceTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The parameter is a C string; wrapping it in std::string makes == compare the characters and
    // not two pointers.
    bool card_conf_board() const { return std::string(GetParam()) == "9050"; }
};

TEST_P(IdentityTest, DefaultsOfTheBoard)
{
    start(GetParam());
    uint16_t id = 0;
    ASSERT_EQ(_KDA_GET_SUBSYSTEM_ID(kPci, handle_, &id), 0u);
    // The subsystem id differs between the two boards, while the device id checked below is 0x5201
    // on both.
    EXPECT_EQ(id, card_conf_board() ? 0x9050 : 0x5201);
    ASSERT_EQ(_KDA_GET_SUBSYSTEM_VENDOR_ID(kPci, handle_, &id), 0u);
    EXPECT_EQ(id, 0x10B5);
    ASSERT_EQ(_KDA_GET_DEVICE_ID(kPci, handle_, &id), 0u);
    EXPECT_EQ(id, 0x5201);
    uint32_t number = 0;
    ASSERT_EQ(_KDA_GET_PRODUCT_NUMBER(kPci, handle_, &number), 0u);
    EXPECT_EQ(number, card_conf_board() ? 905001u : 520101u);
    uint32_t card_conf = 0;
    ASSERT_EQ(_KDA_GET_CARD_CONF(kPci, handle_, &card_conf), 0u);
    // The two defaults differ only in bit 16: 0x12404 is 0x10000 | 0x2404. The byte 0x24 holds
    // version 1.2.0 as 001 0010 0, that is three bits, four bits and one bit.
    EXPECT_EQ(card_conf, card_conf_board() ? 0x2404u : 0x12404u);
    uint8_t major = 0, minor = 0, third = 9;
    ASSERT_EQ(_KDA_GET_VERSION(kPci, handle_, &major, &minor, &third), 0u);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(third, 0);
    uint8_t state = 0;
    ASSERT_EQ(_KDA_CHECK_EEPROM(kPci, handle_, &state), 0u);
    EXPECT_EQ(state, 3);
}

TEST_P(IdentityTest, IdsProductNumberAndCardConfRoundTrip)
{
    start(GetParam());
    // The values have distinct bytes, so a swapped byte or a mix-up between two fields changes
    // what is read back.
    ASSERT_EQ(_KDA_SET_DEVICE_ID(kPci, handle_, 0xA1B2), 0u);
    ASSERT_EQ(_KDA_SET_REVISION_ID(kPci, handle_, 0x0304), 0u);
    ASSERT_EQ(_KDA_SET_SUBSYSTEM_VENDOR_ID(kPci, handle_, 0xC3D4), 0u);
    ASSERT_EQ(_KDA_SET_PRODUCT_NUMBER(kPci, handle_, 0x01020304), 0u);
    EXPECT_EQ(eeprom_word(0), "0xa1b2");
    EXPECT_EQ(eeprom_word(5), "0x0304");
    uint16_t id = 0;
    // The by-index form has to see what the descriptor form wrote.
    ASSERT_EQ(KDA_GET_DEVICE_ID(kPci, 1, &id), 0u);
    EXPECT_EQ(id, 0xA1B2);
    ASSERT_EQ(_KDA_GET_REVISION_ID(kPci, handle_, &id), 0u);
    EXPECT_EQ(id, 0x0304);
    ASSERT_EQ(_KDA_GET_SUBSYSTEM_VENDOR_ID(kPci, handle_, &id), 0u);
    EXPECT_EQ(id, 0xC3D4);
    uint32_t number = 0;
    ASSERT_EQ(_KDA_GET_PRODUCT_NUMBER(kPci, handle_, &number), 0u);
    EXPECT_EQ(number, 0x01020304u);

    // Card configuration: word 56 the high half, word 57 the low half; the
    // EEPROM type bits stay as the board has them.
    const uint32_t type_bits = card_conf_board() ? 0 : 0x10000;
    ASSERT_EQ(_KDA_SET_CARD_CONF(kPci, handle_, type_bits | 0xA5C3), 0u);
    EXPECT_EQ(eeprom_word(56), card_conf_board() ? "0x0000" : "0x0001");
    EXPECT_EQ(eeprom_word(57), "0xa5c3");
    uint32_t card_conf = 0;
    ASSERT_EQ(KDA_GET_CARD_CONF(kPci, 1, &card_conf), 0u);
    EXPECT_EQ(card_conf, type_bits | 0xA5C3);

    // A subsystem id written and read back (then restored: it picks the family).
    ASSERT_EQ(_KDA_SET_SUBSYSTEM_ID(kPci, handle_, 0x1234), 0u);
    ASSERT_EQ(_KDA_GET_SUBSYSTEM_ID(kPci, handle_, &id), 0u);
    EXPECT_EQ(id, 0x1234);
}

TEST_P(IdentityTest, SpeedImpedanceAndVersion)
{
    start(GetParam());
    // On the 64-word EEPROM of the 0x9050 board words 88 to 90 would alias
    // words 24 to 26, bridge settings: those writes are skipped there.
    const std::string bridge_words[3] = {eeprom_word(24), eeprom_word(25), eeprom_word(26)};
    // Speed code 3 (5 Mbit/s): the card-configuration word cannot tell it from 2.5.
    ASSERT_EQ(_KDA_SET_FIP_SPEED(kPci, handle_, 3), 0u);
    uint32_t speed = 0;
    ASSERT_EQ(_KDA_GET_FIP_SPEED(kPci, handle_, &speed), 0u);
    EXPECT_EQ(speed, card_conf_board() ? 2u : 3u);
    ASSERT_EQ(_KDA_SET_FIP_IMPEDANCE(kPci, handle_, 1), 0u);
    uint32_t impedance = 0;
    ASSERT_EQ(KDA_GET_FIP_IMPEDANCE(kPci, 1, &impedance), 0u);
    EXPECT_EQ(impedance, 1u);
    // The speed is read again because both settings share their words: writing the impedance must
    // leave the speed bits as they were.
    ASSERT_EQ(_KDA_GET_FIP_SPEED(kPci, handle_, &speed), 0u);
    EXPECT_EQ(speed, card_conf_board() ? 2u : 3u);
    uint32_t card_conf = 0;
    ASSERT_EQ(_KDA_GET_CARD_CONF(kPci, handle_, &card_conf), 0u);
    // 0x16 is 01 0 11 0 in binary: impedance 1 in bits 4 and 5, bit 3 clear, speed field 3 in bits
    // 1 and 2. Mask 0x3E leaves out bit 0 and the version byte.
    EXPECT_EQ(card_conf & 0x3E, 0x16u);  // speed field 3, bit 3 clear, impedance field 1
    if (!card_conf_board()) {
        // The high byte is speed code 3, the low byte impedance code 1.
        EXPECT_EQ(eeprom_word(88), "0x0301");
    }

    // Version 9.20.3: words 89-90 keep it whole, the card-configuration word
    // keeps 7.15 and the third-number bit.
    ASSERT_EQ(KDA_SET_VERSION(kPci, 1, 9, 20, 3), 0u);
    uint8_t major = 0, minor = 0, third = 0;
    ASSERT_EQ(_KDA_GET_VERSION(kPci, handle_, &major, &minor, &third), 0u);
    if (card_conf_board()) {
        EXPECT_EQ(major, 7);
        EXPECT_EQ(minor, 15);
        EXPECT_EQ(third, 1);
    } else {
        EXPECT_EQ(major, 9);
        EXPECT_EQ(minor, 20);
        EXPECT_EQ(third, 3);
    }
    if (!card_conf_board()) {
        EXPECT_EQ(eeprom_word(89), "0x0009");
        // 0x14 is the minor number 20 and 0x03 the third number; the major number has word 89 to
        // itself.
        EXPECT_EQ(eeprom_word(90), "0x1403");
    }
    ASSERT_EQ(_KDA_GET_CARD_CONF(kPci, handle_, &card_conf), 0u);
    EXPECT_EQ(card_conf & 0xFF00, 0xFF00u);
    EXPECT_EQ(eeprom_word(24), bridge_words[0]);
    EXPECT_EQ(eeprom_word(25), bridge_words[1]);
    EXPECT_EQ(eeprom_word(26), bridge_words[2]);
}

// The strings go to start() unchanged as the board kind, and card_conf_board() compares against
// "9050".
INSTANTIATE_TEST_SUITE_P(BoardKinds, IdentityTest, ::testing::Values("default", "9050"));

TEST_F(DeviceTest, Word88DecodingAndComposition)
{
    start();
    struct Case {
        const char* word;
        uint32_t speed;
        uint32_t impedance;
    };
    // The high byte is the speed, the low byte the impedance. Speed 7 is unknown and reads as 4;
    // impedances 5 and 0xff are unknown and read as 2. Speeds 3, 2 and 0 and impedances 0 and 1
    // come back as stored.
    for (const Case c : {Case{"0x0700", 4, 0}, Case{"0x0305", 3, 2}, Case{"0x0201", 2, 1}, Case{"0x00ff", 0, 2}}) {
        SCOPED_TRACE(c.word);
        sim().ok(std::string("eeprom poke 88 ") + c.word);
        uint32_t speed = 99, impedance = 99;
        ASSERT_EQ(_KDA_GET_FIP_SPEED(kPci, handle_, &speed), 0u);
        ASSERT_EQ(_KDA_GET_FIP_IMPEDANCE(kPci, handle_, &impedance), 0u);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(impedance, c.impedance);
    }
    // A large speed code lands in the high byte only.
    sim().ok("eeprom poke 88 0x0001");
    // Only the low eight bits of 0x1FF are kept. The carried bit must not spill over, and the
    // impedance byte 01 stays.
    ASSERT_EQ(_KDA_SET_FIP_SPEED(kPci, handle_, 0x1FF), 0u);
    EXPECT_EQ(eeprom_word(88), "0xff01");
}

// ---- raw EEPROM ---------------------------------------------------------------

TEST_F(DeviceTest, EepromRangesComeBeforeTheHandle)
{
    start();
    struct Case {
        uint8_t address;
        uint8_t count;
        uint32_t status;
    };
    // A read puts one length byte in front of two bytes per word; the buffers are sized for the
    // largest count a uint8_t can hold.
    uint8_t out[1 + 2 * 255];
    uint8_t data[2 * 255] = {};
    // The address is tested alone first, so 255+255 is an address error. Then the sum must not
    // pass 96: 90+7 is 97. 95+255 is 350, which would wrap to 94 in eight bits, so the sum has to
    // be formed in a wider type.
    for (const Case c : {Case{97, 0, kInvalidAddress}, Case{255, 255, kInvalidAddress}, Case{90, 7, kInvalidRange},
                         Case{95, 255, kInvalidRange}, Case{0, 97, kInvalidRange}, Case{0, 200, kInvalidRange}}) {
        SCOPED_TRACE(std::to_string(c.address) + "+" + std::to_string(c.count));
        EXPECT_EQ(_KDA_READ_EEPROM(kPci, -1, c.address, c.count, out), c.status);
        EXPECT_EQ(_KDA_WRITE_EEPROM(kPci, -1, c.address, c.count, data), c.status);
        EXPECT_EQ(_KDA_READ_EEPROM(kPci, handle_, c.address, c.count, out), c.status);
    }
    // 90+6 is exactly 96 and passes the range test, so the bad handle is what gets reported.
    EXPECT_EQ(_KDA_READ_EEPROM(kPci, -1, 90, 6, out), kInvalidHandle);

    // The boundaries that reach the driver.
    std::memset(out, 0xEE, sizeof out);
    // Address 96 with no words is accepted. Only the length byte is written, as 0, and the next
    // byte keeps its filler.
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 96, 0, out), 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0xEE);
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 90, 6, out), 0u);
    // The length is given in bytes, two per word, so 6 words give 12 and the full 96 words give
    // 192.
    EXPECT_EQ(out[0], 12);
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 0, 96, out), 0u);
    EXPECT_EQ(out[0], 192);
    EXPECT_EQ(out[1], 0x52);  // word 0, device id, high byte first
    EXPECT_EQ(out[2], 0x01);
}

TEST_F(DeviceTest, EepromWordsWrittenAndReadBack)
{
    start();
    // Each word is sent high byte first: 0x12, 0x34 becomes 0x1234. The pair 0x00, 0xFF shows that
    // a zero byte is carried like the others.
    const uint8_t data[6] = {0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF};
    ASSERT_EQ(KDA_WRITE_EEPROM(kPci, 1, 70, 3, data), 0u);
    EXPECT_EQ(eeprom_word(70), "0x1234");
    EXPECT_EQ(eeprom_word(72), "0x00ff");
    uint8_t out[7] = {};
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 70, 3, out), 0u);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(std::memcmp(out + 1, data, 6), 0);
    // Card configuration through the raw words.
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 56, 2, out), 0u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x01);
    EXPECT_EQ(out[3], 0x24);
    EXPECT_EQ(out[4], 0x04);
}

// A part that never signals ready: the driver reports fewer bytes written.
TEST_F(DeviceTest, WritesNotEntirelyDone)
{
    start();
    constexpr uint32_t kNotEntirelyWritten = 0x30000008;
    // Read before the fault is set and compared after it is removed, so both reads are made on a
    // part that works normally.
    const std::string word90 = eeprom_word(90);
    sim().ok("eeprom fault never-ready");
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(_KDA_WRITE_EEPROM(kPci, handle_, 70, 2, data), kNotEntirelyWritten);
    EXPECT_EQ(_KDA_SET_DEVICE_ID(kPci, handle_, 0x1111), kNotEntirelyWritten);
    EXPECT_EQ(_KDA_SET_PRODUCT_NUMBER(kPci, handle_, 42), kNotEntirelyWritten);
    EXPECT_EQ(_KDA_SET_CARD_CONF(kPci, handle_, 0x12404), kNotEntirelyWritten);
    // A composite write stops at its first failed step: word 90 untouched.
    EXPECT_EQ(_KDA_SET_VERSION(kPci, handle_, 3, 4, 5), kNotEntirelyWritten);
    sim().ok("eeprom fault none");
    EXPECT_EQ(eeprom_word(90), word90);
}

TEST_F(DeviceTest, EepromSurvivesADriverRestart)
{
    start();
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(_KDA_WRITE_EEPROM(kPci, handle_, 80, 2, data), 0u);
    ASSERT_EQ(_KDA_SET_PRODUCT_NUMBER(kPci, handle_, 777777), 0u);
    // The descriptor belongs to the driver process that is about to end, so it is closed before
    // the restart and a new one is opened after it.
    close();
    driver_->restart();
    open();
    uint8_t out[5] = {};
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 80, 2, out), 0u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(std::memcmp(out + 1, data, 4), 0);
    uint32_t number = 0;
    ASSERT_EQ(_KDA_GET_PRODUCT_NUMBER(kPci, handle_, &number), 0u);
    EXPECT_EQ(number, 777777u);
}

TEST_F(DeviceTest, DriverKilledMidRequestGivesAnError)
{
    start();
    // 96 words written back as they are, each taking 20 ms to program.
    uint8_t words[1 + 192] = {};
    ASSERT_EQ(_KDA_READ_EEPROM(kPci, handle_, 0, 96, words), 0u);
    // 96 words at 20 ms each take about 1.9 seconds, so the kill after 300 ms falls well inside
    // the write.
    sim().ok("eeprom fault slow:20");
    std::promise<uint32_t> done;
    std::future<uint32_t> result = done.get_future();
    // The thread owns copies of the handle and the data, and the promise itself, so nothing refers
    // to this stack frame if an assertion ends the test early. It is detached so that a write that
    // never returns cannot block the test.
    std::thread([handle = handle_, words, promise = std::move(done)]() mutable {
        promise.set_value(_KDA_WRITE_EEPROM(kPci, handle, 0, 96, words + 1));
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A timeout here proves that the write is still running when the driver is killed.
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    driver_->kill_hard();
    // The wait is bounded, so a client that hangs on a dead driver fails the test instead of
    // stalling the run.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), kIoctlError);
    uint8_t flags;
    EXPECT_EQ(_KDA_GET_RGB_LED(kPci, handle_, &flags), kIoctlError);
    // The close status is ignored because the driver is gone; handle_ is reset so that TearDown
    // does not check it.
    KDA_CLOSE_DEVICE(kPci, handle_);
    handle_ = -1;
}

// ---- PLX, LED, FIELDUAL, reset ----------------------------------------------------

TEST_F(DeviceTest, PlxRegisterWindowBound)
{
    start();
    uint32_t value = 0xAAAAAAAA;
    // 0x7C is the last offset at which four bytes still fit below 0x80.
    EXPECT_EQ(_KDA_PLX_READ_REGISTER(kPci, handle_, 0x7C, &value), 0u);
    // 0x7D ends one byte too far and 0x80 lies just outside. 0xFFFFFFFC plus 4 wraps to 0 in 32
    // bits, so a bound check made on the sum would let it through.
    for (uint32_t offset : {0x7Du, 0x80u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(offset);
        value = 0xAAAAAAAA;
        EXPECT_EQ(_KDA_PLX_READ_REGISTER(kPci, handle_, offset, &value), kIoctlError);
        EXPECT_EQ(value, 0xAAAAAAAAu);
        EXPECT_EQ(_KDA_PLX_WRITE_REGISTER(kPci, handle_, offset, 1), kIoctlError);
    }
    uint32_t regs[21] = {};
    ASSERT_EQ(KDA_LIST_INTERNAL_REGISTERS(kPci, 1, regs), 0u);
    ASSERT_EQ(_KDA_PLX_READ_REGISTER(kPci, handle_, 0x48, &value), 0u);
    // The list is indexed by register number, offset / 4, so offset 0x48 is entry 18.
    EXPECT_EQ(regs[0x48 / 4], value);
    EXPECT_EQ(value, 0x12404u);  // CS3BASE: the card-configuration word

    ASSERT_EQ(_KDA_PLX_WRITE_REGISTER(kPci, handle_, 0x10, 0x00C0FFEE), 0u);
    // The simulator is asked what reached the board, so the write is not judged by the client's
    // own read path.
    EXPECT_EQ(sim().ok("plx last-write 0x10"), "0x00c0ffee");
}

TEST_F(DeviceTest, LedFlagsFieldualAndResets)
{
    start();
    // All eight bits must come back unchanged, 0x00 included; starting from 0x77 shows that the
    // getter stores a value each time.
    for (uint8_t flags : {0x0A, 0x05, 0xF3, 0x00}) {
        ASSERT_EQ(_KDA_SET_RGB_LED(kPci, handle_, flags), 0u);
        uint8_t back = 0x77;
        ASSERT_EQ(KDA_GET_RGB_LED(kPci, 1, &back), 0u);
        EXPECT_EQ(back, flags);
    }
    sim().ok("fieldual status 0x2d");
    uint8_t status = 0;
    ASSERT_EQ(_KDA_FIELDUAL_GET_MEDIUM(kPci, handle_, &status), 0u);
    EXPECT_EQ(status, 0x2D);
    ASSERT_EQ(KDA_FIELDUAL_GET_MEDIUM(kPci, 1, &status), 0u);
    EXPECT_EQ(status, 0x2D);

    const std::string before = sim().ok("plx counts");
    ASSERT_EQ(_KDA_FULLFIP_RESET(kPci, handle_), 0u);
    ASSERT_EQ(KDA_RELOAD_INTERNAL_REGISTERS(kPci, 1), 0u);
    EXPECT_NE(sim().ok("plx counts"), before);
}

// ---- several threads on one descriptor ---------------------------------------------

TEST_F(DeviceTest, ThreadsOnOneDescriptorGetTheirOwnReplies)
{
    start();
    ASSERT_EQ(_KDA_SET_RGB_LED(kPci, handle_, 0x0C), 0u);
    const int64_t handle = handle_;
    // The threads only count mismatches; the one assertion is made by the test's own thread after
    // the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each check knows its exact answer and the answers differ, so a reply delivered to the wrong
    // thread shows up as a wrong value. The LED flags were set above to give that check a known
    // value too.
    const std::vector<std::function<bool()>> checks = {
        [handle] {
            uint16_t id = 0;
            return _KDA_GET_SUBSYSTEM_ID(kPci, handle, &id) == 0 && id == 0x5201;
        },
        [handle] {
            uint32_t number = 0;
            return _KDA_GET_PRODUCT_NUMBER(kPci, handle, &number) == 0 && number == 520101;
        },
        [handle] {
            uint8_t flags = 0;
            return _KDA_GET_RGB_LED(kPci, handle, &flags) == 0 && flags == 0x0C;
        },
        [handle] {
            uint32_t card_conf = 0;
            return _KDA_GET_CARD_CONF(kPci, handle, &card_conf) == 0 && card_conf == 0x12404;
        },
        [handle] {
            uint8_t out[1 + 2 * 8] = {};
            return _KDA_READ_EEPROM(kPci, handle, 0, 8, out) == 0 && out[0] == 16 && out[1] == 0x52;
        },
    };
    for (const auto& check : checks) {
        // The check is copied into the thread while the counter is shared by reference, which
        // holds because the joins come before the counter goes out of scope. Five threads send 100
        // requests each on the one descriptor.
        threads.emplace_back([&wrong, check] {
            for (int i = 0; i < 100; ++i)
                if (!check())
                    ++wrong;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
