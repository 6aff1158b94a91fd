// Files between the shipped file-transfer pair of stations on one segment at
// 5 Mbit/s, through the library as the example application drives it: station 0
// sends, station 1 receives into its reception directory. Then station 0
// turns hostile and puts chunk frames of its own making on the segment:
// nothing lands outside the reception directory and nothing existing is
// replaced. The transfers run on a fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/VarnexFileTransfer.h"
#include "support/segment_stations.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fiptest::FileLog;
using fiptest::SegmentStations;
using fiptest::shipped_station;
using Bytes = std::vector<uint8_t>;

constexpr int kPatienceMs = 30000;
constexpr uint16_t kDestination = 0x8427;
constexpr uint16_t kSource = 0x8426;
constexpr uint32_t kRetriesExceeded = 0x3000800E;
constexpr uint32_t kTimeout = 0x3000800C;
constexpr uint32_t kBadName = 0x3000800F;
constexpr uint32_t kNotCreated = 0x30008007;

std::atomic<int64_t> fake_seconds{5000000};
int64_t fake_clock()
{
    return fake_seconds.load();
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 13 + seed + i / 253);
    return b;
}

Bytes contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

class SegmentFileTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        varnex::file_transfer::set_clock(fake_clock);
        fs::create_directory(dir());
        fs::create_directory(root.path() + "/out");
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(net.start_application(i, shipped_station(i, "file_transfer", "5M")), 0u);
        set_directory(dir());
    }
    void set_directory(const std::string& path)
    {
        uint32_t status = 1;
        net.in_application(1, [&] { status = varnex_set_file_reception_dir_path(net.session(1), path.c_str()); });
        ASSERT_EQ(status, 0u);
    }
    uint32_t send_file(const std::string& path)
    {
        uint32_t status = 1;
        net.in_application(
            0, [&] { status = varnex_send_file(net.session(0), 0, kDestination, 0, kSource, 0, path.c_str()); });
        return status;
    }
    void TearDown() override { varnex::file_transfer::set_clock(nullptr); }

    void run_arbiter()
    {
        ASSERT_EQ(net.start_ba(0), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));
    }
    std::string dir() const { return root.path() + "/in/"; }
    FileLog& sender() { return net.files(0); }
    FileLog& receiver() { return net.files(1); }

    // Sends a file of station 0 and waits for both ends.
    void transfer(const std::string& name, const Bytes& bytes)
    {
        sender().clear();
        receiver().clear();
        const std::string path = root.write_bytes("out/" + name, bytes);
        ASSERT_EQ(send_file(path), 0u);
        ASSERT_TRUE(sender().wait_ends(1, kPatienceMs));
        ASSERT_TRUE(receiver().wait_ends(1, kPatienceMs));
    }

    fiptest::TempDir root{"segfiles"};
    SegmentStations net{2};
};

TEST_F(SegmentFileTransfer, FilesArriveByteIdentical)
{
    run_arbiter();
    for (const size_t size : {0, 1, 250, 251, 500, 501, 200 * 1024}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        const Bytes bytes = pattern(size, uint8_t(size));
        transfer(name, bytes);
        const uint32_t count = uint32_t((size + 249) / 250);
        ASSERT_EQ(sender().ends().size(), 1u);
        EXPECT_EQ(sender().ends()[0].status, 0u);
        ASSERT_EQ(receiver().ends().size(), 1u);
        EXPECT_EQ(receiver().ends()[0].status, 0u);
        EXPECT_EQ(receiver().ends()[0].path, dir() + name);
        EXPECT_EQ(contents(dir() + name), bytes);
        EXPECT_EQ(sender().progress(1).size(), count + 1);  // the name chunk and every data chunk
        EXPECT_EQ(receiver().progress(0).size(), count);
    }
    EXPECT_EQ(listing(root.path()), (std::set<std::string>{"in", "out"}));

    // A name taken: the next free number before the extension.
    const Bytes old = pattern(10, 1);
    std::ofstream(dir() + "name.ext", std::ios::binary).write(reinterpret_cast<const char*>(old.data()), 10);
    transfer("name.ext", pattern(300, 2));
    EXPECT_EQ(receiver().ends()[0].status, 0u);
    EXPECT_EQ(receiver().ends()[0].path, dir() + "name_1.ext");
    EXPECT_EQ(contents(dir() + "name_1.ext"), pattern(300, 2));
    EXPECT_EQ(contents(dir() + "name.ext"), old);
}

