#include "sim/bus_port.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/hwio.h"
#include "sim/fipcode_chip.h"

namespace sim {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// How often the active arbiter looks for stations that died.
constexpr int64_t kLivenessPeriodNs = 20000000;
// While it waits for the host, the active arbiter renews its announcement
// in time for the quickest candidate, at most this often and at least this
// seldom.
constexpr int64_t kKeepaliveMinNs = 50000;
constexpr int64_t kKeepaliveMaxNs = 100000000;
// An active arbiter whose announced traffic is overdue but whose station
// lives is late on its host, not silent on the bus: it is taken over only
// once it is this late (a stalled process), or once it has died.
constexpr int64_t kStallGraceNs = 100000000;
constexpr int64_t kStallRecheckNs = 1000000;
// An announcement further ahead than this is taken as this far.
constexpr int64_t kMaxAnnouncedNs = 60000000000;
// The end-of-cycle frame is waited for on the clock for its last stretch:
// the bus thread wakes ahead of it by how late most of its recent wake-ups
// came (all but the latest tenth of the last 128, plus a margin), within
// bounds. The bound keeps a loaded host from turning every station's wait
// into a long spin: the spinning stations would then take the processors
// that the others need to wake in time (31 stations spinning up to 80 us on
// 15 processors made the active arbiter's line miss by 1-2 % of a 5 ms
// cycle). The active arbiter, whose line the segment keeps time by, wakes
// by all but the latest one, within wider bounds.
constexpr size_t kSpinOutliers = 12;
constexpr size_t kArbiterSpinOutliers = 1;
constexpr int64_t kSpinMarginNs = 10000;
constexpr int64_t kSpinMinNs = 10000;
constexpr int64_t kSpinMaxNs = 40000;
constexpr int64_t kArbiterSpinMaxNs = 300000;
// An entry being rewritten (a value sampled at its bus time) is read again
// for this long, then at passes this far apart, and skipped after
// BusPort::kRewriteGiveUpNs.
constexpr int64_t kRewriteSpinNs = 5000;
constexpr int64_t kRewriteRetryNs = 20000;
// A low real-time priority for the bus threads when the host grants one.
constexpr int kRealTimePriority = 10;

}  // namespace

// Bus time is the platform's clock, the one the driver's waits run on.
int64_t monotonic_ns()
{
    return static_cast<int64_t>(clock_monotonic_ns());
}

BusPort::BusPort(FipCodeChip& chip, const std::string& segment, std::function<void()> end_of_cycle)
    : chip_(chip)
    , end_of_cycle_(std::move(end_of_cycle))
    , name_(segment)
{
    Segment::check_name(segment);
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(start_mu_);
    started_cv_.wait(lock, [this] { return started_; });
    if (full_) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error("segment " + segment + " is full");
    }
}

BusPort::~BusPort()
{
    stop_ = true;
    chip_.with_station([](Station& s) {
        if (s.ba_state() == BaState::active)
            s.stop_ba(monotonic_ns());
        s.set_link(nullptr, -1);
    });
    {
        std::lock_guard<std::mutex> lock(segment_mu_);
        if (segment_)
            segment_->wake(slot_);
    }
    stop_cv_.notify_all();
    thread_.join();
}

int BusPort::slot() const
{
    std::lock_guard<std::mutex> lock(segment_mu_);
    return slot_;
}

std::shared_ptr<Segment> BusPort::segment() const
{
    std::lock_guard<std::mutex> lock(segment_mu_);
    return segment_;
}

uint64_t BusPort::corrupt() const
{
    const std::shared_ptr<Segment> s = segment();
    return corrupt_.load() + (s ? s->corrupt() : 0);
}

// ---------------------------------------------------------------- the station's side

void BusPort::publish_table(const std::vector<ProducedVar>& table, uint16_t subscriber)
{
    segment_->write_table(slot_, table, subscriber);
}

void BusPort::publish_value(size_t index, const ProducedVar& var)
{
    segment_->write_value(slot_, index, var);
    sample_own_answers(*segment_, slot_, var, monotonic_ns());
    // The active arbiter samples the value again for answers it composed
    // before, as they start (active() is a slot or -1, which wakes nobody).
    segment_->wake(segment_->active());
}

