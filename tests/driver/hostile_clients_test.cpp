// The fip-resmgr process against hostile local clients: frames announcing
// huge messages, a flood of connections beyond its descriptors, and writes
// whose header lies about their size. Each time the driver stays small and
// idle and goes on serving the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/devctl.h"
#include "platform/resmgr.h"
#include "proto/fip_dcmd.h"
#include "support/driver_process.h"
#include "support/raw_client.h"
#include "process_probes.h"

namespace {

using fiptest::RawClient;
using fiptest::resident_kib;
using namespace std::chrono_literals;

// How long a client waits for the driver before it counts as left hanging.
constexpr auto kPatience = 5s;

// User and system time the driver has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n == 14)
            utime = std::stol(field);
        if (n == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// A devctl round trip on fd that the driver answers.
bool served(int fd)
{
    uint8_t led = 0xFF;
    int info = -1;
    return devctl(fd, static_cast<int>(DCMD_KDA_GET_RGB_LED), &led, 1, &info) == EOK && info == 0;
}

// The driver, with this process's clients pointed at it.
std::unique_ptr<fiptest::DriverProcess> start_driver()
{
    auto driver = std::make_unique<fiptest::DriverProcess>();
    driver->export_env();
    return driver;
}

// The driver, started with a limit of `descriptors` open files.
std::unique_ptr<fiptest::DriverProcess> start_driver_with_descriptors(rlim_t descriptors)
{
    rlimit saved{};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
        throw std::runtime_error("getrlimit failed");
    rlimit low = saved;
    low.rlim_cur = descriptors;  // the driver inherits it
    if (setrlimit(RLIMIT_NOFILE, &low) != 0)
        throw std::runtime_error("setrlimit failed");
    std::unique_ptr<fiptest::DriverProcess> driver;
    try {
        driver = start_driver();
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    if (setrlimit(RLIMIT_NOFILE, &saved) != 0)
        throw std::runtime_error("setrlimit failed");
    return driver;
}

// True when the server ends the connection or answers an open: a refused
// client learns it at once instead of hanging.
bool refused_or_served(RawClient& c)
{
    if (!c.connected())
        return true;  // refused at the connect already
    c.send(RawClient::open_request(1));  // a refused connection may fail here
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
}

// An open retried until the driver takes it; -1 when it never does.
int open_again()
{
    const auto end = std::chrono::steady_clock::now() + kPatience;
    int fd = -1;
    while ((fd = dev_open("/dev/fip", O_RDWR)) < 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return fd;
}

// Frames that announce the largest message and send a byte of it: the
// driver holds what arrived, not what was announced.
TEST(HostileClients, AnnouncedSizesCostNoMemory)
{
    const auto driver = start_driver();
    const int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_TRUE(served(fd));
    const long before = resident_kib(driver->pid());
    ASSERT_GT(before, 0);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(std::make_unique<RawClient>(driver->device_socket()));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send(RawClient::frame(1, platform::transport::kMaxMessage, "", 0))) << i;
    }
    ASSERT_TRUE(served(fd));  // the headers are in
    for (auto& c : clients)
        ASSERT_TRUE(c->send("x"));
    ASSERT_TRUE(served(fd));  // and the first byte of each

    const long after = resident_kib(driver->pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
}

// Connections beyond the driver's descriptors: it neither spins nor stops
// serving the client it has, and takes new ones once descriptors free.
TEST(HostileClients, OutOfDescriptorsTheDriverIdlesAndServes)
{
    const auto driver = start_driver_with_descriptors(32);
    const int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_TRUE(served(fd));
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 200; ++i)
        flood.push_back(std::make_unique<RawClient>(driver->device_socket(), true));
    ASSERT_TRUE(served(fd));

    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long t0 = cpu_ticks(driver->pid());
    std::this_thread::sleep_for(500ms);
    const long used = cpu_ticks(driver->pid()) - t0;
    EXPECT_LT(used, ticks_per_second / 8) << used << " ticks in half a second";
    EXPECT_TRUE(served(fd));

    flood.clear();
    const int again = open_again();
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_TRUE(served(again));
}

// At its limit the driver refuses each excess connection at once and keeps
// its spare descriptor for the next: a new client is refused or served, not
// left hanging, while more connections than the limit are held, and
// served once one of them leaves.
TEST(HostileClients, AtItsDescriptorLimitTheDriverRefusesAtOnce)
{
    const auto driver = start_driver_with_descriptors(64);
    const int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_TRUE(served(fd));
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 120; ++i)
        held.push_back(std::make_unique<RawClient>(driver->device_socket(), true));
    ASSERT_TRUE(served(fd));  // the driver has seen them all

    for (int i = 0; i < 3; ++i) {
        RawClient late(driver->device_socket());
        EXPECT_TRUE(refused_or_served(late)) << "client " << i << " left hanging";
    }
    EXPECT_TRUE(served(fd));

    held.erase(held.begin());  // accepted first: its slot is free now
    const int again = open_again();
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_TRUE(served(again));
}

// A write answers the data bytes that came with it, as far as it announced
// them; what it stored is what a read returns.
TEST(HostileClients, WriteAnswersTheBytesItReceived)
{
    const auto driver = start_driver();
    RawClient c(driver->device_socket());
    ASSERT_TRUE(c.open());
    struct Case {
        int32_t nbytes;
        std::string data;
        int32_t answer;
        std::string stored;
    };
    const Case cases[] = {
        {INT_MAX, "abc", 3, "abc"}, {-5, "xyz", 3, "xyz"}, {2, "hello", 2, "he"},
        {100, "", 0, ""},           {0, "abc", 0, ""},     {5, "hello", 5, "hello"},
    };
    uint32_t tag = 2;
    for (const Case& k : cases) {
        struct _io_write hdr {};
        hdr.type = _IO_WRITE;
        hdr.combine_len = sizeof hdr;
        hdr.nbytes = k.nbytes;
        std::string msg(reinterpret_cast<const char*>(&hdr), sizeof hdr);
        msg += k.data;
        ASSERT_TRUE(c.send(RawClient::request(tag, msg.data(), msg.size())));
        platform::transport::ReplyFrame f{};
        std::string body;
        ASSERT_TRUE(c.read_reply(f, body)) << k.nbytes;
        EXPECT_EQ(f.tag, tag++);
        EXPECT_EQ(f.error, 0) << k.nbytes;
        EXPECT_EQ(f.status, k.answer) << k.nbytes;

        const int fd = dev_open("/dev/fip", O_RDWR);
        char text[64] = {};
        EXPECT_EQ(dev_read(fd, text, sizeof text), ssize_t(k.stored.size() + 1)) << k.nbytes;
        EXPECT_EQ(std::string(text), k.stored) << k.nbytes;
        dev_close(fd);
    }
}

}  // namespace
