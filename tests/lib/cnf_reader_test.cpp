// .cnf station configuration reader: the fixed-record layout, the values the
// file does not carry, and every way a read fails.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "conf_ptr.h"
#include "lib/ParseConfFile.h"
#include "lib/VarnexMemMng.h"
#include "support/counting_allocator.h"
#include "support/temp_dir.h"

namespace {

using fiptest::fail_calloc_of_size;
using fiptest::largest_request;
using fiptest::live_blocks;
using fiptest::reset_largest_request;

using fiptest::TempDir;

// ---------------------------------------------------------------------------
// File builder
// ---------------------------------------------------------------------------

using MessageRecord = std::array<uint8_t, 527>;
using StationRecord = std::array<uint8_t, 34>;
using VariableRecord = std::array<uint8_t, 566>;
using InstructionRecord = std::array<uint8_t, 15>;

// Stores the low byte first at whatever address it is given, so 0x8426 becomes 0x26, 0x84. The
// 16-bit record fields are written through here, and CnfFile::bytes() writes its counts in the
// same order.
void put16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// Text shorter than 15 bytes is padded with zeros. Text of exactly 15 fills the record and leaves
// no terminator, and longer text is cut without notice.
InstructionRecord instruction(const std::string& text)
{
    InstructionRecord record{};
    std::memcpy(record.data(), text.data(), std::min(text.size(), record.size()));
    return record;
}

// The parts of a file in the order they are written. A default CnfFile is still a complete file:
// right magic, four zero counts and a zeroed station record. A test can therefore change one part
// and leave the rest valid.
struct CnfFile {
    // The explicit length keeps the closing zero as the eleventh byte of the magic; a string built
    // from the bare literal would stop before it.
    std::string magic = std::string("RAVOD 4.00\0", 11);
    std::vector<InstructionRecord> program1;
    std::vector<InstructionRecord> program2;
    std::vector<MessageRecord> messages;
    StationRecord station{};
    std::vector<VariableRecord> variables;
    std::vector<uint8_t> trailer;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out(magic.begin(), magic.end());
        // With the 11 bytes of magic this puts the first count at offset 273, the number
        // CountsBeyondTheFileAreRefusedBeforeAnyLargeAllocation starts from.
        out.resize(out.size() + 262, 0xEE);  // not interpreted
        // Each list is preceded by its record count in 16 bits, low byte first. A list of more
        // than 65535 records would wrap here.
        auto count = [&](size_t n) {
            out.push_back(static_cast<uint8_t>(n));
            out.push_back(static_cast<uint8_t>(n >> 8));
        };
        auto records = [&](const auto& list) {
            count(list.size());
            for (const auto& r : list)
                out.insert(out.end(), r.begin(), r.end());
        };
        records(program1);
        records(program2);
        records(messages);
        // The station record stands between messages and variables and has no count, since there
        // is exactly one.
        out.insert(out.end(), station.begin(), station.end());
        records(variables);
        out.insert(out.end(), trailer.begin(), trailer.end());
        return out;
    }
};

// The fields sit at offsets 0, 2, 8, 9 and 522 of a 527-byte record. The rest stays 0xAA, so a
// name, channel or acknowledgment taken from the file by mistake would not come out empty or zero.
MessageRecord message(uint16_t source, uint16_t destination, uint8_t source_segment, uint8_t destination_segment,
                      uint8_t type)
{
    MessageRecord r;
    r.fill(0xAA);  // every byte the reader skips is non-zero
    put16(&r[0], source);
    put16(&r[2], destination);
    r[8] = source_segment;
    r[9] = destination_segment;
    r[522] = type;
    return r;
}

// full_file() initialises this by position, so the member order matters. It follows the ascending
// offsets that variable() writes to.
struct VariableFields {
    uint16_t identifier, pdu, length, msg_channel;
    uint8_t type, refreshment_type, promptitude_type, messages_service;
    uint16_t refreshment_period, promptitude_period;
};

