// The driver's command surface against hostile and careless clients, at the
// byte level and through devctl: headers whose sizes lie, messages cut short,
// clients that vanish while served or waiting, many waiters, floods of opens.
// After each attack the driver answers a well-behaved client exactly: a
// statistics read and a variable read give the bytes they must.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/devctl.h"
#include "platform/resmgr.h"
#include "proto/fip_dcmd.h"
#include "support/driver_process.h"
#include "support/raw_client.h"
#include "support/sim_control.h"
#include "process_probes.h"

namespace {

using fiptest::open_descriptors;
using fiptest::RawClient;
using fiptest::resident_kib;
using platform::transport::ReplyFrame;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;
// The access key of the variable the health check reads, and the bytes the
// chip answers for it: PDU type, length, value.
constexpr uint16_t kVarKey = 0x0B;
const std::vector<uint8_t> kVarAnswer = {0x40, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
// The PLX bridge's interrupt control register.
constexpr uint32_t kIntcsrOffset = 0x4C;

// Under the address sanitizer freed blocks wait in its quarantine, so the
// driver's resident memory grows with what it frees and says nothing of a leak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeasures = false;
#else
constexpr bool kResidentMemoryMeasures = true;
#endif

// A devctl message: the 16-byte header announcing nbytes, then the data.
std::string devctl_message(uint32_t code, uint32_t nbytes, const std::string& data = {})
{
    struct _io_devctl h {};
    h.type = _IO_DEVCTL;
    h.combine_len = sizeof h;
    h.dcmd = static_cast<int32_t>(code);
    h.nbytes = nbytes;
    std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
    return msg + data;
}

std::string bytes_of(uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The reply bytes of a devctl that the driver answered with result and the
// data that follows the reply header.
std::string devctl_reply(int32_t result, const std::string& data)
{
    struct _io_devctl_reply h {};
    h.ret_val = result;
    h.nbytes = static_cast<uint32_t>(data.size());
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + data;
}

// The answer of a wait: result 0, the event and end-of-cycle flags.
std::string wait_answer(uint8_t event, uint8_t end_of_cycle)
{
    return devctl_reply(0, std::string{char(event), char(end_of_cycle)});
}

// A raw connection that has opened the device.
std::unique_ptr<RawClient> raw_open(const fiptest::DriverProcess& driver)
{
    auto c = std::make_unique<RawClient>(driver.device_socket());
    if (!c->connected() || !c->open())
        return nullptr;
    return c;
}

// The next reply on c; its tag, frame status and error are checked, its body returned.
std::string reply_of(RawClient& c, uint32_t tag, int32_t error = 0)
{
    ReplyFrame f{};
    std::string body;
    if (!c.read_reply(f, body)) {
        ADD_FAILURE() << "no reply to request " << tag;
        return "<none>";
    }
    EXPECT_EQ(f.tag, tag);
    EXPECT_EQ(f.status, error ? -1 : 0) << "request " << tag;
    EXPECT_EQ(f.error, error) << "request " << tag;
    return body;
}

class CommandSurface : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver_.export_env();
        sim_.ok("fipcode script r_var 0x00" + decimal_list(kVarAnswer));
        // The driver's own descriptors, its control channel's client among
        // them, before any client of the device.
        baseline_fds_ = open_descriptors(driver_.pid());
        ASSERT_GT(baseline_fds_, 0);
        expect_served_exactly();
        expect_descriptors_back();
    }

    // The bytes as numbers of a control-channel request, each after a space.
    static std::string decimal_list(const std::vector<uint8_t>& bytes)
    {
        std::string s;
        for (uint8_t b : bytes)
            s += " " + std::to_string(b);
        return s;
    }

    // A fresh, well-behaved client: the resume turns the interrupt output
    // off, the statistics are reset and read back as zeros, the variable
    // read gives the chip's answer byte for byte.
    void expect_served_exactly()
    {
        ASSERT_TRUE(driver_.running());
        const int fd = dev_open("/dev/fip", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int info = -1;
        EXPECT_EQ(devctl(fd, int(DCMD_KDA_IRQ_RESUME), nullptr, 0, &info), 0);
        EXPECT_EQ(devctl(fd, int(DCMD_KDA_RESET_STATS), nullptr, 0, &info), 0);
        FIP_STATISTICS stats;
        std::memset(&stats, 0xA5, sizeof stats);
        info = -1;
        EXPECT_EQ(devctl(fd, int(DCMD_KDA_GET_STATS), &stats, sizeof stats, &info), 0);
        EXPECT_EQ(info, 0);
        const std::vector<uint8_t> zeros(sizeof stats, 0);
        EXPECT_EQ(std::memcmp(&stats, zeros.data(), sizeof stats), 0) << "statistics not all zero after a reset";

        uint8_t area[fip_proto::dcmd_data_size(DCMD_FIP_READ_VAR)];
        std::memset(area, 0, sizeof area);
        area[0] = kVarKey & 0xFF;
        area[1] = kVarKey >> 8;
        info = -1;
        EXPECT_EQ(devctl(fd, int(DCMD_FIP_READ_VAR), area, sizeof area, &info), 0);
        EXPECT_EQ(info, 0);
        std::vector<uint8_t> expected(sizeof area, 0);
        expected[1] = static_cast<uint8_t>(kVarAnswer.size());
        std::copy(kVarAnswer.begin(), kVarAnswer.end(), expected.begin() + offsetof(FCA_VAR_READ, raw));
        EXPECT_EQ(std::vector<uint8_t>(area, area + sizeof area), expected) << "variable read";
        EXPECT_EQ(dev_close(fd), 0);
    }

    // The driver has come back to the descriptors it had after SetUp, with
    // `connections` clients still open (it closes a connection once it sees
    // its end, which may take a moment).
    void expect_descriptors_back(int connections = 0)
    {
        const int expected = baseline_fds_ + connections;
        const auto end = std::chrono::steady_clock::now() + kPatience;
        int now = open_descriptors(driver_.pid());
        while (now != expected && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            now = open_descriptors(driver_.pid());
        }
        EXPECT_EQ(now, expected) << "descriptors held by the driver";
    }

    // Turns the interrupt output off and waits until the board shows it.
    void quiet()
    {
        const int fd = dev_open("/dev/fip", O_RDWR);
        ASSERT_GE(fd, 0);
        int info = -1;
        ASSERT_EQ(devctl(fd, int(DCMD_KDA_IRQ_RESUME), nullptr, 0, &info), 0);
        dev_close(fd);
        ASSERT_FALSE(sim_.interrupt_output_enabled());
    }

    // Waits until a wait has reached the driver (it turns the output on).
    bool output_enabled_soon()
    {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (!sim_.interrupt_output_enabled())
            if (std::chrono::steady_clock::now() > end)
                return false;
        return true;
    }

    // A new waiter, with the interrupt output off until its wait, is
    // answered by the next end of cycle with that flag alone.
    void expect_next_waiter_gets_the_next_end_of_cycle()
    {
        auto next = raw_open(driver_);
        ASSERT_TRUE(next);
        quiet();
        const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
        ASSERT_TRUE(next->send(RawClient::request(2, wait.data(), wait.size())));
        ASSERT_TRUE(output_enabled_soon());
        sim_.ok("intcsr eoc");
        EXPECT_EQ(reply_of(*next, 2), wait_answer(0, 1));
    }

    fiptest::DriverProcess driver_;
    fiptest::SimControl sim_{driver_.board_dir()};
    int baseline_fds_ = -1;
};

// ---- devctl headers and messages that lie ----

// The byte count of the header is not the driver's guide: the code is. Data
// beyond the area is ignored, data missing from it reads as zeros, and the
// reply is the command's, cut only to the room the client announced.
TEST_F(CommandSurface, LyingDevctlHeadersGetTheCommandsExactReply)
{
    auto c = raw_open(driver_);  // the open sets INTCSR up
    ASSERT_TRUE(c);
    const uint32_t intcsr = sim_.intcsr();
    const std::string intcsr_offset = bytes_of(kIntcsrOffset);
    const std::string exact = devctl_reply(0, bytes_of(intcsr));
    const std::string of_register_0 = devctl_reply(0, bytes_of(static_cast<uint32_t>(
                                                          std::stoul(sim_.ok("plx peek 0"), nullptr, 16))));
    struct Case {
        const char* what;
        uint32_t nbytes;
        std::string data;
        uint32_t room;
        std::string reply;
    };
    const Case cases[] = {
        {"truthful", 4, intcsr_offset, 64, exact},
        {"nbytes 0", 0, intcsr_offset, 64, exact},
        {"nbytes smaller than the data", 1, intcsr_offset, 64, exact},
        {"nbytes beyond the message", 2048, intcsr_offset, 64, exact},
        {"nbytes negative", 0xFFFFFFFCu, intcsr_offset, 64, exact},
        {"data beyond the area", 4, intcsr_offset + std::string(3000, '\x7F'), 64, exact},
        {"offset beyond the window", 4, "\x4C\x7F\x7F\x7F", 64, devctl_reply(22, "\x4C\x7F\x7F\x7F")},
        {"half the offset", 4, intcsr_offset.substr(0, 1), 64, exact},  // 0x4C, the rest zeros, not the 0x7F before
        {"no data", 4, "", 64, of_register_0},
        {"room for the header only", 4, intcsr_offset, 16, exact.substr(0, 16)},
        {"room for part of the header", 4, intcsr_offset, 7, exact.substr(0, 7)},
        {"no room", 4, intcsr_offset, 0, ""},
        {"room for less than the data", 4, intcsr_offset, 18, exact.substr(0, 18)},
    };
    uint32_t tag = 2;
    for (const Case& k : cases) {
        const std::string msg = devctl_message(DCMD_KDA_PLX_READ_REGISTER, k.nbytes, k.data);
        ASSERT_TRUE(c->send(RawClient::request(tag, msg.data(), msg.size(), k.room))) << k.what;
        EXPECT_EQ(reply_of(*c, tag++), k.reply) << k.what;
    }
    expect_served_exactly();
}

// A message too short for what its type needs, a code outside the set, or a
// command whose direction bits are another's: an error with no data, and the
// connection goes on.
TEST_F(CommandSurface, MalformedDevctlsAreRefusedWithoutData)
{
    struct Case {
        const char* what;
        std::string msg;
        int32_t error;
    };
    const std::string header = devctl_message(DCMD_KDA_GET_STATS, 136);
    const uint32_t dir_mask = fip_proto::kDirMask;
    const Case cases[] = {
        {"type only", header.substr(0, 2), EINVAL},
        {"header cut after the code", header.substr(0, 8), EINVAL},
        {"header one byte short", header.substr(0, 15), EINVAL},
        {"wait with the direction of a write", devctl_message((DCMD_KDA_IRQ_WAIT_FOR & ~dir_mask) | 0x80000000u, 2, "ab"),
         ENOSYS},
        {"resume with data both ways", devctl_message(DCMD_KDA_IRQ_RESUME | dir_mask, 0), ENOSYS},
        {"statistics read as a write", devctl_message((DCMD_KDA_GET_STATS & ~dir_mask) | 0x80000000u, 136,
                                                      std::string(136, '\xFF')),
         ENOSYS},
        {"code all ones", devctl_message(0xFFFFFFFFu, 0xFFFFFFFFu), ENOSYS},
    };
    auto c = raw_open(driver_);
    ASSERT_TRUE(c);
    uint32_t tag = 2;
    for (const Case& k : cases) {
        ASSERT_TRUE(c->send(RawClient::request(tag, k.msg.data(), k.msg.size(), 4096))) << k.what;
        EXPECT_EQ(reply_of(*c, tag++, k.error), "") << k.what;
    }
    // None of them left a waiter behind: a resume answers only itself.
    const std::string resume = devctl_message(DCMD_KDA_IRQ_RESUME, 0);
    ASSERT_TRUE(c->send(RawClient::request(tag, resume.data(), resume.size())));
    EXPECT_EQ(reply_of(*c, tag++), devctl_reply(0, ""));
    const std::string stats = devctl_message(DCMD_KDA_GET_STATS, 136);
    ASSERT_TRUE(c->send(RawClient::request(tag, stats.data(), stats.size(), 4096)));
    EXPECT_EQ(reply_of(*c, tag++).size(), 16u + sizeof(FIP_STATISTICS));

    // A second open on an open connection, and a wait on one never opened.
    ASSERT_TRUE(c->send(RawClient::open_request(tag)));
    EXPECT_EQ(reply_of(*c, tag++, EBUSY), "");
    RawClient unopened(driver_.device_socket());
    const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
    ASSERT_TRUE(unopened.send(RawClient::request(7, wait.data(), wait.size())));
    EXPECT_EQ(reply_of(unopened, 7, EBADF), "");
    expect_served_exactly();
}

// A client whose message stops part-way and that then goes away, or is
// killed, costs the driver nothing it keeps.
TEST_F(CommandSurface, MessagesCutShortThenAbandoned)
{
    const std::string write_var = devctl_message(DCMD_FIP_WRITE_VAR, 128, std::string(128, '\x11'));
    for (size_t sent : {size_t{1}, size_t{15}, size_t{16}, size_t{100}}) {
        auto c = raw_open(driver_);
        ASSERT_TRUE(c);
        const std::string frame = RawClient::request(2, write_var.data(), write_var.size());
        ASSERT_TRUE(c->send(frame.substr(0, sizeof(platform::transport::RequestFrame) + sent)));
        expect_served_exactly();  // the driver serves others meanwhile
    }
    // The same from a process that is killed with its message half sent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RawClient c(driver_.device_socket());
        if (!c.connected() || !c.open())
            ::_exit(1);
        const std::string frame = RawClient::request(2, write_var.data(), write_var.size());
        c.send(frame.substr(0, 40));
        ::pause();
        ::_exit(0);
    }
    std::this_thread::sleep_for(50ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(sim_.ok("fipcode var_writes 0x1111"), "0");
    expect_descriptors_back();
    expect_served_exactly();
}

// Every command that takes operands, with them at their extremes (all ones,
// the largest signed value, negative values sent as unsigned): each gets a
// result of the set, and the driver goes on.
TEST_F(CommandSurface, ExtremeOperandsOfEveryCommandAreAnswered)
{
    const int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 0);
    const uint8_t fills[] = {0xFF, 0x7F, 0x80};
    for (const fip_proto::Command& cmd : fip_proto::kCommands) {
        if (!fip_proto::dir_has_to(cmd.dir))
            continue;  // no operands
        for (const uint8_t fill : fills) {
            std::vector<uint8_t> area(cmd.n + 1u, fill);
            int info = -1;
            EXPECT_EQ(devctl(fd, int(cmd.code), area.data(), cmd.n, &info), 0) << cmd.name;
            EXPECT_TRUE(info == 0 || info == 16 || info == 22 || info == 25) << cmd.name << " answered " << info;
        }
    }
    EXPECT_EQ(dev_close(fd), 0);
    sim_.ok("fipcode clear");
    sim_.ok("fipcode script r_var 0x00" + decimal_list(kVarAnswer));
    expect_served_exactly();
}

// A client killed while the driver serves its command (a chip that never
// accepts it holds the driver for the whole wait): the answer finds no one,
// and the driver serves the next client.
TEST_F(CommandSurface, AClientKilledWhileItsCommandRunsCostsNothing)
{
    sim_.ok("fipcode fault no_accept r_var");
    const std::string count_before = sim_.ok("fipcode count r_var");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RawClient c(driver_.device_socket());
        const std::string read_var = devctl_message(DCMD_FIP_READ_VAR, 132, std::string("\x0B\x00", 2));
        if (!c.connected() || !c.open() || !c.send(RawClient::request(2, read_var.data(), read_var.size())))
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (sim_.ok("fipcode count r_var") == count_before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(sim_.ok("fipcode count r_var"), count_before) << "the command did not start";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    sim_.ok("fipcode clear");
    sim_.ok("fipcode script r_var 0x00" + decimal_list(kVarAnswer));
    expect_descriptors_back();
    expect_served_exactly();
}

// ---- the waiting client ----

// Waits and resumes sent on one connection reach the driver in order, so
// what each is answered is known: a second wait releases the first with both
// flags clear, a resume releases the last, a resume with no waiter answers
// only itself.
TEST_F(CommandSurface, WaitsAndResumesAreAnsweredInOrder)
{
    auto a = raw_open(driver_);
    auto b = raw_open(driver_);
    ASSERT_TRUE(a && b);
    quiet();
    const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
    const std::string resume = devctl_message(DCMD_KDA_IRQ_RESUME, 0);
    const std::string no_data = devctl_reply(0, "");

    ASSERT_TRUE(a->send(RawClient::request(10, resume.data(), resume.size())));
    EXPECT_EQ(reply_of(*a, 10), no_data);

    // Two waits of one connection, then a resume.
    ASSERT_TRUE(a->send(RawClient::request(11, wait.data(), wait.size()) +
                        RawClient::request(12, wait.data(), wait.size()) +
                        RawClient::request(13, resume.data(), resume.size())));
    EXPECT_EQ(reply_of(*a, 11), wait_answer(0, 0));
    EXPECT_EQ(reply_of(*a, 12), wait_answer(0, 0));
    EXPECT_EQ(reply_of(*a, 13), no_data);

    // A waiter on one connection released by a wait on another, which the
    // end of cycle answers.
    ASSERT_TRUE(a->send(RawClient::request(14, wait.data(), wait.size())));
    ASSERT_TRUE(output_enabled_soon());
    ASSERT_TRUE(b->send(RawClient::request(20, wait.data(), wait.size())));
    EXPECT_EQ(reply_of(*a, 14), wait_answer(0, 0));
    sim_.ok("intcsr eoc");
    EXPECT_EQ(reply_of(*b, 20), wait_answer(0, 1));
    expect_served_exactly();
}

// Two threads of one descriptor waiting at once through the client: the
// later wait releases the earlier, the resume the later; neither is lost.
TEST_F(CommandSurface, TwoThreadsOfOneDescriptorWaitAtOnce)
{
    quiet();
    const int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 0);
    quiet();
    std::atomic<int> answered{0};
    auto waiter = [&] {
        KDA_IRQ_STATUS s{0xFF, 0xFF};
        int info = -1;
        if (devctl(fd, int(DCMD_KDA_IRQ_WAIT_FOR), &s, sizeof s, &info) == 0 && info == 0 && s.event == 0 &&
            s.end_of_cycle == 0)
            ++answered;
    };
    std::thread first(waiter);
    ASSERT_TRUE(output_enabled_soon());
    std::thread second(waiter);
    // The second wait releases the first; the resume then releases the second.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (answered.load() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    int info = -1;
    while (answered.load() < 2 && std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(devctl(fd, int(DCMD_KDA_IRQ_RESUME), nullptr, 0, &info), 0);
        std::this_thread::sleep_for(1ms);
    }
    first.join();
    second.join();
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(dev_close(fd), 0);
    expect_served_exactly();
}

// Thousands of waits, each released by a resume, leave the driver with the
// descriptors and about the memory it had.
TEST_F(CommandSurface, ManyWaitResumeCyclesLeakNothing)
{
    auto c = raw_open(driver_);
    ASSERT_TRUE(c);
    const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
    const std::string resume = devctl_message(DCMD_KDA_IRQ_RESUME, 0);
    auto cycles = [&](uint32_t first_tag, int n) {
        for (int i = 0; i < n; ++i) {
            const uint32_t tag = first_tag + 2 * static_cast<uint32_t>(i);
            ASSERT_TRUE(c->send(RawClient::request(tag, wait.data(), wait.size()) +
                                RawClient::request(tag + 1, resume.data(), resume.size())));
            ASSERT_EQ(reply_of(*c, tag), wait_answer(0, 0)) << i;
            ASSERT_EQ(reply_of(*c, tag + 1), devctl_reply(0, "")) << i;
        }
    };
    cycles(100, 1000);  // the driver's heap settles
    const long before = resident_kib(driver_.pid());
    cycles(10000, 20000);  // a record of 32 bytes kept per request would come to more than 1 MiB
    const long after = resident_kib(driver_.pid());
    if (kResidentMemoryMeasures) {
        EXPECT_LT(after - before, 512) << before << " KiB before, " << after << " KiB after";
    }
    c.reset();
    expect_descriptors_back();
    expect_served_exactly();
}

// A waiter that goes away (closed, or its process killed) while it waits,
// also just as an end of cycle is being answered: the driver drops it and
// answers the next waiter with the right flags.
TEST_F(CommandSurface, WaitersThatVanishAreDropped)
{
    const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
    for (int i = 0; i < 50; ++i) {
        auto c = raw_open(driver_);
        ASSERT_TRUE(c);
        quiet();
        ASSERT_TRUE(c->send(RawClient::request(2, wait.data(), wait.size())));
        ASSERT_TRUE(output_enabled_soon()) << i;
        if (i % 2)
            sim_.ok("intcsr eoc");  // the interrupt thread answers as the client goes
        c.reset();
    }
    // A waiter whose process is killed; the pipes order its open, the
    // quieting and its wait.
    int opened[2], go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RawClient c(driver_.device_socket());
        char b = 1;
        if (!c.connected() || !c.open() || ::write(opened[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1)
            ::_exit(1);
        c.send(RawClient::request(2, wait.data(), wait.size()));
        ::pause();
        ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(opened[0], &b, 1), 1);
    quiet();
    ASSERT_EQ(::write(go[1], &b, 1), 1);
    ASSERT_TRUE(output_enabled_soon());
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {opened[0], opened[1], go[0], go[1]})
        ::close(fd);
    expect_descriptors_back();

    expect_next_waiter_gets_the_next_end_of_cycle();
    expect_served_exactly();
}

// An event reported to a waiter that had gone (the driver had seen its
// connection end) reached no one: it is the next waiter's, which hears of it
// at once, without waiting for an end of cycle. (A waiter that goes just as
// the event comes may still have had the report; then it is gone with it.)
TEST_F(CommandSurface, AnEventReportedToAVanishedWaiterGoesToTheNext)
{
    const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
    // Both open before the event: an open sets the interrupt sources up again.
    auto gone = raw_open(driver_);
    auto next = raw_open(driver_);
    ASSERT_TRUE(gone && next);
    quiet();
    ASSERT_TRUE(gone->send(RawClient::request(2, wait.data(), wait.size())));
    ASSERT_TRUE(output_enabled_soon());
    gone.reset();
    expect_descriptors_back(1);

    sim_.ok("fipcode event 0x0240 0x0003");
    // The interrupt has been taken: the handler turned the output off.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (sim_.interrupt_output_enabled() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(sim_.interrupt_output_enabled());

    ASSERT_TRUE(next->send(RawClient::request(2, wait.data(), wait.size())));
    EXPECT_EQ(reply_of(*next, 2), wait_answer(1, 0));
    // The event read empties the FIFO.
    const std::string read_evt = devctl_message(DCMD_FIP_READ_EVT, 5);
    ASSERT_TRUE(next->send(RawClient::request(3, read_evt.data(), read_evt.size())));
    EXPECT_EQ(reply_of(*next, 3), devctl_reply(0, std::string("\x00\x02\x40\x00\x03", 5)));
    next.reset();
    expect_served_exactly();
}

// A client that sends wait after wait and never reads the answers (each
// wait releases the one before): the driver cuts it off once its answers
// pile up, and the next waiter is served as usual.
TEST_F(CommandSurface, AWaiterThatNeverReadsIsCutOff)
{
    const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
    {
        auto flood = raw_open(driver_);
        ASSERT_TRUE(flood);
        std::string burst;
        for (uint32_t tag = 2; tag < 2 + 1000; ++tag)
            burst += RawClient::request(tag, wait.data(), wait.size());
        bool cut_off = false;
        for (int i = 0; i < 100 && !cut_off; ++i)
            cut_off = !flood->send(burst);  // fails once the driver has ended the connection
        EXPECT_TRUE(cut_off);
        EXPECT_TRUE(flood->reaches_end());
    }
    expect_descriptors_back();

    expect_next_waiter_gets_the_next_end_of_cycle();
    expect_served_exactly();
}

// ---- many clients ----

// Clients opening, using and closing at once on many threads: each gets
// its answers, and the driver ends with the descriptors it had.
TEST_F(CommandSurface, ManyClientsOpenAndCloseAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const int fd = dev_open("/dev/fip", O_RDWR);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                uint8_t led = 0xFF;
                int info = -1;
                if (devctl(fd, int(DCMD_KDA_GET_RGB_LED), &led, 1, &info) != 0 || info != 0 || led != 0)
                    ++failures;
                if (dev_close(fd) != 0)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    expect_descriptors_back();
    expect_served_exactly();
}

// A process holding two thousand connections, every other one opened and
// waiting or with a message half sent, is killed: the driver drops them
// all at once and holds none of them afterwards.
TEST_F(CommandSurface, ManyConnectionsOfAKilledProcessGoAtOnce)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string wait = devctl_message(DCMD_KDA_IRQ_WAIT_FOR, 2);
        const std::string half = RawClient::request(2, wait.data(), wait.size()).substr(0, 20);
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 2000; ++i) {
            held.push_back(std::make_unique<RawClient>(driver_.device_socket()));
            RawClient& c = *held.back();
            if (!c.connected())
                ::_exit(1);
            if (i % 2 == 0)
                continue;  // never opened
            if (!c.open() || !c.send(i % 4 == 1 ? RawClient::request(2, wait.data(), wait.size()) : half))
                ::_exit(1);
        }
        char b = 1;
        if (::write(ready[1], &b, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char b = 0;
    EXPECT_EQ(::read(ready[0], &b, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    expect_descriptors_back();
    expect_next_waiter_gets_the_next_end_of_cycle();
    expect_served_exactly();
}

// A client that opens as many descriptors as its limit lets it: each open
// is served or refused cleanly, and once they are closed the driver holds
// none of them.
TEST_F(CommandSurface, AClientOpensAllTheDescriptorsItMay)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fds;
    int last_errno = 0;
    for (;;) {
        const int fd = dev_open("/dev/fip", O_RDWR);
        if (fd < 0) {
            last_errno = errno;
            break;
        }
        fds.push_back(fd);
    }
    EXPECT_EQ(last_errno, EMFILE);
    EXPECT_GT(fds.size(), 100u);
    // Every one of them is served.
    size_t served = 0;
    for (int fd : fds) {
        uint8_t led = 0xFF;
        int info = -1;
        served += devctl(fd, int(DCMD_KDA_GET_RGB_LED), &led, 1, &info) == 0 && info == 0 && led == 0;
    }
    EXPECT_EQ(served, fds.size());
    for (int fd : fds)
        EXPECT_EQ(dev_close(fd), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    expect_descriptors_back();
    expect_served_exactly();
}

}  // namespace
