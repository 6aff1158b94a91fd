// The start-up of the three station programs run as a user runs them: usage,
// argument checks, the board search and its speed rule, each with its exact
// lines and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "example_run.h"
#include "startup.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"
#include "varnex.h"

namespace {

using fiptest::run_program;

const char kStationLines[] = "'device_type': 1: PCI_PCIE_TYPE - 2: USB_TYPE\n"
                             "'device_index': 0 to 255\n"
                             "'station_number': 0: Station 0 - 1: Station 1\n"
                             "'station_speed': 0: 31.25 Kbps - 1: 1 Mbps - 2: 2.5 Mbps - 3: 5Mbps\n";

struct Program {
    const char* name;
    std::string usage;
    std::vector<std::string> extra;  // arguments after the speed
};

const Program kPrograms[] = {
    {"varnex_irq",
     std::string("This application must have this form: varnex_irq.exe 'device_type' 'device_index' "
                 "'station_number' 'station_speed' \n") +
         kStationLines,
     {}},
    {"varnex_opcua_blocking",
     std::string("This application must have this form: varnex_opcua_blocking.exe 'device_type' 'device_index' "
                 "'station_number' 'station_speed' \n") +
         kStationLines,
     {}},
    {"varnex_file_transfer",
     std::string("This application must have this form: varnex_file_transfer.exe 'device_type' 'device_index' "
                 "'station_number' 'station_speed' 'path'\n") +
         kStationLines +
         "'path': if Station 0: file path to transfer - if Station 1: directory path to save (create)\n",
     {"/tmp/"}},
};

struct Case {
    std::vector<std::string> args;  // the program's extra arguments follow
    std::string tail;               // empty: the program's usage
};

std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args)
        out += "[" + a.substr(0, 40) + "]";
    return out;
}

class StationArguments : public ::testing::Test {
protected:
    fiptest::ProgramResult run(const Program& program, std::vector<std::string> args, bool with_extra = true)
    {
        if (with_extra)
            args.insert(args.end(), program.extra.begin(), program.extra.end());
        return run_program(program.name, args, fiptest::station_environment(driver));
    }
    fiptest::DriverProcess driver;
};

TEST_F(StationArguments, ChecksBeforeTheBoardSearch)
{
    const std::string too_long(examples::kNumberWordSize, '1');
    const Case cases[] = {
        {{"3", "1", "0", "1"}, "Invalid 'device_type' parameter.\n"},
        {{"258", "1", "0", "1"}, "No device was found with device_type (2) and device_index (1).\n"},
        {{"abc", "1", "0", "1"}, "No device was found with device_type (0) and device_index (1).\n"},
        {{"1", "1", "2", "1"}, "Invalid 'station_number' parameter.\n"},
        {{"1", "1", "0", "4"}, "Invalid 'station_speed' parameter.\n"},
        {{"3", "1", "2", "4"}, "Invalid 'device_type' parameter.\n"},
        {{"1", "1", "2", "4"}, "Invalid 'station_number' parameter.\n"},
        {{"1", "0", "0", "1"}, "No device was found with device_type (1) and device_index (0).\n"},
        {{"1", "1", "0", "2"}, "Station speed must match with device speed.\n"},
        {{"1", "1", "0", "3"}, "Station speed must match with device speed.\n"},
        {{"1", "1", "0", "0"}, "Station speed must match with device speed.\n"},
        {{too_long, "1", "0", "1"}, ""},
        {{std::string(100000, '1'), "1", "0", "1"}, ""},
        // The conversion's clamp, then the 8-bit value; a negative one wraps.
        {{"99999999999999999999", "1", "0", "1"}, "Invalid 'device_type' parameter.\n"},
        {{"-254", "1", "0", "1"}, "No device was found with device_type (2) and device_index (1).\n"},
        {{"1", "1", "-255", "-254", "extra", "more"}, "Station speed must match with device speed.\n"},
    };
    for (const Program& program : kPrograms) {
        // Too few arguments: the usage, whatever they are.
        for (size_t n = 0; n < 4 + program.extra.size(); ++n) {
            std::vector<std::string> args{"1", "1", "0", "1"};
            args.insert(args.end(), program.extra.begin(), program.extra.end());
            args.resize(n);
            const fiptest::ProgramResult r = run(program, args, false);
            EXPECT_EQ(r.status, 1) << program.name << joined(args);
            EXPECT_EQ(r.output, fiptest::default_board_listing() + program.usage) << program.name << joined(args);
        }
        for (const Case& c : cases) {
            const fiptest::ProgramResult r = run(program, c.args);
            const std::string tail = c.tail.empty() ? program.usage : c.tail;
            EXPECT_EQ(r.status, 1) << program.name << joined(c.args);
            EXPECT_EQ(r.output, fiptest::default_board_listing() + tail) << program.name << joined(c.args);
        }
    }
}

