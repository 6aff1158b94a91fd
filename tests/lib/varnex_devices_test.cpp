// The public device functions: count, list, open, close and the LED.
#include <gtest/gtest.h>

#include <cstring>

#include "KelDeviceAccess.h"
#include "support/driver_process.h"
#include "varnex.h"

namespace {

class VarnexDevices : public ::testing::Test {
protected:
    void SetUp() override { driver.export_env(); }
    fiptest::DriverProcess driver;
};

TEST_F(VarnexDevices, OnlyTypeOneIndexOneOpens)
{
    struct Case {
        uint32_t type, index;
        bool opens;
    };
    const Case cases[] = {{1, 1, true}, {1, 257, true}, {1, 2, false}, {2, 1, false}, {3, 1, false}, {1, 0, false}};
    for (const Case& c : cases) {
        uint32_t error = 0xDEAD;
        VARNEX_SESSION* h = varnex_device_open(c.type, c.index, &error);
        EXPECT_EQ(h != nullptr, c.opens) << c.type << "," << c.index;
        EXPECT_EQ(error, c.opens ? 0u : 0x30000002u) << c.type << "," << c.index;
        if (h) {
            EXPECT_EQ(h->fipdevice_conf->device_type, c.type);
            EXPECT_EQ(h->fipdevice_conf->device_index, 1);
            EXPECT_EQ(h->fipdevice_conf->device_is_used, 0);
            EXPECT_EQ(h->fipuser_conf, nullptr);
            EXPECT_EQ(varnex_device_close(h), 0u);
        }
    }
    EXPECT_EQ(varnex_device_open(1, 2, nullptr), nullptr);  // a null error pointer is not written
    EXPECT_EQ(varnex_device_close(nullptr), 0x30004009u);
}

TEST_F(VarnexDevices, CountListAndRecord)
{
    uint8_t count = 9;
    EXPECT_EQ(varnex_get_devices_number(&count), 0u);
    EXPECT_EQ(count, 1);
    FIP_DEVICECONF list[4];
    std::memset(list, 0xEE, sizeof list);
    EXPECT_EQ(varnex_get_devices_list(list, &count), 0u);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0].device_type, 1u);
    EXPECT_EQ(list[0].device_index, 1);
    EXPECT_EQ(list[0].device_is_used, 0);
    const auto* second = reinterpret_cast<const uint8_t*>(&list[1]);
    EXPECT_EQ(second[0], 0xEE);  // one record of 91 bytes, nothing after it

    FIP_DEVICECONF record;
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(varnex_get_deviceconf(1, 1, &record), 0u);
    EXPECT_EQ(record.device_is_used, 0);
    EXPECT_EQ(record.device_index, 1);
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(varnex_get_deviceconf(1, 2, &record), 0x30000000u);
    EXPECT_EQ(record.device_is_used, 0);  // whatever the result

    driver.stop();
    EXPECT_EQ(varnex_get_devices_number(&count), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(varnex_get_devices_list(list, &count), 0u);
    EXPECT_EQ(count, 0);
}

TEST_F(VarnexDevices, LedColourTravelsOneBitUp)
{
    uint32_t error = 0;
    VARNEX_SESSION* h = varnex_device_open(1, 1, &error);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(varnex_set_rgb_led(h, 5), 0u);
    uint8_t flags = 0;
    ASSERT_EQ(_KDA_GET_RGB_LED(1, int64_t(h->fipdevice_conf->device_handle), &flags), 0u);
    EXPECT_EQ(flags, 10);  // flag bit 0 is always written 0
    uint32_t colour = 0;
    EXPECT_EQ(varnex_get_rgb_led(h, &colour), 0u);
    EXPECT_EQ(colour, 5u);
    EXPECT_EQ(varnex_set_rgb_led(nullptr, 1), 0x30004009u);
    EXPECT_EQ(varnex_get_rgb_led(nullptr, &colour), 0x30004009u);
    EXPECT_EQ(varnex_device_close(h), 0u);
}

}  // namespace
