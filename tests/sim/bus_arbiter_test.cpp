// The bus arbitrator's program run against hand-built images: every bus
// time follows from the image (frame lengths, turn-around and silence codes,
// the time slot), waits are absolute in the macrocycle, and the commands of
// the host act where the program says.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "sim/bus_arbiter.h"
#include "sim/fipcode_image.h"

namespace {

using sim::Arbiter;
using sim::BusEntry;
using sim::EntryKind;

constexpr uint32_t kZonePage = 27;  // K-page of the bus-arbitrator zone
constexpr uint32_t kZone = kZonePage * 1024;
constexpr uint16_t kProgram = 1024;  // offset of the program in the zone
constexpr int64_t kUs = 1000;
constexpr int64_t kFar = int64_t(1) << 60;

// A memory image with a network configuration block for a speed group.
struct Image {
    std::vector<uint16_t> mem = std::vector<uint16_t>(sim::image::kMemoryWords, 0);

    // FIP_Timer_Cnt as the library builds it, FIP_TSlot_Value, BA_Base_B.
    Image(uint16_t speed_bits, uint16_t t_slot, uint16_t silence, uint16_t turn_around, uint16_t slot_value)
    {
        net(sim::image::net::kTimerCnt) =
            static_cast<uint16_t>(t_slot << 14 | (silence & 0x3F) << 8 | ((turn_around << 2) & 0xFF) | speed_bits);
        net(sim::image::net::kTSlotValue) = slot_value;
        net(sim::image::net::kBaBase) = kZonePage;
    }
    uint16_t& net(uint32_t word) { return mem[sim::image::kNetworkConf + word]; }
    void program(std::vector<uint16_t> words, uint16_t at = kProgram)
    {
        for (size_t i = 0; i < words.size(); ++i)
            mem[kZone + at + i] = words[i];
    }
    sim::MemoryView view() const { return sim::MemoryView{mem.data(), static_cast<uint32_t>(mem.size())}; }
};

// Answers the identifiers it was given, with that many value bytes.
class Producers : public sim::AnswerSource {
public:
    std::map<uint16_t, uint8_t> lengths;
    bool answer(uint16_t identifier, int64_t, BusEntry* a) override
    {
        auto it = lengths.find(identifier);
        if (it == lengths.end())
            return false;
        a->control = sim::frame_control::kRpDat;
        a->data[0] = 0x40;
        a->data[1] = it->second;
        a->length = static_cast<uint16_t>(2 + it->second);
        return true;
    }
};

struct Ran {
    std::vector<BusEntry> out;
    std::vector<sim::ArbiterEvent> events;
    Arbiter::Step step;
};

Ran run(Arbiter& a, const Image& image, int64_t now, int64_t horizon, Producers& p)
{
    Ran r;
    r.step = a.run(image.view(), kZone, now, horizon, p, r.out, r.events);
    return r;
}

// 1 Mbit/s as the shipped files set it: time slot 62.5 us, silence code 30
// (150 us), turn-around code 30 (30 x 0.625 + 1.25 = 20 us).
Image one_megabit()
{
    return Image(1, 0, 30, 30, 125);
}

TEST(BusTiming, DerivedFromTheNetworkConfigurationBlock)
{
    const struct {
        uint16_t speed_bits, t_slot, silence, turn_around, slot_value;
        int64_t bit_ns, slot_ns, silence_ns, turnaround_ns;
    } cases[] = {
        {3, 1, 4, 3, 800, 32000, 400000, 4 * 1024000, 3 * 128000 + 40000},  // 31.25 kbit/s
        {1, 0, 30, 30, 125, 1000, 62500, 150000, 30 * 625 + 1250},          // 1 Mbit/s
        {0, 0, 10, 10, 100, 200, 50000, 40000, 10 * 500 + 250},             // 5 Mbit/s (the fast group's default)
        {1, 2, 63, 63, 1250, 1000, 625000, 63 * 5000, 63 * 625 + 1250},     // every code at its largest
    };
    for (const auto& c : cases) {
        const Image image(c.speed_bits, c.t_slot, c.silence, c.turn_around, c.slot_value);
        const sim::BusTiming t = sim::bus_timing(image.view());
        EXPECT_EQ(t.bit_ns, c.bit_ns);
        EXPECT_EQ(t.slot_ns, c.slot_ns);
        EXPECT_EQ(t.silence_ns, c.silence_ns);
        EXPECT_EQ(t.turnaround_ns, c.turnaround_ns);
    }
    EXPECT_FALSE(sim::bus_timing(Image(1, 0, 0, 0, 0).view()).valid());  // no time slot: no bus
}

// The fast group's two speeds differ only in the consumption delay of a
// stamped variable: (8 L + 50) x 0.4 us at 2.5 Mbit/s, x 0.2 us at 5 Mbit/s.
TEST(BusTiming, TheFastGroupsBitTimeFromAConsumptionDelay)
{
    for (const int64_t bit_ns : {400, 200}) {
        Image image(0, 0, 15, 19, 100);
        image.net(sim::image::net::kBase1) = 25;
        uint16_t* d = &image.mem[25 * 1024 + 16 * 11];
        d[sim::image::vdt::kType] = sim::image::kTypeConsumedTimed;
        d[sim::image::vdt::kPduLength] = 0x400B;  // L = 11
        d[sim::image::vdt::kConsumptionDelay] = static_cast<uint16_t>((8 * 11 + 50) * bit_ns / 1000);
        EXPECT_EQ(sim::bus_timing(image.view()).bit_ns, bit_ns);
    }
}

TEST(Arbiter, QuestionsAnswersAndSilencesTakeTheirBitTimes)
{
    Image image = one_megabit();
    image.program({0x23, 0x9003, 0, 0x23, 0x1234, 0, 0x10, 320, 0x22});
    Producers p;
    p.lengths[0x9003] = 4;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 3, 7);
    const Ran r = run(a, image, 0, 1000 * kUs, p);
    ASSERT_GE(r.out.size(), 4u);
    // ID_DAT: 2 bytes, 66 bit times
    EXPECT_EQ(r.out[0].kind, EntryKind::frame);
    EXPECT_EQ(r.out[0].control, sim::frame_control::kIdDat);
    EXPECT_EQ(r.out[0].identifier(), 0x9003);
    EXPECT_EQ(r.out[0].start_ns, 0);
    EXPECT_EQ(r.out[0].end_ns, 66 * kUs);
    EXPECT_EQ(r.out[0].source, 3);
    EXPECT_EQ(r.out[0].subscriber, 7);
    // its answer after the turn-around time: 6 bytes, 98 bit times
    EXPECT_EQ(r.out[1].control, sim::frame_control::kRpDat);
    EXPECT_EQ(r.out[1].start_ns, 86 * kUs);
    EXPECT_EQ(r.out[1].end_ns, 184 * kUs);
    // the next question after another turn-around; nobody answers: silence time
    EXPECT_EQ(r.out[2].start_ns, 204 * kUs);
    EXPECT_EQ(r.out[2].end_ns, 270 * kUs);
    EXPECT_EQ(r.out[3].kind, EntryKind::no_answer);
    EXPECT_EQ(r.out[3].start_ns, 270 * kUs);
    EXPECT_EQ(r.out[3].end_ns, 420 * kUs);
    // the wait runs to 320 slots from the macrocycle's start: the next one begins at 20 ms
    EXPECT_EQ(r.step.outcome, Arbiter::Outcome::running);
    EXPECT_EQ(r.step.next_ns, 20000 * kUs);
    EXPECT_EQ(r.step.busy_until, 20000 * kUs);
}

