// Test fixture: a handle opened on a real fip-resmgr (simulated board, own
// device root) into which a test loads a station configuration.
#ifndef TESTS_LIB_STATION_SESSION_H
#define TESTS_LIB_STATION_SESSION_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/varnex.h"
#include "support/driver_process.h"
#include "support/sim_control.h"

class StationSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.export_env();
        uint32_t error = 0;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        ASSERT_NE(session, nullptr) << error;
    }
    void TearDown() override
    {
        if (!session)
            return;
        if (loaded)
            unload();
        EXPECT_EQ(varnex_device_close(session), 0u);
    }
    // Initialises the network from an XML file; the installation's output is
    // kept out of the test's.
    void load(const std::string& path)
    {
        testing::internal::CaptureStdout();
        const uint32_t status = varnex_init_network(session, 0, path.c_str(), nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0u) << printed;
        loaded = true;
    }
    void load_example(const char* name) { load(std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + name); }
    // Writes the XML text to <device root>/station.xml and loads it.
    void load_text(const char* xml)
    {
        const std::string path = driver.device_root() + "/station.xml";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(xml, f);
        std::fclose(f);
        load(path);
    }
    void unload()
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(varnex_stop_network(session), 0u);
        testing::internal::GetCapturedStdout();
        loaded = false;
    }
    uint16_t key(uint16_t identifier, uint8_t direction)
    {
        uint16_t k = 0;
        EXPECT_EQ(varnex_get_var_key_by_id(session, identifier, direction, &k), 0u);
        return k;
    }
    // The KEY register of the last command the chip saw, as "0x1234".
    std::string last_key()
    {
        const std::string last = sim.ok("fipcode last");
        const size_t at = last.find(" key=");
        return at == std::string::npos ? last : last.substr(at + 5, 6);
    }
    static std::string hex_key(uint16_t k)
    {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x", k);
        return text;
    }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    VARNEX_SESSION* session = nullptr;
    bool loaded = false;
};

#endif
