/*
 * Plays one simulated station: it keeps the chip's memory image, the shared link and the arbiter
 * in step. Descriptors in memory are turned into tables by refresh(), which works only when dirty_
 * is set, so whatever alters the image has to set that flag before the next use. Host calls write
 * values and frames into memory and hand them to the link; entries coming back from the medium
 * pass through receive(), which pairs each answer with the last question heard, stores it and
 * posts events. The arbiter moves between stopped, starting, idle and active, and runs only while
 * active. A station may have no link, in which case slot_ is -1 and only the memory side does its
 * work.
 */
#include "sim/fipcode_station.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sim/fipcode_status.h"

namespace sim {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

using fipstatus::kNotConsuming;
using fipstatus::kNotReceived;
using fipstatus::kOk;
using fipstatus::kPrompt;

// Event codes.
constexpr uint16_t kEvtSendVar = 0x0100;
constexpr uint16_t kEvtReceiveVar = 0x0200;
constexpr uint16_t kEvtBaActive = 0x0400;
constexpr uint16_t kEvtBaStopTimeout = 0x0401;
constexpr uint16_t kEvtBaStopAnomaly = 0x0402;
constexpr uint16_t kEvtBaStopUser = 0x0404;
constexpr uint16_t kEvtBaIdle = 0x0408;

// Medium words.
constexpr size_t kOkChannel1 = 0;
// Base index of the error counters: receive() adds the channel number, so the two channels count
// errors in words 2 and 3 and good frames in words 0 and 1.
constexpr size_t kErrorChannel1 = 2;
constexpr size_t kNoEcho = 4;
constexpr size_t kMacrocycleWord = 7;
constexpr size_t kBaStatusWord = 8;
constexpr size_t kFieldualWord = 9;
// One bit per channel; medium() clears bit 0 for noise on the first channel and bit 1 for the
// second, so noise on the first alone gives 2.
constexpr uint16_t kBothChannelsActive = 0x0003;

// 64 words of two bytes make 128 bytes, the bound for a value together with its header.
constexpr uint32_t kPageBytes = image::kPageWords * 2;
constexpr uint16_t kMaxSubscriber = 255;
constexpr size_t kPresentListValue = 68;

}  // namespace

// The status byte is worked out at the moment of the answer, not at the write, so a value goes
// stale without anyone touching it. With a period of 10 slots of 500 us, a value written at 0 is
// still fresh at exactly 5 ms; after that only the written bit remains. A variable never written
// answers with status 0.
void compose_answer(const ProducedVar& var, int64_t at, BusEntry* answer)
{
    answer->control = frame_control::kRpDat;
    answer->flags = var.refreshed ? kEntryStatusByte : 0;
    std::copy(var.body.begin(), var.body.begin() + var.length, answer->data.begin());
    answer->length = var.length;
    if (var.refreshed) {
        uint8_t status = var.written ? refresh_bits::kWritten : 0;
        if (var.written && at <= var.fresh_until)
            status |= refresh_bits::kFresh;
        answer->data[answer->length++] = status;
    }
}

// The arbiter's own productions, 0x9002 and 0x9003, before the others.
class Station::OwnAnswers : public AnswerSource {
public:
    OwnAnswers(Station& station, AnswerSource& segment)
        : station_(station)
        , segment_(segment)
    {
    }
    bool answer(uint16_t identifier, int64_t at, BusEntry* answer) override
    {
        // These two identifiers stop here: when own_answer() returns false the segment is not
        // asked either, and the question stays unanswered.
        if (identifier == image::kIdPresentList || identifier == image::kIdSynchro)
            return station_.own_answer(identifier, answer);
        return segment_.answer(identifier, at, answer);
    }
    bool oldest_frame(int slot, unsigned channel, PendingFrame* out) override
    {
        return segment_.oldest_frame(slot, channel, out);
    }
    bool message_channel(uint16_t identifier, int* slot, unsigned* channel) override
    {
        return segment_.message_channel(identifier, slot, channel);
    }
    void take_frame(int slot, unsigned channel) override { segment_.take_frame(slot, channel); }
    uint64_t reserve_receivers(const PendingFrame& frame) override { return segment_.reserve_receivers(frame); }
    bool drop_ack() override { return segment_.drop_ack(); }
    unsigned repeats(int slot) override { return segment_.repeats(slot); }
    uint16_t subscriber_of(int slot) override { return segment_.subscriber_of(slot); }
    size_t aperiodic_list(int slot, unsigned list, uint16_t* ids, size_t max) override
    {
        return segment_.aperiodic_list(slot, list, ids, max);
    }
    void take_aperiodic(int slot, unsigned list, size_t n) override { segment_.take_aperiodic(slot, list, n); }

private:
    Station& station_;
    AnswerSource& segment_;
};

// msg_ works on the same memory vector as mem_, so FIFO blocks and descriptors are seen by both
// without copying. The vector has to outlive the station.
Station::Station(std::vector<uint16_t>& memory, EventPoster post)
    : mem_(memory)
    , post_(std::move(post))
    , msg_(memory)
{
}

