// FIPCODE command client: through a real fip-resmgr on the simulated chip,
// and the reply decoding on scripted replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FipCodeAccess.h"
#include "FipCodeDecode.h"
#include "KelDeviceAccess.h"
#include "VarnexMemMng.h"
#include "support/driver_process.h"
#include "support/failing_nothrow_new.h"
#include "support/sim_control.h"

namespace {

// Written out as numbers so that a changed status value in the client makes these tests fail.
constexpr uint32_t kNoMemory = 12;
constexpr uint32_t kIoctlError = 0x3000000C;
constexpr uint32_t kBadPage = 0x30004000;
constexpr uint32_t kBadAddress = 0x30004003;
constexpr uint32_t kBadMode = 0x30004004;
constexpr uint32_t kBadChannel = 0x30004005;
constexpr uint32_t kBadHandle = 0x30004009;
constexpr uint32_t kNoFipCodeConf = 0x30005001;
constexpr uint32_t kNotImplemented = 0x30008000;
// A base, not a complete status: the low bits of the chip's status byte are added to it. A status
// byte of 0x83, for example, comes back as kChipError + 3.
constexpr uint32_t kChipError = 0x60000000;

// A handle record whose device record holds a descriptor of a running driver.
class FipCodeTest : public ::testing::Test {
protected:
    // The driver's environment is exported before the device is opened, and the simulator control
    // is bound to this driver's own board directory. A failed ASSERT here skips the test body, but
    // googletest still runs TearDown.
    void SetUp() override
    {
        driver_ = std::make_unique<fiptest::DriverProcess>();
        driver_->export_env();
        fd_ = KDA_OPEN_DEVICE(PCI_PCIE_TYPE, 1);
        ASSERT_NE(fd_, -1);
        session_ = createVarnexSession();
        ASSERT_NE(session_, nullptr);
        setDeviceType(session_, PCI_PCIE_TYPE);
        setDeviceHandle(session_, static_cast<uint64_t>(fd_));
        sim_ = std::make_unique<fiptest::SimControl>(driver_->board_dir());
    }
    void TearDown() override
    {
        clearVarnexSession(session_);
        // fd_ keeps -1 when SetUp stopped before or at the open, and there is then nothing to
        // close. The driver process is still alive at this point, since driver_ is destroyed after
        // TearDown.
        if (fd_ != -1)
            KDA_CLOSE_DEVICE(PCI_PCIE_TYPE, fd_);
    }
    std::string fipcode(const std::string& request) { return sim_->ok("fipcode " + request); }
    // Number of times the chip has received a command. Tests compare it before and after a call to
    // tell a refusal by the chip, which counts, from one made earlier by the client, which does
    // not.
    int count(const std::string& cmd) { return std::stoi(fipcode("count " + cmd)); }

    // A network configuration block with the given FIP_Redundancy word.
    void install_network_conf(uint16_t redundancy)
    {
        auto* words = static_cast<uint16_t*>(std::calloc(64, sizeof(uint16_t)));
        // Tests change this word later through getNetworkConf(session_)[13] to switch the
        // redundancy without installing a new block.
        words[13] = redundancy;
        ASSERT_EQ(setNetworkConf(session_, words), 0u);
    }

    // A station of the given speed and slot time whose one configured
    // variable (consumed, identifier 0x0100) owns access key 11.
    void install_variable(uint8_t refreshment_type, uint8_t promptitude_type, uint8_t speed = 0, uint8_t t_slot = 0)
    {
        // Allocated with calloc and not freed here: after setFipUserConf the configuration belongs
        // with the session. Fields not set below stay zero.
        auto* conf = static_cast<FIP_USERCONF*>(std::calloc(1, sizeof(FIP_USERCONF)));
        auto* var = static_cast<FIP_USERVAR*>(std::calloc(1, sizeof(FIP_USERVAR)));
        var->identifier = 0x0100;
        var->type = 1;
        var->refreshment_type = refreshment_type;
        var->promptitude_type = promptitude_type;
        conf->speed = speed;
        conf->t_slot = t_slot;
        conf->nb_variables = 1;
        conf->variables = var;
        ASSERT_EQ(setFipUserConf(session_, conf), 0u);
        // The size counts 16-bit words, 16 for each descriptor: 12 descriptors, numbers 0 to 11,
        // make 192 words. The call follows setFipUserConf, and its result is used without a null
        // test.
        getFipCodeConf(session_)->vdt_size = 12 * 16;
        auto* vdt = static_cast<uint16_t*>(std::calloc(12 * 16, sizeof(uint16_t)));
        // Descriptor 11 starts at word 176. Word 0 includes the 0x200 bit that marks a consumed
        // variable, word 1 holds the access key and word 15 the identifier; the lookup of a key
        // depends on these three.
        vdt[11 * 16 + 0] = 0xA00;
        vdt[11 * 16 + 1] = 11;
        vdt[11 * 16 + 15] = 0x0100;
        ASSERT_EQ(setVariableDescriptorTable(session_, vdt), 0u);
    }

    std::unique_ptr<fiptest::DriverProcess> driver_;
    std::unique_ptr<fiptest::SimControl> sim_;
    VARNEX_SESSION* session_ = nullptr;
    int64_t fd_ = -1;
};

using SelfTest = uint8_t (*)(VARNEX_SESSION*);

// Pairs a self-test with the name the simulator uses for it, so that one loop can both call the
// test and inject its fault by name.
struct SelfTestCase {
    const char* cmd;
    SelfTest test;
};

const SelfTestCase kSelfTests[] = {
    {"tst_wfifo", FIP_TEST_W_FIFO},  {"tst_rfifo", FIP_TEST_R_FIFO}, {"tst_irq", FIP_TEST_IRQ},
    {"tst_reg", FIP_TEST_REGISTERS}, {"tst_timer", FIP_TEST_TIMERS},
};

// ---- self-tests, circuit -------------------------------------------------------

TEST_F(FipCodeTest, SelfTestsPassOnAGoodChipAndFailOnAFault)
{
    EXPECT_EQ(FIP_START_CIRCUIT(session_), 0u);
    EXPECT_NE(fipcode("last").find("key=0x0600"), std::string::npos);
    // Each test runs three times: on a good chip, with its own fault, and after the fault is
    // cleared. The last run shows that a failure leaves nothing behind that would fail the next
    // call.
    for (const SelfTestCase& c : kSelfTests) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(c.test(session_), 1);
        fipcode(std::string("fault selftest ") + c.cmd);
        EXPECT_EQ(c.test(session_), 0);
        fipcode("clear");
        EXPECT_EQ(c.test(session_), 1);
    }
    EXPECT_EQ(FIP_VALID_CIRCUIT(session_), 0u);
    // A validation the chip never confirms: the driver's wait runs out.
    fipcode("fault selftest valid");
    EXPECT_EQ(FIP_VALID_CIRCUIT(session_), kIoctlError);
    fipcode("clear");
    // The argument 7 does not go out as it is: the chip sees key 1.
    EXPECT_EQ(FIP_NOISE_MANAGEMENT(session_, 7), 0u);
    EXPECT_NE(fipcode("last").find("key=0x0001"), std::string::npos);
}

// The window includes both ends: 1590 and 1610 pass, while one step outside, 1589 or 1611, fails.
// That is 1600 give or take 10.
TEST_F(FipCodeTest, TimerTestWindow)
{
    for (const auto& [timer, pass] : std::vector<std::pair<int, uint8_t>>{{1590, 1}, {1610, 1}, {1589, 0}, {1611, 0}}) {
        fipcode("timer " + std::to_string(timer));
        EXPECT_EQ(FIP_TEST_TIMERS(session_), pass) << timer;
    }
}

