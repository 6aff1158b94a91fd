// Look-ups in a FIPCODE image and the diagnostic printers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FipCodeAccess.h"
#include "FipCodeAccessLookup.h"
#include "VarnexMemMng.h"
#include "support/driver_process.h"
#include "varnex.h"

namespace {

// A handle with a configuration of n variables and a descriptor table of
// `entries` 16-word descriptors, all built by hand.
struct Image {
    VARNEX_SESSION* h = createVarnexSession();

    Image(uint16_t variables, uint32_t entries)
    {
        auto* conf = static_cast<FIP_USERCONF*>(std::calloc(1, sizeof(FIP_USERCONF)));
        conf->nb_variables = variables;
        if (variables)
            conf->variables = static_cast<FIP_USERVAR*>(std::calloc(variables, sizeof(FIP_USERVAR)));
        setFipUserConf(h, conf);
        FIPCODE_CONF* plan = getFipCodeConf(h);
        plan->vdt_size = entries * 16;
        plan->variable_descriptor_table = static_cast<uint16_t*>(std::calloc(plan->vdt_size, 2));
    }
    ~Image() { clearVarnexSession(h); }

    void descriptor(unsigned index, uint8_t type, uint16_t key, uint16_t identifier)
    {
        uint16_t* d = h->fipcode_conf->variable_descriptor_table + index * 16;
        d[0] = uint16_t(type << 8);
        d[1] = key;
        d[15] = identifier;
    }
};

std::string printed(void (*print)(VARNEX_SESSION*), VARNEX_SESSION* h)
{
    testing::internal::CaptureStdout();
    print(h);
    return testing::internal::GetCapturedStdout();
}

TEST(ImageLookups, KeysByDirectionAndIdentifiersByKey)
{
    Image image(2, 13);
    image.descriptor(11, 0x01, 11, 0x8426);  // produced
    image.descriptor(12, 0x0A, 12, 0x8426);  // consumed with promptitude
    uint16_t key = 99;
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8426, 0, &key), 0u);
    EXPECT_EQ(key, 11);
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8426, 1, &key), 0u);
    EXPECT_EQ(key, 12);
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8426, 2, &key), 0x30005006u);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x8427, 0, &key), 0x30005006u);

    uint16_t identifier = 0;
    uint8_t direction = 9;
    EXPECT_EQ(GET_ID(image.h, 12, &identifier, &direction), 0u);
    EXPECT_EQ(identifier, 0x8426);
    EXPECT_EQ(direction, 1);
    // Empty descriptors hold no key: key 0 is not found.
    EXPECT_EQ(GET_ID(image.h, 0, &identifier, &direction), 0x30005009u);
}

TEST(ImageLookups, ScanStopsAtTheTableThatWasBuilt)
{
    // The configuration claims more variables than the table holds.
    Image image(40, 12);
    image.descriptor(11, 0x01, 11, 0x1234);
    uint16_t key = 0;
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x1234, 0, &key), 0u);
    EXPECT_EQ(GET_ACCESSKEY(image.h, 0x9999, 0, &key), 0x30005006u);
}

TEST(ImageLookups, WithoutTableOrImage)
{
    VARNEX_SESSION* h = createVarnexSession();
    uint16_t key = 5;
    uint16_t identifier = 0;
    uint8_t direction = 0;
    EXPECT_EQ(GET_ACCESSKEY(h, 1, 0, &key), 0x30005005u);
    EXPECT_EQ(GET_ID(h, 11, &identifier, &direction), 0x30005005u);
    EXPECT_EQ(GET_ACCESSKEY(nullptr, 1, 0, &key), 0x30005005u);
    uint16_t p1 = 7, p2 = 7;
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
    };
    const Case cases[] = {
        {1, 0, 1, "speed            : 1 Mb/s\nframe_type       : WorldFIP\ntslot_time       : 62.5 us\n"},
        {0, 3, 0, "speed            : 31.25 kb/s\nframe_type       : FIP\ntslot_time       : 4000 us\n"},
        {3, 1, 2, "speed            : 5 Mb/s\nframe_type       : SlowFIP\ntslot_time       : 200 us\n"},
        {4, 0, 3, "speed            : unknown\nframe_type       : unknown\ntslot_time       : unknown\n"},
        {2, 4, 1, "speed            : 2.5 Mb/s\nframe_type       : WorldFIP\ntslot_time       : unknown\n"},
    };
    for (const Case& c : cases) {
        Image image(0, 11);
        FIP_USERCONF* conf = image.h->fipuser_conf;
        conf->speed = c.speed;
        conf->t_slot = c.t_slot;
        conf->frame_type = c.frame_type;
        conf->silence = 30;
        conf->turn_around = 30;
        const std::string out = printed(test_fipuserconf_times, image.h);
        EXPECT_EQ(out.substr(0, std::strlen(c.lines)), c.lines);
        if (c.speed == 1) {
            EXPECT_NE(out.find("= 150.000000 (+/- 0.250000)"), std::string::npos) << out;
            EXPECT_NE(out.find("= 20.000000 (+/- 0.250000)"), std::string::npos) << out;
        }
    }
}

TEST(ImagePrinters, PageDumpThroughTheDriver)
{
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
    EXPECT_EQ(out.rfind("\n Adr(000000c0h) 1234h 0000h", 0), 0u) << out;
    EXPECT_NE(out.find("\n Adr(000000d0h) "), std::string::npos);
    EXPECT_NE(out.find("\n Adr(000000f0h) "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 7), "abcdh \n");
    EXPECT_EQ(varnex_device_close(h), 0u);
}

}  // namespace