// Slot -1 marks a station without link, and the bus side tests for it before comparing sources or
// shifting by the slot. A station already online publishes at once, since the new link knows
// nothing of its tables.
void Station::set_link(StationLink* link, int16_t slot)
{
    link_ = link;
    slot_ = link ? slot : int16_t{-1};
    if (link_ && online_)
        publish_table();
}

// ---------------------------------------------------------------- image

void Station::refresh()
{
    if (!dirty_)
        return;
    // Cleared before the tables are rebuilt; a later memory_written() sets it again and forces
    // another pass.
    dirty_ = false;
    const MemoryView mem = view();
    timing_ = bus_timing(mem);
    ids_ = id_directory(mem);
    // Values above 255 are capped, because the presence map has one bit for each subscriber from 0
    // to 255.
    subscriber_ = std::min<uint16_t>(mem.net(image::net::kBaSubscriber), kMaxSubscriber);

    // Whether a variable was written, and until when it is fresh, is not in the memory image. It
    // is saved by key before the table is dropped and put back below, so a change of the image
    // does not make written values look unwritten.
    for (const ProducedVar& v : produced_)
        produced_state_[v.key] = v;
    produced_.clear();
    produced_index_.clear();
    consumer_identifier_.clear();
    // emplace keeps the first entry, and ids_ is walked in ascending order, so a key consumed
    // under several identifiers maps to the lowest one.
    for (const auto& [id, e] : ids_)
        for (uint16_t key : e.consumed)
            consumer_identifier_.emplace(key, id);
    for (const auto& [id, e] : ids_) {
        VarDesc d;
        if (e.produced < 0 || !read_descriptor(mem, static_cast<uint16_t>(e.produced), &d))
            continue;
        const unsigned status = d.refreshed() ? 1 : 0;
        // A refreshed variable needs a code of at least 1, for its status byte. Entries that fail
        // here are left out of the table, so write_var() still fills their page but publishes
        // nothing.
        if (d.code < status || d.code - status > kMaxVarValue || d.value_page >= image::kPages)
            continue;
        ProducedVar v;
        v.identifier = id;
        v.key = d.key;
        v.refreshed = d.refreshed();
        v.msg_request = (d.var_type & image::kVarTypeMessages) != 0;
        v.aper_request = (d.var_type & image::kVarTypeAperiodic) != 0;
        auto kept = produced_state_.find(d.key);
        if (kept != produced_state_.end()) {
            v.written = kept->second.written;
            v.fresh_until = kept->second.fresh_until;
        }
        // The code counts the status byte, but the stored body does not: compose_answer() appends
        // it. A refreshed variable with code 9 keeps the header and 8 value bytes.
        v.length = static_cast<uint8_t>(kRpDatHeader + d.code - status);
        v.body[0] = d.pdu;
        v.body[1] = d.code;
        for (uint32_t i = kRpDatHeader; i < v.length; ++i)
            v.body[i] = page_byte(d.value_page, i);
        // The index is also the position handed to publish_value(), so it has to match the order
        // of the table last published to the link.
        produced_index_[d.key] = produced_.size();
        produced_.push_back(v);
    }
    tables_ = messaging_tables(mem, ids_);
    if (online_)
        publish_table();
}

// Offline, empty tables are published instead of nothing, so that the link drops what it held from
// before a reset.
void Station::publish_table()
{
    if (!link_)
        return;
    link_->publish_table(online_ ? produced_ : std::vector<ProducedVar>{}, subscriber_);
    // The permanent bit is masked off before comparing, so both 0x0200 and 0x8200 count as a
    // reception event.
    link_->publish_messaging(online_ ? tables_ : MessagingTables{});
    // what raises an event of the host as it is heard
    auto raises = [this](int key, uint16_t kind) {
        VarDesc d;
        return key >= 0 && read_descriptor(view(), static_cast<uint16_t>(key), &d) &&
            (d.config_evt & ~image::kEventPermanent) == kind;
    };
    // The identifiers at whose frames the host expects an event: a consumed variable with a
    // reception event, or the produced one with a send event.
    std::vector<uint16_t> awaited;
    for (const auto& [id, e] : ids_) {
        const bool consumed = std::any_of(e.consumed.begin(), e.consumed.end(),
                                          [&](uint16_t key) { return raises(key, kEvtReceiveVar); });
        if (online_ && (consumed || raises(e.produced, kEvtSendVar)))
            awaited.push_back(id);
    }
    link_->publish_awaited(awaited);
}

// Bytes lie high byte first in each word. Byte 3 of page 128 is the low byte of word 128 x 64 + 1
// = 0x2001.
uint8_t Station::page_byte(uint16_t page, uint32_t index) const
{
    const uint16_t w = mem_[page * image::kPageWords + index / 2];
    return static_cast<uint8_t>(index % 2 == 0 ? w >> 8 : w & 0xFF);
}

void Station::set_page_byte(uint16_t page, uint32_t index, uint8_t value)
{
    uint16_t& w = mem_[page * image::kPageWords + index / 2];
    w = index % 2 == 0 ? static_cast<uint16_t>((w & 0x00FF) | value << 8) : static_cast<uint16_t>((w & 0xFF00) | value);
}