void BusPort::wake()
{
    segment_->wake(slot_);
}

bool BusPort::holds_arbiter() const
{
    return segment_->active() == slot_ && segment_->epoch() == epoch_.load();
}

void BusPort::release_arbiter(int64_t now)
{
    auto release = [&](Segment::Locked& locked) {
        if (!locked.held())
            return;
        // the medium is free once the traffic already published has passed
        if (locked.active() == slot_ && locked.epoch() == epoch_.load())
            locked.release(std::max(now, published_until_.load()));
    };
    if (composing_) {
        release(*composing_);  // the arbiter gives up while it composes
    } else {
        Segment::Locked locked(*segment_);
        release(locked);
    }
    segment_->wake_all();
}

void BusPort::publish_messaging(const MessagingTables& tables)
{
    segment_->write_messaging(slot_, tables);
}

void BusPort::publish_awaited(const std::vector<uint16_t>& identifiers)
{
    awaited_.set(identifiers);
}

void BusPort::awaited(uint16_t identifier)
{
    awaited_.add(identifier);
}

void BusPort::set_credit(uint32_t n)
{
    segment_->set_credit(slot_, static_cast<int32_t>(n));
}

void BusPort::add_credit(uint32_t n)
{
    segment_->add_credit(slot_, static_cast<int32_t>(n));
}

void BusPort::queue_frame(unsigned channel, uint16_t desc, const std::vector<uint8_t>& bytes)
{
    segment_->queue_frame(slot_, channel, desc, bytes);
}

uint32_t BusPort::purge_frames(unsigned channel)
{
    return segment_->purge_frames(slot_, channel);
}

void BusPort::queue_aperiodic(unsigned list, uint16_t identifier)
{
    segment_->queue_aperiodic(slot_, list, identifier);
}

uint32_t BusPort::purge_aperiodic(unsigned list)
{
    return segment_->purge_aperiodic(slot_, list);
}

void BusPort::set_transmitter_silenced(bool silenced)
{
    // under the chip's lock: the bus thread copies the setting to a segment it joins
    chip_.with_station([this, silenced](Station& s) {
        s.set_transmitter_silenced(silenced);
        if (segment_) {
            segment_->set_silenced(slot_, silenced);
            segment_->wake(slot_);
        }
    });
}

void BusPort::set_noise(unsigned channel, bool on)
{
    chip_.with_station([channel, on](Station& s) { s.set_noise(channel, on); });
}

void BusPort::inject(uint8_t control, const std::vector<uint8_t>& data)
{
    BusEntry e;
    e.kind = EntryKind::frame;
    e.control = control;
    e.length = static_cast<uint16_t>(std::min<size_t>(data.size(), kFrameBytes));
    std::copy(data.begin(), data.begin() + e.length, e.data.begin());
    const std::shared_ptr<Segment> segment = this->segment();
    if (!segment)
        return;  // off the bus
    e.source = static_cast<int16_t>(slot());
    e.start_ns = monotonic_ns();
    e.end_ns = e.start_ns;
    {
        Segment::Locked locked(*segment);
        locked.append({e});
    }
    segment->wake_all();
}

bool BusPort::inject_message(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() > kFrameBytes)
        return false;
    const std::shared_ptr<Segment> segment = this->segment();
    if (!segment)
        return true;  // off the bus: nothing reaches the medium
    PendingFrame f;
    f.slot = slot();
    f.length = static_cast<uint16_t>(std::min<size_t>(bytes.size(), kFrameBytes));
    std::copy(bytes.begin(), bytes.begin() + f.length, f.data.begin());
    const int64_t now = monotonic_ns();
    std::vector<BusEntry> entries(3);
    const uint16_t destination = f.length >= 4 ? static_cast<uint16_t>(f.data[2] << 8 | f.data[3]) : 0;
    entries[0] = question_frame(frame_control::kIdMsg, destination);
    entries[1].control = frame_control::kRpMsg;
    entries[1].length = f.length;
    entries[1].data = f.data;
    if (f.length >= kMsgControlBytes + kMsgAddressBytes)
        entries[1].receivers = reserve_receivers(*segment, f);
    entries[2].control = frame_control::kRpFin;
    for (BusEntry& e : entries) {
        e.kind = EntryKind::frame;
        e.source = static_cast<int16_t>(f.slot);
        e.start_ns = e.end_ns = now;
    }
    {
        Segment::Locked locked(*segment);
        locked.append(entries);
    }
    segment->wake_all();
    return true;
}

