#include "support/segment_stations.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/FipCodeAccess.h"
#include "lib/FipCodeAccessLookup.h"

namespace fiptest {

namespace {

// Tells apart the segments made by one process; atomic, so that threads may create them at the
// same time.
std::atomic<unsigned> g_segments{0};
constexpr int kPollMs = 2;

// Pads to at least four digits: 7 becomes 0x0007 and 0x2003 stays 0x2003.
std::string hex(unsigned v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

// Timing of the shipped station files by speed code.
struct Timing {
    unsigned t_slot, silence, turn_around, cycle_slots;
    double slot_us;
};
// The row number is the speed code. A cycle lasts cycle_slots times slot_us: 400 ms, 20 ms, 10 ms
// and 5 ms from the first row to the last.
constexpr Timing kTimings[] = {
    {1, 4, 3, 1000, 400},
    {0, 30, 30, 320, 62.5},
    {0, 15, 19, 200, 50},
    {0, 10, 10, 100, 50},
};

const Timing& timing_of(unsigned speed)
{
    // A code without a row takes row 1, so the index stays inside the table.
    return kTimings[speed < 4 ? speed : 1];
}

void on_cycle(VARNEX_SESSION*, void* arg)
{
    static_cast<StationLogs*>(arg)->cycles.record();
}

void on_event(VARNEX_SESSION* session, void* arg)
{
    uint16_t code = 0, parameter = 0;
    // Reads until the queue gives no more, so a single callback that stands for several events
    // loses none of them.
    while (FIP_READ_EVT(session, &code, &parameter) == 0)
        static_cast<StationLogs*>(arg)->events.record(code, parameter);
}

// The callbacks every start sets: the end of each cycle recorded in the station's logs.
FIP_CALLBACKS cycle_callbacks(StationLogs* logs)
{
    FIP_CALLBACKS callbacks{};
    callbacks.synchro_callback = on_cycle;
    callbacks.user_arg = logs;
    return callbacks;
}

// The event code on which the application thread also fetches a message.
constexpr uint16_t kReceiveMessage = 0x0240;
constexpr int kApplicationPollMs = 2;

void on_file_end(VARNEX_SESSION*, uint8_t direction, uint16_t, uint8_t, uint16_t, uint8_t, double, uint32_t status,
                 const char* path, void* arg)
{
    static_cast<StationLogs*>(arg)->files.record_end(direction, status, path);
}

void on_file_progress(VARNEX_SESSION*, uint8_t direction, uint16_t, uint8_t, uint16_t, uint8_t, double, uint32_t index,
                      uint32_t, void* arg)
{
    static_cast<StationLogs*>(arg)->files.record_progress(direction, index);
}

}  // namespace

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, so the product does not overflow where time_t is 32 bits.
    // 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool wait_until(int timeout_ms, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checked before the clock, so done runs at least once even with a time-out of 0, and once
        // more after a sleep that passes the deadline. It is called with no lock held and may take
        // one itself.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// ---------------------------------------------------------------- segment names

TestSegment::TestSegment()
{
    std::random_device random;
    // The pid separates test programs running in parallel, the counter separates segments within
    // one program, and the random part makes a clash with a leftover of an earlier process with
    // the same pid unlikely.
    name_ =
        "t" + std::to_string(::getpid()) + "-" + std::to_string(g_segments++) + "-" + std::to_string(random() % 100000);
}

TestSegment::~TestSegment()
{
    // The simulated boards keep their segment in /dev/shm/fip-segment-<uid>-<name>.
    const std::string object = "/fip-segment-" + std::to_string(::getuid()) + "-" + name_;
    ::shm_unlink(object.c_str());
}

std::string shipped_station(unsigned station, const std::string& kind, const std::string& speed)
{
    return std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta" + std::to_string(station) + "_" + kind + "_" + speed +
        ".xml";
}

double network_cycle_ms(unsigned speed)
{
    const Timing& t = timing_of(speed);
    // Speed 1: 320 slots of 62.5 us are 20000 us, or 20 ms.
    return t.cycle_slots * t.slot_us / 1000.0;
}

// Describes station i of a network of n in which each station produces one variable and consumes
// those of the others. With n = 3, station 1 produces 0x2001 and consumes 0x2000 and 0x2002. The
// scan program does not depend on i, so either arbiter runs the same cycle.
StationFile network_station(size_t i, size_t n, unsigned speed)
{
    const Timing& t = timing_of(speed);
    StationFile station;
    station.number = static_cast<unsigned>(i);
    station.speed = speed;
    station.t_slot = t.t_slot;
    station.silence = t.silence;
    station.turn_around = t.turn_around;
    // Stations 0 and 1 can both arbitrate, which leaves a second arbiter when one of them is
    // stopped or killed. Their priorities differ because each is the station number.
    station.arbiter = i < 2;
    station.priority = static_cast<unsigned>(i);
    station.max_subscriber = static_cast<unsigned>(n - 1);
    // Three cycles, counted in slots: 960 at speed 1. The largest, 3000 at speed 0, fits 16 bits
    // easily.
    const uint16_t period = static_cast<uint16_t>(3 * t.cycle_slots);
    station.program1.push_back("<ID_DAT>0x9003</ID_DAT>");
    for (size_t k = 0; k < n; ++k) {
        const uint16_t id = static_cast<uint16_t>(0x2000 + k);
        station.program1.push_back("<ID_DAT>" + hex(id) + "</ID_DAT>");
        VarSpec v;
        v.id = id;
        v.produced = k == i;
        if (v.produced) {
            v.refreshment_period = period;
        } else {
            v.promptitude_type = 1;
            v.promptitude_period = period;
        }
        station.variables.push_back(v);
    }
    // The three limits rise through the cycle: at speed 1 they are 160, 240 and 320 slots, the
    // last being the full cycle.
    station.program1.push_back("<SEND_MSG>" + std::to_string(t.cycle_slots / 2) + "</SEND_MSG>");
    station.program1.push_back("<SEND_APER>" + std::to_string(3 * t.cycle_slots / 4) + "</SEND_APER>");
    station.program1.push_back("<WAIT_TIME>" + std::to_string(t.cycle_slots) + "</WAIT_TIME>");
    station.program1.push_back("<NEXT_MACRO/>");
    return station;
}

// Writes the station as XML to dir/name.xml, replacing a file already there, and returns the path.
// Strings go in without escaping, since scan program items are themselves XML elements; tag names
// and types must therefore hold no reserved characters such as < or &.
std::string write_station_file(const std::string& dir, const std::string& name, const StationFile& station)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StationConfiguration>\n";
    x += "  <SubscriberName>Station " + std::to_string(station.number) + "</SubscriberName>\n";
    x += "  <SubscriberNumber>" + std::to_string(station.number) + "</SubscriberNumber>\n";
    x += "  <Speed>" + std::to_string(station.speed) + "</Speed>\n";
    x += "  <TSlot>" + std::to_string(station.t_slot) + "</TSlot>\n";
    x += "  <Silence>" + std::to_string(station.silence) + "</Silence>\n";
    x += "  <TurnAround>" + std::to_string(station.turn_around) + "</TurnAround>\n";
    x += "  <FrameType>WorldFIP</FrameType>\n";
    x += std::string("  <BusArbiter enabled=\"") + (station.arbiter ? "true" : "false") + "\">\n";
    x += "    <BAMaxSubscriberNumber>" + std::to_string(station.max_subscriber) + "</BAMaxSubscriberNumber>\n";
    x += "    <BAPriority>" + std::to_string(station.priority) + "</BAPriority>\n";
    x += "    <BAMaxPriority>" + std::to_string(station.max_priority) + "</BAMaxPriority>\n";
    x += "    <BAOptimization>" + station.optimization + "</BAOptimization>\n";
    const std::vector<std::string>* programs[] = {&station.program1, &station.program2};
    for (int p = 0; p < 2; ++p) {
        // An empty program is left out, but the other keeps its number: program2 alone is still
        // written as table 2.
        if (programs[p]->empty())
            continue;
        x += "    <BAScanTable number=\"" + std::to_string(p + 1) + "\">\n";
        for (const std::string& item : *programs[p])
            x += "      " + item + "\n";
        x += "    </BAScanTable>\n";
    }
    x += "  </BusArbiter>\n  <Variables>\n";
    for (const VarSpec& v : station.variables) {
        x += "    <Variable>\n      <Name>VAR_" + hex(v.id) + "_" + (v.produced ? "P" : "C") + "</Name>\n";
        x += "      <ID>" + hex(v.id) + "</ID>\n      <PDU>0x40</PDU>\n";
        x += "      <Length>" + std::to_string(v.length) + "</Length>\n";
        // 0 marks a produced variable and 1 a consumed one, matching the P or C at the end of the
        // name.
        x += std::string("      <Type>") + (v.produced ? "0" : "1") + "</Type>\n";
        x += "      <Refreshment type=\"" + std::to_string(v.refreshment_type) + "\" period=\"" +
            std::to_string(v.refreshment_period) + "\"/>\n";
        x += "      <Promptitude type=\"" + std::to_string(v.promptitude_type) + "\" period=\"" +
            std::to_string(v.promptitude_period) + "\"/>\n";
        x += "      <MessagingService receptionEnabled=\"false\" emissionEnabled=\"false\"/>\n";
        x += "      <AperiodicService requestEnabled=\"false\"/>\n    </Variable>\n";
    }
    x += "  </Variables>\n";
    if (!station.tags.empty()) {
        x += "  <Tags>\n";
        for (const TagSpec& t : station.tags) {
            x += "    <Tag><TagName>" + t.name + "</TagName><TagId>" + std::to_string(t.id) + "</TagId>";
            x += "<TypeName>" + t.type + "</TypeName><AccessRights>" + std::to_string(t.access_rights) +
                "</AccessRights>";
            x += "<Identifier>" + hex(t.variable) + "</Identifier><StartBit>" + std::to_string(t.start_bit) +
                "</StartBit>";
            x += "<StopBit>" + std::to_string(t.stop_bit) + "</StopBit><Endianness>" + std::to_string(t.endianness) +
                "</Endianness></Tag>\n";
        }
        x += "  </Tags>\n";
    }
    x += "</StationConfiguration>\n";
    const std::string path = dir + "/" + name + ".xml";
    std::ofstream out(path);
    out << x;
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

// ---------------------------------------------------------------- cycles

void CycleLog::record()
{
    // Read before the lock is taken, so waiting for a reader of the log does not shift the
    // recorded time.
    const int64_t now = monotonic_ns();
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(now);
}

size_t CycleLog::count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return times_.size();
}

std::vector<int64_t> CycleLog::times() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, which the caller can walk through while callbacks go on appending.
    return times_;
}