// ---------------------------------------------------------------- host side

void Station::circuit_start(int64_t now)
{
    circuit_start_ns_ = now;
}

void Station::validated(int64_t now)
{
    // Zero means that no start time was given; the time of validation then serves as the origin
    // for timer_us().
    if (circuit_start_ns_ == 0)
        circuit_start_ns_ = now;
    // Must come before the calls below: they publish real tables and grant reception credit only
    // when the station is online.
    online_ = true;
    dirty_ = true;
    refresh();
    restart_messaging();
    publish_table();
    if (link_)
        link_->wake();
}

// Every messaging FIFO and aperiodic list empty; the reception credit all
// the free blocks.
void Station::restart_messaging()
{
    // The FIFOs are emptied first, so that free_blocks() further down counts every block when the
    // credit is set.
    msg_.restart();
    own_ = OwnFrame{};
    aper_count_.fill(0);
    msg_question_ = rq_question_ = -1;
    if (!link_)
        return;
    // The link keeps its own queues of frames and requests. Without these purges it would still
    // send frames whose blocks no longer count as pending, and their Desc_FIFO would match nothing
    // at the end.
    for (unsigned c = 0; c < image::kMsgChannels; ++c)
        link_->purge_frames(c);
    link_->purge_aperiodic(kUrgentList);
    link_->purge_aperiodic(kNormalList);
    link_->set_credit(online_ ? msg_.free_blocks() : 0);
}

void Station::reset(int64_t now)
{
    // The arbiter role is given back while the state still says active; after the next assignment
    // nothing would show that it was held.
    if (ba_state_ == BaState::active && link_)
        link_->release_arbiter(now);
    ba_state_ = BaState::stopped;
    // Set before restart_messaging() and publish_table(), which then give a credit of 0 and empty
    // tables.
    online_ = false;
    dirty_ = true;
    circuit_start_ns_ = 0;
    // Both the table and the saved states have to go: refresh() copies whatever is left in
    // produced_ into produced_state_, which would bring written flags back after the reset.
    produced_.clear();
    produced_index_.clear();
    produced_state_.clear();
    rx_.clear();
    question_ = -1;
    restart_messaging();
    medium_counters_.fill(0);
    present_now_.fill(0);
    present_before_.fill(0);
    counters_ = StationCounters{};
    publish_table();
}

void Station::memory_written()
{
    dirty_ = true;
}

// Length the host has to supply, without the status byte that the chip adds: a refreshed variable
// with code 9 takes 8 bytes. It reads the descriptor straight from memory, so it needs no
// refresh().
bool Station::produced_length(uint16_t key, uint16_t* length)
{
    VarDesc d;
    if (!read_descriptor(view(), key, &d) || !d.produced())
        return false;
    const uint16_t status = d.refreshed() ? 1 : 0;
    if (d.code < status)
        return false;
    *length = static_cast<uint16_t>(d.code - status);
    return true;
}

void Station::write_var(uint16_t key, const std::vector<uint8_t>& value, int64_t now)
{
    refresh();
    VarDesc d;
    if (!read_descriptor(view(), key, &d) || !d.produced() || d.value_page >= image::kPages)
        return;
    // Bytes beyond the page are cut off. A value shorter than the variable leaves the older bytes
    // behind it in place, and they are sent with it.
    const size_t n = std::min<size_t>(value.size(), kPageBytes - kRpDatHeader);
    set_page_byte(d.value_page, 0, d.pdu);
    set_page_byte(d.value_page, 1, d.code);
    for (size_t i = 0; i < n; ++i)
        set_page_byte(d.value_page, static_cast<uint32_t>(kRpDatHeader + i), value[i]);
    auto it = produced_index_.find(key);
    if (it == produced_index_.end())
        return;
    ProducedVar& v = produced_[it->second];
    v.written = true;
    const auto id = ids_.find(v.identifier);
    const uint16_t period = id == ids_.end() ? 0 : id->second.production_period;
    // With no production period the value never expires. Otherwise the period counts from this
    // write: 10 slots of 500 us keep it fresh for 5 ms.
    v.fresh_until = period == 0 ? kNever : now + timing_.slots(period);
    for (uint32_t i = kRpDatHeader; i < v.length; ++i)
        v.body[i] = page_byte(d.value_page, i);
    if (link_ && online_)
        link_->publish_value(it->second, v);
}