TEST(Arbiter, WindowsAndWaitsEndAtTheirTimeInTheMacrocycle)
{
    Image image = one_megabit();
    image.program({0x23, 0x9003, 0, 0x04, 160, 0x0B, 240, 0x10, 320, 0x22});
    Producers p;
    p.lengths[0x9003] = 4;
    Arbiter a;
    a.begin(kProgram, 1000 * kUs, sim::bus_timing(image.view()), 0, 0);
    std::vector<int64_t> starts;
    int64_t now = 1000 * kUs;
    for (int i = 0; i < 30; ++i) {
        const Ran r = run(a, image, now, now + kUs, p);
        for (const BusEntry& e : r.out)
            if (e.control == sim::frame_control::kIdDat)
                starts.push_back(e.start_ns);
        EXPECT_NE(a.status_at(now) & sim::ba_status::kRunning, 0);
        now = r.step.next_ns;
    }
    ASSERT_GE(starts.size(), 5u);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_EQ(starts[i] - starts[i - 1], 20000 * kUs) << i;
    // the status is the instruction running then
    EXPECT_EQ(a.status_at(starts[1] + 12000 * kUs), sim::ba_status::kRunning | sim::ba_op::kSendAper);
    EXPECT_EQ(a.status_at(starts[1] + 5000 * kUs), sim::ba_status::kRunning | sim::ba_op::kSendMsg);
    EXPECT_EQ(a.status_at(starts[1] + 16000 * kUs), sim::ba_status::kRunning | sim::ba_op::kWaitTime);
    EXPECT_EQ(a.macrocycles(), starts.size() - 1);
}