TEST_F(SegmentFileTransfer, LostAcknowledgementsEndTheEmissionAfterTenSends)
{
    run_arbiter();
    net.sim(0).ok("fipcode reset_counters");
    net.sim(0).ok("bus drop_acks 1000000");
    const std::string path = root.write_bytes("out/lost.bin", pattern(600, 3));
    ASSERT_EQ(send_file(path), 0u);
    ASSERT_TRUE(sender().wait_ends(1, kPatienceMs));
    const FileLog::End end = sender().ends()[0];
    EXPECT_EQ(end.direction, 1);
    EXPECT_EQ(end.status, kRetriesExceeded);
    const std::string text = varnex_get_error_str(end.status);
    EXPECT_EQ(text.substr(text.rfind(" - ") + 3), "Transfer retries exceeded limit.");
    EXPECT_EQ(net.sim(0).ok("fipcode msg_writes 0"), "10");  // the name chunk, ten times
    EXPECT_TRUE(sender().progress(1).empty());
    net.sim(0).ok("bus drop_acks 0");

    // The receiver heard every send (the name chunk opened its reception,
    // the repeats were ignored); the sender now stays silent: it times out.
    EXPECT_TRUE(receiver().ends().empty());
    EXPECT_TRUE(fs::exists(dir() + "lost.bin.dltemp"));
    fake_seconds += 6;
    ASSERT_TRUE(receiver().wait_ends(1, kPatienceMs));
    EXPECT_EQ(receiver().ends()[0].status, kTimeout);
    EXPECT_EQ(receiver().ends()[0].path, "");
    EXPECT_TRUE(fs::exists(dir() + "lost.bin.dltemp"));
    EXPECT_FALSE(fs::exists(dir() + "lost.bin"));
}

// An acknowledgement lost on the medium makes the sender send the frame
// again (the medium's repeat, then the library's own send): the receiver
// has the chunk already, takes it once and the transfer goes on.
TEST_F(SegmentFileTransfer, AChunkSentAgainAfterALostAcknowledgementIsTakenOnce)
{
    run_arbiter();
    const unsigned stored = net.counter(1, "messages");
    sender().on_progress([&](uint8_t direction, uint32_t index) {
        if (direction == 1 && index == 1)
            net.sim(0).ok("bus drop_acks 2");  // those of the next chunk's frames
    });
    const Bytes bytes = pattern(1000, 9);
    transfer("again.bin", bytes);
    sender().on_progress(nullptr);
    EXPECT_GE(net.counter(1, "messages"), stored + 7);  // the name, four chunks and two copies of one
    ASSERT_EQ(sender().ends().size(), 1u);
    EXPECT_EQ(sender().ends()[0].status, 0u);
    ASSERT_EQ(receiver().ends().size(), 1u);
    EXPECT_EQ(receiver().ends()[0].status, 0u);
    EXPECT_EQ(contents(dir() + "again.bin"), bytes);
    EXPECT_EQ(receiver().progress(0), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------- a hostile peer

class HostilePeer : public SegmentFileTransfer {
protected:
    // Station 0 answers ID_MSG with a chunk frame of the file-transfer message.
    void inject(uint32_t index, uint32_t count, const Bytes& payload)
    {
        Bytes data = {uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index),
                      uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
        data.insert(data.end(), payload.begin(), payload.end());
        inject_raw(data);
    }
    void inject_raw(const Bytes& data)
    {
        std::ostringstream line;
        line << "bus inject_msg 0 0x10 0x84 0x27 0 0x84 0x26 0";
        for (uint8_t b : data)
            line << ' ' << unsigned(b);
        net.sim(0).ok(line.str());
    }
    static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
    // A file of one chunk under a name; waits for the receiver's end.
    FileLog::End receive(const Bytes& name, const Bytes& payload = {'x'})
    {
        receiver().clear();
        inject(0, 1, name);
        inject(1, 1, payload);
        EXPECT_TRUE(receiver().wait_ends(1, kPatienceMs));
        const auto ends = receiver().ends();
        return ends.empty() ? FileLog::End{} : ends[0];
    }
    // Lets the receiver take what was injected: a frame after it is heard.
    void settle()
    {
        const size_t before = net.events(1).parameters(0x0240).size();
        inject_raw(text("settle"));
        ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return net.events(1).parameters(0x0240).size() > before; }));
    }
};

