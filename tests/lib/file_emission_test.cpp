// The sending side of a file transfer: the chunks as the chip receives them,
// driven by SEND_MESSAGE events posted into the chip's event FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "VarnexHandleState.h"
#include "message_station.h"

namespace {

using namespace msgtest;

// An outcome counts as success when bit 12 is set and bit 14 is clear. For example, 0x1000 and
// 0xB000 are successes, while 0x5000, 0x2000 and 0 are failures.
constexpr uint16_t kSent = 0x1000;
constexpr uint16_t kFailed = 0x4000;

// One chunk as it went to the chip.
struct Chunk {
    // Chunk 0 carries the file name; data chunks are numbered from 1 up to count.
    uint32_t index;
    // Number of data chunks, without the name chunk: a file of 251 bytes has a count of 2 but
    // takes three frames.
    uint32_t count;
    Bytes payload;
};

// Runs the tests against the message kFileOut: send() starts an emission, and the later event
// reads move it on one step at a time.
class FileEmission : public MessageStation {
protected:
    // Returns just the verdict on starting. No chunk is written yet; the name chunk goes out in
    // the next varnex_read_evt, and later errors arrive through the end callback.
    uint32_t send(const std::string& path)
    {
        return varnex_send_file(session, 0, kFileOut.destination, kFileOut.destination_segment, kFileOut.source,
                                kFileOut.source_segment, path.c_str());
    }
    FIP_FILE_CTX& file() { return *ctx_of(kFileOut)->file; }

    // One varnex_read_evt after posting an outcome; the frame it sent, empty when none.
    Bytes outcome(uint16_t parameter)
    {
        // Within one read the pending chunk is sent first and the posted outcome judged
        // afterwards. That is why the first outcome(kSent) after send() returns the name chunk
        // with its acknowledgment already counted.
        post_event(SEND_MESSAGE, parameter);
        EXPECT_EQ(read_event(), 0u);
        return last_sent();
    }

    // Splits a frame into 2 control bytes, a 2-byte length, 6 address bytes, a 3-byte index, a
    // 3-byte count and the payload, with the numbers high byte first. A name of 6 characters gives
    // 22 bytes and a length field of 18. The addresses are those of kFileOut, so frames of other
    // messages fail here.
    static Chunk decode(const Bytes& frame)
    {
        EXPECT_GE(frame.size(), 16u);
        // The expectation above reports a short frame but does not stop, so this return keeps the
        // indexing below inside the vector.
        if (frame.size() < 16)
            return {};
        EXPECT_EQ(frame[0], 0x00);
        EXPECT_EQ(frame[1], 0x10);  // always acknowledged
        EXPECT_EQ(size_t(frame[2] << 8 | frame[3]), frame.size() - 4);
        EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 10), Bytes({0x84, 0x28, 0, 0x84, 0x26, 0}));
        const uint8_t* d = frame.data() + 10;
        return {uint32_t(d[0] << 16 | d[1] << 8 | d[2]), uint32_t(d[3] << 16 | d[4] << 8 | d[5]),
                Bytes(frame.begin() + 16, frame.end())};
    }
};

