// The receiving side of a file transfer, fed chunk frames through scripted
// answers of the chip's message read. The peer is hostile: nothing may be
// written outside the reception directory and nothing existing replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "message_station.h"
#include "support/counting_allocator.h"

namespace {

using namespace msgtest;
namespace fs = std::filesystem;

// Entries are reduced to their last path part and kept sorted, so a test can compare a directory
// with a literal set whatever order the file system lists it in. Subdirectories are named but not
// entered. Dot files are included, so a stray temporary or hidden file makes the comparison fail.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Gives a test a running session whose reception directory is the "in" subdirectory of a fresh
// root. A file that escapes by one level becomes a second entry of the root, which the tests
// detect by listing it.
class FileReception : public MessageStation {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the call below already uses the session. A failed
        // assertion here keeps the test body from running.
        MessageStation::SetUp();
        fs::create_directory(dir());
        ASSERT_EQ(varnex_set_file_reception_dir_path(session, dir().c_str()), 0u);
    }

    // The reception directory, inside a root that must hold nothing else.
    std::string dir() const { return root.path() + "/in/"; }
    // Looks the context up again at each call, so it stays usable after a stop and a new init.
    // Both pointers are followed unchecked: the header must belong to a message that has a file
    // part.
    FIP_FILE_CTX& file(const Header& h = kFileIn) { return *ctx_of(h)->file; }
    // Plants a file directly, without going through the receiver, to stage names that are taken
    // before a transfer begins.
    std::string put(const std::string& name, const std::string& bytes) const { return root.write("in/" + name, bytes); }

    fiptest::TempDir root{"reception"};
};

// Walks the chunk boundaries and checks for each size the end call, the bytes on disk, the
// progress calls and the return to idle.
TEST_F(FileReception, FilesArriveWhole)
{
    // A chunk carries up to 250 bytes: 250 fills one, 251 spills a single byte into a second, and
    // 501 needs a third. Size 0 is a transfer that consists of its name alone.
    for (const size_t size : {0, 1, 250, 251, 500, 501}) {
        SCOPED_TRACE(size);
        ends.clear();
        progress.clear();
        const std::string name = "r" + std::to_string(size) + ".dat";
        const Bytes content = pattern(size, 3);
        receive_file(kFileIn, name, content);
        // Rounds up to whole chunks: 250 gives 499 / 250 = 1, 251 gives 500 / 250 = 2, and 0 gives
        // 249 / 250 = 0.
        const uint32_t count = uint32_t((size + 249) / 250);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].direction, 0);
        EXPECT_EQ(ends[0].status, 0u);
        EXPECT_EQ(ends[0].path, dir() + name);
        EXPECT_EQ(ends[0].header.source, kFileIn.source);
        EXPECT_EQ(read_file(dir() + name), std::string(content.begin(), content.end()));
        // The bytes are gathered under the name with ".dltemp" and get the final name at the end,
        // so a finished transfer must leave no temporary name behind.
        EXPECT_FALSE(fs::exists(dir() + name + ".dltemp"));
        EXPECT_FALSE(held_open(dir() + name));
        // For the empty file this expects no progress call at all, although its end is still
        // reported once.
        ASSERT_EQ(progress.size(), count);
        for (uint32_t k = 0; k < count; ++k) {
            EXPECT_EQ(progress[k].direction, 0);
            // Chunk 0 carries the name and is not reported, so the first data chunk is index 1 and
            // the last equals the count.
            EXPECT_EQ(progress[k].index, k + 1);
            EXPECT_EQ(progress[k].count, count);
        }
        EXPECT_EQ(file().active, 0);
    }
    EXPECT_EQ(listing(root.path()), std::set<std::string>({"in"}));
}