// Both tests first write a page. When the chip refuses that write, they must return 0 without
// sending their own command, so both counters have to stay where they were.
TEST_F(FipCodeTest, FifoTestsNeedTheirPageWrite)
{
    fipcode("fault status w_phy 0x81");
    for (SelfTest test : {FIP_TEST_R_FIFO, FIP_TEST_TIMERS}) {
        const int rfifo = count("tst_rfifo"), timer = count("tst_timer");
        EXPECT_EQ(test(session_), 0);
        EXPECT_EQ(count("tst_rfifo"), rfifo);
        EXPECT_EQ(count("tst_timer"), timer);
    }
}

// ---- memory --------------------------------------------------------------------

TEST_F(FipCodeTest, PageRoundTripAndBounds)
{
    // The factor 7 is odd, so the 128 bytes all differ and a swapped or shifted byte shows up. The
    // pattern starts 03 0a 11 18.
    uint8_t page[128];
    for (int i = 0; i < 128; ++i)
        page[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(FIP_WRITE_PHY(session_, 5, page), 0u);
    // A page is 128 bytes or 64 memory words, so page 5 starts at word 5 * 64 = 320.
    EXPECT_EQ(fipcode("peek 320 2"), "0x030a 0x1118");  // each word high byte first
    uint8_t back[128] = {};
    ASSERT_EQ(FIP_READ_PHY(session_, 5, back), 0u);
    EXPECT_EQ(std::memcmp(back, page, sizeof page), 0);

    // 0x3FFF is sent (the chip has no such page), 0x4000 is not.
    const int writes = count("w_phy"), reads = count("r_phy");
    EXPECT_EQ(FIP_WRITE_PHY(session_, 0x3FFF, page), kChipError + 7);
    EXPECT_EQ(FIP_READ_PHY(session_, 0x3FFF, back), kChipError + 7);
    EXPECT_EQ(FIP_WRITE_PHY(session_, 0x4000, page), kBadPage);
    EXPECT_EQ(FIP_READ_PHY(session_, 0xFFFF, back), kBadPage);
    // With both a null session and a bad page the page status wins, so the page number is tested
    // before the handle.
    EXPECT_EQ(FIP_WRITE_PHY(nullptr, 0x4000, page), kBadPage);
    // One more of each: only the calls with page 0x3FFF reached the chip, and the four others were
    // stopped in the client or by this order of tests.
    EXPECT_EQ(count("w_phy"), writes + 1);
    EXPECT_EQ(count("r_phy"), reads + 1);

    // Under this fault the chip returns inverted bytes. The read still reports success and hands
    // them over as they come; comparing them is left to the caller.
    fipcode("fault readback");
    ASSERT_EQ(FIP_READ_PHY(session_, 5, back), 0u);
    EXPECT_EQ(back[0], static_cast<uint8_t>(~page[0]));
}

TEST_F(FipCodeTest, WordAndDescriptorRoundTripAndBounds)
{
    // The value goes low byte first; the chip takes the first byte as the
    // memory word's high byte, and the word read swaps it back.
    ASSERT_EQ(FIP_WRITE_WORD(session_, 0x1234, 0xBEEF), 0u);
    EXPECT_EQ(fipcode("peek 0x1234"), "0xefbe");
    uint16_t value = 0;
    ASSERT_EQ(FIP_READ_WORD(session_, 0x1234, &value), 0u);
    EXPECT_EQ(value, 0xBEEF);
    ASSERT_EQ(FIP_WRITE_WORD(session_, 0x1FFFF, 0x0102), 0u);  // USWITCH carries bit 16
    EXPECT_EQ(fipcode("peek 0x1ffff"), "0x0201");

    uint16_t desc[16];
    for (int i = 0; i < 16; ++i)
        desc[i] = static_cast<uint16_t>(0x1100 * (i + 1) + i);
    ASSERT_EQ(FIP_WRITE_DESC(session_, 0x2000, desc), 0u);
    const std::string words = fipcode("peek 0x2000 16");
    EXPECT_EQ(words.substr(0, 13), "0x0011 0x0122");  // the 16 words in order, each low byte first
    EXPECT_EQ(words.substr(words.size() - 6), "0x0f10");

    const int w = count("w_word"), r = count("r_word"), d = count("w_desc");
    // 0xFFFFF is the highest address the client sends, and here the chip itself refuses it. From
    // 0x100000 on the client answers kBadAddress and the counters below do not move.
    EXPECT_EQ(FIP_WRITE_WORD(session_, 0xFFFFF, 1), kChipError + 7);
    EXPECT_EQ(FIP_READ_WORD(session_, 0xFFFFF, &value), kChipError + 7);
    EXPECT_EQ(FIP_WRITE_WORD(session_, 0x100000, 1), kBadAddress);
    EXPECT_EQ(FIP_READ_WORD(session_, 0x100000, &value), kBadAddress);
    EXPECT_EQ(FIP_WRITE_DESC(session_, 0x100000, desc), kBadAddress);
    EXPECT_EQ(FIP_WRITE_WORD(session_, 0xFFFFFFFF, 1), kBadAddress);
    EXPECT_EQ(count("w_word"), w + 1);
    EXPECT_EQ(count("r_word"), r + 1);
    EXPECT_EQ(count("w_desc"), d);
}

// ---- the common frame ------------------------------------------------------------

// Every command once, with harmless arguments.
std::vector<std::pair<const char*, std::function<uint32_t(VARNEX_SESSION*)>>> every_command()
{
    // Static, because the lambdas capture nothing and run after this function has returned. The
    // buffers are shared, so a command may find what an earlier one left in them; buf is larger
    // than any transfer in the list.
    static uint8_t buf[512];
    static uint16_t word;
    static uint32_t u32;
    static FIP_VARVALUE value;
    static FIP_VARVALUE_TIME time_value;
    static FIP_MEDIUM medium;
    static FIP_MESSAGE message;
    return {
        {"start", [](VARNEX_SESSION* s) { return FIP_START_CIRCUIT(s); }},
        {"valid", [](VARNEX_SESSION* s) { return FIP_VALID_CIRCUIT(s); }},
        {"get_medium", [](VARNEX_SESSION* s) { return FIP_GET_MEDIUM(s, &medium); }},
        {"valid_medium", [](VARNEX_SESSION* s) { return FIP_VALID_MEDIUM(s, 1, 0x75); }},
        {"noise_management", [](VARNEX_SESSION* s) { return FIP_NOISE_MANAGEMENT(s, 1); }},
        {"w_phy", [](VARNEX_SESSION* s) { return FIP_WRITE_PHY(s, 1, buf); }},
        {"r_phy", [](VARNEX_SESSION* s) { return FIP_READ_PHY(s, 1, buf); }},
        {"w_word", [](VARNEX_SESSION* s) { return FIP_WRITE_WORD(s, 1, 1); }},
        {"r_word", [](VARNEX_SESSION* s) { return FIP_READ_WORD(s, 1, &word); }},
        {"w_desc", [](VARNEX_SESSION* s) { return FIP_WRITE_DESC(s, 16, reinterpret_cast<uint16_t*>(buf)); }},
        {"w_var", [](VARNEX_SESSION* s) { return FIP_WRITE_VAR(s, 11, buf); }},
        {"r_var",
         [](VARNEX_SESSION* s) {
             uint8_t p, r;
             return FIP_READ_VAR(s, 11, &value, &p, &r);
         }},
        {"r_var_svf",
         [](VARNEX_SESSION* s) {
             uint8_t p, r;
             return FIP_READ_VAR_SVF(s, 11, &value, &p, &r);
         }},
        {"r_var_time",
         [](VARNEX_SESSION* s) {
             uint8_t p, r;
             return FIP_READ_VAR_TIME(s, 11, &time_value, &u32, &u32, &u32, &u32, &p, &r);
         }},
        {"r_lpresent", [](VARNEX_SESSION* s) { return FIP_READ_LSTPRESENT(s, buf); }},
        {"send_aper", [](VARNEX_SESSION* s) { return FIP_SEND_APER(s, 11, 1); }},
        {"purge_aper", [](VARNEX_SESSION* s) { return FIP_PURGE_APER(s, 1); }},
        {"r_evt", [](VARNEX_SESSION* s) { return FIP_READ_EVT(s, &word, &word); }},
        {"acq_eoc", [](VARNEX_SESSION* s) { return FIP_ACQ_EOC(s, 1); }},
        {"w_msg", [](VARNEX_SESSION* s) { return FIP_WRITE_MSG(s, 0, &message, buf); }},
        {"r_msg", [](VARNEX_SESSION* s) { return FIP_READ_MSG(s, &message); }},
        {"purge_msg", [](VARNEX_SESSION* s) { return FIP_PURGE_MSG(s, 0, &word, buf); }},
        {"start_ba", [](VARNEX_SESSION* s) { return FIP_START_BA(s, 0); }},
        {"stop_ba", [](VARNEX_SESSION* s) { return FIP_STOP_BA(s); }},
        {"continue_ba", [](VARNEX_SESSION* s) { return FIP_CONTINUE_BA(s, 0); }},
        {"change_mac", [](VARNEX_SESSION* s) { return FIP_CHANGE_MACROCYCLE(s, 0); }},
        {"sync_ba", [](VARNEX_SESSION* s) { return FIP_SYNCHRO_BA(s); }},
        {"change_param", [](VARNEX_SESSION* s) { return FIP_CHANGE_PARAM_BA(s, buf); }},
    };
}

// Runs the whole command list, and the self-tests after it, against four unusable handle records
// and then a null session. The commands must agree on the status, while a self-test can only
// answer 0.
TEST_F(FipCodeTest, HandleAndDeviceTypeChecksSendNothing)
{
    // Without a network configuration FIP_VALID_MEDIUM would have its own reason to fail,
    // kNoMemory, as MediumReadAndCommand shows.
    install_network_conf(1);
    struct Case {
        const char* what;
        uint32_t type;
        uint64_t driver;
        uint32_t status;
    };
    // The simulator's record of the last command. Finding it unchanged at the end proves that none
    // of the calls in between got through.
    const std::string before = fipcode("last");
    // The all-ones handle is what a failed open, -1, becomes once cast to 64 bits. The other cases
    // keep a working descriptor, so there the device type alone decides.
    for (const Case c : {Case{"all-ones handle", PCI_PCIE_TYPE, ~0ull, kBadHandle},
                         Case{"empty device record", 0, static_cast<uint64_t>(fd_), kBadHandle},
                         Case{"unknown type", 3, static_cast<uint64_t>(fd_), kBadHandle},
                         Case{"USB", USB_TYPE, static_cast<uint64_t>(fd_), kNotImplemented}}) {
        SCOPED_TRACE(c.what);
        setDeviceType(session_, c.type);
        setDeviceHandle(session_, c.driver);
        for (const auto& [name, command] : every_command())
            EXPECT_EQ(command(session_), c.status) << name;
        for (const SelfTestCase& t : kSelfTests)
            EXPECT_EQ(t.test(session_), 0) << t.cmd;
    }
    for (const auto& [name, command] : every_command())
        EXPECT_EQ(command(nullptr), kBadHandle) << name;
    for (const SelfTestCase& t : kSelfTests)
        EXPECT_EQ(t.test(nullptr), 0) << t.cmd;
    // Asking for the record does not alter it, so this comparison covers the calls of both loops
    // above.
    EXPECT_EQ(fipcode("last"), before);
}

// The request record comes after the handle test and before the device type;
// the medium read tests its configuration record first.
TEST_F(FipCodeTest, RequestRecordFailureSendsNothing)
{
    install_network_conf(1);
    const std::string before = fipcode("last");
    FIP_MEDIUM medium;
    // While this flag is set, nothrow allocations fail. Results are stored and compared after the
    // reset, which keeps the checks and their output out of that window. An ASSERT in between
    // could leave the flag set for later tests.
    fiptest::g_fail_nothrow_new = true;
    const uint32_t start = FIP_START_CIRCUIT(session_);
    // Expected to give kBadHandle and not kNoMemory, which shows that the handle is tested before
    // the request record is allocated.
    const uint32_t no_handle = FIP_START_CIRCUIT(nullptr);
    const uint8_t registers = FIP_TEST_REGISTERS(session_);
    const uint8_t timers = FIP_TEST_TIMERS(session_);
    const uint32_t valid_medium = FIP_VALID_MEDIUM(session_, 1, 0x75);
    setDeviceType(session_, USB_TYPE);
    // A USB session would normally answer kNotImplemented. Getting kNoMemory instead shows that
    // the allocation comes before the look at the device type.
    const uint32_t usb = FIP_STOP_BA(session_);
    const uint32_t usb_medium = FIP_GET_MEDIUM(session_, &medium);
    fiptest::g_fail_nothrow_new = false;
    EXPECT_EQ(start, kNoMemory);
    EXPECT_EQ(no_handle, kBadHandle);
    EXPECT_EQ(registers, 0);
    EXPECT_EQ(timers, 0);
    EXPECT_EQ(valid_medium, kNoMemory);
    EXPECT_EQ(usb, kNoMemory);
    EXPECT_EQ(usb_medium, kNoMemory);
    EXPECT_EQ(fipcode("last"), before);
}

// The returned statuses are ignored on purpose: on a chip without an image several commands, such
// as the variable reads, are refused. Being refused still counts as having arrived, and the count
// is what is checked.
TEST_F(FipCodeTest, EveryCommandReachesItsHandler)
{
    install_network_conf(1);
    for (const auto& [name, command] : every_command()) {
        const int before = count(name);
        command(session_);
        EXPECT_EQ(count(name), before + 1) << name;
    }
}

// Separates two kinds of failure. A command that the chip answers with an error gives kChipError
// plus its code; one that gets no answer, because the chip is busy or the driver is gone, gives
// kIoctlError.
TEST_F(FipCodeTest, ErrorStatusBusyChipAndKilledDriver)
{
    fipcode("fault status w_word 0x83");
    EXPECT_EQ(FIP_WRITE_WORD(session_, 0x10, 1), kChipError + 3);
    fipcode("clear");
    uint16_t code = 0, parameter = 0;
    // With no event queued the chip answers with code 4.
    EXPECT_EQ(FIP_READ_EVT(session_, &code, &parameter), kChipError + 4);

    fipcode("fault busy");
    uint8_t value[126] = {};
    EXPECT_EQ(FIP_WRITE_VAR(session_, 11, value), kIoctlError);
    uint8_t page[128];
    EXPECT_EQ(FIP_READ_PHY(session_, 1, page), kIoctlError);
    EXPECT_EQ(FIP_TEST_IRQ(session_), 0);
    fipcode("clear");

    // Stays last in the test, since nothing answers through this descriptor afterwards. Self-tests
    // turn the same failure into their plain 0.
    driver_->kill_hard();
    EXPECT_EQ(FIP_WRITE_PHY(session_, 1, page), kIoctlError);
    EXPECT_EQ(FIP_TEST_REGISTERS(session_), 0);
}

// ---- checks of the arguments and the replies -------------------------------------------

TEST_F(FipCodeTest, ModeAndChannelBounds)
{
    EXPECT_EQ(FIP_ACQ_EOC(session_, 1), 0u);
    EXPECT_EQ(FIP_ACQ_EOC(session_, 2), kBadMode);
    EXPECT_EQ(FIP_ACQ_EOC(session_, 0xFFFF), kBadMode);

    FIP_MESSAGE message;
    std::memset(&message, 0, sizeof message);
    message.length = 0x0600;  // 6, high byte first: the addresses only
    // A marker value: if it is still there after the call, a refused message write has not touched
    // the caller's answer byte.
    uint8_t answer = 0xEE;
    // Channel 8 reaches the chip, which has no FIFO for it without an image.
    const int writes = count("w_msg");
    EXPECT_EQ(FIP_WRITE_MSG(session_, 8, &message, &answer), kChipError + 8);
    EXPECT_EQ(answer, 0xEE);
    // Channel 9 is stopped in the client, so the counter below moves by one for the two calls.
    EXPECT_EQ(FIP_WRITE_MSG(session_, 9, &message, &answer), kBadChannel);
    EXPECT_EQ(count("w_msg"), writes + 1);
    uint16_t words = 0xEEEE;
    uint8_t data[128];
    const int purges = count("purge_msg");
    EXPECT_EQ(FIP_PURGE_MSG(session_, 8, &words, data), kChipError + 8);
    EXPECT_EQ(words, 0xEEEE);
    EXPECT_EQ(FIP_PURGE_MSG(session_, 9, &words, data), kBadChannel);
    EXPECT_EQ(count("purge_msg"), purges + 1);
    // The channel is tested before the handle, just as the page number is in FIP_WRITE_PHY: a null
    // session gives kBadChannel here, not kBadHandle.
    EXPECT_EQ(FIP_PURGE_MSG(nullptr, 9, &words, data), kBadChannel);
}

// Reads back what the chip received for a few commands, to pin down where each argument goes. The
// commands may fail, since the simulator records a request even when the chip refuses it.
TEST_F(FipCodeTest, RequestLayouts)
{
    // No image: the key names no produced variable.
    ASSERT_EQ(FIP_SEND_APER(session_, 0x1234, 1), kChipError + 1);
    EXPECT_NE(fipcode("last").find("ucom=0xc0"), std::string::npos);
    EXPECT_NE(fipcode("last").find("key=0x1234"), std::string::npos);
    // The last argument selects the command byte: 1 gives 0xc0, 2 gives 0xc1. The key is passed on
    // unchanged.
    ASSERT_EQ(FIP_SEND_APER(session_, 0x1234, 2), kChipError + 1);
    EXPECT_NE(fipcode("last").find("ucom=0xc1"), std::string::npos);

    const uint8_t params[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(FIP_CHANGE_PARAM_BA(session_, params), 0u);
    // The simulator puts the byte count first, then the bytes in the order they were sent.
    EXPECT_EQ(fipcode("last_in"), "10 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a");

    // Two header bytes and a map of 68 make 70. Filling the list with 0xEE first shows that the
    // read overwrites it to its end.
    uint8_t list[70];
    std::memset(list, 0xEE, sizeof list);
    ASSERT_EQ(FIP_READ_LSTPRESENT(session_, list), 0u);
    // No image, nobody heard: PDU type 0, length 68, an empty map.
    EXPECT_EQ(list[1], 68);
    // The length has been checked, so it is set to 0 to let one sweep cover the remaining bytes.
    list[1] = 0;
    EXPECT_TRUE(std::all_of(list, list + 70, [](uint8_t b) { return b == 0; }));
    // A null list is accepted: the command succeeds and there is nowhere to put the reply.
    EXPECT_EQ(FIP_READ_LSTPRESENT(session_, nullptr), 0u);

    const int reads = count("r_msg");
    // The null pointer does not stop the command. The chip is asked, has no message to give and
    // answers 0x0B, and the counter confirms that the request went out.
    EXPECT_EQ(FIP_READ_MSG(session_, nullptr), kChipError + 0x0B);
    EXPECT_EQ(count("r_msg"), reads + 1);
}

TEST_F(FipCodeTest, VariableReadsOnAnIdleChip)
{
    FIP_VARVALUE out;
    std::memset(&out, 0xEE, sizeof out);
    // Start values that no read returns. Finding 0 afterwards shows that the flags are reset even
    // when the read fails, whereas the value record keeps its 0xEE filling.
    uint8_t promptness = 9, refreshment = 9;
    // No image: key 11 names no consumed variable.
    EXPECT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), kChipError + 2);
    EXPECT_EQ(promptness, 0);
    EXPECT_EQ(refreshment, 0);
    EXPECT_EQ(out.pdu, 0xEE);

    // An announced count beyond the reply is the driver's refusal.
    fipcode("fault size r_var 129");
    promptness = refreshment = 9;
    EXPECT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), kIoctlError);
    EXPECT_EQ(promptness, 0);
    EXPECT_EQ(out.pdu, 0xEE);
    // Two zero bytes: PDU 0, length 0, accepted; five: length 0 does not fit.
    fipcode("fault size r_var 2");
    EXPECT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), 0u);
    EXPECT_EQ(out.length, 0);
    // The count must be the length plus 2. The zero bytes announce length 0, so 5 is refused where
    // 2 was accepted just before.
    fipcode("fault size r_var_svf 5");
    EXPECT_EQ(FIP_READ_VAR_SVF(session_, 11, &out, &promptness, &refreshment), 0x30004006u);

    FIP_VARVALUE_TIME timed;
    uint32_t stamp = 0, frame = 0, slot = 0, total = 0;
    // For a time read the count must be the length plus 4, so 4 does fit length 0. The refusal
    // comes from the missing five trailer bytes, and it comes before any complaint that the key
    // has no time variable.
    fipcode("fault size r_var_time 4");
    EXPECT_EQ(FIP_READ_VAR_TIME(session_, 11, &timed, &stamp, &frame, &slot, &total, &promptness, &refreshment),
              0x30004006u);
}

