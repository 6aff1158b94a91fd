// The console routines and the shared start-up of the example programs,
// in-process: argument words, the board search, and the printers' texts.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "startup.h"

namespace {

using examples::BoardSearch;

// Checks the helpers behind the example programs by calling them directly in the test process:
// argument words, board search, station file paths, keyboard, terminal mode and clock, and the
// text printers. Printer tests fill a record, pass the print call to printed, which returns what
// reached standard output, and compare that text. Search tests build their device lists with
// device and list_of, so no board or driver is needed. The keyboard and terminal tests put a pipe
// or a pseudo-terminal in place of standard input and restore it before they check results.
template <typename F> std::string printed(F&& print)
{
    testing::internal::CaptureStdout();
    print();
    // While captured, standard output goes to a file, and printed text can wait in the stdio
    // buffer until it is flushed there.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ArgumentWords, NumbersAreTheFirstWordModulo256)
{
    // value is an int, wider than the uint8_t result, so that -1 can mean refused without clashing
    // with the valid result 255.
    struct Case {
        std::string text;
        // Results are the low byte of the number: 258 gives 2 and -1 gives 255. An endless run of
        // ones is clamped to the largest long, whose low byte is 255. Text without digits counts
        // as 0 and is not refused. Only length refuses a word: kNumberWordSize - 1 characters fit,
        // one more does not, even if all are zeros, and blanks before the word are not counted.
        int value;  // -1: refused
    } const cases[] = {
        {"1", 1},
        {"257", 1},
        {"258", 2},
        {"255", 255},
        {"-1", 255},
        {"abc", 0},
        {"", 0},
        {"   ", 0},
        {"12abc", 12},
        {" 7 9", 7},
        {"\t3\n", 3},
        {std::string(examples::kNumberWordSize - 1, '1'), 255},  // beyond long: the conversion's clamp
        {"0000000000000000000000000000258", 2},
        {std::string(examples::kNumberWordSize, '1'), -1},
        {"  " + std::string(examples::kNumberWordSize, '0') + " 1", -1},
    };
    for (const Case& c : cases) {
        // An empty optional means the word was too long; a word without digits still yields a
        // value, 0.
        const std::optional<uint8_t> value = examples::number_argument(c.text.c_str());
        if (c.value < 0) {
            EXPECT_FALSE(value.has_value()) << "[" << c.text << "]";
        } else {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(value.has_value()) << "[" << c.text << "]";
            EXPECT_EQ(*value, c.value) << "[" << c.text << "]";
        }
    }
}

TEST(ArgumentWords, PathWordFitsItsBufferOrIsRefused)
{
    char out[examples::kPathWordSize];
    // The longest word that fits, as the buffer also needs room for the terminating zero.
    const std::string fits(examples::kPathWordSize - 1, 'p');
    // The leading blank is skipped and the word ends at the next one, so neither counts towards
    // the length.
    ASSERT_TRUE(examples::first_word((" " + fits + " rest").c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), fits);
    EXPECT_FALSE(examples::first_word((fits + "p").c_str(), out, sizeof out));
    // The buffer still held the word of the first call, so an empty string shows that a refusal
    // clears it and leaves no old or shortened path behind.
    EXPECT_STREQ(out, "");
}

// Builds a record with the three fields the search looks at; the others are zero, which the
// printer test below relies on for its product number and version.
FIP_DEVICECONF device(uint32_t type, uint8_t index, uint32_t speed)
{
    FIP_DEVICECONF d{};
    d.device_type = type;
    d.device_index = index;
    d.fip_speed = speed;
    return d;
}

// Packs the devices in the given order, which matters when several records match. The number of
// devices must stay within the size of records; the tests here pass two at most.
examples::DeviceList list_of(const std::vector<FIP_DEVICECONF>& devices)
{
    examples::DeviceList list;
    for (const FIP_DEVICECONF& d : devices)
        list.records[list.count++] = d;
    return list;
}

// The rule works one way only: a board reporting 2 is accepted for a requested 2 or 3, but a board
// reporting 3 is refused for a requested 2.
TEST(BoardSearch, SpeedMustMatchWithTheTwoAndAHalfFiveRule)
{
    struct Case {
        uint32_t board_speed;
        uint8_t requested;
        BoardSearch expected;
    } const cases[] = {
        {0, 0, BoardSearch::found},          {1, 1, BoardSearch::found},          {2, 2, BoardSearch::found},
        {2, 3, BoardSearch::found},  // a board reporting 2 serves 2.5 and 5 Mbit/s
        {3, 3, BoardSearch::found},          {3, 2, BoardSearch::speed_mismatch}, {1, 2, BoardSearch::speed_mismatch},
        {1, 3, BoardSearch::speed_mismatch}, {4, 1, BoardSearch::speed_mismatch},
    };
    // The list holds one board that matches type and index, so the speed alone decides between
    // found and speed_mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(examples::find_station_board(list_of({device(1, 1, c.board_speed)}), 1, 1, c.requested), c.expected)
            << c.board_speed << " " << int(c.requested);
}

TEST(BoardSearch, EveryMatchingRecordCountsAndOthersAreIgnored)
{
    EXPECT_EQ(examples::find_station_board(list_of({}), 1, 1, 1), BoardSearch::not_found);
    EXPECT_EQ(examples::find_station_board(list_of({device(1, 1, 1)}), 0, 1, 1), BoardSearch::not_found);
    // One record shares only the type and the other only the index. Both have speed 3, so if
    // either counted as a match the result would be speed_mismatch and not not_found.
    EXPECT_EQ(examples::find_station_board(list_of({device(1, 2, 3), device(2, 1, 3)}), 1, 1, 1),
              BoardSearch::not_found);
    // The mismatch of any matching record ends the search, before or after a match.
    EXPECT_EQ(examples::find_station_board(list_of({device(1, 1, 3), device(1, 1, 1)}), 1, 1, 1),
              BoardSearch::speed_mismatch);
    EXPECT_EQ(examples::find_station_board(list_of({device(1, 1, 1), device(1, 1, 3)}), 1, 1, 1),
              BoardSearch::speed_mismatch);

    // Without a record of that type and index there is no speed at all, which differs from speed
    // 0, a valid code.
    EXPECT_FALSE(examples::find_board_speed(list_of({device(1, 2, 1)}), 1, 1));
    // Two records match, with speeds 1 and 3, and the answer is that of the later one; no speed is
    // requested here, so differing records are no error.
    EXPECT_EQ(examples::find_board_speed(list_of({device(1, 1, 1), device(1, 1, 3)}), 1, 1), 3u);
}

TEST(StationFiles, PathsByStationAndSpeed)
{
    using examples::StationFiles;
    // Speed codes 0 to 3 select the suffixes 31K25, 1M, 2M5 and 5M. Codes 2 and 3 have separate
    // files, although a board reporting 2 can serve both.
    EXPECT_STREQ(examples::station_file(StationFiles::worldfip, 0, 0), "../xml/sta0_worldfip_31K25.xml");
    EXPECT_STREQ(examples::station_file(StationFiles::worldfip, 0, 2), "../xml/sta0_worldfip_2M5.xml");
    EXPECT_STREQ(examples::station_file(StationFiles::worldfip, 1, 3), "../xml/sta1_worldfip_5M.xml");
    EXPECT_STREQ(examples::station_file(StationFiles::file_transfer, 0, 1), "../xml/sta0_file_transfer_1M.xml");
    EXPECT_STREQ(examples::station_file(StationFiles::file_transfer, 1, 0), "../xml/sta1_file_transfer_31K25.xml");
}

TEST(Console, KbhitReportsPendingInputWithoutReadingIt)
{
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    const int saved = dup(STDIN_FILENO);
    dup2(keys[0], STDIN_FILENO);
    // The write end is open and nothing has been written, so the input is neither ready nor at its
    // end and the answer is 0.
    const int before = kbhit();
    ASSERT_EQ(write(keys[1], "x\n", 2), 2);
    const int after = kbhit();
    // A second call must give 1 again: had the first one consumed the input, a program could not
    // read the key afterwards.
    const int still = kbhit();
    // Standard input is restored before any result is checked, so the outcome of the checks cannot
    // affect later tests.
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(keys[0]);
    close(keys[1]);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(still, 1);
}

// Compares field by field because a comparison of the whole structure would also cover bytes that
// carry no setting, such as padding. The speeds are read through their accessor functions.
bool same_mode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
        std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
        cfgetospeed(&a) == cfgetospeed(&b);
}

// On a terminal as standard input: a restore before anything was kept
// leaves the terminal alone; a switch turns canonical input and echo off
// and nothing else; the restore brings back the mode found.
TEST(Console, ChangemodeRestoresOnlyWhatItKept)
{
    int master = -1;
    int slave = -1;
    // The pseudo-terminal gives the test a real terminal even when its own standard input is a
    // file or a pipe.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int saved = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
    termios found{};
    termios after_early_restore{};
    termios switched{};
    termios restored{};
    // The mode is read through slave, while changemode acts on standard input; both refer to the
    // same terminal.
    tcgetattr(slave, &found);
    // Nothing in these tests calls changemode earlier, so no mode has been kept yet. A restore
    // that applied an empty record here would wipe the terminal's settings.
    changemode(0);
    tcgetattr(slave, &after_early_restore);
    changemode(1);
    tcgetattr(slave, &switched);
    changemode(0);
    tcgetattr(slave, &restored);
    // All four modes have been copied by now, so the terminal can be closed before they are
    // compared.
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(slave);
    close(master);

    // The terminal must start with canonical input and echo on; otherwise finding them off after
    // the switch would prove nothing.
    ASSERT_NE(found.c_lflag & ICANON, 0u);
    ASSERT_NE(found.c_lflag & ECHO, 0u);
    EXPECT_TRUE(same_mode(after_early_restore, found));
    EXPECT_EQ(switched.c_lflag & (ICANON | ECHO), 0u);
    // Built from the mode found with just the two flags cleared, so a change to any other compared
    // setting fails the test as well.
    termios expected = found;
    expected.c_lflag &= ~tcflag_t(ICANON | ECHO);
    EXPECT_TRUE(same_mode(switched, expected));
    EXPECT_TRUE(same_mode(restored, found));
}

TEST(Console, TickCountIsTheTimeOfDayInMilliseconds)
{
    const uint32_t first = GetTickCount();
    usleep(20 * 1000);
    // The unsigned subtraction stays right if the 32-bit count wraps between the calls: from
    // 4294967290 to 14 gives 20.
    const uint32_t elapsed = GetTickCount() - first;
    EXPECT_GE(elapsed, 20u);
    // The upper limit leaves room for a busy machine, yet would expose a count in microseconds,
    // which would be at least 20000.
    EXPECT_LT(elapsed, 2000u);
}

TEST(Console, DeviceInfoLinesAndUnknownCodes)
{
    FIP_DEVICECONF d = device(1, 1, 2);
    // Printed in hexadecimal with eight digits: 520101 is 0x0007efa5.
    d.product_number = 520101;
    d.device_version[0] = 1;
    d.device_version[1] = 2;
    d.device_version[2] = 3;
    d.fip_impedance = 1;
    EXPECT_EQ(printed([&] { print_device_info(&d); }),
              "   device_type     : PCI_PCIE_TYPE \n"
              "   device_index    : 1 \n"
              "   product_number  : 0x0007efa5 \n"
              "   device_version  : 1.2.3 \n"
              "   fip_speed       : SPEED_2M5 or SPEED_5M \n"
              "   fip_impedance   : IMPEDANCE_120 \n"
              "\n");
    // Type 3, speed 4 and impedance 2 lie outside the known codes, and each must print its UNKNOWN
    // word. The new record also clears the product number and version set above.
    d = device(3, 7, 4);
    d.fip_impedance = 2;
    EXPECT_EQ(printed([&] { print_device_info(&d); }),
              "   device_type     : UNKNOWN_TYPE \n"
              "   device_index    : 7 \n"
              "   product_number  : 0x00000000 \n"
              "   device_version  : 0.0.0 \n"
              "   fip_speed       : UNKNOWN_SPEED \n"
              "   fip_impedance   : UNKNOWN_IMPEDANCE \n"
              "\n");
    // Zero is a known code for both speed and impedance, so a record left at zero prints
    // SPEED_31K25 and IMPEDANCE_150.
    d = device(2, 0, 0);
    const std::string usb = printed([&] { print_device_info(&d); });
    // The 34 characters are the whole first line and the indent of the second.
    EXPECT_EQ(usb.substr(0, 34), "   device_type     : USB_TYPE \n   ");
    EXPECT_NE(usb.find("   fip_speed       : SPEED_31K25 \n   fip_impedance   : IMPEDANCE_150 \n\n"),
              std::string::npos);
}

TEST(Console, MediumWordsLabelAndChannelBits)
{
    FIP_MEDIUM m{};
    m.No_Error_Channel1 = 1200;
    m.No_Error_Channel2 = 1199;
    m.Error_Channel1 = 1;
    m.Error_Channel2 = 2;
    m.Error_No_Echo = 3;
    m.Error_Testp_Channel1 = 4;
    // The largest 16-bit value, which would come out as -1 if it were printed as a signed 16-bit
    // number.
    m.Error_Testp_Channel2 = 65535;
    m.BA_Current_Macrocyle = 0x1a;
    m.BA_Status = 0x8031;
    // Four set bits come out as four flags at 1, three on channel 1 and one on channel 2, and the
    // two clear bits among the first six as the two flags at 0.
    m.FIELDUAL_Status = 0x0035;  // bits 0, 2, 4, 5
    EXPECT_EQ(printed([&] { print_medium(&m); }),
              "/*****************************************************************************/\n"
              "/*                            MEDIUM                                         */\n"
              "/*****************************************************************************/\n"
              "    - No_Error_Channel1   : 1200\n"
              "    - No_Error_Channel2   : 1199\n"
              "    - Error_Channel1      : 1\n"
              "    - Error_Channel2      : 2\n"
              "    - Error_No_Echo       : 3\n"
              "    - Error_Testp_Channel1: 4\n"
              "    - Error_Testp_Channel2: 65535\n"
              "    - BA_Current_Macrocyle: 001ah\n"
              "    - BA_Status           : 8031h - [WAITING SYNC.]\n"
              "    - FIELDUAL_Status     : 0035h\n"
              "          [Channel 1 - Active: 1 - TX Error: 1 - Watchdog Error: 1]\n"
              "          [Channel 2 - Active: 0 - TX Error: 0 - Watchdog Error: 1]\n"
              "\n");
    // The label depends on the whole code and not on its top bit: 0x8000 and 0x0001 each lie among
    // known codes and still give UNKNOWN.
    struct Label {
        uint16_t status;
        const char* label;
    } const labels[] = {
        {0x0000, "STOPPED"},
        {0x0003, "STARTING"},
        {0x0007, "IDLE"},
        {0x8004, "APER. MSG WINDOW"},
        {0x800B, "APER. VAR WINDOW"},
        {0x8010, "WAITING TIME"},
        {0x8022, "MACRO END"},
        {0x8023, "SENDING ID_DAT"},
        {0x8025, "SENDING ID_MSG"},
        {0x8028, "TESTING"},
        {0x8029, "TESTING END"},
        {0x8031, "WAITING SYNC."},
        {0x8032, "WAITING SYNC. SILENT"},
        {0x8038, "PENDING"},
        {0x8000, "UNKNOWN"},
        {0x0001, "UNKNOWN"},
    };
    for (const Label& l : labels)
        EXPECT_STREQ(examples::ba_status_label(l.status), l.label) << l.status;
}

TEST(Console, StatisticsNotesAndCounters)
{
    FIP_STATISTICS s{};
    // Above the signed 32-bit range: a signed print would show -294967296.
    s.irq_handled = 4000000000u;
    s.irq_non_handled = 2;
    // Needs more than 32 bits: cut to 32, it would print as 705032704.
    s.macrocycles_count = 5000000000ull;
    // Printed with one decimal, hence 20.0 ms in the expected text.
    s.macrocycle_time = 20012345;  // 20.012345 ms
    // The counters from here on all differ, so a printer that swaps two of them is caught. The
    // text groups them by event, with sent before received, so the permanent pair prints 11 and 13
    // and the temporary pair 12 and 14.
    s.var_permanent_sent = 11;
    s.var_temporary_sent = 12;
    s.var_permanent_received = 13;
    s.var_temporary_received = 14;
    s.msg_received = 15;
    s.msg_sent = 16;
    s.aper_urgent_sent = 17;
    s.aper_normal_sent = 18;
    s.ba_active = 19;
    s.ba_stopped_on_timeout = 20;
    s.ba_stopped_on_anomalies = 21;
    s.ba_stopped_by_user = 22;
    s.ba_idle = 23;
    s.ba_suspended = 24;
    EXPECT_EQ(printed([&] { print_stats(&s); }),
              "/*****************************************************************************/\n"
              "/*                            FIP_STATISTICS                                 */\n"
              "/*****************************************************************************/\n"
              "Note 1: IRQ Non Handled:\n"
              "        Don't worry too much about this indicator. It indicates the number of IRQs\n"
              "        produced on the same IRQ line than the FIP device but not produced by it.\n\n"
              "Note 2: Macrocycles Counter:\n"
              "        The counter is clocked on the synchronization variable 0x9003.\n"
              "        Therefore this variable must be present in the bus arbiter's macrocycle.\n\n"
              "Note 3: Variables, Messages, Aperiodics List, Bus Arbiter event counters:\n"
              "        These counters are automatically incremented when the user calls\n"
              "        'varnex_read_evt' function.\n\n"
              "    - IRQ Handled              : 4000000000\n"
              "    - IRQ Non Handled          : 2\n"
              "    - Macrocycles Count        : 5000000000\n"
              "    - Macrocycle Time          : 20.0 ms\n"
              "    - Variables with 'Permanent' Event\n"
              "        - Sent                 : 11\n"
              "        - Received             : 13\n"
              "    - Variables with 'Temporary' Event\n"
              "        - Sent                 : 12\n"
              "        - Received             : 14\n"
              "    - Messages Event\n"
              "        - Sent                 : 16\n"
              "        - Received             : 15\n"
              "    - Aperiodics List Event\n"
              "        - Urgent Sent          : 17\n"
              "        - Normal Sent          : 18\n"
              "    - Bus Arbiter Event\n"
              "        - Active               : 19\n"
              "        - Idle                 : 23\n"
              "        - Suspended            : 24\n"
              "        - Stopped On Timeout   : 20\n"
              "        - Stopped On Anomalies : 21\n"
              "        - Stopped By User      : 22\n"
              "\n");
}

TEST(Console, ConfigurationOfNoRecordAndOfAStation)
{
    // A null configuration is accepted: the printer writes its heading and "unallocated" without
    // reading any field.
    EXPECT_EQ(printed([] { print_conf(nullptr); }),
              "/*****************************************************************************/\n"
              "/*                              FIP_USERCONF                                 */\n"
              "/*****************************************************************************/\n"
              "    - user_conf               : \n"
              "        - unallocated \n");

    // The records start zeroed, and the configuration refers to them by pointer, so they have to
    // stay alive until print_conf has run.
    FIP_STATION station{};
    station.subscriber_number = 5;
    std::strcpy(station.subscriber_name, "Station 5");
    FIP_BA_INSTRUCTION program1[1] = {"SEND_ID_DAT(0x8426)"};
    // The second instruction list stays at count 0 with a null pointer; its heading is still
    // printed, with nothing below it.
    FIP_ARBITER arbiter{};
    arbiter.ba_max_priority = 1;
    arbiter.nb_ba_1_instructions = 1;
    arbiter.ba_1_instructions = program1;
    FIP_USERVAR var{};
    std::strcpy(var.name, "OUT");
    var.identifier = 0x8426;
    var.pdu = 0x40;
    var.length = 4;
    // Shown as -1, so the printer treats the field as a signed 16-bit value.
    var.msg_channel = 0xFFFF;
    var.messages_service = 0x81;
    FIP_USERMSG msg{};
    std::strcpy(msg.name, "MSG");
    msg.type = 1;
    msg.destination_identifier = 0x8427;
    msg.source_identifier = 0x8426;
    FIP_USERTAG tag{};
    std::strcpy(tag.tag_name, "T");
    std::strcpy(tag.type_name, "Bool");
    tag.tag_id = 3;
    tag.identifier = 0x8426;
    tag.stop_bit = 0;
    tag.endianness = -1;
    FIP_USERCONF conf{};
    conf.this_station = &station;
    conf.speed = 1;
    conf.is_arbiter = 1;
    conf.arbiter = &arbiter;
    // Each count has to agree with what its pointer leads to; a single record serves here as an
    // array of one.
    conf.nb_variables = 1;
    conf.variables = &var;
    conf.nb_messages = 1;
    conf.messages = &msg;
    conf.nb_tags = 1;
    conf.tags = &tag;
    const std::string out = printed([&] { print_conf(&conf); });
    // Checks fragments, not the full text. Lines within a fragment must follow each other exactly,
    // but every search starts at the beginning of the output, so the order of the fragments and
    // the lines between them are not checked.
    for (const char* line : {
             "    - this_station               : \n"
             "        - subscriber_number      : 5 \n"
             "        - subscriber_name        : Station 5 \n"
             "    - speed                      : 1 \n",
             "    - is_arbiter                 : 1 \n"
             "    - arbiter                    : \n",
             "        - ba_max_priority        : 1 \n",
             "        - nb_ba_1_instructions   : 1 \n"
             "        - ba_1_instructions      : \n"
             "            - SEND_ID_DAT(0x8426) \n"
             "        - nb_ba_2_instructions   : 0 \n"
             "        - ba_2_instructions      : \n"
             "    - nb_variables               : 1 \n"
             "    - variables                  : \n"
             "        - number 0 \n"
             "            - name               : OUT \n"
             "            - identifier         : 0x8426 \n"
             "            - pdu                : 0x0040 \n",
             "            - msg_channel        : -1 \n"
             "            - messages_service   : 0x81 \n"
             "    - nb_messages                : 1 \n",
             "            - destination_identifier: 0x8427  \n"
             "            - destination_segment: 0x00  \n"
             "            - source_identifier  : 0x8426  \n"
             "            - source_segment     : 0x00  \n"
             "     - nb_tags            : 1 \n"
             "     - tags               : \n"
             "        - number 0 \n"
             "            - tag_name      : T \n"
             "            - tag_id        : 3 \n"
             "            - type_name     : Bool \n",
             "            - endianness    : -1 \n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
}

}  // namespace
