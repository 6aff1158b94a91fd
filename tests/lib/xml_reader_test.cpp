// XML station configuration reader: value conversions, lists, scan tables,
// bounded texts and every way a read fails.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlerror.h>

#include "conf_ptr.h"
#include "lib/ParseConfFile.h"
#include "lib/VarnexMemMng.h"
#include "support/counting_allocator.h"
#include "support/temp_dir.h"

namespace {

using fiptest::fail_calloc_of_size;
using fiptest::largest_request;
using fiptest::live_blocks;
using fiptest::reset_largest_request;

using fiptest::TempDir;

// The body goes in unescaped between the root tags, so a caller can pass any markup but must
// escape its own text, as in "Station &amp; zero". An empty body gives a valid document with an
// empty root.
std::string station(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StationConfiguration>" + body + "</StationConfiguration>\n";
}

// Each test gets a new fixture object, and with it a directory of its own. The helpers differ in
// what they check: read checks nothing and hands back a raw pointer, read_station expects success,
// and the silent variants expect empty output but leave the result to the test.
class XmlReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first read initialises libxml2 once for the process; do it
        // before any allocation count is taken.
        ConfPtr warm_up(read(station("")));
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to measure
        // blocks or bytes when even an empty station cannot be read.
        ASSERT_NE(warm_up, nullptr);
    }
    // Disarms the injected calloc failure, so that a test which stops between arming and disarming
    // does not pass the failure on to the next one. Zero is the value that means no failure.
    void TearDown() override { fail_calloc_of_size(0); }

    // The caller owns the result and must wrap it in a ConfPtr or pass it to free_conf. A refused
    // document comes back as null, and tests of failures rely on that being passed through without
    // a check here.
    FIP_USERCONF* read(const std::string& document)
    {
        return xml_to_fipuserconf(dir_.write("station.xml", document).c_str());
    }

    // Reads the file at path, which must print nothing, on either stream.
    ConfPtr read_path_silently(const std::string& path)
    {
        // gtest allows one capture per stream at a time, so both captures are ended here before
        // the function returns. A caller must not have a capture of its own open around this call.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ConfPtr conf(xml_to_fipuserconf(path.c_str()));
        // These are EXPECT checks because a function that returns a value cannot use ASSERT, and
        // because the caller still needs the record when something was printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return conf;
    }
    // Writes the document under the same name as read does, so a test that needs two documents at
    // once has to write them itself under other names.
    ConfPtr read_silently(const std::string& document) { return read_path_silently(dir_.write("station.xml", document)); }

    // The null check here does not stop the test, since ASSERT needs a void function. That is why
    // callers repeat it as ASSERT_NE before they look into the record.
    ConfPtr read_station(const std::string& body)
    {
        ConfPtr conf(read(station(body)));
        EXPECT_NE(conf, nullptr);
        return conf;
    }

    TempDir dir_;
};

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Builds the long inputs of the limit tests, for example 65536 copies of "<Tag/>". The reserve
// avoids growing the string again and again; zero copies give an empty string.
std::string repeated(const std::string& item, unsigned times)
{
    std::string text;
    text.reserve(item.size() * times);
    for (unsigned i = 0; i < times; ++i)
        text += item;
    return text;
}

// Test names of the tables: "case" and the row number.
struct CaseName {
    // gtest accepts only letters, digits and underscores in these names and wants them unique
    // within a suite. The case texts, such as " 2 " or markup, would break that, so the row index
    // is used: the first row is case0.
    template <typename T> std::string operator()(const ::testing::TestParamInfo<T>& info) const
    {
        return "case" + std::to_string(info.index);
    }
};

// ---------------------------------------------------------------------------
// Station level
// ---------------------------------------------------------------------------

TEST_F(XmlReader, EmptyRootGivesZeroRecordWithStationAndArbiter)
{
    // An empty root still yields the station and arbiter records, so code that uses a
    // configuration can reach both without a null check. The lists are different: with no items
    // they are null with a count of zero.
    ConfPtr conf = read_station("");
    ASSERT_NE(conf, nullptr);
    // The unary plus used throughout these checks turns the field into a temporary value, so gtest
    // does not bind a reference to the field itself. It also widens uint8_t to int, which makes a
    // failure print a number and not a character.
    ASSERT_NE(+conf->this_station, nullptr);
    ASSERT_NE(+conf->arbiter, nullptr);
    EXPECT_EQ(+conf->this_station->subscriber_number, 0);
    EXPECT_STREQ(conf->this_station->subscriber_name, "");
    EXPECT_EQ(+conf->speed, 0);
    EXPECT_EQ(+conf->t_slot, 0);
    EXPECT_EQ(+conf->silence, 0);
    EXPECT_EQ(+conf->turn_around, 0);
    EXPECT_EQ(+conf->frame_type, 0);
    EXPECT_EQ(+conf->is_arbiter, 0);
    EXPECT_EQ(+conf->nb_variables, 0);
    EXPECT_EQ(+conf->variables, nullptr);
    EXPECT_EQ(+conf->nb_messages, 0);
    EXPECT_EQ(+conf->messages, nullptr);
    EXPECT_EQ(+conf->nb_tags, 0);
    EXPECT_EQ(+conf->tags, nullptr);
    // Comparing the whole record with a zeroed one covers all its fields at once, including any
    // that have no line of their own here.
    const FIP_ARBITER zero{};
    EXPECT_EQ(std::memcmp(conf->arbiter, &zero, sizeof zero), 0);
}

struct NumberCase {
    const char* text;
    // The value expected in 8-bit fields: the low byte of the parsed number. 300 is 0x12C, so
    // 0x2C, which is 44, is left.
    uint8_t low8;
    // The value expected in 16-bit fields. 300 fits and stays 300, while 65537 is 0x10001 and
    // leaves 1.
    uint16_t low16;
};

// Joins the reading helpers of the fixture with gtest's parameter support, so each row of the
// table runs as a separate test with its own SetUp and TearDown.
class XmlNumbers : public XmlReader, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(XmlNumbers, FollowStrtolBaseZeroCutToTheField)
{
    const NumberCase& c = GetParam();
    const std::string t = c.text;
    // One document puts the same text in nine fields, five at station level and four in a
    // variable. A row therefore checks the 8-bit and 16-bit cuts of one number together.
    ConfPtr conf = read_station("<Speed>" + t + "</Speed><TSlot>" + t + "</TSlot><Silence>" + t +
                                "</Silence><TurnAround>" + t + "</TurnAround><SubscriberNumber>" + t +
                                "</SubscriberNumber><Variables><Variable><ID>" + t + "</ID><PDU>" + t +
                                "</PDU><Length>" + t + "</Length><Type>" + t + "</Type></Variable></Variables>");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(+conf->speed, c.low8);
    EXPECT_EQ(+conf->t_slot, c.low8);
    EXPECT_EQ(+conf->silence, c.low8);
    EXPECT_EQ(+conf->turn_around, c.low8);
    EXPECT_EQ(+conf->this_station->subscriber_number, c.low8);
    // Fatal, because the lines below index the array, which would be null if the variable had not
    // been counted.
    ASSERT_EQ(+conf->nb_variables, 1);
    EXPECT_EQ(+conf->variables[0].identifier, c.low16);
    EXPECT_EQ(+conf->variables[0].pdu, c.low16);
    EXPECT_EQ(+conf->variables[0].length, c.low16);
    EXPECT_EQ(+conf->variables[0].type, c.low8);
}

