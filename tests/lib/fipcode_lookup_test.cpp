// Look-ups in a FIPCODE image and the diagnostic printers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FipCodeAccess.h"
#include "FipCodeAccessDump.h"
#include "FipCodeAccessLookup.h"
#include "VarnexMemMng.h"
#include "support/driver_process.h"
#include "varnex.h"

namespace {

// A handle with a configuration of n variables and a descriptor table of
// `entries` 16-word descriptors, all built by hand.
struct Image {
    // The session is created by this initializer before the constructor body runs, so the body can
    // already hang the configuration and the table on it.
    VARNEX_SESSION* h = createVarnexSession();

    Image(uint16_t variables, uint32_t entries)
    {
        // Zeroed memory, so each field a test does not set reads as 0. The test code frees neither
        // this block nor the others made here; the destructor just clears the session that holds
        // them.
        auto* conf = static_cast<FIP_USERCONF*>(std::calloc(1, sizeof(FIP_USERCONF)));
        conf->nb_variables = variables;
        // With 0 variables the array pointer stays null and the count is 0, which is how the tests
        // that need no variable build their image.
        if (variables)
            conf->variables = static_cast<FIP_USERVAR*>(std::calloc(variables, sizeof(FIP_USERVAR)));
        setFipUserConf(h, conf);
        FIPCODE_CONF* plan = getFipCodeConf(h);
        // The size counts 16-bit words, not bytes or entries: 13 entries give 208 words, hence 416
        // bytes from the allocation below.
        plan->vdt_size = entries * 16;
        plan->variable_descriptor_table = static_cast<uint16_t*>(std::calloc(plan->vdt_size, 2));
    }
    ~Image() { clearVarnexSession(h); }

    // Fills words 0, 1 and 15 of one descriptor and leaves the other words at 0. The index is not
    // checked, so it must be below the number of entries given to the constructor.
    void descriptor(unsigned index, uint8_t type, uint16_t key, uint16_t identifier)
    {
        uint16_t* d = h->fipcode_conf->variable_descriptor_table + index * 16;
        // The type goes in the high byte of word 0: 0x0A is stored as 0x0A00.
        d[0] = uint16_t(type << 8);
        d[1] = key;
        d[15] = identifier;
    }
};

// Runs one printer and returns what it wrote to standard output. The handle is passed on as it is,
// so a test can also hand over a null one. GoogleTest allows one capture of a stream at a time, so
// calls must not be nested.
std::string printed(void (*print)(VARNEX_SESSION*), VARNEX_SESSION* h)
{
    testing::internal::CaptureStdout();
    print(h);
    return testing::internal::GetCapturedStdout();
}

TEST(ImageLookups, KeysByDirectionAndIdentifiersByKey)
{
    // Thirteen entries, 0 to 12, so the two descriptors filled below are the last two of the
    // table. They share an identifier and differ in type, which leaves the direction to tell them
    // apart.
    Image image(2, 13);
    image.descriptor(11, 0x01, 11, 0x8426);  // produced
    image.descriptor(12, 0x0A, 12, 0x8426);  // consumed with promptitude
    // Starts at a value no descriptor holds, so a look-up that writes nothing would show.
    uint16_t key = 99;
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8426, 0, &key), 0u);
    EXPECT_EQ(key, 11);
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8426, 1, &key), 0u);
    EXPECT_EQ(key, 12);
    // Direction 2 is neither produced (0) nor consumed (1): the identifier exists, yet the answer
    // is the not-found code and the key is set to 0.
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8426, 2, &key), 0x30005006u);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8427, 0, &key), 0x30005006u);

    uint16_t identifier = 0;
    uint8_t direction = 9;
    // The reverse way: key 12 gives back the identifier and direction 1, derived from type 0x0A.
    // The starting 9 shows that the direction is really written.
    EXPECT_EQ(GET_ID(image.h, 12, &identifier, &direction), 0u);
    EXPECT_EQ(identifier, 0x8426);
    EXPECT_EQ(direction, 1);
    // Empty descriptors hold no key: key 0 is not found.
    EXPECT_EQ(GET_ID(image.h, 0, &identifier, &direction), 0x30005009u);
}