std::vector<int64_t> BusPort::end_of_cycle_pulses() const
{
    std::lock_guard<std::mutex> lock(pulses_mu_);
    if (pulses_.size() < kPulsesKept)
        return pulses_;
    std::vector<int64_t> out;
    for (size_t i = 0; i < kPulsesKept; ++i)
        out.push_back(pulses_[(pulses_next_ + i) % kPulsesKept]);
    return out;
}

// ---------------------------------------------------------------- the thread

void BusPort::run()
{
    // Wake-ups at their deadline, not up to 50 us later; ahead of ordinary
    // threads where the host allows it (the bus keeps its own time).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param rt{};
    rt.sched_priority = kRealTimePriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
    const Attach first = attach();
    {
        std::lock_guard<std::mutex> lock(start_mu_);
        full_ = first == Attach::full;
        started_ = true;
    }
    started_cv_.notify_all();
    if (first == Attach::full)
        return;
    spin_ahead_ = arbiter_spin_ahead_ = kSpinMinNs;
    while (!stop_) {
        if (!segment_) {
            // off the bus: looks for a sound segment again now and then
            std::unique_lock<std::mutex> lock(segment_mu_);
            stop_cv_.wait_for(lock, std::chrono::nanoseconds(kRejoinNs), [this] { return stop_.load(); });
            lock.unlock();
            if (!stop_)
                attach();
            continue;
        }
        if (monotonic_ns() - checked_ >= kCheckPeriodNs) {
            checked_ = monotonic_ns();
            // under the chip's lock: the station's own table is not being rewritten meanwhile
            chip_.with_station([this](Station&) { segment_->check(slot_); });
        }
        if (segment_->lost()) {
            detach();
            continue;
        }
        const uint32_t seen = segment_->wake_word(slot_);
        const int64_t now = monotonic_ns();
        sampler_->sample(now, cycle_end_at_);  // before the stations take them
        const int64_t received = receive(now);
        // an answer held back by the end of cycle just taken starts within microseconds
        sampler_->sample(monotonic_ns(), cycle_end_at_);
        const int64_t arbitrated = arbitrate(now);
        const int64_t next = std::min({received, arbitrated, sampler_->sample(monotonic_ns(), cycle_end_at_)});
        if (stop_)
            break;
        // an idle station still looks at its segment now and then; publishers
        // learn when it wakes by itself
        const int64_t due = std::min(next, now + kIdleCheckNs);
        if (due > monotonic_ns() && segment_->going_to_sleep(slot_, due, head_seen_))
            segment_->wait(slot_, seen, due);
    }
    if (segment_) {
        segment_->set_candidate(slot_, 0);
        segment_->leave(slot_);
    }
}

void BusPort::report(const std::string& line)
{
    if (line == reported_)
        return;
    reported_ = line;
    std::fprintf(stderr, "fip-sim: %s\n", line.c_str());
}

std::string BusPort::shown_name() const
{
    return name_.empty() ? std::string("(private)") : name_;
}

BusPort::Attach BusPort::attach()
{
    const std::string shown = shown_name();
    std::shared_ptr<Segment> s;
    try {
        s = Segment::open(name_);
    } catch (const std::exception& e) {
        report(std::string(e.what()) + "; the station stays off the bus");
        return Attach::off;
    }
    const int slot = s->join(::getpid());
    if (slot < 0) {
        if (s->lost()) {
            report("segment " + shown + " cannot be joined (" + s->lost_reason() + "); the station stays off the bus");
            return Attach::off;
        }
        report("segment " + shown + " is full; the station stays off the bus");
        return Attach::full;
    }
    cursor_ = s->head();
    head_seen_ = cursor_;
    unreadable_since_ = 0;
    sampler_.emplace(*s);
    last_question_ = -1;
    planned_wake_ = 0;
    last_cycle_end_ = previous_cycle_end_ = 0;
    producers_valid_ = false;
    published_until_ = 0;
    checked_ = monotonic_ns();
    const bool linked = chip_.with_station([&](Station& st) {
        if (stop_)
            return false;
        {
            std::lock_guard<std::mutex> lock(segment_mu_);
            segment_ = s;
            slot_ = slot;
        }
        s->set_silenced(slot, st.transmitter_silenced());
        st.set_unplugged(false, monotonic_ns());
        st.set_link(this, static_cast<int16_t>(slot));
        return true;
    });
    if (!linked) {
        sampler_.reset();
        s->leave(slot);
        return Attach::off;
    }
    if (!reported_.empty())
        report("segment " + shown + " joined");
    return Attach::joined;
}