VariableRecord variable(const VariableFields& f)
{
    VariableRecord r;
    // Non-zero filler, as in message(): the name is expected to be empty, so bytes copied from the
    // skipped stretches would show.
    r.fill(0x55);
    put16(&r[0], f.identifier);
    put16(&r[512], f.pdu);
    put16(&r[514], f.length);
    put16(&r[516], f.msg_channel);
    r[556] = f.type;
    r[557] = f.refreshment_type;
    r[558] = f.promptitude_type;
    r[559] = f.messages_service;
    put16(&r[560], f.refreshment_period);
    put16(&r[562], f.promptitude_period);
    return r;
}

// The file most tests start from: 3 and 1 instructions, 2 messages, 2 variables and 5 trailing
// bytes, 2566 bytes in all. Other tests compute offsets and allocation sizes from these lists,
// while ReadsEveryFieldOfAFullFile repeats the values literally.
CnfFile full_file()
{
    CnfFile f;
    f.program1 = {instruction("WAIT_TIME(100)"), instruction("SEND_MSG(5)"), instruction("NEXT_MACRO()")};
    f.program2 = {instruction("TESTP()")};
    f.messages = {message(0x8426, 0x8427, 1, 2, 0x81), message(0x0123, 0x0456, 0, 0, 0x00)};
    f.station.fill(0x77);
    // Both bytes of these four words are non-zero and different, which shows that only the low
    // byte reaches the configuration: 0x0102 is read as speed 2 and 0x0405 as turn-around 5.
    put16(&f.station[2], 0x0102);  // speed
    put16(&f.station[4], 0x0301);  // t_slot
    put16(&f.station[6], 0x0405);  // turn-around
    put16(&f.station[8], 0x0506);  // silence
    f.station[27] = 3;             // frame type
    // The higher identifier comes first, so a reader that sorted the variables would be noticed.
    f.variables = {
        variable({0x9000, 0x4041, 126, 0xFFFF, 0, 1, 2, 0x43, 0x1234, 0x2345}),
        variable({0x0001, 0x0040, 8, 3, 1, 2, 1, 0x01, 0x3FFF, 0x00FF}),
    };
    f.trailer = {1, 2, 3, 4, 5};
    return f;
}

class CnfReader : public ::testing::Test {
protected:
    // Disarms the allocation failure even when a test leaves early, so that it can't leak into the
    // next test.
    void TearDown() override { fail_calloc_of_size(0); }

    // The caller owns the result and has to free it, usually by wrapping it in a ConfPtr.
    FIP_USERCONF* read(const std::vector<uint8_t>& bytes)
    {
        return cnf_to_fipuserconf(dir_.write_bytes("station.cnf", bytes).c_str());
    }