// The variable of a key is found through the variable descriptor table: a
// variable with a reserved identifier, left out of the table, shifts keys.
TEST_F(FipCodeTest, KeyNamesItsVariableThroughTheDescriptorTable)
{
    // The test relies on a difference between the two variables: only the second has a refreshment
    // byte. An empty value is therefore refused when the key leads to it and accepted otherwise,
    // which reveals the variable that was chosen.
    auto* conf = static_cast<FIP_USERCONF*>(std::calloc(1, sizeof(FIP_USERCONF)));
    auto* vars = static_cast<FIP_USERVAR*>(std::calloc(2, sizeof(FIP_USERVAR)));
    vars[0].identifier = 0x9003;  // reserved: no descriptor
    vars[0].type = 1;
    vars[1].identifier = 0x0100;
    vars[1].type = 1;
    vars[1].refreshment_type = 1;
    conf->nb_variables = 2;
    conf->variables = vars;
    ASSERT_EQ(setFipUserConf(session_, conf), 0u);
    FIPCODE_CONF* code_conf = getFipCodeConf(session_);
    ASSERT_NE(code_conf, nullptr);
    code_conf->vdt_size = 13 * 16;
    auto* vdt = static_cast<uint16_t*>(std::calloc(13 * 16, sizeof(uint16_t)));
    // Kept for the edits further down. They take effect only because the session goes on using
    // this very array after setVariableDescriptorTable.
    uint16_t* d11 = vdt + 11 * 16;
    d11[0] = 0x200;
    d11[1] = 11;
    d11[15] = 0x0100;
    ASSERT_EQ(setVariableDescriptorTable(session_, vdt), 0u);

    // The chip sends a two-byte value of length 0: fine without a refreshment
    // byte, refused with one. Key 11 is variable 1 (refreshment), key 12 none.
    fipcode("fault size r_var 2");
    FIP_VARVALUE out;
    uint8_t promptness, refreshment;
    // Counting keys from 11 straight into the configuration would pick variable 0 and accept the
    // value. The refusal shows that the descriptor's identifier 0x0100 was looked up and led to
    // variable 1.
    EXPECT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), 0x30004006u);
    EXPECT_EQ(FIP_READ_VAR(session_, 12, &out, &promptness, &refreshment), 0u);
    d11[1] = 12;  // the descriptor's own key decides
    // Descriptor 11 now names key 12. Key 11 has no descriptor left, so it is read without a
    // variable record, and the refusal moves to key 12.
    EXPECT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), 0u);
    EXPECT_EQ(FIP_READ_VAR(session_, 12, &out, &promptness, &refreshment), 0x30004006u);
    d11[0] = 0x100;  // produced: no consumed variable 0x0100 for it
    // The identifier still matches, but the direction does not, so the lookup ends without a
    // variable and the empty value is accepted again.
    EXPECT_EQ(FIP_READ_VAR(session_, 12, &out, &promptness, &refreshment), 0u);
}

