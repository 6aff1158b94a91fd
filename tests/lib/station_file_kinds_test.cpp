// Station files by the kind of file rather than by their contents: what is
// not a readable regular file, what lies about its size, what changes
// between the size look and the read, and names that are long or oddly
// encoded. Each reader, and varnex_init_network on a real driver, must give
// no configuration, print nothing and keep no descriptor or memory for every
// file it cannot read whole, and read the controls.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf_ptr.h"
#include "lib/ParseConfFile.h"
#include "lib/varnex.h"
#include "support/counting_allocator.h"
#include "support/driver_process.h"
#include "support/temp_dir.h"

// ---------------------------------------------------------------------------
// Size-look hook
// ---------------------------------------------------------------------------

// The readers take a file's size with fstat. A test arms the hook for one
// file; the first size look at that file runs the change (truncate, append)
// right after the size is taken and before anything is read, which is the
// window another process would hit.
namespace {

struct SizeLookHook {
    bool armed = false;
    bool fired = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::function<void()> change;
};

SizeLookHook g_hook;

void after_size_look(int result, dev_t device, ino_t inode, mode_t mode)
{
    if (result != 0 || !g_hook.armed || g_hook.fired || !S_ISREG(mode) || device != g_hook.device ||
        inode != g_hook.inode)
        return;
    g_hook.fired = true;
    g_hook.change();
}

}  // namespace

extern "C" int fstat(int fd, struct stat* st) noexcept
{
    const int result = static_cast<int>(::syscall(SYS_fstat, fd, st));
    after_size_look(result, st->st_dev, st->st_ino, st->st_mode);
    return result;
}

extern "C" int fstat64(int fd, struct stat64* st) noexcept
{
    const int result = static_cast<int>(::syscall(SYS_fstat, fd, st));
    after_size_look(result, st->st_dev, st->st_ino, st->st_mode);
    return result;
}

