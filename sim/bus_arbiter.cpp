#include "sim/bus_arbiter.h"

#include <algorithm>
#include <limits>

namespace sim {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Instructions one run may execute before it lets the caller publish.
constexpr int kMaxInstructions = 4096;

}  // namespace

uint32_t ba_instruction_words(uint16_t opcode)
{
    switch (opcode) {
    case ba_op::kEnd:
    case ba_op::kTesting:
    case ba_op::kTestingEnd:
        return 1;
    case ba_op::kSendMsg:
    case ba_op::kSendAper:
    case ba_op::kWaitTime:
    case ba_op::kSendIdMsg:
    case ba_op::kWaitSync:
        return 2;
    case ba_op::kSendIdDat:
    case ba_op::kPend:
        return 3;
    default:
        return 0;
    }
}

void Arbiter::begin(uint16_t program, int64_t at, const BusTiming& timing, int16_t source, uint16_t subscriber)
{
    timing_ = timing;
    source_ = source;
    subscriber_ = subscriber;
    program_ = program;
    has_pending_ = false;
    pc_ = 0;
    macro_start_ = at;
    bus_free_ = at;
    wait_ = Wait::none;
    released_ = false;
    sync_latched_ = false;
    noted_ = 0;
    note(at, ba_op::kEnd);
}

void Arbiter::change(uint16_t program)
{
    pending_ = program;
    has_pending_ = true;
}

void Arbiter::release_pend()
{
    if (wait_ == Wait::pend)
        released_ = true;
}

void Arbiter::release_sync()
{
    if (wait_ == Wait::sync)
        released_ = true;
    else
        sync_latched_ = true;
}

void Arbiter::note(int64_t at, uint16_t opcode)
{
    history_[noted_ % kHistory] = Noted{at, static_cast<uint16_t>(ba_status::kRunning | opcode)};
    ++noted_;
}

uint16_t Arbiter::status_at(int64_t now) const
{
    if (noted_ == 0)
        return ba_status::kRunning | ba_op::kEnd;
    const size_t kept = std::min(noted_, kHistory);
    const Noted* best = nullptr;
    const Noted* oldest = nullptr;
    for (size_t i = 0; i < kept; ++i) {
        const Noted& n = history_[(noted_ - 1 - i) % kHistory];
        oldest = &n;
        if (n.at <= now && (best == nullptr || n.at > best->at))
            best = &n;
    }
    return (best ? best : oldest)->status;
}

// A question, then its answer after the turn-around time, or the silence
// time with nobody answering.
void Arbiter::exchange(uint16_t identifier, uint8_t control, AnswerSource& answers, std::vector<BusEntry>& out)
{
    BusEntry q = question_frame(control, identifier);
    q.source = source_;
    q.subscriber = subscriber_;
    q.start_ns = bus_free_;
    q.end_ns = q.start_ns + timing_.frame_ns(q.length);
    out.push_back(q);

    BusEntry a;
    if (control == frame_control::kIdDat && answers.answer(identifier, q.end_ns + timing_.turnaround_ns, &a)) {
        a.kind = EntryKind::frame;
        a.start_ns = q.end_ns + timing_.turnaround_ns;
        a.end_ns = a.start_ns + timing_.frame_ns(a.length);
        out.push_back(a);
        bus_free_ = a.end_ns + timing_.turnaround_ns;
        return;
    }
    BusEntry silence;
    silence.kind = EntryKind::no_answer;
    silence.start_ns = q.end_ns;
    silence.end_ns = q.end_ns + std::max(timing_.silence_ns, timing_.turnaround_ns);
    out.push_back(silence);
    bus_free_ = silence.end_ns;
}

void Arbiter::end_macrocycle(const MemoryView& mem, int64_t now)
{
    note(bus_free_, ba_op::kEnd);
    // A macrocycle lasts at least one time slot.
    if (bus_free_ <= macro_start_)
        bus_free_ = macro_start_ + timing_.slot_ns;
    if (has_pending_) {
        program_ = pending_;
        has_pending_ = false;
    }
    ++macrocycles_;
    const int64_t length = bus_free_ - macro_start_;
    macro_start_ = bus_free_;
    // Fallen behind the clock by more than a whole macrocycle: start afresh.
    if (now - macro_start_ > length)
        macro_start_ = bus_free_ = now;
    pc_ = 0;
    const BusTiming t = bus_timing(mem);
    if (t.valid())
        timing_ = t;
}

