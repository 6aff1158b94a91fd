// scripts/demo as a user runs it, shortened: two stations exchanging their
// counters and the message, their statistics and medium, and nothing left
// behind; a file sent between them; its command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "example_run.h"
#include "support/segment_stations.h"
#include "support/temp_dir.h"

namespace {

// The two counters of one report line: rising is read from 0x8426 and falling from 0x8427.
struct TapLine {
    uint32_t rising = 0;
    uint32_t falling = 0;
};

// Picks the per-second reports out of the demo's mixed output, in order. "3 s 0x8426: 0x10 (4)
// 0x8427: 0xf0 (4)" gives rising 16 and falling 240.
std::vector<TapLine> tap_lines(const std::string& out)
{
    std::vector<TapLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        unsigned second = 0;
        TapLine t;
        int moved0 = 0;
        int moved1 = 0;
        // All five fields must convert. A line that breaks off after the first counter converts
        // only three and is skipped, as is other text. The second and the numbers in brackets are
        // read only for this check.
        if (std::sscanf(line.c_str(), "%u s 0x8426: 0x%" SCNx32 " (%d) 0x8427: 0x%" SCNx32 " (%d)", &second, &t.rising,
                        &moved0, &t.falling, &moved1) == 5)
            lines.push_back(t);
    }
    return lines;
}

