// One station with plain and file-transfer messages through a real
// fip-resmgr on a simulated board. Received frames are scripted answers of
// the chip's message read, events are posted into its event FIFO, sent
// frames are read back from the chip. The transfers run on a fake clock.
#ifndef TESTS_LIB_MESSAGE_STATION_H
#define TESTS_LIB_MESSAGE_STATION_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "VarnexFileTransfer.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"
#include "varnex.h"

namespace msgtest {

using Bytes = std::vector<uint8_t>;

// The four address values of a message.
struct Header {
    // The order destination, segment, source, segment matters: the constants and both callbacks
    // fill this struct by position.
    uint16_t destination;
    uint8_t destination_segment;
    uint16_t source;
    uint8_t source_segment;
};

// Messages of the station (header as configured, which is also the header
// of the frames that travel).
constexpr Header kPlainOut{0x8427, 0, 0x8426, 0};
constexpr Header kPlainIn{0x8426, 0, 0x8427, 0};
constexpr Header kFileOut{0x8428, 0, 0x8426, 0};
constexpr Header kFileIn{0x8426, 0, 0x8429, 0};
constexpr Header kFileInOther{0x8426, 0, 0x842A, 0};
constexpr Header kFileOutOther{0x842B, 0, 0x8426, 0};

// Takes the place of the <Messages> element in the example configuration. The identifiers and
// segments must stay in step with the Header constants above, which are used to look up contexts
// and build frames. FILE_OUT_OTHER differs from FILE_OUT in its destination and in requesting
// acknowledgement.
inline const char* kMessages = R"(<Messages>
    <Message><Name>PLAIN_OUT</Name><SourceID>0x8426</SourceID><DestinationID>0x8427</DestinationID>
      <SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>
      <Type ackRequestEnabled="false" emissionChannel="0">toSend</Type></Message>
    <Message><Name>PLAIN_IN</Name><SourceID>0x8427</SourceID><DestinationID>0x8426</DestinationID>
      <SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>
      <Type>toReceive</Type></Message>
    <Message><Name>FILE_OUT</Name><SourceID>0x8426</SourceID><DestinationID>0x8428</DestinationID>
      <SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>
      <Type ackRequestEnabled="false" emissionChannel="0" fileTransferEnabled="true">toSend</Type></Message>
    <Message><Name>FILE_OUT_OTHER</Name><SourceID>0x8426</SourceID><DestinationID>0x842B</DestinationID>
      <SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>
      <Type ackRequestEnabled="true" emissionChannel="0" fileTransferEnabled="true">toSend</Type></Message>
    <Message><Name>FILE_IN</Name><SourceID>0x8429</SourceID><DestinationID>0x8426</DestinationID>
      <SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>
      <Type fileTransferEnabled="true">toReceive</Type></Message>
    <Message><Name>FILE_IN_OTHER</Name><SourceID>0x842A</SourceID><DestinationID>0x8426</DestinationID>
      <SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>
      <Type fileTransferEnabled="true">toReceive</Type></Message>
  </Messages>)";

// One recorded call of the end callback; path holds "(null)" when the callback got a null pointer.
struct EndCall {
    uint8_t direction;
    Header header;
    double seconds;
    uint32_t status;
    std::string path;
};

struct ProgressCall {
    uint8_t direction;
    Header header;
    uint32_t index;
    uint32_t count;
};

// Atomic, so a test can move the time while another thread reads the clock. It stands still until
// a test stores a new value.
inline std::atomic<int64_t> fake_time{1000000};

inline int64_t fake_clock()
{
    return fake_time.load();
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have, so misplaced blocks
// show up. With seed 0, byte 0 is 0 while byte 256 is 1792 + 1, which truncates to 1.
inline Bytes pattern(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + seed + i / 251);
    return b;
}

// Bytes of "N 0x.. 0x.." as the chip's control verbs list them.
inline Bytes parse_bytes(const std::string& listing)
{
    std::istringstream in(listing);
    size_t n = 0;
    in >> n;
    Bytes out;
    std::string word;
    while (in >> word)
        out.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    // A count that disagrees with the listing marks the test failed, but the bytes read are still
    // returned.
    EXPECT_EQ(out.size(), n);
    return out;
}