// The number goes before the last extension, counting up from 1 to the first free name. A dot that
// begins the name is no extension, so ".profile" gets its number at the end.
TEST_F(FileReception, ATakenNameGetsTheNextFreeNumber)
{
    const struct {
        const char* name;
        std::vector<std::string> taken;
        const char* placed;
    } cases[] = {
        {"report.txt", {"report.txt", "report_1.txt"}, "report_2.txt"},
        {"README", {"README"}, "README_1"},
        {".profile", {".profile"}, ".profile_1"},
        {"a.tar.gz", {"a.tar.gz"}, "a.tar_1.gz"},
    };
    // A '.' in the directory never takes the number.
    const std::string dotted = root.path() + "/in.d/";
    // With the last '.' searched over the whole path, "in.d/README" would become "in_1.d/README",
    // a path in a directory that does not exist.
    fs::create_directory(dotted);
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, dotted.c_str()), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends pile up across transfers; clearing them makes ends[0] the one of this case.
        ends.clear();
        for (const std::string& taken : c.taken)
            root.write("in.d/" + taken, "old " + taken);
        // For "report.txt" both the plain name and number 1 are taken, so the search has to go
        // past a first failure and settle on 2.
        receive_file(kFileIn, c.name, text("new"));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, 0u);
        EXPECT_EQ(ends[0].path, dotted + c.placed);
        EXPECT_EQ(read_file(dotted + c.placed), "new");
        for (const std::string& taken : c.taken)
            EXPECT_EQ(read_file(dotted + taken), "old " + taken);
    }

    // A link, a FIFO or a directory at the final name counts as taken and
    // is left as it is.
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, dir().c_str()), 0u);
    // The link's target has known bytes, so a write that followed the link would show when they
    // are read back below.
    const std::string outside = root.write("outside.txt", "outside");
    fs::create_symlink(outside, dir() + "link.txt");
    // Nobody reads this FIFO. Opening it for writing in the ordinary way would block, so a
    // receiver that tried would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir() + "fifo.txt").c_str(), 0600), 0);
    fs::create_directory(dir() + "dir.txt");
    for (const char* name : {"link", "fifo", "dir"}) {
        SCOPED_TRACE(name);
        ends.clear();
        receive_file(kFileIn, std::string(name) + ".txt", text("new"));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, 0u);
        // The three kinds of entry get the same answer as a taken regular file: the number 1 and a
        // successful end.
        EXPECT_EQ(ends[0].path, dir() + name + "_1.txt");
        EXPECT_EQ(read_file(dir() + name + "_1.txt"), "new");
    }
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_TRUE(fs::is_symlink(dir() + "link.txt"));
    EXPECT_TRUE(fs::is_fifo(dir() + "fifo.txt"));
    EXPECT_TRUE(fs::is_empty(dir() + "dir.txt"));
}

// Fills every name the receiver may try, checks that the data survives under the temporary name,
// then frees one number and tries again.
TEST_F(FileReception, AfterTheLastCandidateTheTemporaryFileStays)
{
    put("full.txt", "old");
    // With the plain name this makes 256 taken names, the last of them number 255.
    for (int n = 1; n <= 255; ++n)
        put("full_" + std::to_string(n) + ".txt", "old");
    receive_file(kFileIn, "full.txt", text("kept"));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008011u);
    // Although the status is an error, the path is filled in: it tells the application where the
    // complete bytes are. Failures that leave no complete file report an empty path instead.
    EXPECT_EQ(ends[0].path, dir() + "full.txt.dltemp");
    EXPECT_EQ(read_file(dir() + "full.txt.dltemp"), "kept");
    EXPECT_EQ(read_file(dir() + "full.txt"), "old");
    EXPECT_EQ(read_file(dir() + "full_255.txt"), "old");

    // A gap in the middle shows that the search runs through the taken numbers up to 200 instead
    // of going on from the last one. The second transfer also has to reuse the temporary file that
    // the first left behind.
    fs::remove(dir() + "full_200.txt");
    receive_file(kFileIn, "full.txt", text("later"));
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].path, dir() + "full_200.txt");
    EXPECT_EQ(read_file(dir() + "full_200.txt"), "later");
}

// What follows the last '/' or '\' is the name. It is refused when it is empty, "." or "..", or
// holds a control character such as NUL, newline or 0x7F.
TEST_F(FileReception, HostileNamesStayInTheDirectoryOrAreRefused)
{
    const struct {
        // A std::string and not a char pointer, because one case has a NUL in the middle: built
        // with length 3, "a\0b" keeps all its bytes, where a C string would end after "a".
        std::string name;
        const char* placed;  // null: refused
    } cases[] = {
        {"../x", "x"},          {"..\\..\\y", "y"},
        {"a/b/c.txt", "c.txt"}, {"..", nullptr},
        {".", nullptr},         {"", nullptr},
        {"x/", nullptr},        {"sub/..", nullptr},
        {"dir\\.", nullptr},    {std::string("a\0b", 3), nullptr},
        {"a\nb", nullptr},      {"del\x7f", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ends.clear();
        progress.clear();
        receive_file(kFileIn, c.name, text("payload"));
        // A refused name still gets its data chunk sent after it. One end in total means that the
        // chunk did not cause a second.
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].direction, 0);
        if (c.placed) {
            EXPECT_EQ(ends[0].status, 0u);
            EXPECT_EQ(ends[0].path, dir() + c.placed);
            EXPECT_EQ(read_file(dir() + c.placed), "payload");
        } else {
            EXPECT_EQ(ends[0].status, 0x3000800Fu);
            EXPECT_EQ(ends[0].path, "");
            EXPECT_TRUE(progress.empty());  // the data chunk found no reception
        }
    }
    EXPECT_EQ(listing(root.path()), std::set<std::string>({"in"}));
    // The three accepted names and nothing else: a refused name leaves no temporary file either.
    EXPECT_EQ(listing(dir()), std::set<std::string>({"x", "y", "c.txt"}));
}

