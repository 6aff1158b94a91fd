// The public device functions: count, list, open, close and the LED.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FipContext.h"
#include "KelDeviceAccess.h"
#include "VarnexMemMng.h"
#include "support/driver_process.h"
#include "varnex.h"

namespace {

// Exercises the device functions against a driver process with one simulated board, and the
// look-up functions against data held in memory. The device tests open a handle, inspect the
// records behind it and close it again, since later opens use the same board. The look-up tests
// need no driver: their fixture builds a configuration with deliberate duplicates, derives a
// context from it and hands both to a session. Output buffers are often filled with a marker
// first, so that a missing write or a write too many shows up.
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
    // Index 257 is 0x101 and opens as board 1, because only its low byte counts; the record then
    // shows device_index 1. Index 0 has no such match and is refused.
    const Case cases[] = {{1, 1, true}, {1, 257, true}, {1, 2, false}, {2, 1, false}, {3, 1, false}, {1, 0, false}};
    for (const Case& c : cases) {
        // A value that is neither expected result, so both success and failure must write the
        // error.
        uint32_t error = 0xDEAD;
        VARNEX_SESSION* h = varnex_device_open(c.type, c.index, &error);
        EXPECT_EQ(h != nullptr, c.opens) << c.type << "," << c.index;
        EXPECT_EQ(error, c.opens ? 0u : 0x30000002u) << c.type << "," << c.index;
        if (h) {
            EXPECT_EQ(h->fipdevice_conf->device_type, c.type);
            EXPECT_EQ(h->fipdevice_conf->device_index, 1);
            // Stays 0 even though this very handle has the board open.
            EXPECT_EQ(h->fipdevice_conf->device_is_used, 0);
            EXPECT_EQ(h->fipuser_conf, nullptr);
            // Closed inside the loop because the next case may open the same board.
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
    // The filler is non-zero, so a device_is_used of 0 afterwards must have been written by the
    // call, also when the board is not found.
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(varnex_get_deviceconf(1, 1, &record), 0u);
    EXPECT_EQ(record.device_is_used, 0);
    EXPECT_EQ(record.device_index, 1);
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(varnex_get_deviceconf(1, 2, &record), 0x30000000u);
    EXPECT_EQ(record.device_is_used, 0);  // whatever the result

    // With the driver gone both functions still succeed and report zero boards; callers must look
    // at the count, not only at the result. The count is still 1 here, so the 0 below is a real
    // write.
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
    // Reads the flags beneath the library call to see the stored form: colour 5 is binary 101,
    // shifted up by one it is 1010, or 10. varnex_get_rgb_led shifts it back to 5.
    ASSERT_EQ(_KDA_GET_RGB_LED(1, int64_t(h->fipdevice_conf->device_handle), &flags), 0u);
    EXPECT_EQ(flags, 10);  // flag bit 0 is always written 0
    uint32_t colour = 0;
    EXPECT_EQ(varnex_get_rgb_led(h, &colour), 0u);
    EXPECT_EQ(colour, 5u);
    EXPECT_EQ(varnex_set_rgb_led(nullptr, 1), 0x30004009u);
    EXPECT_EQ(varnex_get_rgb_led(nullptr, &colour), 0x30004009u);
    EXPECT_EQ(varnex_device_close(h), 0u);
}

// Look-ups on a configuration and context built by hand.
class VarnexLookups : public ::testing::Test {
protected:
    void SetUp() override
    {
        h = createVarnexSession();
        ASSERT_NE(h, nullptr);
        // calloc leaves every field not set below at zero, which the look-ups rely on, for
        // instance for the segments of the second message. The test frees none of these blocks
        // itself; clearing the session in TearDown is the only clean-up.
        auto* conf = static_cast<FIP_USERCONF*>(std::calloc(1, sizeof(FIP_USERCONF)));
        conf->nb_variables = 3;
        conf->variables = static_cast<FIP_USERVAR*>(std::calloc(3, sizeof(FIP_USERVAR)));
        std::strcpy(conf->variables[0].name, "Speed");
        conf->variables[0].identifier = 0x0200;
        std::strcpy(conf->variables[1].name, "speed");
        // Same identifier as the first variable and a name that differs only in case, so a look-up
        // by identifier must pick by order and one by name by exact spelling.
        conf->variables[1].identifier = 0x0200;
        std::strcpy(conf->variables[2].name, "Level");
        conf->variables[2].identifier = 0x0300;
        conf->nb_messages = 2;
        conf->messages = static_cast<FIP_USERMSG*>(std::calloc(2, sizeof(FIP_USERMSG)));
        conf->messages[0].destination_identifier = 0x8427;
        conf->messages[0].destination_segment = 1;
        conf->messages[0].source_identifier = 0x8426;
        // Differs from the first message only in its destination segment, which stays 0 instead of
        // 1.
        conf->messages[1].destination_identifier = 0x8427;
        conf->messages[1].source_identifier = 0x8426;
        conf->nb_tags = 2;
        conf->tags = static_cast<FIP_USERTAG*>(std::calloc(2, sizeof(FIP_USERTAG)));
        std::strcpy(conf->tags[0].tag_name, "T");
        conf->tags[0].tag_id = 7;
        std::strcpy(conf->tags[1].tag_name, "T");
        conf->tags[1].tag_id = 8;
        setFipUserConf(h, conf);
        // Context entries refer to their configuration records through their config pointers, so
        // the configuration has to live as long as the context.
        setFipContext(h, create_fip_context(h, conf));
        ASSERT_NE(h->fip_context, nullptr);
    }
    void TearDown() override { clearVarnexSession(h); }
    VARNEX_SESSION* h = nullptr;
};

TEST_F(VarnexLookups, FirstMatchInConfigurationOrder)
{
    const FIP_USERCONF* conf = h->fipuser_conf;
    EXPECT_EQ(varnex_get_var_config_ptr_by_id(h, 0x0200), &conf->variables[0]);
    EXPECT_EQ(varnex_get_var_config_ptr_by_name(h, "speed"), &conf->variables[1]);  // case counts
    EXPECT_EQ(varnex_get_var_config_ptr_by_name(h, "Spee"), nullptr);
    EXPECT_EQ(varnex_get_var_config_ptr_by_name(h, nullptr), nullptr);
    // Context entries stand in the same order as the configuration records: index 2 there is index
    // 2 here.
    EXPECT_EQ(varnex_get_var_ctx_ptr_by_id(h, 0x0300), &h->fip_context->variables[2]);
    EXPECT_EQ(varnex_get_var_ctx_ptr_by_name(h, "speed"), &h->fip_context->variables[1]);
    EXPECT_EQ(varnex_get_tag_config_ptr_by_name(h, "T"), &conf->tags[0]);
    EXPECT_EQ(varnex_get_tag_ctx_ptr_by_name(h, "T"), &h->fip_context->tags[0]);
    EXPECT_EQ(varnex_get_tag_config_ptr_by_id(h, 8), &conf->tags[1]);
    EXPECT_EQ(varnex_get_tag_ctx_ptr_by_id(h, 8), &h->fip_context->tags[1]);
    // All four header values count.
    EXPECT_EQ(varnex_get_msg_config_ptr_by_header(h, 0x8427, 0, 0x8426, 0), &conf->messages[1]);
    EXPECT_EQ(varnex_get_msg_ctx_ptr_by_header(h, 0x8427, 1, 0x8426, 0), &h->fip_context->messages[0]);
    EXPECT_EQ(varnex_get_msg_config_ptr_by_header(h, 0x8427, 0, 0x8426, 1), nullptr);

    // A context entry without its record is skipped.
    h->fip_context->variables[0].config = nullptr;
    // Both of the first two variables have identifier 0x0200, so the search moves on to the
    // second.
    EXPECT_EQ(varnex_get_var_ctx_ptr_by_id(h, 0x0200), &h->fip_context->variables[1]);
    // Puts the record back so that TearDown clears a complete context.
    h->fip_context->variables[0].config = &h->fipuser_conf->variables[0];
}

TEST_F(VarnexLookups, CopiesWholeRecordsAndLeavesTheBufferWhenNotFound)
{
    FIP_USERVAR var;
    std::memset(&var, 0xEE, sizeof var);
    ASSERT_EQ(varnex_get_var_config_by_name(h, "Level", &var), 0u);
    // Compares every byte, padding included, so a copy field by field could fail here.
    EXPECT_EQ(std::memcmp(&var, &h->fipuser_conf->variables[2], sizeof var), 0);
    std::memset(&var, 0xEE, sizeof var);
    EXPECT_EQ(varnex_get_var_config_by_id(h, 0x0999, &var), 0x30008009u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&var)[0], 0xEE);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&var)[270], 0xEE);

    FIP_USERTAG tag;
    ASSERT_EQ(varnex_get_tag_config_by_id(h, 8, &tag), 0u);
    EXPECT_EQ(std::memcmp(&tag, &h->fipuser_conf->tags[1], sizeof tag), 0);
    EXPECT_EQ(varnex_get_tag_config_by_name(h, "X", &tag), 0x30008009u);
    FIP_USERMSG msg;
    ASSERT_EQ(varnex_get_msg_config_by_header(h, 0x8427, 1, 0x8426, 0, &msg), 0u);
    EXPECT_EQ(std::memcmp(&msg, &h->fipuser_conf->messages[0], sizeof msg), 0);
    EXPECT_EQ(varnex_get_msg_config_by_header(h, 1, 1, 1, 1, &msg), 0x30008009u);
    // Tag 8 exists, so the refusal comes from the null buffer alone.
    EXPECT_EQ(varnex_get_tag_config_by_id(h, 8, nullptr), 0x30008007u);

    FIP_USERCONF conf;
    // The copy is shallow: equal bytes mean equal pointers, so its variables, messages and tags
    // still belong to the session and must not be freed through it.
    ASSERT_EQ(varnex_get_config(h, &conf), 0u);
    EXPECT_EQ(std::memcmp(&conf, h->fipuser_conf, sizeof conf), 0);
    EXPECT_EQ(varnex_get_config(h, nullptr), 0x30008007u);
    EXPECT_EQ(varnex_get_config(nullptr, &conf), 0x30005002u);
}