// Base zero picks the base from the prefix. "010" is octal and gives 8, while "08" stops at the 8,
// which is no octal digit, and gives 0. Leading white space and trailing characters are tolerated,
// and a text without digits counts as 0. Values out of range are cut, not refused: "0x18426"
// leaves 0x8426 in 16 bits and 0x26 in 8. The largest long ends in all one bits, hence 0xFFFF, and
// the smallest in all zero bits, hence 0.
INSTANTIATE_TEST_SUITE_P(Conversions, XmlNumbers,
                         ::testing::Values(NumberCase{"0x3", 3, 3}, NumberCase{"08", 0, 0}, NumberCase{"010", 8, 8},
                                           NumberCase{" 2 ", 2, 2}, NumberCase{"\n\t 2\n", 2, 2},
                                           NumberCase{"two", 0, 0}, NumberCase{"", 0, 0}, NumberCase{"300", 44, 300},
                                           NumberCase{"-1", 0xFF, 0xFFFF}, NumberCase{"256", 0, 256},
                                           NumberCase{"65537", 1, 1}, NumberCase{"0X1f", 0x1F, 0x1F},
                                           NumberCase{"0x18426", 0x26, 0x8426}, NumberCase{"7abc", 7, 7},
                                           NumberCase{"+12", 12, 12},
                                           // past 64 bits strtol gives its largest and smallest values
                                           NumberCase{"99999999999999999999", 0xFF, 0xFFFF},
                                           NumberCase{"-99999999999999999999", 0, 0},
                                           NumberCase{"0x0000000000000000000000001", 1, 1}),
                         CaseName());

TEST_F(XmlReader, TextsAreCopiedUnchanged)
{
    // The text mixes plain characters, an entity that XML itself defines and a CDATA section,
    // which a parser may hand over in pieces. They must arrive joined, with the two leading spaces
    // and the final newline still there.
    ConfPtr conf = read_station("<SubscriberName>  Station &amp; <![CDATA[zero]]>\n</SubscriberName>");
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf->this_station->subscriber_name, "  Station & zero\n");
}

TEST_F(XmlReader, FrameTypeAndOptimizationNamesMatchExactly)
{
    struct Case {
        const char* text;
        uint8_t frame_type;
    };
    // An unknown name does not fail the read; it gives 0, the same as an absent element. The
    // comparison neither trims nor folds case, so " WorldFIP" and "worldfip" are both unknown.
    for (const Case& c : {Case{"WorldFIP", 1}, Case{"SlowFIP", 2}, Case{"worldfip", 0}, Case{" WorldFIP", 0},
                          Case{"FIP", 0}, Case{"", 0}}) {
        ConfPtr conf = read_station(std::string("<FrameType>") + c.text + "</FrameType>");
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(+conf->frame_type, c.frame_type) << c.text;
    }
    struct Optimization {
        const char* text;
        uint8_t code;
    };
    // OPTIMIZATION_0 and an unknown name both end as 0, so the record cannot tell them apart. The
    // bare number "2" is not taken as a code either: the full name is required.
    for (const Optimization& c :
         {Optimization{"OPTIMIZATION_0", 0}, Optimization{"OPTIMIZATION_1", 1}, Optimization{"OPTIMIZATION_2", 2},
          Optimization{"OPTIMIZATION_3", 3}, Optimization{"OPTIMIZATION_4", 0}, Optimization{"optimization_2", 0},
          Optimization{"2", 0}}) {
        // The arbiter has to be enabled here, because the children of a disabled one are not read
        // and every row would then give 0.
        ConfPtr conf = read_station(std::string("<BusArbiter enabled=\"true\"><BAOptimization>") + c.text +
                                    "</BAOptimization></BusArbiter>");
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(+conf->arbiter->ba_optimization, c.code) << c.text;
    }
}

TEST_F(XmlReader, BusArbiterIsReadOnlyWhenEnabledIsExactlyTrue)
{
    // Starts with the '>' that ends the start tag, because each case puts its attribute text
    // between "<BusArbiter" and this string.
    const std::string children = "><BAMaxSubscriberNumber>0x20</BAMaxSubscriberNumber><BAPriority>3</BAPriority>"
                                 "<BAMaxPriority>7</BAMaxPriority><BAScanTable number=\"1\"><TESTP/></BAScanTable>"
                                 "</BusArbiter>";
    struct Case {
        const char* attribute;
        bool arbiter;
    };
    // The attribute is compared as it stands: other case, a surrounding space, "1" or no attribute
    // at all mean disabled. The same children follow in every case, so zeros in the record show
    // that they were passed over.
    for (const Case& c :
         {Case{" enabled=\"true\"", true}, Case{" enabled=\"TRUE\"", false}, Case{" enabled=\"1\"", false},
          Case{" enabled=\" true\"", false}, Case{" enabled=\"true \"", false}, Case{"", false}}) {
        ConfPtr conf = read_station(std::string("<BusArbiter") + c.attribute + children);
        ASSERT_NE(conf, nullptr);
        // This dereference holds in the disabled cases too, since the arbiter record exists
        // whether or not the station is an arbiter.
        const FIP_ARBITER& a = *conf->arbiter;
        EXPECT_EQ(+conf->is_arbiter, c.arbiter ? 1 : 0) << c.attribute;
        EXPECT_EQ(+a.ba_max_subscriber_number, c.arbiter ? 0x20 : 0) << c.attribute;
        EXPECT_EQ(+a.ba_priority, c.arbiter ? 3 : 0) << c.attribute;
        EXPECT_EQ(+a.ba_max_priority, c.arbiter ? 7 : 0) << c.attribute;
        EXPECT_EQ(+a.nb_ba_1_instructions, c.arbiter ? 1 : 0) << c.attribute;
        EXPECT_EQ(+a.ba_1_instructions != nullptr, c.arbiter) << c.attribute;
    }
}

TEST_F(XmlReader, LaterElementOverwritesEarlierOne)
{
    // Scalars and texts take the last value given. The second BusArbiter has no enabled attribute,
    // so it switches the arbiter off again although the first had switched it on.
    ConfPtr conf = read_station("<Speed>1</Speed><SubscriberName>first</SubscriberName>"
                                "<BusArbiter enabled=\"true\"/><Speed>3</Speed>"
                                "<SubscriberName>2nd</SubscriberName><BusArbiter/>");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(+conf->speed, 3);
    EXPECT_STREQ(conf->this_station->subscriber_name, "2nd");
    EXPECT_EQ(+conf->is_arbiter, 0);
}