// An empty directory path makes the name relative to the working directory. The leading '/' must
// be gone by then, or the file would go to the root of the file system.
TEST_F(FileReception, AnAbsoluteNameWithAnEmptyDirectoryLandsInTheCurrentOne)
{
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, ""), 0u);
    const auto here = fs::current_path();
    // The working directory belongs to the whole process. It is put back right after the transfer
    // and before the first assertion, because a failed assertion would return and leave later
    // tests in the temporary directory.
    fs::current_path(dir());
    receive_file(kFileIn, "/abs", text("here"));
    fs::current_path(here);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0u);
    EXPECT_EQ(ends[0].path, "abs");
    EXPECT_EQ(read_file(dir() + "abs"), "here");
    EXPECT_EQ(listing(root.path()), std::set<std::string>({"in"}));
}

TEST_F(FileReception, FramesWithoutAChunkHeaderOrBeyondTheRecordAreIgnored)
{
    // Idle: neither starts a reception.
    ASSERT_EQ(receive(kFileIn, 3, {0, 0, 0}), 0u);
    // The frame claims 300 bytes, more than the 256 of a record (six bytes of chunk header and 250
    // of data), so it is dropped even though its chunk is a valid name chunk.
    ASSERT_EQ(receive(kFileIn, 300, chunk(0, 1, text("long.txt"))), 0u);
    EXPECT_EQ(file().active, 0);
    EXPECT_TRUE(listing(dir()).empty());

    const Bytes content = pattern(600);
    const auto part = [&](uint32_t k) {
        // Chunk numbers start at 1, and the upper end is clamped to the content: part(3) is bytes
        // 500 to 599, a chunk of 100. Chunk 0 must not be asked for, as k - 1 would wrap.
        return Bytes(content.begin() + long(250 * (k - 1)), content.begin() + long(std::min<size_t>(600, 250 * k)));
    };
    ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("kept.bin")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 3, part(1)), 0u);
    // Running: none of these touches the reception.
    ASSERT_EQ(receive(kFileIn, 3, {0, 0, 9}), 0u);
    ASSERT_EQ(receive(kFileIn, 5, {0, 0, 2, 0, 0}), 0u);
    // The short frames have left the position alone: chunk 1 of 3 is still the last one taken.
    EXPECT_EQ(uint32_t{file().chunk_index}, 1u);
    EXPECT_EQ(uint32_t{file().chunk_count}, 3u);
    // The pattern differs from the real chunk 2, so if one of the overlong frames were accepted,
    // the final comparison of the contents would fail.
    Bytes over = chunk(2, 3, pattern(250, 9));
    ASSERT_EQ(receive(kFileIn, 300, over), 0u);
    ASSERT_EQ(receive(kFileIn, 257, over), 0u);  // one byte beyond the record
    ASSERT_EQ(receive_chunk(kFileIn, 2, 3, {}), 0u);                 // a data chunk without data
    ASSERT_EQ(receive_chunk(kFileIn, 0, 1, text("other.bin")), 0u);  // a name chunk while running
    EXPECT_EQ(file().active, 1);
    // The real chunk 2 still fits directly after chunk 1, which shows that no ignored frame moved
    // the expected index.
    ASSERT_EQ(receive_chunk(kFileIn, 2, 3, part(2)), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 3, 3, part(3)), 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0u);
    EXPECT_EQ(read_file(dir() + "kept.bin"), std::string(content.begin(), content.end()));
    EXPECT_EQ(listing(dir()), std::set<std::string>({"kept.bin"}));

    // A frame of an ordinary message is cached and nothing else.
    ASSERT_EQ(receive(kPlainIn, 14, chunk(0, 0, text("plain.txt"))), 0u);
    EXPECT_EQ(listing(dir()), std::set<std::string>({"kept.bin"}));
}