TEST(VarnexLookupsWithoutConfiguration, AnswerNone)
{
    VARNEX_SESSION* h = createVarnexSession();
    ASSERT_NE(h, nullptr);
    FIP_USERVAR var;
    FIP_USERCONF conf;
    // A session without a configuration and a null session must answer alike; the cast gives both
    // list elements one type, which the loop needs.
    for (VARNEX_SESSION* s : {h, static_cast<VARNEX_SESSION*>(nullptr)}) {
        EXPECT_EQ(varnex_get_var_config_ptr_by_id(s, 1), nullptr);
        EXPECT_EQ(varnex_get_var_config_by_id(s, 1, &var), 0x30008009u);
        EXPECT_EQ(varnex_get_var_ctx_ptr_by_id(s, 1), nullptr);
        EXPECT_EQ(varnex_get_tag_ctx_ptr_by_name(s, "T"), nullptr);
        EXPECT_EQ(varnex_get_msg_ctx_ptr_by_header(s, 0, 0, 0, 0), nullptr);
        EXPECT_EQ(varnex_get_config(s, &conf), 0x30005002u);
    }
    uint16_t key = 0;
    uint16_t identifier = 0;
    uint8_t direction = 0;
    EXPECT_EQ(varnex_get_var_key_by_id(h, 1, 0, &key), 0x30005005u);
    EXPECT_EQ(varnex_get_var_id_by_key(h, 11, &identifier, &direction), 0x30005005u);
    // The output pointer is checked before the configuration: the same session gave 0x30005005
    // above with valid pointers.
    EXPECT_EQ(varnex_get_var_key_by_id(h, 1, 0, nullptr), 0x30008007u);
    EXPECT_EQ(varnex_get_var_id_by_key(h, 11, nullptr, &direction), 0x30008007u);
    clearVarnexSession(h);
}

TEST_F(VarnexDevices, CloseFreesALoadedHandle)
{
    uint32_t error = 0;
    VARNEX_SESSION* h = varnex_device_open(1, 1, &error);
    ASSERT_NE(h, nullptr);
    const std::string file = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta1_worldfip_1M.xml";
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(h, 0, file.c_str(), nullptr);
    // Ends the capture before the status is asserted, so a failed load does not leave stdout
    // captured.
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u);
    // Without a network stop: the close frees configuration, plan and context.
    EXPECT_EQ(varnex_device_close(h), 0u);
    // The board opens again.
    h = varnex_device_open(1, 1, &error);
    // Opening succeeds only if the close above gave the board back.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(varnex_device_close(h), 0u);
}

}  // namespace
