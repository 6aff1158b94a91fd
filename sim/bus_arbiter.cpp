/*
 * Executes a bus-arbiter program from board memory and writes the resulting bus traffic, with
 * simulated times, to a list of entries. begin() sets the starting state, then the caller invokes
 * run() again and again; each call resumes at pc_ and tells when the next one is due. bus_free_ is
 * the time cursor: each transaction starts there and moves it on. Requests carried by answers are
 * queued by note_requests() and served in later message and aperiodic windows. change() and the
 * release functions only leave marks that run() acts on.
 */
#include "sim/bus_arbiter.h"

#include <algorithm>
#include <limits>

namespace sim {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Instructions one run may execute before it lets the caller publish.
constexpr int kMaxInstructions = 4096;
// An image asking for more repeats of an acknowledged frame gets these.
constexpr unsigned kMaxRepeats = 15;
// The longest answer to ID_DAT: PDU type, length, value, refreshment status.
constexpr uint16_t kLongestAnswer = kRpDatHeader + kMaxVarValue + 1;

}  // namespace

// Length in words including the opcode; 0 marks an unknown opcode, which run() reports as an
// anomaly. The lengths must agree with the operands run() reads and with the 2 and 3 it uses to
// step over a finished wait.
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
    // Gives status_at() an entry to find from the start.
    note(at, ba_op::kEnd);
}

void Arbiter::change(uint16_t program)
{
    // A second call before the macrocycle ends replaces the first. Only end_macrocycle() takes the
    // program over, so none is switched half-way.
    pending_ = program;
    has_pending_ = true;
}

void Arbiter::release_pend()
{
    // A release that arrives while no PEND is waiting is dropped, unlike an early synchronisation,
    // which is latched below.
    if (wait_ == Wait::pend)
        released_ = true;
}

void Arbiter::release_sync()
{
    // An early synchronisation lets the next WAIT_SYNC through at once. Several early ones count
    // as one, since the latch is a single flag.
    if (wait_ == Wait::sync)
        released_ = true;
    else
        sync_latched_ = true;
}

void Arbiter::note(int64_t at, uint16_t opcode)
{
    // noted_ counts on without wrapping and its remainder picks the slot, so the newest kHistory
    // entries survive.
    history_[noted_ % kHistory] = Noted{at, static_cast<uint16_t>(ba_status::kRunning | opcode)};
    ++noted_;
}

// run() may work ahead of the clock, so the newest entry can lie in the future. The status is that
// of the latest instruction that has started by now.
uint16_t Arbiter::status_at(int64_t now) const
{
    if (noted_ == 0)
        return ba_status::kRunning | ba_op::kEnd;
    const size_t kept = std::min(noted_, kHistory);
    const Noted* best = nullptr;
    const Noted* oldest = &history_[(noted_ - kept) % kHistory];
    for (size_t i = 0; i < kept; ++i) {
        const Noted& n = history_[(noted_ - 1 - i) % kHistory];
        // The scan runs from newest to oldest and replaces only on a strictly later time, so of
        // several instructions noted at the same time the last one wins.
        if (n.at <= now && (best == nullptr || n.at > best->at))
            best = &n;
    }
    return (best ? best : oldest)->status;
}

// The arbiter's question when the medium is free.
BusEntry Arbiter::question(uint8_t control, uint16_t identifier) const
{
    // Leaves bus_free_ alone; the caller moves it once the end of the whole transaction is known.
    BusEntry q = question_frame(control, identifier);
    q.source = source_;
    q.subscriber = subscriber_;
    q.start_ns = bus_free_;
    q.end_ns = q.start_ns + timing_.frame_ns(q.length);
    return q;
}