bool CycleLog::wait_for(size_t n, int timeout_ms) const
{
    // mu_ must not be held here: count() takes it on each poll, and record() needs it in between.
    // Cycles recorded before the call count towards n.
    return wait_until(timeout_ms, [&] { return count() >= n; });
}

void EventLog::record(uint16_t code, uint16_t parameter)
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{code, parameter});
}

std::vector<EventLog::Event> EventLog::events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

// Gives the parameters of the events with this code in the order they were recorded, repeats
// included.
std::vector<uint16_t> EventLog::parameters(uint16_t code) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint16_t> out;
    for (const Event& e : events_)
        if (e.code == code)
            out.push_back(e.parameter);
    return out;
}

bool EventLog::wait_for(uint16_t code, int timeout_ms) const
{
    return wait_until(timeout_ms, [&] { return has(code); });
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

void FileLog::record_end(uint8_t direction, uint32_t status, const char* path)
{
    std::lock_guard<std::mutex> lock(mu_);
    // A null path is stored as an empty string, since a std::string cannot be built from null.
    ends_.push_back(End{direction, status, path ? path : ""});
}

void FileLog::record_progress(uint8_t direction, uint32_t index)
{
    std::function<void(uint8_t, uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        progress_.emplace_back(direction, index);
        hook = on_progress_;
    }
    if (hook)
        hook(direction, index);
}

void FileLog::on_progress(std::function<void(uint8_t direction, uint32_t index)> f)
{
    std::lock_guard<std::mutex> lock(mu_);
    on_progress_ = std::move(f);
}

std::vector<FileLog::End> FileLog::ends() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ends_;
}