// The segment is lost: the station leaves it as a board unplugged from the cable.
void BusPort::detach()
{
    report("segment " + shown_name() + " lost (" + segment_->lost_reason() +
           "); the station leaves it");
    losses_.fetch_add(1);
    corrupt_.fetch_add(segment_->corrupt());
    std::shared_ptr<Segment> old;
    int slot = -1;
    chip_.with_station([&](Station& st) {
        st.set_link(nullptr, -1);
        st.set_unplugged(true, monotonic_ns());
        std::lock_guard<std::mutex> lock(segment_mu_);
        old = std::move(segment_);
        slot = std::exchange(slot_, -1);
    });
    sampler_.reset();  // its answers are on the segment left
    old->leave(slot);
}

// Keeps how late a clock wake-up came and sets again, from the lateness
// kept, how far ahead of an end of cycle the thread wakes.
void BusPort::note_lateness(int64_t late)
{
    lateness_[lateness_next_++ % lateness_.size()] = late;
    std::array<int64_t, kLatenessKept> sorted = lateness_;
    auto kept_but = [&](size_t outliers) {
        std::nth_element(sorted.begin(), sorted.end() - 1 - outliers, sorted.end());
        return *(sorted.end() - 1 - outliers) + kSpinMarginNs;
    };
    spin_ahead_ = std::clamp(kept_but(kSpinOutliers), kSpinMinNs, kSpinMaxNs);
    arbiter_spin_ahead_ = std::clamp(kept_but(kArbiterSpinOutliers), kSpinMinNs, kArbiterSpinMaxNs);
}

// Takes every entry whose bus time has come; returns when the next one is due.
int64_t BusPort::receive(int64_t now)
{
    if (planned_wake_ != 0) {
        // woken by the clock for an end of cycle: how late (woken before, the plan is made again)
        if (now >= planned_wake_)
            note_lateness(now - planned_wake_);
        planned_wake_ = 0;
    }
    const uint64_t head = segment_->head();
    if (head < cursor_) {
        segment_->count_corrupt();  // the head went back: a peer's write
        cursor_ = head;
    }
    head_seen_ = head;
    cycle_end_at_ = kNever;
    if (head - cursor_ > seg::kRing)
        skip_to(head - seg::kRing);
    std::vector<BusEntry>& due = due_;
    due.clear();
    int64_t next = kNever;
    while (cursor_ < head) {
        BusEntry e;
        if (!read_entry(cursor_, now, &e)) {
            if (unreadable_since_ != 0) {
                next = now + kRewriteRetryNs;  // its value is being sampled: read it again shortly
                break;
            }
            // overwritten while this station lagged (or out of range): go on from the oldest kept
            const uint64_t latest = segment_->head();
            skip_to(std::max(cursor_ + 1, latest > seg::kRing ? latest - seg::kRing : 0));
            continue;
        }
        if (e.end_ns > now && e.end_ns - now > kMaxAheadNs) {
            // no arbiter publishes this far ahead: skipped, not waited for
            segment_->count_corrupt();
            ++cursor_;
            continue;
        }
        if (e.end_ns > now) {
            const WakePlan wake = plan_wake(e.end_ns, head);
            const int64_t ahead = holds_arbiter() ? arbiter_spin_ahead_ : spin_ahead_;
            if (!wake.exact || wake.at - now > ahead) {
                next = wake.exact ? wake.at - ahead : wake.at;
                if (wake.exact)
                    planned_wake_ = next;
                if (wake.cycle_end)
                    cycle_end_at_ = wake.at;
                break;
            }
            // The end of cycle, or a value the host waits for, is met to the
            // microsecond: its last stretch is waited for on the clock.
            take(due);
            due.clear();
            while ((now = monotonic_ns()) < wake.at) {
            }
            continue;
        }
        if (e.kind == EntryKind::frame && e.control == frame_control::kRpDat && last_question_ == image::kIdSynchro) {
            previous_cycle_end_ = last_cycle_end_;
            last_cycle_end_ = e.end_ns;
            // before the line pulses: the work that follows may outlast the answers right behind it
            sampler_->sample_after_cycle_end(now, e.end_ns);
        }
        last_question_ = e.kind == EntryKind::frame && e.control == frame_control::kIdDat ? e.identifier() : -1;
        due.push_back(e);
        ++cursor_;
    }
    take(due);
    return next == kNever ? expected_cycle_end(now) : next;
}

