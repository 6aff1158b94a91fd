/*
 * Walks the medium's ring with a cursor, next_, and sorts what it passes into values per
 * identifier and message frames. Each poll() checks the segment, then reads up to the head,
 * pairing a question with the answer right after it through question_, which lasts between polls.
 * The queries see only what earlier polls took.
 */
#include "sim/bus_tap.h"

#include <algorithm>
#include <cstring>

#include "sim/bus_port.h"
#include "sim/bus_segment.h"

namespace sim {

BusTap::BusTap(const std::string& segment)
    : segment_(sim::Segment::open(segment, sim::Segment::Missing::refuse))
    , next_(segment_->head())
{
}

BusTap::~BusTap() = default;

bool BusTap::lost()
{
    // The full check runs at most once per period; between checks the segment's last known state
    // is returned.
    if (monotonic_ns() - checked_ >= BusPort::kCheckPeriodNs) {
        checked_ = monotonic_ns();
        segment_->check(-1);
    }
    return segment_->lost();
}

std::string BusTap::lost_reason() const
{
    return segment_->lost_reason();
}

void BusTap::poll()
{
    if (lost())
        return;
    const uint64_t head = segment_->head();
    if (head < next_)
        next_ = head;  // the head went back: a peer's write
    // The ring holds 1024 entries: with next_ at 100 and head at 1500, 376 count as missed and
    // reading resumes at 476.
    if (head - next_ > sim::seg::kRing) {
        missed_ += head - next_ - sim::seg::kRing;
        next_ = head - sim::seg::kRing;
    }
    const int64_t now = monotonic_ns();
    for (; next_ < head; ++next_) {
        sim::BusEntry e;
        if (!segment_->read(next_, &e)) {
            if (segment_->rewriting(next_)) {
                // a value is being sampled into it: taken at a later poll, unless its writer died meanwhile
                if (unreadable_since_ == 0)
                    unreadable_since_ = now;
                // Leaving next_ in place makes the next poll retry this entry; past the limit it
                // is skipped, so the cursor cannot stall.
                if (now - unreadable_since_ < BusPort::kRewriteGiveUpNs)
                    break;
            }
            unreadable_since_ = 0;
            ++missed_;
            // The skipped entry may have been a question, so a following answer must not be filed
            // under the older one.
            question_ = -1;
            continue;
        }
        unreadable_since_ = 0;
        if (e.end_ns > now && e.end_ns - now > BusPort::kMaxAheadNs) {
            ++missed_;  // no arbiter publishes this far ahead: not waited for
            question_ = -1;
            continue;
        }
        // Heard at its end, as the stations take it (its value is sampled at its start).
        if (e.end_ns > now)
            break;
        if (e.kind != sim::EntryKind::frame) {
            question_ = -1;
        } else if (e.control == sim::frame_control::kIdDat && e.length >= sim::kIdentifierBytes) {
            question_ = e.identifier();
        } else if (e.control == sim::frame_control::kRpDat && question_ >= 0 && e.length >= sim::kRpDatHeader) {
            // The length byte comes from the medium, so it is capped by what the frame carries
            // after its header.
            const uint8_t n = std::min<uint8_t>(e.data[1], uint8_t(e.length - sim::kRpDatHeader));
            BusValue v;
            v.at_ns = e.end_ns;
            v.value.assign(e.data.begin() + sim::kRpDatHeader, e.data.begin() + sim::kRpDatHeader + n);
            values_[uint16_t(question_)].push_back(std::move(v));
            question_ = -1;
        } else {
            question_ = -1;
            if (e.control == sim::frame_control::kRpMsg)
                keep_frame(e);
        }
    }
}

void BusTap::keep_frame(const sim::BusEntry& e)
{
    // Erasing shifts the later frames, so a pointer from carrying() must not be kept across a
    // poll().
    if (frames_.size() >= kMaxFrames)
        frames_.erase(frames_.begin());
    BusFrame f;
    f.at_ns = e.end_ns;
    f.control = e.control;
    f.data.assign(e.data.begin(), e.data.begin() + std::min<size_t>(e.length, e.data.size()));
    frames_.push_back(std::move(f));
}

// An empty string matches the first frame that has data.
const BusFrame* BusTap::carrying(const std::string& bytes) const
{
    for (const BusFrame& f : frames_)
        if (std::search(f.data.begin(), f.data.end(), bytes.begin(), bytes.end()) != f.data.end())
            return &f;
    return nullptr;
}

const std::vector<BusValue>& BusTap::values(uint16_t identifier) const
{
    static const std::vector<BusValue> none;
    const auto it = values_.find(identifier);
    return it == values_.end() ? none : it->second;
}

std::vector<uint32_t> BusTap::counters(uint16_t identifier) const
{
    std::vector<uint32_t> out;
    for (const BusValue& v : values(identifier)) {
        uint32_t n = 0;
        // A value shorter than four bytes leaves the rest of n zero: bytes 05 01 give 261 on a
        // little-endian host.
        std::memcpy(&n, v.value.data(), std::min<size_t>(sizeof n, v.value.size()));
        out.push_back(n);
    }
    return out;
}

}  // namespace sim