std::vector<uint32_t> FileLog::progress(uint8_t direction) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint32_t> out;
    for (const auto& [d, index] : progress_)
        if (d == direction)
            out.push_back(index);
    return out;
}

// Waits for n file ends in total since the log was created or last cleared, not for n further
// ones.
bool FileLog::wait_ends(size_t n, int timeout_ms) const
{
    return wait_until(timeout_ms, [&] { return ends().size() >= n; });
}

void FileLog::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    ends_.clear();
    progress_.clear();
}

// ---------------------------------------------------------------- stations

// The polling thread of a station's application.
struct SegmentStations::Application {
    // Held by the thread for a whole pass and by in_application while its function runs, so the
    // two never overlap.
    std::mutex turn;
    std::atomic<bool> stop{false};
    // Declared last, so turn and stop are initialised before the thread that uses them begins.
    std::thread thread;

    Application(VARNEX_SESSION* session, StationLogs* logs, unsigned per_pass)
        : thread([this, session, logs, per_pass] { run(session, logs, per_pass); })
    {
    }
    // Waits for the pass under way to finish. Once it returns, the thread no longer touches the
    // session or the logs.
    ~Application()
    {
        stop = true;
        thread.join();
    }
    void run(VARNEX_SESSION* session, StationLogs* logs, unsigned per_pass)
    {
        while (!stop) {
            {
                std::lock_guard<std::mutex> lock(turn);
                uint16_t code = 0, parameter = 0;
                // 0 means no limit: the pass goes on until the queue is empty. With a limit of 2
                // and five events waiting, three passes take 2, 2 and 1 of them, with a sleep
                // after each pass.
                for (unsigned n = 0; per_pass == 0 || n < per_pass; ++n) {
                    code = 0;
                    if (varnex_read_evt(session, &code, &parameter) != 0)
                        break;
                    if (code == kReceiveMessage) {
                        FIP_MESSAGE message{};
                        varnex_read_msg(session, &message);
                    }
                    // recorded once handled: a test that sees the event sees what it did
                    logs->events.record(code, parameter);
                }
            }
            // Sleeps after the inner block has released turn, which gives in_application its
            // chance to take it.
            std::this_thread::sleep_for(std::chrono::milliseconds(kApplicationPollMs));
        }
    }
};