TEST(Arbiter, ChangeOfProgramTakesEffectAtTheEndOfTheMacrocycle)
{
    Image image = one_megabit();
    image.program({0x23, 0x1111, 0, 0x10, 100, 0x22});
    image.program({0x23, 0x2222, 0, 0x10, 200, 0x22}, 2048);
    Producers p;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    Ran r = run(a, image, 0, kUs, p);
    a.change(2048);
    EXPECT_EQ(a.program(), kProgram);
    r = run(a, image, 0, 100 * 62500 + kUs, p);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0].identifier(), 0x2222);
    EXPECT_EQ(r.out[0].start_ns, 100 * 62500);
    EXPECT_EQ(a.program(), 2048);
    r = run(a, image, r.step.next_ns, r.step.next_ns + kUs, p);
    EXPECT_EQ(r.step.next_ns, 300 * 62500);  // 200 slots into the new macrocycle
}

TEST(Arbiter, PendRaisesItsEventAndWaitsForTheHostOrItsTimeOut)
{
    Image image = one_megabit();
    image.program({0x38, 0, 0x503, 0x23, 0x1111, 0, 0x38, 800, 0x501, 0x10, 2000, 0x22});
    Producers p;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    Ran r = run(a, image, 0, kFar, p);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].code, 0x503);
    EXPECT_EQ(r.events[0].parameter, kProgram);
    EXPECT_TRUE(r.step.waits);
    EXPECT_EQ(r.step.next_ns, INT64_MAX);  // SUSPEND: no time-out
    EXPECT_EQ(a.status_at(0), sim::ba_status::kRunning | sim::ba_op::kPend);
    EXPECT_TRUE(r.out.empty());

    a.release_pend();
    r = run(a, image, 5000 * kUs, kFar, p);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0].start_ns, 5000 * kUs);  // the program goes on when the host continues
    // the second pend runs when its time has come, not ahead of it
    EXPECT_TRUE(r.events.empty());
    const int64_t second = 5000 * kUs + 66 * kUs + 150 * kUs;
    EXPECT_EQ(r.step.next_ns, second);
    EXPECT_TRUE(r.step.exact);
    r = run(a, image, second, kFar, p);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].code, 0x501);
    EXPECT_EQ(r.step.next_ns, second + 800 * 62500);  // TESTP's 50 ms time-out
    r = run(a, image, r.step.next_ns, r.step.next_ns + kUs, p);
    EXPECT_FALSE(r.step.waits);
}