namespace {

using fiptest::live_blocks;
using fiptest::TempDir;

// ---------------------------------------------------------------------------
// Station files
// ---------------------------------------------------------------------------

constexpr uint8_t kStationSpeed = 2;

const std::string kStationXml =
    "<?xml version=\"1.0\"?>\n<StationConfiguration><Speed>2</Speed><TSlot>7</TSlot></StationConfiguration>\n";

// A .cnf file with no programs, messages or variables; speed 2, time slot 7.
std::string station_cnf()
{
    std::string bytes("RAVOD 4.00\0", 11);
    bytes.append(262, '\xEE');
    bytes.append(6, '\0');  // N1, N2, M
    std::string station(34, '\0');
    station[2] = char(kStationSpeed);
    station[4] = 7;
    bytes += station;
    bytes.append(2, '\0');  // V
    return bytes;
}

struct Reader {
    const char* name;
    FIP_USERCONF* (*read)(const char*);
    uint32_t file_type;   // of varnex_init_network
    std::string station;  // a whole, valid station file
};

const Reader kReaders[] = {
    {"XML", xml_to_fipuserconf, 0, kStationXml},
    {".cnf", cnf_to_fipuserconf, 1, station_cnf()},
};

bool is_the_station(const FIP_USERCONF* conf)
{
    return conf != nullptr && conf->speed == kStationSpeed && conf->t_slot == 7;
}

// ---------------------------------------------------------------------------
// Files of every kind
// ---------------------------------------------------------------------------

size_t open_descriptors()
{
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

void write_file(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << path;
    ASSERT_EQ(::close(fd), 0);
}

// The files of one case live in a directory of their own; descriptors that
// must stay open while the reader runs (a FIFO's writer, a listening
// socket) are closed with it.
class Place {
public:
    explicit Place(const Reader& reader)
        : reader_(reader)
    {
    }
    ~Place()
    {
        for (const int fd : held_)
            ::close(fd);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    const Reader& reader() const { return reader_; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    const std::string& dir() const { return dir_.path(); }
    void hold(int fd) { held_.push_back(fd); }

    std::string file(const std::string& name, const std::string& bytes)
    {
        write_file(path(name), bytes);
        return path(name);
    }
    std::string link(const std::string& name, const std::string& target)
    {
        EXPECT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
        return path(name);
    }
    std::string fifo(const std::string& name)
    {
        EXPECT_EQ(::mkfifo(path(name).c_str(), 0600), 0) << name;
        return path(name);
    }

private:
    const Reader& reader_;
    TempDir dir_{"stfile"};
    std::vector<int> held_;
};

// A FIFO whose writer has already written a whole station file and keeps
// its end open (Linux opens a FIFO for reading and writing without waiting).
std::string fifo_with_writer(Place& place)
{
    const std::string path = place.fifo("writer.fifo");
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return path;
    place.hold(fd);
    const std::string& bytes = place.reader().station;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return path;
}

std::string listening_socket(Place& place)
{
    const std::string path = place.path("station.sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return path;
    place.hold(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return path;
}

// A station file followed by a hole up to `size` bytes.
std::string sparse(Place& place, off_t size)
{
    const std::string path = place.file("sparse", place.reader().station);
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

// A path of exactly `length` bytes to a station file, made of directories
// of 200-byte names under the place.
std::string path_of_length(Place& place, size_t length)
{
    std::string path = place.dir();
    for (;;) {
        const size_t left = length - path.size() - 1;
        if (left <= 200) {
            path += "/" + std::string(left, 'f');
            write_file(path, place.reader().station);
            return path;
        }
        path += "/" + std::string(200, 'd');
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
}

// The same file as path_of_length(PATH_MAX - 1), named through "./"
// segments until the path reaches `length` bytes.
std::string longer_name_of_the_same_file(Place& place, size_t length)
{
    std::string path = path_of_length(place, PATH_MAX - 1);
    const size_t slash = path.rfind('/');
    std::string detour;
    while (path.size() + detour.size() < length)
        detour += "./";
    path.insert(slash + 1, detour.substr(0, length - path.size()));
    return path;
}

// Bytes that are no valid UTF-8 and characters a shell would quote.
const std::string kOddName = std::string("\xFF\xFE st\xC3(a\ttion\n\x01") + "\x7F.file";

struct Kind {
    const char* kind;
    bool readable;  // a whole station file: the read must succeed
    std::function<std::string(Place&)> make;
};

const Kind kKinds[] = {
    {"regular file", true, [](Place& p) { return p.file("station", p.reader().station); }},
    {"link to a regular file", true, [](Place& p) { return p.link("to-file", p.file("station", p.reader().station)); }},
    {"oddly encoded name", true, [](Place& p) { return p.file(kOddName, p.reader().station); }},
    {"path of PATH_MAX - 1 bytes", true, [](Place& p) { return path_of_length(p, PATH_MAX - 1); }},
    {"the same file by a path of PATH_MAX bytes", false,
     [](Place& p) { return longer_name_of_the_same_file(p, PATH_MAX); }},
    {"the same file by a path of 3 x PATH_MAX bytes", false,
     [](Place& p) { return longer_name_of_the_same_file(p, 3 * PATH_MAX); }},
    {"empty path", false, [](Place&) { return std::string(); }},
    {"regular file named with a trailing slash", false,
     [](Place& p) { return p.file("station", p.reader().station) + "/"; }},
    {"missing file", false, [](Place& p) { return p.path("missing"); }},
    {"missing file of an oddly encoded name", false, [](Place& p) { return p.path(kOddName); }},
    {"directory", false, [](Place& p) { return p.dir(); }},
    {"FIFO without a writer", false, [](Place& p) { return p.fifo("alone.fifo"); }},
    {"FIFO with a writer", false, fifo_with_writer},
    {"link to a FIFO with a writer", false, [](Place& p) { return p.link("to-fifo", fifo_with_writer(p)); }},
    {"socket", false, listening_socket},
    {"/dev/null", false, [](Place&) { return std::string("/dev/null"); }},
    {"/dev/zero", false, [](Place&) { return std::string("/dev/zero"); }},
    {"/dev/urandom", false, [](Place&) { return std::string("/dev/urandom"); }},
    {"link to /dev/zero", false, [](Place& p) { return p.link("to-zero", "/dev/zero"); }},
    {"link to /dev/urandom", false, [](Place& p) { return p.link("to-urandom", "/dev/urandom"); }},
    {"file of reported size 0 that holds text", false, [](Place&) { return std::string("/proc/self/status"); }},
    {"file that reports more bytes than it holds", false,
     [](Place&) { return std::string("/sys/devices/system/cpu/online"); }},
    {"symlink loop", false,
     [](Place& p) {
         p.link("loop-b", p.path("loop-a"));
         return p.link("loop-a", p.path("loop-b"));
     }},
    {"dangling link", false, [](Place& p) { return p.link("dangling", p.path("nowhere")); }},
    {"empty file", false, [](Place& p) { return p.file("empty", ""); }},
    {"file of one byte", false, [](Place& p) { return p.file("one", p.reader().station.substr(0, 1)); }},
    {"station file in a sparse file of 4 GiB + 1", false, [](Place& p) { return sparse(p, (off_t{4} << 30) + 1); }},
};

// What a reader or varnex_init_network did with one file.
struct Outcome {
    std::string printed;
    size_t descriptors_before = 0;
    size_t descriptors_after = 0;
    long blocks_before = 0;
    long blocks_after = 0;
};

template <typename Call> Outcome observe(Call call)
{
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.descriptors_before = open_descriptors();
    o.blocks_before = live_blocks();
    call();
    o.blocks_after = live_blocks();
    o.descriptors_after = open_descriptors();
    o.printed = testing::internal::GetCapturedStdout();
    o.printed += testing::internal::GetCapturedStderr();
    return o;
}

void expect_clean(const Outcome& o, const std::string& what)
{
    EXPECT_EQ(o.printed, "") << what;
    EXPECT_EQ(o.descriptors_after, o.descriptors_before) << what;
    EXPECT_EQ(o.blocks_after, o.blocks_before) << what;
}

class StationFileKinds : public ::testing::Test {
protected:
    // The first XML read initialises libxml2 once for the process; it is
    // done before any allocation count is taken.
    void SetUp() override
    {
        for (const Reader& reader : kReaders) {
            Place place(reader);
            ConfPtr warm_up(reader.read(place.file("station", reader.station).c_str()));
            ASSERT_TRUE(is_the_station(warm_up.get())) << reader.name;
        }
    }
};

TEST_F(StationFileKinds, ReadersReadWholeStationFilesAndRefuseEveryOtherKind)
{
    for (const Reader& reader : kReaders)
        for (const Kind& kind : kKinds) {
            const std::string what = std::string(reader.name) + ", " + kind.kind;
            Place place(reader);
            const std::string path = kind.make(place);
            FIP_USERCONF* conf = nullptr;
            const Outcome o = observe([&] { conf = reader.read(path.c_str()); });
            if (kind.readable) {
                EXPECT_TRUE(is_the_station(conf)) << what;
                free_conf(conf);
            } else {
                EXPECT_EQ(conf, nullptr) << what;
                free_conf(conf);
                expect_clean(o, what);
            }
        }
}

// Runs `body` in a forked child and gives the code it returns, -1 when the
// child cannot be made or does not end by exiting. A child that cannot set
// up what it is to try returns kCannotTry.
constexpr int kCannotTry = 77;

int in_child(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
        ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A file its owner may not read, read by a process that is not root (root
// reads any file). The child gives 0 refused cleanly, 1 read anyway,
// 2 descriptor kept, 3 memory kept.
int read_unreadable_as_nobody(const Reader& reader, const std::string& dir, const std::string& path)
{
    return in_child([&] {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            return kCannotTry;
        if (::access(dir.c_str(), X_OK) != 0 || ::access(path.c_str(), R_OK) == 0)
            return kCannotTry;
        const size_t descriptors = open_descriptors();
        const long blocks = live_blocks();
        if (reader.read(path.c_str()) != nullptr)
            return 1;
        if (open_descriptors() != descriptors)
            return 2;
        return live_blocks() == blocks ? 0 : 3;
    });
}

TEST_F(StationFileKinds, FileWithoutReadPermissionIsRefused)
{
    for (const Reader& reader : kReaders) {
        Place place(reader);
        ASSERT_EQ(::chmod(place.dir().c_str(), 0711), 0);
        const std::string path = place.file("unreadable", reader.station);
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        if (::geteuid() != 0) {
            EXPECT_EQ(reader.read(path.c_str()), nullptr) << reader.name;
            continue;
        }
        const int result = read_unreadable_as_nobody(reader, place.dir(), path);
        if (result == kCannotTry)
            GTEST_SKIP() << "no user without the right to read the file can be taken here";
        EXPECT_EQ(result, 0) << reader.name;
    }
}

// A terminal named as the station file, read by a session leader without a
// terminal (a daemon): the read is refused and the terminal does not become
// the process's controlling terminal, whose hang-up would end it. The child
// gives 0 refused, the session still without a terminal; 1 read anyway;
// 2 the terminal became its controlling terminal.
int read_terminal_as_session_leader(const Reader& reader)
{
    return in_child([&] {
        if (::setsid() < 0)
            return kCannotTry;
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr)
            return kCannotTry;
        const std::string terminal = ::ptsname(master);
        if (reader.read(terminal.c_str()) != nullptr)
            return 1;
        const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        return controlling < 0 ? 0 : 2;
    });
}

TEST_F(StationFileKinds, TerminalIsRefusedAndNotTakenAsControllingTerminal)
{
    for (const Reader& reader : kReaders) {
        const int result = read_terminal_as_session_leader(reader);
        if (result == kCannotTry)
            GTEST_SKIP() << "no pseudo-terminal can be opened here";
        EXPECT_EQ(result, 0) << reader.name;
    }
}

// ---------------------------------------------------------------------------
// Files that change between the size look and the read
// ---------------------------------------------------------------------------

void append(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
}

struct Change {
    const char* change;
    std::function<void(const std::string& path, const std::string& station)> apply;
    bool xml_reads;  // the XML reader still gives the station
    bool cnf_reads;  // the .cnf reader does
};

const Change kChanges[] = {
    {"nothing", [](const std::string&, const std::string&) {}, true, true},
    // The XML document read would be the file's first bytes, not the file.
    {"appended markup", [](const std::string& path, const std::string&) { append(path, "<Speed>1</Speed>"); }, false,
     true},
    {"appended comment", [](const std::string& path, const std::string&) { append(path, "<!-- later -->\n"); }, false,
     true},
    {"cut to half",
     [](const std::string& path, const std::string& station) {
         ASSERT_EQ(::truncate(path.c_str(), off_t(station.size() / 2)), 0);
     },
     false, false},
    {"cut by one byte",
     [](const std::string& path, const std::string& station) {
         ASSERT_EQ(::truncate(path.c_str(), off_t(station.size() - 1)), 0);
     },
     false, false},
    {"emptied", [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, false,
     false},
};

TEST_F(StationFileKinds, FileChangedAfterItsSizeIsTakenIsNotTakenForWhole)
{
    for (const Reader& reader : kReaders)
        for (const Change& change : kChanges) {
            const std::string what = std::string(reader.name) + ", " + change.change;
            Place place(reader);
            const std::string path = place.file("station", reader.station);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            g_hook = SizeLookHook{true, false, st.st_dev, st.st_ino, [&] { change.apply(path, reader.station); }};
            FIP_USERCONF* conf = nullptr;
            const Outcome o = observe([&] { conf = reader.read(path.c_str()); });
            const bool fired = g_hook.fired;
            g_hook = SizeLookHook{};
            ASSERT_TRUE(fired) << what << ": the reader took no size of the file";
            const bool reads = reader.file_type == 0 ? change.xml_reads : change.cnf_reads;
            if (reads) {
                EXPECT_TRUE(is_the_station(conf)) << what;
                free_conf(conf);
                continue;
            }
            EXPECT_EQ(conf, nullptr) << what;
            free_conf(conf);
            expect_clean(o, what);
        }
}

// The XML reader holds the whole file in memory: a buffer it cannot get is
// a failed read.
TEST_F(StationFileKinds, XmlFileWhoseBufferCannotBeAllocatedIsRefused)
{
    if (!fiptest::kAllocatorReplaced)
        GTEST_SKIP() << "the sanitizer's allocator cannot refuse requests";
    Place place(kReaders[0]);
    constexpr size_t kSize = size_t{1} << 20;
    std::string document = kStationXml;
    document.append(kSize - document.size(), ' ');
    const std::string path = place.file("large.xml", document);
    FIP_USERCONF* conf = nullptr;
    const Outcome o = observe([&] {
        fiptest::refuse_requests_above(kSize - 1);
        conf = xml_to_fipuserconf(path.c_str());
        fiptest::refuse_requests_above(0);
    });
    EXPECT_EQ(conf, nullptr);
    free_conf(conf);
    expect_clean(o, "buffer refused");
    ConfPtr read(xml_to_fipuserconf(path.c_str()));
    EXPECT_TRUE(is_the_station(read.get()));
}

// ---------------------------------------------------------------------------
// Through varnex_init_network
// ---------------------------------------------------------------------------

// Every file no reader can read gives the handle no configuration: a
// non-zero status, nothing printed, nothing kept; the handle then loads a
// station as if nothing had been tried.
TEST_F(StationFileKinds, InitNetworkOnAFileItCannotReadAttachesNothing)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    uint32_t error = 0;
    VARNEX_SESSION* session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(session, nullptr) << error;
    for (const Reader& reader : kReaders)
        for (const Kind& kind : kKinds) {
            if (kind.readable)
                continue;
            const std::string what = std::string(reader.name) + ", " + kind.kind;
            Place place(reader);
            const std::string path = kind.make(place);
            uint32_t status = 0;
            const Outcome o =
                observe([&] { status = varnex_init_network(session, reader.file_type, path.c_str(), nullptr); });
            EXPECT_NE(status, 0u) << what;
            EXPECT_EQ(o.printed, "") << what;
            EXPECT_EQ(o.descriptors_after, o.descriptors_before) << what;
            FIP_USERCONF copy{};
            EXPECT_NE(varnex_get_config(session, &copy), 0u) << what << ": a configuration is attached";
        }
    testing::internal::CaptureStdout();
    const uint32_t loaded = varnex_init_network(
        session, 0, (std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml").c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, 0u) << printed;
    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(varnex_device_close(session), 0u);
}

}  // namespace
