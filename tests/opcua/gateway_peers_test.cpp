// The gateway among many clients at once and peers that do not speak OPC UA
// properly: raw bytes, cut messages, connections dropped with a request in
// flight. The gateway goes on serving, and no written value is lost.
#include <gtest/gtest.h>
#include <open62541/client_highlevel_async.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway_station.h"

namespace {

using gwtest::Client;
using gwtest::var_node;

constexpr unsigned kConsumed = 0x8427;
constexpr unsigned kFirstProduced = 0x0100;
constexpr int kWriters = 6;
constexpr int kWritesEach = 60;

std::string station_xml()
{
    std::vector<gwtest::Var> vars{{kConsumed, 1}};
    for (int i = 0; i < kWriters; ++i)
        vars.push_back({kFirstProduced + unsigned(i), 0, 4});
    return gwtest::station_xml(vars, {}, {});
}

// A TCP connection to the gateway that sends bytes and goes, with a reset
// when abrupt.
void rude_peer(uint16_t port, const std::string& bytes, bool abrupt)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (abrupt) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
}

TEST(GatewayPeers, ManyClientsAndRudePeers)
{
    gwtest::Station station(station_xml());
    gwtest::Serving serving(station.session);

    // Writers of a variable each, readers of the consumed one, all at once,
    // while rude peers come and go.
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kWriters; ++i) {
        clients.emplace_back([&, i] {
            Client client(serving.port);
            if (client.connected != UA_STATUSCODE_GOOD) {
                ++refused;
                return;
            }
            for (int n = 1; n <= kWritesEach; ++n) {
                const std::vector<uint8_t> value{uint8_t(i), uint8_t(n), 0, 0};
                if (client.write_bytes(var_node(kFirstProduced + unsigned(i)), value) != UA_STATUSCODE_GOOD ||
                    !client.read(var_node(kConsumed)).has(&UA_TYPES[UA_TYPES_BYTESTRING]))
                    ++refused;
            }
        });
    }
    const std::string hello_huge("HELF\xff\xff\xff\x7f", 8);
    const std::string hello_cut("HELF\x20\x00\x00\x00\x00\x00", 10);
    for (int k = 0; k < 30; ++k) {
        const std::string& bytes = k % 3 == 0 ? hello_huge : k % 3 == 1 ? hello_cut : std::string(4096, 'A');
        rude_peer(serving.port, bytes, k % 2 == 1);
    }
    // Sessions that send a read and drop the connection before the answer.
    for (int k = 0; k < 20; ++k) {
        Client client(serving.port);
        ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = var_node(kConsumed);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        UA_UInt32 id = 0;
        EXPECT_EQ(UA_Client_sendAsyncReadRequest(client.raw(), &request, nullptr, nullptr, &id), UA_STATUSCODE_GOOD);
        UA_Client_disconnect(client.raw());
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(refused.load(), 0);

    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    for (int i = 0; i < kWriters; ++i) {
        const std::vector<uint8_t> last{uint8_t(i), uint8_t(kWritesEach), 0, 0};
        EXPECT_EQ(client.read(var_node(kFirstProduced + unsigned(i))).bytes(), last) << i;
        const FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(station.session, uint16_t(kFirstProduced + i));
        EXPECT_EQ(std::vector<uint8_t>(ctx->value, ctx->value + 4), last) << i;
    }
}

}  // namespace