// Each planted entry sits at the temporary name, which the receiver has to open itself. It must
// refuse all six at the name chunk and leave them as they were.
TEST_F(FileReception, TheTemporaryFileIsNeverReachedThroughALink)
{
    const std::string outside = root.write("outside.txt", "keep");
    fs::create_symlink(outside, dir() + "evil.txt.dltemp");
    // This link points to nothing. An open that creates files would follow it and make created.txt
    // in the root, outside the reception directory.
    fs::create_symlink(root.path() + "/created.txt", dir() + "dangling.txt.dltemp");
    // A hard link is a regular file by type and no symbolic link, so neither check finds it; what
    // gives it away is its link count of 2.
    ASSERT_EQ(::link(outside.c_str(), (dir() + "hard.txt.dltemp").c_str()), 0);
    // Nor is anything that is no regular file: a FIFO nobody reads (whose
    // open for writing would wait for a reader), one that is read, a directory.
    ASSERT_EQ(::mkfifo((dir() + "lonely.txt.dltemp").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir() + "read.txt.dltemp").c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without waiting for a writer. With a reader present, even a
    // non-blocking open for writing succeeds, so here the refusal has to come from the file's type
    // and not from a failed open.
    const int reader = ::open((dir() + "read.txt.dltemp").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::create_directory(dir() + "dir.txt.dltemp");
    for (const char* name : {"evil.txt", "dangling.txt", "hard.txt", "lonely.txt", "read.txt", "dir.txt"}) {
        SCOPED_TRACE(name);
        ends.clear();
        receive_file(kFileIn, name, text("written"));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, 0x30008007u);
        EXPECT_EQ(ends[0].path, "");
    }
    char byte = 0;
    // A byte written into the FIFO would still be there while the reader is open, and read would
    // return 1. An empty one gives 0 without a writer, or -1 with one.
    EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing went into the FIFO
    ::close(reader);
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_FALSE(fs::exists(root.path() + "/created.txt"));
    EXPECT_TRUE(fs::is_symlink(dir() + "evil.txt.dltemp"));
    EXPECT_TRUE(fs::is_fifo(dir() + "lonely.txt.dltemp"));
    EXPECT_TRUE(fs::is_empty(dir() + "dir.txt.dltemp"));
    EXPECT_EQ(listing(root.path()), std::set<std::string>({"in", "outside.txt"}));

    // A regular temporary file of the name is emptied and used.
    put("reuse.txt.dltemp", std::string(1000, 'z'));
    ends.clear();
    receive_file(kFileIn, "reuse.txt", text("0123456789"));
    ASSERT_EQ(ends.size(), 1u);
    // The old file held 1000 bytes. Without emptying it first, 990 of them would follow the ten
    // new ones.
    EXPECT_EQ(read_file(dir() + "reuse.txt"), "0123456789");
}

// Two senders name the same file while the first is still being received. The second is refused at
// once, since both would write into one temporary file.
TEST_F(FileReception, OneReceptionPerTemporaryName)
{
    ASSERT_EQ(receive_chunk(kFileIn, 0, 1, text("same.txt")), 0u);
    ASSERT_EQ(receive_chunk(kFileInOther, 0, 1, text("same.txt")), 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008007u);
    EXPECT_EQ(ends[0].header.source, kFileInOther.source);
    // The refused sender goes on regardless. Its chunk finds no reception of its own and must not
    // end up in the file of the other sender.
    ASSERT_EQ(receive_chunk(kFileInOther, 1, 1, text("intruder")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 1, text("first")), 0u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].status, 0u);
    EXPECT_EQ(read_file(dir() + "same.txt"), "first");
}

// A broken or hostile sender on one message, and frames that only look like
// the good sender's, leave a transfer on another message whole.
TEST_F(FileReception, AHostileSenderBesideAWellFormedTransferDisturbsOnlyItself)
{
    const Bytes content = pattern(700, 5);
    const auto part = [&](uint32_t k) {
        // Slices of 250 bytes counted from 1; of the 700 bytes the third slice takes the last 200.
        return Bytes(content.begin() + long(250 * (k - 1)), content.begin() + long(std::min<size_t>(700, 250 * k)));
    };
    // Both headers keep the good sender's source address and differ from its header in one field,
    // so a receiver that matched on the source alone would take their chunks.
    const Header elsewhere[] = {
        {kFileIn.destination, kFileIn.destination_segment, kFileIn.source, 7},  // another segment
        {0x9999, kFileIn.destination_segment, kFileIn.source, kFileIn.source_segment},  // another station
    };
    ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("good.bin")), 0u);
    // The last chunk first, then two chunks under one index.
    ASSERT_EQ(receive_chunk(kFileInOther, 0, 5, text("evil.bin")), 0u);
    // Chunk 5 arrives where 1 is expected, which ends this reception with the first of the four
    // ends. The same sender may start anew straight away, as the next name chunk does.
    ASSERT_EQ(receive_chunk(kFileInOther, 5, 5, pattern(250, 1)), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 3, part(1)), 0u);
    ASSERT_EQ(receive_chunk(kFileInOther, 0, 2, text("twice.bin")), 0u);
    ASSERT_EQ(receive_chunk(kFileInOther, 1, 2, text("a")), 0u);
    // The same index with other bytes is no repeat but a sign of a lost chunk, and gives the
    // second end.
    ASSERT_EQ(receive_chunk(kFileInOther, 1, 2, text("b")), 0u);
    // The good sender's name, and chunks in its place from addresses not its own.
    ASSERT_EQ(receive_chunk(kFileInOther, 0, 3, text("good.bin")), 0u);
    for (const Header& h : elsewhere) {
        ASSERT_EQ(receive_chunk(h, 2, 3, pattern(250, 2)), 0u);
        ASSERT_EQ(receive_chunk(h, 0, 1, text("good.bin")), 0u);
    }
    // The name "good.bin" was refused to this sender, so its chunk 2 is dropped, although the good
    // transfer is waiting for exactly that index.
    ASSERT_EQ(receive_chunk(kFileInOther, 2, 3, pattern(250, 3)), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 2, 3, part(2)), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 3, 3, part(3)), 0u);

    ASSERT_EQ(ends.size(), 4u);
    const uint32_t hostile[] = {0x30008016u, 0x30008016u, 0x30008007u};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ends[i].header.source, kFileInOther.source);
        EXPECT_EQ(ends[i].status, hostile[i]);
        EXPECT_EQ(ends[i].path, "");
    }
    EXPECT_EQ(ends[3].header.source, kFileIn.source);
    EXPECT_EQ(ends[3].status, 0u);
    EXPECT_EQ(ends[3].path, dir() + "good.bin");
    EXPECT_EQ(read_file(dir() + "good.bin"), std::string(content.begin(), content.end()));
    std::vector<uint32_t> good;
    for (const ProgressCall& p : progress)
        if (p.header.source == kFileIn.source)
            good.push_back(p.index);
    EXPECT_EQ(good, std::vector<uint32_t>({1, 2, 3}));
    // A reception that fails after its file was opened leaves the temporary file on disk, closed
    // but not deleted.
    EXPECT_EQ(listing(dir()), std::set<std::string>({"good.bin", "evil.bin.dltemp", "twice.bin.dltemp"}));
}

