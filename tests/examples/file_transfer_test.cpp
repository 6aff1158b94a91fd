// varnex_file_transfer run as a user runs it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "example_run.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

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
    ASSERT_TRUE(run.wait_for("Press a key to start file transfer ...\n", 20000)) << run.output();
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
    EXPECT_EQ(run.output().find("STATION 0 - "), std::string::npos) << run.output();
}

}  // namespace
