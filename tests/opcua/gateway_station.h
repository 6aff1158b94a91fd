// Gateway test support: a station on a simulated board, its gateway serving
// on a thread of its own on a port of the test's own, and an OPC UA client
// (open62541's) to talk to it.
//
//     gwtest::Station station(gwtest::station_xml(...));
//     gwtest::Serving serving(station.session);   // start-up, iterations
//     gwtest::Client client(serving.port);
//     UA_DataValue value = client.read(gwtest::var_node(0x8426));
#ifndef TESTS_OPCUA_GATEWAY_STATION_H
#define TESTS_OPCUA_GATEWAY_STATION_H

#include <gtest/gtest.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_process.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"
#include "varnex.h"

namespace gwtest {

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

// A TCP socket bound to the port on the family's any-address (IPv6 alone
// for AF_INET6), or -1.
inline int bound_socket(int family, uint16_t port)
{
    // SO_REUSEADDR is left unset, so bind refuses a port that another socket still holds, and the
    // result can serve as a probe. On success the caller owns the descriptor and must close it; on
    // failure nothing stays open.
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // Without IPV6_V6ONLY a dual-stack socket would claim the IPv4 side of the port too, and
        // the two families could not be probed or occupied independently. It has to be set before
        // bind to take effect.
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0)
        return fd;
    ::close(fd);
    return -1;
}

