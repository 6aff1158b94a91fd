// The shipped pair at 1 Mbit/s whose programs set only the end-of-cycle
// callback, as the gateway does: the events stay in the chip's FIFO, whose
// line is a level. The driver reports them once; the interrupt thread's
// waits then sleep until the next end of cycle, and the events wait, in
// order, for whoever reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;
using fiptest::shipped_station;

constexpr int kPatienceMs = 60000;
constexpr size_t kCycles = 100;
constexpr uint16_t kFifoEmpty16 = 4;  // low bits of 0x60000004, "Event FIFO empty."
const uint16_t kPosted[] = {0x0240, 0x0131, 0x0130};

FIP_STATISTICS stats(VARNEX_SESSION* session)
{
    FIP_STATISTICS s{};
    EXPECT_EQ(varnex_get_stats(session, &s), 0u);
    return s;
}

// The codes of every event in the FIFO, read from this thread.
std::vector<uint16_t> drain(VARNEX_SESSION* session)
{
    std::vector<uint16_t> codes;
    for (;;) {
        uint16_t code = 0;
        uint16_t parameter = 0;
        const uint32_t status = varnex_read_evt(session, &code, &parameter);
        if (status != 0) {
            EXPECT_EQ(status, 0x60000000u | kFifoEmpty16);
            return codes;
        }
        codes.push_back(code);
    }
}

// The posted codes, in the order they were read.
std::vector<uint16_t> posted_in(const std::vector<uint16_t>& codes)
{
    std::vector<uint16_t> found;
    for (uint16_t c : codes)
        for (uint16_t p : kPosted)
            if (c == p)
                found.push_back(c);
    return found;
}

TEST(UnreadEventsIrq, EachMacrocycleWakesTheInterruptThreadOnce)
{
    SegmentStations net(2);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(net.start_without_events(i, shipped_station(unsigned(i), "worldfip", "1M")), 0u);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_EQ(net.start_ba(1), 0u);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(net.cycles(i).wait_for(3, kPatienceMs));
    for (size_t i = 0; i < 2; ++i)
        for (uint16_t code : kPosted)
            net.sim(i).ok("fipcode event " + std::to_string(code) + " 7");

    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(varnex_reset_stats(net.session(i)), 0u);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(net.cycles(i).wait_for(net.cycles(i).count() + kCycles, kPatienceMs));

    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("station " + std::to_string(i));
        const FIP_STATISTICS s = stats(net.session(i));
        EXPECT_GE(+s.macrocycles_count, kCycles);
        // An interrupt that is no end of cycle is an event's: at most the
        // one that reported the events posted, and one whose report a reset
        // split from its cycle.
        EXPECT_LE(+s.irq_handled, s.macrocycles_count + 2) << +s.macrocycles_count << " macrocycles";
        const std::vector<uint16_t> codes = drain(net.session(i));
        EXPECT_EQ(posted_in(codes), std::vector<uint16_t>(std::begin(kPosted), std::end(kPosted)));
    }
}

}  // namespace