TEST(ImageLookups, ScanCoversEntriesTwoToCountPlusTenFirstMatchWins)
{
    Image image(2, 16);  // 2 variables: entries 2 to 12 are looked at
    // Entries 1 and 13 hold well-formed descriptors just outside the scanned range. They must stay
    // unfound by identifier and by key, which pins both ends of the scan.
    image.descriptor(1, 0x01, 1, 0x0100);
    image.descriptor(2, 0x01, 2, 0x0200);
    // Same identifier and type as entry 2, so a look-up of 0x0200 must give key 2 and not 3.
    image.descriptor(3, 0x01, 3, 0x0200);
    // The last entry scanned, 2 + 10 = 12. Its type 0x02 answers to direction 1 and not to
    // direction 0.
    image.descriptor(12, 0x02, 12, 0x0300);
    image.descriptor(13, 0x01, 13, 0x0400);
    struct Case {
        uint16_t identifier;
        uint8_t direction;
        uint32_t status;
        uint16_t key;
    };
    const Case cases[] = {
        {0x0100, 0, 0x30005006u, 0}, {0x0200, 0, 0u, 2},          {0x0200, 1, 0x30005006u, 0},
        {0x0300, 1, 0u, 12},         {0x0300, 0, 0x30005006u, 0}, {0x0400, 0, 0x30005006u, 0},
    };
    for (const Case& c : cases) {
        // Reset for each case, so that the 0 expected after a failed look-up has to come from the
        // call and not from the case before.
        uint16_t key = 77;
        EXPECT_EQ(GET_ACCESSKEY(image.h, c.identifier, c.direction, &key), c.status) << std::hex << c.identifier;
        EXPECT_EQ(key, c.key) << std::hex << c.identifier;
    }
    uint16_t identifier = 0;
    uint8_t direction = 0;
    EXPECT_EQ(GET_ID(image.h, 1, &identifier, &direction), 0x30005009u);
    EXPECT_EQ(GET_ID(image.h, 13, &identifier, &direction), 0x30005009u);
    EXPECT_EQ(identifier, 0);  // untouched on failure
    EXPECT_EQ(GET_ID(image.h, 2, &identifier, &direction), 0u);
    EXPECT_EQ(identifier, 0x0200);
    EXPECT_EQ(direction, 0);
}

TEST(ImageLookups, VariableOfAKeyFollowsTheEntryOrder)
{
    // Four variables put the end of the scan at 4 + 10 = 14, the last of the 15 entries.
    Image image(4, 15);
    FIP_USERVAR* vars = image.h->fipuser_conf->variables;
    vars[0].identifier = 0x9002;  // reserved: left out of the table
    vars[0].type = 1;
    vars[1].identifier = 0x0100;
    vars[1].type = 0;
    vars[2].identifier = 0x0100;
    vars[2].type = 1;
    // Identifier and direction equal those of vars[1], so a search by these two would give vars[1]
    // for key 13 as well. Only the position tells them apart: with vars[0] skipped, keys 11, 12
    // and 13 stand for vars[1], vars[2] and vars[3].
    vars[3].identifier = 0x0100;  // produced twice: a second descriptor
    vars[3].type = 0;
    // Carries the identifier of vars[0] on purpose: key 5 must still give null, because entries
    // below 11 do not belong to configured variables.
    image.descriptor(5, 0x02, 5, 0x9002);
    image.descriptor(11, 0x01, 11, 0x0100);
    image.descriptor(12, 0x0A, 12, 0x0100);
    image.descriptor(13, 0x01, 13, 0x0100);
    EXPECT_EQ(varnex::fip_variable_of_key(image.h, 11), &vars[1]);
    EXPECT_EQ(varnex::fip_variable_of_key(image.h, 12), &vars[2]);
    EXPECT_EQ(varnex::fip_variable_of_key(image.h, 13), &vars[3]);
    EXPECT_EQ(varnex::fip_variable_of_key(image.h, 5), nullptr);   // a fixed descriptor
    EXPECT_EQ(varnex::fip_variable_of_key(image.h, 14), nullptr);  // empty
    EXPECT_EQ(varnex::fip_variable_of_key(image.h, 0), nullptr);
    EXPECT_EQ(varnex::fip_variable_of_key(nullptr, 11), nullptr);
}

TEST(ImageLookups, ScanStopsAtTheTableThatWasBuilt)
{
    // The configuration claims more variables than the table holds.
    Image image(40, 12);
    // Entry 11 is the last of the 12 built, while 40 variables would take the scan on to entry 50.
    image.descriptor(11, 0x01, 11, 0x1234);
    uint16_t key = 0;
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x1234, 0, &key), 0u);
    // An identifier that is absent forces the scan through to its end. Without a bound taken from
    // the table size it would read beyond the 192 words allocated.
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x9999, 0, &key), 0x30005006u);
}

