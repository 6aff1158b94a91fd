// varnex_opcua_blocking run as a user runs it, as station 0 against
// varnex_irq as station 1 on one segment: served to an OPC UA client until
// Ctrl-C on its terminal, then stopped in order; and with its port already
// taken. The program's port is fixed, so every run is in one test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "example_run.h"
#include "opcua/gateway_station.h"
#include "sim/bus_tap.h"
#include "support/segment_stations.h"
#include "support/sim_control.h"

namespace {

constexpr uint16_t kPort = 16664;
const char kProgram[] = "varnex_opcua_blocking";
const char kServing[] = "-> varnex_opcua_run - [Press ctrl-c to quit]\n";

// Holds the port on both address families.
class PortHolder {
public:
    PortHolder()
    {
        v4_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        bound_ = ::bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(v4_, 1) == 0;
        v6_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int only = 1;
        ::setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(kPort);
        bound_ = bound_ && ::bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && ::listen(v6_, 1) == 0;
    }
    ~PortHolder()
    {
        ::close(v4_);
        ::close(v6_);
    }
    bool bound() const { return bound_; }

private:
    int v4_ = -1;
    int v6_ = -1;
    bool bound_ = false;
};

std::unique_ptr<gwtest::Client> connect_client()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto client = std::make_unique<gwtest::Client>(kPort);
        if (client->connected == UA_STATUSCODE_GOOD || std::chrono::steady_clock::now() > deadline)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string text_of(uint32_t status)
{
    return varnex_get_error_str(status);
}

// The first four bytes of a variable node's value, in host order.
uint32_t counter_of(const gwtest::Value& value)
{
    const std::vector<uint8_t> bytes = value.bytes();
    uint32_t n = 0;
    std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
    return n;
}

TEST(OpcUaBlocking, ServesUntilCtrlCThenStopsInOrderAndRefusesATakenPort)
{
    fiptest::TestSegment segment;
    fiptest::DriverProcess driver(fiptest::on_segment(segment.name()));
    fiptest::DriverProcess driver1(fiptest::on_segment(segment.name()));
    fiptest::SimControl sim(driver.board_dir());
    sim.ok("fipcode reset_counters");
    const fiptest::Environment env = fiptest::station_environment(driver);
    {
        SCOPED_TRACE("port already taken");
        PortHolder holder;
        ASSERT_TRUE(holder.bound()) << "port " << kPort << " is in use";
        const fiptest::ProgramResult r = fiptest::run_program(kProgram, {"1", "1", "0", "1"}, env);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(kServing), std::string::npos) << r.output;
        EXPECT_TRUE(fiptest::ends_with(r.output,
                                       "\nSTATION 0 - " + text_of(0x30009019) +
                                           "\nSTATION 0 - the gateway could not serve port 16664: end the "
                                           "program that holds it (another gateway?), then start this one "
                                           "again.\n"))
            << r.output;
        // The error path: the bus arbitrator is left, the network stopped.
        EXPECT_EQ(sim.ok("fipcode count stop_ba"), "0");
        EXPECT_EQ(sim.ok("fipcode ba").substr(0, 1), "0");
    }
    sim.ok("fipcode reset_counters");
    {
        SCOPED_TRACE("served until Ctrl-C");
        fiptest::PtyProcess station1(fiptest::example_program("varnex_irq"), {"1", "1", "1", "1"},
                                     fiptest::examples_bin(), fiptest::station_environment(driver1));
        fiptest::PtyProcess run(fiptest::example_program(kProgram), {"1", "1", "0", "1"}, fiptest::examples_bin(), env);
        ASSERT_TRUE(run.wait_for(kServing, 20000)) << run.output();
        {
            std::unique_ptr<gwtest::Client> client = connect_client();
            ASSERT_EQ(client->connected, UA_STATUSCODE_GOOD);
            // Station 1's falling counter, read from the bus by the gateway.
            std::vector<uint32_t> falling;
            ASSERT_TRUE(fiptest::wait_until(10000, [&] {
                const gwtest::Value in = client->read(gwtest::var_node(0x8427));
                if (in.status() == UA_STATUSCODE_GOOD && in.bytes().size() == 8 && counter_of(in) != 0)
                    falling.push_back(counter_of(in));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return falling.size() >= 3;
            })) << station1.output();
            EXPECT_GT(falling[0], falling[1]);
            EXPECT_GT(falling[1], falling[2]);
            EXPECT_GT(falling[2], 0xFFFF0000u);
            // A value written to the OUT node goes out on the bus.
            sim::BusTap tap(segment.name());
            const std::vector<uint8_t> value{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
            EXPECT_EQ(client->write_bytes(gwtest::var_node(0x8426), value), UA_STATUSCODE_GOOD);
            const gwtest::Value out = client->read(gwtest::var_node(0x8426));
            EXPECT_EQ(out.status(), UA_STATUSCODE_GOOD);
            EXPECT_EQ(out.bytes(), value);
            EXPECT_TRUE(fiptest::wait_until(5000, [&] {
                tap.poll();
                const std::vector<uint32_t> seen = tap.counters(0x8426);
                return !seen.empty() && seen.back() == 0x11223344u;
            }));
            // The first toggle selects program 1, which runs; the second program 2.
            const std::string program1 = sim.ok("fipcode ba");
            EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
            EXPECT_EQ(sim.ok("fipcode ba"), program1);
            EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
            EXPECT_EQ(sim.ok("fipcode count change_mac"), "2");
            EXPECT_NE(sim.ok("fipcode ba"), program1);
        }
        const std::string ba_running = sim.ok("fipcode ba");
        EXPECT_EQ(ba_running.substr(0, 1), "1");
        const std::string w_phy_before = sim.ok("fipcode count w_phy");
        run.send("\x03");  // the terminal's interrupt key
        ASSERT_EQ(run.wait_exit(5000), 0) << run.output();
        EXPECT_EQ(run.output().find("STATION 0 - "), std::string::npos) << run.output();
        // Stop, unload (board memory cleared after the stop), close.
        EXPECT_EQ(sim.ok("fipcode count stop_ba"), "1");
        EXPECT_EQ(sim.ok("fipcode ba").substr(0, 1), "0");
        EXPECT_EQ(std::stoul(sim.ok("fipcode count w_phy")) - std::stoul(w_phy_before), 2048u);
        const std::string log = sim.ok("fipcode log");
        EXPECT_TRUE(fiptest::ends_with(log, " w_phy")) << log;
        EXPECT_EQ(sim.ok("fipcode peek 0x2001"), "0x0000");
        station1.send("\n");
        EXPECT_EQ(station1.wait_exit(10000), 0) << station1.output();
    }
}

}  // namespace