size_t open_descriptors()
{
    // The iterator's own open directory is counted too. It adds the same amount to each
    // measurement, so comparing two results is still exact.
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A peer that ends receptions in every way it can, again and again, leaves
// no descriptor open and no memory held behind.
TEST_F(FileReception, ReceptionsEndedEveryWayKeepNothingBehind)
{
    // A second link to a file elsewhere: refused once the temporary file is open.
    fs::create_hard_link(root.write("elsewhere", "kept"), dir() + "planted.dltemp");
    // One round produces six ends: completed, name refused, temporary file refused, out of order,
    // name in use and timed out.
    const auto round = [&](int n) {
        const std::string good = "good" + std::to_string(n % 2) + ".bin";
        receive_file(kFileIn, good, pattern(300));              // completed
        // Removing the finished file keeps the name free, so later rounds do not collect numbered
        // copies and the final listing stays short.
        fs::remove(dir() + good);
        receive_file(kFileIn, "..", text("x"));                  // name refused
        receive_file(kFileIn, "planted", text("x"));             // temporary file refused
        ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("gap.bin")), 0u);
        ASSERT_EQ(receive_chunk(kFileIn, 2, 3, text("two")), 0u);  // out of order
        ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("same.bin")), 0u);
        ASSERT_EQ(receive_chunk(kFileInOther, 0, 3, text("same.bin")), 0u);  // name in use
        // Six seconds take the one reception still running, "same.bin", past its limit of five.
        fake_time += 6;
        EXPECT_EQ(read_event(), 0x60000004u);                    // time-out
        // Inside the lambda a failed assertion leaves this round and not the whole test.
        ASSERT_EQ(ends.size(), 6u);
        ends.clear();
        progress.clear();
    };
    round(0);  // what the first round sets up for good (buffers, the state of the handle)
    // Measured after a complete round, so that what is allocated once and kept does not count as a
    // leak.
    const size_t descriptors = open_descriptors();
    const long blocks = fiptest::live_blocks();
    // Something lost once per round would add up to 100 by the end, too much to be hidden by
    // one-time allocations.
    for (int n = 1; n <= 100; ++n)
        round(n);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_LE(fiptest::live_blocks(), blocks);
    EXPECT_EQ(listing(dir()), std::set<std::string>({"planted.dltemp", "gap.bin.dltemp", "same.bin.dltemp"}));
    EXPECT_EQ(read_file(root.path() + "/elsewhere"), "kept");
}

TEST_F(FileReception, TheFinalNameIsNeverCut)
{
    // 504 characters reach the open (the directory does not exist), 505 are refused.
    for (const size_t total : {504, 505}) {
        SCOPED_TRACE(total);
        ends.clear();
        // The parts add up to the wanted length: 13 characters of "/nonexistent/", total - 22
        // letters, one slash and 8 of "name.txt".
        const std::string directory = "/nonexistent/" + std::string(total - 22, 'd') + "/";
        ASSERT_EQ(varnex_set_file_reception_dir_path(session, directory.c_str()), 0u);
        ASSERT_EQ(receive_chunk(kFileIn, 0, 1, text("name.txt")), 0u);
        ASSERT_EQ(ends.size(), 1u);
        // With ".dltemp" the 504 characters become 511, which with the ending NUL fill 512 bytes.
        // One more is refused before any open, and the different status tells the two cases apart.
        EXPECT_EQ(ends[0].status, total == 504 ? 0x30008007u : 0x3000800Fu);
    }
}