// Caught up, the station would sleep until the arbiter's next publication
// woke it, and then again until the end of cycle that publication brings.
// It sleeps instead until it expects that end, one period after the last
// one: a publication whose first entry ends before that still wakes it, and
// one that comes later costs the wake-up it would have cost anyway.
int64_t BusPort::expected_cycle_end(int64_t now)
{
    const int64_t end = sim::expected_cycle_end(previous_cycle_end_, last_cycle_end_, now, kMaxAheadNs);
    const int64_t ahead = holds_arbiter() ? arbiter_spin_ahead_ : spin_ahead_;
    if (end == kNever || end - ahead <= now)
        return kNever;
    planned_wake_ = end - ahead;
    return planned_wake_;
}

// The entry at position; an entry the arbiter is sampling a value into is
// read again for a few microseconds, and again at later passes until
// kRewriteGiveUpNs (an arbiter killed in the middle leaves it unreadable).
// false with unreadable_since_ set: read it again later.
bool BusPort::read_entry(uint64_t position, int64_t now, BusEntry* e)
{
    const int64_t spin_until = now + kRewriteSpinNs;
    for (;;) {
        if (segment_->read(position, e)) {
            unreadable_since_ = 0;
            return true;
        }
        if (!segment_->rewriting(position))
            break;  // overwritten, or fields out of range: skipped
        if (monotonic_ns() >= spin_until) {
            if (unreadable_since_ == 0)
                unreadable_since_ = now;
            if (now - unreadable_since_ < kRewriteGiveUpNs)
                return false;
            break;
        }
    }
    unreadable_since_ = 0;
    return false;
}

// Entries lost to a lag of more than the ring are counted.
void BusPort::skip_to(uint64_t position)
{
    lagged_.fetch_add(static_cast<uint32_t>(position - cursor_), std::memory_order_relaxed);
    cursor_ = position;
}

// When to take the entries from the next one on (`plan_wake` in bus_wake_plan.h).
WakePlan BusPort::plan_wake(int64_t first_end, uint64_t head) const
{
    return sim::plan_wake(first_end, last_question_, slot_, awaited_, [&](size_t k, BusEntry* e) {
        return cursor_ + k < head && segment_->read(cursor_ + k, e);
    });
}

// Hands entries to the station and pulses the end-of-cycle line when one ended a cycle.
void BusPort::take(const std::vector<BusEntry>& entries)
{
    if (entries.empty())
        return;
    bool end_of_cycle = false;
    chip_.with_station([&](Station& s) {
        for (const BusEntry& e : entries)
            s.receive(e, &end_of_cycle);
    });
    if (!end_of_cycle)
        return;
    const int64_t at = monotonic_ns();
    if (end_of_cycle_)
        end_of_cycle_();
    std::lock_guard<std::mutex> lock(pulses_mu_);
    if (pulses_.size() < kPulsesKept)
        pulses_.push_back(at);
    else
        pulses_[pulses_next_ % kPulsesKept] = at;
    ++pulses_next_;
}

int64_t BusPort::keepalive() const
{
    const int64_t shortest = segment_->shortest_election(slot_);
    if (shortest == kNever)
        return kKeepaliveMaxNs;
    return std::clamp(shortest / 2, kKeepaliveMinNs, kKeepaliveMaxNs);
}