TEST(Arbiter, WaitSyncEndsOnTheHostsSynchronisationOrStopsOnItsTimeOut)
{
    Image image = one_megabit();
    image.program({0x31, 16, 0x23, 0x1111, 0, 0x10, 100, 0x22});
    Producers p;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    Ran r = run(a, image, 0, kFar, p);
    EXPECT_TRUE(r.step.waits);
    EXPECT_EQ(r.step.next_ns, 16 * 62500);
    a.release_sync();
    r = run(a, image, 500 * kUs, 500 * kUs + kUs, p);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0].start_ns, 500 * kUs);

    // A synchronisation that came early is kept for the next wait.
    a.release_sync();
    r = run(a, image, 100 * 62500, 100 * 62500 + kUs, p);
    ASSERT_FALSE(r.out.empty());
    EXPECT_FALSE(r.step.waits);

    r = run(a, image, 200 * 62500, kFar, p);  // the next wait: nobody synchronises
    EXPECT_TRUE(r.step.waits);
    r = run(a, image, 200 * 62500 + 16 * 62500, kFar, p);
    EXPECT_EQ(r.step.outcome, Arbiter::Outcome::timeout);
}

TEST(Arbiter, AProgramItCannotRunIsAnAnomaly)
{
    Producers p;
    for (const std::vector<uint16_t>& words : {std::vector<uint16_t>{0x7777}, std::vector<uint16_t>{0x23, 0x1111}}) {
        Image image = one_megabit();
        image.program(words, 0xFFFF);  // runs past the end of the zone
        if (words.size() == 1)
            image.program(words);
        Arbiter a;
        a.begin(words.size() == 1 ? kProgram : 0xFFFF, 0, sim::bus_timing(image.view()), 0, 0);
        EXPECT_EQ(run(a, image, 0, kFar, p).step.outcome, Arbiter::Outcome::anomaly);
    }
}

TEST(Arbiter, AnEmptyMacrocycleStillTakesATimeSlot)
{
    Image image = one_megabit();
    image.program({0x22});
    Producers p;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    const Ran r = run(a, image, 0, 10 * 62500, p);
    EXPECT_EQ(a.macrocycles(), 11u);
    EXPECT_EQ(r.step.next_ns, 11 * 62500);
}

TEST(Arbiter, FallenBehindByMoreThanAMacrocycleItStartsAfresh)
{
    Image image = one_megabit();
    image.program({0x23, 0x1111, 0, 0x10, 16, 0x22});
    Producers p;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    run(a, image, 0, kUs, p);
    // The host let it sleep for ten macrocycles.
    const int64_t late = 160 * 62500 + 123 * kUs;
    const Ran r = run(a, image, late, late + kUs, p);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0].start_ns, late);
    EXPECT_EQ(a.macrocycle_start(), late);
}

TEST(Arbiter, PresenceTestScansEverySubscriberUpToTheMaximum)
{
    Image image = one_megabit();
    image.net(sim::image::net::kBaMaxSubscriber) = 3;
    image.program({0x28, 0x29, 0x10, 100, 0x22});
    Producers p;
    p.lengths[0x1402] = 5;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    const Ran r = run(a, image, 0, kUs, p);
    std::vector<uint16_t> asked;
    for (const BusEntry& e : r.out)
        if (e.control == sim::frame_control::kIdDat)
            asked.push_back(e.identifier());
    EXPECT_EQ(asked, (std::vector<uint16_t>{0x1400, 0x1401, 0x1402, 0x1403}));
    EXPECT_EQ(r.out.size(), 8u);  // four questions, three silences, one answer
}

// ---------------------------------------------------------------- messages and aperiodic requests

// Stations with frames on their channels, receivers with their free blocks,
// aperiodic lists; 0x2000 is produced by slot 1, whose answers carry its requests.
class Medium : public Producers {
public:
    std::map<std::pair<int, unsigned>, std::vector<sim::PendingFrame>> frames;
    std::map<uint16_t, std::pair<int, unsigned>> channels;  // ID_MSG identifier -> slot, channel
    std::map<int, int> credit;                              // receiver slot -> free blocks
    std::map<int, std::vector<uint16_t>> urgent, normal;
    unsigned repeat = 3;
    int acks_to_drop = 0;

