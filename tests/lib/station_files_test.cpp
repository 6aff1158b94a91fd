// The station files shipped with the example programs: each reads back into
// the expected records, each pair of stations agrees on the network, and the
// image builder accepts every one of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/FipCodeInstall.h"
#include "lib/ParseConfFile.h"
#include "lib/VarnexMemMng.h"

namespace {

// Lets unique_ptr release a session together with the configuration stored in it. References
// obtained through getFipUserConf are therefore valid only as long as the SessionPtr lives.
struct SessionDeleter {
    void operator()(VARNEX_SESSION* session) const { clearVarnexSession(session); }
};
using SessionPtr = std::unique_ptr<VARNEX_SESSION, SessionDeleter>;

// Expected timing per speed code.
struct Speed {
    const char* tag;  // in the file name
    uint8_t code;
    uint8_t t_slot;
    // Silence and turn-around are counts of the units given below, not times: at 1M, 30 silence
    // units of 5 us are 150 us.
    uint8_t silence;
    uint8_t turn_around;
    double bit_us;          // bit time
    double silence_us;      // one silence unit
    double turn_around_us;  // one turn-around unit
    unsigned cycle;       // macrocycle 1 in time slots
    // The two windows and the cycle are the values for macrocycle 1; macrocycle 2 uses twice each
    // of them.
    unsigned message_window;
    unsigned aperiodic_window;
};

// The test cases keep pointers to these rows, so the table needs static storage and must not
// become a local.
constexpr Speed kSpeeds[] = {
    {"31K25", 0, 1, 4, 3, 32, 1024, 128, 1000, 600, 800},
    {"1M", 1, 0, 30, 30, 1, 5, 0.625, 320, 160, 240},
    {"2M5", 2, 0, 15, 19, 0.4, 4, 0.5, 200, 100, 150},
    {"5M", 3, 0, 10, 10, 0.2, 4, 0.5, 100, 50, 75},
};

struct FileCase {
    const Speed* speed;
    bool transfer;  // "file_transfer" files, else "worldfip"
};

// Station 1 with the transfer files at 5M gives "sta1_file_transfer_5M.xml".
std::string file_name(unsigned station, const FileCase& c)
{
    return "sta" + std::to_string(station) + (c.transfer ? "_file_transfer_" : "_worldfip_") + c.speed->tag + ".xml";
}

std::string file_path(unsigned station, const FileCase& c)
{
    return std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + file_name(station, c);
}

// Owns a configuration through a session, as a loaded station does, so that
// the record store frees what the reader allocated.
SessionPtr load_station(unsigned station, const FileCase& c)
{
    // Until setFipUserConf takes it over, conf is a raw pointer that no one frees.
    FIP_USERCONF* conf = xml_to_fipuserconf(file_path(station, c).c_str());
    EXPECT_NE(conf, nullptr) << file_name(station, c);
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
    // passed on as a null pointer. Each caller asserts on it before use.
    if (conf == nullptr)
        return nullptr;
    SessionPtr session(createVarnexSession());
    EXPECT_NE(session, nullptr);
    if (!session) {
        return nullptr;
    }
    EXPECT_EQ(setFipUserConf(session.get(), conf), 0u);
    return session;
}

// Turns the instructions into std::string, so that EXPECT_EQ compares the texts themselves and
// prints both lists when they differ.
std::vector<std::string> texts(const FIP_BA_INSTRUCTION* slots, uint16_t count)
{
    std::vector<std::string> out;
    for (uint16_t i = 0; i < count; ++i)
        out.emplace_back(slots[i]);
    return out;
}

// The order counts, because the whole program is compared as a list. 0x9003 is scanned although no
// station file here configures a variable with that identifier. The transfer files have neither
// 0x8322 nor 0x0001, so these are not scanned there.
std::vector<uint16_t> scanned_identifiers(const FileCase& c)
{
    if (c.transfer)
        return {0x9003, 0x8426, 0x8427};
    return {0x9003, 0x8426, 0x8427, 0x8322, 0x0001};
}

// Builds the arbiter program that the file should contain. For program 2 of the 1M worldfip file
// that is the five identifiers, TESTP(), SEND_MSG(320), SEND_APER(480), WAIT_TIME(640) and
// NEXT_MACRO(): twice 160, 240 and 320. Program 1 has the single values and no TESTP(). The
// station is no argument, since both stations must carry the same program.
std::vector<std::string> expected_program(const FileCase& c, unsigned number)
{
    char text[32];
    std::vector<std::string> out;
    for (const uint16_t id : scanned_identifiers(c)) {
        // Upper-case digits padded to four, as in the files: identifier 1 gives
        // "SEND_ID_DAT(0x0001)".
        std::snprintf(text, sizeof text, "SEND_ID_DAT(0x%04X)", id);
        out.emplace_back(text);
    }
    if (number == 2)
        out.emplace_back("TESTP()");
    out.push_back("SEND_MSG(" + std::to_string(number * c.speed->message_window) + ")");
    out.push_back("SEND_APER(" + std::to_string(number * c.speed->aperiodic_window) + ")");
    out.push_back("WAIT_TIME(" + std::to_string(number * c.speed->cycle) + ")");
    out.emplace_back("NEXT_MACRO()");
    return out;
}

// Returns null when the identifier is not configured. The pointer leads into conf and lasts as
// long as conf does.
const FIP_USERVAR* find_variable(const FIP_USERCONF& conf, uint16_t identifier)
{
    for (uint16_t i = 0; i < conf.nb_variables; ++i)
        if (conf.variables[i].identifier == identifier)
            return &conf.variables[i];
    return nullptr;
}

// One case stands for a pair of files, station 0 and station 1 of the same kind and speed, so each
// test loads both itself.
class StationFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(StationFiles, ReadBackIntoTheExpectedRecords)
{
    const FileCase& c = GetParam();
    for (unsigned station = 0; station < 2; ++station) {
        SCOPED_TRACE(file_name(station, c));
        SessionPtr session = load_station(station, c);
        ASSERT_NE(session, nullptr);
        const FIP_USERCONF& conf = *getFipUserConf(session.get());

        // The unary plus here and below turns small integers into int; a uint8_t would otherwise
        // be printed as a character when a check fails.
        EXPECT_EQ(+conf.this_station->subscriber_number, station);
        EXPECT_EQ(std::string(conf.this_station->subscriber_name), "Station " + std::to_string(station));
        EXPECT_EQ(+conf.speed, c.speed->code);
        EXPECT_EQ(+conf.t_slot, c.speed->t_slot);
        EXPECT_EQ(+conf.silence, c.speed->silence);
        EXPECT_EQ(+conf.turn_around, c.speed->turn_around);
        EXPECT_EQ(+conf.frame_type, FRAME_TYPE_WORLDFIP);

        // Both stations can arbitrate; station 0 is elected first.
        EXPECT_EQ(+conf.is_arbiter, 1);
        const FIP_ARBITER& a = *conf.arbiter;
        EXPECT_EQ(+a.ba_max_subscriber_number, 1);
        EXPECT_EQ(+a.ba_priority, station);
        EXPECT_EQ(+a.ba_max_priority, 1);
        EXPECT_EQ(+a.ba_optimization, 0);
        // Compares number, order and text of the instructions in one go.
        EXPECT_EQ(texts(a.ba_1_instructions, a.nb_ba_1_instructions), expected_program(c, 1));
        EXPECT_EQ(texts(a.ba_2_instructions, a.nb_ba_2_instructions), expected_program(c, 2));

        // Who produces what: station 0 the counters 0x8426, 0x8322 and the
        // start-up variable 0x0001; station 1 the counter 0x8427.
        struct Expected {
            uint16_t identifier;
            unsigned producer;
            uint16_t length;
            bool messaging;  // the station's message address
            bool aperiodic;
        };
        // Lists the variables in file order, since the loop below compares by index. Expectations
        // that depend on the station are not listed but derived from the producer.
        std::vector<Expected> expected = {{0x8426, 0, 8, true, false}, {0x8427, 1, 8, true, false}};
        if (!c.transfer) {
            expected.push_back({0x8322, 0, 8, false, true});
            expected.push_back({0x0001, 0, 4, false, false});
        }
        ASSERT_EQ(+conf.nb_variables, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const Expected& e = expected[i];
            const FIP_USERVAR& v = conf.variables[i];  // names share their first bytes: file order
            SCOPED_TRACE(e.identifier);
            // Every expectation that differs between the stations hangs on this flag: the same row
            // describes a produced variable on one station and a consumed one on the other.
            const bool produced = e.producer == station;
            char name[16];
            std::snprintf(name, sizeof name, "VAR_%04X", e.identifier);
            EXPECT_STREQ(v.name, name);
            EXPECT_EQ(+v.identifier, e.identifier);
            EXPECT_EQ(+v.pdu, 0x40);
            EXPECT_EQ(+v.length, e.length);
            EXPECT_EQ(+v.type, produced ? 0 : 1);
            EXPECT_EQ(+v.refreshment_type, 1);
            // The producer watches refreshment and the consumer promptitude, both over three
            // macrocycles: at 1M that is 3 * 320 = 960. The period that does not apply is 0.
            EXPECT_EQ(+v.refreshment_period, produced ? 3 * c.speed->cycle : 0);
            EXPECT_EQ(+v.promptitude_type, produced ? 0 : 1);
            EXPECT_EQ(+v.promptitude_period, produced ? 0 : 3 * c.speed->cycle);
            const bool address = produced && e.messaging;
            // 0xFFFF marks a variable without a message channel. Only the producer of 0x8426 or
            // 0x8427 has its message address there, on channel 0.
            EXPECT_EQ(+v.msg_channel, address ? 0 : 0xFFFF);
            // Two independent parts are combined: 0x03 for the message address and 0x40 for
            // aperiodic use. On station 0 this gives 0x03 for 0x8426 and 0x40 for 0x8322; a
            // consumed variable has 0x00.
            EXPECT_EQ(+v.messages_service, (address ? 0x03 : 0x00) | (produced && e.aperiodic ? 0x40 : 0x00));
        }

        ASSERT_EQ(+conf.nb_messages, 1);
        const FIP_USERMSG& m = conf.messages[0];
        EXPECT_STREQ(m.name, c.transfer ? "FILE_8426_TO_8427" : "MSG_8426_TO_8427");
        EXPECT_EQ(+m.source_identifier, 0x8426);
        EXPECT_EQ(+m.destination_identifier, 0x8427);
        EXPECT_EQ(+m.source_segment, 0);
        EXPECT_EQ(+m.destination_segment, 0);
        const uint8_t file_transfer = c.transfer ? 0x80 : 0x00;
        // Bit 0 marks the sender and 0x80 a file transfer, so the transfer files give 0x81 on
        // station 0 and 0x80 on station 1, the others 0x01 and 0x00.
        EXPECT_EQ(+m.type, (station == 0 ? 0x01 : 0x00) | file_transfer);
        EXPECT_EQ(+m.channel, 0);
        // Acknowledgment is set only at the sending station and only for file transfer.
        EXPECT_EQ(+m.acknowledgment, station == 0 && c.transfer ? 1 : 0);

        if (c.transfer) {
            EXPECT_EQ(+conf.nb_tags, 0);
            // Without tags the array itself must be null, not merely have a count of 0.
            EXPECT_EQ(+conf.tags, nullptr);
        } else {
            struct Tag {
                uint16_t identifier;
                unsigned writer;
            };
            const Tag tags[] = {{0x8426, 0}, {0x8427, 1}, {0x8322, 0}};
            // An ASSERT, because the loop indexes the array up to this count.
            ASSERT_EQ(+conf.nb_tags, 3);
            for (uint16_t i = 0; i < 3; ++i) {
                const FIP_USERTAG& t = conf.tags[i];
                char name[16];
                std::snprintf(name, sizeof name, "COUNTER_%04X", tags[i].identifier);
                EXPECT_STREQ(t.tag_name, name);
                EXPECT_EQ(+t.tag_id, i + 1);
                EXPECT_STREQ(t.type_name, "UInt32");
                EXPECT_EQ(+t.type_id, TAG_TYPE_UINT32);
                // Writable where the station produces the variable.
                EXPECT_EQ(+t.access_rights, tags[i].writer == station ? 0 : 1);
                EXPECT_EQ(+t.identifier, tags[i].identifier);
                EXPECT_EQ(+t.start_bit, 0);
                // Bits 0 to 31 inclusive are the 32 bits of the UInt32.
                EXPECT_EQ(+t.stop_bit, 31);
                EXPECT_EQ(+t.endianness, 1);  // the counters are written in host order
            }
        }
    }
}

// Compares the two files with each other instead of with the tables above, so a pair that drifts
// apart is reported even where those tables do not look.
TEST_P(StationFiles, BothStationsDescribeOneNetwork)
{
    const FileCase& c = GetParam();
    SessionPtr s0 = load_station(0, c);
    SessionPtr s1 = load_station(1, c);
    ASSERT_TRUE(s0 && s1);
    const FIP_USERCONF& a = *getFipUserConf(s0.get());
    const FIP_USERCONF& b = *getFipUserConf(s1.get());

    EXPECT_EQ(+a.speed, +b.speed);
    EXPECT_EQ(+a.t_slot, +b.t_slot);
    EXPECT_EQ(+a.silence, +b.silence);
    EXPECT_EQ(+a.turn_around, +b.turn_around);
    EXPECT_NE(+a.this_station->subscriber_number, +b.this_station->subscriber_number);
    EXPECT_LT(+a.arbiter->ba_priority, +b.arbiter->ba_priority);
    EXPECT_EQ(texts(a.arbiter->ba_1_instructions, a.arbiter->nb_ba_1_instructions),
              texts(b.arbiter->ba_1_instructions, b.arbiter->nb_ba_1_instructions));
    EXPECT_EQ(texts(a.arbiter->ba_2_instructions, a.arbiter->nb_ba_2_instructions),
              texts(b.arbiter->ba_2_instructions, b.arbiter->nb_ba_2_instructions));

    // Every variable has one producer, and its consumer agrees on its frame.
    ASSERT_EQ(+a.nb_variables, +b.nb_variables);
    for (uint16_t i = 0; i < a.nb_variables; ++i) {
        const FIP_USERVAR& v = a.variables[i];
        // Looked up by identifier, so the two files may list their variables in a different order.
        const FIP_USERVAR* w = find_variable(b, v.identifier);
        ASSERT_NE(w, nullptr) << v.identifier;
        // Produced is 0 and consumed is 1, so the sum is 1 only when exactly one station produces:
        // two producers would give 0 and two consumers 2.
        EXPECT_EQ(v.type + w->type, 1) << v.identifier;
        EXPECT_EQ(+v.pdu, +w->pdu) << v.identifier;
        EXPECT_EQ(+v.length, +w->length) << v.identifier;
        EXPECT_EQ(+v.refreshment_type, +w->refreshment_type) << v.identifier;
    }

    // One message, sent by station 0 and received by station 1 under the
    // sender's header.
    ASSERT_EQ(+a.nb_messages, 1);
    ASSERT_EQ(+b.nb_messages, 1);
    EXPECT_EQ(a.messages[0].type & 0x01, 1);
    EXPECT_EQ(b.messages[0].type & 0x01, 0);
    EXPECT_EQ(a.messages[0].type & 0x80, b.messages[0].type & 0x80);
    EXPECT_EQ(+a.messages[0].destination_identifier, +b.messages[0].destination_identifier);
    EXPECT_EQ(+a.messages[0].source_identifier, +b.messages[0].source_identifier);
    EXPECT_EQ(+a.messages[0].destination_segment, +b.messages[0].destination_segment);
    EXPECT_EQ(+a.messages[0].source_segment, +b.messages[0].source_segment);

    // The response time-out exceeds the turn-around time, and each is a
    // plausible number of bit times.
    const Speed& s = *c.speed;
    // At 1M the silence is 30 * 5 = 150 us and the turn-around 30 * 0.625 + 1.25 * 1 = 20 us,
    // which passes as 150 > 40.
    const double silence_us = a.silence * s.silence_us;
    const double turn_around_us = a.turn_around * s.turn_around_us + 1.25 * s.bit_us;
    EXPECT_GT(silence_us, 2 * turn_around_us);
    // Dividing by the bit time makes one range fit every speed. The four speeds give turn-arounds
    // of 13.25, 20, 25 and 26.25 bit times, and silences of 128, 150, 150 and 200.
    EXPECT_GE(turn_around_us / s.bit_us, 10.0);
    EXPECT_LE(turn_around_us / s.bit_us, 70.0);
    EXPECT_GE(silence_us / s.bit_us, 100.0);
    EXPECT_LE(silence_us / s.bit_us, 400.0);
    // 63 is the largest value that six bits can hold.
    EXPECT_LE(a.silence, 63);
    EXPECT_LE(a.turn_around, 63);
}

// Runs the builder stages on a handle that holds only a configuration and no board, so a rejected
// file shows up here without any driver.
TEST_P(StationFiles, ImageBuilderAcceptsEveryFile)
{
    const FileCase& c = GetParam();
    for (unsigned station = 0; station < 2; ++station) {
        SCOPED_TRACE(file_name(station, c));
        SessionPtr session = load_station(station, c);
        ASSERT_NE(session, nullptr);
        VARNEX_SESSION* h = session.get();
        // The test stores no FIPCODE_CONF itself, yet reads one from the handle afterwards, so it
        // is the stages that put it there. They are all run on the same handle, each with its own
        // check, so that a failure names the stage.
        EXPECT_EQ(CREATE_NETWORK_CONF(h), 0u);
        EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(h), 0u);
        EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(h), 0u);
        EXPECT_EQ(CREATE_MESSAGING_SEGMENT_TABLE(h), 0u);
        EXPECT_EQ(CREATE_MESSAGING_FIFOS(h), 0u);
        EXPECT_EQ(CREATE_TESTP_ANTIDUPLICATION_TABLE(h), 0u);
        EXPECT_EQ(CREATE_BA_FIFOS(h), 0u);
        EXPECT_EQ(CREATE_BA_PROGS(h), 0u);

