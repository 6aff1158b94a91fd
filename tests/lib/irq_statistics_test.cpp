// Board interrupts, the waiting client and the statistics, against a real
// driver on the simulated board through the device-access client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "KelDeviceAccess.h"
#include "platform/devctl.h"
#include "proto/fip_dcmd.h"
#include "support/driver_process.h"
#include "support/sim_control.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPci = PCI_PCIE_TYPE;
constexpr uint32_t kIoctlError = 0x3000000C;
constexpr uint32_t kCounterMax = 0xFFFFFFFFu;
constexpr auto kPatience = 5s;
constexpr uint64_t kOneDayNs = 86400ull * 1000000000ull;

struct IrqReport {
    uint32_t status = 1;
    uint8_t event = 0xFF;
    uint8_t end_of_cycle = 0xFF;
};

// A wait in the driver on its own thread.
std::future<IrqReport> wait_async(int64_t fd)
{
    return std::async(std::launch::async, [fd] {
        IrqReport r;
        r.status = _KDA_IRQ_WAIT_FOR(kPci, fd, &r.event, &r.end_of_cycle);
        return r;
    });
}

class IrqStatistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.export_env();
        fd = KDA_OPEN_DEVICE(kPci, 1);
        ASSERT_NE(fd, -1);
    }
    void TearDown() override
    {
        if (fd != -1) {
            EXPECT_EQ(KDA_CLOSE_DEVICE(kPci, fd), 0u);
        }
    }

    // The answer of a wait; one that never comes is a failure, and a resume
    // then releases the wait so that the test ends.
    IrqReport get(std::future<IrqReport>& f)
    {
        if (f.wait_for(kPatience) == std::future_status::ready)
            return f.get();
        ADD_FAILURE() << "the wait was not answered";
        _KDA_IRQ_RESUME(kPci, fd);
        return IrqReport{};
    }

    uint32_t intcsr() { return sim.intcsr(); }
    bool output_enabled() { return sim.interrupt_output_enabled(); }
    // Turns the board's interrupt output off: nothing reaches the line until a wait.
    void quiet()
    {
        ASSERT_EQ(_KDA_IRQ_RESUME(kPci, fd), 0u);
        ASSERT_FALSE(output_enabled());
    }
    // Starts a wait and returns once the driver has enabled the output for it.
    std::future<IrqReport> pending_wait(int64_t on)
    {
        std::future<IrqReport> f = wait_async(on);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!output_enabled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(output_enabled()) << "the wait did not reach the driver";
        return f;
    }
    FIP_STATISTICS stats()
    {
        FIP_STATISTICS s;
        std::memset(&s, 0xA5, sizeof s);
        EXPECT_EQ(_KDA_GET_STATS(kPci, fd, &s), 0u);
        return s;
    }
    // One event read through the driver: status byte, code and parameter.
    uint8_t read_event(uint16_t* code, uint16_t* parameter)
    {
        uint8_t area[5] = {};
        int result = -1;
        EXPECT_EQ(devctl(int(fd), int(DCMD_FIP_READ_EVT), area, sizeof area, &result), 0);
        EXPECT_EQ(result, 0);
        *code = uint16_t(area[1] << 8 | area[2]);
        *parameter = uint16_t(area[3] << 8 | area[4]);
        return area[0];
    }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    int64_t fd = -1;
};