// Chunk 2 is missing, but chunk 3 is still appended before the reception ends, so the temporary
// file holds "onethree". It does not get its final name and no path is reported.
TEST_F(FileReception, ChunksOutOfOrderEndTheReceptionAfterTheyAreWritten)
{
    ASSERT_EQ(receive_chunk(kFileIn, 0, 4, text("gap.bin")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 4, text("one")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 3, 4, text("three")), 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008016u);
    EXPECT_EQ(ends[0].path, "");
    EXPECT_EQ(read_file(dir() + "gap.bin.dltemp"), "onethree");
    EXPECT_FALSE(fs::exists(dir() + "gap.bin"));

    // Another chunk under the index just taken is a lost one.
    for (const Bytes& other : {text("ONE"), text("on"), text("one!")}) {
        // The three differ from "one" in the bytes, by being shorter and by being longer. A
        // comparison of the length alone, or of the common beginning, would take one of them for a
        // repeat.
        SCOPED_TRACE(std::string(other.begin(), other.end()));
        ends.clear();
        ASSERT_EQ(receive_chunk(kFileIn, 0, 4, text("twice.bin")), 0u);
        ASSERT_EQ(receive_chunk(kFileIn, 1, 4, text("one")), 0u);
        ASSERT_EQ(receive_chunk(kFileIn, 1, 4, other), 0u);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, 0x30008016u);
    }
    ends.clear();

    // A data chunk without a reception is dropped.
    ASSERT_EQ(receive_chunk(kFileIn, 2, 4, text("stray")), 0u);
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(listing(dir()), std::set<std::string>({"gap.bin.dltemp", "twice.bin.dltemp"}));
}

// A sender that did not hear the acknowledgement of a chunk sends it again,
// unchanged: it is taken once, and the repeat neither calls back nor keeps
// the reception alive.
TEST_F(FileReception, AChunkSentAgainUnchangedIsTakenOnce)
{
    const Bytes content = pattern(600, 4);
    const auto part = [&](uint32_t k) {
        return Bytes(content.begin() + long(250 * (k - 1)), content.begin() + long(std::min<size_t>(600, 250 * k)));
    };
    ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("again.bin")), 0u);
    // The repeated name chunk neither starts the reception over nor causes an error.
    ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("again.bin")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 3, part(1)), 0u);
    // The repeats come 3 seconds after chunk 1 and the check another 3 later. Counted from chunk 1
    // that is 6 seconds and a time-out; had a repeat restarted the clock it would be 3 and no end.
    fake_time += 3;
    for (int n = 0; n < 9; ++n)
        ASSERT_EQ(receive_chunk(kFileIn, 1, 3, part(1)), 0u);
    fake_time += 3;
    EXPECT_EQ(read_event(), 0x60000004u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x3000800Cu);
    ASSERT_EQ(progress.size(), 1u);

    ends.clear();
    progress.clear();
    ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("again.bin")), 0u);
    for (uint32_t k = 1; k <= 3; ++k) {
        ASSERT_EQ(receive_chunk(kFileIn, k, 3, part(k)), 0u);
        // For k = 3 the repeat comes when the file is already complete and the reception closed.
        // It must be dropped without a second end.
        ASSERT_EQ(receive_chunk(kFileIn, k, 3, part(k)), 0u);
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0u);
    EXPECT_EQ(read_file(dir() + "again.bin"), std::string(content.begin(), content.end()));
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[2].index, 3u);
}