    // Reads a file that must be refused: null, nothing printed, nothing kept.
    void expect_refused(const std::string& path, const std::string& what)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The two block counts enclose nothing but the read. The captured strings are fetched
        // after the second count because they may allocate themselves.
        const long before = live_blocks();
        FIP_USERCONF* conf = cnf_to_fipuserconf(path.c_str());
        const long after = live_blocks();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(conf, nullptr) << what;
        // Normally frees null. If the read wrongly succeeded, this releases the configuration, but
        // only after the count was taken, so the leak check still sees it.
        free_conf(conf);
        EXPECT_EQ(after, before) << what;
        EXPECT_EQ(out, "") << what;
        EXPECT_EQ(err, "") << what;
    }

    TempDir dir_;
};

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST_F(CnfReader, ReadsEveryFieldOfAFullFile)
{
    ConfPtr conf(read(full_file().bytes()));
    ASSERT_NE(conf, nullptr);

    ASSERT_NE(+conf->this_station, nullptr);
    // The unary plus turns the field into a temporary value. The macro then binds its reference to
    // that and not to the field, and byte-sized fields print as numbers.
    EXPECT_EQ(+conf->this_station->subscriber_number, 0);
    EXPECT_STREQ(conf->this_station->subscriber_name, "");
    EXPECT_EQ(+conf->speed, 2);
    EXPECT_EQ(+conf->t_slot, 1);
    EXPECT_EQ(+conf->turn_around, 5);
    EXPECT_EQ(+conf->silence, 6);
    EXPECT_EQ(+conf->frame_type, 3);
    // Stays 0 although the file carries two arbiter programs; the file does not make the station
    // an arbiter.
    EXPECT_EQ(+conf->is_arbiter, 0);

    ASSERT_NE(+conf->arbiter, nullptr);
    const FIP_ARBITER& a = *conf->arbiter;
    EXPECT_EQ(+a.ba_max_subscriber_number, 255);
    EXPECT_EQ(+a.ba_priority, 0);
    EXPECT_EQ(+a.ba_max_priority, 0);
    EXPECT_EQ(+a.ba_optimization, 0);
    // Counts are asserted, not just expected, because the lines after them index the array.
    ASSERT_EQ(+a.nb_ba_1_instructions, 3);
    EXPECT_STREQ(a.ba_1_instructions[0], "WAIT_TIME(100)");
    EXPECT_STREQ(a.ba_1_instructions[1], "SEND_MSG(5)");
    EXPECT_STREQ(a.ba_1_instructions[2], "NEXT_MACRO()");
    ASSERT_EQ(+a.nb_ba_2_instructions, 1);
    EXPECT_STREQ(a.ba_2_instructions[0], "TESTP()");

    ASSERT_EQ(+conf->nb_messages, 2);
    const FIP_USERMSG& m = conf->messages[0];
    EXPECT_STREQ(m.name, "");
    EXPECT_EQ(+m.source_identifier, 0x8426);
    EXPECT_EQ(+m.destination_identifier, 0x8427);
    EXPECT_EQ(+m.source_segment, 1);
    EXPECT_EQ(+m.destination_segment, 2);
    EXPECT_EQ(+m.type, 0x81);
    EXPECT_EQ(+m.channel, 0);
    EXPECT_EQ(+m.acknowledgment, 0);
    // The second record shows that the reader steps by the full 527 bytes.
    EXPECT_EQ(+conf->messages[1].source_identifier, 0x0123);
    EXPECT_EQ(+conf->messages[1].type, 0);

    // File order, not sorted.
    ASSERT_EQ(+conf->nb_variables, 2);
    const FIP_USERVAR& v = conf->variables[0];
    EXPECT_STREQ(v.name, "");
    EXPECT_EQ(+v.identifier, 0x9000);
    EXPECT_EQ(+v.pdu, 0x4041);
    EXPECT_EQ(+v.length, 126);
    EXPECT_EQ(+v.msg_channel, 0xFFFF);
    EXPECT_EQ(+v.type, 0);
    EXPECT_EQ(+v.refreshment_type, 1);
    EXPECT_EQ(+v.promptitude_type, 2);
    EXPECT_EQ(+v.messages_service, 0x43);
    EXPECT_EQ(+v.refreshment_period, 0x1234);
    EXPECT_EQ(+v.promptitude_period, 0x2345);
    const FIP_USERVAR& w = conf->variables[1];
    EXPECT_EQ(+w.identifier, 0x0001);
    EXPECT_EQ(+w.msg_channel, 3);
    EXPECT_EQ(+w.type, 1);
    EXPECT_EQ(+w.refreshment_period, 0x3FFF);

    EXPECT_EQ(+conf->nb_tags, 0);
    EXPECT_EQ(+conf->tags, nullptr);
}