// ---- replies scripted on the chip, decoded through the driver ---------------------

TEST_F(FipCodeTest, VariableReadOfAConfiguredVariable)
{
    // Refreshment and promptitude are both configured for key 11. The second half of the test
    // sends the same bytes to key 12, which has no descriptor, to show that the flags depend on
    // the configuration and not on the reply alone.
    install_variable(1, 1);
    // Status bit 5 (prompt), PDU 0x40, length 4: three value bytes and the
    // refreshment status 0x05.
    fipcode("script r_var 0x20 0x40 4 0xA1 0xA2 0xA3 0x05");
    FIP_VARVALUE out;
    std::memset(&out, 0xEE, sizeof out);
    uint8_t promptness = 9, refreshment = 9;
    ASSERT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), 0u);
    EXPECT_EQ(out.pdu, 0x40);
    // The last of the four bytes is moved to the status field: the length drops to 3 and its old
    // place, data[3], is cleared. From data[4] on the record is left as it was.
    EXPECT_EQ(out.length, 3);
    EXPECT_EQ(out.data[0], 0xA1);
    EXPECT_EQ(out.data[2], 0xA3);
    EXPECT_EQ(out.data[3], 0);
    EXPECT_EQ(out.data[4], 0xEE);
    EXPECT_EQ(out.status, 0x05);
    EXPECT_EQ(promptness, 1);
    EXPECT_EQ(refreshment, 1);
    // The same reply for a key without a variable: the value whole, no flags.
    fipcode("script r_var_svf 0x20 0x40 4 0xA1 0xA2 0xA3 0x05");
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(FIP_READ_VAR_SVF(session_, 12, &out, &promptness, &refreshment), 0u);
    EXPECT_EQ(out.length, 4);
    EXPECT_EQ(out.data[3], 0x05);
    EXPECT_EQ(out.status, 0xEE);
    EXPECT_EQ(promptness, 0);
    EXPECT_EQ(refreshment, 0);
}

