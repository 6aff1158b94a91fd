// One board, one loaded network: the handle that initialises the board holds
// it until it stops or closes or its process dies; another handle's
// initialisation meanwhile answers 0x30000005 and leaves the chip alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_process.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kInUse = 0x30000005;
constexpr uint32_t kMemoryWords = 0x20000;
constexpr uint32_t kPeekWords = 8192;
const char* const kStation0 = "sta0_worldfip_1M.xml";
const char* const kStation1 = "sta1_worldfip_1M.xml";

std::string station_file(const std::string& name)
{
    return std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + name;
}

uint32_t init(VARNEX_SESSION* session, const char* file)
{
    return varnex_init_network(session, 0, station_file(file).c_str(), nullptr);
}

// Runs call with the library's progress lines kept out of the test's output.
template <typename Call> auto quietly(Call call)
{
    testing::internal::CaptureStdout();
    auto result = call();
    testing::internal::GetCapturedStdout();
    return result;
}

// A second process on the board. It opens its own handle, then answers each
// command byte from the pipe with a 32-bit status: 'i' initialises the
// network from its file, 's' stops it, 'c' closes the handle.
class OtherProcess {
public:
    explicit OtherProcess(const char* file)
    {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            serve(down[0], up[1], file);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~OtherProcess()
    {
        close(to_);
        close(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    void send(char command) { ASSERT_EQ(write(to_, &command, 1), 1); }
    // The status of the command sent last; all ones when the process is gone.
    uint32_t result()
    {
        uint32_t status = ~0u;
        if (read(from_, &status, sizeof status) != sizeof status)
            return ~0u;
        return status;
    }
    uint32_t call(char command)
    {
        send(command);
        return result();
    }
    void kill_hard()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    [[noreturn]] static void serve(int in, int out, const char* file)
    {
        if (FILE* null = std::freopen("/dev/null", "w", stdout))
            (void)null;
        uint32_t error = 0;
        VARNEX_SESSION* session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        char command;
        while (read(in, &command, 1) == 1) {
            uint32_t status = error;
            if (session) {
                if (command == 'i')
                    status = init(session, file);
                else if (command == 's')
                    status = varnex_stop_network(session);
                else if (command == 'c')
                    status = varnex_device_close(session);
            }
            if (write(out, &status, sizeof status) != sizeof status)
                break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

class BoardClaim : public ::testing::Test {
protected:
    void SetUp() override { driver.export_env(); }
    void TearDown() override
    {
        for (VARNEX_SESSION* s : sessions) {
            quietly([s] { return varnex_stop_network(s); });
            EXPECT_EQ(varnex_device_close(s), 0u);
        }
    }
    VARNEX_SESSION* open()
    {
        uint32_t error = 1;
        VARNEX_SESSION* s = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        EXPECT_NE(s, nullptr) << error;
        if (s)
            sessions.push_back(s);
        return s;
    }
    void close(VARNEX_SESSION* s)
    {
        EXPECT_EQ(varnex_device_close(s), 0u);
        sessions.erase(std::find(sessions.begin(), sessions.end(), s));
    }
    // The whole FIPCODE memory.
    std::vector<uint16_t> memory()
    {
        std::vector<uint16_t> words;
        words.reserve(kMemoryWords);
        for (uint32_t at = 0; at < kMemoryWords; at += kPeekWords) {
            std::istringstream in(sim.ok("fipcode peek " + std::to_string(at) + " " + std::to_string(kPeekWords)));
            std::string word;
            while (in >> word)
                words.push_back(uint16_t(std::stoul(word, nullptr, 16)));
        }
        return words;
    }
    // The memory that a load of the file alone leaves, on a handle of its own.
    std::vector<uint16_t> image_of(const char* file)
    {
        VARNEX_SESSION* s = open();
        EXPECT_EQ(quietly([&] { return init(s, file); }), 0u) << file;
        std::vector<uint16_t> image = memory();
        EXPECT_EQ(quietly([&] { return varnex_stop_network(s); }), 0u);
        close(s);
        return image;
    }
    // The images of both stations, which differ.
    void take_references()
    {
        image0 = image_of(kStation0);
        image1 = image_of(kStation1);
        ASSERT_EQ(image0.size(), size_t{kMemoryWords});
        ASSERT_NE(image0, image1);
    }
    static size_t differing(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
    {
        size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            n += a[i] != b[i];
        return n;
    }
    static bool holds_nothing(const VARNEX_SESSION* s)
    {
        return !s->fipuser_conf && !s->fipcode_conf && !s->fip_context;
    }
    // Tries the initialisation until the board is free (the driver drops a
    // dead process's claim when it sees the connection end).
    uint32_t init_once_free(VARNEX_SESSION* s, const char* file)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        uint32_t status = kInUse;
        while ((status = quietly([&] { return init(s, file); })) == kInUse &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return status;
    }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    std::vector<VARNEX_SESSION*> sessions;
    std::vector<uint16_t> image0;
    std::vector<uint16_t> image1;
};

TEST_F(BoardClaim, ConcurrentInitialisationsFromTwoThreads)
{
    take_references();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        VARNEX_SESSION* a = open();
        VARNEX_SESSION* b = open();
        uint32_t status_a = 1;
        uint32_t status_b = 1;
        quietly([&] {
            std::thread other([&] { status_b = init(b, kStation1); });
            status_a = init(a, kStation0);
            other.join();
            return 0;
        });
        ASSERT_TRUE((status_a == 0 && status_b == kInUse) || (status_a == kInUse && status_b == 0))
            << std::hex << status_a << " " << status_b;
        VARNEX_SESSION* winner = status_a == 0 ? a : b;
        VARNEX_SESSION* loser = status_a == 0 ? b : a;
        const std::vector<uint16_t>& expected = status_a == 0 ? image0 : image1;
        const char* loser_file = status_a == 0 ? kStation1 : kStation0;
        EXPECT_TRUE(holds_nothing(loser));
        EXPECT_EQ(differing(memory(), expected), 0u);

        // Still held: a second try changes nothing either; the board's other
        // commands are served to every descriptor.
        EXPECT_EQ(quietly([&] { return init(loser, loser_file); }), kInUse);
        EXPECT_EQ(differing(memory(), expected), 0u);
        FIP_DEVICECONF device{};
        EXPECT_EQ(varnex_get_deviceconf(PCI_PCIE_TYPE, 1, &device), 0u);
        uint32_t colour = 0;
        EXPECT_EQ(varnex_set_rgb_led(loser, 5), 0u);
        EXPECT_EQ(varnex_get_rgb_led(loser, &colour), 0u);
        EXPECT_EQ(colour, 5u);

        // The stop gives the board up; so does a close of a loaded handle.
        EXPECT_EQ(quietly([&] { return varnex_stop_network(winner); }), 0u);
        EXPECT_EQ(quietly([&] { return init(loser, loser_file); }), 0u);
        EXPECT_EQ(quietly([&] { return init(winner, kStation0); }), kInUse);
        close(loser);
        EXPECT_EQ(quietly([&] { return init(winner, kStation0); }), 0u);
        EXPECT_EQ(differing(memory(), image0), 0u);
        close(winner);
    }
}

TEST_F(BoardClaim, ConcurrentInitialisationsFromTwoProcesses)
{
    take_references();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        OtherProcess other(kStation1);
        VARNEX_SESSION* mine = open();
        const uint32_t status_mine = quietly([&] {
            other.send('i');
            return init(mine, kStation0);
        });
        const uint32_t status_other = other.result();
        ASSERT_TRUE((status_mine == 0 && status_other == kInUse) || (status_mine == kInUse && status_other == 0))
            << std::hex << status_mine << " " << status_other;
        EXPECT_EQ(differing(memory(), status_mine == 0 ? image0 : image1), 0u);
        if (status_mine == 0)
            EXPECT_EQ(quietly([&] { return varnex_stop_network(mine); }), 0u);
        else
            EXPECT_TRUE(holds_nothing(mine));
        EXPECT_EQ(other.call('c'), 0u);
        close(mine);
    }
}

// The holder in another process gives the board up by its stop, by its
// close, or by dying; another handle initialises then.
TEST_F(BoardClaim, ClaimEndsWithTheHoldersStopCloseOrDeath)
{
    const std::vector<std::pair<const char*, std::function<void(OtherProcess&)>>> endings = {
        {"stop", [](OtherProcess& p) { EXPECT_EQ(p.call('s'), 0u); }},
        {"close", [](OtherProcess& p) { EXPECT_EQ(p.call('c'), 0u); }},
        {"SIGKILL", [](OtherProcess& p) { p.kill_hard(); }},
    };
    VARNEX_SESSION* mine = open();
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.first);
        OtherProcess other(kStation1);
        ASSERT_EQ(other.call('i'), 0u);
        EXPECT_EQ(quietly([&] { return init(mine, kStation0); }), kInUse);
        EXPECT_TRUE(holds_nothing(mine));
        ending.second(other);
        // Stop and close give the board back before they return.
        const uint32_t status = ending.first == std::string("SIGKILL") ? init_once_free(mine, kStation0)
                                                                       : quietly([&] { return init(mine, kStation0); });
        EXPECT_EQ(status, 0u) << std::hex << status;
        EXPECT_EQ(quietly([&] { return varnex_stop_network(mine); }), 0u);
    }
}

}  // namespace