// A path of up to 1023 characters is passed on: the library refuses a
// reception directory longer than its field through the station's error
// path. A longer word does not fit the argument's buffer.
TEST_F(StationArguments, TransferPathGoesToTheLibrary)
{
    const Program& program = kPrograms[2];
    const std::string base = "/tmp/";
    const std::string path_512 = base + std::string(512 - base.size(), 'd');
    const std::string path_1023 = base + std::string(1023 - base.size(), 'd');
    const std::string path_1024 = path_1023 + "d";
    const std::string refusal = std::string(" - ") + varnex_get_error_str(0x30008007) + "\n";
    for (const std::string* path : {&path_512, &path_1023}) {
        const fiptest::ProgramResult r = run(program, {"1", "1", "1", "1", *path}, false);
        EXPECT_EQ(r.status, 1) << path->size();
        EXPECT_EQ(r.output.find("Invalid 'path' parameter."), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("STATION 1" + refusal), std::string::npos) << r.output;
    }
    fiptest::ProgramResult r = run(program, {"1", "1", "1", "1", path_1024}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, fiptest::default_board_listing() + program.usage);
    // The numbers are checked first.
    r = run(program, {"1", "1", "2", "1", path_1024}, false);
    EXPECT_EQ(r.output, fiptest::default_board_listing() + program.usage);
    r = run(program, {"1", "1", "2", "1", path_1023}, false);
    EXPECT_EQ(r.output, fiptest::default_board_listing() + "Invalid 'station_number' parameter.\n");
}

TEST_F(StationArguments, WithoutBoardNothingIsFound)
{
    fiptest::TempDir empty_root("stations-noboard");
    for (const Program& program : kPrograms) {
        std::vector<std::string> args{"1", "1", "0", "1"};
        args.insert(args.end(), program.extra.begin(), program.extra.end());
        const fiptest::ProgramResult r =
            run_program(program.name, args, fiptest::station_environment(empty_root.path()));
        EXPECT_EQ(r.status, 1) << program.name;
        EXPECT_EQ(r.output, fiptest::no_board_found(empty_root.path())) << program.name;
    }
}

// A board that reports 2 (2.5 and 5 Mbit/s alike) serves a request of 3 and
// of 2, and refuses 1; a board reporting 3 refuses 2.
TEST_F(StationArguments, SpeedRuleOfBoardsReportingTwoAndThree)
{
    fiptest::SimControl sim(driver.board_dir());
    const Program& irq = kPrograms[0];
    sim.ok("eeprom poke 88 0x0300");
    fiptest::ProgramResult r = run(irq, {"1", "1", "0", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("   fip_speed       : UNKNOWN_SPEED \n"), std::string::npos) << r.output;
    EXPECT_TRUE(fiptest::ends_with(r.output, "Station speed must match with device speed.\n")) << r.output;

    sim.ok("eeprom poke 88 0x0200");
    r = run(irq, {"1", "1", "0", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Station speed must match with device speed.\n"), std::string::npos) << r.output;
    for (const char* speed : {"2", "3"}) {
        fiptest::PtyProcess run(fiptest::example_program(irq.name), {"1", "1", "0", speed}, fiptest::examples_bin(),
                                fiptest::station_environment(driver));
        ASSERT_TRUE(
            run.wait_for("/*                          STATION 0 TEST                                   */\n", 20000))
            << speed << "\n"
            << run.output();
        run.send("\n");
        EXPECT_EQ(run.wait_exit(20000), 0) << speed << "\n" << run.output();
        EXPECT_EQ(run.output().find("STATION 0 - "), std::string::npos) << speed << "\n" << run.output();
    }
}

}  // namespace