// Fixture that keeps one initialised session per test. Incoming traffic is scripted through sim
// and then fetched by the library's read calls; the callbacks record into ends and progress before
// running the test's optional hook.
class MessageStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_time = 1000000;
        // The fake clock is in place before the device is opened and is removed only after it is
        // closed, so the whole life of the session runs on it.
        varnex::file_transfer::set_clock(fake_clock);
        driver.export_env();
        uint32_t error = 0;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(init(), 0u);
    }
    void TearDown() override
    {
        // This also runs when an assertion in SetUp has failed, so neither the session nor its
        // network context can be taken for granted here.
        stop();
        if (session) {
            EXPECT_EQ(varnex_device_close(session), 0u);
        }
        varnex::file_transfer::set_clock(nullptr);
    }

    // Can be called again after stop() to bring the network up anew on the same session.
    uint32_t init()
    {
        const std::string example =
            read_file(std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_file_transfer_1M.xml");
        const size_t from = example.find("<Messages>");
        // The offset lies just past the closing tag, so the example's own element is dropped whole
        // and kMessages, which brings its own tags, is put between the two remaining parts. Both
        // tags have to be present in the example.
        const size_t to = example.find("</Messages>") + std::string("</Messages>").size();
        const std::string file = files.write("station.xml", example.substr(0, from) + kMessages + example.substr(to));
        FIP_CALLBACKS callbacks{};
        callbacks.file_end_callback = on_end;
        callbacks.file_progress_callback = on_progress;
        // The static callbacks find their fixture through this pointer.
        callbacks.user_arg = this;
        // GoogleTest allows one stdout capture at a time, so a test must not call init() or stop()
        // inside a capture of its own.
        testing::internal::CaptureStdout();
        const uint32_t status = varnex_init_network(session, 0, file.c_str(), &callbacks);
        testing::internal::GetCapturedStdout();
        return status;
    }
    void stop()
    {
        // Makes a second stop harmless: a test may stop the network itself and TearDown still
        // calls this.
        if (!session || !session->fip_context)
            return;
        testing::internal::CaptureStdout();
        EXPECT_EQ(varnex_stop_network(session), 0u);
        testing::internal::GetCapturedStdout();
    }

    // The running emission (read out of its packed record).
    FIP_MSG_CTX* emission() const { return session->fip_context->file_emission; }

    FIP_MSG_CTX* ctx_of(const Header& h)
    {
        return varnex_get_msg_ctx_ptr_by_header(session, h.destination, h.destination_segment, h.source,
                                                h.source_segment);
    }

    // A frame in its sent form.
    static FIP_MESSAGE sent_frame(const Header& h, const Bytes& data, bool acknowledged = false)
    {
        FIP_MESSAGE m{};
        auto* b = reinterpret_cast<uint8_t*>(&m);
        b[1] = acknowledged ? 0x10 : 0;
        // The length counts the six address bytes as well as the data: 4 data bytes give 10,
        // stored high byte first as 0x00 0x0A. The data must fit in m.data.
        const uint16_t length = uint16_t(data.size() + 6);
        b[2] = uint8_t(length >> 8);
        b[3] = uint8_t(length);
        put_header(b, h);
        std::copy(data.begin(), data.end(), m.data);
        return m;
    }

    // Scripts the chip's next message reads: a received frame of that header
    // whose length field says `length` and whose data are `data`.
    void script_received(const Header& h, uint16_t length, const Bytes& data)
    {
        // Ten bytes precede the data: byte 0 stays zero, byte 1 is the control value, 2 and 3 the
        // length, 4 to 9 the addresses. The length is taken as given, so a test can make it
        // disagree with the data.
        Bytes frame(10, 0);
        frame[1] = 0x10;
        frame[2] = uint8_t(length >> 8);
        frame[3] = uint8_t(length);
        put_header(frame.data(), h);
        frame.insert(frame.end(), data.begin(), data.end());
        std::string line = "fipcode script r_msg 0";
        for (uint8_t b : frame)
            line += " " + std::to_string(b);
        sim.ok(line);
    }

    // Receives one frame through varnex_read_msg.
    uint32_t receive(const Header& h, uint16_t length, const Bytes& data, FIP_MESSAGE* out = nullptr)
    {
        // The answer has to be scripted before the read that consumes it.
        script_received(h, length, data);
        FIP_MESSAGE local{};
        return varnex_read_msg(session, out ? out : &local);
    }

    // Index and count each take three bytes, high byte first, ahead of the payload. Index 1 of 300
    // gives 00 00 01 00 01 2C; bits above the 24th are lost.
    static Bytes chunk(uint32_t index, uint32_t count, const Bytes& payload)
    {
        Bytes b = {uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index),
                   uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

    // Receives one chunk of a file on a file-transfer message to receive.
    uint32_t receive_chunk(const Header& h, uint32_t index, uint32_t count, const Bytes& payload)
    {
        const Bytes data = chunk(index, count, payload);
        // Unlike in sent_frame, the length here leaves out the address bytes; it covers the six
        // index and count bytes plus the payload.
        return receive(h, uint16_t(data.size()), data);
    }

    // Name chunk then the data chunks of a whole file.
    void receive_file(const Header& h, const std::string& name, const Bytes& content)
    {
        // Rounds up to 250-byte chunks: 250 bytes need 1, 251 need 2, and empty content needs 0,
        // so that only the name chunk is received.
        const uint32_t count = uint32_t((content.size() + 249) / 250);
        ASSERT_EQ(receive_chunk(h, 0, count, text(name)), 0u);
        for (uint32_t k = 1; k <= count; ++k) {
            const size_t from = (k - 1) * 250;
            // The last part may be short: 600 bytes travel as 250, 250 and 100.
            const Bytes part(content.begin() + long(from),
                             content.begin() + long(std::min(content.size(), from + 250)));
            ASSERT_EQ(receive_chunk(h, k, count, part), 0u);
        }
    }

    void post_event(uint16_t code, uint16_t parameter)
    {
        sim.ok("fipcode event " + std::to_string(code) + " " + std::to_string(parameter));
    }

    // One varnex_read_evt; its result.
    uint32_t read_event()
    {
        uint16_t code = 0, parameter = 0;
        return varnex_read_evt(session, &code, &parameter);
    }

    uint32_t message_writes() { return uint32_t(std::stoul(sim.ok("fipcode msg_writes 0"))); }

    // The bytes of the last frame written to the chip (control word on).
    Bytes last_sent() { return parse_bytes(sim.ok("fipcode last_in")); }

    // True while a descriptor of this process is open on the file.
    static bool held_open(const std::string& path)
    {
        std::error_code ec;
        const auto target = std::filesystem::canonical(path, ec);
        // A path that does not resolve, such as a file that has been removed, counts as not open.
        if (ec)
            return false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            // A descriptor can vanish between listing and reading its link; the error is then
            // swallowed and the empty result does not match the target.
            if (std::filesystem::read_symlink(entry.path(), ignored) == target)
                return true;
        }
        return false;
    }

    // Set by a test to act from inside a callback. The reference passed in points into the vector
    // below and is valid only until the next call is recorded there.
    std::function<void(const EndCall&)> on_end_hook;
    std::function<void(const ProgressCall&)> on_progress_hook;
    std::vector<EndCall> ends;
    std::vector<ProgressCall> progress;

    // Must stay declared before sim, whose initialiser asks it for the board directory; members
    // are built in declaration order and destroyed in reverse.
    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    fiptest::TempDir files{"msgstation"};
    VARNEX_SESSION* session = nullptr;

private:
    // Fills bytes 4 to 9 for both sent and received frames, identifiers high byte first: kFileOut
    // becomes 84 28 00 84 26 00.
    static void put_header(uint8_t* b, const Header& h)
    {
        b[4] = uint8_t(h.destination >> 8);
        b[5] = uint8_t(h.destination);
        b[6] = h.destination_segment;
        b[7] = uint8_t(h.source >> 8);
        b[8] = uint8_t(h.source);
        b[9] = h.source_segment;
    }

    static void on_end(VARNEX_SESSION*, uint8_t direction, uint16_t di, uint8_t ds, uint16_t si, uint8_t ss,
                       double seconds, uint32_t status, const char* path, void* user_arg)
    {
        auto* self = static_cast<MessageStation*>(user_arg);
        // The path is copied into a string, so the record does not depend on the library's buffer,
        // and null is replaced because a std::string cannot be built from it.
        self->ends.push_back({direction, {di, ds, si, ss}, seconds, status, path ? path : "(null)"});
        if (self->on_end_hook)
            self->on_end_hook(self->ends.back());
    }
    static void on_progress(VARNEX_SESSION*, uint8_t direction, uint16_t di, uint8_t ds, uint16_t si, uint8_t ss,
                            double, uint32_t index, uint32_t count, void* user_arg)
    {
        auto* self = static_cast<MessageStation*>(user_arg);
        // The unnamed double parameter is the one value of the call that is not recorded.
        self->progress.push_back({direction, {di, ds, si, ss}, index, count});
        if (self->on_progress_hook)
            self->on_progress_hook(self->progress.back());
    }
};

}  // namespace msgtest

#endif  // TESTS_LIB_MESSAGE_STATION_H