TEST_F(CnfReader, InstructionRecordsAreCopiedUpToTheirZeroOrFifteenBytes)
{
    CnfFile f = full_file();
    InstructionRecord no_zero;
    no_zero.fill('A');
    InstructionRecord after_zero = instruction("SUSPEND(3)");
    // The text fills bytes 0 to 9 and the zero is byte 10, so a reader that copied the whole
    // record would bring the Z along.
    after_zero[12] = 'Z';  // behind the terminating zero
    f.program1 = {no_zero, after_zero, instruction("")};
    ConfPtr conf(read(f.bytes()));
    ASSERT_NE(conf, nullptr);
    const FIP_ARBITER& a = *conf->arbiter;
    ASSERT_EQ(+a.nb_ba_1_instructions, 3);
    EXPECT_EQ(std::string(a.ba_1_instructions[0]), std::string(15, 'A'));
    // A record without a zero must still end up terminated, so everything behind its 15 bytes has
    // to be zero.
    for (size_t i = 15; i < sizeof(FIP_BA_INSTRUCTION); ++i)
        EXPECT_EQ(a.ba_1_instructions[0][i], '\0') << i;
    // Compares the whole slot, 10 characters and 10 zeros, and so also fixes the size of
    // FIP_BA_INSTRUCTION at 20 bytes.
    EXPECT_EQ(std::string(a.ba_1_instructions[1], sizeof(FIP_BA_INSTRUCTION)),
              std::string("SUSPEND(3)") + std::string(10, '\0'));
    EXPECT_STREQ(a.ba_1_instructions[2], "");
}

