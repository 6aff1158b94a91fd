// FipCodeInstall.cpp - page writer, shared helpers and the three-stage install.
#include "FipCodeInstall.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "Conversion.h"
#include "FipCodeAccess.h"
#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"

namespace fipimage {

// Copies the table into zero-filled pages, swaps the bytes of the copy and writes it, so the
// caller's table stays in host order and the tail of a partly used last page goes out as zeros.
// With 64-word pages, 70 words take two writes: 64 words, then 6 words and 58 zeros. Pages written
// before a failure stay written.
uint32_t write_table_pages(VARNEX_SESSION* handle, uint32_t first_page, const uint16_t* table, uint32_t words)
{
    const uint32_t pages = pages_of(words);
    for (uint32_t p = 0; p < pages; ++p) {
        std::array<uint16_t, kPageWords> page{};
        const uint32_t begin = p * kPageWords;
        const uint32_t count = std::min<uint32_t>(kPageWords, words - begin);
        std::copy_n(table + begin, count, page.begin());
        LsbMsbToMsbLsb(static_cast<uint16_t>(kPageWords), page.data());
        std::array<uint8_t, kPageBytes> bytes{};
        std::memcpy(bytes.data(), page.data(), kPageBytes);
        // A page beyond the 16-bit range is passed as 0xFFFF, which the
        // command client refuses.
        const uint32_t number = std::min<uint32_t>(first_page + p, 0xFFFF);
        const uint32_t status = FIP_WRITE_PHY(handle, static_cast<uint16_t>(number), bytes.data());
        if (status != 0)
            return status;
    }
    return 0;
}

// A request for zero words still asks for one, so that callers can read a null result as lack of
// memory.
uint16_t* alloc_words(uint32_t words)
{
    return varnex::alloc_zeroed<uint16_t>(words == 0 ? 1 : words);
}

// An arbiter takes its number from the network block, which therefore has to exist first; another
// station takes it from its own record. On false, *base is left untouched.
bool reserved_base(const FIP_USERCONF& user, const FIPCODE_CONF& code, uint16_t* base)
{
    if (user.is_arbiter != 0) {
        if (code.network_conf == nullptr)
            return false;
        *base = code.network_conf[BA_Subscriber_Number];
        return true;
    }
    const FIP_STATION* station = user.this_station;
    if (station == nullptr)
        return false;
    *base = station->subscriber_number;
    return true;
}

bool is_reserved_identifier(uint16_t identifier, uint16_t base)
{
    // The casts wrap the sums to 16 bits: with base 0xF005, base + 0x1000 gives 0x0005. Without
    // them the int sum 0x10005 could not match an identifier.
    return identifier == static_cast<uint16_t>(base + 0x1000) || identifier == static_cast<uint16_t>(base + 0x1100) ||
        identifier == static_cast<uint16_t>(base + 0x1400) || identifier == 0x9002 || identifier == 0x9003;
}

// Stops at the first failing step, since later steps use what earlier ones built, and returns that
// step's status.
uint32_t run_steps(VARNEX_SESSION* handle, const Step* steps, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t status = steps[i].run(handle);
        std::printf("        -> %-35s: %s\n", steps[i].name, status == 0 ? "done" : "error");
        if (status != 0)
            return status;
    }
    return 0;
}

}  // namespace fipimage

using namespace fipimage;

extern "C" uint16_t NbMemoryPageRequired(uint32_t words)
{
    return static_cast<uint16_t>(pages_of(words));
}

// The order matters: CREATE_BA_PROGS in the last stage refuses to run without the network block
// and the zone address placed with it.
extern "C" uint32_t INSTALL_FIPCODE_CONF(VARNEX_SESSION* handle)
{
    std::printf("    -> INSTALL_NETWORK_CONF_AND_DATABASE\n");
    uint32_t status = INSTALL_NETWORK_CONF_AND_DATABASE(handle);
    if (status != 0)
        return status;
    std::printf("    -> INSTALL_MESSAGING\n");
    status = INSTALL_MESSAGING(handle);
    if (status != 0)
        return status;
    std::printf("    -> INSTALL_BA\n");
    return INSTALL_BA(handle);
}