// A question, then its answer after the turn-around time, or the silence
// time with nobody answering.
void Arbiter::exchange(uint16_t identifier, uint8_t control, AnswerSource& answers, std::vector<BusEntry>& out)
{
    const BusEntry q = question(control, identifier);
    out.push_back(q);

    BusEntry a;
    // Any question but ID_DAT goes straight to the silence; run() relies on this for an ID_MSG
    // whose sender has no frame waiting.
    if (control == frame_control::kIdDat && answers.answer(identifier, q.end_ns + timing_.turnaround_ns, &a)) {
        a.kind = EntryKind::frame;
        a.start_ns = q.end_ns + timing_.turnaround_ns;
        a.end_ns = a.start_ns + timing_.frame_ns(a.length);
        out.push_back(a);
        // The next question waits one more turn-around time after an answer. The silence below
        // already lasts at least that long, so nothing is added there.
        bus_free_ = a.end_ns + timing_.turnaround_ns;
        note_requests(a, identifier);
        return;
    }
    BusEntry silence;
    silence.kind = EntryKind::no_answer;
    silence.start_ns = q.end_ns;
    silence.end_ns = q.end_ns + std::max(timing_.silence_ns, timing_.turnaround_ns);
    out.push_back(silence);
    bus_free_ = silence.end_ns;
}

// An answer that carries a station's request: served in the next window of
// its kind, one request per station.
void Arbiter::note_requests(const BusEntry& answer, uint16_t identifier)
{
    if (answer.source < 0)
        return;
    auto add = [&](std::deque<Request>& q) {
        // A station already queued keeps its place and the identifier of its first request.
        for (const Request& r : q)
            if (r.slot == answer.source)
                return;
        q.push_back(Request{identifier, answer.source});
    };
    if (answer.flags & kEntryMsgRequest)
        add(msg_requests_);
    if (answer.flags & kEntryAperRequest)
        add(aper_requests_);
}

BusEntry Arbiter::frame_at(int64_t start, uint8_t control, uint16_t length, int16_t source, uint16_t subscriber) const
{
    BusEntry e;
    e.kind = EntryKind::frame;
    e.control = control;
    e.length = length;
    e.source = source;
    e.subscriber = subscriber;
    e.start_ns = start;
    e.end_ns = start + timing_.frame_ns(length);
    return e;
}

// ID_MSG, then the sender's frame; an acknowledged one is acknowledged by a
// receiver that has a block reserved for it, or repeated after the silence
// time as often as the sender's image says; the sender's RP_FIN ends it.
void Arbiter::message_transaction(uint16_t identifier, const PendingFrame& f, unsigned channel, AnswerSource& answers,
                                  std::vector<BusEntry>& out)
{
    const int64_t turn = timing_.turnaround_ns;
    const BusEntry q = question(frame_control::kIdMsg, identifier);
    out.push_back(q);
    int64_t t = q.end_ns;
    const int16_t sender = static_cast<int16_t>(f.slot);
    // The image gives repeats, not attempts: 2 repeats make 3 transmissions, and the cap of 15
    // allows at most 16.
    const unsigned attempts = f.acknowledged() ? 1 + std::min(answers.repeats(f.slot), kMaxRepeats) : 1;
    for (unsigned n = 0; n < attempts; ++n) {
        BusEntry m = frame_at(t + turn, frame_control::kRpMsg, f.length, sender, f.subscriber);
        std::copy(f.data.begin(), f.data.begin() + f.length, m.data.begin());
        m.tag = f.desc;
        // Asked anew for each attempt, so the set of receivers may differ between a frame and its
        // repeat.
        m.receivers = answers.reserve_receivers(f);
        out.push_back(m);
        t = m.end_ns;
        if (!f.acknowledged())
            break;
        if (m.receivers != 0 && !answers.drop_ack()) {
            int receiver = 0;
            // The lowest set bit acknowledges for all receivers: 0b0110 gives slot 1. The loop
            // ends because receivers is not 0 here.
            while (!(m.receivers >> receiver & 1))
                ++receiver;
            const BusEntry ack = frame_at(t + turn, frame_control::kRpAck, 0, static_cast<int16_t>(receiver),
                                          answers.subscriber_of(receiver));
            out.push_back(ack);
            t = ack.end_ns;
            break;
        }
        BusEntry silence;
        silence.kind = EntryKind::no_answer;
        silence.start_ns = t;
        silence.end_ns = t + std::max(timing_.silence_ns, turn);
        out.push_back(silence);
        t = silence.end_ns;
    }
    BusEntry fin = frame_at(t + turn, frame_control::kRpFin, 0, sender, f.subscriber);
    fin.tag = f.desc;
    out.push_back(fin);
    bus_free_ = fin.end_ns + turn;
    // Reached after the last attempt whether or not one was acknowledged.
    answers.take_frame(f.slot, channel);
}

