// OPC UA reads through the gateway against a bare open62541 server on the
// same machine with the same client: the node of a produced variable (served
// from the image), the node of a consumed variable (one bus read first) and a
// plain variable node of the bare server; beside them the library's read of
// the consumed variable alone, the devctl round trip that the consumed node
// adds. Each runs several repetitions, interleaved at random so that a
// change of the machine's load touches all alike, and the fastest of each is
// compared: the consumed node against the sum of the bare read and the
// library's read, what it would cost if the gateway added nothing of its own.
// Beside each time, the processor per read of this process (client, servers,
// gateway and library threads: cpu_us) and of the driver's dispatch thread
// (driver_cpu_us, for the gateway's and the library's reads).
#include <benchmark/benchmark.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fastest_reporter.h"
#include "opcua/gateway_station.h"
#include "support/measure.h"
#include "varnex.h"

namespace {

constexpr int kRepetitions = 10;
constexpr unsigned kProduced = 0x8426;
constexpr unsigned kConsumed = 0x8427;

// A station whose consumed variable always answers a value, its gateway
// serving on a thread, and a client of it.
struct Gateway {
    Gateway()
    {
        station.sim.ok("fipcode script r_var 0x00 0x40 0x08 1 2 3 4 5 6 7 8");
        serving = std::make_unique<gwtest::Serving>(station.session);
        client = std::make_unique<gwtest::Client>(serving->port);
    }
    ~Gateway()
    {
        client.reset();
        serving.reset();
    }
    gwtest::Station station{gwtest::station_xml({{kProduced, 0}, {kConsumed, 1}}, {}, {})};
    std::unique_ptr<gwtest::Serving> serving;
    std::unique_ptr<gwtest::Client> client;
};

// The stack alone: the same minimal configuration, one plain variable node
// holding 8 bytes, iterated on a thread as the gateway is.
struct BareServer {
    BareServer()
        : port(gwtest::free_port())
    {
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        UA_ServerConfig_setMinimal(&config, port, nullptr);
        config.tcpReuseAddr = false;
        server = UA_Server_newWithConfig(&config);
        UA_Byte data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        UA_ByteString bytes{sizeof data, data};
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        UA_Variant_setScalar(&attributes.value, &bytes, &UA_TYPES[UA_TYPES_BYTESTRING]);
        UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, 1), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  UA_QUALIFIEDNAME(1, const_cast<char*>("plain")),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
        UA_Server_run_startup(server);
        thread = std::thread([this] {
            while (!stopping.load())
                UA_Server_run_iterate(server, true);
        });
        client = std::make_unique<gwtest::Client>(port);
    }
    ~BareServer()
    {
        client.reset();
        stopping = true;
        gwtest::accepts(port);
        thread.join();
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
    }
    uint16_t port;
    UA_Server* server = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::unique_ptr<gwtest::Client> client;
};

Gateway& gateway()
{
    static Gateway g;
    return g;
}

BareServer& bare()
{
    static BareServer b;
    return b;
}

double process_cpu_us()
{
    return double(fiptest::process_cpu_ns()) / 1e3;
}

double driver_cpu_us()
{
    return double(fiptest::process_main_thread_cpu_ns(gateway().station.driver.pid())) / 1e3;
}

// The processor per iteration of what run does: this process's, and the
// driver's when it takes part.
template <class Run>
void with_cpu_per_read(benchmark::State& state, bool driver, Run run)
{
    const double before = process_cpu_us();
    const double driver_before = driver ? driver_cpu_us() : 0;
    run();
    if (state.iterations() == 0)
        return;
    const auto reads = double(state.iterations());
    state.counters["cpu_us"] = (process_cpu_us() - before) / reads;
    if (driver)
        state.counters["driver_cpu_us"] = (driver_cpu_us() - driver_before) / reads;
}

void read_node(benchmark::State& state, gwtest::Client& client, const UA_NodeId& id, bool driver)
{
    if (client.connected != UA_STATUSCODE_GOOD) {
        state.SkipWithError("client not connected");
        return;
    }
    with_cpu_per_read(state, driver, [&] {
        for (auto _ : state) {
            gwtest::Value value = client.read(id);
            if (value.status() != UA_STATUSCODE_GOOD || value.bytes().size() != 8) {
                state.SkipWithError("read failed");
                break;
            }
            benchmark::DoNotOptimize(value.dv);
        }
    });
}

void BM_BareServerRead(benchmark::State& state)
{
    read_node(state, *bare().client, UA_NODEID_NUMERIC(1, 1), false);
}
BENCHMARK(BM_BareServerRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_GatewayProducedRead(benchmark::State& state)
{
    read_node(state, *gateway().client, gwtest::var_node(kProduced), true);
}
BENCHMARK(BM_GatewayProducedRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_GatewayConsumedRead(benchmark::State& state)
{
    read_node(state, *gateway().client, gwtest::var_node(kConsumed), true);
}
BENCHMARK(BM_GatewayConsumedRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_LibraryConsumedRead(benchmark::State& state)
{
    VARNEX_SESSION* session = gateway().station.session;
    FIP_VARVALUE value;
    uint8_t promptness = 0;
    uint8_t refreshment = 0;
    with_cpu_per_read(state, true, [&] {
        for (auto _ : state) {
            if (varnex_read_var_by_id(session, kConsumed, &value, &promptness, &refreshment) != 0) {
                state.SkipWithError("variable read failed");
                break;
            }
            benchmark::DoNotOptimize(value);
        }
    });
}
BENCHMARK(BM_LibraryConsumedRead)->UseRealTime()->Repetitions(kRepetitions);

// About a bare OPC UA read on this host: the time between two of the
// gateway's reads of the variable.
constexpr auto kOpcUaTrip = std::chrono::microseconds(50);

void BM_LibraryConsumedReadPaced(benchmark::State& state)
{
    VARNEX_SESSION* session = gateway().station.session;
    FIP_VARVALUE value;
    uint8_t promptness = 0;
    uint8_t refreshment = 0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        const auto resume = Clock::now() + kOpcUaTrip;
        while (Clock::now() < resume) {
        }
        const auto asked = Clock::now();
        if (varnex_read_var_by_id(session, kConsumed, &value, &promptness, &refreshment) != 0) {
            state.SkipWithError("variable read failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - asked).count());
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_LibraryConsumedReadPaced)->UseManualTime()->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv)
{
    FastestReporter reporter;
    if (!run_interleaved(argc, argv, reporter))
        return 1;
    const double plain = reporter.fastest("BM_BareServerRead");
    const double produced = reporter.fastest("BM_GatewayProducedRead");
    const double consumed = reporter.fastest("BM_GatewayConsumedRead");
    const double library = reporter.fastest("BM_LibraryConsumedRead");
    const double paced = reporter.fastest("BM_LibraryConsumedReadPaced");
    if (plain > 0 && produced > 0 && consumed > 0 && library > 0) {
        const double floor = plain + library;
        std::printf("fastest repetition: bare read %.0f ns, produced node %.0f ns (%.2f x bare), library read of the "
                    "consumed variable %.0f ns, consumed node %.0f ns (%.2f x bare read + library read = %.0f ns)\n",
                    plain, produced, produced / plain, library, consumed, consumed / floor, floor);
        if (paced > 0)
            std::printf("the library's read after a pause of an OPC UA trip: %.0f ns; consumed node %.2f x bare read + "
                        "that read = %.0f ns\n",
                        paced, consumed / (plain + paced), plain + paced);
    }
    benchmark::Shutdown();
    return 0;
}