TEST_F(XmlReader, UnknownElementsCommentsAndInstructionsAreIgnored)
{
    // The attribute on Speed has no effect on its value, and the loose text beside the elements is
    // passed over without failing the read.
    ConfPtr conf = read_station("<!-- note --><?pi data?><Unknown><Speed>2</Speed></Unknown>"
                                "text<Speed unit=\"code\">1</Speed>");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(+conf->speed, 1);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

struct MessageTypeCase {
    // Holds whole Type elements and not just their text, so that a row can vary the attributes or
    // give two elements in a row to show what the second one keeps.
    const char* type_elements;
    // Bit 0 is set for a message to send and bit 7 for file transfer, so 0x81 is both and 0x80 is
    // a received file transfer.
    uint8_t type;
    uint8_t acknowledgment;
    uint8_t channel;
};

class XmlMessageType : public XmlReader, public ::testing::WithParamInterface<MessageTypeCase> {};

TEST_P(XmlMessageType, SetsTypeAcknowledgmentAndChannel)
{
    const MessageTypeCase& c = GetParam();
    ConfPtr conf = read_station(std::string("<Messages><Message>") + c.type_elements + "</Message></Messages>");
    ASSERT_NE(conf, nullptr);
    // Exactly one message must have been counted before element 0 is used, or the reference below
    // would point into a null array.
    ASSERT_EQ(+conf->nb_messages, 1);
    const FIP_USERMSG& m = conf->messages[0];
    EXPECT_EQ(+m.type, c.type);
    EXPECT_EQ(+m.acknowledgment, c.acknowledgment);
    EXPECT_EQ(+m.channel, c.channel);
}

// Anything other than exactly "toReceive" counts as a message to send, so " toReceive" with its
// space and an empty element both give 1. Acknowledgement and channel are taken only for a message
// to send. "True" is not "true" and leaves the acknowledgement off, and channel 0x103 is cut to
// its low byte, 3.
INSTANTIATE_TEST_SUITE_P(
    Conversions, XmlMessageType,
    ::testing::Values(MessageTypeCase{"<Type>toReceive</Type>", 0, 0, 0},
                      MessageTypeCase{"<Type ackRequestEnabled=\"true\" emissionChannel=\"5\">toReceive</Type>", 0, 0,
                                      0},
                      MessageTypeCase{"<Type> toReceive</Type>", 1, 0, 0}, MessageTypeCase{"<Type/>", 1, 0, 0},
                      MessageTypeCase{"<Type ackRequestEnabled=\"true\" emissionChannel=\"3\">toSend</Type>", 1, 1, 3},
                      MessageTypeCase{"<Type ackRequestEnabled=\"True\" emissionChannel=\"0x103\"/>", 1, 0, 3},
                      MessageTypeCase{"<Type fileTransferEnabled=\"true\">toSend</Type>", 0x81, 0, 0},
                      MessageTypeCase{"<Type fileTransferEnabled=\"true\">toReceive</Type>", 0x80, 0, 0},
                      MessageTypeCase{"<Type fileTransferEnabled=\"yes\"/>", 1, 0, 0},
                      // A message to receive leaves what an earlier Type set alone.
                      MessageTypeCase{"<Type ackRequestEnabled=\"true\" emissionChannel=\"4\"/>"
                                      "<Type>toReceive</Type>",
                                      0, 1, 4},
                      // A message to send starts again from no acknowledgement, channel 0.
                      MessageTypeCase{"<Type ackRequestEnabled=\"true\" emissionChannel=\"4\"/><Type/>", 1, 0, 0}),
    CaseName());

TEST_F(XmlReader, MessageAddressesAndDocumentOrder)
{
    // The names are in reverse alphabetical order, so sorting the messages would show. Segments
    // are cut to 8 bits, which makes 0x102 a 2, while identifiers keep 16 bits, which makes -1
    // 0xFFFF.
    ConfPtr conf = read_station("<Messages><Message><Name>zeta</Name><SourceID>0x8426</SourceID>"
                                "<DestinationID>0x8427</DestinationID><SourceSegment>1</SourceSegment>"
                                "<DestinationSegment>0x102</DestinationSegment></Message>"
                                "<Message><Name>alpha</Name><SourceID>-1</SourceID></Message></Messages>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_messages, 2);
    const FIP_USERMSG& first = conf->messages[0];
    EXPECT_STREQ(first.name, "zeta");
    EXPECT_EQ(+first.source_identifier, 0x8426);
    EXPECT_EQ(+first.destination_identifier, 0x8427);
    EXPECT_EQ(+first.source_segment, 1);
    EXPECT_EQ(+first.destination_segment, 2);
    EXPECT_STREQ(conf->messages[1].name, "alpha");
    EXPECT_EQ(+conf->messages[1].source_identifier, 0xFFFF);
}

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

struct ServiceCase {
    const char* elements;
    // Stays 0 when a variable has no MessagingService element. An element that does not both
    // enable emission and name a channel sets 0xFFFF, so channel 0 and no channel remain distinct.
    uint16_t msg_channel;
    // A set of bits: 0x01 for reception, 0x02 for emission and 0x40 for aperiodic requests. All
    // three together give 0x43.
    uint8_t messages_service;
};

class XmlVariableServices : public XmlReader, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(XmlVariableServices, SetChannelAndServiceBits)
{
    const ServiceCase& c = GetParam();
    ConfPtr conf =
        read_station(std::string("<Variables><Variable><ID>1</ID>") + c.elements + "</Variable></Variables>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_variables, 1);
    EXPECT_EQ(+conf->variables[0].msg_channel, c.msg_channel);
    EXPECT_EQ(+conf->variables[0].messages_service, c.messages_service);
}

// A channel is used only when emission is enabled: with emissionEnabled="false" the given 3 is
// dropped for 0xFFFF. Emission without a channel still sets its bit. The channel is cut to the
// field like other numbers, so 0x10008 becomes 8. In the last row the second, empty element puts
// the channel back to 0xFFFF but leaves bit 0x02 from the first.
INSTANTIATE_TEST_SUITE_P(
    Conversions, XmlVariableServices,
    ::testing::Values(ServiceCase{"", 0, 0},
                      ServiceCase{"<MessagingService emissionEnabled=\"true\" emissionChannel=\"3\"/>", 3, 0x02},
                      ServiceCase{"<MessagingService receptionEnabled=\"true\"/>", 0xFFFF, 0x01},
                      ServiceCase{"<MessagingService emissionEnabled=\"false\" emissionChannel=\"3\"/>", 0xFFFF, 0},
                      ServiceCase{"<MessagingService emissionEnabled=\"true\"/>", 0xFFFF, 0x02},
                      ServiceCase{"<MessagingService emissionEnabled=\"true\" emissionChannel=\"0x10008\"/>", 8, 0x02},
                      ServiceCase{"<AperiodicService requestEnabled=\"true\"/>", 0, 0x40},
                      ServiceCase{"<AperiodicService requestEnabled=\"yes\"/>", 0, 0},
                      ServiceCase{"<AperiodicService requestEnabled=\"true\"/><MessagingService "
                                  "receptionEnabled=\"true\" emissionEnabled=\"true\" emissionChannel=\"0\"/>",
                                  0, 0x43},
                      // The bits accumulate; the channel is set again by each element.
                      ServiceCase{"<MessagingService receptionEnabled=\"true\"/>"
                                  "<MessagingService emissionEnabled=\"true\" emissionChannel=\"2\"/>",
                                  2, 0x03},
                      ServiceCase{"<MessagingService emissionEnabled=\"true\" emissionChannel=\"2\"/>"
                                  "<MessagingService/>",
                                  0xFFFF, 0x02}),
    CaseName());

TEST_F(XmlReader, RefreshmentAndPromptitudeAttributes)
{
    // In the second variable a later Refreshment without a type follows one with type 1. The
    // absent attribute is read as 0 and overwrites the earlier value, so an element replaces both
    // fields and does not merge with the one before it.
    ConfPtr conf = read_station("<Variables><Variable><Refreshment type=\"2\" period=\"0x1234\"/>"
                                "<Promptitude type=\"1\" period=\"70000\"/></Variable>"
                                "<Variable><Refreshment type=\"1\" period=\"9\"/><Refreshment period=\"5\"/>"
                                "<Promptitude type=\"1\"/></Variable></Variables>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_variables, 2);
    // Both names are empty, so the two records keep document order.
    const FIP_USERVAR& a = conf->variables[0];
    EXPECT_EQ(+a.refreshment_type, 2);
    EXPECT_EQ(+a.refreshment_period, 0x1234);
    EXPECT_EQ(+a.promptitude_type, 1);
    // 70000 does not fit in 16 bits; the low part, 4464, is kept.
    EXPECT_EQ(+a.promptitude_period, 70000 & 0xFFFF);
    const FIP_USERVAR& b = conf->variables[1];
    EXPECT_EQ(+b.refreshment_type, 0);
    EXPECT_EQ(+b.refreshment_period, 5);
    EXPECT_EQ(+b.promptitude_type, 1);
    EXPECT_EQ(+b.promptitude_period, 0);
}

TEST_F(XmlReader, ListsCountAndReadOnlyItemsOfTheirOwnName)
{
    // Each list takes the children with its own item name and passes over text, comments and other
    // elements, even ones that are items elsewhere, such as the Message inside Tags. An empty Tag
    // still counts and gives a zeroed record. The count and the filling have to skip the same
    // nodes, or records would shift or stay blank.
    ConfPtr conf = read_station("<Variables><Variable><Name>V1</Name><ID>0x8426</ID></Variable>"
                                "<!-- skipped -->text<Other><Name>XX</Name><ID>5</ID></Other><Junk/>"
                                "<Variable><Name>V2</Name><ID>0x8427</ID></Variable></Variables>"
                                "<Messages><Junk/><Message><Name>M</Name></Message><Variable/></Messages>"
                                "<Tags><Tag><TagName>T</TagName></Tag><Message/><Tag/></Tags>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_variables, 2);
    EXPECT_STREQ(conf->variables[0].name, "V1");
    EXPECT_STREQ(conf->variables[1].name, "V2");
    ASSERT_EQ(+conf->nb_messages, 1);
    EXPECT_STREQ(conf->messages[0].name, "M");
    ASSERT_EQ(+conf->nb_tags, 2);
    EXPECT_STREQ(conf->tags[0].tag_name, "T");
    EXPECT_STREQ(conf->tags[1].tag_name, "");
}

// The name's first two bytes are read as one host-order number, so on a little-endian machine the
// second character weighs most: "B1" sorts before "A2" because 0x3142 is less than 0x3241. Later
// characters play no part, so the three ZZ names are equal and must stay in document order, which
// a plain qsort does not promise.
TEST_F(XmlReader, VariablesSortOnFirstTwoNameBytesAndKeepOrderOfEqualKeys)
{
    ConfPtr conf = read_station("<Variables>"
                                "<Variable><Name>B1</Name><ID>1</ID></Variable>"
                                "<Variable><Name>A2</Name><ID>2</ID></Variable>"
                                "<Variable><Name>ZZ9</Name><ID>3</ID></Variable>"
                                "<Variable><Name>A1x</Name><ID>4</ID></Variable>"
                                "<Variable><Name>ZZ1</Name><ID>5</ID></Variable>"
                                "<Variable><Name>ZZ5</Name><ID>6</ID></Variable>"
                                "</Variables>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_variables, 6);
    // Keys: B1 0x3142, A1x 0x3141, A2 0x3241, ZZ* 0x5A5A.
    const uint16_t expected[] = {4, 1, 2, 3, 5, 6};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(+conf->variables[i].identifier, expected[i]) << i;
}

TEST_F(XmlReader, MessagesAndTagsKeepDocumentOrder)
{
    // Both lists are given in falling order, so a sort like the one applied to variables would
    // swap them and fail the checks.
    ConfPtr conf = read_station("<Messages><Message><Name>B</Name></Message>"
                                "<Message><Name>A</Name></Message></Messages>"
                                "<Tags><Tag><TagName>T2</TagName></Tag><Tag><TagName>T1</TagName>"
                                "</Tag></Tags>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_messages, 2);
    EXPECT_STREQ(conf->messages[0].name, "B");
    EXPECT_STREQ(conf->messages[1].name, "A");
    ASSERT_EQ(+conf->nb_tags, 2);
    EXPECT_STREQ(conf->tags[0].tag_name, "T2");
    EXPECT_STREQ(conf->tags[1].tag_name, "T1");
}

TEST_F(XmlReader, ListReadAgainReplacesTheFirst)
{
    // Counted before the read and compared after conf has gone out of scope. A first list that was
    // replaced but not released would be left over as a difference.
    const long before = live_blocks();
    {
        // Each list is given twice, with a shorter second version. The second Messages is empty
        // and must leave a null pointer as well as a zero count, not the old array.
        ConfPtr conf =
            read_station("<Variables><Variable><ID>1</ID></Variable><Variable><ID>2</ID></Variable></Variables>"
                         "<Messages><Message/></Messages><Tags><Tag/><Tag/></Tags>"
                         "<Variables><Variable><ID>7</ID></Variable></Variables>"
                         "<Messages/><Tags><Tag><TagId>9</TagId></Tag></Tags>");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(+conf->nb_variables, 1);
        EXPECT_EQ(+conf->variables[0].identifier, 7);
        EXPECT_EQ(+conf->nb_messages, 0);
        EXPECT_EQ(+conf->messages, nullptr);
        ASSERT_EQ(+conf->nb_tags, 1);
        EXPECT_EQ(+conf->tags[0].tag_id, 9);
    }
    EXPECT_EQ(live_blocks(), before);
}

TEST_F(XmlReader, ListLongerThanItsCountFailsTheRead)
{
    // The counts are 16 bits wide: 65535 is the largest that fits, 65536 would wrap to 0 and 70000
    // to 4464. The read must fail rather than return a list cut to the wrapped count.
    for (const unsigned items : {65535u, 65536u, 70000u}) {
        SCOPED_TRACE(items);
        // The Junk element at the end is not an item, so with 65535 variables the list has 65536
        // children and must still be accepted.
        ConfPtr conf(read(
            station("<Variables>" + repeated("<Variable><Type>1</Type></Variable>", items) + "<Junk/></Variables>")));
        if (items > 0xFFFF) {
            EXPECT_EQ(conf, nullptr);
            continue;
        }
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(+conf->nb_variables, items);
        // Looking at the last record shows that the array was filled to its end and not merely
        // counted.
        EXPECT_EQ(+conf->variables[items - 1].type, 1);
    }
    // 65536 is the first count that wraps to zero, so a reader without the limit would report an
    // empty list here. The ConfPtr temporary releases the record if the read succeeds after all.
    EXPECT_EQ(ConfPtr(read(station("<Messages>" + repeated("<Message/>", 65536) + "</Messages>"))), nullptr);
    EXPECT_EQ(ConfPtr(read(station("<Tags>" + repeated("<Tag/>", 65536) + "</Tags>"))), nullptr);
}

// ---------------------------------------------------------------------------
// Tags
// ---------------------------------------------------------------------------

TEST_F(XmlReader, TagTypeNamesAndForcedEndianness)
{
    struct Case {
        const char* name;
        uint16_t type_id;
        // Signed, because the forced value is -1.
        int8_t endianness;  // with Endianness 0 in the file
    };
    // The one-byte types Bool, Int8 and UInt8 get -1 whatever the file says; the others keep the 0
    // from the file. An unknown name gets id 0, the same as Bool, but its endianness stays 0, and
    // that tells the two apart. Names must match exactly, so "uint8" and "UInt8 " are unknown.
    const Case cases[] = {
        {"Bool", 0, -1},  {"Int8", 1, -1}, {"UInt8", 2, -1}, {"Int16", 3, 0}, {"UInt16", 4, 0},  {"Int32", 5, 0},
        {"UInt32", 6, 0}, {"Int64", 7, 0}, {"UInt64", 8, 0}, {"Float", 9, 0}, {"Double", 10, 0}, {"Ascii", 11, 0},
        {"Hexa", 14, 0},  {"uint8", 0, 0}, {"UInt8 ", 0, 0}, {"Bit", 0, 0},
    };
    std::string body = "<Tags>";
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Every other tag gives its Endianness before its TypeName.
        const std::string endianness = "<Endianness>0</Endianness>";
        const std::string type = std::string("<TypeName>") + cases[i].name + "</TypeName>";
        // Odd rows put Endianness first. Among the forced types, Int8 therefore has it before the
        // type name and Bool and UInt8 after it, so the forced value has to win in both orders.
        body += "<Tag>" + (i % 2 ? endianness + type : type + endianness) + "</Tag>";
    }
    body += "</Tags>";
    ConfPtr conf = read_station(body);
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_tags, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The name is stored as written even when it matches no known type.
        EXPECT_STREQ(conf->tags[i].type_name, cases[i].name);
        EXPECT_EQ(+conf->tags[i].type_id, cases[i].type_id) << cases[i].name;
        EXPECT_EQ(+conf->tags[i].endianness, cases[i].endianness) << cases[i].name;
    }
}

TEST_F(XmlReader, TagFields)
{
    // There is no TypeId element here; the 6 expected below comes from the type name UInt32 alone.
    ConfPtr conf = read_station("<Tags><Tag><TagName>Counter</TagName><TagId>12</TagId><TypeName>UInt32</TypeName>"
                                "<AccessRights>1</AccessRights><Description>rising counter</Description>"
                                "<Identifier>0x8426</Identifier><StartBit>8</StartBit><StopBit>39</StopBit>"
                                "<Endianness>255</Endianness></Tag></Tags>");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(+conf->nb_tags, 1);
    const FIP_USERTAG& t = conf->tags[0];
    EXPECT_STREQ(t.tag_name, "Counter");
    EXPECT_EQ(+t.tag_id, 12);
    EXPECT_EQ(+t.type_id, 6);
    EXPECT_EQ(+t.access_rights, 1);
    EXPECT_STREQ(t.description, "rising counter");
    EXPECT_EQ(+t.identifier, 0x8426);
    EXPECT_EQ(+t.start_bit, 8);
    EXPECT_EQ(+t.stop_bit, 39);
    // 255 is cut to a signed byte and reads back as -1, the same value that one-byte types are
    // given.
    EXPECT_EQ(+t.endianness, -1);
}

// ---------------------------------------------------------------------------
// Scan tables
// ---------------------------------------------------------------------------

std::vector<std::string> texts(const FIP_BA_INSTRUCTION* slots, uint16_t count)
{
    // Copies the slots into strings so that a whole program can be compared in one check and a
    // mismatch prints every instruction.
    std::vector<std::string> out;
    for (uint16_t i = 0; i < count; ++i) {
        // A slot is a fixed character array that must end in a NUL even when its text was cut,
        // because the next line and the users of the table read it as a C string.
        EXPECT_EQ(slots[i][sizeof(FIP_BA_INSTRUCTION) - 1], '\0');
        out.emplace_back(slots[i]);
    }
    return out;
}

// Scan tables are read only inside an enabled arbiter, so tests of tables wrap them with this.
// Several tables can be given in one string.
std::string arbiter(const std::string& tables)
{
    return "<BusArbiter enabled=\"true\">" + tables + "</BusArbiter>";
}

TEST_F(XmlReader, InstructionElementsAndAliases)
{
    ConfPtr conf =
        read_station(arbiter("<BAScanTable number=\"1\"><SEND_ID_DAT>0x9003</SEND_ID_DAT><ID_DAT>0x8426</ID_DAT>"
                             "<SEND_ID_MSG>0x8427</SEND_ID_MSG><ID_MSG>1</ID_MSG><!-- window -->"
                             "<SEND_MSG>160</SEND_MSG><SEND_APER>240</SEND_APER><SUSPEND>3</SUSPEND>"
                             "<WAIT_TIME>320</WAIT_TIME><WAIT>500</WAIT><WAIT_SYNC>7</WAIT_SYNC><TESTP/>"
                             "<JUMP>1</JUMP><send_msg>5</send_msg><NEXT_MACRO/></BAScanTable>"));
    ASSERT_NE(conf, nullptr);
    const FIP_ARBITER& a = *conf->arbiter;
    // ID_DAT, ID_MSG and WAIT are other spellings and are stored under the full instruction name.
    // JUMP and send_msg are unknown, yet each takes a slot with an empty text, unlike foreign
    // elements in the other lists, which are dropped. The comment in the table takes no slot, so
    // 14 elements give 14 slots.
    const std::vector<std::string> expected = {"SEND_ID_DAT(0x9003)",
                                               "SEND_ID_DAT(0x8426)",
                                               "SEND_ID_MSG(0x8427)",
                                               "SEND_ID_MSG(1)",
                                               "SEND_MSG(160)",
                                               "SEND_APER(240)",
                                               "SUSPEND(3)",
                                               "WAIT_TIME(320)",
                                               "WAIT_TIME(500)",
                                               "WAIT_SYNC(7)",
                                               "TESTP()",
                                               "",
                                               "",
                                               "NEXT_MACRO()"};
    ASSERT_EQ(+a.nb_ba_1_instructions, expected.size());
    EXPECT_EQ(texts(a.ba_1_instructions, a.nb_ba_1_instructions), expected);
    EXPECT_EQ(+a.nb_ba_2_instructions, 0);
    EXPECT_EQ(+a.ba_2_instructions, nullptr);
}

TEST_F(XmlReader, ScanTableNumberSelectsTheProgram)
{
    struct Case {
        const char* number;
        int program;  // 0: skipped
    };
    // The number is cut to 8 bits before it is compared, so 257 (0x101) selects program 1 and
    // 0x102 program 2. Any other result, including the 0 from "one" or from no attribute, skips
    // the table without failing the read.
    for (const Case& c :
         {Case{" number=\"1\"", 1}, Case{" number=\"2\"", 2}, Case{" number=\"257\"", 1}, Case{" number=\"0x102\"", 2},
          Case{" number=\"3\"", 0}, Case{" number=\"0\"", 0}, Case{" number=\"one\"", 0}, Case{"", 0}}) {
        ConfPtr conf = read_station(
            arbiter(std::string("<BAScanTable") + c.number + "><WAIT>1</WAIT><NEXT_MACRO/></BAScanTable>"));
        ASSERT_NE(conf, nullptr);
        const FIP_ARBITER& a = *conf->arbiter;
        EXPECT_EQ(+a.nb_ba_1_instructions, c.program == 1 ? 2 : 0) << c.number;
        EXPECT_EQ(+a.ba_1_instructions != nullptr, c.program == 1) << c.number;
        EXPECT_EQ(+a.nb_ba_2_instructions, c.program == 2 ? 2 : 0) << c.number;
        EXPECT_EQ(+a.ba_2_instructions != nullptr, c.program == 2) << c.number;
    }
}

TEST_F(XmlReader, ScanTableReadAgainReplacesTheFirst)
{
    // The same check as for repeated lists: once the configuration is released, a replaced program
    // must leave no block behind.
    const long before = live_blocks();
    {
        // Table 1 is replaced by a shorter one, so neither the old count nor the old second
        // instruction may remain. The empty table 2 must clear its program to a null pointer.
        ConfPtr conf = read_station(arbiter("<BAScanTable number=\"1\"><WAIT>1</WAIT><WAIT>2</WAIT></BAScanTable>"
                                            "<BAScanTable number=\"2\"><TESTP/></BAScanTable>"
                                            "<BAScanTable number=\"1\"><WAIT>3</WAIT></BAScanTable>"
                                            "<BAScanTable number=\"2\"/>"));
        ASSERT_NE(conf, nullptr);
        const FIP_ARBITER& a = *conf->arbiter;
        EXPECT_EQ(texts(a.ba_1_instructions, a.nb_ba_1_instructions), std::vector<std::string>{"WAIT_TIME(3)"});
        EXPECT_EQ(+a.nb_ba_2_instructions, 0);
        EXPECT_EQ(+a.ba_2_instructions, nullptr);
    }
    EXPECT_EQ(live_blocks(), before);
}

// ---------------------------------------------------------------------------
// Bounded texts
// ---------------------------------------------------------------------------

TEST_F(XmlReader, ScanTableLongerThanItsCountFailsTheRead)
{
    // Other takes a slot although it is no known instruction, so 65535 waits and this one make
    // 65536 slots, one more than the count can hold. In a list of variables the same extra element
    // would be harmless.
    ConfPtr conf(read(
        station(arbiter("<BAScanTable number=\"1\">" + repeated("<WAIT>1</WAIT>", 65535) + "<Other/></BAScanTable>"))));
    EXPECT_EQ(conf, nullptr);
    // The same 65535 waits without the extra element are exactly the limit and must be read in
    // full.
    conf.reset(
        read(station(arbiter("<BAScanTable number=\"2\">" + repeated("<WAIT>1</WAIT>", 65535) + "</BAScanTable>"))));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(+conf->arbiter->nb_ba_2_instructions, 65535);
}

TEST_F(XmlReader, OverlongTextsAreCutAndNeighboursKept)
{
    // The name, type and description fields keep 254 characters of a text, so 300 is well past the
    // end. The text is cut and the read still succeeds.
    const std::string long_text = repeat('x', 300);
    const std::string cut = repeat('x', 254);
    // Where it can, the document sets neighbouring fields before the long text that follows them.
    // A copy that ran past its field would overwrite those values, and the checks below would see
    // it.
    ConfPtr conf = read_station(
        "<SubscriberNumber>9</SubscriberNumber><SubscriberName>" + long_text + "</SubscriberName>" +
        "<Variables><Variable><ID>0x8426</ID><PDU>0x40</PDU><Name>" + long_text + "</Name></Variable></Variables>" +
        "<Messages><Message><Type ackRequestEnabled=\"true\"/><Name>" + long_text + "</Name></Message></Messages>" +
        "<Tags><Tag><TagId>77</TagId><TypeId>1</TypeId><Identifier>0x8427</Identifier>"
        "<TagName>" +
        long_text + "</TagName><TypeName>" + long_text + "</TypeName><Description>" + long_text +
        "</Description></Tag></Tags>" +
        arbiter("<BAScanTable number=\"1\"><ID_DAT>  0x8426  </ID_DAT><WAIT>\n  500\n</WAIT>"
                "<SEND_APER>" +
                long_text + "</SEND_APER><NEXT_MACRO/></BAScanTable>"));
    ASSERT_NE(conf, nullptr);
    // Here the plus turns the character array into a pointer, and comparing that with a
    // std::string compares the contents up to the NUL.
    EXPECT_EQ(+conf->this_station->subscriber_name, cut);
    EXPECT_EQ(+conf->this_station->subscriber_number, 9);

    ASSERT_EQ(+conf->nb_variables, 1);
    EXPECT_EQ(+conf->variables[0].name, cut);
    EXPECT_EQ(+conf->variables[0].identifier, 0x8426);
    EXPECT_EQ(+conf->variables[0].pdu, 0x40);

    ASSERT_EQ(+conf->nb_messages, 1);
    EXPECT_EQ(+conf->messages[0].name, cut);
    EXPECT_EQ(+conf->messages[0].type, 1);
    EXPECT_EQ(+conf->messages[0].acknowledgment, 1);

    ASSERT_EQ(+conf->nb_tags, 1);
    const FIP_USERTAG& t = conf->tags[0];
    EXPECT_EQ(+t.tag_name, cut);
    EXPECT_EQ(+t.tag_id, 77);
    EXPECT_EQ(+t.type_name, cut);
    // The file gives TypeId 1, but the TypeName after it is unknown and sets the id back to 0.
    EXPECT_EQ(+t.type_id, 0);
    EXPECT_EQ(+t.description, cut);
    EXPECT_EQ(+t.identifier, 0x8427);

    const FIP_ARBITER& a = *conf->arbiter;
    // A slot holds 19 characters and a NUL. "SEND_ID_DAT(0x9003)" fills it exactly, so the two
    // spaces kept in front of 0x8426 push the last digit and the bracket out. White space inside
    // the element is not trimmed, and the wait with its newlines still fits at 18 characters. The
    // instruction after a cut one must be intact.
    EXPECT_EQ(texts(a.ba_1_instructions, a.nb_ba_1_instructions),
              (std::vector<std::string>{"SEND_ID_DAT(  0x842", "WAIT_TIME(\n  500\n)", "SEND_APER(xxxxxxxxx",
                                        "NEXT_MACRO()"}));
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // A std::string and not a C string, because one document contains a NUL byte.
    std::string document;
};

TEST_F(XmlReader, EveryFailureGivesNullPrintsNothingAndLeaksNothing)
{
    // The NUL document needs its length spelled out, or the string would end at the NUL: 22
    // characters of start tag, the NUL and 23 of end tag make 46.
    const FailureCase documents[] = {
        {"empty file", ""},
        {"white space only", "  \n"},
        {"not XML", "hello"},
        {"unclosed root", "<StationConfiguration><Speed>1</Speed>"},
        {"mismatched tags", "<StationConfiguration><Speed>1</Sped></StationConfiguration>"},
        {"wrong root", "<?xml version=\"1.0\"?><Station><Speed>1</Speed></Station>"},
        {"root in other case", "<stationconfiguration/>"},
        {"two roots", "<StationConfiguration/><StationConfiguration/>"},
        {"undefined entity", "<StationConfiguration>&nope;</StationConfiguration>"},
        {"nul inside", std::string("<StationConfiguration>\0</StationConfiguration>", 46)},
    };
    // All files are written before the loop starts, so each measurement covers a read and nothing
    // else.
    std::vector<std::string> paths;
    for (const FailureCase& c : documents)
        paths.push_back(dir_.write(std::string("bad") + std::to_string(paths.size()) + ".xml", c.document));
    paths.push_back(dir_.path() + "/missing.xml");
    // A directory can be opened for reading on Linux, so the failure has to be noticed later than
    // at open.
    paths.push_back(dir_.path());
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. A reader that does not guard against this would hang the test.
    const std::string fifo = dir_.path() + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    paths.push_back(fifo);
    const std::string unreadable = dir_.write("unreadable.xml", station(""));
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    if (access(unreadable.c_str(), R_OK) != 0)  // root reads it anyway
        paths.push_back(unreadable);

    for (const std::string& path : paths) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const long before = live_blocks();
        // The raw pointer keeps the span between the two block counts down to the read itself.
        FIP_USERCONF* conf = xml_to_fipuserconf(path.c_str());
        // Taken before the captured output is turned into strings, so that their memory does not
        // appear in the difference.
        const long after = live_blocks();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(conf, nullptr) << path;
        // On the expected path this passes null, so free_conf has to accept it. If a read wrongly
        // succeeds, its record is released here.
        free_conf(conf);
        EXPECT_EQ(out, "") << path;
        EXPECT_EQ(err, "") << path;
        EXPECT_EQ(after, before) << path;
    }
    EXPECT_EQ(xml_to_fipuserconf(nullptr), nullptr);
}

TEST_F(XmlReader, FailedAllocationOfAnyRecordFailsTheRead)
{
    // The failing calloc is picked by its size in bytes, so the lists have different lengths:
    // three variables, two messages and one tag. The programs hold five and seven slots, which
    // keeps their requests apart although both are arrays of the same type.
    const std::string document =
        station("<SubscriberName>S</SubscriberName>"
                "<Variables><Variable/><Variable/><Variable/></Variables>"
                "<Messages><Message/><Message/></Messages><Tags><Tag/></Tags>" +
                arbiter("<BAScanTable number=\"1\"><WAIT>1</WAIT><WAIT>2</WAIT><WAIT>3</WAIT>"
                        "<WAIT>4</WAIT><WAIT>5</WAIT></BAScanTable>"
                        "<BAScanTable number=\"2\"><WAIT>1</WAIT><WAIT>2</WAIT><WAIT>3</WAIT>"
                        "<WAIT>4</WAIT><WAIT>5</WAIT><WAIT>6</WAIT><WAIT>7</WAIT></BAScanTable>"));
    const std::string path = dir_.write("full.xml", document);
    struct Case {
        const char* record;
        size_t bytes;
    };
    // One row for every record a configuration is made of. The later a record is allocated, the
    // more is already in place and has to be released when its allocation fails.
    for (const Case& c :
         {Case{"configuration", sizeof(FIP_USERCONF)}, Case{"station", sizeof(FIP_STATION)},
          Case{"arbiter", sizeof(FIP_ARBITER)}, Case{"variables", 3 * sizeof(FIP_USERVAR)},
          Case{"messages", 2 * sizeof(FIP_USERMSG)}, Case{"tags", 1 * sizeof(FIP_USERTAG)},
          Case{"program 1", 5 * sizeof(FIP_BA_INSTRUCTION)}, Case{"program 2", 7 * sizeof(FIP_BA_INSTRUCTION)}}) {
        const long before = live_blocks();
        fail_calloc_of_size(c.bytes);
        FIP_USERCONF* conf = xml_to_fipuserconf(path.c_str());
        // Disarmed right after the read, before the checks and free_conf run, so that the injected
        // failure can only hit the reader.
        fail_calloc_of_size(0);
        EXPECT_EQ(conf, nullptr) << c.record;
        free_conf(conf);
        EXPECT_EQ(live_blocks(), before) << c.record;
    }
    // With no failure injected the same file must be read. This shows that the nulls above came
    // from the failed allocations and not from the document.
    ConfPtr conf(xml_to_fipuserconf(path.c_str()));
    EXPECT_NE(conf, nullptr);
}

TEST_F(XmlReader, SuccessfulReadOwnsOnlyItsRecords)
{
    const long before = live_blocks();
    FIP_USERCONF* conf =
        read(station("<Variables><Variable/></Variables><Messages><Message/></Messages><Tags><Tag/></Tags>" +
                     arbiter("<BAScanTable number=\"1\"><TESTP/></BAScanTable>"
                             "<BAScanTable number=\"2\"><TESTP/></BAScanTable>")));
    ASSERT_NE(conf, nullptr);
    // Block counts mean something only when the test's allocator is in use. Without it the exact
    // number is not checked.
    if (fiptest::kAllocatorReplaced) {
        // The names and instruction texts lie inside their records and add no blocks, and the
        // parsed document must be gone by now. A higher number means the read kept something that
        // free_conf may not know of.
        EXPECT_EQ(live_blocks() - before, 8);  // configuration, station, arbiter, 5 arrays
    }
    free_conf(conf);
    EXPECT_EQ(live_blocks(), before);
}

TEST_F(XmlReader, NothingIsFetchedFromTheNetwork)
{
    // Non-blocking, so that accept returns at once if a connection disappears between poll and
    // accept, and the loop cannot get stuck.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one and the test does not clash with
    // other programs. getsockname then tells which port it was.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Listening must start before the reader does. Otherwise an attempt to fetch would be refused
    // by the system and not be counted.
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/station.dtd";

    // A document type on the network is not fetched; an entity is refused
    // before anything could fetch it.
    const std::string prologue = "<?xml version=\"1.0\"?>\n<!DOCTYPE StationConfiguration SYSTEM \"" + url + "\"";
    const std::string body = "<StationConfiguration><SubscriberName>ab</SubscriberName><Speed>2</Speed>"
                             "</StationConfiguration>";
    // The prologue leaves its document type declaration open. This document closes it directly,
    // while the next one first adds an internal part with an entity.
    const std::string typed = dir_.write("typed.xml", prologue + ">\n" + body);
    // The body does not use the entity, so the declaration alone has to be enough for the refusal.
    const std::string remote =
        dir_.write("remote.xml", prologue + " [<!ENTITY remote SYSTEM \"" + url + "\">]>\n" + body);

    // The reads run on their own thread; any connection they make is counted
    // and closed at once, so that a reader that does fetch cannot hang the test.
    std::atomic<bool> done{false};
    // Both pointers are declared outside the thread, which fills them; this thread looks at them
    // only after the join.
    ConfPtr typed_conf;
    ConfPtr remote_conf;
    testing::internal::CaptureStderr();
    // done is set last, so the loop below goes on accepting until both reads have returned.
    std::thread reader([&] {
        typed_conf.reset(xml_to_fipuserconf(typed.c_str()));
        remote_conf.reset(xml_to_fipuserconf(remote.c_str()));
        done = true;
    });
    int connections = 0;
    while (!done) {
        pollfd pending{listener, POLLIN, 0};
        // The 20 ms timeout lets the loop look at done regularly even when nothing connects, which
        // is the expected case.
        if (poll(&pending, 1, 20) > 0) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection >= 0) {
                ++connections;
                close(connection);
            }
        }
    }
    // The join has to come before the assertions. One that returned early would destroy a thread
    // that is still joinable, and that ends the program.
    reader.join();
    const std::string err = testing::internal::GetCapturedStderr();
    close(listener);
    EXPECT_EQ(connections, 0) << "the reader connected to " << url;
    ASSERT_NE(typed_conf, nullptr);
    EXPECT_EQ(+typed_conf->speed, 2);
    EXPECT_EQ(remote_conf, nullptr);
    EXPECT_EQ(err, "");
}

// Documents that declare entities, each about 150 KB: every one is refused,
// and the read never holds more than a small multiple of the file.
TEST_F(XmlReader, EntityDeclarationsAreRefusedWithinASmallMemory)
{
    // Expanding 20000 references to 50000 characters each would take 1,000,000,000 bytes, from a
    // file of about 150 KB.
    const std::string value(50000, 'x');
    const std::string refs = repeated("&big;", 20000);
    // Every level repeats the one before it ten times. a0 has 100 characters, a3 has 100,000 and
    // a9 would have 100,000,000,000, although the declarations themselves are short.
    const std::string laughs = "<!ENTITY a0 \"" + std::string(100, 'l') + "\">" + [] {
        std::string chain;
        for (int i = 1; i < 10; ++i)
            chain +=
                "<!ENTITY a" + std::to_string(i) + " \"" + repeated("&a" + std::to_string(i - 1) + ";", 10) + "\">";
        return chain;
    }();
    // The rows differ in where the entity is declared and used: in text, in an attribute, through
    // other entities, through a parameter entity that declares it, and in a separate file. The
    // nested row also refers to a3 5000 times, so many medium expansions are covered besides the
    // one huge one.
    const FailureCase documents[] = {
        {"internal entity",
         "<!DOCTYPE StationConfiguration [<!ENTITY big \"" + value + "\">]><StationConfiguration><SubscriberName>" +
             refs + "</SubscriberName></StationConfiguration>"},
        {"entity in an attribute",
         "<!DOCTYPE StationConfiguration [<!ENTITY big \"" + value +
             "\">]><StationConfiguration><BusArbiter enabled=\"" + refs + "\"/></StationConfiguration>"},
        {"nested entities",
         "<!DOCTYPE StationConfiguration [" + laughs + "]><StationConfiguration><SubscriberName>&a9;</SubscriberName>" +
             repeated("<Speed>&a3;</Speed>", 5000) + "</StationConfiguration>"},
        {"parameter entity",
         "<!DOCTYPE StationConfiguration [<!ENTITY % p \"<!ENTITY big '" + value +
             "'>\"> %p;]><StationConfiguration><SubscriberName>" + refs + "</SubscriberName></StationConfiguration>"},
        {"external entity",
         "<!DOCTYPE StationConfiguration [<!ENTITY big SYSTEM \"" + dir_.path() +
             "/big.txt\">]><StationConfiguration><SubscriberName>" + refs + "</SubscriberName></StationConfiguration>"},
    };
    // The file named by the external entity really exists, so the refusal cannot come from a
    // failed open.
    dir_.write("big.txt", value);
    for (const FailureCase& c : documents) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.write("entities.xml", "<?xml version=\"1.0\"?>\n" + c.document);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fiptest::refuse_requests_above(64u << 20);  // a runaway read fails instead of taking the memory
        // Reset after the document has been built and written, because those strings are far
        // larger than what the read itself may use.
        fiptest::reset_peak_bytes();
        ConfPtr conf(xml_to_fipuserconf(path.c_str()));
        // Taken straight after the read, before the checks build messages and strings of their
        // own. The request limit is lifted on the next line for the same reason.
        const long long peak = fiptest::peak_bytes();
        fiptest::refuse_requests_above(0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(conf, nullptr);
        if (fiptest::kAllocatorReplaced) {
            // Five times a 150 KB file is about 750 KB: enough for the parser's own buffers, but
            // far below what expanding any of these entities would take.
            EXPECT_LT(peak, 5 * static_cast<long long>(c.document.size())) << "peak bytes";
        }
    }
}

// libxml2 reports some encoding errors straight to stderr; the reader keeps
// them from it and gives the thread its own error handler back.
std::atomic<int> g_handler_calls{0};
// The signature is the one libxml2 wants for a structured error handler. Its arguments are not
// needed, as the test asks only whether it was called.
void counting_handler(void*, xmlErrorPtr)
{
    ++g_handler_calls;
}

// A start tag of n attributes, written every way they can be: both quotes,
// white space around the '='.
std::string attributes(unsigned n)
{
    // The names a0, a1 and so on are all different, because XML forbids the same attribute twice
    // in a tag and the document would then fail for another reason. Odd ones use single quotes
    // with a space and a tab around the '='.
    std::string out;
    for (unsigned i = 0; i < n; ++i)
        out += " a" + std::to_string(i) + (i % 2 ? " =\t'1'" : "=\"1\"");
    return out;
}

std::string utf16le(const std::string& ascii)
{
    // The byte order mark tells the parser that little-endian UTF-16 follows, as these documents
    // have no declaration. Each ASCII character then becomes its own byte and a zero, so '<' is 3C
    // 00.
    std::string out = "\xFF\xFE";
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

TEST_F(XmlReader, ElementWithMoreAttributesThanTheBoundFailsTheRead)
{
    // Taken from the reader's own constant, so the cases at the bound and one beyond it follow if
    // the bound is changed.
    const unsigned bound = varnex::kMaxXmlAttributes;
    const std::string name = "<SubscriberName>x</SubscriberName>";
    // Hundreds of equal signs outside any tag. They are not attributes, so a check that merely
    // counted the signs in a file would refuse this valid station.
    const std::string equals = "<!--" + repeat('=', 300) + "-->" + name + "<Note>a=b " + repeat('=', 300) + "</Note>";
    // The bound applies to each element by itself: two elements with the full number in one
    // document are accepted. It holds equally for the root, for inner elements and for UTF-16
    // files, where each sign takes two bytes.
    const struct {
        const char* name;
        std::string document;
        bool read;
    } cases[] = {
        {"root at the bound", "<StationConfiguration" + attributes(bound) + ">" + name + "</StationConfiguration>", true},
        {"root beyond it", "<StationConfiguration" + attributes(bound + 1) + ">" + name + "</StationConfiguration>",
         false},
        {"inner element beyond it", station("<SubscriberName" + attributes(bound + 1) + ">x</SubscriberName>"), false},
        {"each element at the bound", station("<Speed" + attributes(bound) + ">1</Speed>" +
                                               "<SubscriberName" + attributes(bound) + ">x</SubscriberName>"),
         true},
        {"equal signs in comments and text", station(equals), true},
        {"UTF-16 at the bound", utf16le("<StationConfiguration" + attributes(bound) + ">" + name + "</StationConfiguration>"),
         true},
        {"UTF-16 beyond it",
         utf16le("<StationConfiguration" + attributes(bound + 1) + ">" + name + "</StationConfiguration>"), false},
        // Escapes switch character sets: the markup is not what the bytes say.
        {"ISO-2022-JP", "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><StationConfiguration>" + name +
                            "<Note>\x1b$B$3\x1b(B</Note></StationConfiguration>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfPtr conf = read_silently(c.document);
        // Fatal, and compared as a truth value, so that one line covers both the cases that must
        // be read and those that must be refused.
        ASSERT_EQ(conf != nullptr, c.read);
        if (conf) {
            EXPECT_STREQ(conf->this_station->subscriber_name, "x");
        }
    }
}

// A file larger than any station file is refused before it is read: no
// buffer of its size is asked for, nothing is printed.
TEST_F(XmlReader, FileLargerThanTheBoundIsRefusedBeforeItIsRead)
{
    const std::string path = dir_.write("large.xml", station("<SubscriberName>x</SubscriberName>"));
    // One byte over the bound tests the limit itself, and four times the bound a file well past
    // it.
    for (const off_t size : {off_t(varnex::kMaxStationFileBytes) + 1, off_t(varnex::kMaxStationFileBytes) * 4}) {
        SCOPED_TRACE(size);
        // The file starts as a valid small station and is lengthened with zero bytes, which take
        // no disk space. Each pass sets an absolute size.
        ASSERT_EQ(truncate(path.c_str(), size), 0);  // sparse
        // Reset after the file has been written, so that only requests made from here on count.
        reset_largest_request();
        EXPECT_EQ(read_path_silently(path), nullptr);
        // Leaves room for small working buffers, including those of the output capture, but not
        // for one that holds the file.
        EXPECT_LT(largest_request(), 16384u);
    }
}

TEST_F(XmlReader, EncodingErrorPrintsNothingAndKeepsTheThreadsHandler)
{
    // Three documents carry bytes that are wrong for their declared encoding, and the last names
    // an encoding that no converter provides. All of them must be refused without a word on either
    // stream.
    const FailureCase documents[] = {
        {"Shift_JIS",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><StationConfiguration><SubscriberName>"
         "\x81\xff\x82</SubscriberName></StationConfiguration>"},
        {"EUC-JP",
         "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><StationConfiguration><SubscriberName>"
         "\x8e\xff</SubscriberName></StationConfiguration>"},
        {"UTF-8",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><StationConfiguration><SubscriberName>\xff\xfe"
         "</SubscriberName></StationConfiguration>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"NO-SUCH-CODE\"?><StationConfiguration/>"},
    };
    // Its value is never used. Its address serves as a context pointer that nothing else can have,
    // so the check below can tell that the context came back along with the handler.
    int marker = 0;
    xmlSetStructuredErrorFunc(&marker, counting_handler);
    g_handler_calls = 0;
    for (const FailureCase& c : documents) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_silently(c.document), nullptr);
    }
    // The reader's errors must not reach the handler of the calling thread, even though that
    // handler was installed when the reads began.
    EXPECT_EQ(g_handler_calls.load(), 0);
    EXPECT_EQ(xmlStructuredError, counting_handler);
    EXPECT_EQ(xmlStructuredErrorContext, &marker);
    // Removed before marker goes out of scope, or libxml2 would keep a pointer to a dead variable
    // and later tests would run with this handler. The checks above do not stop the test, so this
    // line is always reached.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST_F(XmlReader, ConcurrentReadsOnSeveralThreads)
{
    // Written once before the threads start. From then on the file is only read, and each call
    // builds a record of its own.
    const std::string path = dir_.write("shared.xml",
                                        station("<Speed>3</Speed><Variables><Variable><Name>V</Name><ID>0x8426</ID>"
                                                "</Variable></Variables>" +
                                                arbiter("<BAScanTable number=\"1\"><ID_DAT>0x9003</ID_DAT>"
                                                        "</BAScanTable>")));
    // The threads count good results in an atomic and leave the check to the main thread, so one
    // expectation covers them all.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ConfPtr conf(xml_to_fipuserconf(path.c_str()));
                // The null test comes first, and the counts are tested before the arrays are
                // indexed, so a failed or partial read is left uncounted and does not crash the
                // thread.
                if (conf && conf->speed == 3 && conf->nb_variables == 1 && conf->variables[0].identifier == 0x8426 &&
                    conf->arbiter->nb_ba_1_instructions == 1 &&
                    std::strcmp(conf->arbiter->ba_1_instructions[0], "SEND_ID_DAT(0x9003)") == 0)
                    ++good;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Four threads with 50 reads each make 200; a single bad read lowers the number.
    EXPECT_EQ(good.load(), 200);
}

// ---------------------------------------------------------------------------
// IDCompare
// ---------------------------------------------------------------------------

TEST(IDCompare, ComparesFirstTwoBytesAsUnsignedHostOrderNumber)
{
    struct Case {
        uint8_t a[3];
        uint8_t b[3];
        // The exact value and not just its sign: the function is expected to return -1, 0 or 1.
        int expected;
    };
    // The values in these remarks are for a little-endian host, where the bytes 26 84 form 0x8426.
    const Case cases[] = {
        {{0x01, 0x00, 0xFF}, {0x00, 0x01, 0x00}, -1},  // 0x0001 < 0x0100
        {{0xFF, 0xFF, 0x00}, {0x00, 0x00, 0x00}, 1},   // unsigned
        {{0x26, 0x84, 0x00}, {0x26, 0x84, 0x55}, 0},   // third byte ignored
        {{0x42, 0x31, 0x00}, {0x41, 0x32, 0x00}, -1},  // "B1" before "A2"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IDCompare(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign, and equal keys must stay 0. Sorting functions
        // depend on this.
        EXPECT_EQ(IDCompare(c.b, c.a), -c.expected);
    }
    uint16_t words[] = {0x9003, 0x0000, 0x8426, 0x1400, 0xFFFF, 0x8426};
    // Passing the function straight to qsort shows that it has the signature of a C comparison
    // function. 0x8426, 0x9003 and 0xFFFF have the top bit set, so a signed comparison would put
    // them before 0x0000.
    std::qsort(words, std::size(words), sizeof words[0], IDCompare);
    EXPECT_EQ(std::vector<uint16_t>(std::begin(words), std::end(words)),
              (std::vector<uint16_t>{0x0000, 0x1400, 0x8426, 0x8426, 0x9003, 0xFFFF}));
}

}  // namespace
