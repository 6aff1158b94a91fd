#include "sim/bus_sampler.h"

#include <limits>

#include "sim/bus_port.h"
#include "sim/bus_segment.h"

namespace sim {

ValueSampler::ValueSampler(Segment& segment)
    : segment_(segment)
{
}

void ValueSampler::composed(int slot, size_t index, uint16_t identifier, uint32_t version, int64_t at)
{
    composed_.push_back(Composed{slot, index, identifier, version, at});
}

void ValueSampler::discard()
{
    composed_.clear();
}

// The answers composed from produced variables, in the order of the run:
// each is the RP_DAT of its source that starts at its time.
void ValueSampler::published(uint64_t first, const std::vector<BusEntry>& entries)
{
    size_t next = 0;
    for (size_t k = 0; k < entries.size() && next < composed_.size(); ++k) {
        const BusEntry& e = entries[k];
        const Composed& c = composed_[next];
        if (e.kind != EntryKind::frame || e.control != frame_control::kRpDat || e.start_ns != c.at ||
            e.source != c.slot)
            continue;
        if (pending_.size() >= kMaxPending)
            pending_.pop_front();
        pending_.push_back(Pending{first + k, c, e.length, e.end_ns});
        ++next;
    }
    composed_.clear();
}

int64_t ValueSampler::sample(int64_t now, int64_t not_after)
{
    const int64_t horizon = now + kAheadNs;  // bounds the wait on the clock of one call
    while (!pending_.empty() && pending_.front().answer.at <= horizon) {
        Pending& p = pending_.front();
        if (p.end_ns > now && written_since(p)) {
            if (p.answer.at > not_after)
                return not_after;  // sampled once the end of cycle is met
            while ((now = monotonic_ns()) < p.answer.at) {
            }
            if (p.end_ns > now)
                resample(p);
        }
        pending_.pop_front();
    }
    for (const Pending& p : pending_)
        if (written_since(p))
            return p.answer.at - kAheadNs;
    return std::numeric_limits<int64_t>::max();
}

void ValueSampler::sample_after_cycle_end(int64_t now, int64_t cycle_end)
{
    const int64_t until = cycle_end + kAheadNs;
    for (Pending& p : pending_) {
        if (p.answer.at > until)
            break;
        if (p.end_ns > now && written_since(p))
            resample(p);
    }
}

bool ValueSampler::written_since(const Pending& p) const
{
    return segment_.value_version(p.answer.slot, p.answer.index) != p.answer.version;
}

// The producer's value as it stands, composed as at the answer's start; left
// as it was when the producer's table changed since. The answer counts as
// composed from the version read, so only a later write samples it again.
void ValueSampler::resample(Pending& p)
{
    const uint32_t version = segment_.value_version(p.answer.slot, p.answer.index);
    ProducedVar v;
    if (!segment_.read_value(p.answer.slot, p.answer.index, &v) || v.identifier != p.answer.identifier)
        return;
    BusEntry answer;
    compose_answer(v, p.answer.at, &answer);
    if (answer.length == p.length && segment_.rewrite_data(p.position, answer, p.end_ns, monotonic_ns))
        p.answer.version = version;
}

namespace {

// An answer that the arbiter samples meanwhile is waited for, by one write
// for all its answers together, at most this long (a peer can leave an
// entry in the middle of a rewrite).
constexpr int64_t kRewriteWaitNs = 5000;

bool rewrite_before_start(Segment& segment, uint64_t position, const BusEntry& answer, int64_t give_up)
{
    do {
        if (segment.rewrite_data(position, answer, answer.start_ns, monotonic_ns))
            return true;
        if (!segment.rewriting(position))
            return false;  // overwritten, another length, or started
    } while (monotonic_ns() < give_up);
    return false;
}

}  // namespace

unsigned sample_own_answers(Segment& segment, int slot, const ProducedVar& var, int64_t now)
{
    const uint64_t head = segment.head();
    const int64_t give_up = now + kRewriteWaitNs;
    unsigned taken = 0;
    bool answer_after = false;  // the entry after the one looked at is an answer of this slot not started
    BusEntry e;
    BusEntry answer;
    for (uint64_t k = 1; k <= kOwnAnswersLooked && k <= head; ++k) {
        const uint64_t position = head - k;
        bool readable = segment.read(position, &e);
        // an answer the arbiter samples right now is read again once it is through, within the wait
        while (!readable && segment.rewriting(position) && monotonic_ns() < give_up)
            readable = segment.read(position, &e);
        if (!readable) {
            answer_after = false;  // overwritten or damaged: not an answer to take
            continue;
        }
        // the question of an answer that has not started may be on the medium already
        if (answer_after && e.kind == EntryKind::frame && e.control == frame_control::kIdDat &&
            e.identifier() == var.identifier) {
            BusEntry composed;
            compose_answer(var, answer.start_ns, &composed);
            composed.start_ns = answer.start_ns;
            if (composed.length == answer.length && rewrite_before_start(segment, position + 1, composed, give_up))
                ++taken;
        }
        if (e.start_ns <= now)
            break;
        answer_after = e.kind == EntryKind::frame && e.control == frame_control::kRpDat && e.source == slot;
        if (answer_after)
            answer = e;
    }
    return taken;
}

}  // namespace sim
