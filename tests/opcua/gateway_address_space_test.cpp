// The gateway's address space as an OPC UA client browses and reads it:
// every node of a fixture station, the folders each configuration gets, and
// a tree that clients cannot change.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway_station.h"

namespace {

using gwtest::browse_tree;
using gwtest::Client;
using gwtest::Found;
using gwtest::Msg;
using gwtest::Tag;
using gwtest::Var;

// Node ids in namespace 0, kept as bare numbers. The reference kinds are compared as numbers,
// while the two type ids are first turned into text such as "i=" plus the number, the form that
// browse_tree gives for a type definition.
constexpr UA_UInt32 kOrganizes = UA_NS0ID_ORGANIZES;
constexpr UA_UInt32 kHasComponent = UA_NS0ID_HASCOMPONENT;
constexpr UA_UInt32 kFolderType = UA_NS0ID_FOLDERTYPE;
constexpr UA_UInt32 kVariableType = UA_NS0ID_BASEDATAVARIABLETYPE;

// Builds the text form by which browse_tree keys its map, so ns1(10000) is "ns=1;i=10000". A
// different spelling of the same id would miss in the lookups.
std::string ns1(unsigned id)
{
    return "ns=1;i=" + std::to_string(id);
}

// One expected node. The id and parent are in the text form of the browsed tree, and the name has
// to match the browse name, the display name and the description alike.
struct Row {
    std::string id;
    std::string name;
    std::string parent;
    UA_NodeClass node_class;
    // The OPC UA access bits: 1 is read, 2 is write and 3 is both. Rows for objects and methods
    // hold -1, which no check looks at.
    int access;  // variables only
};

// The fixture: produced 0x8426, 0x8322, 0x0001 and 0x00ab, consumed 0x8427
// and 0x00cd; a message to send, two to receive that differ only in their
// segments, two with file transfer; tags with access rights 0, 1 and 2, and
// one whose node id is a variable's.
std::string fixture_xml()
{
    // In a message the destination comes before the source, whichever way it travels: {true,
    // 0x8427, 0x8426} becomes "8426hTo8427h" and {false, 0x00cd, 0x8427} becomes "00cdhFrom8427h".
    // These ids carry no segments, so the two receive entries that differ in segments compete for
    // one node. CLASH gets tag number 33830 + 20000 - 30000 = 23830, and as tag nodes are numbered
    // from 30000 it lands on 53830, the node of variable 0x8426.
    return gwtest::station_xml({{0x8426, 0}, {0x8427, 1}, {0x8322, 0}, {0x0001, 0, 4}, {0x00ab, 0, 2}, {0x00cd, 1, 2}},
                               {{true, 0x8427, 0x8426, 0, 0, true},
                                {false, 0x00cd, 0x8427},
                                {false, 0x00cd, 0x8427, 1, 1},
                                {false, 0x8426, 0x8427, 0, 0, false, true},
                                {true, 0x8427, 0x8426, 0, 0, false, true, 1}},
                               {{"COUNTER_8426", 1, "UInt32", 0, 0x8426, 0, 31},
                                {"COUNTER_8427", 2, "UInt32", 1, 0x8427, 0, 31},
                                {"HIDDEN", 3, "UInt8", 2, 0x8426, 0, 7},
                                {"CLASH", 0x8426 + 20000 - 30000, "Bool", 0, 0x8426, 40, 40}});
}

// Variables sit at 20000 plus their identifier, so 0x8426 (33830) is node 53830, and tags at 30000
// plus their number. Messages and methods have string ids instead. Produced variables and tags
// with access rights 0 can be read and written, consumed ones and tags with access rights 1 can be
// read, and a message allows just the one direction it travels in. A change to fixture_xml needs
// the matching change here, because the tree is compared both ways.
const std::vector<Row> kFixtureTree = {
    {ns1(10000), "FIP Device", "i=85", UA_NODECLASS_OBJECT, -1},
    {ns1(10001), "Arbiter", ns1(10000), UA_NODECLASS_OBJECT, -1},
    {ns1(10002), "Status", ns1(10001), UA_NODECLASS_OBJECT, -1},
    {ns1(10003), "Controls", ns1(10001), UA_NODECLASS_OBJECT, -1},
    {ns1(10004), "Medium", ns1(10000), UA_NODECLASS_OBJECT, -1},
    {ns1(10005), "Status", ns1(10004), UA_NODECLASS_OBJECT, -1},
    {ns1(10006), "Controls", ns1(10004), UA_NODECLASS_OBJECT, -1},
    {ns1(10007), "Variables", ns1(10000), UA_NODECLASS_OBJECT, -1},
    {ns1(10010), "Ouput", ns1(10007), UA_NODECLASS_OBJECT, -1},
    {ns1(10011), "Input", ns1(10007), UA_NODECLASS_OBJECT, -1},
    {ns1(10008), "Messages", ns1(10000), UA_NODECLASS_OBJECT, -1},
    {ns1(10012), "Ouput", ns1(10008), UA_NODECLASS_OBJECT, -1},
    {ns1(10013), "Input", ns1(10008), UA_NODECLASS_OBJECT, -1},
    {ns1(10009), "Tags", ns1(10000), UA_NODECLASS_OBJECT, -1},
    {ns1(10014), "Ouput", ns1(10009), UA_NODECLASS_OBJECT, -1},
    {ns1(10015), "Input", ns1(10009), UA_NODECLASS_OBJECT, -1},
    {"ns=1;s=Start BA", "Start BA", ns1(10003), UA_NODECLASS_METHOD, -1},
    {"ns=1;s=Stop BA", "Stop BA", ns1(10003), UA_NODECLASS_METHOD, -1},
    {"ns=1;s=Toggle BA", "Toggle BA", ns1(10003), UA_NODECLASS_METHOD, -1},
    {ns1(20000 + 0x8426), "OUT - ID(0x8426)", ns1(10010), UA_NODECLASS_VARIABLE, 3},
    {ns1(20000 + 0x8427), "IN - ID(0x8427)", ns1(10011), UA_NODECLASS_VARIABLE, 1},
    {ns1(20000 + 0x8322), "OUT - ID(0x8322)", ns1(10010), UA_NODECLASS_VARIABLE, 3},
    {ns1(20000 + 0x0001), "OUT - ID(0x0001)", ns1(10010), UA_NODECLASS_VARIABLE, 3},
    {ns1(20000 + 0x00ab), "OUT - ID(0x00ab)", ns1(10010), UA_NODECLASS_VARIABLE, 3},
    {ns1(20000 + 0x00cd), "IN - ID(0x00cd)", ns1(10011), UA_NODECLASS_VARIABLE, 1},
    {"ns=1;s=8426hTo8427h", "OUT - ID(0x8426) to ID(0x8427)", ns1(10012), UA_NODECLASS_VARIABLE, 2},
    {"ns=1;s=00cdhFrom8427h", "IN - ID(0x00cd) from ID(0x8427)", ns1(10013), UA_NODECLASS_VARIABLE, 1},
    {ns1(30001), "COUNTER_8426", ns1(10014), UA_NODECLASS_VARIABLE, 3},
    {ns1(30002), "COUNTER_8427", ns1(10015), UA_NODECLASS_VARIABLE, 1},
};

// UA_STRING wraps the characters without copying them and takes a non-const pointer, hence the
// cast; parsing does not write to them. A string id such as "ns=1;s=Start BA" gets memory of its
// own in the result, so the caller has to release it with UA_NodeId_clear.
UA_NodeId parse(const std::string& id)
{
    UA_NodeId out;
    UA_NodeId_parse(&out, UA_STRING(const_cast<char*>(id.c_str())));
    return out;
}

// GoogleTest builds a new fixture object for each test, so each one starts from a freshly loaded
// station and can leave its gateway in any state.
class AddressSpace : public ::testing::Test {
protected:
    gwtest::Station station{fixture_xml()};
};

TEST_F(AddressSpace, EveryNodeOfTheFixtureStation)
{
    // Constructing this starts the gateway on the session, and its port is then known to the
    // client. The client is declared later and so destroyed first, while the serving object still
    // exists.
    gwtest::Serving serving(station.session);
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    const std::map<std::string, Found> tree = browse_tree(client);

    // Collects the ids met in the table, so that the last loop can find browsed nodes which have
    // no row. The loop over the table finds the opposite case, a row without a node.
    std::set<std::string> expected;
    for (const Row& row : kFixtureTree) {
        SCOPED_TRACE(row.id);
        expected.insert(row.id);
        const auto it = tree.find(row.id);
        // Has to be fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(it, tree.end());
        const Found& f = it->second;
        EXPECT_EQ(f.parent, row.parent);
        EXPECT_EQ(f.node_class, row.node_class);
        EXPECT_EQ(f.browse_name, row.name);
        EXPECT_EQ(f.browse_namespace, 1);
        EXPECT_EQ(f.display_name, row.name);
        EXPECT_EQ(f.display_locale, "en_US");
        UA_NodeId id = parse(row.id);
        gwtest::Value description = client.read(id, UA_ATTRIBUTEID_DESCRIPTION);
        // Checked fatally before scalar() reads the value as a localized text; a failed read or
        // another type must not get that far.
        ASSERT_TRUE(description.has(&UA_TYPES[UA_TYPES_LOCALIZEDTEXT]));
        const auto& text = description.scalar<UA_LocalizedText>();
        EXPECT_EQ(gwtest::to_string(text.text), row.name);
        EXPECT_EQ(gwtest::to_string(text.locale), "en_US");
        // The reference from the parent depends on the node class: folders and variables are
        // organized by their parent, methods are components of it. Methods have no type definition
        // in OPC UA, so none is compared for them.
        switch (row.node_class) {
        case UA_NODECLASS_OBJECT:
            EXPECT_EQ(f.reference, kOrganizes);
            EXPECT_EQ(f.type_definition, "i=" + std::to_string(kFolderType));
            break;
        case UA_NODECLASS_METHOD:
            EXPECT_EQ(f.reference, kHasComponent);
            EXPECT_TRUE(client.read(id, UA_ATTRIBUTEID_EXECUTABLE).scalar<UA_Boolean>());
            EXPECT_TRUE(client.read(id, UA_ATTRIBUTEID_USEREXECUTABLE).scalar<UA_Boolean>());
            break;
        default:
            EXPECT_EQ(f.reference, kOrganizes);
            EXPECT_EQ(f.type_definition, "i=" + std::to_string(kVariableType));
            EXPECT_EQ(client.read(id, UA_ATTRIBUTEID_ACCESSLEVEL).scalar<UA_Byte>(), row.access);
            // The user access level is what applies to this anonymous session. It equals the
            // general level, so nothing is narrowed per user.
            EXPECT_EQ(client.read(id, UA_ATTRIBUTEID_USERACCESSLEVEL).scalar<UA_Byte>(), row.access);
            // i=24 is BaseDataType, the root of the data types, and the rank below admits scalars
            // and arrays alike. These attributes therefore do not tell a client the concrete type
            // of a value; it has to look at the value it reads.
            EXPECT_EQ(gwtest::to_string(client.read(id, UA_ATTRIBUTEID_DATATYPE).scalar<UA_NodeId>()), "i=24");
            EXPECT_EQ(client.read(id, UA_ATTRIBUTEID_VALUERANK).scalar<UA_Int32>(), UA_VALUERANK_ANY);
            break;
        }
        UA_NodeId_clear(&id);
    }
    // Nothing else: file-transfer messages, the second message of one
    // header, the tag with access rights 2 and the tag whose id a variable
    // holds have no node.
    for (const auto& [id, f] : tree)
        EXPECT_EQ(expected.count(id), 1u) << "unexpected node " << id << " " << f.browse_name;
}

// The folders that each configuration gets, besides the seven that are always there.
struct FolderCase {
    const char* what;
    std::vector<Var> vars;
    std::vector<Msg> msgs;
    std::vector<Tag> tags;
    // Numeric ids without the namespace, and without 10000 to 10006, which the test adds itself. A
    // subfolder is listed together with its parent, such as 10010 with 10007.
    std::set<unsigned> folders;
    // Each entry is the node id, a space and the browse name, joined the same way as in the test,
    // so one set comparison covers both.
    std::set<std::string> variable_nodes;
};

// A group folder appears when at least one entry of its kind gets a node, and then just with the
// direction that is used: inputs alone give 10007 and 10011 but not 10010. The last case has
// messages and a tag configured, yet none of them gets a node, so 10008 and 10009 are absent too.
const FolderCase kFolderCases[] = {
    {"two produced variables",
     {{0x8426, 0}, {0x8427, 0}},
     {},
     {},
     {10007, 10010},
     {ns1(53830) + " OUT - ID(0x8426)", ns1(53831) + " OUT - ID(0x8427)"}},
    {"inputs only",
     {{0x8427, 1}},
     {{false, 0x8427, 0x8426}},
     {{"IN", 7, "UInt16", 1, 0x8427, 0, 15}},
     {10007, 10011, 10008, 10013, 10009, 10015},
     {ns1(20000 + 0x8427) + " IN - ID(0x8427)", "ns=1;s=8427hFrom8426h IN - ID(0x8427) from ID(0x8426)",
      ns1(30007) + " IN"}},
    {"outputs only",
     {{0x8426, 0}},
     {{true, 0x8427, 0x8426}},
     {{"OUT", 7, "Int16", 0, 0x8426, 0, 15}},
     {10007, 10010, 10008, 10012, 10009, 10014},
     {ns1(53830) + " OUT - ID(0x8426)", "ns=1;s=8426hTo8427h OUT - ID(0x8426) to ID(0x8427)", ns1(30007) + " OUT"}},
    {"file transfer only and tags of access rights 2",
     {{0x8426, 0}},
     {{true, 0x8427, 0x8426, 0, 0, false, true}, {false, 0x8426, 0x8427, 0, 0, false, true}},
     {{"NONE", 7, "Bool", 2, 0x8426, 0, 0}},
     {10007, 10010},
     {ns1(53830) + " OUT - ID(0x8426)"}},
};

TEST(AddressSpaceFolders, PresentByConfiguration)
{
    // The station needs some configuration to be constructed; this one is replaced by load()
    // before the first gateway starts.
    gwtest::Station station(gwtest::station_xml({{0x8426, 0}}, {}, {}));
    for (const FolderCase& c : kFolderCases) {
        SCOPED_TRACE(c.what);
        // The load comes before the gateway starts, since the nodes follow the loaded
        // configuration. The gateway and client of a pass go out of scope at its end, ahead of the
        // next load.
        station.load(gwtest::station_xml(c.vars, c.msgs, c.tags));
        gwtest::Serving serving(station.session);
        Client client(serving.port);
        ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
        std::set<unsigned> folders;
        std::set<std::string> variables;
        // Methods fall into neither set. Folder ids are cut after "ns=1;i=" and converted, so
        // "ns=1;i=10007" gives 10007; an object with a string id would make stoul throw.
        for (const auto& [id, f] : browse_tree(client)) {
            if (f.node_class == UA_NODECLASS_VARIABLE)
                variables.insert(id + " " + f.browse_name);
            else if (f.node_class == UA_NODECLASS_OBJECT)
                folders.insert(unsigned(std::stoul(id.substr(std::string("ns=1;i=").size()))));
        }
        std::set<unsigned> expected{10000, 10001, 10002, 10003, 10004, 10005, 10006};
        expected.insert(c.folders.begin(), c.folders.end());
        EXPECT_EQ(folders, expected);
        EXPECT_EQ(variables, c.variable_nodes);
    }
}

// Clients can neither add nor delete nodes or references.
TEST_F(AddressSpace, NodeManagementIsRefused)
{
    gwtest::Serving serving(station.session);
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    UA_Client* c = client.raw();

    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    // Apart from the missing right the request is well formed: 19999 is unused in the fixture and
    // the parent 10002 exists. The refusal is thus about access and not about a bad id.
    EXPECT_EQ(UA_Client_addObjectNode(c, gwtest::node(19999), gwtest::node(10002),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char*>("Extra")),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), object, nullptr),
              UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(UA_Client_deleteNode(c, gwtest::var_node(0x8426), true), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(UA_Client_deleteNode(c, gwtest::node(10000), true), UA_STATUSCODE_BADUSERACCESSDENIED);
    // The node of consumed variable 0x8427, which sits under folder 10011. The add tries to give
    // it a second parent, 10002, and the delete tries to cut its existing one.
    UA_ExpandedNodeId target = UA_EXPANDEDNODEID_NUMERIC(1, 20000 + 0x8427);
    EXPECT_EQ(UA_Client_addReference(c, gwtest::node(10002), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), true,
                                     UA_STRING_NULL, target, UA_NODECLASS_VARIABLE),
              UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(
        UA_Client_deleteReference(c, gwtest::node(10011), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), true, target, true),
        UA_STATUSCODE_BADUSERACCESSDENIED);