TEST(ImageLookups, WithoutTableOrImage)
{
    // A fresh session with neither image nor configuration. Both look-ups answer 0x30005005 for
    // it, and GET_ACCESSKEY gives the same code for a null handle.
    VARNEX_SESSION* h = createVarnexSession();
    uint16_t key = 5;
    uint16_t identifier = 0;
    uint8_t direction = 0;
    EXPECT_EQ(GET_ACCESSKEY(h, 1, 0, &key), 0x30005005u);
    EXPECT_EQ(GET_ID(h, 11, &identifier, &direction), 0x30005005u);
    EXPECT_EQ(GET_ACCESSKEY(nullptr, 1, 0, &key), 0x30005005u);
    uint16_t p1 = 7, p2 = 7;
    // Unlike the look-ups, this call succeeds without an image and sets both addresses to 0, which
    // the starting 7s make visible. A null handle is still an error, with a code of its own.
    EXPECT_EQ(GET_MACROCYCLE_ADDRESS(h, &p1, &p2), 0u);
    EXPECT_EQ(p1, 0);
    EXPECT_EQ(p2, 0);
    EXPECT_EQ(GET_MACROCYCLE_ADDRESS(nullptr, &p1, &p2), 0x30005001u);
    // The printers say nothing without an installed image or configuration.
    EXPECT_EQ(printed(test_read_fipcode_conf_fullfip_memory, h), "");
    EXPECT_EQ(printed(test_fipuserconf_times, h), "");
    EXPECT_EQ(printed(test_read_fipcode_conf_fullfip_memory, nullptr), "");
    clearVarnexSession(h);
}

TEST(ImageLookups, ProgramAddressesAreRelativeToTheBaZone)
{
    Image image(0, 11);
    FIPCODE_CONF* plan = image.h->fipcode_conf;
    // Absolute addresses here need more than 16 bits, the results do not: 0x10400 - 0x10000 =
    // 0x400. A program address of 0 is reported as 0.
    plan->fip_config_ba_addr = 0x10000;
    plan->fip_prog_ba1_addr = 0x10400;
    plan->fip_prog_ba2_addr = 0;  // an empty program
    uint16_t p1 = 0, p2 = 9;
    EXPECT_EQ(GET_MACROCYCLE_ADDRESS(image.h, &p1, &p2), 0u);
    EXPECT_EQ(p1, 0x400);
    EXPECT_EQ(p2, 0);
}

TEST(ImagePrinters, StationTimes)
{
    struct Case {
        uint8_t speed, t_slot, frame_type;
        const char* lines;
        const char *silence, *turn_around;
    };
    // With both settings at 30, the figures follow from the speed. At 1 Mb/s a bit lasts 1 us, so
    // silence is 30 * 5 = 150 and turn-around 30 * 0.625 + 1.25 = 20, each +/- 0.25. An unknown
    // speed gives zeros and an unknown slot time, while an unknown slot at a known speed leaves
    // the other lines intact.
    const Case cases[] = {
        {1, 0, 1, "speed            : 1 Mb/s\nframe_type       : WorldFIP\ntslot_time       : 62.5 us\n",
         "150.000000 (+/- 0.250000)", "20.000000 (+/- 0.250000)"},
        {0, 3, 0, "speed            : 31.25 kb/s\nframe_type       : FIP\ntslot_time       : 4000 us\n",
         "30720.000000 (+/- 8.000000)", "3880.000000 (+/- 8.000000)"},
        {3, 1, 2, "speed            : 5 Mb/s\nframe_type       : SlowFIP\ntslot_time       : 200 us\n",
         "120.000000 (+/- 0.050000)", "15.250000 (+/- 0.050000)"},
        {4, 0, 3, "speed            : unknown\nframe_type       : unknown\ntslot_time       : unknown\n",
         "0.000000 (+/- 0.000000)", "0.000000 (+/- 0.000000)"},
        {2, 4, 1, "speed            : 2.5 Mb/s\nframe_type       : WorldFIP\ntslot_time       : unknown\n",
         "120.000000 (+/- 0.100000)", "15.500000 (+/- 0.100000)"},
    };
    for (const Case& c : cases) {
        Image image(0, 11);
        FIP_USERCONF* conf = image.h->fipuser_conf;
        conf->speed = c.speed;
        conf->t_slot = c.t_slot;
        conf->frame_type = c.frame_type;
        // The same for every case, so differences between the expected times come from the speed.
        conf->silence = 30;
        conf->turn_around = 30;
        const std::string expected = std::string(c.lines) +
            "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = " + c.silence + "\n" +
            "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = " + c.turn_around + "\n";
        EXPECT_EQ(printed(test_fipuserconf_times, image.h), expected);
    }
}