// A declared count reserves nothing (the file holds what came), and a sender
// that stops sending chunks has its file closed by the time-out, whatever
// else it keeps sending.
TEST_F(FileReception, AnIdleReceptionTimesOutAfterFiveSeconds)
{
    // The count announces 16777215 chunks, about 4 GB at 250 bytes each. Reserving space for that
    // in advance would let one small frame fill the disk.
    ASSERT_EQ(receive_chunk(kFileIn, 0, 0xFFFFFF, text("slow.bin")), 0u);
    fake_time += 4;
    // A new chunk restarts the idle clock, so from here the limit counts from second 4.
    ASSERT_EQ(receive_chunk(kFileIn, 1, 0xFFFFFF, text("one")), 0u);
    fake_time += 3;
    // At second 7 a repeated name, an empty chunk, an overlong frame and a short frame arrive.
    // None of them counts as activity.
    ASSERT_EQ(receive_chunk(kFileIn, 0, 0xFFFFFF, text("slow.bin")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 2, 0xFFFFFF, {}), 0u);
    ASSERT_EQ(receive(kFileIn, 300, chunk(2, 0xFFFFFF, pattern(250))), 0u);
    ASSERT_EQ(receive(kFileIn, 4, {0, 0, 2, 0}), 0u);
    EXPECT_TRUE(held_open(dir() + "slow.bin.dltemp"));
    fake_time += 2;
    // Second 9 is exactly five after the last chunk, which is not yet too long. The event read
    // returns the same code with and without a time-out, so the ends have to tell.
    EXPECT_EQ(read_event(), 0x60000004u);
    EXPECT_TRUE(ends.empty());
    fake_time += 1;
    EXPECT_EQ(read_event(), 0x60000004u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x3000800Cu);
    // The duration runs from the name chunk at second 0, not from the last chunk. The simulated
    // clock moves in whole seconds, so comparing for equality is sound.
    EXPECT_EQ(ends[0].seconds, 10.0);
    EXPECT_EQ(read_file(dir() + "slow.bin.dltemp"), "one");
    EXPECT_FALSE(held_open(dir() + "slow.bin.dltemp"));
}

// The reception directory renamed away mid-transfer and a link to elsewhere
// put in its place: the file is not placed through the link, and the
// application is told that it was not placed.
TEST_F(FileReception, AReceptionDirectoryReplacedMidTransferSendsNothingElsewhere)
{
    fs::create_directory(root.path() + "/elsewhere");
    ASSERT_EQ(receive_chunk(kFileIn, 0, 2, text("moved.txt")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 2, text("one")), 0u);
    // The open file moves along with its directory, so the last chunk still reaches it through the
    // descriptor. Only the path that was used to open it now leads elsewhere.
    fs::rename(root.path() + "/in", root.path() + "/old");
    fs::create_directory_symlink(root.path() + "/elsewhere", root.path() + "/in");
    ASSERT_EQ(receive_chunk(kFileIn, 2, 2, text("two")), 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008011u);
    // The reported path is the one known from the start of the transfer, although the file now
    // lies under "old".
    EXPECT_EQ(ends[0].path, dir() + "moved.txt.dltemp");
    EXPECT_TRUE(fs::is_empty(root.path() + "/elsewhere"));
    EXPECT_EQ(read_file(root.path() + "/old/moved.txt.dltemp"), "onetwo");
    EXPECT_FALSE(held_open(root.path() + "/old/moved.txt.dltemp"));
}

// Writes beyond a file-size limit fail, as on a full disk.
class FileSizeLimit {
public:
    // The limit holds for the whole process until the object is destroyed, so its scope should
    // contain nothing but the transfer.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error
        // instead, and it has to be ignored before the limit is lowered.
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // The soft limit alone is lowered. A lowered hard limit could not be raised again without
        // privilege, and the destructor could not restore it.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(FileReception, BytesThatDoNotReachTheDiskAreAWriteFailure)
{
    // The small file's failure shows only at the close, so a receiver that ignored the result of
    // the close would report a truncated file as complete.
    const struct {
        const char* name;
        size_t size;
    } cases[] = {{"closing.bin", 600}, {"writing.bin", 6000}};  // fails at the close, at a chunk
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ends.clear();
        {
            // The inner block lifts the limit before the checks, which may themselves write
            // output.
            FileSizeLimit limit(100);
            receive_file(kFileIn, c.name, pattern(c.size));
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, 0x30008013u);
        EXPECT_EQ(ends[0].path, "");
        EXPECT_FALSE(fs::exists(dir() + c.name));
        EXPECT_TRUE(fs::exists(dir() + c.name + ".dltemp"));
        EXPECT_FALSE(held_open(dir() + c.name + ".dltemp"));
    }
}