// A read on a session that was never configured must work and return the value whole, as if no
// variable were known.
TEST_F(FipCodeTest, VariableReadLeavesAHandleWithoutConfigurationAlone)
{
    fipcode("script r_var 0x00 0x40 2 0xAA 0xBB");
    FIP_VARVALUE out;
    uint8_t promptness = 9, refreshment = 9;
    ASSERT_EQ(FIP_READ_VAR(session_, 11, &out, &promptness, &refreshment), 0u);
    EXPECT_EQ(out.length, 2);
    EXPECT_EQ(out.data[1], 0xBB);
    // Looks at the field itself to check that the key lookup did not set up a configuration record
    // as a side effect.
    EXPECT_EQ(session_->fipcode_conf, nullptr);
}

TEST_F(FipCodeTest, TimeReadUsesTheStationsSpeedAndSlotTime)
{
    install_variable(2, 1, SPEED_2M5, 7);
    // Slot count 3 (low byte first), PDU 0x40, L = 20: 15 data bytes, the
    // stamp 12 34 56 78 and the status 0x05.
    std::string script = "script r_var_time 0x20 3 0 0x40 20";
    for (int i = 1; i <= 15; ++i)
        script += " " + std::to_string(i);
    script += " 0x12 0x34 0x56 0x78 0x05";
    fipcode(script);
    FIP_VARVALUE_TIME out;
    std::memset(&out, 0xEE, sizeof out);
    uint32_t stamp = 0, frame_time = 0, slot_time = 0, total = 0;
    uint8_t promptness = 9, refreshment = 9;
    ASSERT_EQ(FIP_READ_VAR_TIME(session_, 11, &out, &stamp, &frame_time, &slot_time, &total, &promptness, &refreshment),
              0u);
    // The stamp is two 16-bit words, each high byte first, with the low word leading: 12 34 is the
    // lower half and 56 78 the upper.
    EXPECT_EQ(stamp, 0x56781234u);
    // Slot count times the station's slot time: 3 * 7 = 21. Added to the frame time of 84 it gives
    // the total of 105.
    EXPECT_EQ(slot_time, 21u);
    EXPECT_EQ(frame_time, 84u);  // (20 * 8 + 50) * 0.4
    EXPECT_EQ(total, 105u);
    EXPECT_EQ(out.length, 15);
    EXPECT_EQ(out.data[14], 15);
    // The five trailer bytes are cleared from the data after being copied to their own fields.
    EXPECT_EQ(out.data[15], 0);
    EXPECT_EQ(out.time_stamp[0], 0x12);
    EXPECT_EQ(out.time_stamp[3], 0x78);
    EXPECT_EQ(out.status, 0x05);
    EXPECT_EQ(promptness, 1);
    EXPECT_EQ(refreshment, 1);

    // A key whose variable is not a time variable: refused, no times written.
    stamp = frame_time = slot_time = total = 0xAAAA;
    fipcode(script);
    EXPECT_EQ(FIP_READ_VAR_TIME(session_, 12, &out, &stamp, &frame_time, &slot_time, &total, &promptness, &refreshment),
              0x30004007u);
    EXPECT_EQ(stamp, 0xAAAAu);
    EXPECT_EQ(total, 0xAAAAu);
    EXPECT_EQ(promptness, 0);
}

TEST_F(FipCodeTest, EventCodeAndParameterHighByteFirst)
{
    fipcode("event 0x1234 0xABCD");
    uint16_t code = 0, parameter = 0;
    ASSERT_EQ(FIP_READ_EVT(session_, &code, &parameter), 0u);
    EXPECT_EQ(code, 0x1234);
    EXPECT_EQ(parameter, 0xABCD);
}