Arbiter::Step Arbiter::run(const MemoryView& mem, uint32_t zone, int64_t now, int64_t horizon, AnswerSource& answers,
                           std::vector<BusEntry>& out, std::vector<ArbiterEvent>& events)
{
    Step s;
    bool burst = false;  // the last instruction of this run sent frames
    for (int n = 0; n < kMaxInstructions; ++n) {
        if (wait_ != Wait::none) {
            const uint32_t words = wait_ == Wait::sync ? 2 : 3;
            if (released_ || now >= wait_deadline_) {
                if (!released_ && wait_ == Wait::sync) {
                    s.outcome = Outcome::timeout;
                    return s;
                }
                bus_free_ = std::max(bus_free_, released_ ? now : wait_deadline_);
                wait_ = Wait::none;
                released_ = false;
                pc_ += words;
                continue;
            }
            s.waits = true;
            s.exact = true;
            s.next_ns = wait_deadline_;
            s.busy_until = now;
            return s;
        }

        const uint32_t at = zone + program_ + pc_;
        const uint16_t op = mem.at(at);
        const uint32_t words = ba_instruction_words(op);
        if (words == 0 || program_ + pc_ + words > image::kBaZoneWords || at + words > mem.size) {
            s.outcome = Outcome::anomaly;
            return s;
        }
        const uint16_t p = words > 1 ? mem.at(at + 1) : 0;
        const bool waits_for_host = op == ba_op::kWaitSync || op == ba_op::kPend;
        const bool sends = op == ba_op::kSendIdDat || op == ba_op::kSendIdMsg || op == ba_op::kTesting;
        const int64_t limit = waits_for_host ? now : (burst && sends ? horizon + kBurstNs : horizon);
        burst = sends;
        if (bus_free_ > limit) {
            s.next_ns = bus_free_;
            s.exact = waits_for_host;
            s.busy_until = bus_free_;
            return s;
        }

        switch (op) {
        case ba_op::kEnd:
            end_macrocycle(mem, now);
            continue;
        case ba_op::kSendIdDat:
        case ba_op::kSendIdMsg:
            note(bus_free_, op);
            exchange(p, op == ba_op::kSendIdDat ? frame_control::kIdDat : frame_control::kIdMsg, answers, out);
            break;
        case ba_op::kTesting: {
            note(bus_free_, op);
            const uint16_t last = std::min<uint16_t>(mem.net(image::net::kBaMaxSubscriber), 0xFF);
            for (uint16_t sub = 0; sub <= last; ++sub)
                exchange(static_cast<uint16_t>(image::kIdPresenceBase + sub), frame_control::kIdDat, answers, out);
            break;
        }
        case ba_op::kTestingEnd:
            note(bus_free_, op);
            break;
        case ba_op::kSendMsg:
        case ba_op::kSendAper:
        case ba_op::kWaitTime:
            note(bus_free_, op);
            bus_free_ = std::max(bus_free_, macro_start_ + timing_.slots(p));
            break;
        case ba_op::kWaitSync:
            note(bus_free_, op);
            wait_ = Wait::sync;
            released_ = sync_latched_;
            sync_latched_ = false;
            wait_deadline_ = p == 0 ? kNever : bus_free_ + timing_.slots(p);
            continue;
        case ba_op::kPend: {
            note(bus_free_, op);
            const uint16_t event = mem.at(at + 2);
            if (event != 0)
                events.push_back(ArbiterEvent{event, program_});
            wait_ = Wait::pend;
            released_ = false;
            wait_deadline_ = p == 0 ? kNever : bus_free_ + timing_.slots(p);
            continue;
        }
        default:
            break;
        }
        pc_ += words;
    }
    s.next_ns = bus_free_;
    s.busy_until = bus_free_;
    return s;
}

}  // namespace sim