    bool answer(uint16_t identifier, int64_t at, BusEntry* a) override
    {
        if (!Producers::answer(identifier, at, a))
            return false;
        a->source = 1;
        if (identifier == 0x2000 && !frames[{1, 0}].empty())
            a->flags |= sim::kEntryMsgRequest;
        if (identifier == 0x2000 && (!urgent[1].empty() || !normal[1].empty()))
            a->flags |= sim::kEntryAperRequest;
        return true;
    }
    bool oldest_frame(int slot, unsigned channel, sim::PendingFrame* out) override
    {
        auto& f = frames[{slot, channel}];
        if (f.empty())
            return false;
        *out = f.front();
        return true;
    }
    bool message_channel(uint16_t identifier, int* slot, unsigned* channel) override
    {
        auto it = channels.find(identifier);
        if (it == channels.end())
            return false;
        *slot = it->second.first;
        *channel = it->second.second;
        return true;
    }
    void take_frame(int slot, unsigned channel) override
    {
        auto& f = frames[{slot, channel}];
        f.erase(f.begin());
    }
    uint64_t reserve_receivers(const sim::PendingFrame&) override
    {
        uint64_t mask = 0;
        for (auto& [slot, n] : credit)
            if (n > 0) {
                --n;
                mask |= uint64_t{1} << slot;
            }
        return mask;
    }
    bool drop_ack() override { return acks_to_drop-- > 0; }
    unsigned repeats(int) override { return repeat; }
    size_t aperiodic_list(int slot, unsigned list, uint16_t* ids, size_t max) override
    {
        const auto& l = list == sim::kUrgentList ? urgent[slot] : normal[slot];
        const size_t n = std::min(max, l.size());
        std::copy(l.begin(), l.begin() + long(n), ids);
        return n;
    }
    void take_aperiodic(int slot, unsigned list, size_t n) override
    {
        auto& l = list == sim::kUrgentList ? urgent[slot] : normal[slot];
        l.erase(l.begin(), l.begin() + long(n));
    }

    // A frame of slot 1 on a channel: `data` data bytes, acknowledged or not.
    void queue(unsigned channel, size_t data, bool acknowledged, uint16_t desc)
    {
        sim::PendingFrame f;
        f.slot = 1;
        f.desc = desc;
        f.length = uint16_t(2 + 6 + data);
        f.data[1] = acknowledged ? 0x10 : 0;
        f.data[2] = 0x84;
        f.data[3] = 0x27;
        frames[{1, channel}].push_back(f);
    }
};

std::vector<uint8_t> controls(const std::vector<BusEntry>& out, int64_t from = 0)
{
    std::vector<uint8_t> c;
    for (const BusEntry& e : out)
        if (e.start_ns >= from)
            c.push_back(e.kind == EntryKind::no_answer ? 0 : e.control);
    return c;
}

// Macrocycle: ID_DAT(0x2000), the message window to 160 slots, the
// aperiodic window to 240, the end at 320.
Image windows_image()
{
    Image image = one_megabit();
    image.program({0x23, 0x2000, 0, 0x04, 160, 0x0B, 240, 0x10, 320, 0x22});
    return image;
}

namespace fc = sim::frame_control;
// Runs reach past the periodic traffic into the windows.
constexpr int64_t kWindowHorizon = 1000 * kUs;
constexpr int64_t kCycle = 320 * 62500;