SegmentStations::SegmentStations(size_t count, std::vector<std::pair<std::string, std::string>> board_conf)
{
    // The same segment name goes to each board, and this is what puts them on one bus.
    board_conf.emplace_back("segment", segment_.name());
    for (size_t i = 0; i < count; ++i) {
        DriverOptions options;
        options.board_conf = board_conf;
        Station s;
        s.driver = std::make_unique<DriverProcess>(options);
        // Needs the board directory, so the driver has to be constructed first.
        s.sim = std::make_unique<SimControl>(s.driver->board_dir());
        stations_.push_back(std::move(s));
    }
}

SegmentStations::~SegmentStations()
{
    // The sessions end before the logs their callbacks write.
    for (size_t i = 0; i < stations_.size(); ++i)
        stop(i);
    // Done here, not left to the implicit destruction of members, so the drivers are gone before
    // segment_ is destroyed and its shared memory unlinked.
    stations_.clear();
}

// The library of this process reaches station i's driver.
void SegmentStations::select(size_t i)
{
    stations_.at(i).driver->export_env();
}

uint32_t SegmentStations::start(size_t i, const std::string& xml)
{
    FIP_CALLBACKS callbacks = cycle_callbacks(stations_.at(i).logs.get());
    callbacks.event_callback = on_event;
    return start_with(i, xml, callbacks);
}

uint32_t SegmentStations::start_without_events(size_t i, const std::string& xml)
{
    return start_with(i, xml, cycle_callbacks(stations_.at(i).logs.get()));
}

uint32_t SegmentStations::start_application(size_t i, const std::string& xml, unsigned events_per_pass)
{
    Station& s = stations_.at(i);
    FIP_CALLBACKS callbacks = cycle_callbacks(s.logs.get());
    callbacks.file_end_callback = on_file_end;
    callbacks.file_progress_callback = on_file_progress;
    const uint32_t status = start_with(i, xml, callbacks);
    if (status == 0)
        s.application = std::make_shared<Application>(s.session, s.logs.get(), events_per_pass);
    return status;
}