// Checks run from the descriptor to the reception: a key that is not consumed gives kNotConsuming,
// one without a stored frame kNotReceived. Neither touches *out. Reading does not use up the
// value, so a second read returns it again.
uint8_t Station::read_var(VarRead kind, uint16_t key, int64_t now, std::vector<uint8_t>* out)
{
    refresh();
    VarDesc d;
    if (!read_descriptor(view(), key, &d) || !d.consumed() || d.value_page >= image::kPages)
        return kNotConsuming;
    // the host waits for this value: the bus thread takes its frames as they end
    const auto consumer = consumer_identifier_.find(key);
    if (link_ && consumer != consumer_identifier_.end())
        link_->awaited(consumer->second);
    const auto it = rx_.find(key);
    if (it == rx_.end() || !it->second.received)
        return kNotReceived;
    const Reception& r = it->second;
    const uint8_t n = page_byte(d.value_page, 1);
    std::vector<uint8_t> value;
    for (uint32_t i = 0; i < n; ++i)
        value.push_back(page_byte(d.value_page, kRpDatHeader + i));
    // A question that went unanswered makes the last value stale. Only the copy for the host loses
    // its fresh bit; the page keeps the status byte as received.
    if (r.has_status && r.stale && !value.empty())
        value.back() = static_cast<uint8_t>(value.back() & ~refresh_bits::kFresh);
    // Prompt needs a consumption period, an answer to the latest question and an age within that
    // period, the limit included.
    const bool prompt = d.timed_consumer() && !r.stale && now - r.end_ns <= timing_.slots(d.consumption_period);

    out->clear();
    if (kind == VarRead::time) {
        // Age in whole slots, held within 0 to 65535 and sent low byte first. With slots of 500
        // us, an age of 3.2 ms gives 6, sent as 06 00. Without a valid slot time it is 0.
        const int64_t slots = timing_.slot_ns > 0 ? (now - r.end_ns) / timing_.slot_ns : 0;
        const uint16_t count = static_cast<uint16_t>(std::clamp<int64_t>(slots, 0, 0xFFFF));
        out->push_back(static_cast<uint8_t>(count & 0xFF));
        out->push_back(static_cast<uint8_t>(count >> 8));
        if (d.time_variable() && r.has_status && !value.empty()) {
            // the data, the stamp as two words each high byte first (low word first), the status
            const uint8_t status = value.back();
            // The status byte is lifted off and put back so that it stays last. A stamp of
            // 0x12345678 is inserted as 56 78 12 34.
            value.pop_back();
            value.push_back(static_cast<uint8_t>(r.stamp >> 8));
            value.push_back(static_cast<uint8_t>(r.stamp));
            value.push_back(static_cast<uint8_t>(r.stamp >> 24));
            value.push_back(static_cast<uint8_t>(r.stamp >> 16));
            value.push_back(status);
        }
    }
    out->push_back(page_byte(d.value_page, 0));
    // The length is taken from the value as built, so it includes the four bytes of an inserted
    // stamp: 9 bytes on the page are announced as 13.
    out->push_back(static_cast<uint8_t>(value.size()));
    out->insert(out->end(), value.begin(), value.end());
    return prompt ? kPrompt : kOk;
}

// Joins the cycle under way with the one before. Without the earlier map the list would look
// nearly empty just after each end of cycle.
std::array<uint8_t, 32> Station::present_map() const
{
    std::array<uint8_t, 32> map{};
    for (size_t i = 0; i < map.size(); ++i)
        map[i] = static_cast<uint8_t>(present_now_[i] | present_before_[i]);
    return map;
}

std::vector<uint8_t> Station::present_list() const
{
    std::vector<uint8_t> list(kPresentBytes, 0);
    VarDesc d;
    list[0] = read_descriptor(view(), image::kKeyConsumed9002, &d) ? d.pdu : 0;
    list[1] = static_cast<uint8_t>(kPresentListValue);
    const auto map = present_map();
    std::copy(map.begin(), map.end(), list.begin() + kRpDatHeader);
    return list;
}

std::array<uint16_t, Station::kMediumWords> Station::medium(int64_t now) const
{
    std::array<uint16_t, kMediumWords> w{};
    std::copy(medium_counters_.begin(), medium_counters_.end(), w.begin());
    uint16_t status = ba_status::kStopped;
    uint16_t program = program_;
    switch (ba_state_) {
    case BaState::stopped:
        program = 0;
        break;
    case BaState::starting:
        status = ba_status::kStarting;
        break;
    case BaState::idle:
        status = ba_status::kIdle;
        break;
    case BaState::active:
        // The link has the last word: when it no longer says that this station holds the arbiter
        // role, idle is reported even before deposed() has changed the state.
        status = link_ && link_->holds_arbiter() ? arbiter_.status_at(now) : ba_status::kIdle;
        program = arbiter_.program();
        break;
    }
    w[kMacrocycleWord] = program;
    w[kBaStatusWord] = status;
    w[kFieldualWord] = unplugged_ ? 0
                                  : static_cast<uint16_t>(kBothChannelsActive & ~(noise_[0] ? 1 : 0) &
                                                          ~(noise_[1] ? 2 : 0));
    return w;
}

void Station::set_unplugged(bool unplugged, int64_t now)
{
    if (unplugged == unplugged_)
        return;
    unplugged_ = unplugged;
    // Forgets the open question, so an answer heard after a change of plug state cannot be taken
    // for an answer to a question from before it.
    question_ = -1;
    if (unplugged && ba_state_ == BaState::active) {
        ++medium_counters_[kNoEcho];
        stop_arbiter(kEvtBaStopAnomaly, now);
    }
}

