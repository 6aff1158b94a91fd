// Status-code texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "lib/KelErrorsStatic.h"
#include "lib/varnex.h"

namespace {

// Pairs a code with the complete line that both lookup functions must return for it, so the prefix
// and the lower-case hex digits are compared along with the message itself.
struct TextCase {
    uint32_t code;
    const char* text;
};

// A sample of every unit, its first and last rows, and codes without a row.
const TextCase kTexts[] = {
    {0x00000000, "Error 0x00000000 - No error detected."},
    {0x0000000C, "Error 0x0000000c - Unknown Error."},
    {0x30000000, "Error 0x30000000 - KelDeviceAccess Type - Cannot locally open driver."},
    {0x30000004,
     "Error 0x30000004 - KelDeviceAccess Type - Driver handle is stored in TLS, therefore "
     "driver hasn't been closed."},
    {0x30000005, "Error 0x30000005 - KelDeviceAccess Type - Driver is already in used."},
    {0x3000000D, "Error 0x3000000d - KelDeviceAccess Type - Invalid output parameter after IOCTL call."},
    {0x3000000E, "Error 0x3000000e - Unknown Error."},
    {0x30002000,
     "Error 0x30002000 - FipCodeInstall Type - Periodic channel unknown during frame "
     "descriptors table creation."},
    {0x3000200F, "Error 0x3000200f - FipCodeInstall Type - Not enough memory for bus arbitrator."},
    {0x30002011, "Error 0x30002011 - FipCodeInstall Type - Not enough memory for bus arbitrator number 2."},
    {0x30002012, "Error 0x30002012 - Unknown Error."},
    {0x30003002, "Error 0x30003002 - FipCodeAccess Type - Unknown Bus Arbitrator program number."},
    {0x30003003, "Error 0x30003003 - Unknown Error."},
    {0x30004000, "Error 0x30004000 - FipCodeAccess Type - Invalid page number. Range is [0x0000; 0x3FFF]"},
    {0x30004002, "Error 0x30004002 - FipCodeAccess Type - Page is not entirely write."},
    {0x30004009, "Error 0x30004009 - FipCodeAccess Type - Error in data thread storage."},
    {0x30005009, "Error 0x30005009 - FipCodeAccess Type - No identifier found for this access key."},
    {0x30006002, "Error 0x30006002 - ParseConfile Type - Error in getting of XML element."},
    {0x30006003, "Error 0x30006003 - Unknown Error."},
    {0x30006004, "Error 0x30006004 - ParseConfile Type - Invalid Kelvara file type."},
    {0x30007000, "Error 0x30007000 - VarnexMemMng Type - Error during initialization."},
    {0x30008000, "Error 0x30008000 - Varnex Type - Function not implemented for this Kelvara device type."},
    {0x30008015, "Error 0x30008015 - Varnex Type - The specified message doesn't support file transfer."},
    {0x30008017, "Error 0x30008017 - Varnex Type - IRQ management thread error."},
    {0x30008018, "Error 0x30008018 - Unknown Error."},
    {0x30009016, "Error 0x30009016 - Unknown Error."},
    {0x30009017, "Error 0x30009017 - Varnex Type - The server is already started."},
    {0x30009019, "Error 0x30009019 - Varnex Type - Error on OPC UA server startup."},
    {0x60000000,
     "Error 0x60000000 - FipCode Type - Non significant variable during a read (value never "
     "received from the network or meaningless action)."},
    {0x6000000A, "Error 0x6000000a - FipCode Type - Sending FIFO is empty."},
    {0x6000000E, "Error 0x6000000e - FipCode Type - Error on EOC signal acknowledgment command."},
    {0x6000000F, "Error 0x6000000f - Unknown Error."},
    {0xFFFFFFFF, "Error 0xffffffff - Unknown Error."},
};

TEST(ErrorTexts, SampleOfEveryUnit)
{
    // Both entry points are run against the same table, so a text changed behind one of them but
    // not the other fails here.
    for (const TextCase& c : kTexts) {
        EXPECT_STREQ(get_kel_error(c.code), c.text);
        EXPECT_STREQ(varnex_get_error_str(c.code), c.text);
    }
}

// Scans 0x10000 + 0x100 = 65792 codes and sorts each text into a row or the unknown form. A row
// added or removed in these ranges changes the count and fails the test, even when the sample
// table above doesn't list it.
TEST(ErrorTexts, ExactlyOneHundredCodesHaveARow)
{
    // Every row lies in 0x30000000-0x3000FFFF or 0x60000000-0x600000FF.
    int rows = 0;
    // Longest row text in characters, without the terminator; anything that stores these texts has
    // to hold one byte more.
    size_t longest = 0;
    for (uint32_t base : {0x30000000U, 0x60000000U}) {
        const uint32_t span = base == 0x30000000U ? 0x10000U : 0x100U;
        for (uint32_t code = base; code < base + span; ++code) {
            const std::string text = get_kel_error(code);
            // The marker " Type - " tells a row from the rest: row texts carry a unit name before
            // it, while the unknown text goes straight from the code to the message.
            if (text.find(" Type - ") != std::string::npos) {
                ++rows;
                longest = std::max(longest, text.size());
            } else {
                char expected[64];
                std::snprintf(expected, sizeof expected, "Error 0x%08x - Unknown Error.", code);
                // An assertion rather than an expectation, so that a broken unknown text stops the
                // scan at its first code instead of reporting tens of thousands of failures.
                ASSERT_EQ(text, expected);
            }
        }
    }
    EXPECT_EQ(rows, 100);
    // The longest row is 0x60000000: 19 characters up to the first dash and blank, 15 for "FipCode
    // Type - " and 101 of message make 135.
    EXPECT_EQ(longest, 135U);
}

TEST(ErrorTexts, OneBufferOverwrittenByEachCall)
{
    const char* first = varnex_get_error_str(0x30000002);
    EXPECT_STREQ(first, "Error 0x30000002 - KelDeviceAccess Type - Cannot open driver.");
    const char* second = get_kel_error(0x30000003);
    // Compares the two addresses, not the texts. A caller that keeps the first pointer therefore
    // reads the second text through it, as the next check shows.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Error 0x30000003 - KelDeviceAccess Type - Cannot close driver.");

    // A long text followed by a short one leaves no trailing bytes behind.
    get_kel_error(0x60000000);
    const char* shorter = get_kel_error(0);
    EXPECT_EQ(std::strlen(shorter), std::strlen("Error 0x00000000 - No error detected."));
    // The short text has 37 characters and the long one had 135, so bytes 37 to 134 would still
    // hold old text if the call wrote just a terminator. Reading up to index 249 also relies on a
    // buffer of at least 250 bytes.
    for (size_t i = std::strlen(shorter); i < 250; ++i) {
        ASSERT_EQ(shorter[i], '\0') << i;
    }
}

TEST(ErrorTexts, EachThreadFormatsIntoItsOwnBuffer)
{
    // The first two fields are a thread's input; the last two are its results, which the main
    // thread reads after the joins. The defaults let the initializers below name the inputs alone.
    struct Worker {
        uint32_t code;
        const char* text;
        const char* buffer = nullptr;
        int wrong = 0;
    };
    Worker workers[] = {
        {0x30004009, "Error 0x30004009 - FipCodeAccess Type - Error in data thread storage."},
        {0x60000000,
         "Error 0x60000000 - FipCode Type - Non significant variable during a read (value never "
         "received from the network or meaningless action)."},
    };
    // Both threads start formatting only once both are running.
    std::atomic<int> ready{0};
    // Counts mismatches in its own worker instead of asserting inside the loop, so a broken buffer
    // gives one number per thread rather than a flood of failures.
    auto run = [&ready](Worker& w) {
        ++ready;
        // The number here must match the number of threads started: with fewer the loop would spin
        // for ever, with more they would not all wait for each other.
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        w.buffer = varnex_get_error_str(w.code);
        for (int i = 0; i < 20000; ++i) {
            const char* text = varnex_get_error_str(w.code);
            // Each call must return the address recorded before the loop and this thread's own
            // text; text from the other thread would show up as a mismatch.
            if (text != w.buffer || std::strcmp(text, w.text) != 0) {
                ++w.wrong;
            }
        }
    };
    std::thread first(run, std::ref(workers[0]));
    std::thread second(run, std::ref(workers[1]));
    // The joins order the plain writes to the workers before the reads below, so those fields need
    // no atomics.
    first.join();
    second.join();

    // Compares just the recorded addresses; the buffers themselves are not read after their
    // threads have ended.
    EXPECT_NE(workers[0].buffer, workers[1].buffer);
    for (const Worker& w : workers) {
        EXPECT_EQ(w.wrong, 0) << std::hex << w.code;
    }
}

}  // namespace