TEST(ArbiterMessages, ChannelZeroGoesOutInTheWindowAfterTheRequest)
{
    Image image = windows_image();
    Medium m;
    m.lengths[0x2000] = 8;
    m.queue(0, 13, false, 0x0005);
    m.credit[2] = 1;
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    const Ran r = run(a, image, 0, kWindowHorizon, m);
    // the question, the answer carrying the request, then the window: ID_MSG, RP_MSG, RP_FIN
    EXPECT_EQ(controls(r.out), (std::vector<uint8_t>{fc::kIdDat, fc::kRpDat, fc::kIdMsg, fc::kRpMsg, fc::kRpFin}));
    const BusEntry& msg = r.out[3];
    EXPECT_EQ(r.out[2].identifier(), 0x2000);
    EXPECT_EQ(msg.length, 2 + 6 + 13);
    EXPECT_EQ(msg.source, 1);
    EXPECT_EQ(msg.tag, 0x0005);
    EXPECT_EQ(msg.receivers, uint64_t{1} << 2);
    // turn-around 20 us between frames; RP_MSG of 21 bytes: 218 bit times
    EXPECT_EQ(msg.start_ns, r.out[2].end_ns + 20 * kUs);
    EXPECT_EQ(msg.end_ns - msg.start_ns, 218 * kUs);
    EXPECT_EQ(r.out[4].tag, 0x0005);
    EXPECT_TRUE(m.frames[std::make_pair(1, 0u)].empty());
    EXPECT_EQ(r.step.next_ns, 160 * 62500);  // the aperiodic window, after the message window's end

    // Without a request (nothing was waiting when 0x2000 answered), nothing goes out.
    m.queue(0, 13, false, 0x0006);
    m.lengths.erase(0x2000);
    const Ran next = run(a, image, kCycle, kCycle + kWindowHorizon, m);
    EXPECT_EQ(controls(next.out, kCycle), (std::vector<uint8_t>{fc::kIdDat, 0}));
}