// Three replies with different rules for the part the chip did not fill: the station list is
// padded with zeros, while the purge data is left untouched behind the received bytes.
TEST_F(FipCodeTest, MessageListAndPurgeReplies)
{
    fipcode("script r_msg 0 0x00 0x10 0x00 0x04 0x12 0x34 0x05 0x56 0x78 0x09 1 2 3 4");
    FIP_MESSAGE message;
    std::memset(&message, 0xEE, sizeof message);
    ASSERT_EQ(FIP_READ_MSG(session_, &message), 0u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&message);
    // The control word arrives as 00 10 and is stored in host order, so its low byte 0x10 comes
    // first in memory. The identifiers from raw[4] on keep the order in which they were received.
    EXPECT_EQ(raw[0], 0x10);
    EXPECT_EQ(raw[1], 0x00);
    // The plus sign makes a temporary of the field, so the macro binds no reference to the record.
    EXPECT_EQ(+message.length, 4);
    EXPECT_EQ(raw[4], 0x12);
    EXPECT_EQ(raw[8], 0x78);
    EXPECT_EQ(raw[13], 4);

    fipcode("script r_lpresent 0 0xA1 0xA2 0xA3");
    uint8_t list[70];
    std::memset(list, 0xEE, sizeof list);
    ASSERT_EQ(FIP_READ_LSTPRESENT(session_, list), 0u);
    EXPECT_EQ(list[0], 0xA1);
    EXPECT_EQ(list[2], 0xA3);
    // Three bytes were sent, and the rest of the 70 must be zero although the list was filled with
    // 0xEE.
    EXPECT_EQ(list[3], 0);
    EXPECT_EQ(list[69], 0);

    fipcode("script purge_msg 0 1 2 3 4 5 6");
    uint16_t words = 0;
    uint8_t data[128];
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(FIP_PURGE_MSG(session_, 3, &words, data), 0u);
    // The count is in words: six bytes received make three. Just these six are copied, as the
    // untouched data[6] shows.
    EXPECT_EQ(words, 3);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[5], 6);
    EXPECT_EQ(data[6], 0xEE);
}

TEST_F(FipCodeTest, MediumWordsTurnedToHostOrder)
{
    std::string script = "script get_medium 0";
    for (int i = 0; i < 10; ++i)
        script += " " + std::to_string(0x10 + i) + " " + std::to_string(0xA0 + i);
    install_network_conf(1);
    // Set before the first read as well. With redundancy 1 the last word must still be the chip's
    // 0x19A9, which shows that this status was not used.
    sim_->ok("fieldual status 0x2d");
    fipcode(script);
    uint16_t words[10];
    ASSERT_EQ(FIP_GET_MEDIUM(session_, reinterpret_cast<FIP_MEDIUM*>(words)), 0u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(words[i], 0x10A0 + 0x101 * i) << i;
    // With redundancy 0 the tenth word is replaced by the status of the fieldual, 0x2D, while the
    // words before it still come from the chip.
    getNetworkConf(session_)[13] = 0;
    fipcode(script);
    ASSERT_EQ(FIP_GET_MEDIUM(session_, reinterpret_cast<FIP_MEDIUM*>(words)), 0u);
    EXPECT_EQ(words[8], 0x18A8);
    EXPECT_EQ(words[9], 0x002D);
}

// Walks one session from no network configuration through redundancy 0 to redundancy 1, so the
// order of the blocks matters. Without a configuration the read still asks the chip first, then
// fails and leaves the record as it was.
TEST_F(FipCodeTest, MediumReadAndCommand)
{
    FIP_MEDIUM medium;
    std::memset(&medium, 0xEE, sizeof medium);
    const int reads = count("get_medium");
    EXPECT_EQ(FIP_GET_MEDIUM(session_, &medium), kNoFipCodeConf);
    EXPECT_EQ(count("get_medium"), reads + 1);  // the chip was read
    EXPECT_EQ(+medium.No_Error_Channel1, 0xEEEE);
    // The medium command needs the network configuration for either value of its second argument,
    // and reports a missing one as kNoMemory.
    EXPECT_EQ(FIP_VALID_MEDIUM(session_, 1, 0x75), kNoMemory);
    EXPECT_EQ(FIP_VALID_MEDIUM(session_, 0, 0x75), kNoMemory);

    sim_->ok("fieldual status 0x2d");
    install_network_conf(0);
    ASSERT_EQ(FIP_GET_MEDIUM(session_, &medium), 0u);
    EXPECT_EQ(+medium.FIELDUAL_Status, 0x2D);
    EXPECT_EQ(+medium.BA_Status, 0);
    getNetworkConf(session_)[13] = 1;
    ASSERT_EQ(FIP_GET_MEDIUM(session_, &medium), 0u);
    EXPECT_EQ(+medium.FIELDUAL_Status, 0x0003);  // the chip's tenth word
    // The station off the bus, its arbiter stays starting.
    ASSERT_EQ(FIP_START_BA(session_, 0x0123), 0u);
    // The macrocycle given to FIP_START_BA comes back in the medium record in host order, so the
    // read also reflects the arbiter's state. Before the start its status word was 0.
    ASSERT_EQ(FIP_GET_MEDIUM(session_, &medium), 0u);
    EXPECT_EQ(+medium.BA_Current_Macrocyle, 0x0123);
    EXPECT_EQ(+medium.BA_Status, 0x0003);
    ASSERT_EQ(FIP_STOP_BA(session_), 0u);

    const int chip = count("valid_medium");
    // Empties the log, so that an entry found after the next call can only come from that call.
    sim_->ok("fieldual clear");
    // The second argument selects the receiver: 0 goes to the fieldual and leaves the chip's
    // counter alone, 1 goes to the chip with 0x75 as its key.
    EXPECT_EQ(FIP_VALID_MEDIUM(session_, 0, 0x75), 0u);
    EXPECT_NE(sim_->ok("fieldual log"), "");
    EXPECT_EQ(count("valid_medium"), chip);
    EXPECT_EQ(FIP_VALID_MEDIUM(session_, 1, 0x75), 0u);
    EXPECT_EQ(count("valid_medium"), chip + 1);
    EXPECT_NE(fipcode("last").find("key=0x0075"), std::string::npos);
}

// ---- message read and purge replies, scripted ------------------------------------

// A scripted reply of a command, read as its reply record.
template <uint32_t Dcmd, size_t N> fip_proto::Reply<Dcmd> as_reply(const uint8_t (&bytes)[N])
{
    // The record is read from a bare pointer, with no size passed along, so an array of another
    // size has to be caught here at compile time.
    static_assert(N == sizeof(fip_proto::Reply<Dcmd>), "the scripted reply is the record's size");
    return fip_proto::read_reply<Dcmd>(bytes);
}
// A vector's size is known only at run time. ADD_FAILURE is used because an ASSERT cannot return
// from a function with a result; the empty record lets the test carry on to its own checks.
template <uint32_t Dcmd> fip_proto::Reply<Dcmd> as_reply(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() != sizeof(fip_proto::Reply<Dcmd>)) {
        ADD_FAILURE() << "scripted reply of " << bytes.size() << " bytes";
        return {};
    }
    return fip_proto::read_reply<Dcmd>(bytes.data());
}