TEST_F(HostilePeer, NothingLandsOutsideTheReceptionDirectory)
{
    const std::string outside = root.write("outside.txt", "outside");

    // A name with a path keeps its last part.
    FileLog::End end = receive(text("../x"));
    EXPECT_EQ(end.status, 0u);
    EXPECT_EQ(end.path, dir() + "x");
    EXPECT_EQ(contents(dir() + "x"), text("x"));

    // Names that are no file name end the reception, nothing created.
    const Bytes refused[] = {text(".."), text(""), text("."), Bytes{'a', 0, 'b'}, text("/"), Bytes{'n', '\n'}};
    for (const Bytes& name : refused) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        receiver().clear();
        inject(0, 1, name);
        ASSERT_TRUE(receiver().wait_ends(1, kPatienceMs));
        EXPECT_EQ(receiver().ends()[0].status, kBadName);
        inject(1, 1, text("y"));  // a data chunk of no reception is ignored
    }
    settle();
    EXPECT_EQ(receiver().ends().size(), 1u);

    // A symbolic link planted at the temporary name is not followed.
    fs::create_symlink(outside, dir() + "planted.txt.dltemp");
    receiver().clear();
    inject(0, 1, text("planted.txt"));
    ASSERT_TRUE(receiver().wait_ends(1, kPatienceMs));
    EXPECT_EQ(receiver().ends()[0].status, kNotCreated);
    EXPECT_EQ(contents(outside), text("outside"));
    EXPECT_TRUE(fs::is_symlink(dir() + "planted.txt.dltemp"));

    // An existing final file is never replaced.
    std::ofstream(dir() + "keep.txt") << "kept";
    end = receive(text("keep.txt"), text("new"));
    EXPECT_EQ(end.status, 0u);
    EXPECT_EQ(end.path, dir() + "keep_1.txt");
    EXPECT_EQ(contents(dir() + "keep.txt"), text("kept"));
    EXPECT_EQ(contents(dir() + "keep_1.txt"), text("new"));

    EXPECT_EQ(listing(root.path()), (std::set<std::string>{"in", "out", "outside.txt"}));
    EXPECT_EQ(listing(dir()), (std::set<std::string>{"x", "planted.txt.dltemp", "keep.txt", "keep_1.txt"}));
}

TEST_F(HostilePeer, FramesWithoutAChunkHeaderOrBeyondTheRecordAreIgnored)
{
    // Three data bytes: no chunk header, ignored whole.
    inject_raw({0, 0, 0});
    settle();
    EXPECT_TRUE(receiver().ends().empty());
    EXPECT_TRUE(listing(dir()).empty());

    // A frame shorter than its addresses never reaches the chip: the receiver drops and counts it.
    const unsigned dropped = net.counter(1, "dropped");
    net.sim(0).ok("bus inject_msg 0 0x10 0x84 0x27");
    settle();
    EXPECT_EQ(net.counter(1, "dropped"), dropped + 1);
    EXPECT_TRUE(receiver().ends().empty());

    // The segment carries no more than 256 data bytes; 300 can only come
    // from the chip itself, and the library leaves them out of the transfer.
    std::string too_long = "bus inject_msg 0 0x10 0x84 0x27 0 0x84 0x26 0";
    for (int i = 0; i < 300; ++i)
        too_long += " 7";
    EXPECT_EQ(net.sim(0).call(too_long).rfind("err", 0), 0u);
    inject(0, 1, text("big.bin"));
    settle();
    Bytes big = {0x00, 0x10, 0x01, 0x2C, 0x84, 0x27, 0, 0x84, 0x26, 0, 0, 0, 1, 0, 0, 1};  // length 300
    big.resize(10 + 256, 0x55);
    std::string script = "fipcode script r_msg 0";
    for (uint8_t b : big)
        script += " " + std::to_string(b);
    const std::string reads = net.sim(1).ok("fipcode count r_msg");
    net.sim(1).ok(script);
    net.sim(1).ok("fipcode event 0x0240 0");  // the application reads it
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return net.sim(1).ok("fipcode count r_msg") != reads; }));
    net.sim(1).ok("fipcode clear");
    EXPECT_TRUE(receiver().ends().empty());
    inject(1, 1, text("z"));
    ASSERT_TRUE(receiver().wait_ends(1, kPatienceMs));
    EXPECT_EQ(receiver().ends()[0].status, 0u);
    EXPECT_EQ(contents(dir() + "big.bin"), text("z"));
}

TEST_F(HostilePeer, AnAbsoluteNameWithAnEmptyDirectoryStaysInTheCurrentOne)
{
    set_directory("");
    const fs::path previous = fs::current_path();
    fs::current_path(dir());
    const FileLog::End end = receive(text("/abs"));
    fs::current_path(previous);
    EXPECT_EQ(end.status, 0u);
    EXPECT_EQ(end.path, "abs");
    EXPECT_EQ(contents(dir() + "abs"), text("x"));
    EXPECT_FALSE(fs::exists("/abs"));
}

}  // namespace