// A transaction whose first frame goes through: the question, the frame,
// its acknowledgement, the end.
int64_t Arbiter::message_duration(const PendingFrame& f) const
{
    // Must follow the frame order of message_transaction(): three frames, each with a turn-around
    // time after it, or four when the message is acknowledged.
    const int64_t turn = timing_.turnaround_ns;
    int64_t d = timing_.frame_ns(kIdentifierBytes) + turn + timing_.frame_ns(f.length) + turn;
    if (f.acknowledged())
        d += timing_.frame_ns(0) + turn;
    return d + timing_.frame_ns(0) + turn;
}

// SEND_MSG: the requests of emission channel 0, in their order, each while
// its transaction fits before the window's end (its repeats may run past).
void Arbiter::message_window(int64_t end, AnswerSource& answers, std::vector<BusEntry>& out)
{
    while (!msg_requests_.empty()) {
        const Request r = msg_requests_.front();
        PendingFrame f;
        if (!answers.oldest_frame(r.slot, 0, &f)) {
            msg_requests_.pop_front();  // purged meanwhile
            continue;
        }
        // The request is still at the head of the queue here, so one that does not fit waits for
        // the next window. It also holds back shorter ones behind it.
        if (bus_free_ + message_duration(f) > end)
            return;
        msg_requests_.pop_front();
        message_transaction(r.identifier, f, 0, answers, out);
    }
}

// ID_RQ, the station's list (as much of it as fits with the longest answers),
// then ID_DAT of every identifier of it. false: nothing fits.
bool Arbiter::aperiodic_transaction(int64_t end, uint16_t identifier, int slot, unsigned list, AnswerSource& answers,
                                    std::vector<BusEntry>& out)
{
    std::array<uint16_t, kAperListMax> ids{};
    size_t n = answers.aperiodic_list(slot, list, ids.data(), ids.size());
    const int64_t turn = timing_.turnaround_ns;
    // Worst case for one identifier: its question, then the longer of the longest answer with a
    // turn-around time on both sides and the silence. This mirrors the two ways through exchange()
    // and must change with it.
    const int64_t each = timing_.frame_ns(kIdentifierBytes) +
        std::max(turn + timing_.frame_ns(kLongestAnswer) + turn, std::max(timing_.silence_ns, turn));
    auto duration = [&](size_t k) {
        return timing_.frame_ns(kIdentifierBytes) + turn +
            timing_.frame_ns(static_cast<uint32_t>(kRpDatHeader + kIdentifierBytes * k)) + turn +
            static_cast<int64_t>(k) * each;
    };
    // Shortens the list from its end until the rest fits; the reduced count is what goes into the
    // frame and to take_aperiodic().
    while (n > 0 && bus_free_ + duration(n) > end)
        --n;
    if (n == 0)
        return false;
    const BusEntry q = question(frame_control::kIdRq, identifier);
    out.push_back(q);
    BusEntry rq =
        frame_at(q.end_ns + turn, frame_control::kRpRq, static_cast<uint16_t>(kRpDatHeader + kIdentifierBytes * n),
                 static_cast<int16_t>(slot), answers.subscriber_of(slot));
    // The list number and the count come first, then the identifiers, high byte first: 0x1234 is
    // sent as 0x12, 0x34.
    rq.data[0] = static_cast<uint8_t>(list);
    rq.data[1] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        rq.data[kRpDatHeader + 2 * i] = static_cast<uint8_t>(ids[i] >> 8);
        rq.data[kRpDatHeader + 2 * i + 1] = static_cast<uint8_t>(ids[i] & 0xFF);
    }
    out.push_back(rq);
    bus_free_ = rq.end_ns + turn;
    answers.take_aperiodic(slot, list, n);
    for (size_t i = 0; i < n; ++i)
        exchange(ids[i], frame_control::kIdDat, answers, out);
    return true;
}