void Station::set_noise(unsigned channel, bool on)
{
    if (channel < 2)
        noise_[channel] = on;
}

// ---------------------------------------------------------------- bus arbitrator commands

// The commands check nothing: a program that cannot run stops the arbiter
// with an anomaly once it runs.
uint8_t Station::start_ba(uint16_t program, int64_t now)
{
    // Starting an arbiter that is starting, idle or active only changes its program; its state and
    // waiting time are left alone.
    if (ba_state_ != BaState::stopped)
        return change_macrocycle(program);
    program_ = program;
    // No event is posted yet. The station becomes active through activate(), or idle through
    // arbiter_heard(), and each of those posts its own event.
    ba_state_ = BaState::starting;
    ba_since_ = now;
    if (link_)
        link_->wake();
    return kOk;
}

uint8_t Station::stop_ba(int64_t now)
{
    if (ba_state_ == BaState::stopped)
        return kOk;
    if (ba_state_ == BaState::active && link_)
        link_->release_arbiter(now);
    ba_state_ = BaState::stopped;
    // Posted only when there was something to stop; a stop command on a stopped arbiter also
    // answers kOk but stays silent.
    post_(kEvtBaStopUser, program_);
    if (link_)
        link_->wake();
    return kOk;
}

uint8_t Station::change_macrocycle(uint16_t program)
{
    // Kept in every state, so an idle or starting station later begins with the new program; an
    // active arbiter is told as well.
    program_ = program;
    if (ba_state_ == BaState::active)
        arbiter_.change(program);
    return kOk;
}

uint8_t Station::continue_ba()
{
    if (ba_state_ == BaState::active) {
        arbiter_.release_pend();
        if (link_)
            link_->wake();
    }
    return kOk;
}

uint8_t Station::synchro_ba()
{
    if (ba_state_ == BaState::active) {
        arbiter_.release_sync();
        if (link_)
            link_->wake();
    }
    return kOk;
}

// Ten bytes, the words 36 to 40 of the network configuration block, each high byte first.
void Station::change_param(const std::vector<uint8_t>& bytes)
{
    // Only whole words are written: with 5 bytes two words change and the odd byte is ignored.
    // Bytes 01 2C store 0x012C.
    for (size_t i = 0; i < image::net::kBaParamWords && 2 * i + 1 < bytes.size(); ++i)
        mem_[image::kNetworkConf + image::net::kBaSubscriber + i] =
            static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The first of these words is the subscriber number, which is cached and published, so the
    // tables have to be built again.
    dirty_ = true;
    if (link_)
        link_->wake();
}

// ---------------------------------------------------------------- messages and aperiodic requests

uint8_t Station::msg_room(uint16_t channel)
{
    refresh();
    return msg_.room(channel);
}

uint8_t Station::write_msg(uint16_t channel, const std::vector<uint8_t>& frame)
{
    refresh();
    uint16_t desc = 0;
    // The memory FIFO decides first. Its Desc_FIFO travels with the frame through the link and
    // returns as the tag with which finish_message() frees the block.
    const uint8_t status = msg_.write(channel, frame, &desc);
    if (status != kOk || !link_)
        return status;
    // on the medium: the control word and the bytes the length counts
    std::vector<uint8_t> bytes(frame.size() - 2);
    // The two length bytes between control word and data are dropped: a frame of 14 bytes with L =
    // 10 goes out as 12.
    std::copy(frame.begin(), frame.begin() + kMsgControlBytes, bytes.begin());
    std::copy(frame.begin() + kMsgControlBytes + 2, frame.end(), bytes.begin() + kMsgControlBytes);
    link_->queue_frame(channel, desc, bytes);
    return kOk;
}

uint8_t Station::read_msg(std::vector<uint8_t>* out)
{
    const uint8_t status = msg_.read(out);
    // The block just read is free again, so the arbiter may reserve it for another frame. Offline
    // no credit is given; restart_messaging() sets it afresh.
    if (status == kOk && link_ && online_)
        link_->add_credit(1);
    return status;
}

uint8_t Station::purge_msg(uint16_t channel, std::vector<uint8_t>* out)
{
    refresh();
    // Only an unknown channel is refused. A full FIFO also gives a nonzero room(), but it can be
    // purged.
    if (msg_.room(channel) == fipstatus::kUnknownFifo)
        return fipstatus::kUnknownFifo;
    // The link says how many frames it could still withdraw, and exactly that many of the newest
    // leave the FIFO. With three pending and two withdrawn, the oldest keeps its block until its
    // transaction ends. Without a link all pending frames go.
    const size_t withdrawn = link_ ? link_->purge_frames(channel) : msg_.pending(channel);
    return msg_.purge(channel, withdrawn, out);
}