TEST_F(IrqStatistics, InterruptCountersAndMacrocycleTime)
{
    ASSERT_EQ(_KDA_RESET_STATS(kPci, fd), 0u);
    quiet();

    auto first = pending_wait(fd);
    sim.ok("intcsr eoc");
    IrqReport r = get(first);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.event, 0);
    EXPECT_EQ(r.end_of_cycle, 1);
    FIP_STATISTICS s = stats();
    EXPECT_EQ(+s.irq_handled, 1u);
    EXPECT_EQ(+s.macrocycles_count, 1u);
    EXPECT_EQ(+s.macrocycle_time, 0u);  // one end of cycle gives no interval yet
    EXPECT_FALSE(output_enabled());     // the handler turned the output off
    EXPECT_EQ(sim.ok("intcsr"), "event=0 eoc=0 irq=0");

    std::this_thread::sleep_for(20ms);
    auto second = pending_wait(fd);
    sim.ok("intcsr eoc");
    r = get(second);
    EXPECT_EQ(r.end_of_cycle, 1);
    s = stats();
    EXPECT_EQ(+s.irq_handled, 2u);
    EXPECT_EQ(+s.macrocycles_count, 2u);
    EXPECT_GT(+s.macrocycle_time, 0u);
    EXPECT_LT(+s.macrocycle_time, kOneDayNs);  // an interval, not a clock reading

    // Another device on the line is counted apart; the output stays off.
    sim.ok("irq foreign on");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (stats().irq_non_handled == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    sim.ok("irq foreign off");
    s = stats();
    EXPECT_GE(+s.irq_non_handled, 1u);
    EXPECT_EQ(+s.irq_handled, 2u);
    EXPECT_EQ(+s.macrocycles_count, 2u);
    EXPECT_FALSE(output_enabled());

    // An event and an end of cycle pending together.
    sim.ok("fipcode event 0x0100 0x0001");
    sim.ok("intcsr eoc");
    auto both = wait_async(fd);
    r = get(both);
    EXPECT_EQ(r.event, 1);
    EXPECT_EQ(r.end_of_cycle, 1);
    EXPECT_EQ(+stats().macrocycles_count, 3u);

    ASSERT_EQ(_KDA_RESET_STATS(kPci, fd), 0u);
    const FIP_STATISTICS zero{};
    s = stats();
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);

    // The reset keeps the last end of cycle: the next one gives an interval.
    sim.ok("intcsr eoc");
    auto after_reset = wait_async(fd);
    r = get(after_reset);
    EXPECT_EQ(r.end_of_cycle, 1);
    s = stats();
    EXPECT_EQ(+s.irq_handled, 1u);
    EXPECT_EQ(+s.macrocycles_count, 1u);
    EXPECT_GT(+s.macrocycle_time, 0u);
}

TEST_F(IrqStatistics, SourcesPendingWhenTheWaitComesInterruptAtOnce)
{
    struct Case {
        const char* raise;
        uint8_t event;
        uint8_t end_of_cycle;
    };
    const Case cases[] = {
        {"intcsr eoc", 0, 1},
        {"fipcode event 0x0240 0x0003", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raise);
        quiet();
        sim.ok(c.raise);
        std::this_thread::sleep_for(10ms);
        EXPECT_NE(sim.ok("intcsr").find("irq=0"), std::string::npos);  // held back by the output enable
        auto f = wait_async(fd);
        const IrqReport r = get(f);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.event, c.event);
        EXPECT_EQ(r.end_of_cycle, c.end_of_cycle);
        uint16_t code = 0, parameter = 0;
        while (read_event(&code, &parameter) == 0) {
        }
    }
}

