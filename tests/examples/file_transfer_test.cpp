// varnex_file_transfer run as a user runs it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "example_run.h"
#include "support/segment_stations.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"
#include "varnex.h"

namespace {

using fiptest::PtyProcess;

// A file in the programs' directory, named without any separator.
class LocalFile {
public:
    LocalFile()
        : name_("transfer-" + std::to_string(::getpid()) + ".txt")
    {
        std::ofstream(fiptest::examples_bin() + "/" + name_) << "a file named without a directory\n";
    }
    ~LocalFile() { std::remove((fiptest::examples_bin() + "/" + name_).c_str()); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

TEST(FileTransfer, PathWithoutSeparatorEndsTheEmissionWithoutName)
{
    fiptest::DriverProcess driver;
    LocalFile file;
    fiptest::PtyProcess run(fiptest::example_program("varnex_file_transfer"), {"1", "1", "0", "1", file.name()},
                            fiptest::examples_bin(), fiptest::station_environment(driver));
    // What the path lacks is said before the key.
    ASSERT_TRUE(run.wait_for("STATION 0 - note: the name sent is what follows the path's last '/', and " + file.name() +
                                 " has none: the emission will end with \"" + varnex_get_error_str(0x3000800F) +
                                 "\" (give the file as ./" + file.name() +
                                 ")\nPress a key to start file transfer ...\n",
                             20000))
        << run.output();
    // A word and Enter: the whole line is taken, so the poll does not see its end as a key.
    run.send("go\n");
    const std::string end = "\n[CALLBACK - FILE EMISSION END] From path: " + file.name() + " - Transfer duration ";
    ASSERT_TRUE(run.wait_for(end, 20000)) << run.output();
    ASSERT_TRUE(run.wait_for("Report: ", 5000)) << run.output();
    const std::string report = " s - Msg Vector: Src[ID: 0x8426, Segment: 0] Dst[ID: 0x8427, Segment: 0] - Report: " +
        std::string(varnex_get_error_str(0x3000800F)) + "\n";
    ASSERT_TRUE(run.wait_for(report, 5000)) << run.output();
    // Still polling after the end line, until a key.
    usleep(200 * 1000);
    ASSERT_EQ(::kill(run.pid(), 0), 0);
    run.send("\n");
    EXPECT_EQ(run.wait_exit(20000), 0) << run.output();
    EXPECT_EQ(run.output().find("STATION 0 - Error"), std::string::npos) << run.output();
}

// A file to send that does not open: the refusal, then which file it was.
TEST(FileTransfer, FileThatDoesNotOpenIsNamed)
{
    fiptest::DriverProcess driver;
    fiptest::TempDir dir("ft-absent");
    const std::string absent = dir.path() + "/absent.bin";
    PtyProcess run(fiptest::example_program("varnex_file_transfer"), {"1", "1", "0", "1", absent},
                   fiptest::examples_bin(), fiptest::station_environment(driver));
    ASSERT_TRUE(run.wait_for("Press a key to start file transfer ...\n", 20000)) << run.output();
    run.send("\n");
    ASSERT_EQ(run.wait_exit(20000), 1) << run.output();
    EXPECT_TRUE(fiptest::ends_with(run.output(),
                                   "\nSTATION 0 - " + std::string(varnex_get_error_str(0x30008007)) +
                                       "\nSTATION 0 - the file " + absent +
                                       " does not open for reading (No such file or directory): name a "
                                       "file that exists.\n"))
        << run.output();
}

// Station 1's path is the start of every received name. A directory in it
// that does not exist (it is not created), and an existing directory named
// without its trailing '/', are said before the start; the station goes on
// either way.
TEST(FileTransfer, ReceptionPathIsLookedAtBeforeTheStart)
{
    fiptest::DriverProcess driver;
    fiptest::TempDir dir("ft-reception");
    const std::string missing = dir.path() + "/missing/in_";
    const struct {
        std::string path;
        std::string note;
    } cases[] = {
        {missing, "STATION 1 - note: the reception directory " + dir.path() +
             "/missing/ does not exist (it is not created): every file received will fail; create it, or name "
             "another.\n"},
        {dir.path(), "STATION 1 - note: " + dir.path() + " is a directory, but received files are named " +
             dir.path() + "<name> beside it; give " + dir.path() + "/ to receive into it.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        PtyProcess run(fiptest::example_program("varnex_file_transfer"), {"1", "1", "1", "1", c.path},
                       fiptest::examples_bin(), fiptest::station_environment(driver));
        ASSERT_TRUE(run.wait_for(c.note, 20000)) << run.output();
        // The key waits on the terminal until the station polls.
        run.send("\n");
        EXPECT_EQ(run.wait_exit(20000), 0) << run.output();
        EXPECT_NE(run.output().find("/*                          STATION 1 TEST"), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("STATION 1 - Error"), std::string::npos) << run.output();
    }
}

// Station 1 receives into a directory what station 0 sends after Enter:
// several 250-byte chunks and a partial one, byte for byte; the same name
// again is received as name_1.ext.
class FileBetweenStations : public ::testing::Test {
protected:
    // One transfer: both programs started, the file sent after Enter, both
    // end lines awaited, then a key to each. Returns the reception line.
    std::string transfer(const std::string& file)
    {
        fiptest::SimControl sim1(drivers[1]->board_dir());
        PtyProcess station1(fiptest::example_program("varnex_file_transfer"),
                            {"1", "1", "1", "1", received.path() + "/"}, fiptest::examples_bin(),
                            fiptest::station_environment(*drivers[1]));
        EXPECT_TRUE(fiptest::wait_until(20000, [&] { return sim1.ok("fipcode ba").substr(0, 1) == "1"; }))
            << station1.output();
        PtyProcess station0(fiptest::example_program("varnex_file_transfer"), {"1", "1", "0", "1", file},
                            fiptest::examples_bin(), fiptest::station_environment(*drivers[0]));
        EXPECT_TRUE(station0.wait_for("Press a key to start file transfer ...\n", 20000)) << station0.output();
        station0.send("\n");
        const std::string ok = std::string(" - Report: ") + varnex_get_error_str(0) + "\n";
        EXPECT_TRUE(
            station0.wait_for("\n[CALLBACK - FILE EMISSION END] From path: " + file + " - Transfer duration ", 30000))
            << station0.output();
        EXPECT_TRUE(station1.wait_for("\n[CALLBACK - FILE RECEPTION END] To path: ", 30000)) << station1.output();
        EXPECT_TRUE(station0.wait_for("Dst[ID: 0x8427, Segment: 0]" + ok, 5000)) << station0.output();
        EXPECT_TRUE(station1.wait_for("Dst[ID: 0x8427, Segment: 0]" + ok, 5000)) << station1.output();
        station0.send("\n");
        station1.send("\n");
        EXPECT_EQ(station0.wait_exit(10000), 0) << station0.output();
        EXPECT_EQ(station1.wait_exit(10000), 0) << station1.output();
        const std::string out = station1.output();
        const size_t at = out.find("[CALLBACK - FILE RECEPTION END]");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    }

    fiptest::TestSegment segment;
    std::unique_ptr<fiptest::DriverProcess> drivers[2] = {
        std::make_unique<fiptest::DriverProcess>(fiptest::on_segment(segment.name())),
        std::make_unique<fiptest::DriverProcess>(fiptest::on_segment(segment.name()))};
    fiptest::TempDir sent{"ft-sent"};
    fiptest::TempDir received{"ft-received"};
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(FileBetweenStations, ArrivesWholeAndAgainUnderANewName)
{
    std::string bytes;
    for (int i = 0; i < 4 * 250 + 77; ++i)
        bytes += char((i * 131 + 7) & 0xFF);
    const std::string file = sent.write("report.txt", bytes);

    const std::string first = transfer(file);
    EXPECT_NE(first.find("To path: " + received.path() + "/report.txt - Transfer duration "), std::string::npos)
        << first;
    EXPECT_NE(first.find("Msg Vector: Src[ID: 0x8426, Segment: 0] Dst[ID: 0x8427, Segment: 0]"), std::string::npos);
    EXPECT_EQ(read_file(received.path() + "/report.txt"), bytes);

    const std::string second = transfer(file);
    EXPECT_NE(second.find("To path: " + received.path() + "/report_1.txt - "), std::string::npos) << second;
    EXPECT_EQ(read_file(received.path() + "/report_1.txt"), bytes);
}

}  // namespace