uint8_t Station::send_aper(uint16_t key, bool urgent)
{
    refresh();
    VarDesc d;
    if (!read_descriptor(view(), key, &d) || !d.produced())
        return fipstatus::kNotProducing;
    if (!(d.var_type & image::kVarTypeAperiodic))
        return fipstatus::kNotCompatible;
    const unsigned list = urgent ? kUrgentList : kNormalList;
    // The count covers requests queued but not yet sent; take_request_list() and purge_aper()
    // lower it again.
    if (aper_count_[list] >= kAperListMax)
        return fipstatus::kAperiodicFull;
    ++aper_count_[list];
    if (link_)
        link_->queue_aperiodic(list, d.identifier);
    return kOk;
}

uint8_t Station::purge_aper(bool urgent)
{
    const unsigned list = urgent ? kUrgentList : kNormalList;
    const uint32_t withdrawn = link_ ? link_->purge_aperiodic(list) : aper_count_[list];
    // The count is unsigned, so no more is taken off than it holds.
    aper_count_[list] -= std::min(withdrawn, aper_count_[list]);
    return kOk;
}

// ---------------------------------------------------------------- election

Station::Candidacy Station::candidacy()
{
    // Brings timing_ up to date, since both delays below are stored in slots: a start time of 20
    // with slots of 500 us becomes 10 ms.
    refresh();
    Candidacy c;
    c.state = ba_state_;
    c.online = online_;
    c.since = ba_since_;
    c.start_ns = timing_.slots(mem_[image::kNetworkConf + image::net::kBaStartTime]);
    c.election_ns = timing_.slots(mem_[image::kNetworkConf + image::net::kBaElectionTime]);
    c.priority = mem_[image::kNetworkConf + image::net::kBaPriority];
    return c;
}

void Station::arbiter_heard()
{
    // Only a starting station gives way here; an idle one already waits, and a stopped one takes
    // no part.
    if (ba_state_ == BaState::starting) {
        ba_state_ = BaState::idle;
        post_(kEvtBaIdle, program_);
    }
}

void Station::activate(int64_t now)
{
    // The timing and subscriber number passed to begin() come from the image and have to be
    // current before the arbiter starts.
    refresh();
    ba_state_ = BaState::active;
    arbiter_.begin(program_, now, timing_, slot_, subscriber_);
    post_(kEvtBaActive, program_);
}

void Station::deposed()
{
    // The station stays a candidate: it goes to idle, not to stopped. Unlike stop_arbiter(), this
    // does not release the role on the link.
    if (ba_state_ != BaState::active)
        return;
    ba_state_ = BaState::idle;
    post_(kEvtBaIdle, program_);
}

void Station::stop_arbiter(uint16_t event, int64_t now)
{
    if (link_)
        link_->release_arbiter(now);
    ba_state_ = BaState::stopped;
    post_(event, program_);
}

Arbiter::Step Station::run_arbiter(int64_t now, int64_t horizon, AnswerSource& segment, std::vector<BusEntry>& out)
{
    Arbiter::Step step;
    if (ba_state_ != BaState::active)
        return step;
    refresh();
    const MemoryView mem = view();
    if (silenced_ || ba_zone(mem) == 0 || !timing_.valid()) {
        // No zone, no time slot; or its frames come back without echo: the arbiter gives up.
        if (silenced_)
            ++medium_counters_[kNoEcho];
        stop_arbiter(kEvtBaStopAnomaly, now);
        step.outcome = Arbiter::Outcome::anomaly;
        return step;
    }
    // Lives for this one run and lets the arbiter get its own two productions from this station
    // while all else goes to the segment.
    OwnAnswers answers(*this, segment);
    std::vector<ArbiterEvent> events;
    step = arbiter_.run(mem, ba_zone(mem), now, horizon, answers, out, events);
    // Events of the run are posted before a possible stop event, so the host reads them in the
    // order in which they happened.
    for (const ArbiterEvent& e : events)
        post_(e.code, e.parameter);
    if (step.outcome == Arbiter::Outcome::anomaly)
        stop_arbiter(kEvtBaStopAnomaly, now);
    else if (step.outcome == Arbiter::Outcome::timeout)
        stop_arbiter(kEvtBaStopTimeout, now);
    return step;
}

// 0x9003: the program address and the macrocycle count; 0x9002: the present map.
bool Station::own_answer(uint16_t identifier, BusEntry* answer)
{
    VarDesc d;
    const uint16_t key = identifier == image::kIdSynchro ? image::kKeyProduced9003 : image::kKeyProduced9002;
    // The size check keeps the copy of d.code bytes below within value. Bytes of the code beyond
    // the program and count, or beyond the map, go out as 0.
    if (!read_descriptor(view(), key, &d) || !d.produced() || d.code > kMaxVarValue)
        return false;
    std::array<uint8_t, kMaxVarValue> value{};
    if (identifier == image::kIdSynchro) {
        const uint16_t program = arbiter_.program();
        const uint32_t count = arbiter_.macrocycles();
        value[0] = static_cast<uint8_t>(program >> 8);
        value[1] = static_cast<uint8_t>(program);
        // Only the low 16 bits of the count are sent: program 0x1234 with count 0x10005 gives 12
        // 34 00 05.
        value[2] = static_cast<uint8_t>(count >> 8);
        value[3] = static_cast<uint8_t>(count);
    } else {
        const auto map = present_map();
        std::copy(map.begin(), map.end(), value.begin());
    }
    answer->control = frame_control::kRpDat;
    answer->flags = 0;
    answer->data[0] = d.pdu;
    answer->data[1] = d.code;
    std::copy(value.begin(), value.begin() + d.code, answer->data.begin() + kRpDatHeader);
    answer->length = static_cast<uint16_t>(kRpDatHeader + d.code);
    answer->source = slot_;
    answer->subscriber = subscriber_;
    return true;
}

