// scripts/demo as a user runs it, shortened: two stations exchanging their
// counters and the message, their statistics and medium, and nothing left
// behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "example_run.h"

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

// Processes whose environment names the demo's run directory.
std::vector<std::string> processes_under(const std::string& run)
{
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = readdir(proc)) {
        // Entries of /proc that don't begin with a digit aren't processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // An environment that can't be read gives an empty text, so that process is passed over.
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ");
        const std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        // Matches the beginning of the value, so directories below the run directory count too.
        if (text.find("FIP_DEVICE_ROOT=" + run) != std::string::npos)
            found.push_back(e->d_name);
    }
    closedir(proc);
    return found;
}

TEST(Demo, TwoStationsExchangeTheirCountersAndStopEverything)
{
    // Twelve seconds should give twelve reports, one for each second, which is the number checked
    // below.
    fiptest::PtyProcess demo(std::string(VARNEX_SOURCE_DIR) + "/scripts/demo", {"--no-build", "--seconds", "12"},
                             VARNEX_BINARY_DIR, {{"VARNEX_BUILD_DIR", VARNEX_BINARY_DIR}});
    ASSERT_EQ(demo.wait_exit(90000), 0) << demo.output();
    const std::string out = demo.output();

    const std::vector<TapLine> lines = tap_lines(out);
    ASSERT_EQ(lines.size(), 12u) << out;
    // Strict comparison: a station that stopped updating its counter would repeat a value and
    // fail.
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
    // This text must not reach the demo's output at all.
    EXPECT_EQ(out.find("STATION 0 - "), std::string::npos) << out;
    EXPECT_EQ(out.find("STATION 1 - "), std::string::npos) << out;

    // The run directory, its processes and the segment are gone.
    const size_t at = out.find("fip-resmgr under ");
    ASSERT_NE(at, std::string::npos) << out;
    // 17 is the length of the searched text, so this is the rest of its line. Cutting at the last
    // "/station" then turns "/a/run/station0" into "/a/run".
    std::string run = out.substr(at + 17, out.find('\n', at) - at - 17);
    run = run.substr(0, run.rfind("/station"));
    struct stat st {};
    // stat has to fail, which shows that the directory is gone.
    EXPECT_NE(::stat(run.c_str(), &st), 0) << run;
    EXPECT_TRUE(processes_under(run).empty()) << ::testing::PrintToString(processes_under(run));
    const size_t name_at = out.find("segment \"");
    ASSERT_NE(name_at, std::string::npos);
    // 9 is the length of the searched text with its opening quote; the name runs up to the closing
    // one.
    const std::string segment = out.substr(name_at + 9, out.find('"', name_at + 9) - name_at - 9);
    // The shared memory name is built from the user id and the segment name the demo printed.
    const std::string shm = "/dev/shm/fip-segment-" + std::to_string(::getuid()) + "-" + segment;
    EXPECT_NE(::stat(shm.c_str(), &st), 0) << shm;
}

}  // namespace