std::string read_proc(const char* pid, const char* what)
{
    std::ifstream in(std::string("/proc/") + pid + "/" + what);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes of a demo: those whose environment names its run directory (the
// drivers, the programs), and the bus listener, whose command line names its
// segment.
std::vector<std::string> processes_under(const std::string& run, const std::string& segment = "")
{
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        if (read_proc(e->d_name, "environ").find("FIP_DEVICE_ROOT=" + run) != std::string::npos ||
            (!segment.empty() && read_proc(e->d_name, "cmdline").find(segment) != std::string::npos))
            found.push_back(e->d_name);
    }
    closedir(proc);
    return found;
}

// The run directory and the segment that the demo's first lines name.
std::string run_dir_of(const std::string& out)
{
    const size_t at = out.find("fip-resmgr under ");
    if (at == std::string::npos)
        return "";
    const std::string root = out.substr(at + 17, out.find('\n', at) - at - 17);
    return root.substr(0, root.rfind("/station"));
}
std::string segment_of(const std::string& out)
{
    const size_t at = out.find("segment \"");
    return at == std::string::npos ? "" : out.substr(at + 9, out.find('"', at + 9) - at - 9);
}

std::string demo_script()
{
    return std::string(VARNEX_SOURCE_DIR) + "/scripts/demo";
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Demo, TwoStationsExchangeTheirCountersAndStopEverything)
{
    fiptest::PtyProcess demo(demo_script(), {"--no-build", "--seconds", "12"}, VARNEX_BINARY_DIR,
                             {{"VARNEX_BUILD_DIR", VARNEX_BINARY_DIR}});
    ASSERT_EQ(demo.wait_exit(90000), 0) << demo.output();
    const std::string out = demo.output();

    const std::vector<TapLine> lines = tap_lines(out);
    ASSERT_EQ(lines.size(), 12u) << out;
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GT(lines[i].rising, lines[i - 1].rising) << out;
        EXPECT_LT(lines[i].falling, lines[i - 1].falling) << out;
    }
    for (const char* text :
         {"station 0: varnex_irq ended with exit status 0\n", "station 1: varnex_irq ended with exit status 0\n",
          "== station 1: last statistics and medium ==\n"
          "/*****************************************************************************/\n"
          "/*                            FIP_STATISTICS                                 */\n",
          "== station 0: last statistics and medium ==\n",
          "    - BA_Status           : ", "          [Channel 1 - Active: 1 - TX Error: 0 - Watchdog Error: 0]\n",
          // The message of station 0 on the bus, and station 1's count of it.
          "         message 0x8426 -> 0x8427: \"Hello World\\n\\x00\"\n",
          "station 1 received 1 message(s) from station 0"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n---\n" << out;
    EXPECT_EQ(out.find("STATION 0 - "), std::string::npos) << out;
    EXPECT_EQ(out.find("STATION 1 - "), std::string::npos) << out;

    // The run directory, its processes and the segment are gone.
    const std::string run = run_dir_of(out);
    const std::string segment = segment_of(out);
    ASSERT_FALSE(run.empty()) << out;
    ASSERT_FALSE(segment.empty()) << out;
    struct stat st {};
    EXPECT_NE(::stat(run.c_str(), &st), 0) << run;
    EXPECT_TRUE(processes_under(run, segment).empty()) << ::testing::PrintToString(processes_under(run, segment));
    const std::string shm = "/dev/shm/fip-segment-" + std::to_string(::getuid()) + "-" + segment;
    EXPECT_NE(::stat(shm.c_str(), &st), 0) << shm;
}

// The help goes to standard output with status 0; a command line the demo
// cannot run names what is wrong and shows the usage on standard error, with
// status 2, before anything is set up or started.
TEST(Demo, HelpAndBadCommandLines)
{
    struct Case {
        std::string args;
        int status;
        std::string out;       // standard output begins with it
        std::string err;       // standard error begins with it
        std::string env = "";  // assignments the demo runs with
    };
    fiptest::TempDir dir("demo-args");
    const std::string spaced = dir.write("a sample.bin", "abc");
    const std::string plain = dir.write("sample.bin", "abc");
    const Case cases[] = {
        {"--help", 0, "usage:\n  scripts/demo [--seconds N]", ""},
        {"-h", 0, "usage:\n", ""},
        {"bogus", 2, "", "scripts/demo: unknown argument 'bogus'\nusage:\n  scripts/demo [--seconds N]"},
        {"--bogus", 2, "", "scripts/demo: unknown option '--bogus'\nusage:\n"},
        {"irq extra", 2, "", "scripts/demo: unknown argument 'extra' after irq\nusage:\n"},
        {"file", 2, "", "scripts/demo: file needs the PATH of the file to send\nusage:\n"},
        {"file a b", 2, "", "scripts/demo: unknown argument 'b' after file a\nusage:\n"},
        {"--seconds", 2, "", "scripts/demo: --seconds needs a number of seconds\nusage:\n"},
        {"--seconds 0", 2, "", "scripts/demo: --seconds takes a whole number of seconds above 0\n"},
        // The program would take the path's first word only.
        {"file '" + spaced + "'", 2, "",
         "scripts/demo: the path " + spaced +
             " has white space in it, and varnex_file_transfer takes a path's first word only: copy or link the file "
             "to a path without\n"},
        // The reception directory is made under TMPDIR.
        {"--no-build file " + plain, 2, "",
         "scripts/demo: TMPDIR (" + dir.path() +
             "/a b) has white space in it, and the reception directory made under "
             "it would not reach varnex_file_transfer whole: set TMPDIR to a directory without\n",
         "TMPDIR='" + dir.path() + "/a b'"},
    };
    const std::string out_path = dir.path() + "/out";
    const std::string err_path = dir.path() + "/err";
    for (const Case& c : cases) {
        SCOPED_TRACE("scripts/demo " + c.args);
        const std::string command = (c.env.empty() ? "" : "env " + c.env + " ") + demo_script() + " " + c.args + " >" +
            out_path + " 2>" + err_path + " </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        const std::string out = read_file(out_path);
        const std::string err = read_file(err_path);
        EXPECT_EQ(out.substr(0, c.out.size()), c.out) << out;
        EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
        EXPECT_EQ(out.empty(), c.out.empty()) << out;
        EXPECT_EQ(err.empty(), c.err.empty()) << err;
    }
}

// In a child between its fork and its exec: standard input from /dev/null,
// output and errors into the files of those paths.
bool detach_standard_streams(const std::string& out_path, const std::string& err_path)
{
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int none = ::open("/dev/null", O_RDONLY);
    return out >= 0 && err >= 0 && none >= 0 && ::dup2(none, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0;
}

// The demo as a job without a terminal runs it (a CI step, nohup): in a
// session of its own, reading /dev/null, its output and errors in files of
// dir. With hold_gateway_port, in a network namespace of its own where the
// gateway's port is held, so that no other gateway of the host is in the
// way (exit status 77 when no namespace can be made).
pid_t start_detached_demo(const std::vector<std::string>& args, const fiptest::TempDir& dir, bool hold_gateway_port)
{
    const std::string script = demo_script();
    const std::string out_path = dir.path() + "/out";
    const std::string err_path = dir.path() + "/err";
    const std::string build = std::string("VARNEX_BUILD_DIR=") + VARNEX_BINARY_DIR;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(const_cast<char*>(build.c_str()));
    env.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(script.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child calls only system calls between the fork and the exec.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setsid() < 0)
        ::_exit(76);
    if (hold_gateway_port) {
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            ::_exit(77);
        const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(16664);
        if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(holder, 1) != 0)
            ::_exit(78);
    }
    if (!detach_standard_streams(out_path, err_path))
        ::_exit(79);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(80);
}

// The gateway's port held by another program: the demo says so and ends
// before it starts anything.
TEST(Demo, GatewayPortTakenEndsBeforeAnythingStarts)
{
    fiptest::TempDir dir("demo-port");
    const pid_t pid = start_detached_demo({"--no-build", "gateway"}, dir, true);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own for the demo";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(dir.path() + "/out"), "");
    EXPECT_EQ(read_file(dir.path() + "/err"),
              "scripts/demo: the gateway's port 16664 is taken by another program (a gateway, or another 'scripts/demo "
              "gateway', still running?): end it, then run the demo again\n");
}

// 'scripts/demo --no-build gateway' where the host's TCP tables are the
// given ones (name under /proc/net, content), in a mount namespace of its
// own whose /proc holds only them; the build directory does not exist, so
// that a demo past its port check ends there and starts nothing. Its exit
// status; 77 when no namespace can be made.
int demo_gateway_on_tables(const std::vector<std::pair<std::string, std::string>>& tables, const fiptest::TempDir& dir)
{
    const std::string script = demo_script();
    const std::string build = "VARNEX_BUILD_DIR=" + dir.path() + "/no-build";
    // Each id maps to itself: the files the child makes need an owner.
    const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
    const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
    const std::string deny = "deny";
    std::vector<std::string> paths;
    for (const auto& table : tables)
        paths.push_back("/proc/net/" + table.first);
    const std::string out_path = dir.path() + "/out";
    const std::string err_path = dir.path() + "/err";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VARNEX_BUILD_DIR=", 17) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char*>(build.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>("--no-build"), const_cast<char*>("gateway"),
                    nullptr};

    // The child calls only system calls between the fork and the exec. The
    // user namespace keeps the mounts from reaching the host's namespace.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ::_exit(77);
        const std::pair<const char*, const std::string*> maps[] = {
            {"/proc/self/uid_map", &uid_map}, {"/proc/self/setgroups", &deny}, {"/proc/self/gid_map", &gid_map}};
        for (const auto& m : maps) {
            const int fd = ::open(m.first, O_WRONLY);
            if (fd < 0 || ::write(fd, m.second->data(), m.second->size()) != ssize_t(m.second->size()) ||
                ::close(fd) != 0)
                ::_exit(77);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || ::mkdir("/proc/net", 0755) != 0)
            ::_exit(77);
        for (size_t i = 0; i < tables.size(); ++i) {
            const int fd = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const std::string& bytes = tables[i].second;
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0)
                ::_exit(76);
        }
        if (!detach_standard_streams(out_path, err_path))
            ::_exit(79);
        ::execve(argv[0], argv, env.data());
        ::_exit(80);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The port check reads the tables the host has: on a kernel without IPv6
// (no tcp6 table) a listener in the IPv4 one is still found, and a
// connection on the port that does not listen holds nothing.
TEST(Demo, GatewayPortCheckReadsTheTablesTheHostHas)
{
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    const auto ipv4 = [&](const char* state) {
        return header + "   0: 00000000:4118 00000000:0000 " + state +
            " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::string ipv6 = header +
        "   0: 00000000000000000000000000000000:4118 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 12346 1 0000000000000000 100 0 0 10 0\n";
    const std::string taken =
        "scripts/demo: the gateway's port 16664 is taken by another program (a gateway, or another 'scripts/demo "
        "gateway', still running?): end it, then run the demo again\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> tables;
        bool port_taken;
    };
    const Case cases[] = {
        {"a listener, no IPv6", {{"tcp", ipv4("0A")}}, true},
        {"a connection, no IPv6", {{"tcp", ipv4("01")}}, false},
        {"an IPv6 listener", {{"tcp", header}, {"tcp6", ipv6}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fiptest::TempDir dir("demo-tables");
        const int status = demo_gateway_on_tables(c.tables, dir);
        if (status == 77)
            GTEST_SKIP() << "no mount namespace of its own for the demo";
        EXPECT_EQ(status, 1);
        const std::string err = read_file(dir.path() + "/err");
        if (c.port_taken)
            EXPECT_EQ(err, taken);
        else
            EXPECT_EQ(err,
                      "scripts/demo: " + dir.path() +
                          "/no-build/driver/fip-resmgr is missing (build first, or "
                          "drop --no-build)\n");
        EXPECT_EQ(read_file(dir.path() + "/out"), "");
    }
}

// A demo without a terminal killed without its clean-up (SIGKILL) leaves no
// process behind: the drivers and the listener get a signal when it ends,
// and each station program sees the end of its keyboard and stops its
// station. (On a terminal, the end of the demo hangs it up for all of them.)
TEST(Demo, KilledDemoLeavesNoProcessBehind)
{
    fiptest::TempDir dir("demo-killed");
    const pid_t pid = start_detached_demo({"--no-build", "--seconds", "60"}, dir, false);
    ASSERT_GT(pid, 0);
    const std::string out_path = dir.path() + "/out";
    const bool running =
        fiptest::wait_until(60000, [&] { return read_file(out_path).find("   1 s   0x8426: ") != std::string::npos; });
    const std::string out = read_file(out_path);
    const std::string run = run_dir_of(out);
    const std::string segment = segment_of(out);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(running) << out << read_file(dir.path() + "/err");
    ASSERT_FALSE(run.empty()) << out;
    ASSERT_FALSE(segment.empty()) << out;
    fiptest::wait_until(20000, [&] { return processes_under(run, segment).empty(); });
    EXPECT_TRUE(processes_under(run, segment).empty()) << ::testing::PrintToString(processes_under(run, segment));
    // What only the clean-up removes stays behind.
    std::error_code ec;
    std::filesystem::remove_all(run, ec);
    std::filesystem::remove("/dev/shm/fip-segment-" + std::to_string(::getuid()) + "-" + segment, ec);
}

// A file from station 0 to station 1: the progress until the whole file is
// in, and the directory where the copy stays.
TEST(Demo, FileShowsItsProgressAndWhereTheCopyStays)
{
    fiptest::TempDir sent("demo-file");
    std::string bytes(3000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = sent.write("sample.bin", bytes);

    fiptest::PtyProcess demo(demo_script(), {"--no-build", "file", path}, VARNEX_BINARY_DIR,
                             {{"VARNEX_BUILD_DIR", VARNEX_BINARY_DIR}});
    const int status = demo.wait_exit(90000);
    const std::string out = demo.output();
    // The reception directory, named when the transfer starts.
    const std::string kInto = "to station 1, into ";
    const size_t at = out.find(kInto);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string received = out.substr(at + kInto.size(), out.find("/\n", at) - at - kInto.size());
    const std::string copy = read_file(received + "/sample.bin");
    std::error_code ec;
    std::filesystem::remove_all(received, ec);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("the copy stays in " + received + "/ (remove it when done)\n"), std::string::npos) << out;
    EXPECT_EQ(copy, bytes);

    // The progress lines: bytes that only grow, up to the whole file.
    std::istringstream in(out);
    std::string line;
    std::vector<unsigned> progress;
    while (std::getline(in, line)) {
        unsigned whole = 0;
        unsigned tenth = 0;
        unsigned got = 0;
        unsigned size = 0;
        unsigned percent = 0;
        if (std::sscanf(line.c_str(), " %u.%u s %u of %u bytes (%u %%)", &whole, &tenth, &got, &size, &percent) == 5) {
            EXPECT_EQ(size, bytes.size()) << line;
            EXPECT_EQ(percent, got * 10 / size * 10) << line;
            progress.push_back(got);
        }
    }
    ASSERT_FALSE(progress.empty()) << out;
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i], progress[i - 1]) << out;
    EXPECT_EQ(progress.back(), bytes.size()) << out;
    EXPECT_NE(out.find("received as " + received + "/sample.bin: identical to " + path + "\n"), std::string::npos)
        << out;
}

}  // namespace