// ---------------------------------------------------------------- bus side

uint32_t Station::timer_us(int64_t at) const
{
    // Microseconds since the circuit start, cut to 32 bits, so the timer wraps after about 71
    // minutes.
    return static_cast<uint32_t>((at - circuit_start_ns_) / 1000);
}

void Station::heard(uint16_t subscriber)
{
    // One bit per subscriber: number 19 sets bit 3 of byte 2.
    if (subscriber <= kMaxSubscriber)
        present_now_[subscriber >> 3] = static_cast<uint8_t>(present_now_[subscriber >> 3] | 1u << (subscriber & 7));
}

// Config_Evt of the descriptor: 0x0100/0x8100 on a production, 0x0200/0x8200
// on a reception. A temporary event (bit 15 clear) fires once: the chip
// clears the word, the host defines it again.
void Station::raise_variable_event(const VarDesc& d, uint16_t kind)
{
    if ((d.config_evt & ~image::kEventPermanent) != kind)
        return;
    // The whole word is posted, permanent bit included, so the host can tell 0x0200 from 0x8200.
    post_(d.config_evt, d.key);
    if (!(d.config_evt & image::kEventPermanent))
        mem_[d.address + image::vdt::kConfigEvt] = 0;
}

void Station::deliver(uint16_t key, const BusEntry& e, bool* end_of_cycle)
{
    VarDesc d;
    if (!read_descriptor(view(), key, &d) || !d.consumed())
        return;
    // The frame must have the length the consumer expects, and fit its page.
    if (e.length != d.code || e.length > kPageBytes || d.value_page >= image::kPages) {
        // A refused frame leaves the page, the reception time and the stale flag as they were, so
        // the host goes on reading the earlier value.
        ++counters_.dropped;
        return;
    }
    for (uint32_t i = 0; i < e.length; ++i)
        set_page_byte(d.value_page, i, e.data[i]);
    Reception& r = rx_[key];
    r.received = true;
    r.stale = false;
    r.has_status = (e.flags & kEntryStatusByte) != 0;
    r.end_ns = e.end_ns;
    // the stamp: when the answer began, by the consumption delay (microseconds)
    r.stamp = timer_us(e.end_ns) - d.consumption_delay;
    ++counters_.delivered;
    raise_variable_event(d, kEvtReceiveVar);
    // The synchronisation variable closes a cycle, and the presence maps move on. With the
    // end-of-cycle word at 0 they never do, and every subscriber heard stays present.
    // *end_of_cycle is only ever set here, so the caller has to clear it.
    if (key == image::kKeyConsumed9003 && mem_[image::kNetworkConf + image::net::kEocSignal] != 0) {
        present_before_ = present_now_;
        present_now_.fill(0);
        *end_of_cycle = true;
    }
}

void Station::receive(const BusEntry& e, bool* end_of_cycle)
{
    // Nothing on the medium counts before validation, not even towards presence or the counters.
    if (!online_)
        return;
    if (!bus_entry_well_formed(e)) {
        ++counters_.dropped;
        return;
    }
    refresh();
    if (e.kind == EntryKind::frame) {
        // Each channel counts by itself, so noise on one raises its error word while the frame
        // still gets in through the other.
        for (size_t c = 0; c < 2; ++c)
            ++medium_counters_[noise_[c] ? kErrorChannel1 + c : kOkChannel1 + c];
        if (noise_[0] && noise_[1]) {
            ++counters_.lost;
            // The question is dropped as well: if the lost frame was a question, the next answer
            // must not be matched to the older one.
            question_ = -1;
            // a block reserved for a frame never heard is free again
            if (e.control == frame_control::kRpMsg && slot_ >= 0 && (e.receivers >> slot_ & 1) && link_)
                link_->add_credit(1);
            return;
        }
    }
    ++counters_.entries;
    if (e.kind == EntryKind::no_answer) {
        // Silence makes the consumers of the question stale. A key that never received anything
        // gets an entry here, but its received flag stays off and read_var() still gives
        // kNotReceived.
        if (question_ >= 0) {
            const auto it = ids_.find(static_cast<uint16_t>(question_));
            if (it != ids_.end()) {
                for (uint16_t key : it->second.consumed)
                    rx_[key].stale = true;
                if (it->second.produced >= 0 && silenced_)
                    ++medium_counters_[kNoEcho];
            }
        }
        question_ = -1;
        return;
    }
    heard(e.subscriber);
    if (e.control == frame_control::kIdDat) {
        // Remembered until the next frame that is heard; the answer itself carries no identifier,
        // so this is the only way to tell which variable it holds.
        question_ = e.identifier();
        return;
    }
    if (e.control != frame_control::kRpDat) {
        question_ = -1;
        receive_messaging(e);
        return;
    }
    if (question_ < 0) {
        // an answer to no question
        ++counters_.dropped;
        return;
    }
    const auto it = ids_.find(static_cast<uint16_t>(question_));
    // Cleared before the identifier is looked up, so one question takes one answer and a second
    // one is counted as dropped.
    question_ = -1;
    if (it == ids_.end())
        return;
    // The station hears its own answers too, and that is when the send event is due. The test of
    // slot_ keeps an unlinked station from matching a source of -1.
    if (e.source == slot_ && slot_ >= 0 && it->second.produced >= 0) {
        VarDesc d;
        if (read_descriptor(view(), static_cast<uint16_t>(it->second.produced), &d))
            raise_variable_event(d, kEvtSendVar);
    }
    // Runs for the station's own answers as well, so a variable it both produces and consumes
    // reaches its own consumers.
    for (uint16_t key : it->second.consumed)
        deliver(key, e, end_of_cycle);
}