// The probe socket is closed again at once, so true describes the moment of the call and reserves
// nothing. The socket never listened or connected, so closing it leaves no lingering state on the
// port.
inline bool can_bind(int family, uint16_t port)
{
    const int fd = bound_socket(family, port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// A socket of another program listening on the port.
class Listener {
public:
    // A failure does not throw: the test has to check listening, which is false when either the
    // bind or the listen was refused. The backlog of 4 is enough for peers that connect without
    // ever being accepted.
    Listener(int family, uint16_t port)
        : fd_(bound_socket(family, port))
        , listening(fd_ >= 0 && ::listen(fd_, 4) == 0)
    {
    }
    ~Listener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time, possibly after the number had been
    // given to another socket.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    // Declared ahead of listening because members are initialised in declaration order and the
    // initialiser of listening uses the descriptor.
    int fd_;

public:
    const bool listening;
};

// A TCP port that no socket holds, for one gateway of this test process.
// Taken from a stretch keyed by the process id below the ephemeral range,
// so that no outgoing connection takes it meanwhile, and probed by binding.
inline uint16_t free_port()
{
    // The stretch is 20000 to 31999, just under 32768, where Linux begins its ephemeral ports by
    // default.
    constexpr unsigned kFirst = 20000;
    constexpr unsigned kSpan = 12000;
    // Shared by all calls in the process, so successive gateways get different ports. Process id
    // 1000 starts at 7000 and tries 27000, then 27001; process id 2000 starts at 14000, which
    // wraps to 2000 and gives port 22000. Neighbouring process ids start only seven ports apart,
    // so the probe below is still needed when test processes run side by side.
    static unsigned next = unsigned(::getpid()) * 7;
    for (unsigned tries = 0; tries < kSpan; ++tries) {
        const auto port = uint16_t(kFirst + next++ % kSpan);
        // Both families must be free, since a port held on one of them alone could still make a
        // gateway's start-up fail.
        if (can_bind(AF_INET, port) && can_bind(AF_INET6, port))
            return port;
    }
    throw std::runtime_error("no free TCP port");
}

// True when a TCP connection to the port on this host is accepted.
inline bool accepts(uint16_t port)
{
    // The connection is closed straight away without a byte sent. Serving::stop() uses this call
    // for that side effect alone and ignores the answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// Station configurations
// ---------------------------------------------------------------------------

struct Var {
    // An aggregate, so tests list only what matters: {0x8427, 1} is a consumed variable with the
    // default length of 8 bytes and no messaging.
    unsigned id;
    int type;  // 0 produced, 1 consumed
    unsigned length = 8;
    bool emission = false;  // sends messages on channel 0
};

struct Msg {
    // Decides which other fields count: station_xml() writes ack and channel for a message to send
    // only, while file applies to both directions.
    bool send;
    unsigned destination;
    unsigned source;
    unsigned destination_segment = 0;
    unsigned source_segment = 0;
    bool ack = false;
    bool file = false;
    unsigned channel = 0;
};

struct Tag {
    // Goes into the XML as it stands, without escaping, so it must not hold characters such as &
    // or <. The same goes for the type.
    std::string name;
    unsigned id;
    std::string type;
    int access;
    // The id of the variable that carries the tag; start and stop are bit positions, not bytes.
    unsigned variable;
    unsigned start;
    unsigned stop;
    int endianness = 1;
};

// Lower case and without padding: 0x8426 gives "0x8426" and 256 gives "0x100".
inline std::string hex(unsigned v)
{
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// The demonstration station 0 (arbiter, 1 Mbit/s) with the given variables,
// messages and tags in place of its own.
inline std::string station_xml(const std::vector<Var>& vars, const std::vector<Msg>& msgs, const std::vector<Tag>& tags)
{
    std::ifstream in(std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml");
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    // Everything before this marker, and everything from the closing root tag on, is kept from the
    // shipped file. If the file cannot be read, both searches give npos and the substr(end) at the
    // bottom throws std::out_of_range, so a wrong source directory shows up as an exception and
    // not as an empty configuration.
    const size_t begin = text.find("  <Variables>");
    const size_t end = text.find("</StationConfiguration>");
    std::ostringstream out;
    out << text.substr(0, begin) << "  <Variables>\n";
    for (const Var& v : vars)
        out << "    <Variable><Name>VAR_" << hex(v.id) << "</Name><ID>" << hex(v.id) << "</ID><PDU>0x40</PDU><Length>"
            << v.length << "</Length><Type>" << v.type << "</Type><Refreshment type=\"0\" period=\"0\"/>"
            << "<Promptitude type=\"0\" period=\"0\"/><MessagingService receptionEnabled=\"false\" "
            << (v.emission ? "emissionEnabled=\"true\" emissionChannel=\"0\"" : "emissionEnabled=\"false\"")
            << "/><AperiodicService requestEnabled=\"false\"/></Variable>\n";
    out << "  </Variables>\n  <Messages>\n";
    for (const Msg& m : msgs) {
        // The Type start tag is left open here so that the optional attributes below can be added;
        // the ">" after them closes it.
        out << "    <Message><Name>MSG</Name><SourceID>" << hex(m.source) << "</SourceID><DestinationID>"
            << hex(m.destination) << "</DestinationID><SourceSegment>" << m.source_segment
            << "</SourceSegment><DestinationSegment>" << m.destination_segment << "</DestinationSegment><Type";
        if (m.send)
            out << " ackRequestEnabled=\"" << (m.ack ? "true" : "false") << "\" emissionChannel=\"" << m.channel
                << "\"";
        if (m.file)
            out << " fileTransferEnabled=\"true\"";
        out << ">" << (m.send ? "toSend" : "toReceive") << "</Type></Message>\n";
    }
    out << "  </Messages>\n  <Tags>\n";
    for (const Tag& t : tags)
        out << "    <Tag><TagName>" << t.name << "</TagName><TagId>" << t.id << "</TagId><TypeName>" << t.type
            << "</TypeName><AccessRights>" << t.access << "</AccessRights><Description>Described " << t.name
            << "</Description><Identifier>" << hex(t.variable) << "</Identifier><StartBit>" << t.start
            << "</StartBit><StopBit>" << t.stop << "</StopBit><Endianness>" << t.endianness << "</Endianness></Tag>\n";
    out << "  </Tags>\n" << text.substr(end);
    return out.str();
}

// ---------------------------------------------------------------------------
// Station and gateway
// ---------------------------------------------------------------------------

// One driver on a simulated board, its device open, a configuration loaded
// and the network started.
class Station {
public:
    explicit Station(const std::string& xml)
    {
        // Must come before the device is opened, so that the open finds this object's driver
        // through the environment.
        driver.export_env();
        uint32_t error = 0;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        if (!session)
            throw std::runtime_error("device open failed");
        load(xml);
    }
    ~Station()
    {
        // The network is stopped before the device is closed, and each step is skipped if unload()
        // or close() has already done it. The driver is still running here, because members are
        // destroyed only after this body.
        if (loaded)
            varnex_stop_network(session);
        if (session)
            varnex_device_close(session);
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Loads a configuration and starts the network (the previous one stopped).
    void load(const std::string& xml)
    {
        if (loaded)
            varnex_stop_network(session);
        // Each load writes the same file name, so the directory holds just the latest
        // configuration.
        const std::string file = dir.write("station.xml", xml);
        // Keeps the library's printing out of the test log and puts it into the exception text on
        // failure. GoogleTest allows one stdout capture at a time, so load() must not be called
        // while a test is capturing.
        testing::internal::CaptureStdout();
        uint32_t status = varnex_init_network(session, 0, file.c_str(), nullptr);
        if (status == 0)
            status = varnex_start_network(session);
        const std::string out = testing::internal::GetCapturedStdout();
        // Set from the outcome of both steps, so after a failure the destructor closes the device
        // but does not stop a network that never started.
        loaded = status == 0;
        if (!loaded)
            throw std::runtime_error("station does not start: " + out);
    }
    // Stops the network.
    uint32_t unload()
    {
        // Cleared whatever the stop returns, so the destructor does not try a second time; the
        // status is left to the test.
        loaded = false;
        return varnex_stop_network(session);
    }
    // Closes the device; the handle is gone afterwards.
    uint32_t close()
    {
        // The network is not stopped first, which lets a test close the device under a running
        // network. A Serving keeps its own copy of the pointer, and clearing the one here does not
        // reach it.
        loaded = false;
        const uint32_t status = varnex_device_close(session);
        session = nullptr;
        return status;
    }
    // Needs an open device: after close() the session is null.
    FIP_CONTEXT* context() const { return session->fip_context; }

    // First member on purpose: the initialiser of sim asks it for the board directory, and being
    // first it is also destroyed last.
    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    fiptest::TempDir dir{"gateway"};
    VARNEX_SESSION* session = nullptr;
    bool loaded = false;
};

// The gateway of a session started on a free port and iterated on a thread
// of its own until the end of the object (or stop()), then shut down.
class Serving {
public:
    explicit Serving(VARNEX_SESSION* s)
        : session(s)
        , port(free_port())
    {
        // Start-up runs on the calling thread and completes before the iterations begin. A failure
        // throws while no thread exists yet, so no joinable thread is left behind to terminate the
        // process.
        const uint32_t status = varnex_opcua_run_startup(session, port);
        if (status != 0)
            throw std::runtime_error("gateway start-up: " + std::to_string(status));
        // The thread holds this object's address, which is one reason why a Serving cannot be
        // copied. It looks at the flag only between iterations, so a running one must return
        // before stop() can finish.
        thread = std::thread([this] {
            while (!stopping.load())
                varnex_opcua_run_iterate(session, 1, nullptr);
        });
    }
    // Shuts the gateway down unless the handle has gone meanwhile.
    ~Serving()
    {
        // The thread has to be joined first; otherwise an iteration could still be using the
        // server while it is shut down.
        stop();
        if (session && session->fip_context && session->fip_context->opcua_server)
            varnex_opcua_run_shutdown(session);
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // Ends the iterations (the gateway keeps its server and its port).
    void stop()
    {
        // Makes a second call harmless, as when a test has stopped the gateway and the destructor
        // calls again.
        if (!thread.joinable())
            return;
        // The flag goes up before the wake-up connection. In the other order the thread could
        // wake, still read false and go back to waiting.
        stopping = true;
        accepts(port);  // wakes an iteration waiting for network activity
        thread.join();
    }

    VARNEX_SESSION* session;
    uint16_t port;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

inline UA_NodeId node(UA_UInt32 id)
{
    // Numeric ids own no memory, so the results of this and the next two helpers can be passed
    // around without being cleared.
    return UA_NODEID_NUMERIC(1, id);
}
inline UA_NodeId var_node(unsigned identifier)
{
    // Variable 0x8426 is 33830 in decimal, so its node is 53830.
    return UA_NODEID_NUMERIC(1, 20000 + identifier);
}
inline UA_NodeId tag_node(unsigned tag_id)
{
    // Tag 2 is node 30002.
    return UA_NODEID_NUMERIC(1, 30000 + tag_id);
}
// A string node id; the text must outlive the id.
inline UA_NodeId string_node(const char* text)
{
    // The id borrows the text, so it must never be passed to UA_NodeId_clear, which would try to
    // free it.
    return UA_NODEID_STRING(1, const_cast<char*>(text));
}

inline std::string to_string(const UA_NodeId& id)
{
    // Starting from a null string makes UA_NodeId_print allocate the text, hence the clear after
    // the copy. Variable 0x8426 comes out as "ns=1;i=53830".
    UA_String text = UA_STRING_NULL;
    UA_NodeId_print(&id, &text);
    std::string out(reinterpret_cast<const char*>(text.data), text.length);
    UA_String_clear(&text);
    return out;
}

// "N 0x.. ..." as the board's control channel lists bytes.
inline std::string listed(const std::vector<uint8_t>& bytes)
{
    // Bytes A1 and 02 give "2 0xa1 0x02", and no bytes give "0". Each item takes five characters
    // and the terminator, which fits the buffer.
    std::string out = std::to_string(bytes.size());
    char b[8];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, " 0x%02x", v);
        out += b;
    }
    return out;
}

inline std::string to_string(const UA_String& s)
{
    // UA_String is not zero-terminated, so the length decides what is copied.
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// A data value that clears itself.
struct Value {
    UA_DataValue dv;
    Value() { UA_DataValue_init(&dv); }
    ~Value() { UA_DataValue_clear(&dv); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    Value(Value&& o) noexcept
    {
        // The contents are taken over bit by bit, pointers included. Resetting the source then
        // keeps its destructor from freeing what now belongs here.
        dv = o.dv;
        UA_DataValue_init(&o.dv);
    }
    Value& operator=(Value&& o) noexcept
    {
        // Without this test a self-assignment would clear the value and then copy the dangling
        // pointers.
        if (this != &o) {
            UA_DataValue_clear(&dv);
            dv = o.dv;
            UA_DataValue_init(&o.dv);
        }
        return *this;
    }

    // OPC UA leaves out a status that is Good, so a missing one counts as Good.
    UA_StatusCode status() const { return dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD; }
    // No value: the stack sends an empty variant for a read that gave none.
    bool empty() const { return !dv.hasValue || UA_Variant_isEmpty(&dv.value); }
    // Matches a single value of exactly this type; an array of the same type gives false.
    bool has(const UA_DataType* type) const { return dv.hasValue && UA_Variant_hasScalarType(&dv.value, type); }
    std::vector<uint8_t> bytes() const
    {
        // Null, empty and differently typed values all come back as no bytes; has() and
        // null_text() tell them apart. One cast serves both types because UA_ByteString is the
        // same structure as UA_String.
        if (!has(&UA_TYPES[UA_TYPES_BYTESTRING]) && !has(&UA_TYPES[UA_TYPES_STRING]))
            return {};
        const auto* s = static_cast<const UA_ByteString*>(dv.value.data);
        return std::vector<uint8_t>(s->data, s->data + s->length);
    }
    // A String or ByteString without data: null on the wire, not empty.
    bool null_text() const
    {
        return (has(&UA_TYPES[UA_TYPES_BYTESTRING]) || has(&UA_TYPES[UA_TYPES_STRING])) &&
            !static_cast<const UA_ByteString*>(dv.value.data)->data;
    }
    // Checks neither type nor presence, so call has() with the matching type first; on an empty
    // value this would dereference null.
    template <typename T> T scalar() const { return *static_cast<const T*>(dv.value.data); }
};

// One synchronous connection to a gateway. Each request is built on the stack from borrowed
// pointers and therefore never cleared, while each response is owned here and cleared after its
// result has been copied out. A failed service and a failed operation both reach the test as one
// status code.
class Client {
public:
    explicit Client(uint16_t port)
        : Client(UA_LOGLEVEL_WARNING)
    {
        // A refused connection does not throw; tests check connected before going on.
        connected = UA_Client_connect(client_, url(port).c_str());
    }
    // A client that the test connects itself, logging fatal errors only.
    Client()
        : Client(UA_LOGLEVEL_FATAL)
    {
    }
    ~Client()
    {
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Ownership stays here: a test may connect, disconnect or send through the pointer but must
    // not delete it.
    UA_Client* raw() const { return client_; }

    Value read(const UA_NodeId& id, UA_UInt32 attribute = UA_ATTRIBUTEID_VALUE, const char* range = nullptr,
               UA_TimestampsToReturn timestamps = UA_TIMESTAMPSTORETURN_NEITHER)
    {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = id;
        item.attributeId = attribute;
        if (range)
            item.indexRange = UA_STRING(const_cast<char*>(range));
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = timestamps;
        UA_ReadResponse response = UA_Client_Service_read(client_, request);
        Value out;
        // A failure of the whole service is stored as the value's own status, so callers look in
        // one place.
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
            out.dv.hasStatus = true;
            out.dv.status = response.responseHeader.serviceResult;
        } else if (response.resultsSize == 1) {
            // A deep copy, since clearing the response below frees the original.
            UA_DataValue_copy(&response.results[0], &out.dv);
        }
        UA_ReadResponse_clear(&response);
        return out;
    }

    UA_StatusCode write(const UA_NodeId& id, const UA_Variant& value, const char* range = nullptr,
                        UA_UInt32 attribute = UA_ATTRIBUTEID_VALUE)
    {
        UA_WriteValue item;
        UA_WriteValue_init(&item);
        item.nodeId = id;
        item.attributeId = attribute;
        // A shallow copy that shares the caller's data, so the caller's variant has to outlive the
        // call. Status and timestamps stay absent because only hasValue is set.
        item.value.value = value;
        item.value.hasValue = true;
        if (range)
            item.indexRange = UA_STRING(const_cast<char*>(range));
        return write(item);
    }

    // For tests that fill in more of the item themselves, such as a status or a source timestamp;
    // the overload above ends here too.
    UA_StatusCode write(const UA_WriteValue& item)
    {
        UA_WriteRequest request;
        UA_WriteRequest_init(&request);
        request.nodesToWrite = const_cast<UA_WriteValue*>(&item);
        request.nodesToWriteSize = 1;
        UA_WriteResponse response = UA_Client_Service_write(client_, request);
        UA_StatusCode rc = response.responseHeader.serviceResult;
        if (rc == UA_STATUSCODE_GOOD && response.resultsSize == 1)
            rc = response.results[0];
        UA_WriteResponse_clear(&response);
        return rc;
    }

    UA_StatusCode write_bytes(const UA_NodeId& id, const std::vector<uint8_t>& bytes,
                              const UA_DataType* type = &UA_TYPES[UA_TYPES_BYTESTRING], const char* range = nullptr)
    {
        // Points into the caller's vector. With an empty vector the sentinel makes the data
        // non-null, so a text of length 0 is sent; a null pointer would be encoded as a null
        // string.
        UA_ByteString s;
        s.length = bytes.size();
        // An empty value, not a null one.
        s.data = bytes.empty() ? static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL) : const_cast<uint8_t*>(bytes.data());
        UA_Variant v;
        // The variant now refers to a local structure, so clearing it would free stack memory. The
        // type may also be String, which has the same layout.
        UA_Variant_setScalar(&v, &s, type);
        return write(id, v, range);
    }

    // T and the type descriptor are not checked against each other and must agree, as UA_UInt32
    // does with UA_TYPES_UINT32; otherwise the encoder reads the wrong number of bytes.
    template <typename T> UA_StatusCode write_scalar(const UA_NodeId& id, T value, const UA_DataType* type)
    {
        UA_Variant v;
        UA_Variant_setScalar(&v, &value, type);
        return write(id, v);
    }

    UA_StatusCode call(const char* method, const UA_NodeId& object = node(10003),
                       const std::vector<UA_Variant>& arguments = {})
    {
        UA_CallMethodRequest item;
        UA_CallMethodRequest_init(&item);
        item.objectId = object;
        // Methods are addressed by a string id equal to the text passed in, such as "Start BA",
        // while the default object has a numeric id.
        item.methodId = string_node(method);
        item.inputArguments = const_cast<UA_Variant*>(arguments.data());
        item.inputArgumentsSize = arguments.size();
        UA_CallRequest request;
        UA_CallRequest_init(&request);
        request.methodsToCall = &item;
        request.methodsToCallSize = 1;
        UA_CallResponse response = UA_Client_Service_call(client_, request);
        UA_StatusCode rc = response.responseHeader.serviceResult;
        // Only the method's status is returned; output arguments and results for single input
        // arguments are dropped.
        if (rc == UA_STATUSCODE_GOOD && response.resultsSize == 1)
            rc = response.results[0].statusCode;
        UA_CallResponse_clear(&response);
        return rc;
    }

    // Forward hierarchical references of a node (copies; cleared by the caller's
    // UA_Array_delete or kept in a Browse).
    struct Browse {
        // The descriptions own memory that the destructor frees, so pass a Browse by reference: a
        // copy would free the same strings twice.
        std::vector<UA_ReferenceDescription> refs;
        ~Browse()
        {
            for (UA_ReferenceDescription& r : refs)
                UA_ReferenceDescription_clear(&r);
        }
    };
    // The node's browse status: the service's when it fails, else its one result's.
    UA_StatusCode browse(const UA_NodeId& id, Browse& out)
    {
        UA_BrowseDescription item;
        UA_BrowseDescription_init(&item);
        item.nodeId = id;
        item.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        // With subtypes included this covers Organizes, HasComponent, HasProperty and the like,
        // but not references such as HasTypeDefinition.
        item.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        item.includeSubtypes = true;
        item.resultMask = UA_BROWSERESULTMASK_ALL;
        UA_BrowseRequest request;
        // Initialising leaves the maximum number of references per node at 0, which means the
        // client sets no limit.
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = &item;
        request.nodesToBrowseSize = 1;
        UA_BrowseResponse response = UA_Client_Service_browse(client_, request);
        for (size_t i = 0; i < response.resultsSize; ++i)
            for (size_t j = 0; j < response.results[i].referencesSize; ++j) {
                UA_ReferenceDescription copy;
                // The deep copy passes to the vector bit by bit, so the local must not be cleared.
                // References are appended to what the Browse already holds.
                UA_ReferenceDescription_copy(&response.results[i].references[j], &copy);
                out.refs.push_back(copy);
            }
        UA_StatusCode rc = response.responseHeader.serviceResult;
        if (rc == UA_STATUSCODE_GOOD)
            rc = response.resultsSize == 1 ? response.results[0].statusCode : UA_STATUSCODE_BADUNEXPECTEDERROR;
        UA_BrowseResponse_clear(&response);
        return rc;
    }

    static std::string url(uint16_t port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

    // Keeps this value in a client that the test connects itself, until the test stores a result
    // here.
    UA_StatusCode connected = UA_STATUSCODE_BADDISCONNECT;

private:
    explicit Client(UA_LogLevel level)
    {
        UA_ClientConfig config;
        // UA_ClientConfig_setDefault fills in what is not yet set, so the fields must start as
        // zero. The logger is put in before that call so that the chosen level is kept.
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(level);
        UA_ClientConfig_setDefault(&config);
        // The client takes over the contents of the configuration, logger included, and
        // UA_Client_delete releases them; the local one must not be cleared.
        client_ = UA_Client_newWithConfig(&config);
    }

    UA_Client* client_;
};

// One node of the gateway as a browse from the Objects folder finds it.
struct Found {
    // The parent's id as printed by to_string(). All text is held in strings of its own, so an
    // entry stays valid after the browse results are freed.
    std::string parent;
    UA_UInt32 reference;
    UA_NodeClass node_class;
    std::string browse_name;
    UA_UInt16 browse_namespace;
    std::string display_name;
    std::string display_locale;
    std::string type_definition;

    bool operator==(const Found& o) const
    {
        return parent == o.parent && reference == o.reference && node_class == o.node_class &&
            browse_name == o.browse_name && browse_namespace == o.browse_namespace && display_name == o.display_name &&
            display_locale == o.display_locale && type_definition == o.type_definition;
    }
};

// Every node in namespace 1 below the Objects folder, by node id.
inline std::map<std::string, Found> browse_tree(Client& client)
{
    std::map<std::string, Found> found;
    // Ids still to be browsed, each owned by this list; the last one added is taken first, so the
    // walk goes depth first.
    std::vector<UA_NodeId> pending{UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER)};
    while (!pending.empty()) {
        UA_NodeId parent = pending.back();
        pending.pop_back();
        Client::Browse children;
        // The status is not looked at: a failed browse adds no nodes, which a comparison with the
        // expected map then shows.
        client.browse(parent, children);
        for (const UA_ReferenceDescription& r : children.refs) {
            // Skips the standard nodes of namespace 0, such as the Server object, together with
            // everything below them.
            if (r.nodeId.nodeId.namespaceIndex != 1)
                continue;
            const std::string id = to_string(r.nodeId.nodeId);
            // A node reached by two references fails the test but does not stop the walk, and the
            // later entry replaces the earlier one.
            EXPECT_EQ(found.count(id), 0u) << id << " found twice";
            found[id] = {to_string(parent),
                         r.referenceTypeId.identifier.numeric,
                         r.nodeClass,
                         to_string(r.browseName.name),
                         r.browseName.namespaceIndex,
                         to_string(r.displayName.text),
                         to_string(r.displayName.locale),
                         to_string(r.typeDefinition.nodeId)};
            // Only objects are browsed further; variables and methods are recorded, but what hangs
            // below them is not.
            if (r.nodeClass == UA_NODECLASS_OBJECT) {
                UA_NodeId child;
                // A copy is needed because children, which owns the original id, is destroyed at
                // the end of this round.
                UA_NodeId_copy(&r.nodeId.nodeId, &child);
                pending.push_back(child);
            }
        }
        // Frees the copy made when the node was queued; for the numeric id of the starting folder
        // there is nothing to free.
        UA_NodeId_clear(&parent);
    }
    return found;
}

}  // namespace gwtest

#endif