TEST_F(FileEmission, FilesGoOutAsNumberedChunks)
{
    // Sizes on both sides of the 250-byte payload limit: they need 0, 1, 1, 2, 2 and 3 data
    // chunks.
    for (const size_t size : {0, 1, 250, 251, 500, 501}) {
        SCOPED_TRACE(size);
        ends.clear();
        progress.clear();
        const std::string name = "f" + std::to_string(size) + ".bin";
        const Bytes content = pattern(size, uint8_t(size));
        const std::string path = files.write_bytes(name, content);
        // Rounds up: 250 bytes give 499 / 250 = 1 chunk and 251 give 500 / 250 = 2.
        const uint32_t count = uint32_t((size + 249) / 250);
        const uint32_t writes = message_writes();
        ASSERT_EQ(send(path), 0u);

        std::vector<Chunk> chunks;
        Bytes frame = outcome(kSent);  // the name chunk goes out and is acknowledged
        // Allows one chunk more than expected, so a surplus chunk fails the size check below and a
        // sender that doesn't stop can't hang the test.
        for (uint32_t k = 0; k <= count + 1 && !frame.empty(); ++k) {
            chunks.push_back(decode(frame));
            frame = outcome(kSent);
        }
        ASSERT_EQ(chunks.size(), count + 1);
        EXPECT_EQ(chunks[0].index, 0u);
        EXPECT_EQ(chunks[0].payload, text(name));
        Bytes received;
        for (uint32_t k = 0; k <= count; ++k) {
            EXPECT_EQ(chunks[k].index, k);
            EXPECT_EQ(chunks[k].count, count);
            if (k > 0)
                received.insert(received.end(), chunks[k].payload.begin(), chunks[k].payload.end());
        }
        EXPECT_EQ(received, content);
        // One write per chunk, the name included; a needless resend would raise the number.
        EXPECT_EQ(message_writes(), writes + count + 1);

        // The sending side reports progress for the name chunk too, hence count + 1 calls.
        ASSERT_EQ(progress.size(), count + 1);
        for (uint32_t k = 0; k <= count; ++k) {
            EXPECT_EQ(progress[k].direction, 1);
            EXPECT_EQ(progress[k].index, k);
            EXPECT_EQ(progress[k].count, count);
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].direction, 1);
        EXPECT_EQ(ends[0].status, 0u);
        EXPECT_EQ(ends[0].path, path);
        EXPECT_EQ(ends[0].header.destination, kFileOut.destination);
        // Once the end is reported, the emission marker must be gone and the file closed, or the
        // next size in the loop could not be sent.
        EXPECT_EQ(emission(), nullptr);
        EXPECT_FALSE(held_open(path));
    }
    // Every chunk went through the message cache of its message.
    const FIP_MSG_CTX* c = ctx_of(kFileOut);
    EXPECT_EQ(uint16_t{c->length}, 6 + 1);  // chunk header and the last byte of the 501-byte file
}

TEST_F(FileEmission, TheBaseNameFollowsTheLastSeparator)
{
    // The last backslash wins over any slash.
    std::filesystem::create_directory(files.path() + "/dir\\sub");
    // The directory is itself called "dir\sub", so its path holds a backslash followed by a slash.
    // Cutting at the last slash would send "name.txt".
    const std::string nested = files.write("dir\\sub/name.txt", "abc");
    ASSERT_EQ(send(nested), 0u);
    // The code returned when no event is waiting. The read has sent the name chunk all the same,
    // so callers can't take this code to mean that nothing happened.
    EXPECT_EQ(read_event(), 0x60000004u);
    EXPECT_EQ(decode(last_sent()).payload, text("sub/name.txt"));
    // One emission runs at a time, so without the abort the next send would be refused as busy.
    ASSERT_EQ(varnex_abort_file_emission(session), 0u);

    // A name of 250 characters fills the payload of a chunk exactly; 251 would not fit.
    const std::string longest = files.write(std::string(250, 'n'), "x");
    ASSERT_EQ(send(longest), 0u);
    read_event();
    EXPECT_EQ(decode(last_sent()).payload, text(std::string(250, 'n')));
    ASSERT_EQ(varnex_abort_file_emission(session), 0u);

    ends.clear();
    const uint32_t writes = message_writes();
    // The name is judged at the first step and not in the send call, so the call returns 0 and the
    // refusal comes through the end callback.
    ASSERT_EQ(send(files.write(std::string(251, 'n'), "x")), 0u);
    read_event();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x3000800Fu);
    EXPECT_EQ(message_writes(), writes);

    // A path without any separator has no base name.
    const auto here = std::filesystem::current_path();
    // The relative name opens only from inside this directory. The old one is restored before the
    // next assertion, because an early return would leave later tests in a directory that may be
    // gone.
    std::filesystem::current_path(files.path());
    files.write("data.bin", "payload");
    EXPECT_EQ(send("data.bin"), 0u);
    read_event();
    std::filesystem::current_path(here);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].direction, 1);
    EXPECT_EQ(ends[1].status, 0x3000800Fu);
    EXPECT_EQ(ends[1].path, "data.bin");
    EXPECT_EQ(message_writes(), writes);
    EXPECT_EQ(emission(), nullptr);
}

