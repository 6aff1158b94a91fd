// The fip-resmgr process: start-up, open, the text buffer of plain reads and
// writes, and the devctl dispatch, through the platform client.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/devctl.h"
#include "proto/fip_dcmd.h"
#include "support/driver_process.h"
#include "support/sim_control.h"

namespace {

using fip_proto::dcmd_code;
using fip_proto::Dir;

// Exercises the driver process as a client meets it: start-up, opens, the text buffer, command
// dispatch, the board's claim and the printed lines. A test calls start before any open; open_rw
// records its descriptors so that TearDown can close them. Several descriptors may be open at
// once, which tells shared state from private state: the text and the claim belong to the driver,
// while a read offset belongs to one descriptor. For commands, the return value tells whether the
// code was accepted and info carries the handler's result.
class Dispatch : public ::testing::Test {
protected:
    void start(fiptest::DriverOptions options = {})
    {
        driver_ = std::make_unique<fiptest::DriverProcess>(std::move(options));
        driver_->export_env();
    }
    // A failed open is reported but does not stop the test; the bad value is returned and not
    // recorded, so TearDown has nothing to close for it.
    int open_rw()
    {
        const int fd = dev_open("/dev/fip", O_RDWR);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }
    void TearDown() override
    {
        for (int fd : fds_)
            dev_close(fd);
    }
    // Reads until the driver returns 0 and keeps the text's final zero byte. The EXPECT does not
    // leave the loop on a failed read, so the test for n <= 0 must cover errors too. A small chunk
    // forces many reads that continue at the descriptor's offset.
    std::string read_all(int fd, size_t chunk = 8192)
    {
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            const ssize_t n = dev_read(fd, buf.data(), buf.size());
            EXPECT_GE(n, 0) << std::strerror(errno);
            if (n <= 0)
                return out;
            out.append(buf.data(), static_cast<size_t>(n));
        }
    }

    std::unique_ptr<fiptest::DriverProcess> driver_;
    std::vector<int> fds_;
};

// ---- devctl codes ----

TEST_F(Dispatch, CodesOutsideTheSetGetEnosys)
{
    start();
    const int fd = open_rw();
    // Most entries keep a known command number and change its size, direction or class. Each must
    // be refused, which shows that the whole code is compared and not just its number.
    const uint32_t cases[] = {
        dcmd_code(Dir::tofrom, 127, 0xBC),                                   // DCMD_FIP_WRITE_VAR with another size
        dcmd_code(Dir::tofrom, 129, 0xBC), dcmd_code(Dir::tofrom, 1, 0x97),  // DCMD_KDA_GET_RGB_LED with another direction
        dcmd_code(Dir::to, 1, 0x97),       dcmd_code(Dir::from, 8, 0x92),  // DCMD_KDA_PLX_WRITE_REGISTER read instead of written
        dcmd_code(Dir::none, 0, 0x91),                                     // the unassigned number
        dcmd_code(Dir::from, 4, 0x91),     dcmd_code(Dir::tofrom, 2, 0x91),
        DCMD_KDA_GET_RGB_LED ^ 0x100u,  // another class
        dcmd_code(Dir::none, 0, 0x8D),     dcmd_code(Dir::none, 0, 0xCE),   0,
    };
    for (uint32_t code : cases) {
        uint8_t data[300] = {};
        int info = -1;
        // A code can encode a size larger than the local buffer. Such a size is replaced by 0, so
        // that devctl is not told to use bytes beyond data.
        const size_t n = fip_proto::dcmd_data_size(code) < sizeof data ? fip_proto::dcmd_data_size(code) : 0;
        EXPECT_EQ(devctl(fd, static_cast<int>(code), data, n, &info), ENOSYS) << std::hex << code;
    }
    // The descriptor still serves commands of the set.
    uint8_t led = 0xFF;
    int info = -1;
    EXPECT_EQ(devctl(fd, static_cast<int>(DCMD_KDA_GET_RGB_LED), &led, 1, &info), 0);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(led, 0);
}

TEST_F(Dispatch, FipcodeCommandsReachTheEngine)
{
    start();
    const int fd = open_rw();
    uint8_t area[2] = {0xDC, 0xBA};
    int info = -1;
    EXPECT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_TEST_REGISTERS), area, sizeof area, &info), 0);
    EXPECT_EQ(info, 0);
}