        // The expected variable count is 11 more than the file has: 15 for the worldfip files with
        // four variables and 13 for the transfer files with two.
        const FIPCODE_CONF& code = *getFipCodeConf(h);
        const FIP_USERCONF& conf = *getFipUserConf(h);
        // Every configured variable entered; channel 0 carries the messages.
        EXPECT_EQ(code.var_number, 11 + conf.nb_variables);
        EXPECT_EQ(code.fifo_emission_required[0], 1);
        ASSERT_NE(code.messaging_segment_table, nullptr);
        EXPECT_EQ(code.messaging_segment_table[0], 2);
        EXPECT_NE(code.fip_prog_ba1_addr, 0u);
        EXPECT_NE(code.fip_prog_ba2_addr, 0u);
        // 0x20000 is the number of words on the chip. An end equal to it is allowed, as it lies
        // one past the last word, 0x1FFFF.
        EXPECT_LE(code.fip_end_config_addr, 0x20000u);
    }
}

std::vector<FileCase> all_files()
{
    std::vector<FileCase> out;
    // Two kinds by four speeds give eight cases. The inner loop has to take each row by reference:
    // the address of a copied loop variable would dangle once the case is used.
    for (const bool transfer : {false, true})
        for (const Speed& s : kSpeeds)
            out.push_back({&s, transfer});
    return out;
}

// Gives names such as "worldfip_1M"; kind and speed together keep them distinct, as googletest
// requires.
INSTANTIATE_TEST_SUITE_P(Shipped, StationFiles, ::testing::ValuesIn(all_files()),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                             return std::string(info.param.transfer ? "file_transfer_" : "worldfip_") +
                                 info.param.speed->tag;
                         });

}  // namespace