TEST_F(FileEmission, AChunkGoesOutAtMostTenTimes)
{
    const std::string path = files.write_bytes("retry.bin", pattern(300));
    ASSERT_EQ(send(path), 0u);
    EXPECT_EQ(read_event(), 0x60000004u);
    EXPECT_EQ(message_writes(), 1u);

    // An empty FIFO is no outcome, whatever the caller's variables hold.
    uint16_t code = SEND_MESSAGE, parameter = kSent;
    // The variables are preset to look like a success; the step has to go by the result of the
    // FIFO read and not by what they hold.
    EXPECT_EQ(varnex_read_evt(session, &code, &parameter), 0x60000004u);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(message_writes(), 1u);

    // Nine failures of the name chunk, then a success (bits 13 and 15 do not count).
    const uint16_t failures[] = {kFailed, kFailed | kSent, 0, kFailed, kFailed, 0x2000, kFailed, kFailed, kFailed};
    // The first read wrote the chunk once, and these nine failures plus the success below bring
    // the total to ten writes, the last attempt allowed.
    for (const uint16_t failure : failures)
        outcome(failure);
    EXPECT_TRUE(progress.empty());
    post_event(SEND_MESSAGE, kSent | 0xA000);
    EXPECT_EQ(varnex_read_evt(session, nullptr, nullptr), 0u);  // the step sees the event all the same
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].index, 0u);
    EXPECT_EQ(message_writes(), 10u);
    // The counter restarts with a success, so the next chunk has ten attempts of its own.
    EXPECT_EQ(file().retries, 0);

    // Chunk 1: ten failed outcomes end the emission; every resend is the same frame.
    const Bytes first = outcome(kFailed);
    EXPECT_EQ(decode(first).index, 1u);
    for (int k = 2; k <= 10; ++k)
        EXPECT_EQ(outcome(kFailed), first) << k;
    EXPECT_EQ(message_writes(), 20u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x3000800Eu);
    EXPECT_EQ(emission(), nullptr);
    EXPECT_FALSE(held_open(path));
}

TEST_F(FileEmission, AChunkTheChipRefusesEndsTheEmission)
{
    const std::string path = files.write("full.txt", "data");
    ASSERT_EQ(send(path), 0u);
    sim.ok("fipcode fault status w_msg 0x89");  // sending FIFO full
    // A refused write ends the emission at once, without the retries that a failed outcome gets.
    // The reason reaches the end callback, while the read still returns its own code for an empty
    // FIFO.
    EXPECT_EQ(read_event(), 0x60000004u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x60000009u);
    EXPECT_EQ(emission(), nullptr);
    EXPECT_FALSE(held_open(path));
}

TEST_F(FileEmission, OneEmissionAtATimeAndTheAbort)
{
    const std::string a = files.write("a.txt", "first");
    const std::string b = files.write("b.txt", "second");
    EXPECT_EQ(varnex_abort_file_emission(session), 0u);  // none running
    EXPECT_TRUE(ends.empty());

    ASSERT_EQ(send(a), 0u);
    // The second send is refused before it touches the first: path, marker and open file stay as
    // they were, and the refused file is not left open.
    EXPECT_EQ(send(b), 0x3000800Du);
    EXPECT_EQ(std::string(file().path), a);
    EXPECT_EQ(emission(), ctx_of(kFileOut));
    EXPECT_TRUE(held_open(a));
    EXPECT_FALSE(held_open(b));

    EXPECT_EQ(varnex_abort_file_emission(session), 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008010u);
    EXPECT_EQ(ends[0].path, a);
    EXPECT_EQ(emission(), nullptr);
    EXPECT_FALSE(held_open(a));
    EXPECT_EQ(file().active, 0);
    // Aborting again finds nothing running, so it succeeds and reports no second end.
    EXPECT_EQ(varnex_abort_file_emission(session), 0u);
    EXPECT_EQ(ends.size(), 1u);

    stop();
    // After the stop the two calls report different codes, and callers that tell them apart depend
    // on that.
    EXPECT_EQ(varnex_abort_file_emission(session), 0x30008007u);
    EXPECT_EQ(send(a), 0x30004009u);
}

