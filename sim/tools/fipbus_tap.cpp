// fipbus-tap: prints, once a second, the last value that each named
// identifier carried on a simulated bus segment and how far it moved.
//
//     fipbus-tap SEGMENT SECONDS ID...     (SECONDS 0: until interrupted)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus_tap.h"

namespace {

// Set by on_signal and tested by both loops in main. A handler may write a volatile sig_atomic_t,
// and volatile makes the loops read it afresh on each pass.
volatile sig_atomic_t stopping = 0;
// Control word, destination identifier and segment, source identifier and segment.
constexpr size_t kMessageHeader = 8;

void on_signal(int)
{
    stopping = 1;
}

// The bytes as text, "\n" and "\xNN" for the others.
std::string escaped(const std::vector<uint8_t>& bytes)
{
    std::string out = "\"";
    for (uint8_t b : bytes) {
        char text[8];
        if (b == '\n')
            out += "\\n";
        else if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
            out += char(b);
        else {
            // A quote or backslash in the data also comes here, as \x22 or \x5c, so a bare quote
            // in the output can only be one of the enclosing pair. The four characters and the
            // terminator fit in text.
            std::snprintf(text, sizeof text, "\\x%02x", b);
            out += text;
        }
    }
    return out + "\"";
}

void print_line(const sim::BusTap& tap, const std::vector<uint16_t>& ids, std::map<uint16_t, uint32_t>& last,
                unsigned second)
{
    std::printf("%4u s", second);
    for (uint16_t id : ids) {
        const std::vector<uint32_t> values = tap.counters(id);
        if (values.empty() && last.count(id) == 0) {
            std::printf("   0x%04x: (nothing yet)        ", id);
            continue;
        }
        // An identifier silent in this second but seen before repeats its last value and so shows
        // a move of +0.
        const uint32_t now = values.empty() ? last[id] : values.back();
        const auto before = last.find(id);
        // The subtraction wraps modulo 2^32 and is then read as signed, so a counter going from
        // 0xFFFFFFFE to 3 shows +5, and one going from 5 to 3 shows -2. A first value has nothing
        // to compare with and shows +0.
        const int64_t moved = before == last.end() ? 0 : int64_t(int32_t(now - before->second));
        std::printf("   0x%04x: 0x%08x (%+6" PRId64 ")", id, now, moved);
        last[id] = now;
    }
    std::printf("\n");
    for (const sim::BusFrame& f : tap.frames()) {
        // Guards the fixed indexes and the iterator offset below; a frame of exactly 8 bytes
        // passes and prints as an empty text.
        if (f.data.size() < kMessageHeader)
            continue;
        const std::vector<uint8_t> data(f.data.begin() + kMessageHeader, f.data.end());
        std::printf("         message 0x%02x%02x -> 0x%02x%02x: %s\n", f.data[5], f.data[6], f.data[2], f.data[3],
                    escaped(data).c_str());
    }
    // Into a pipe or file stdout is normally block-buffered, and the lines would otherwise appear
    // long after their second.
    std::fflush(stdout);  // NOLINT(cert-err33-c): a failed flush keeps the lines buffered for the next one
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: fipbus-tap SEGMENT SECONDS ID...\n");
        return 2;
    }
    const unsigned seconds = unsigned(std::strtoul(argv[2], nullptr, 10));
    std::vector<uint16_t> ids;
    // Base 0 takes the radix from the prefix: 0x0240 and 576 name the same identifier.
    for (int i = 3; i < argc; ++i)
        ids.push_back(uint16_t(std::strtoul(argv[i], nullptr, 0)));
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    try {
        sim::BusTap tap(argv[1]);
        std::map<uint16_t, uint32_t> last;
        const auto start = std::chrono::steady_clock::now();
        for (unsigned second = 1; !stopping && (seconds == 0 || second <= seconds); ++second) {
            // Each mark is counted from start, not from the previous line, so time spent printing
            // does not add up into drift.
            const auto mark = start + std::chrono::seconds(second);
            while (!stopping && std::chrono::steady_clock::now() < mark) {
                tap.poll();
                if (tap.lost()) {
                    std::fprintf(stderr, "fipbus-tap: segment %s lost (%s)\n", argv[1], tap.lost_reason().c_str());
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Picks up what arrived during the last sleep. After a signal the unfinished second is
            // still printed before the outer loop ends.
            tap.poll();
            print_line(tap, ids, last, second);
            // Must follow print_line, which reads the tap's values and frames; the values needed
            // for the next difference are kept in last.
            tap.forget();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fipbus-tap: %s\n", e.what());
        return 1;
    }
    return 0;
}
