// Variables by identifier and key on a loaded station, with the chip's
// answers scripted where the idle station has no value.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "support/driver_process.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

class VarnexVariables : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.export_env();
        uint32_t error = 0;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        ASSERT_NE(session, nullptr);
        const std::string file = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";
        testing::internal::CaptureStdout();
        const uint32_t status = varnex_init_network(session, 0, file.c_str(), nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0u);
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(varnex_stop_network(session), 0u);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(varnex_device_close(session), 0u);
    }
    uint16_t key(uint16_t identifier, uint8_t direction)
    {
        uint16_t k = 0;
        EXPECT_EQ(varnex_get_var_key_by_id(session, identifier, direction, &k), 0u);
        return k;
    }
    const uint8_t* image(uint16_t identifier) { return varnex_get_var_ctx_ptr_by_id(session, identifier)->value; }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    VARNEX_SESSION* session = nullptr;
};

TEST_F(VarnexVariables, WriteByIdentifierUpdatesTheImageByKeyDoesNot)
{
    uint8_t value[126];
    for (int i = 0; i < 126; ++i)
        value[i] = uint8_t(i + 1);
    ASSERT_EQ(varnex_write_var_by_id(session, 0x8426, value), 0u);
    const uint16_t k = key(0x8426, 0);
    EXPECT_EQ(sim.ok("fipcode var_writes " + std::to_string(k)), "1");
    EXPECT_EQ(std::memcmp(image(0x8426), value, 8), 0);

    uint8_t other[126] = {};
    other[0] = 0x77;
    ASSERT_EQ(varnex_write_var_by_key(session, k, other), 0u);
    EXPECT_EQ(sim.ok("fipcode var_writes " + std::to_string(k)), "2");
    EXPECT_EQ(image(0x8426)[0], 1);  // unchanged by the by-key form

    // A variable this station only consumes has no produced descriptor.
    EXPECT_EQ(varnex_write_var_by_id(session, 0x8427, value), 0x30005006u);
    EXPECT_EQ(varnex_write_var_by_id(nullptr, 0x8426, value), 0x30004009u);
}

TEST_F(VarnexVariables, ReadDecodesStatusPromptnessAndImage)
{
    // Consumed 0x8427: 8 bytes with refreshment and promptitude; status bit 5 = prompt.
    sim.ok("fipcode script r_var 0x20 0x40 0x08 1 2 3 4 5 6 7 0x05");
    FIP_VARVALUE out;
    std::memset(&out, 0xAA, sizeof out);
    uint8_t prompt = 9, refreshed = 9;
    ASSERT_EQ(varnex_read_var_by_id(session, 0x8427, &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.pdu, 0x40);
    EXPECT_EQ(out.length, 7);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 0};
    EXPECT_EQ(std::memcmp(out.data, data, 8), 0);
    EXPECT_EQ(out.status, 0x05);
    EXPECT_EQ(prompt, 1);
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(std::memcmp(image(0x8427), data, 8), 0);

    // An error status leaves the image alone.
    sim.ok("fipcode clear");
    EXPECT_EQ(varnex_read_var_by_id(session, 0x8427, &out, &prompt, &refreshed), 0x60000000u);
    EXPECT_EQ(prompt, 0);
    EXPECT_EQ(refreshed, 0);
    EXPECT_EQ(std::memcmp(image(0x8427), data, 8), 0);
    EXPECT_EQ(varnex_read_var_by_id(session, 0x8426, &out, &prompt, &refreshed), 0x30005006u);
}

TEST_F(VarnexVariables, EventDefinitionWritesTheDescriptorWord)
{
    EXPECT_EQ(varnex_def_var_event_by_id(nullptr, 0x8426, 0x0300), 0x30008006u);
    EXPECT_EQ(varnex_def_var_event_by_id(session, 0x8427, 0x0000), 0x30005006u);
    ASSERT_EQ(varnex_def_var_event_by_id(session, 0x8426, 0x8100), 0u);
    const uint16_t* nc = session->fipcode_conf->network_conf;
    const uint32_t address = uint32_t(nc[1]) * 1024 + 16u * key(0x8426, 0) + 8;
    std::istringstream in(sim.ok("fipcode peek " + std::to_string(address)));
    std::string word;
    in >> word;
    EXPECT_EQ(std::stoul(word, nullptr, 16), 0x8100u);
}

TEST_F(VarnexVariables, AperiodicRequestsAndPresentList)
{
    sim.ok("fipcode reset_counters");
    EXPECT_EQ(varnex_send_aper_by_id(session, 0x8322, 1), 0u);
    EXPECT_EQ(varnex_send_aper_by_id(session, 0x8322, 2), 0u);
    EXPECT_EQ(sim.ok("fipcode count send_aper"), "2");
    EXPECT_EQ(varnex_send_aper_by_id(session, 0x8427, 1), 0x30005006u);
    EXPECT_EQ(varnex_purge_aper(session, 1), 0u);
    uint8_t list[70];
    std::memset(list, 0x5A, sizeof list);
    EXPECT_EQ(varnex_read_lstpresent(session, list), 0u);  // no redundancy: nothing sent
    EXPECT_EQ(list[0], 0x5A);
    EXPECT_EQ(sim.ok("fipcode count r_lpresent"), "0");
}

}  // namespace