TEST_F(FileEmission, RefusedSendsChangeNothing)
{
    const std::string fifo = files.path() + "/pipe";
    // A plain blocking open of a FIFO waits for a writer, so a send that opened it like an
    // ordinary file would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A path of exactly 511 characters is taken, one of 512 is not.
    const std::string deep = files.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    std::filesystem::create_directories(deep);
    // Length of the last path component that brings the whole path to 511 characters. With a root
    // of 30 characters, deep has 432 and room is 78. The bounds keep room + 1 within the usual
    // 255-character limit for a file name.
    const size_t room = 511 - deep.size() - 1;
    ASSERT_GT(room, 1u);
    ASSERT_LT(room, 255u);
    // write() takes names relative to the test directory, so that prefix and its slash are cut off
    // first.
    const std::string fits = files.write(deep.substr(files.path().size() + 1) + "/" + std::string(room, 'c'), "x");
    const std::string too_long =
        files.write(deep.substr(files.path().size() + 1) + "/" + std::string(room + 1, 'c'), "x");
    ASSERT_EQ(fits.size(), 511u);
    // The largest file that 24-bit chunk numbers can count, and one byte more.
    const uint64_t largest = uint64_t(0xFFFFFF) * 250;
    const std::string huge = files.write("huge.bin", "");
    // Extending the empty file this way leaves a hole on file systems that support it, so the test
    // need not write four gigabytes.
    ASSERT_EQ(::truncate(huge.c_str(), off_t(largest + 1)), 0);

    const std::string plain = files.write("plain.txt", "x");
    const struct {
        Header header;
        const char* path;
        uint32_t status;
    } cases[] = {
        {kFileOut, nullptr, 0x30008007u},
        {{0x1111, 0, 0x2222, 0}, plain.c_str(), 0x30008015u},
        {kPlainOut, plain.c_str(), 0x30008015u},
        {kFileIn, plain.c_str(), 0x30008007u},  // a message to receive
        {kFileOut, "/nonexistent/file", 0x30008007u},
        {kFileOut, files.path().c_str(), 0x30008007u},  // a directory
        {kFileOut, "/dev/null", 0x30008007u},
        {kFileOut, fifo.c_str(), 0x30008007u},
        {kFileOut, too_long.c_str(), 0x30008007u},
        {kFileOut, huge.c_str(), 0x30008007u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(varnex_send_file(session, 0, c.header.destination, c.header.destination_segment, c.header.source,
                                   c.header.source_segment, c.path),
                  c.status);
        // After each refusal there must be no marker, no active flag and no stream, since a
        // leftover of one case would disturb the next.
        EXPECT_EQ(emission(), nullptr);
        EXPECT_EQ(file().active, 0);
        EXPECT_EQ(static_cast<FILE*>(file().stream), nullptr);
        // Checked only for files below the test directory, as the process may hold others, such as
        // /dev/null, for reasons of its own.
        if (c.path && std::string(c.path).rfind(files.path(), 0) == 0) {
            EXPECT_FALSE(held_open(c.path));
        }
    }
    EXPECT_EQ(message_writes(), 0u);

    ASSERT_EQ(::truncate(huge.c_str(), off_t(largest)), 0);
    EXPECT_EQ(send(huge), 0u);
    EXPECT_EQ(uint32_t{file().chunk_count}, 0xFFFFFFu);
    ASSERT_EQ(varnex_abort_file_emission(session), 0u);
    EXPECT_EQ(send(fits), 0u);
    // The single end belongs to the abort above; none of the refused sends has reported one.
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(FileEmission, CallbacksThatEndTheTransferEndItOnce)
{
    const std::string path = files.write_bytes("cb.bin", pattern(600));
    uint32_t resend = 0;
    // Calls back into the library from inside its own callbacks: progress of the name chunk
    // aborts, and the end of that abort tries to start the same file again.
    on_progress_hook = [&](const ProgressCall&) { varnex_abort_file_emission(session); };
    on_end_hook = [&](const EndCall&) { resend = send(path); };
    ASSERT_EQ(send(path), 0u);
    const Bytes name = outcome(kSent);
    EXPECT_EQ(decode(name).index, 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 0x30008010u);
    EXPECT_EQ(resend, 0x3000800Du);  // still marked while its end is reported
    EXPECT_EQ(progress.size(), 1u);
    // The step must notice on return from the callback that the transfer has ended, and must not
    // advance its index.
    EXPECT_EQ(uint32_t{file().chunk_index}, 0u);
    EXPECT_EQ(read_event(), 0x60000004u);
    EXPECT_EQ(message_writes(), 1u);  // nothing more went out
    EXPECT_EQ(emission(), nullptr);
}

// The file callbacks run inside the call that ends the transfer (an abort,
// an event read, a message read), on the application's thread: a stop or a
// close of their own handle from there would free the records that call
// still uses, and is refused; the handle stops normally afterwards.
TEST_F(FileEmission, AFileCallbackCannotStopOrCloseItsOwnHandle)
{
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, (files.path() + "/").c_str()), 0u);
    const std::string path = files.write_bytes("own.bin", pattern(300));
    std::vector<uint32_t> from_callback;
    on_end_hook = [&](const EndCall&) {
        testing::internal::CaptureStdout();
        from_callback.push_back(varnex_stop_network(session));
        from_callback.push_back(varnex_device_close(session));
        testing::internal::GetCapturedStdout();
    };
    const std::vector<std::pair<const char*, std::function<void()>>> endings = {
        {"abort", [&] {
             ASSERT_EQ(send(path), 0u);
             EXPECT_EQ(varnex_abort_file_emission(session), 0u);
         }},
        {"event read", [&] {
             ASSERT_EQ(send(path), 0u);
             for (int i = 0; i < 10; ++i)  // the tenth failed outcome ends it
                 outcome(kFailed);
         }},
        {"message read", [&] {
             ASSERT_EQ(receive_chunk(kFileIn, 0, 1, text("in.bin")), 0u);
             EXPECT_EQ(receive_chunk(kFileIn, 1, 1, text("all")), 0u);
         }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.first);
        const size_t before = ends.size();
        from_callback.clear();
        ending.second();
        EXPECT_EQ(ends.size(), before + 1);
        EXPECT_EQ(from_callback, (std::vector<uint32_t>{0x30008017, 0x30008017}));
        ASSERT_NE(session->fip_context, nullptr);
    }
    EXPECT_EQ(read_file(files.path() + "/in.bin"), "all");
    on_end_hook = nullptr;
    stop();
}