TEST(ImagePrinters, PageDumpThroughTheDriver)
{
    // Declared before the handle is opened and destroyed at the end of the scope, so the driver
    // process object outlives the close at the end of the test.
    fiptest::DriverProcess driver;
    driver.export_env();
    uint32_t error = 0;
    VARNEX_SESSION* h = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(h, nullptr);
    uint8_t page[128] = {};
    page[0] = 0x34;  // word 0 = 0x1234 read low byte first
    page[1] = 0x12;
    page[126] = 0xCD;
    page[127] = 0xAB;
    ASSERT_EQ(FIP_WRITE_PHY(h, 3, page), 0u);
    testing::internal::CaptureStdout();
    test_read_page_by_phy(h, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // Page 3 starts at word address 3 * 64 = 0xC0 and ends at 0xFF. Searching backwards from
    // position 0 can match at the very start alone, so this is a starts-with test.
    EXPECT_EQ(out.rfind("\n Adr(000000c0h) 1234h 0000h", 0), 0u) << out;
    EXPECT_NE(out.find("\n Adr(000000d0h) "), std::string::npos);
    EXPECT_NE(out.find("\n Adr(000000f0h) "), std::string::npos);
    // The last seven characters: four lower-case digits, the h, a space and the newline. They show
    // that the final word of the page, bytes 126 and 127, is printed last.
    EXPECT_EQ(out.substr(out.size() - 7), "abcdh \n");
    EXPECT_EQ(varnex_device_close(h), 0u);
}

// The printed lines of a memory dump, each page reduced to "page N".
std::vector<std::string> dump_outline(const std::string& out)
{
    // Reduces a dump to its structure, so a test can compare zone order and page numbers without
    // the memory contents. Text lines are kept as they are, in order.
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The printers start their lines with a newline, which leaves empty lines in the output.
        if (line.empty())
            continue;
        unsigned address = 0;
        if (std::sscanf(line.c_str(), " Adr(%08xh)", &address) == 1) {
            // One line per page is kept, the one whose address is a multiple of 64: 0x100 becomes
            // page 4, while 0x110 is dropped.
            if (address % 64 == 0)
                lines.push_back("page " + std::to_string(address / 64));
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

// Adds the pages from first to last, both included, in the form dump_outline gives them; equal
// bounds add one page.
void add_pages(std::vector<std::string>& lines, unsigned first, unsigned last)
{
    for (unsigned p = first; p <= last; ++p)
        lines.push_back("page " + std::to_string(p));
}

TEST(ImagePrinters, MemoryDumpZonesInOrder)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    uint32_t error = 0;
    VARNEX_SESSION* h = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(h, nullptr);
    // An arbiter's plan filled by hand.
    FIPCODE_CONF* plan = getFipCodeConf(h);
    uint16_t* nc = static_cast<uint16_t*>(std::calloc(64, 2));
    plan->network_conf = nc;
    // The low ten bits hold the K-page: 0x18 = 24, and 24 * 1024 = 0x6000, the same address as
    // fip_config_id_addr below. The words and the address fields of the plan have to agree in this
    // way.
    nc[0] = 0x2018;  // FDT at K-page 24
    nc[1] = 25;
    // Pages of 64 words: 480 * 64 = 0x7800. Emission (481) lies before reception (482) in memory,
    // but the dump prints reception first, so the expected order is not by address.
    nc[5] = 480;  // user, reception and emission pages
    nc[6] = 482;
    nc[7] = 481;
    nc[16] = 192;
    // Offsets in the variable zone, 128 words apart: 320 for channel 0 up to 1344 for channel 8.
    for (unsigned c = 0; c < 9; ++c)
        nc[20 + c] = uint16_t(192 + 128 * (c + 1));
    nc[32] = 28;
    // Offsets from the arbiter zone at 28 * 1024 = 0x7000: 640, 768 and 896 give the FIFO
    // addresses 0x7280, 0x7300 and 0x7380 expected further down.
    nc[33] = 640;
    nc[34] = 768;
    nc[35] = 896;
    plan->fip_config_id_addr = 0x6000;
    plan->fdt_size = 128;
    plan->fip_config_var_addr = 0x6400;
    plan->vdt_size_page_mult = 192;
    plan->fip_config_ba_addr = 0x7000;
    plan->fip_prog_ba1_addr = 0x7400;
    // Sizes chosen around the 64-word page: 70 words take two pages, 10 take one, 64 fill exactly
    // one and 65 spill into a second.
    plan->ba1_prog_size = 70;
    plan->ba1_antidup_size = 10;
    plan->fip_prog_ba2_addr = 0x74C0;
    plan->ba2_prog_size = 64;
    plan->ba2_antidup_size = 65;

    std::vector<std::string> expected = {"//** MSG_TAB_SEGMENT - MSG_TAB_SEGMENT: 0x00000100 <=> mem_page: 4"};
    add_pages(expected, 4, 7);
    expected.push_back("//** FIP_NETWORK_CONF - FIP_CONF_RESEAU: 0x00002000 <=> mem_page: 128");
    add_pages(expected, 128, 128);
    for (const char* line :
         {"//** FDT Zone - <FDT_Begin_Ptr> x 400h: 0x00006000 <=> mem_page: 384", "1 page ecriture: 384 ",
          "2 page ecriture: 385 ", "3 page ecriture: 386 ", "4 page ecriture: 387 "})
        expected.push_back(line);
    // Two pages, since fdt_size is 128 words, although the text lines before them name four.
    add_pages(expected, 384, 385);
    expected.push_back("//** FIP_CONFIG_VAR Zone - <FIP_Base_1> x 400h: 0x00006400 <=> mem_page: 400");
    expected.push_back("//** FIP_CONFIG_VAR Zone - Variable Descriptor Table");
    add_pages(expected, 400, 402);
    expected.push_back("//** FIP_CONFIG_VAR Zone - Message FIFO Reception");
    expected.push_back("//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Rec start address: 0x64c0");
    add_pages(expected, 403, 404);
    expected.push_back("//** FIP_CONFIG_VAR Zone - Message FIFO Emission");
    const char* emission[9] = {"0x6540", "0x65c0", "0x6640", "0x66c0", "0x6740",
                               "0x67c0", "0x6840", "0x68c0", "0x6940"};
    for (unsigned c = 0; c < 9; ++c)
        expected.push_back("//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Emi_" + std::to_string(c) +
                           " start address: " + emission[c]);
    // Nine FIFOs of two pages each, from 0x6540 / 64 = 405 to 422.
    add_pages(expected, 405, 422);
    expected.push_back("//** FIP_CONFIG_BA Zone - <BA_Base_B> x 400h: 0x00007000 <=> mem_page: 448");
    expected.push_back("//** FIP_CONFIG_BA Zone - BA_TESTP_ANTIDUP");
    // The dump of the arbiter zone begins two pages in, at 450 rather than 448, and these eight
    // pages end where the first FIFO starts.
    add_pages(expected, 450, 457);
    for (const char* line :
         {"//** FIP_CONFIG_BA Zone - BA_FIFOs", "//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_AMTRQ start address: 0x7280",
          "//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_UATRQ start address: 0x7300",
          "//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_NATRQ start address: 0x7380"})
        expected.push_back(line);
    add_pages(expected, 458, 463);
    expected.push_back("//** FIP_CONFIG_BA Zone - Macrocyle 1 (BA Program)");
    add_pages(expected, 464, 465);
    expected.push_back("//** FIP_CONFIG_BA Zone - Macrocyle 1 (Antiduplication Table)");
    add_pages(expected, 466, 466);
    expected.push_back("//** FIP_CONFIG_BA Zone - Macrocyle 2 (BA Program)");
    add_pages(expected, 467, 467);
    expected.push_back("//** FIP_CONFIG_BA Zone - Macrocyle 2 (Antiduplication Table)");
    add_pages(expected, 468, 469);
    expected.push_back("//** FIP_DATA_USER Zone - <FIP_Page_Lib_User> x 40h: 0x00007800 <=> mem_page: 480");
    add_pages(expected, 480, 480);
    expected.push_back("//** FIP_DATA_USER Zone - <FIP_Page_Lib_Rec> x 40h: 0x00007880 <=> mem_page: 482");
    add_pages(expected, 482, 482);
    expected.push_back("//** FIP_DATA_USER Zone - <FIP_Page_Lib_Emi> x 40h: 0x00007840 <=> mem_page: 481");
    add_pages(expected, 481, 481);

    const std::string out = printed(test_read_fipcode_conf_fullfip_memory, h);
    EXPECT_EQ(out.rfind("\n//** MSG_TAB_SEGMENT", 0), 0u);
    // Compares the whole outline, so a missing, extra or misplaced zone or page fails.
    EXPECT_EQ(dump_outline(out), expected);
    EXPECT_EQ(varnex_device_close(h), 0u);
}

}  // namespace