// A starting or idle arbiter: takes over once the medium has been silent for
// its election time (a starting one also waits its start time first).
int64_t BusPort::campaign(Station& station, const Station::Candidacy& c, int64_t now)
{
    segment_->set_candidate(slot_, c.election_ns);
    const int32_t active = segment_->active();
    const int64_t announced = segment_->busy_until();
    // the times below are sums: an announcement out of any range is bounded first
    const int64_t busy = std::clamp<int64_t>(announced, 0, now + kMaxAnnouncedNs);
    if (active >= 0 && active != slot_) {
        if (now < busy + c.election_ns) {
            station.arbiter_heard();
            return busy + c.election_ns;
        }
        const int64_t stalled = busy + std::max(c.election_ns, kStallGraceNs);
        if (now < stalled && segment_->alive(active))
            return std::min(now + kStallRecheckNs, stalled);
    }
    const int64_t since = c.state == BaState::starting ? c.since + c.start_ns : 0;
    const int64_t due = std::max(since, busy) + c.election_ns;
    if (now < due)
        return due;
    Segment::Locked locked(*segment_);
    if (!locked.held())
        return now;  // the segment is lost
    if (locked.active() != active || locked.busy_until() != announced)
        return now;  // the medium changed meanwhile: look again
    epoch_ = locked.claim(slot_, now);
    station.activate(now);
    return now;
}

int64_t BusPort::arbitrate(int64_t now)
{
    frames_.clear();
    rebuilt_ = false;
    Arbiter::Step step;
    bool running = false;
    const int64_t next = chip_.with_station([&](Station& s) -> int64_t {
        if (segment_->lost())
            return now;  // what it holds is not the medium any more: the station leaves it first
        const Station::Candidacy c = s.candidacy();
        switch (c.state) {
        case BaState::stopped:
            segment_->set_candidate(slot_, 0);
            return kNever;
        case BaState::starting:
        case BaState::idle:
            if (!c.online) {
                segment_->set_candidate(slot_, 0);
                return kNever;
            }
            return campaign(s, c, now);
        case BaState::active:
            break;
        }
        if (!holds_arbiter()) {
            if (!segment_->lost())
                s.deposed();
            return now;
        }
        // Composed and published under the segment lock: what the arbiter
        // takes from the stations' channels and lists goes on the medium.
        Segment::Locked locked(*segment_);
        if (!locked.held())
            return now;  // the segment is lost
        if (locked.active() != slot_ || locked.epoch() != epoch_.load())
            return now;  // deposed meanwhile
        composing_ = &locked;
        sampler_->discard();
        step = s.run_arbiter(now, now + kLookaheadNs, *this, frames_);
        composing_ = nullptr;
        running = step.outcome == Arbiter::Outcome::running;
        if (!running) {
            sampler_->discard();
            return now;
        }
        // where the entries went, from the head the publication used (a peer may move it)
        sampler_->published(locked.append(frames_), frames_);
        locked.announce(step.waits ? now + keepalive() : step.busy_until);
        if (!frames_.empty())
            published_until_ = std::max(published_until_.load(), frames_.back().end_ns);
        return now;
    });
    if (!running)
        return next;

    const int64_t busy = step.waits ? now + keepalive() : step.busy_until;
    if (!frames_.empty())
        segment_->wake_sleeping_past(slot_, frames_.front().end_ns);
    check_liveness(now);
    if (step.waits)
        return std::min(step.next_ns, busy - keepalive() / 2);
    return step.exact ? step.next_ns : step.next_ns - kLookaheadNs;
}

// ---------------------------------------------------------------- answers

void BusPort::check_liveness(int64_t now)
{
    if (now - liveness_checked_ < kLivenessPeriodNs)
        return;
    liveness_checked_ = now;
    for (int i = 0; i < static_cast<int>(seg::kSlots); ++i)
        if (i != slot_)
            segment_->alive(i);
}