// Message and aperiodic request traffic.
void Station::receive_messaging(const BusEntry& e)
{
    switch (e.control) {
    case frame_control::kIdMsg:
        msg_question_ = e.identifier();
        // Forgets the frame of an earlier transaction, so an acknowledgement that follows cannot
        // be credited to it.
        own_.on = false;
        break;
    case frame_control::kRpMsg:
        take_message(e);
        break;
    case frame_control::kRpAck:
        if (own_.on && msg_question_ >= 0)
            own_.acked = true;
        break;
    case frame_control::kRpFin:
        finish_message(e);
        break;
    case frame_control::kIdRq:
        rq_question_ = e.identifier();
        break;
    case frame_control::kRpRq:
        take_request_list(e);
        break;
    default:
        break;
    }
}

// A frame of a message transaction. The station's own frame is followed
// until its end; another's is taken when the station serves its destination
// segment and receives its destination identifier, into a reception block
// the arbiter reserved for it.
void Station::take_message(const BusEntry& e)
{
    // The arbiter took one credit for each station whose bit is set: slot 3 looks at bit 3. What
    // becomes of that credit is settled at the end of this method.
    const bool reserved = slot_ >= 0 && (e.receivers >> slot_ & 1) != 0;
    bool stored = false;
    if (msg_question_ < 0) {
        ++counters_.dropped;  // an answer to no question
    } else if (slot_ >= 0 && e.source == slot_) {
        own_ = OwnFrame{true, (e.data[1] & kMsgAckRequest) != 0, false, e.tag};
    } else if (tables_.receives_on(static_cast<uint16_t>(e.data[2] << 8 | e.data[3]), e.data[4])) {
        // A frame without a reserved block is not stored even if one happens to be free, because
        // that block may already be promised through the credit.
        stored = reserved && msg_.store(e);
        if (stored) {
            ++counters_.messages;
            post_(msg_event::kReceiveMessage, 0);
        } else {
            ++counters_.full;
        }
    }
    // A reserved block that was not used goes back at once. A stored frame keeps its credit until
    // read_msg() frees the block.
    if (reserved && !stored && link_)
        link_->add_credit(1);
}

// The end of a message transaction: the sender's frame is done, sent (and
// acknowledged when it asked for it) or not.
void Station::finish_message(const BusEntry& e)
{
    if (msg_question_ < 0) {
        ++counters_.dropped;
        return;
    }
    msg_question_ = -1;
    // Copied first, so that own_ is already clear on every way out and a second end frame finds
    // nothing to finish.
    const OwnFrame own = own_;
    own_ = OwnFrame{};
    // complete() comes last because it frees the block: that must happen only for this station's
    // own frame with the matching Desc_FIFO. The block is freed whether the frame was acknowledged
    // or not.
    if (!own.on || slot_ < 0 || e.source != slot_ || e.tag != own.desc || !msg_.complete(e.tag))
        return;
    // A frame that asked for no acknowledgement counts as sent once its transaction ends; one that
    // asked needs an acknowledgement heard in between.
    const bool sent = !own.acknowledged || own.acked;
    post_(msg_event::kSendMessage, static_cast<uint16_t>((sent ? msg_event::kSent : msg_event::kFailed) | e.tag));
}

// An aperiodic request list on the medium: the requester's list was sent.
void Station::take_request_list(const BusEntry& e)
{
    if (rq_question_ < 0) {
        ++counters_.dropped;
        return;
    }
    rq_question_ = -1;
    if (slot_ < 0 || e.source != slot_)
        return;
    const unsigned list = e.data[0];
    const uint32_t n = e.data[1];
    // Held at zero, since a purge may already have lowered the count for requests that were on
    // their way.
    aper_count_[list] -= std::min(n, aper_count_[list]);
    post_(list == kUrgentList ? msg_event::kSendUrgentList : msg_event::kSendNormalList, static_cast<uint16_t>(n));
}

}  // namespace sim