TEST(ArbiterMessages, AcknowledgedFramesAreRepeatedUntilAReceiverAcknowledges)
{
    const struct {
        int credit;
        int dropped;
        std::vector<uint8_t> after_question;
    } cases[] = {
        // a receiver with a free block acknowledges at once
        {1, 0, {fc::kRpMsg, fc::kRpAck, fc::kRpFin}},
        // nobody can take it: sent once and repeated three times (MSG_Repeat), each followed by the silence
        {0, 0, {fc::kRpMsg, 0, fc::kRpMsg, 0, fc::kRpMsg, 0, fc::kRpMsg, 0, fc::kRpFin}},
        // the first two acknowledgements are lost
        {5, 2, {fc::kRpMsg, 0, fc::kRpMsg, 0, fc::kRpMsg, fc::kRpAck, fc::kRpFin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credit * 10 + c.dropped);
        Image image = windows_image();
        Medium m;
        m.lengths[0x2000] = 8;
        m.queue(0, 256, true, 0x0000);
        m.credit[4] = c.credit;
        m.acks_to_drop = c.dropped;
        Arbiter a;
        a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
        const Ran r = run(a, image, 0, kWindowHorizon, m);
        ASSERT_GE(r.out.size(), 3u);
        std::vector<uint8_t> tail = controls(r.out);
        tail.erase(tail.begin(), tail.begin() + 3);  // ID_DAT, RP_DAT, ID_MSG
        EXPECT_EQ(tail, c.after_question);
        for (const BusEntry& e : r.out) {
            if (e.kind == EntryKind::no_answer) {
                EXPECT_EQ(e.end_ns - e.start_ns, 150 * kUs);  // the silence time
            } else if (e.control == fc::kRpAck) {
                EXPECT_EQ(e.source, 4);
            }
        }
    }
}

TEST(ArbiterMessages, ATransactionStartsOnlyWhenItFitsInTheWindow)
{
    // A window to 40 slots (2.5 ms); the periodic traffic ends at 236 us. An
    // acknowledged frame of d data bytes takes 360 + 8 d us with its
    // question, acknowledgement and end: 238 bytes fit exactly, 239 do not.
    for (const size_t data : {238, 239}) {
        SCOPED_TRACE(data);
        Image image = one_megabit();
        image.program({0x23, 0x2000, 0, 0x04, 40, 0x10, 320, 0x22});
        Medium m;
        m.lengths[0x2000] = 8;
        m.queue(0, data, true, 0x0000);
        m.credit[2] = 30;
        Arbiter a;
        a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
        const Ran r = run(a, image, 0, kWindowHorizon, m);
        if (data == 238) {
            ASSERT_EQ(controls(r.out).size(), 6u);
            EXPECT_EQ(r.out.back().control, fc::kRpFin);
            EXPECT_EQ(r.out.back().end_ns + 20 * kUs, 40 * 62500);
        } else {
            EXPECT_EQ(controls(r.out), (std::vector<uint8_t>{fc::kIdDat, fc::kRpDat}));
            EXPECT_EQ(m.frames[std::make_pair(1, 0u)].size(), 1u);  // it waits for a longer window
        }
    }
}

TEST(ArbiterMessages, SendIdMsgServesTheChannelOfItsIdentifier)
{
    Image image = one_megabit();
    image.program({0x25, 0x0123, 0x10, 320, 0x22});
    Medium m;
    m.channels[0x0123] = {1, 3};
    m.queue(3, 4, false, 0x0302);
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    Ran r = run(a, image, 0, kWindowHorizon, m);
    EXPECT_EQ(controls(r.out), (std::vector<uint8_t>{fc::kIdMsg, fc::kRpMsg, fc::kRpFin}));
    EXPECT_EQ(r.out[1].tag, 0x0302);
    // nothing waits: the question and the silence
    m.channels.clear();
    r = run(a, image, r.step.next_ns, r.step.next_ns + kWindowHorizon, m);
    EXPECT_EQ(controls(r.out), (std::vector<uint8_t>{fc::kIdMsg, 0}));
}

TEST(ArbiterAperiodic, UrgentListFirstThenTheNormalOneEachAfterItsRequest)
{
    Image image = one_megabit();
    image.program({0x23, 0x2000, 0, 0x0B, 240, 0x10, 320, 0x22});
    Medium m;
    for (uint16_t id : {0x2000, 0x3001, 0x3002, 0x3003})
        m.lengths[id] = 4;
    m.urgent[1] = {0x3001, 0x3002};
    m.normal[1] = {0x3003};
    Arbiter a;
    a.begin(kProgram, 0, sim::bus_timing(image.view()), 0, 0);
    Ran r = run(a, image, 0, kWindowHorizon, m);
    ASSERT_EQ(controls(r.out), (std::vector<uint8_t>{fc::kIdDat, fc::kRpDat, fc::kIdRq, fc::kRpRq, fc::kIdDat,
                                                     fc::kRpDat, fc::kIdDat, fc::kRpDat}));
    EXPECT_EQ(r.out[2].identifier(), 0x2000);
    const BusEntry& list = r.out[3];
    EXPECT_EQ(list.source, 1);
    EXPECT_EQ(list.length, 6);
    EXPECT_EQ(std::vector<uint8_t>(list.data.begin(), list.data.begin() + 6),
              (std::vector<uint8_t>{0, 2, 0x30, 0x01, 0x30, 0x02}));
    EXPECT_EQ(r.out[4].identifier(), 0x3001);
    EXPECT_EQ(r.out[6].identifier(), 0x3002);
    EXPECT_TRUE(m.urgent[1].empty());

    r = run(a, image, kCycle, kCycle + kWindowHorizon, m);
    ASSERT_EQ(controls(r.out, kCycle),
              (std::vector<uint8_t>{fc::kIdDat, fc::kRpDat, fc::kIdRq, fc::kRpRq, fc::kIdDat, fc::kRpDat}));
    EXPECT_EQ(r.out[r.out.size() - 3].data[0], 1);  // the normal list
    EXPECT_EQ(r.out[r.out.size() - 2].identifier(), 0x3003);
    r = run(a, image, 2 * kCycle, 2 * kCycle + kWindowHorizon, m);
    EXPECT_EQ(controls(r.out, 2 * kCycle), (std::vector<uint8_t>{fc::kIdDat, fc::kRpDat}));  // nothing requested
}

}  // namespace