TEST_F(FileReception, ACallbackThatEndsTheReceptionGetsOneEnd)
{
    // The application ends the reception from inside the progress call, while the receiver is
    // still handling that chunk. On return the receiver must notice this and not report or advance
    // anything itself.
    on_progress_hook = [&](const ProgressCall&) { varnex_end_file_transfer(session, ctx_of(kFileIn), 0x30008010u); };
    ASSERT_EQ(receive_chunk(kFileIn, 0, 2, text("short.bin")), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 1, 2, text("one")), 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008010u);
    EXPECT_EQ(uint32_t{file().last_index}, 0u);
    // The last chunk would have completed the file. With the reception gone it brings neither an
    // end nor a progress call.
    ASSERT_EQ(receive_chunk(kFileIn, 2, 2, text("two")), 0u);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(FileReception, StoppingOrClosingMidTransferClosesTheFiles)
{
    const std::string source = files.write_bytes("out.bin", pattern(700));
    // Starts a sending and a receiving transfer together and confirms that both files are held
    // open, so the later checks for closed files mean something.
    const auto start_both = [&] {
        ASSERT_EQ(varnex_send_file(session, 0, kFileOut.destination, kFileOut.destination_segment, kFileOut.source,
                                   kFileOut.source_segment, source.c_str()),
                  0u);
        ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("partial.bin")), 0u);
        ASSERT_EQ(receive_chunk(kFileIn, 1, 3, text("one")), 0u);
        EXPECT_TRUE(held_open(source));
        EXPECT_TRUE(held_open(dir() + "partial.bin.dltemp"));
    };
    start_both();
    stop();
    // Stopping reports no end for the transfers it cuts off; the application learns of them
    // through its own call.
    EXPECT_TRUE(ends.empty());
    EXPECT_FALSE(held_open(source));
    EXPECT_FALSE(held_open(dir() + "partial.bin.dltemp"));
    // The bytes received so far have reached the disk, so the file was closed properly and not
    // merely forgotten.
    EXPECT_EQ(read_file(dir() + "partial.bin.dltemp"), "one");

    ASSERT_EQ(init(), 0u);
    // The directory belongs to the state that the stop removed, so it has to be set again after
    // the new init.
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, dir().c_str()), 0u);
    start_both();
    EXPECT_EQ(varnex_device_close(session), 0u);
    // The close has ended the handle. Clearing the pointer keeps later code from using it.
    session = nullptr;
    EXPECT_TRUE(ends.empty());
    EXPECT_FALSE(held_open(source));
    EXPECT_FALSE(held_open(dir() + "partial.bin.dltemp"));
    EXPECT_EQ(read_file(dir() + "partial.bin.dltemp"), "one");
}

// The longest path is 511 characters, 512 bytes with its NUL. A longer one is refused and a null
// one accepted without effect; both leave the earlier path in place.
TEST_F(FileReception, TheReceptionDirectoryKeepsItsLimit)
{
    const std::string fits(511, 'd');
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, fits.c_str()), 0u);
    EXPECT_EQ(std::string(session->fip_context->reception_dir), fits);
    EXPECT_EQ(varnex_set_file_reception_dir_path(session, std::string(512, 'e').c_str()), 0x30008007u);
    EXPECT_EQ(varnex_set_file_reception_dir_path(session, nullptr), 0u);
    EXPECT_EQ(std::string(session->fip_context->reception_dir), fits);
    stop();
    // After the stop there is no context left to store the path in, and the call reports an error.
    EXPECT_EQ(varnex_set_file_reception_dir_path(session, "/tmp/"), 0x30008007u);
}

TEST(FileExists, TellsWhetherAFileOpensForReading)
{
    fiptest::TempDir dir("exists");
    const std::string file = dir.write("here.txt", "x");
    EXPECT_EQ(fileExists(file.c_str()), 1);
    EXPECT_EQ(fileExists((dir.path() + "/missing").c_str()), 0);
    EXPECT_EQ(fileExists(nullptr), 0);
    ::chmod(file.c_str(), 0);
    // Root may read a file whatever its mode bits say, so the check would fail there for no fault
    // of the function.
    if (::geteuid() != 0) {
        EXPECT_EQ(fileExists(file.c_str()), 0);
    }
}

// A terminal named as the file to send, looked at by a session leader
// without a terminal (a daemon, the gateway): it opens, and it does not
// become the process's controlling terminal, whose hang-up would end it.
// The look and the emission's open are one open.
TEST(FileExists, ATerminalLookedAtIsNotTakenAsControllingTerminal)
{
    // An exit code apart from the child's results 0, 1 and 2, so that a machine without
    // pseudo-terminals skips the test instead of failing it.
    constexpr int kCannotTry = 77;
    // Leaving the session and possibly gaining a terminal would affect the whole test run, so a
    // child does it and reports through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Makes the child the leader of a new session without a controlling terminal, the state in
        // which opening a terminal without O_NOCTTY would acquire it.
        if (::setsid() < 0)
            ::_exit(kCannotTry);
        // O_NOCTTY here and at the last open leaves fileExists as the only step that could acquire
        // the terminal.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr)
            ::_exit(kCannotTry);
        const std::string terminal = ::ptsname(master);
        // Code 1 means the terminal did not open. After that, /dev/tty opens only for a process
        // that has a controlling terminal, so a failing open is the good result.
        if (fileExists(terminal.c_str()) != 1)
            ::_exit(1);
        ::_exit(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC) < 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so that case is ruled out before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    if (WEXITSTATUS(status) == kCannotTry)
        GTEST_SKIP() << "no pseudo-terminal can be opened here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused; 2: it became the controlling terminal";
}

}  // namespace