void BusPort::rebuild_producers()
{
    producers_.clear();
    producers_generation_ = segment_->generation();
    producers_valid_ = true;
    producers_complete_ = true;
    for (int i = 0; i < static_cast<int>(seg::kSlots); ++i) {
        if (!segment_->alive(i))
            continue;
        const uint32_t n = segment_->produced_count(i);
        for (uint32_t j = 0; j < n; ++j) {
            ProducedVar v;
            if (segment_->read_value(i, j, &v))
                producers_.emplace(v.identifier, std::make_pair(i, static_cast<size_t>(j)));
            else
                producers_complete_ = false;  // a value left mid-write: looked at again next burst
        }
    }
}

bool BusPort::answer(uint16_t identifier, int64_t at, BusEntry* answer)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        // rebuilt at most once a burst, however often the generation moves
        const bool stale =
            !producers_valid_ || !producers_complete_ || producers_generation_ != segment_->generation();
        if (stale && !rebuilt_) {
            rebuild_producers();
            rebuilt_ = true;
        } else if (!producers_valid_) {
            return false;
        }
        const auto it = producers_.find(identifier);
        if (it == producers_.end())
            return false;
        const auto [slot, index] = it->second;
        const uint32_t version = segment_->value_version(slot, index);
        ProducedVar v;
        if (!segment_->read_value(slot, index, &v) || v.identifier != identifier) {
            producers_valid_ = false;  // the table changed under the directory
            continue;
        }
        if (segment_->silenced(slot) || segment_->take_drop(identifier))
            return false;
        compose_answer(v, at, answer);
        sampler_->composed(slot, index, identifier, version, at);
        answer->source = static_cast<int16_t>(slot);
        answer->subscriber = segment_->subscriber(slot);
        // the requests the producer's answer carries
        PendingFrame waiting;
        uint16_t id = 0;
        if (v.msg_request && segment_->oldest_frame(slot, 0, &waiting))
            answer->flags |= kEntryMsgRequest;
        if (v.aper_request &&
            (segment_->aperiodic_list(slot, kUrgentList, &id, 1) > 0 ||
             segment_->aperiodic_list(slot, kNormalList, &id, 1) > 0))
            answer->flags |= kEntryAperRequest;
        return true;
    }
    return false;
}

// A silenced transmitter sends no frame.
bool BusPort::oldest_frame(int slot, unsigned channel, PendingFrame* out)
{
    return !segment_->silenced(slot) && segment_->oldest_frame(slot, channel, out);
}

bool BusPort::message_channel(uint16_t identifier, int* slot, unsigned* channel)
{
    PendingFrame f;
    for (int i = 0; i < static_cast<int>(seg::kSlots); ++i) {
        const unsigned c = segment_->channel_of(i, identifier);
        if (c != 0 && oldest_frame(i, c, &f)) {
            *slot = i;
            *channel = c;
            return true;
        }
    }
    return false;
}

void BusPort::take_frame(int slot, unsigned channel)
{
    segment_->take_frame(slot, channel);
}

// Every other station that serves the destination segment and receives the
// destination identifier, with a block of its reception FIFO reserved.
uint64_t BusPort::reserve_receivers(const PendingFrame& frame)
{
    return reserve_receivers(*segment_, frame);
}

uint64_t BusPort::reserve_receivers(Segment& on, const PendingFrame& frame)
{
    const uint16_t destination = static_cast<uint16_t>(frame.data[2] << 8 | frame.data[3]);
    const uint8_t segment = frame.data[4];
    uint64_t mask = 0;
    for (int i = 0; i < static_cast<int>(seg::kSlots); ++i)
        if (i != frame.slot && on.receives(i, destination, segment) && on.reserve_block(i))
            mask |= uint64_t{1} << i;
    return mask;
}

bool BusPort::drop_ack()
{
    return segment_->take_ack_drop();
}

unsigned BusPort::repeats(int slot)
{
    return segment_->repeats(slot);
}

uint16_t BusPort::subscriber_of(int slot)
{
    return segment_->subscriber(slot);
}

size_t BusPort::aperiodic_list(int slot, unsigned list, uint16_t* ids, size_t max)
{
    return segment_->aperiodic_list(slot, list, ids, max);
}

void BusPort::take_aperiodic(int slot, unsigned list, size_t n)
{
    segment_->take_aperiodic(slot, list, n);
}

}  // namespace sim