// SEND_APER: the stations' urgent lists first, then the normal ones, while
// they fit before the window's end.
void Arbiter::aperiodic_window(int64_t end, AnswerSource& answers, std::vector<BusEntry>& out)
{
    uint16_t probe = 0;
    for (;;) {
        auto next = aper_requests_.end();
        unsigned list = kUrgentList;
        // Every queued station's urgent list is tried before any normal one, and again on each
        // pass. The probe asks for one identifier just to learn whether a list is empty; its value
        // is not used.
        for (unsigned l : {kUrgentList, kNormalList}) {
            next = std::find_if(aper_requests_.begin(), aper_requests_.end(),
                                [&](const Request& r) { return answers.aperiodic_list(r.slot, l, &probe, 1) > 0; });
            if (next != aper_requests_.end()) {
                list = l;
                break;
            }
        }
        if (next == aper_requests_.end()) {
            aper_requests_.clear();  // nothing waits any more
            return;
        }
        if (!aperiodic_transaction(end, next->identifier, next->slot, list, answers, out))
            return;
        aper_requests_.erase(next);
    }
}

void Arbiter::end_macrocycle(const MemoryView& mem, int64_t now)
{
    // A program of END alone leaves bus_free_ at macro_start_. The minimum length below makes time
    // move on; without it run() would repeat the program until its instruction limit.
    note(bus_free_, ba_op::kEnd);
    // A macrocycle lasts at least one time slot.
    if (bus_free_ <= macro_start_)
        bus_free_ = macro_start_ + timing_.slot_ns;
    if (has_pending_) {
        program_ = pending_;
        has_pending_ = false;
    }
    ++macrocycles_;
    // Taken before macro_start_ moves. Say a macrocycle ran from 80 to 100, so its length is 20:
    // at now 115 the next one starts at 100 and catches up, at now 130 it starts at 130 and the
    // lost time is skipped.
    const int64_t length = bus_free_ - macro_start_;
    macro_start_ = bus_free_;
    // Fallen behind the clock by more than a whole macrocycle: start afresh.
    if (now - macro_start_ > length)
        macro_start_ = bus_free_ = now;
    pc_ = 0;
    // Timing is read again only between macrocycles, so the slots within one keep the same length.
    // Settings that are not valid leave the old ones in force.
    const BusTiming t = bus_timing(mem);
    if (t.valid())
        timing_ = t;
}