// A handler's 16 or 25 goes back in the reply header, and the reply bytes
// that it wrote, or left from the request, come back all the same.
TEST_F(Dispatch, HandlerResultsTravelWithTheReplyBytes)
{
    start();
    fiptest::SimControl control(driver_->board_dir());
    const int fd = open_rw();

    // Makes the engine report 129 bytes for a variable read, a count the handler refuses with 25.
    control.ok("fipcode fault size r_var 129");
    uint8_t read[132];
    // The filling tells bytes the handler wrote from bytes left over from the request.
    std::memset(read, 0xEE, sizeof read);
    read[0] = 0x0B;
    read[1] = 0x00;
    int info = -1;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_READ_VAR), read, sizeof read, &info), 0);
    EXPECT_EQ(info, 25);
    EXPECT_EQ(read[0], 0x00);                // the status after acceptance
    // The count lies low byte first in bytes 1 and 2, and the raw data starts at byte 3. It is
    // returned although it was refused.
    EXPECT_EQ(read[1] | read[2] << 8, 129);  // the refused count
    EXPECT_EQ(read[3], 0xEE);                // raw not filled

    // The size fault is removed first, so that the write meets the busy fault alone.
    control.ok("fipcode clear");
    control.ok("fipcode fault busy");
    // The key 0x1234 is stored low byte first. After the refusal its first byte must come back as
    // it was sent.
    uint8_t write[128] = {0x34, 0x12};
    info = -1;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_FIP_WRITE_VAR), write, sizeof write, &info), 0);
    EXPECT_EQ(info, 16);
    EXPECT_EQ(write[0], 0x34);  // the access key's low byte
    control.ok("fipcode clear");
}

TEST_F(Dispatch, DeviceInfoIsAnswered)
{
    start();
    const int fd = open_rw();
    KDA_DEVICE_INFO info{};
    int result = -1;
    ASSERT_EQ(devctl(fd, static_cast<int>(DCMD_KDA_GET_DEV_INFO), &info, sizeof info, &result), 0);
    EXPECT_EQ(result, 0);
    // Packed fields are compared by value.
    EXPECT_EQ(+info.vendor_id, 0x10B5);
    // The unary plus makes a copy: EXPECT_EQ takes its arguments by reference, and a reference
    // cannot bind to a packed field.
    EXPECT_EQ(+info.device_id, 0x5201);
    EXPECT_EQ(+info.fullfip2_base, 0xF0010000u);
    EXPECT_EQ(+info.fullfip2_size, 0x100u);
    EXPECT_EQ(+info.fieldual_base, 0xF0020000u);
    EXPECT_EQ(+info.fieldual_size, 0x10u);
    EXPECT_EQ(+info.io_base, 0u);
    EXPECT_EQ(+info.io_size, 0u);
    EXPECT_EQ(+info.irq_line, 10u);
}

// ---- open ----