TEST_F(IrqStatistics, EventsAreCountedByCodeWhenRead)
{
    struct Case {
        uint16_t code;
        size_t counter;  // offset in FIP_STATISTICS; 0: none
    };
    const Case cases[] = {
        {0x8100, offsetof(FIP_STATISTICS, var_permanent_sent)},
        {0x0100, offsetof(FIP_STATISTICS, var_temporary_sent)},
        {0x8200, offsetof(FIP_STATISTICS, var_permanent_received)},
        {0x0200, offsetof(FIP_STATISTICS, var_temporary_received)},
        {0x0240, offsetof(FIP_STATISTICS, msg_received)},
        {0x0140, offsetof(FIP_STATISTICS, msg_sent)},
        {0x0130, offsetof(FIP_STATISTICS, aper_urgent_sent)},
        {0x0131, offsetof(FIP_STATISTICS, aper_normal_sent)},
        {0x0400, offsetof(FIP_STATISTICS, ba_active)},
        {0x0401, offsetof(FIP_STATISTICS, ba_stopped_on_timeout)},
        {0x0402, offsetof(FIP_STATISTICS, ba_stopped_on_anomalies)},
        {0x0404, offsetof(FIP_STATISTICS, ba_stopped_by_user)},
        {0x0408, offsetof(FIP_STATISTICS, ba_idle)},
        {0x0512, offsetof(FIP_STATISTICS, ba_suspended)},
        {0x0501, offsetof(FIP_STATISTICS, ba_suspended)},
        {0x8500, offsetof(FIP_STATISTICS, ba_suspended)},  // the two bits decide,
        {0x0700, offsetof(FIP_STATISTICS, ba_suspended)},  // not the high byte
        {0x0410, 0},
        {0x0403, 0},
        {0x8140, 0},
        {0x0000, 0},
    };
    constexpr size_t kFirstEventCounter = offsetof(FIP_STATISTICS, var_permanent_sent);
    ASSERT_EQ(_KDA_RESET_STATS(kPci, fd), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const FIP_STATISTICS before = stats();
        sim.ok("fipcode event " + std::to_string(c.code) + " 0x1234");
        uint16_t code = 0, parameter = 0;
        ASSERT_EQ(read_event(&code, &parameter), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(parameter, 0x1234);
        // The empty read that follows counts nothing.
        EXPECT_EQ(read_event(&code, &parameter), 0x84);

        FIP_STATISTICS expected = before;
        if (c.counter != 0) {
            uint64_t n;
            std::memcpy(&n, reinterpret_cast<uint8_t*>(&expected) + c.counter, sizeof n);
            ++n;
            std::memcpy(reinterpret_cast<uint8_t*>(&expected) + c.counter, &n, sizeof n);
        }
        const FIP_STATISTICS after = stats();
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&after) + kFirstEventCounter,
                              reinterpret_cast<const uint8_t*>(&expected) + kFirstEventCounter,
                              sizeof after - kFirstEventCounter),
                  0);
    }
    // Events wait in order in the chip and each read takes one.
    sim.ok("fipcode event 0x0200 1");
    sim.ok("fipcode event 0x0200 2");
    uint16_t code = 0, parameter = 0;
    ASSERT_EQ(read_event(&code, &parameter), 0);
    EXPECT_EQ(parameter, 1);
    ASSERT_EQ(read_event(&code, &parameter), 0);
    EXPECT_EQ(parameter, 2);
    EXPECT_EQ(+stats().var_temporary_received, 3u);
}

TEST_F(IrqStatistics, ResumeAndRearm)
{
    // Without a waiter the resume only turns the output off.
    ASSERT_TRUE(output_enabled());  // set by the open
    EXPECT_EQ(_KDA_IRQ_RESUME(kPci, fd), 0u);
    EXPECT_FALSE(output_enabled());

    // The re-arm is answered at once and changes nothing.
    const uint32_t before = intcsr();
    EXPECT_EQ(_KDA_IRQ_REARM(kPci, fd), 0u);
    EXPECT_EQ(intcsr(), before);

    auto waiting = pending_wait(fd);
    EXPECT_EQ(_KDA_IRQ_REARM(kPci, fd), 0u);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(_KDA_IRQ_RESUME(kPci, fd), 0u);
    const IrqReport r = get(waiting);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.event, 0);
    EXPECT_EQ(r.end_of_cycle, 0);
    EXPECT_FALSE(output_enabled());
    EXPECT_EQ(+stats().irq_handled, 0u);
}

TEST_F(IrqStatistics, ASecondWaitReleasesTheFirst)
{
    quiet();
    const int64_t other = KDA_OPEN_DEVICE(kPci, 1);
    ASSERT_NE(other, -1);
    quiet();  // the open enabled the output again
    auto first = pending_wait(fd);
    auto second = wait_async(other);
    IrqReport r = get(first);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.event, 0);
    EXPECT_EQ(r.end_of_cycle, 0);
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
    sim.ok("intcsr eoc");
    r = get(second);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.end_of_cycle, 1);
    EXPECT_EQ(KDA_CLOSE_DEVICE(kPci, other), 0u);
}

TEST_F(IrqStatistics, AWaiterThatWentAwayIsDropped)
{
    quiet();
    const int64_t other = KDA_OPEN_DEVICE(kPci, 1);
    ASSERT_NE(other, -1);
    quiet();
    auto gone = pending_wait(other);
    EXPECT_EQ(KDA_CLOSE_DEVICE(kPci, other), 0u);
    EXPECT_EQ(get(gone).status, kIoctlError);

    // The interrupt finds the client gone; the driver serves the next one.
    sim.ok("intcsr eoc");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (stats().macrocycles_count == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(+stats().irq_handled, 1u);
    // The interrupt thread may still be on its way with that interrupt and
    // give it to this wait; otherwise the next end of cycle answers it.
    auto next = pending_wait(fd);
    sim.ok("intcsr eoc");
    const IrqReport r = get(next);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.end_of_cycle, 1);
    EXPECT_TRUE(driver.running());
}

}  // namespace
