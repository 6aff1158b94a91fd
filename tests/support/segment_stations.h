// Test support for stations on one simulated bus segment: each station is a
// real fip-resmgr on its own device root and board, all boards on a fresh
// segment, and a library session per station in this process.
//
//     fiptest::SegmentStations net(2);
//     ASSERT_EQ(net.start(0, fiptest::shipped_station(0, "worldfip", "1M")), 0u);
//     ASSERT_EQ(net.start(1, fiptest::shipped_station(1, "worldfip", "1M")), 0u);
//     ASSERT_EQ(net.start_ba(0), 0u);
//     net.cycles(1).wait_for(3, timeout_ms);
//     ... varnex_write_var_by_id(net.session(0), ...) ...
//
// Station files can also be generated (StationFile). Destruction stops the
// networks, kills the drivers and removes the segment.
#ifndef TESTS_SUPPORT_SEGMENT_STATIONS_H
#define TESTS_SUPPORT_SEGMENT_STATIONS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/varnex.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"

namespace fiptest {

// A fresh segment name; the segment's shared-memory object is removed with it.
class TestSegment {
public:
    TestSegment();
    ~TestSegment();
    TestSegment(const TestSegment&) = delete;
    TestSegment& operator=(const TestSegment&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// A station file shipped with the examples: kind "worldfip" or
// "file_transfer", speed "31K25", "1M", "2M5" or "5M".
std::string shipped_station(unsigned station, const std::string& kind, const std::string& speed);

// One variable of a generated station file.
struct VarSpec {
    uint16_t id = 0;
    bool produced = false;
    uint8_t length = 8;
    uint8_t refreshment_type = 1;
    uint16_t refreshment_period = 0;
    uint8_t promptitude_type = 0;
    uint16_t promptitude_period = 0;
};

// One tag of a generated station file.
struct TagSpec {
    std::string name;
    uint16_t id = 0;
    std::string type = "UInt8";  // the file's type name, e.g. "Bool", "Int16", "Ascii"
    uint8_t access_rights = 0;
    uint16_t variable = 0;
    uint16_t start_bit = 0;
    uint16_t stop_bit = 0;
    int endianness = 1;
};

// A generated station file.
struct StationFile {
    unsigned number = 0;
    unsigned speed = 1;
    unsigned t_slot = 0;
    unsigned silence = 30;
    unsigned turn_around = 30;
    bool arbiter = true;
    unsigned priority = 0;
    unsigned max_subscriber = 1;
    unsigned max_priority = 1;
    std::string optimization = "OPTIMIZATION_0";
    std::vector<std::string> program1;  // scan-table elements, e.g. "<ID_DAT>0x9003</ID_DAT>"
    std::vector<std::string> program2;
    std::vector<VarSpec> variables;
    std::vector<TagSpec> tags;
};
// Station i of a generated network of n stations at a speed code, with the
// timing of the shipped files: it produces 0x2000 + i and consumes the
// others' variables (refreshment and promptitude periods of three
// macrocycles); stations 0 and 1 can arbitrate with priority i; program 1
// scans 0x9003 and every variable in one macrocycle of network_cycle_ms.
StationFile network_station(size_t i, size_t n, unsigned speed);
double network_cycle_ms(unsigned speed);

// Writes <dir>/<name>.xml and returns its path.
std::string write_station_file(const std::string& dir, const std::string& name, const StationFile& station);

// The end-of-cycle callbacks of a session: their times on the monotonic clock.
class CycleLog {
public:
    void record();
    size_t count() const;
    std::vector<int64_t> times() const;
    // Waits until at least n callbacks came, at most timeout_ms; false on time-out.
    bool wait_for(size_t n, int timeout_ms) const;

private:
    mutable std::mutex mu_;
    std::vector<int64_t> times_;
};

// The FIPCODE events of a session, read by its event callback until the
// FIFO is empty (as an application must: the event line is a level).
class EventLog {
public:
    struct Event {
        uint16_t code;
        uint16_t parameter;
    };
    void record(uint16_t code, uint16_t parameter);
    std::vector<Event> events() const;
    // The parameters of the events of one code.
    std::vector<uint16_t> parameters(uint16_t code) const;
    bool has(uint16_t code) const { return !parameters(code).empty(); }
    // Waits until an event of the code came, at most timeout_ms.
    bool wait_for(uint16_t code, int timeout_ms) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// The file-transfer callbacks of a session.
class FileLog {
public:
    struct End {
        uint8_t direction;
        uint32_t status;
        std::string path;
    };
    void record_end(uint8_t direction, uint32_t status, const char* path);
    void record_progress(uint8_t direction, uint32_t index);
    std::vector<End> ends() const;
    // Progress callbacks of a direction (0 reception, 1 emission) so far: their chunk indices.
    std::vector<uint32_t> progress(uint8_t direction) const;
    // Waits until n end callbacks came, at most timeout_ms.
    bool wait_ends(size_t n, int timeout_ms) const;
    void clear();
    // f runs inside each progress callback, after it is recorded, on the
    // application's thread; an empty one runs nothing.
    void on_progress(std::function<void(uint8_t direction, uint32_t index)> f);

private:
    mutable std::mutex mu_;
    std::vector<End> ends_;
    std::vector<std::pair<uint8_t, uint32_t>> progress_;
    std::function<void(uint8_t direction, uint32_t index)> on_progress_;
};

// What a station's callbacks record.
struct StationLogs {
    CycleLog cycles;
    EventLog events;
    FileLog files;
};

// Monotonic clock, nanoseconds.
int64_t monotonic_ns();

class SegmentStations {
public:
    // count drivers on one fresh segment (extra board.conf lines for each).
    explicit SegmentStations(size_t count, std::vector<std::pair<std::string, std::string>> board_conf = {});
    ~SegmentStations();
    SegmentStations(const SegmentStations&) = delete;
    SegmentStations& operator=(const SegmentStations&) = delete;

    size_t size() const { return stations_.size(); }
    const std::string& segment() const { return segment_.name(); }
    DriverProcess& driver(size_t i) { return *stations_.at(i).driver; }
    SimControl& sim(size_t i) { return *stations_.at(i).sim; }
    VARNEX_SESSION* session(size_t i) { return stations_.at(i).session; }
    // A directory for generated station files, removed with the stations.
    const std::string& files() const { return files_.path(); }

    // Opens station i's device, initialises its network from an XML file and
    // starts it, its end-of-cycle callbacks recorded in cycles(i) and its
    // events in events(i). Returns the first failing status.
    uint32_t start(size_t i, const std::string& xml);
    // As start, with the end-of-cycle callback alone, as a program that
    // reads no events (or reads them elsewhere): they stay in the FIFO.
    uint32_t start_without_events(size_t i, const std::string& xml);
    // As start, with the events read the way the file-transfer example
    // reads them: an application thread polls every 2 ms with
    // varnex_read_evt (which runs the file emission and the reception
    // time-out) and reads each RECEIVE_MESSAGE with varnex_read_msg (which
    // runs the file reception); per pass it reads up to events_per_pass
    // events (0: until the FIFO is empty). The file-transfer callbacks are
    // recorded in files(i).
    uint32_t start_application(size_t i, const std::string& xml, unsigned events_per_pass = 0);
    // Runs f in station i's application thread's turn (the library's calls
    // for one session are serialised by the application).
    void in_application(size_t i, const std::function<void()>& f);
    // The end-of-cycle callbacks, the events and the file transfers of station i (kept across restarts).
    CycleLog& cycles(size_t i) { return stations_.at(i).logs->cycles; }
    EventLog& events(size_t i) { return stations_.at(i).logs->events; }
    FileLog& files(size_t i) { return stations_.at(i).logs->files; }
    // Starts station i's bus arbitrator on macrocycle program 1 or 2.
    uint32_t start_ba(size_t i, unsigned program = 1);
    uint32_t stop_ba(size_t i);
    // Stops station i's network and closes its device.
    void stop(size_t i);
    // Kills station i's driver with SIGKILL; its session is dropped.
    void kill(size_t i);
    // Station i's bus counter of that name ("bus counters": entries, dropped, messages, full ...).
    unsigned counter(size_t i, const std::string& name);
    // BA_Status of station i's medium (0xFFFF when the read fails).
    uint16_t ba_status(size_t i);
    // Waits until station i's BA_Status satisfies pred, at most timeout_ms.
    template <typename Pred> bool wait_ba(size_t i, Pred pred, int timeout_ms);

private:
    struct Application;
    struct Station {
        std::shared_ptr<Application> application;
        std::unique_ptr<DriverProcess> driver;
        std::unique_ptr<SimControl> sim;
        std::unique_ptr<StationLogs> logs = std::make_unique<StationLogs>();
        VARNEX_SESSION* session = nullptr;
        bool running = false;
    };
    void select(size_t i);
    uint32_t start_with(size_t i, const std::string& xml, const FIP_CALLBACKS& callbacks);

    TestSegment segment_;
    TempDir files_{"fipstations"};
    std::vector<Station> stations_;
};

bool wait_until(int timeout_ms, const std::function<bool()>& done);

// What a read of a variable by identifier gives: its status, the value's
// first byte, its first four bytes (host order) and length, and the flags.
struct VarRead {
    uint32_t status = 0;
    uint8_t first = 0;
    uint32_t value = 0;
    uint8_t length = 0;
    uint8_t prompt = 0;
    uint8_t refreshed = 0;
};
VarRead read_var(VARNEX_SESSION* session, uint16_t id);

template <typename Pred> bool SegmentStations::wait_ba(size_t i, Pred pred, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return pred(ba_status(i)); });
}

// BA_Status of an active arbiter.
inline bool ba_active(uint16_t status)
{
    return (status & 0x8000) != 0 && status != 0xFFFF;
}

}  // namespace fiptest

#endif