// Goes on until an instruction would start too late, a wait is still open, something fails or the
// instruction limit is reached. The time limit is checked only before an instruction, so the
// frames of one already begun may end after the horizon.
Arbiter::Step Arbiter::run(const MemoryView& mem, uint32_t zone, int64_t now, int64_t horizon, AnswerSource& answers,
                           std::vector<BusEntry>& out, std::vector<ArbiterEvent>& events)
{
    Step s;
    bool burst = false;  // the last instruction of this run sent frames
    for (int n = 0; n < kMaxInstructions; ++n) {
        if (wait_ != Wait::none) {
            const uint32_t words = wait_ == Wait::sync ? 2 : 3;
            if (released_ || now >= wait_deadline_) {
                // A timeout leaves wait_ set, so later runs report it again until release_sync()
                // or begin() is called.
                if (!released_ && wait_ == Wait::sync) {
                    s.outcome = Outcome::timeout;
                    return s;
                }
                // A released wait resumes at now. An expired PEND resumes at its deadline even
                // when this run comes later, so the schedule does not depend on how often run() is
                // called.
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
        // The whole instruction must lie inside both the program zone and the memory before its
        // operands are read. pc_ does not move on an anomaly.
        if (words == 0 || program_ + pc_ + words > image::kBaZoneWords || at + words > mem.size) {
            s.outcome = Outcome::anomaly;
            return s;
        }
        const uint16_t p = words > 1 ? mem.at(at + 1) : 0;
        const bool waits_for_host = op == ba_op::kWaitSync || op == ba_op::kPend;
        const bool sends = op == ba_op::kSendIdDat || op == ba_op::kSendIdMsg || op == ba_op::kTesting;
        // Waits for the host start only when the clock has reached them, since a release cannot be
        // foreseen; other instructions may run ahead to the horizon. A sending instruction right
        // after another one gets kBurstNs more, so a burst is less likely to be split between
        // runs.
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
            // pc_ is already 0; the step at the bottom of the loop would skip the first word of
            // the new macrocycle.
            continue;
        case ba_op::kSendIdDat:
            note(bus_free_, op);
            exchange(p, frame_control::kIdDat, answers, out);
            break;
        case ba_op::kSendIdMsg: {
            note(bus_free_, op);
            int slot = -1;
            unsigned channel = 0;
            PendingFrame f;
            if (answers.message_channel(p, &slot, &channel) && answers.oldest_frame(slot, channel, &f))
                message_transaction(p, f, channel, answers, out);
            else
                exchange(p, frame_control::kIdMsg, answers, out);
            break;
        }
        case ba_op::kTesting: {
            note(bus_free_, op);
            const uint16_t last = std::min<uint16_t>(mem.net(image::net::kBaMaxSubscriber), 0xFF);
            // sub is wider than 8 bits so that the loop can end when last is 255. The range is
            // inclusive: last 3 asks four identifiers.
            for (uint16_t sub = 0; sub <= last; ++sub)
                exchange(static_cast<uint16_t>(image::kIdPresenceBase + sub), frame_control::kIdDat, answers, out);
            break;
        }
        case ba_op::kTestingEnd:
            note(bus_free_, op);
            break;
        case ba_op::kSendMsg:
            note(bus_free_, op);
            message_window(macro_start_ + timing_.slots(p), answers, out);
            // p counts slots from the start of the macrocycle. The bus stays idle until then if
            // requests run out, and max() keeps time from going back when repeats ran past the
            // window.
            bus_free_ = std::max(bus_free_, macro_start_ + timing_.slots(p));
            break;
        case ba_op::kSendAper:
            note(bus_free_, op);
            aperiodic_window(macro_start_ + timing_.slots(p), answers, out);
            bus_free_ = std::max(bus_free_, macro_start_ + timing_.slots(p));
            break;
        case ba_op::kWaitTime:
            note(bus_free_, op);
            bus_free_ = std::max(bus_free_, macro_start_ + timing_.slots(p));
            break;
        case ba_op::kWaitSync:
            note(bus_free_, op);
            wait_ = Wait::sync;
            // Uses up the latch, so one early synchronisation releases one wait only.
            released_ = sync_latched_;
            sync_latched_ = false;
            // This time counts from bus_free_, not from the start of the macrocycle. With p 0
            // there is no deadline and the wait lasts until it is released.
            wait_deadline_ = p == 0 ? kNever : bus_free_ + timing_.slots(p);
            continue;
        case ba_op::kPend: {
            note(bus_free_, op);
            const uint16_t event = mem.at(at + 2);
            // Event 0 reports nothing to the caller, but the wait below still takes place.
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
    // The instruction limit was reached. All state is kept, so the next run continues with the
    // instruction at pc_.
    s.next_ns = bus_free_;
    s.busy_until = bus_free_;
    return s;
}

}  // namespace sim