TEST(MessageDecode, ControlAndLengthTurnedIdentifiersNot)
{
    // One status byte and a 266-byte frame, 10 of header and 256 of data. Frame byte n therefore
    // sits at reply[n + 1].
    uint8_t reply[267] = {};
    const uint8_t frame[14] = {0x00, 0x10, 0x00, 0x04, 0x12, 0x34, 0x05, 0x56, 0x78, 0x09, 1, 2, 3, 4};
    std::memcpy(reply + 1, frame, sizeof frame);
    // The last data byte, far beyond the announced length of 4. It must reach raw[265], so the
    // decoder copies the whole data area and not just the announced part.
    reply[266] = 0xAB;
    FIP_MESSAGE out;
    varnex::fipcode::decode_message(as_reply<DCMD_FIP_READ_MSG>(reply), out);
    const auto* raw = reinterpret_cast<const uint8_t*>(&out);
    EXPECT_EQ(raw[0], 0x10);
    EXPECT_EQ(raw[1], 0x00);
    EXPECT_EQ(+out.length, 4);
    EXPECT_EQ(raw[4], 0x12);  // identifiers and segments as received
    EXPECT_EQ(raw[5], 0x34);
    EXPECT_EQ(raw[6], 0x05);
    EXPECT_EQ(raw[7], 0x56);
    EXPECT_EQ(raw[8], 0x78);
    EXPECT_EQ(raw[9], 0x09);
    EXPECT_EQ(raw[13], 4);
    EXPECT_EQ(raw[265], 0xAB);
}

TEST(PurgeDecode, WordCountBeyondTheReplyIsRefused)
{
    // Status, a two-byte word count with its low byte first, then 128 data bytes, which is 64
    // words.
    uint8_t reply[131] = {};
    for (int i = 0; i < 128; ++i)
        reply[3 + i] = static_cast<uint8_t>(i + 1);
    // Twice the size of the reply's data, so that an overlong copy would land inside this buffer
    // and show up as a missing 0xEE.
    uint8_t data[256];
    uint16_t words = 0xEEEE;
    reply[1] = 64;
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(varnex::fipcode::decode_purge(as_reply<DCMD_FIP_PURGE_MSG>(reply), words, data), 0u);
    EXPECT_EQ(words, 64);
    EXPECT_EQ(data[127], 128);
    EXPECT_EQ(data[128], 0xEE);
    // 65 words would be 130 bytes, two more than the reply holds. The decoder must refuse before
    // writing, so both the count and the data keep their markers.
    reply[1] = 65;
    words = 0xEEEE;
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(varnex::fipcode::decode_purge(as_reply<DCMD_FIP_PURGE_MSG>(reply), words, data), 0x3000000Du);
    EXPECT_EQ(words, 0xEEEE);
    EXPECT_EQ(data[0], 0xEE);
}

// ---- decoding of variable reads, on scripted replies ------------------------

using varnex::fipcode::decode_var_read;
using varnex::fipcode::decode_var_time_read;
using varnex::fipcode::ReadFlags;
using varnex::fipcode::StationTiming;
using varnex::fipcode::TimeResult;
using varnex::fipcode::VarTraits;

constexpr uint32_t kBadVarLength = 0x30004006;
constexpr uint32_t kNotTimeVariable = 0x30004007;

// FCA_VAR_READ reply: status, size16, PDU, length, value.
std::vector<uint8_t> var_reply(uint8_t status, uint16_t size16, uint8_t pdu, const std::vector<uint8_t>& value,
                               int length_byte = -1)
{
    // The size16 and length_byte arguments are separate from the value so that a test can make
    // them contradict it. With length_byte at -1 the length is taken from the value, which may
    // have up to 131 - 5 = 126 bytes.
    std::vector<uint8_t> reply(131, 0);
    reply[0] = status;
    reply[1] = static_cast<uint8_t>(size16);
    reply[2] = static_cast<uint8_t>(size16 >> 8);
    reply[3] = pdu;
    reply[4] = static_cast<uint8_t>(length_byte >= 0 ? length_byte : static_cast<int>(value.size()));
    std::copy(value.begin(), value.end(), reply.begin() + 5);
    return reply;
}

// The last byte is a parameter because a refreshment variable carries its status there; for other
// variables it is ordinary data.
std::vector<uint8_t> ten_bytes(uint8_t last)
{
    return {1, 2, 3, 4, 5, 6, 7, 8, 9, last};
}

// The 0xEE filling lets a test see which bytes the decoder has left alone.
FIP_VARVALUE filled_value()
{
    FIP_VARVALUE out;
    std::memset(&out, 0xEE, sizeof out);
    return out;
}

TEST(VarReadDecode, ValueWithoutRefreshmentLeavesStatusByteAlone)
{
    // The count covers the PDU byte, the length byte and the value: 1 + 1 + 10 = 12. The default
    // traits ask for neither refreshment nor promptness, so the tenth byte stays in the data.
    const auto reply = var_reply(0x00, 12, 0x40, ten_bytes(10));
    FIP_VARVALUE out = filled_value();
    ReadFlags flags;
    ASSERT_EQ(decode_var_read(as_reply<DCMD_FIP_READ_VAR>(reply), VarTraits{}, out, flags), 0u);
    EXPECT_EQ(out.pdu, 0x40);
    EXPECT_EQ(out.length, 10);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + 10), ten_bytes(10));
    EXPECT_EQ(out.data[10], 0xEE);
    EXPECT_EQ(out.status, 0xEE);
    EXPECT_EQ(flags.refreshment, 0);
}

TEST(VarReadDecode, RefreshmentStatusTakenOutOfTheData)
{
    struct Case {
        uint8_t status_byte;
        uint8_t refreshed;
    };
    // The value counts as refreshed when bits 0 and 2 are both set: 0x05 and 0x07 have them, while
    // 0x04 and 0x01 have one each. The raw byte is stored in status either way.
    for (const Case c : {Case{0x05, 1}, Case{0x07, 1}, Case{0x04, 0}, Case{0x01, 0}, Case{0x00, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.status_byte));
        const auto reply = var_reply(0x00, 12, 0x40, ten_bytes(c.status_byte));
        FIP_VARVALUE out = filled_value();
        ReadFlags flags;
        VarTraits traits;
        traits.refreshment_type = 1;
        ASSERT_EQ(decode_var_read(as_reply<DCMD_FIP_READ_VAR>(reply), traits, out, flags), 0u);
        EXPECT_EQ(out.length, 9);
        EXPECT_EQ(out.status, c.status_byte);
        // The status byte's old place is cleared, and the length of 9 no longer covers it.
        EXPECT_EQ(out.data[9], 0);
        EXPECT_EQ(out.data[8], 9);
        EXPECT_EQ(flags.refreshment, c.refreshed);
    }
}

TEST(VarReadDecode, PromptnessNeedsPromptitudeTypeAndStatusBit5)
{
    struct Case {
        uint8_t promptitude;
        uint8_t status;
        uint8_t expected;
    };
    // Status bit 5 is 0x20, and it counts only if the variable has a promptitude type. 0x5F sets
    // bits 0 to 4 and 6, so a test of some other bit would be found out.
    for (const Case c : {Case{1, 0x20, 1}, Case{1, 0x00, 0}, Case{0, 0x20, 0}, Case{1, 0x5F, 0}}) {
        const auto reply = var_reply(c.status, 6, 0x40, {1, 2, 3, 4});
        FIP_VARVALUE out = filled_value();
        ReadFlags flags;
        VarTraits traits;
        traits.promptitude_type = c.promptitude;
        ASSERT_EQ(decode_var_read(as_reply<DCMD_FIP_READ_VAR>(reply), traits, out, flags), 0u);
        EXPECT_EQ(flags.promptness, c.expected) << int(c.promptitude) << " " << int(c.status);
    }
}