// A gateway call from a file callback, inside the call that ends the
// transfer, while a stop on another thread holds the life-cycle lock and
// waits for that call: the gateway call answers at once, and the stop goes
// on once the call has returned.
std::promise<void>* g_stop_runs_its_hooks = nullptr;

void note_stop_runs_its_hooks(VARNEX_SESSION*)
{
    g_stop_runs_its_hooks->set_value();
}

TEST_F(FileEmission, GatewayCallFromAFileCallbackWhileAnotherThreadStops)
{
    const std::string path = files.write_bytes("gateway.bin", pattern(300));
    ASSERT_EQ(send(path), 0u);
    std::promise<void> stop_runs_its_hooks;
    g_stop_runs_its_hooks = &stop_runs_its_hooks;
    ASSERT_TRUE(varnex::add_release_hook(session, note_stop_runs_its_hooks));
    std::thread stopper;
    uint32_t stopped = 1;
    uint32_t iterated = 1;
    on_end_hook = [&](const EndCall&) {
        stopper = std::thread([&] { stopped = varnex_stop_network(session); });
        stop_runs_its_hooks.get_future().wait();
        iterated = varnex_opcua_run_iterate(session, 0, nullptr);
    };
    EXPECT_EQ(varnex_abort_file_emission(session), 0u);
    on_end_hook = nullptr;
    stopper.join();
    EXPECT_EQ(iterated, 0u);  // no gateway runs on the handle
    EXPECT_EQ(stopped, 0u);
    EXPECT_EQ(session->fip_context, nullptr);
}

TEST_F(FileEmission, EndingAnotherTransferKeepsTheEmission)
{
    ASSERT_EQ(varnex_set_file_reception_dir_path(session, (files.path() + "/").c_str()), 0u);
    // 400 bytes make two data chunks, the count checked again further down.
    ASSERT_EQ(send(files.write_bytes("keep.bin", pattern(400))), 0u);
    ASSERT_EQ(receive_chunk(kFileIn, 0, 3, text("incoming.bin")), 0u);
    varnex_end_file_transfer(session, ctx_of(kFileIn), 0x30008016u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].direction, 0);
    EXPECT_EQ(emission(), ctx_of(kFileOut));

    // Ending another emission message leaves the marker where it is.
    FIP_FILE_CTX& other = *ctx_of(kFileOutOther)->file;
    // Marked active by hand, so that the end call finds a running transfer without a second
    // emission, which send would refuse.
    other.active = 1;
    varnex_end_file_transfer(session, ctx_of(kFileOutOther), 0x30008010u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].header.destination, kFileOutOther.destination);
    EXPECT_EQ(emission(), ctx_of(kFileOut));

    // A received frame with the emission's own header leaves it alone.
    ASSERT_EQ(receive(kFileOut, 12, chunk(0, 9, text("other!"))), 0u);
    EXPECT_EQ(uint32_t{file().chunk_count}, 2u);
    EXPECT_EQ(decode(outcome(kSent)).index, 0u);
    EXPECT_EQ(decode(outcome(kSent)).index, 1u);
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_EQ(ends.size(), 2u);
}

}  // namespace
