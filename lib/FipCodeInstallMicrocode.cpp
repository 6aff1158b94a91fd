// FipCodeInstallMicrocode.cpp - microcode loader: writes the image of the
// configured speed block by block and checks each block by reading it back.
#include "FipCodeInstall.h"

#include <array>
#include <cstring>

#include "FipCodeAccess.h"
#include "FipCodeInstallDetail.h"
#include "VarnexStatus.h"

using namespace fipimage;

namespace {

// Size of one image block: the two-byte word address, then one page of data.
constexpr size_t kBlockBytes = 2 + kPageBytes;

// A speed other than 0 and 3 gets the default image, so no value is rejected here.
const uint8_t* image_for_speed(uint8_t speed)
{
    switch (speed) {
    case 0:
        return fipcod6_3_txt;
    case 3:
        return fipcod6_5_txt;
    default:
        return fipcod6_1_txt;
    }
}

// Joins single bytes, so the result depends on neither the host byte order nor the alignment of
// the image.
uint16_t little_endian16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

namespace fipimage {

uint32_t load_microcode_image(VARNEX_SESSION* handle, const uint8_t* image, uint16_t* failed_block)
{
    const uint16_t blocks = little_endian16(image);
    for (uint32_t b = 0; b < blocks; ++b) {
        std::array<uint8_t, kBlockBytes> block{};
        std::memcpy(block.data(), image + 2 + kBlockBytes * b, kBlockBytes);
        // The block carries a word address, and 64 words make a page: 0x1040 becomes page 0x41.
        const uint16_t page = static_cast<uint16_t>(little_endian16(block.data()) >> 6);
        const uint8_t* data = block.data() + 2;
        uint32_t status = FIP_WRITE_PHY(handle, page, data);
        if (status == 0) {
            std::array<uint8_t, kPageBytes> back{};
            status = FIP_READ_PHY(handle, page, back.data());
            // A page that reads back without error but differs gets its own code, which separates
            // bad contents from a failed access.
            if (status == 0 && std::memcmp(back.data(), data, kPageBytes) != 0)
                status = status::fipcode_check_failed;
        }
        if (status != 0) {
            // The block number is optional for the caller and is left untouched on success.
            if (failed_block != nullptr)
                *failed_block = static_cast<uint16_t>(b);
            return status;
        }
    }
    return 0;
}

}  // namespace fipimage

extern "C" uint32_t LOAD_FIPCODE(VARNEX_SESSION* handle, const FIP_USERCONF* user, uint16_t* failed_block)
{
    if (user == nullptr)
        return status::invalid_user_conf;
    return load_microcode_image(handle, image_for_speed(user->speed), failed_block);
}