TEST(VarReadDecode, RefusedLengthsKeepPduAndLengthOnly)
{
    struct Case {
        uint16_t size16;
        int length;
        uint8_t refreshment_type;
    };
    // size16 not L + 2; L above 126; a refreshment read without a status byte.
    for (const Case c : {Case{11, 10, 0}, Case{13, 10, 0}, Case{129, 127, 0}, Case{2, 0, 1}}) {
        SCOPED_TRACE(c.length);
        const auto reply = var_reply(0x20, c.size16, 0x40, ten_bytes(5), c.length);
        FIP_VARVALUE out = filled_value();
        ReadFlags flags;
        VarTraits traits;
        traits.refreshment_type = c.refreshment_type;
        // Together with the status 0x20 this would set promptness in an accepted read. The flag
        // must stay 0 because the reply is refused.
        traits.promptitude_type = 1;
        EXPECT_EQ(decode_var_read(as_reply<DCMD_FIP_READ_VAR>(reply), traits, out, flags), kBadVarLength);
        EXPECT_EQ(out.pdu, 0x40);
        EXPECT_EQ(out.length, c.length);
        EXPECT_EQ(out.data[0], 0xEE);
        EXPECT_EQ(out.status, 0xEE);
        EXPECT_EQ(flags.promptness, 0);
        EXPECT_EQ(flags.refreshment, 0);
    }
}

// FCA_VAR_TIME_READ reply: status, size16, slot count, PDU, length, value.
std::vector<uint8_t> time_reply(uint8_t status, uint16_t size16, uint16_t slots, const std::vector<uint8_t>& value,
                                int length_byte = -1)
{
    // Two bytes longer than a plain variable reply because of the slot count, with the value
    // starting at byte 7. It has room for 133 - 7 = 126 value bytes.
    std::vector<uint8_t> reply(133, 0);
    reply[0] = status;
    reply[1] = static_cast<uint8_t>(size16);
    reply[2] = static_cast<uint8_t>(size16 >> 8);
    reply[3] = static_cast<uint8_t>(slots);
    reply[4] = static_cast<uint8_t>(slots >> 8);
    reply[5] = 0x40;
    reply[6] = static_cast<uint8_t>(length_byte >= 0 ? length_byte : static_cast<int>(value.size()));
    std::copy(value.begin(), value.end(), reply.begin() + 7);
    return reply;
}

// 15 data bytes, time stamp 12 34 56 78, status s.
std::vector<uint8_t> timed_value(uint8_t status_byte)
{
    // Twenty bytes in all. The last five form the trailer that a time read takes out of the data,
    // which leaves a length of 15.
    std::vector<uint8_t> v;
    for (uint8_t i = 1; i <= 15; ++i)
        v.push_back(i);
    for (uint8_t b : {0x12, 0x34, 0x56, 0x78})
        v.push_back(b);
    v.push_back(status_byte);
    return v;
}

FIP_VARVALUE_TIME filled_time_value()
{
    FIP_VARVALUE_TIME out;
    std::memset(&out, 0xEE, sizeof out);
    return out;
}

TEST(VarTimeReadDecode, StampTimesAndTrailerRemoval)
{
    struct Case {
        uint8_t speed;
        uint32_t frame_time;
    };
    // The frame has 20 * 8 + 50 = 210 bits, and speed sets the time per bit: 32 for speed 0, 1 for
    // speed 1, 0.4 for speed 2 and 0.2 for speed 3. The unlisted speed 9 gives the same 210 as
    // speed 1.
    for (const Case c : {Case{0, 6720}, Case{1, 210}, Case{2, 84}, Case{3, 42}, Case{9, 210}}) {
        SCOPED_TRACE(static_cast<int>(c.speed));
        // The count covers the slot count, PDU, length and value: 2 + 1 + 1 + 20 = 24.
        const auto reply = time_reply(0x20, 24, 3, timed_value(0x05));
        FIP_VARVALUE_TIME out = filled_time_value();
        TimeResult time;
        ReadFlags flags;
        VarTraits traits;
        // Refreshment type 2 marks a time variable, the one kind that this decoder accepts.
        traits.refreshment_type = 2;
        traits.promptitude_type = 1;
        StationTiming timing;
        timing.t_slot = 7;
        timing.speed = c.speed;
        ASSERT_EQ(decode_var_time_read(as_reply<DCMD_FIP_READ_VAR_TIME>(reply), traits, timing, out, time, flags), 0u);
        EXPECT_EQ(out.pdu, 0x40);
        EXPECT_EQ(out.length, 15);
        EXPECT_EQ(out.data[14], 15);
        // These five are the trailer's old places. The byte after them was never part of the value
        // and keeps its filling.
        for (int i = 15; i < 20; ++i)
            EXPECT_EQ(out.data[i], 0) << i;
        EXPECT_EQ(out.data[20], 0xEE);
        EXPECT_EQ(std::vector<uint8_t>(out.time_stamp, out.time_stamp + 4),
                  (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
        EXPECT_EQ(out.status, 0x05);
        EXPECT_EQ(time.stamp, 0x56781234u);
        EXPECT_EQ(time.slot_time, 21u);
        EXPECT_EQ(time.frame_time, c.frame_time);
        EXPECT_EQ(time.total, 21u + c.frame_time);
        EXPECT_EQ(flags.promptness, 1);
        EXPECT_EQ(flags.refreshment, 1);
    }
}

TEST(VarTimeReadDecode, RefusedReplies)
{
    struct Case {
        const char* what;
        uint16_t size16;
        int length;
        uint8_t refreshment_type;
        uint32_t status;
    };
    // The count must be exactly the length plus 4. Length 127 with 131 and length 4 with 8 both
    // satisfy that, so the first fails on the limit of 126 and the second on having fewer than the
    // five trailer bytes.
    for (const Case c :
         {Case{"size16 L + 2", 22, 20, 2, kBadVarLength}, Case{"size16 L + 5", 25, 20, 2, kBadVarLength},
          Case{"L above 126", 131, 127, 2, kBadVarLength}, Case{"no room for the trailer", 8, 4, 2, kBadVarLength},
          Case{"not a time variable", 24, 20, 1, kNotTimeVariable},
          Case{"no variable record", 24, 20, 0, kNotTimeVariable}}) {
        SCOPED_TRACE(c.what);
        const auto reply = time_reply(0x20, c.size16, 3, timed_value(0x05), c.length);
        FIP_VARVALUE_TIME out = filled_time_value();
        TimeResult time;
        // A marker: a refused reply must not write the time results, whichever rule it breaks.
        time.stamp = 0xAAAA;
        ReadFlags flags;
        VarTraits traits;
        traits.refreshment_type = c.refreshment_type;
        traits.promptitude_type = 1;
        EXPECT_EQ(
            decode_var_time_read(as_reply<DCMD_FIP_READ_VAR_TIME>(reply), traits, StationTiming{}, out, time, flags),
            c.status);
        EXPECT_EQ(out.length, c.length);
        EXPECT_EQ(out.status, 0xEE);
        EXPECT_EQ(out.time_stamp[0], 0xEE);
        EXPECT_EQ(time.stamp, 0xAAAAu);
        EXPECT_EQ(flags.promptness, 0);
        EXPECT_EQ(flags.refreshment, 0);
        // The type of the variable is judged after the lengths and after the copy, so the record
        // then holds all 20 bytes. The status byte is still at data[19] and the trailer has not
        // been taken apart.
        if (c.status == kNotTimeVariable) {
            EXPECT_EQ(out.data[19], 0x05);  // the value as copied
        }
    }
}

}  // namespace