TEST_F(Dispatch, NoBoardRegistersThePathAndRefusesEveryOpen)
{
    fiptest::DriverOptions o;
    o.board_kind = "none";
    start(o);
    // The open must fail with ENODEV in either mode; errno is cleared first so that an older value
    // cannot pass.
    for (int oflag : {O_RDWR, O_RDONLY}) {
        errno = 0;
        EXPECT_EQ(dev_open("/dev/fip", oflag), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    // Without a board there are no attachment lines. The rfind with position 0 below is a prefix
    // test: the start line must come first.
    EXPECT_EQ(driver_->output().find("pldi->"), std::string::npos);
    EXPECT_EQ(driver_->output().rfind("fip:  starting...\n", 0), 0u);
}

TEST_F(Dispatch, OperandsAndUnknownOptionsAreIgnored)
{
    fiptest::DriverOptions o;
    o.extra_args = {"operand", "-x", "more"};
    start(o);
    const int fd = open_rw();
    uint8_t led = 0;
    // Passes no place for the info value, which a caller may leave out.
    EXPECT_EQ(devctl(fd, static_cast<int>(DCMD_KDA_GET_RGB_LED), &led, 1, nullptr), 0);
}

// ---- text buffer ----

TEST_F(Dispatch, ReadAfterStartIsTheZeroByteThenEnd)
{
    start();
    const int fd = open_rw();
    // The buffer starts with an 'x', so the zero byte checked below must have come from the
    // driver. An empty text still yields its one terminating byte.
    char buf[16] = {'x'};
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 0);
}

TEST_F(Dispatch, WrittenTextIsReadWithItsZeroByte)
{
    start();
    const int w = open_rw();
    EXPECT_EQ(dev_write(w, "abc", 3), 3);
    // A length of 4 takes in the literal's own zero byte, so the comparison covers the terminator
    // as well.
    EXPECT_EQ(read_all(open_rw()), std::string("abc", 4));
    // The writer's own offset went back to 0.
    EXPECT_EQ(read_all(w), std::string("abc", 4));
}

TEST_F(Dispatch, LongWriteKeeps4095Bytes)
{
    start();
    std::string text(5000, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    // The write reports all 5000 bytes as taken although the driver keeps 4095; with the zero byte
    // a reader gets 4096. A caller cannot see the cut from the return value.
    EXPECT_EQ(dev_write(open_rw(), text.data(), text.size()), 5000);
    const std::string back = read_all(open_rw());
    ASSERT_EQ(back.size(), 4096u);
    EXPECT_EQ(back.substr(0, 4095), text.substr(0, 4095));
    EXPECT_EQ(back[4095], '\0');
}

TEST_F(Dispatch, TextEndsAtItsFirstZeroByte)
{
    start();
    // The write accepts all five bytes, but the text stops at the embedded zero, so "cd" is not
    // read back.
    EXPECT_EQ(dev_write(open_rw(), "ab\0cd", 5), 5);
    EXPECT_EQ(read_all(open_rw()), std::string("ab\0", 3));
}

TEST_F(Dispatch, OtherDescriptorsKeepTheirOffsets)
{
    start();
    const int reader = open_rw();
    char c = 'x';
    ASSERT_EQ(dev_read(reader, &c, 1), 1);  // offset 1
    EXPECT_EQ(dev_write(open_rw(), "hello", 5), 5);
    // The other descriptor's write replaces the text but leaves this offset at 1, so reading
    // resumes at the 'e' of "hello" and gives four letters and the zero byte.
    EXPECT_EQ(read_all(reader), std::string("ello", 5));
}

TEST_F(Dispatch, SmallReadsWalkTheText)
{
    start();
    EXPECT_EQ(dev_write(open_rw(), "xyz", 3), 3);
    const int fd = open_rw();
    EXPECT_EQ(read_all(fd, 1), std::string("xyz", 4));
}

TEST_F(Dispatch, AccessChecksOfTheDescriptor)
{
    start();
    // Opening succeeds in either restricted mode; the refusal comes with the first transfer in the
    // direction that was not opened.
    const int ro = dev_open("/dev/fip", O_RDONLY);
    ASSERT_GE(ro, 0);
    fds_.push_back(ro);
    errno = 0;
    EXPECT_EQ(dev_write(ro, "a", 1), -1);
    EXPECT_EQ(errno, EBADF);
    const int wo = dev_open("/dev/fip", O_WRONLY);
    ASSERT_GE(wo, 0);
    fds_.push_back(wo);
    char c;
    errno = 0;
    EXPECT_EQ(dev_read(wo, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- the board's claim: a write lock on the path ----

// dev_lock(fd, F_SETLK, type): 0 or errno.
int lock_board(int fd, short type, int cmd = F_SETLK)
{
    // Zeroed l_start and l_len with SEEK_SET mean the range from the start without an end, so the
    // lock covers the whole path.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return dev_lock(fd, cmd, &lock) == 0 ? 0 : errno;
}

TEST_F(Dispatch, OneDescriptorHoldsTheBoardUntilItUnlocksOrCloses)
{
    start();
    // Both descriptors belong to one process and still compete, unlike ordinary POSIX record
    // locks, which are held per process.
    const int first = open_rw();
    const int second = open_rw();
    EXPECT_EQ(lock_board(first, F_WRLCK), 0);
    EXPECT_EQ(lock_board(first, F_WRLCK), 0);  // held already
    EXPECT_EQ(lock_board(second, F_WRLCK), EAGAIN);
    // An unlock from a descriptor without the claim succeeds, yet the next attempt shows that the
    // holder has kept it.
    EXPECT_EQ(lock_board(second, F_UNLCK), 0);  // not its claim: nothing changes
    EXPECT_EQ(lock_board(second, F_WRLCK), EAGAIN);
    // The other descriptor's commands are served all the same.
    uint8_t led = 0xFF;
    int info = -1;
    EXPECT_EQ(devctl(second, static_cast<int>(DCMD_KDA_GET_RGB_LED), &led, 1, &info), EOK);
    EXPECT_EQ(info, 0);

    EXPECT_EQ(lock_board(first, F_UNLCK), 0);
    EXPECT_EQ(lock_board(second, F_WRLCK), 0);
    EXPECT_EQ(lock_board(first, F_WRLCK), EAGAIN);

    // Closing the holder frees the board, once the driver has seen the close.
    dev_close(second);
    // Already closed above, so it must leave the list or TearDown would close it again.
    fds_.erase(std::find(fds_.begin(), fds_.end(), second));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int result = EAGAIN;
    // The driver may notice the close a little later, so EAGAIN is retried for up to five seconds.
    // Any other result ends the loop at once and is judged below.
    while ((result = lock_board(first, F_WRLCK)) == EAGAIN && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(result, 0);
}

TEST_F(Dispatch, LockRequestsTheBoardDoesNotServe)
{
    start();
    const int fd = open_rw();
    const int ro = dev_open("/dev/fip", O_RDONLY);
    ASSERT_GE(ro, 0);
    fds_.push_back(ro);
    EXPECT_EQ(lock_board(ro, F_WRLCK), EBADF);  // a write lock needs a descriptor open for writing
    EXPECT_EQ(lock_board(fd, F_RDLCK), EINVAL);
    // The board offers neither waiting for the claim nor asking who has it: a blocking request and
    // a query are both refused with EINVAL.
    EXPECT_EQ(lock_board(fd, F_WRLCK, F_SETLKW), EINVAL);
    EXPECT_EQ(lock_board(fd, F_WRLCK, F_GETLK), EINVAL);
    EXPECT_EQ(lock_board(fd, F_WRLCK), 0);  // none of them took the board
}

// ---- verbose lines ----

TEST_F(Dispatch, VerboseLines)
{
    fiptest::DriverOptions o;
    o.verbose = true;
    start(o);
    const int fd = open_rw();
    ASSERT_EQ(dev_write(fd, "hi", 2), 2);
    char buf[8];
    // Three bytes are the two letters and the zero byte. The descriptor reads from the start
    // because its own write reset the offset.
    ASSERT_EQ(dev_read(fd, buf, sizeof buf), 3);
    const std::string out = driver_->output();
    const std::string expected =
        "fip:  in io_open\nfip:  in io_write\ngot write of 2 bytes, data:\nhi\nfip:  in io_read\n";
    // The lines are searched for as one unbroken run, which fixes their order and rules out other
    // output between them.
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST_F(Dispatch, QuietWithoutTheOption)
{
    start();
    const int fd = open_rw();
    ASSERT_EQ(dev_write(fd, "hi", 2), 2);
    char buf[8];
    ASSERT_EQ(dev_read(fd, buf, sizeof buf), 3);
    const std::string out = driver_->output();
    // The start line and the six attachment lines, nothing else.
    std::vector<std::string> lines;
    // Splits at newlines. A closing newline adds no empty entry, and a last line without one is
    // taken up to the end of the output.
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        lines.push_back(out.substr(pos, end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_EQ(lines[0], "fip:  starting...");
    EXPECT_EQ(lines[1], "pldi->IoSpacePciPlx.nSpaceRange : 128");
    EXPECT_EQ(lines[3], "pldi->IoSpacePciFullFip2.nSpaceRange : 256");
    EXPECT_EQ(lines[5], "pldi->IoSpacePciFieldual.nSpaceRange : 16");
    // The mapped address differs between runs, so only the text before it is compared.
    EXPECT_EQ(lines[6].rfind("pldi->IoSpacePciFieldual.pSpaceBase : 0x", 0), 0u);
    EXPECT_EQ(out.find("io_"), std::string::npos);
    EXPECT_EQ(out.find("got write"), std::string::npos);
}

}  // namespace
