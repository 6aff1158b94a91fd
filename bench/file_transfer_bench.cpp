// A file of 200 KB between the shipped file-transfer pair of stations at
// 1 Mbit/s, each station driven as the file-transfer example drives it (one
// varnex_read_evt per 2 ms pass, varnex_read_msg at each RECEIVE_MESSAGE):
// the payload throughput from varnex_send_file to the receiver's end,
// against the payload rate the program's message windows allow, that is the
// acknowledged chunk transactions that fit in one message window times 250
// bytes, times the macrocycles per second.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/measure.h"
#include "support/segment_stations.h"
#include "support/temp_dir.h"

namespace {

using fiptest::QuietStdout;
using fiptest::SegmentStations;

constexpr size_t kFileBytes = 200 * 1024;
constexpr int kPatienceMs = 120000;

// Macrocycle 1 of the shipped 1 Mbit/s files: time slot 62.5 us, 320 slots,
// the message window to 160 slots after ID_DAT of 0x9003 (4 value bytes),
// 0x8426 and 0x8427 (8 bytes and the refreshment status). Bit time 1 us,
// turn-around 30 x 0.625 + 1.25 = 20 us; a frame of L bytes takes 8 L + 50
// bit times.
constexpr double kSlotUs = 62.5;
constexpr double kCycleUs = 320 * kSlotUs;
constexpr double kWindowEndUs = 160 * kSlotUs;
constexpr double kTurnUs = 20;
constexpr double frame_us(unsigned bytes)
{
    return 8.0 * bytes + 50;
}
constexpr double exchange_us(unsigned value_bytes)
{
    return frame_us(2) + kTurnUs + frame_us(2 + value_bytes) + kTurnUs;
}
constexpr double kPeriodicUs = exchange_us(4) + 2 * exchange_us(9);
// A chunk: 6 address bytes, 6 chunk-header bytes, 250 payload bytes, after
// the control word; ID_MSG, RP_MSG, RP_ACK, RP_FIN with their turn-arounds.
constexpr unsigned kChunkPayload = 250;
constexpr double kTransactionUs = frame_us(2) + kTurnUs + frame_us(2 + 6 + 6 + kChunkPayload) + kTurnUs + frame_us(0) +
    kTurnUs + frame_us(0) + kTurnUs;
constexpr unsigned kChunksPerWindow = static_cast<unsigned>((kWindowEndUs - kPeriodicUs) / kTransactionUs);
constexpr double kWindowBytesPerSecond = kChunksPerWindow * kChunkPayload * (1e6 / kCycleUs);

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 31 + i / 257);
    return b;
}

void BM_FileTransfer(benchmark::State& state)
{
    QuietStdout quiet;
    fiptest::TempDir files("ftbench");
    const std::string in = files.path() + "/in/";
    const std::string path = files.write_bytes("file.bin", pattern(kFileBytes));
    ::mkdir(in.c_str(), 0700);
    SegmentStations net(2);
    for (unsigned i = 0; i < 2; ++i) {
        if (net.start_application(i, fiptest::shipped_station(i, "file_transfer", "1M"), 1) != 0) {
            state.SkipWithError("stations did not start");
            return;
        }
    }
    net.in_application(1, [&] { varnex_set_file_reception_dir_path(net.session(1), in.c_str()); });
    if (net.start_ba(0) != 0 || !net.cycles(1).wait_for(2, kPatienceMs)) {
        state.SkipWithError("the arbiter did not start");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        net.files(0).clear();
        net.files(1).clear();
        const auto start = std::chrono::steady_clock::now();
        uint32_t status = 1;
        net.in_application(0,
                           [&] { status = varnex_send_file(net.session(0), 0, 0x8427, 0, 0x8426, 0, path.c_str()); });
        if (status != 0 || !net.files(1).wait_ends(1, kPatienceMs) || net.files(1).ends()[0].status != 0) {
            state.SkipWithError("the transfer failed");
            return;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["payload_B_per_s"] = kFileBytes / seconds;
    state.counters["window_B_per_s"] = kWindowBytesPerSecond;
    state.counters["chunks_per_window"] = kChunksPerWindow;
    state.counters["of_window_rate"] = kFileBytes / seconds / kWindowBytesPerSecond;
}

}  // namespace

BENCHMARK(BM_FileTransfer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