void SegmentStations::in_application(size_t i, const std::function<void()>& f)
{
    // The copied pointer keeps the Application, and with it the mutex, alive until f is done, even
    // if stop() drops the station's own reference meanwhile. f must not call in_application for
    // the same station, since turn is not recursive.
    const std::shared_ptr<Application> application = stations_.at(i).application;
    if (!application) {
        f();
        return;
    }
    std::lock_guard<std::mutex> lock(application->turn);
    f();
}

uint32_t SegmentStations::start_with(size_t i, const std::string& xml, const FIP_CALLBACKS& callbacks)
{
    Station& s = stations_.at(i);
    // An open session is used again, so a station can be started anew after a failed attempt
    // without a stop() in between.
    if (s.session == nullptr) {
        // The environment belongs to the whole process and holds one driver at a time, so this
        // station's driver is selected right before the open.
        select(i);
        uint32_t error = 0;
        s.session = varnex_device_open(1, 1, &error);
        // Without a session the result must not be 0, which callers take for success, so a fixed
        // code stands in when the library reports none.
        if (s.session == nullptr)
            return error ? error : 0x30000002u;
    }
    uint32_t status = varnex_init_network(s.session, 0, xml.c_str(), &callbacks);
    if (status != 0)
        return status;
    // Set before the start, so that stop() also takes down a network that was initialised but
    // failed to start.
    s.running = true;
    return varnex_start_network(s.session);
}

uint32_t SegmentStations::start_ba(size_t i, unsigned program)
{
    uint16_t program1 = 0;
    uint16_t program2 = 0;
    VARNEX_SESSION* session = stations_.at(i).session;
    const uint32_t status = GET_MACROCYCLE_ADDRESS(session, &program1, &program2);
    if (status != 0)
        return status;
    // 1 picks the first program and any other value the second. The addresses are asked for on
    // each call, from the session as it is now.
    return FIP_START_BA(session, program == 1 ? program1 : program2);
}

uint32_t SegmentStations::stop_ba(size_t i)
{
    return FIP_STOP_BA(stations_.at(i).session);
}

void SegmentStations::stop(size_t i)
{
    Station& s = stations_.at(i);
    // The polling thread goes first, because it reads from the session that is closed below.
    s.application.reset();
    if (s.session == nullptr)
        return;
    // The network is stopped only while its driver runs; the session is closed either way.
    // Clearing it makes a second stop(), such as the destructor's, do nothing.
    if (s.running && s.driver->running()) {
        FIP_STOP_BA(s.session);
        varnex_stop_network(s.session);
    }
    s.running = false;
    varnex_device_close(s.session);
    s.session = nullptr;
}

void SegmentStations::kill(size_t i)
{
    Station& s = stations_.at(i);
    // The driver dies while its network is still up, so the other stations see it vanish without
    // an orderly stop. The stop() that follows cleans up this process's side.
    s.driver->kill_hard();
    stop(i);
}

unsigned SegmentStations::counter(size_t i, const std::string& name)
{
    std::istringstream in(sim(i).ok("bus counters"));
    // Searches the reply for a word of the form name=value. The = is part of the match, so with
    // name "a" the word a=12 gives 12 while ab=3 is passed over. A missing name marks the test as
    // failed and gives 0.
    std::string word;
    while (in >> word)
        if (word.rfind(name + "=", 0) == 0)
            return unsigned(std::stoul(word.substr(name.size() + 1)));
    ADD_FAILURE() << "no bus counter " << name;
    return 0;
}

uint16_t SegmentStations::ba_status(size_t i)
{
    FIP_MEDIUM medium{};
    // 0xFFFF stands for a medium that could not be read.
    if (varnex_get_medium(stations_.at(i).session, &medium) != 0)
        return 0xFFFF;
    return medium.BA_Status;
}

VarRead read_var(VARNEX_SESSION* session, uint16_t id)
{
    FIP_VARVALUE out;
    // Cleared first, so bytes the read does not fill come out as 0. A caller should check status
    // before relying on the rest.
    std::memset(&out, 0, sizeof out);
    VarRead r;
    r.status = varnex_read_var_by_id(session, id, &out, &r.prompt, &r.refreshed);
    r.first = out.data[0];
    // Copies the leading data bytes as they lie in memory, so the number depends on the byte order
    // of the host; first is the byte at offset 0.
    std::memcpy(&r.value, out.data, sizeof r.value);
    r.length = out.length;
    return r;
}

}  // namespace fiptest
