// Writes the seed corpus of the driver request target into the directory
// given (fuzz_request_seeds DIR): one well-formed devctl per command of the
// "/dev/fip" command table, its data area zero, and a few malformed streams.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "request_frames.h"

namespace {

using fip_proto::dcmd_code;
using fip_proto::Dir;
using fuzz::bytes_of;
using fuzz::devctl_frame;
using fuzz::frame;

// The length is passed explicitly, so the string really holds n zero bytes rather than ending at
// the first.
std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

// A command's data area: zero but for the requests that zero does not make
// valid.
std::string area_of(const fip_proto::Command& c)
{
    std::string area = zeros(c.n);
    if (c.code == DCMD_FIP_SEND_APER) {
        // Here the area takes its size from the structure instead of from c.n, and all fields but
        // ucom remain zero.
        FCA_APER_REQUEST request{};
        request.ucom = 0xC1;  // normal priority
        area = bytes_of(request);
    }
    return area;
}

// A bare header whose nbytes is whatever the caller claims, so it can announce a data area that is
// shorter or absent in the message.
std::string devctl_header(uint32_t dcmd, uint32_t nbytes)
{
    struct _io_devctl msg {};
    msg.type = _IO_DEVCTL;
    msg.combine_len = sizeof msg;
    msg.dcmd = static_cast<int32_t>(dcmd);
    msg.nbytes = nbytes;
    return bytes_of(msg);
}

// The frame's length matches msg, which keeps the framing valid and puts the malformation inside
// the message.
std::string request(uint32_t tag, const std::string& msg, uint32_t reply_max = 64)
{
    return frame(tag, static_cast<uint32_t>(msg.size()), reply_max, msg);
}

// Pairs of seed name and stream; main turns each name into a file name, so names must differ.
std::vector<std::pair<std::string, std::string>> malformed()
{
    struct _io_write write {};
    write.type = _IO_WRITE;
    write.combine_len = sizeof write;
    // The fuzz target expects the smaller of this count and the bytes that came, so the reply
    // should report 5.
    write.nbytes = INT32_MAX;  // with five bytes after it
    struct _io_read read {};
    read.type = _IO_READ;
    read.combine_len = sizeof read;
    read.nbytes = 100;
    const uint16_t unknown_type = 0x1FF;
    const std::string write_var = devctl_header(DCMD_FIP_WRITE_VAR, fip_proto::dcmd_data_size(DCMD_FIP_WRITE_VAR));
    // Some entries break the framing and others the message. The half frame stops after 10 of the
    // 16 header bytes, so no request is taken from it, while the oversized one announces a byte
    // more than the limit. The last entry holds two requests with tags 1 and 2, because a wait may
    // be answered after a later request and the tag tells the replies apart.
    return {
        {"short_devctl_header", request(1, devctl_header(DCMD_KDA_GET_RGB_LED, 1).substr(0, 8))},
        {"unassigned_number", devctl_frame(1, dcmd_code(Dir::none, 0, fip_proto::kUnassigned), "")},
        {"listed_number_other_size", devctl_frame(1, dcmd_code(Dir::tofrom, 127, 0xBC), zeros(127))},
        {"number_outside_the_set", devctl_frame(1, dcmd_code(Dir::from, 4, 0xCE), zeros(4))},
        {"data_area_cut_short", request(1, write_var + zeros(10), 17)},
        {"frame_beyond_every_bound", frame(1, platform::transport::kMaxMessage + 1, 64, zeros(16))},
        {"half_frame", frame(1, 32, 64, "").substr(0, 10)},
        {"second_open", fuzz::open_frame(2)},
        {"write_count_beyond_its_data", request(1, bytes_of(write) + "abcde")},
        {"read_of_the_text", request(1, bytes_of(read), 100)},
        {"unknown_message_type", request(1, bytes_of(unknown_type) + zeros(14))},
        {"wait_then_resume",
         devctl_frame(1, DCMD_KDA_IRQ_WAIT_FOR, zeros(2)) + devctl_frame(2, DCMD_KDA_IRQ_RESUME, "")},
    };
}

// Replaces an existing seed of that name. False makes main stop at once, leaving the seeds already
// written in place.
bool write_seed(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::fprintf(stderr, "%s: cannot write\n", file.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_request_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // Each file is named after its command, and the prefix used below keeps the malformed streams
    // apart from these.
    for (const fip_proto::Command& c : fip_proto::kCommands)
        if (!write_seed(dir / (std::string(c.name) + ".bin"), devctl_frame(1, c.code, area_of(c))))
            return 1;
    for (const auto& [name, bytes] : malformed())
        if (!write_seed(dir / ("malformed_" + name + ".bin"), bytes))
            return 1;
    return 0;
}