    // The status codes alone would not show a request that was refused but partly carried out, so
    // the tree is browsed again: same size, no node 19999, and the variable still under its
    // folder.
    const std::map<std::string, Found> tree = browse_tree(client);
    EXPECT_EQ(tree.size(), kFixtureTree.size());
    EXPECT_EQ(tree.count(ns1(19999)), 0u);
    EXPECT_EQ(tree.at(ns1(20000 + 0x8427)).parent, ns1(10011));
}

// One endpoint, security policy None, anonymous sessions, and no user name
// or password that a client could log in with.
TEST_F(AddressSpace, OneUnsecuredAnonymousEndpoint)
{
    gwtest::Serving serving(station.session);
    // A plain client is used because the endpoint query opens its own connection from the URL and
    // needs no session.
    UA_Client* c = UA_Client_new();
    UA_EndpointDescription* endpoints = nullptr;
    size_t count = 0;
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(serving.port);
    ASSERT_EQ(UA_Client_getEndpoints(c, url.c_str(), &count, &endpoints), UA_STATUSCODE_GOOD);
    // Fatal, because endpoints[0] is read right after it.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(gwtest::to_string(endpoints[0].securityPolicyUri), "http://opcfoundation.org/UA/SecurityPolicy#None");
    EXPECT_EQ(endpoints[0].serverCertificate.length, 0u);
    bool anonymous = false;
    for (size_t i = 0; i < endpoints[0].userIdentityTokensSize; ++i) {
        const UA_UserTokenType type = endpoints[0].userIdentityTokens[i].tokenType;
        EXPECT_NE(type, UA_USERTOKENTYPE_USERNAME);
        anonymous = anonymous || type == UA_USERTOKENTYPE_ANONYMOUS;
    }
    EXPECT_TRUE(anonymous);
    // The array was allocated for the caller, and the count is needed to release each description
    // with its strings.
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    UA_Client_delete(c);
}

}  // namespace