TEST_F(CnfReader, ZeroCountsGiveNullLinksAndNoAllocation)
{
    const std::string path = dir_.write_bytes("zero.cnf", CnfFile().bytes());
    // Taken after the path string exists, so that only blocks made by the read are counted. The
    // configuration is held as a raw pointer because it must be freed before the last comparison.
    const long before = live_blocks();
    FIP_USERCONF* conf = cnf_to_fipuserconf(path.c_str());
    ASSERT_NE(conf, nullptr);
    // The count of three means something only when the counting allocator is really in place.
    if (fiptest::kAllocatorReplaced) {
        EXPECT_EQ(live_blocks() - before, 3);  // configuration, station, arbiter
    }
    EXPECT_EQ(+conf->arbiter->nb_ba_1_instructions, 0);
    EXPECT_EQ(+conf->arbiter->ba_1_instructions, nullptr);
    EXPECT_EQ(+conf->arbiter->nb_ba_2_instructions, 0);
    EXPECT_EQ(+conf->arbiter->ba_2_instructions, nullptr);
    EXPECT_EQ(+conf->nb_messages, 0);
    EXPECT_EQ(+conf->messages, nullptr);
    EXPECT_EQ(+conf->nb_variables, 0);
    EXPECT_EQ(+conf->variables, nullptr);
    EXPECT_EQ(+conf->arbiter->ba_max_subscriber_number, 255);
    free_conf(conf);
    EXPECT_EQ(live_blocks(), before);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(CnfReader, WrongMagicIsRefused)
{
    // Each variant keeps the length of 11, so everything behind the magic stays at its offset and
    // only the magic can be the reason for refusal.
    for (const std::string& magic :
         {std::string("RAVOD 4.01\0", 11), std::string("RAVOD 4.00 ", 11), std::string("ravod 4.00\0", 11),
          std::string("RAVOD 3.00\0", 11), std::string(11, '\0')}) {
        CnfFile f = full_file();
        f.magic = magic;
        expect_refused(dir_.write_bytes("magic.cnf", f.bytes()), magic);
    }
}

TEST_F(CnfReader, FileCutAnywhereIsRefused)
{
    const std::vector<uint8_t> full = full_file().bytes();
    const size_t end = full.size() - full_file().trailer.size();
    // A control read: the file without its trailer must be accepted, otherwise the refusals below
    // would prove nothing about the cut.
    ConfPtr whole(read(std::vector<uint8_t>(full.begin(), full.begin() + end)));
    ASSERT_NE(whole, nullptr) << "a file that ends after its last variable";
    // Every length short of the last variable record: inside the magic, the
    // skipped block, each count, each program, the messages, the station
    // record and the variables.
    for (size_t length = 0; length < end; ++length) {
        const std::string path = dir_.write_bytes("cut.cnf", std::vector<uint8_t>(full.begin(), full.begin() + length));
        expect_refused(path, "cut at " + std::to_string(length));
        // One bad length is enough; without the break a broken reader could report up to 2561 of
        // them.
        if (HasFailure())
            break;
    }
}

TEST_F(CnfReader, CountsBeyondTheFileAreRefusedBeforeAnyLargeAllocation)
{
    struct Case {
        const char* section;
        size_t count_offset;  // offset of the count in full_file().bytes()
    };
    const CnfFile f = full_file();
    // 11 bytes of magic and 262 skipped bytes. With the lists of full_file() the next counts fall
    // at 320, 337 and 1427; the last one also passes the 34-byte station record.
    const size_t program1 = 273;
    const size_t program2 = program1 + 2 + 15 * f.program1.size();
    const size_t messages = program2 + 2 + 15 * f.program2.size();
    const size_t variables = messages + 2 + 527 * f.messages.size() + 34;
    for (const Case& c : {Case{"program 1", program1}, Case{"program 2", program2}, Case{"messages", messages},
                          Case{"variables", variables}}) {
        // A fresh copy for each case, so only one count is wrong at a time.
        std::vector<uint8_t> bytes = f.bytes();
        put16(&bytes[c.count_offset], 0xFFFF);
        reset_largest_request();
        expect_refused(dir_.write_bytes("count.cnf", bytes), c.section);
        // The limit leaves room for the test's own buffers of about 2.5 KB, yet 65535 instructions
        // of 20 bytes would already ask for 1310700.
        EXPECT_LT(largest_request(), 16384u) << c.section;
    }
}

TEST_F(CnfReader, AnythingButAReadableRegularFileIsRefused)
{
    expect_refused(dir_.path() + "/missing.cnf", "missing file");
    expect_refused(dir_.path(), "directory");
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
    // reader that did that would hang instead of failing.
    const std::string fifo = dir_.path() + "/fifo.cnf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    expect_refused(fifo, "FIFO");
    expect_refused(dir_.write_bytes("empty.cnf", {}), "empty file");
    // Called directly because expect_refused() takes a std::string, which can't be made from null.
    EXPECT_EQ(cnf_to_fipuserconf(nullptr), nullptr);
}

// Bytes after the last record are not read; a file larger than any station
// file is refused before anything is.
TEST_F(CnfReader, FileLargerThanTheBoundIsRefused)
{
    std::vector<uint8_t> bytes = CnfFile().bytes();
    bytes.resize(size_t(varnex::kMaxStationFileBytes), 0xA5);
    ConfPtr at_bound(read(bytes));
    EXPECT_NE(at_bound, nullptr);
    bytes.push_back(0xA5);
    expect_refused(dir_.write_bytes("large.cnf", bytes), "one byte beyond the bound");
}

TEST_F(CnfReader, FailedAllocationOfAnyRecordFailsTheRead)
{
    const CnfFile f = full_file();
    // Written once, before a failure is armed.
    const std::string path = dir_.write_bytes("full.cnf", f.bytes());
    struct Case {
        const char* record;
        size_t bytes;
    };
    // The allocation to fail is picked by its total size alone. If changed counts gave two records
    // the same size, a case could no longer tell them apart.
    for (const Case& c :
         {Case{"configuration", sizeof(FIP_USERCONF)}, Case{"station", sizeof(FIP_STATION)},
          Case{"arbiter", sizeof(FIP_ARBITER)}, Case{"program 1", f.program1.size() * sizeof(FIP_BA_INSTRUCTION)},
          Case{"program 2", f.program2.size() * sizeof(FIP_BA_INSTRUCTION)},
          Case{"messages", f.messages.size() * sizeof(FIP_USERMSG)},
          Case{"variables", f.variables.size() * sizeof(FIP_USERVAR)}}) {
        fail_calloc_of_size(c.bytes);
        expect_refused(path, c.record);
        fail_calloc_of_size(0);
    }
    // The same file reads well once nothing fails, so the refusals came from the allocations.
    ConfPtr conf(cnf_to_fipuserconf(path.c_str()));
    EXPECT_NE(conf, nullptr);
}

}  // namespace
