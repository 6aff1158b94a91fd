// Loading shipped station files into the simulated board through the public
// interface, and taking them out again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Conversion.h"
#include "FipCodeAccessLoad.h"
#include "FipCodeAccessLookup.h"
#include "ParseConfFile.h"
#include "VarnexMemMng.h"
#include "support/counting_allocator.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

// Joins a bare file name to the examples/xml directory under VARNEX_SOURCE_DIR, which the build
// defines. The result is a temporary string, so a c_str() taken from it lasts only until the end
// of the calling statement.
std::string station_file(const std::string& name)
{
    return std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + name;
}

// Asks the simulator for `count` words starting at word `address` and parses its reply as
// hexadecimal tokens separated by blanks. The vector is as long as the reply, so callers that
// index it check its size first.
std::vector<uint16_t> peek(fiptest::SimControl& sim, uint32_t address, unsigned count)
{
    std::istringstream in(sim.ok("fipcode peek " + std::to_string(address) + " " + std::to_string(count)));
    std::vector<uint16_t> words;
    std::string word;
    while (in >> word)
        words.push_back(uint16_t(std::stoul(word, nullptr, 16)));
    return words;
}

// The handle keeps no configuration, and the chip's network block and the
// first page of its variable table at `vdt` are cleared.
void expect_unloaded(fiptest::SimControl& sim, const VARNEX_SESSION* session, uint32_t vdt)
{
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fipcode_conf, nullptr);
    EXPECT_EQ(session->fip_context, nullptr);
    // Words 8192 to 8255, the same 64 words that the load test compares with the plan's network
    // configuration.
    for (uint16_t w : peek(sim, 8192, 64))
        EXPECT_EQ(w, 0);
    for (uint16_t w : peek(sim, vdt, 64))
        EXPECT_EQ(w, 0);
}

// Gives each test its own driver process, simulated board and open session. A test may close the
// session itself, provided it then sets `session` to null.
class NetworkLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the open, so that the library sees the exported settings of this test's
        // driver when it looks for the device.
        driver.export_env();
        // Starts at 1 so that the zero checked below must have been written by the open itself.
        uint32_t error = 1;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(error, 0u);
    }
    void TearDown() override
    {
        // Null when the open failed or when the test has already closed the handle. In the other
        // cases the close must answer 0, even after a failed load or a killed driver.
        if (session) {
            EXPECT_EQ(varnex_device_close(session), 0u);
        }
    }

    fiptest::DriverProcess driver;
    // Initialised from driver.board_dir(), so `driver` must stay declared above it: members are
    // built in declaration order and destroyed in reverse.
    fiptest::SimControl sim{driver.board_dir()};
    VARNEX_SESSION* session = nullptr;
};

// Adds the file name as a parameter. SetUp runs for each value, so no station file is loaded onto
// a board that another one has used.
class EveryStationFile : public NetworkLoad, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryStationFile, LoadsIntoTheChipAndUnloadsToZero)
{
    // GoogleTest allows one stdout capture at a time, so each capture has to be fetched before the
    // next begins, even where the text is then dropped.
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(session, 0, station_file(GetParam()).c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u) << varnex_get_error_str(status) << "\n" << printed;
    EXPECT_NE(printed.find("LOAD CONFIGURATION"), std::string::npos);
    // Step 8 is also printed when an installation fails, so this line shows that the final reset
    // was reached; the status above is what shows success.
    EXPECT_NE(printed.find("step 8 / 8 \n-> KDA_FULLFIP_RESET"), std::string::npos);

    // The network configuration block sits at word 8192, high byte first on
    // the chip, which the word-wise peek gives back in host order.
    const FIPCODE_CONF* plan = session->fipcode_conf;
    // Points into the session's own plan, which the stop below takes away. Everything needed from
    // it is read before that call.
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(plan->network_conf, nullptr);
    const std::vector<uint16_t> block = peek(sim, 8192, 64);
    ASSERT_EQ(block.size(), 64u);
    for (unsigned w = 0; w < 64; ++w)
        EXPECT_EQ(block[w], plan->network_conf[w]) << "network word " << w;

    // The variable descriptor table at FIP_Base_1 K-pages.
    const uint32_t vdt = uint32_t(plan->network_conf[1]) * 1024;
    const std::vector<uint16_t> descriptors = peek(sim, vdt, plan->vdt_size);
    ASSERT_EQ(descriptors.size(), plan->vdt_size);
    // The assertion ends at the first wrong word, unlike the loop over the network block, which
    // reports each of its 64 words. With 16 words per variable this table can be long.
    for (uint32_t w = 0; w < plan->vdt_size; ++w)
        ASSERT_EQ(descriptors[w], plan->variable_descriptor_table[w]) << "descriptor word " << w;

    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
    expect_unloaded(sim, session, vdt);
}

INSTANTIATE_TEST_SUITE_P(Shipped, EveryStationFile,
                         ::testing::Values("sta0_worldfip_31K25.xml", "sta0_worldfip_1M.xml", "sta0_worldfip_2M5.xml",
                                           "sta0_worldfip_5M.xml", "sta1_worldfip_31K25.xml", "sta1_worldfip_1M.xml",
                                           "sta1_worldfip_2M5.xml", "sta1_worldfip_5M.xml",
                                           "sta0_file_transfer_31K25.xml", "sta0_file_transfer_1M.xml",
                                           "sta0_file_transfer_2M5.xml", "sta0_file_transfer_5M.xml",
                                           "sta1_file_transfer_31K25.xml", "sta1_file_transfer_1M.xml",
                                           "sta1_file_transfer_2M5.xml", "sta1_file_transfer_5M.xml"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, and advises against underscores. The text is cut at
                             // the first dot and each underscore becomes an x:
                             // "sta0_worldfip_2M5.xml" gives "sta0xworldfipx2M5". Names must stay
                             // distinct after this change.
                             std::string name = info.param.substr(0, info.param.find('.'));
                             for (char& c : name)
                                 if (c == '_')
                                     c = 'x';
                             return name;
                         });

TEST_F(NetworkLoad, LookUpsAnswerOnTheLoadedStation)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0u);
    testing::internal::GetCapturedStdout();

    const FIP_USERVAR* produced = varnex_get_var_config_ptr_by_id(session, 0x8426);
    ASSERT_NE(produced, nullptr);
    EXPECT_STREQ(produced->name, "VAR_8426");
    // Pointer equality is intended: both look-ups must lead to the same record in the session, not
    // to equal copies.
    EXPECT_EQ(varnex_get_var_config_ptr_by_name(session, "VAR_8426"), produced);
    FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(session, 0x8426);
    ASSERT_NE(ctx, nullptr);
    // The context refers back to that same configuration record, so the two views of a variable
    // cannot drift apart.
    EXPECT_EQ(ctx->config, produced);
    EXPECT_EQ(varnex_get_var_ctx_ptr_by_name(session, "VAR_8426"), ctx);

    FIP_USERVAR copy{};
    // This form fills a structure owned by the caller. An identifier missing from the station and
    // a null destination are refused with different codes.
    EXPECT_EQ(varnex_get_var_config_by_id(session, 0x8427, &copy), 0u);
    EXPECT_EQ(copy.type, 1);
    EXPECT_EQ(varnex_get_var_config_by_id(session, 0x1234, &copy), 0x30008009u);
    EXPECT_EQ(varnex_get_var_config_by_id(session, 0x8427, nullptr), 0x30008007u);

    // A produced variable has a key for direction 0 only, a consumed one for 1 only.
    uint16_t key = 0;
    ASSERT_EQ(varnex_get_var_key_by_id(session, 0x8426, 0, &key), 0u);
    // Variable keys start at 11; the test with 997 variables pins the first one to exactly that
    // value.
    EXPECT_GE(key, 11);
    uint16_t identifier = 0;
    // 9 is no valid direction, so reading 0 afterwards proves that the look-up wrote the output.
    uint8_t direction = 9;
    ASSERT_EQ(varnex_get_var_id_by_key(session, key, &identifier, &direction), 0u);
    EXPECT_EQ(identifier, 0x8426);
    EXPECT_EQ(direction, 0);
    // The variable exists but has no key in this direction. The code differs from the 0x30005005
    // given further down, once no configuration is loaded.
    EXPECT_EQ(varnex_get_var_key_by_id(session, 0x8426, 1, &key), 0x30005006u);
    ASSERT_EQ(varnex_get_var_key_by_id(session, 0x8427, 1, &key), 0u);
    ASSERT_EQ(varnex_get_var_id_by_key(session, key, &identifier, &direction), 0u);
    EXPECT_EQ(identifier, 0x8427);
    EXPECT_EQ(direction, 1);
    // A direction that is neither 0 nor 1 gets the same answer as a direction the variable does
    // not have.
    EXPECT_EQ(varnex_get_var_key_by_id(session, 0x8426, 2, &key), 0x30005006u);
    // Key 0 lies below the first variable key, so it maps back to no identifier.
    EXPECT_EQ(varnex_get_var_id_by_key(session, 0, &identifier, &direction), 0x30005009u);

    // All four header values take part in the match: changing only the second from 0 to 1, as
    // below, finds nothing.
    const FIP_USERMSG* msg = varnex_get_msg_config_ptr_by_header(session, 0x8427, 0, 0x8426, 0);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(varnex_get_msg_config_ptr_by_header(session, 0x8427, 1, 0x8426, 0), nullptr);
    ASSERT_NE(varnex_get_msg_ctx_ptr_by_header(session, 0x8427, 0, 0x8426, 0), nullptr);

    EXPECT_NE(varnex_get_tag_config_ptr_by_name(session, "COUNTER_8426"), nullptr);
    EXPECT_EQ(varnex_get_tag_config_ptr_by_id(session, 2), varnex_get_tag_config_ptr_by_name(session, "COUNTER_8427"));
    ASSERT_NE(varnex_get_tag_ctx_ptr_by_id(session, 3), nullptr);

    FIP_USERCONF conf{};
    ASSERT_EQ(varnex_get_config(session, &conf), 0u);
    // The copy is shallow: its `variables` pointer is the session's own array, so it must not be
    // followed after the stop.
    EXPECT_EQ(conf.variables, session->fipuser_conf->variables);

    uint16_t program1 = 0, program2 = 0;
    ASSERT_EQ(GET_MACROCYCLE_ADDRESS(session, &program1, &program2), 0u);
    EXPECT_NE(program1, 0);
    EXPECT_NE(program2, 0);
    EXPECT_NE(program1, program2);

    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
    // After the stop the same look-ups answer with null or an error code instead of reaching into
    // the dropped configuration.
    EXPECT_EQ(varnex_get_var_config_ptr_by_id(session, 0x8426), nullptr);
    EXPECT_EQ(varnex_get_var_key_by_id(session, 0x8426, 0, &key), 0x30005005u);
}

// Covers a null handle, an unknown file type, a missing file and a file given to the wrong reader,
// then calls made out of order. The refused attempts come first on one handle, and the successful
// load after them shows that they left nothing behind.
TEST_F(NetworkLoad, InitRefusesBadInputAndLeavesTheHandleAsItWas)
{
    EXPECT_EQ(varnex_init_network(nullptr, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0x30004009u);
    // File type 0 selects the XML reader and 1 the .cnf reader; 2 is neither.
    EXPECT_EQ(varnex_init_network(session, 2, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0x30006004u);
    EXPECT_EQ(varnex_init_network(session, 0, "/nonexistent/station.xml", nullptr), 0x30003000u);
    // A valid XML file handed to the .cnf reader yields no configuration, which gives the same
    // code as a file that does not exist.
    EXPECT_EQ(varnex_init_network(session, 1, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0x30003000u);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fip_context, nullptr);
    // Start, stop and the medium command each need a loaded network and otherwise answer with the
    // code that a null handle gets.
    EXPECT_EQ(varnex_start_network(session), 0x30004009u);
    EXPECT_EQ(varnex_stop_network(session), 0x30004009u);
    EXPECT_EQ(varnex_set_medium_cmd(session, 0x75), 0x30004009u);

    testing::internal::CaptureStdout();
    ASSERT_EQ(varnex_init_network(session, 0, station_file("sta1_worldfip_1M.xml").c_str(), nullptr), 0u);
    // A second initialisation is a call out of order.
    EXPECT_EQ(varnex_init_network(session, 0, station_file("sta1_worldfip_1M.xml").c_str(), nullptr), 0x30004009u);
    // Success here also shows that the refused second initialisation left the first configuration
    // attached; without one, the stop would answer 0x30004009 as it did above.
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(NetworkLoad, MicrocodeReadBackMismatchFailsBeforeTheConfigurationIsStored)
{
    // The injected fault stays active until "fipcode clear", so it has to be set before the load
    // and lifted before the retry.
    sim.ok("fipcode fault readback");
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0x30002008u) << printed;
    // The user configuration is stored in step 5, so a missing step 5 line goes with the null
    // pointers checked next.
    EXPECT_EQ(printed.find("step 5 / 8"), std::string::npos);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fip_context, nullptr);
    sim.ok("fipcode clear");
    testing::internal::CaptureStdout();
    // Retries on the same handle: a failed microcode load must not force the caller to reopen the
    // device.
    EXPECT_EQ(varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0u);
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
}

// A station file of n produced variables of 126 bytes, the first one also
// emitting messages on channel 0, each variable named after its identifier.
std::string many_variables_file(const std::string& dir, uint32_t n)
{
    std::string xml = "<StationConfiguration><Speed>1</Speed><FrameType>WorldFIP</FrameType><Variables>";
    for (uint32_t i = 0; i < n; ++i) {
        // Holds "0x", four digits and the terminator, 7 bytes in all, as long as the identifier
        // stays within 0xFFFF. With i = 996 it is 0x0100 + 996 = 1252, written "0x04E4".
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", 0x0100 + i);
        xml += std::string("<Variable><Name>") + id + "</Name><ID>" + id +
            "</ID><PDU>0x40</PDU><Length>126</Length><Type>0</Type>";
        if (i == 0)
            xml += "<MessagingService emissionEnabled=\"true\" emissionChannel=\"0\"/>";
        xml += "</Variable>";
    }
    xml += "</Variables></StationConfiguration>";
    // The count is part of the name, so the files for 997 and 998 variables can lie in one
    // directory.
    const std::string path = dir + "/variables_" + std::to_string(n) + ".xml";
    FILE* f = std::fopen(path.c_str(), "w");
    // The path is returned even when the file could not be created; the load that follows then
    // fails, and the calling test reports it through its status check.
    if (f == nullptr)
        return path;
    std::fputs(xml.c_str(), f);
    std::fclose(f);
    return path;
}

// The most variables the memory holds load, answer to their identifiers
// and run; one more is refused with its code and text, the handle keeps
// only its device and the chip is cleared.
TEST_F(NetworkLoad, LargestStationFileLoadsAndOneMoreVariableIsRefused)
{
    testing::internal::CaptureStdout();
    uint32_t status = varnex_init_network(session, 0, many_variables_file(driver.device_root(), 997).c_str(), nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u) << varnex_get_error_str(status) << "\n" << printed;
    uint16_t key = 0;
    EXPECT_EQ(varnex_get_var_key_by_id(session, 0x0100, 0, &key), 0u);
    EXPECT_EQ(key, 11);
    EXPECT_EQ(varnex_get_var_key_by_id(session, 0x0100 + 996, 0, &key), 0u);
    // Keys follow the order of the variables in the file without gaps: index 996 gets key 11 + 996
    // = 1007.
    EXPECT_EQ(key, 11 + 996);
    const FIPCODE_CONF* plan = session->fipcode_conf;
    ASSERT_NE(plan, nullptr);
    // The memory has 0x20000 words, the last one at 0x1FFFF, so the end address may equal the size
    // but not exceed it.
    EXPECT_LE(plan->fip_end_config_addr, 0x20000u);
    const uint32_t vdt = uint32_t(plan->network_conf[1]) * 1024;
    // Each descriptor takes 16 words and is indexed by key. Key 1007 therefore covers offsets
    // 16112 to 16127 of the table.
    const std::vector<uint16_t> last = peek(sim, vdt + 16 * (11 + 996), 16);
    EXPECT_EQ(last, std::vector<uint16_t>(plan->variable_descriptor_table + 16 * (11 + 996),
                                          plan->variable_descriptor_table + 16 * (11 + 997)));
    // The station starts (writing every variable once) and takes a value
    // for its last variable.
    testing::internal::CaptureStdout();
    status = varnex_start_network(session);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0u);
    // Only two bytes are given and the language sets the other 124 to zero. The array must hold
    // the full 126 bytes declared as the variable's length in the file.
    const uint8_t value[126] = {0x12, 0x34};
    EXPECT_EQ(varnex_write_var_by_id(session, 0x0100 + 996, value), 0u);
    const std::string written = sim.ok("fipcode last_var " + std::to_string(11 + 996));
    // The 18 characters compared cover the length and the first three bytes. The third, 0x00,
    // comes from the zero-filled rest of the array.
    EXPECT_EQ(written.substr(0, 18), "126 0x12 0x34 0x00") << written;
    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();

    testing::internal::CaptureStdout();
    // Uses the same handle and board after the stop, so the refusal cannot be blamed on memory
    // still taken by the 997 variables.
    status = varnex_init_network(session, 0, many_variables_file(driver.device_root(), 998).c_str(), nullptr);
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0x3000200Bu) << printed;
    EXPECT_EQ(std::string(varnex_get_error_str(status)),
              "Error 0x3000200b - FipCodeInstall Type - Not enough memory for configuration.");
    EXPECT_NE(printed.find("        -> CREATE_MESSAGING_FIFOS             : error"), std::string::npos) << printed;
    EXPECT_NE(session->fipdevice_conf, nullptr);
    // The refused load leaves no plan to read a table address from, so the address found in the
    // first load is checked again.
    expect_unloaded(sim, session, vdt);
}

TEST_F(NetworkLoad, FailingInstallStageUnloadsEverything)
{
    // A variable whose direction code is neither produced nor consumed.
    const std::string path = driver.device_root() + "/bad_variable.xml";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("<StationConfiguration><Speed>1</Speed><FrameType>WorldFIP</FrameType><Variables>"
               "<Variable><Name>V</Name><ID>0x1234</ID><PDU>0x40</PDU><Length>2</Length><Type>5</Type>"
               "</Variable></Variables></StationConfiguration>",
               f);
    std::fclose(f);
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(session, 0, path.c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0x30002003u) << printed;
    const size_t step7 = printed.find("step 7 / 8 \n-> INSTALL_FIPCODE_CONF");
    const size_t step8 = printed.find("step 8 / 8 \n-> KDA_FULLFIP_RESET");
    ASSERT_NE(step7, std::string::npos) << printed;
    // A failed installation still reaches step 8. The order check below shows that this reset
    // follows the failing step and is not a line from an earlier phase.
    ASSERT_NE(step8, std::string::npos) << printed;
    EXPECT_LT(step7, step8);
    // The search starts at step 7, so an error mark printed by an earlier step would not satisfy
    // it.
    EXPECT_NE(printed.find(": error", step7), std::string::npos) << printed;
    // Only the device record survives a failed installation; it lets the same handle load a valid
    // file straight afterwards.
    EXPECT_NE(session->fipdevice_conf, nullptr);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fipcode_conf, nullptr);
    EXPECT_EQ(session->fip_context, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0u);
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
}

// Counts the entries of /proc/self/fd. Reading the directory takes a descriptor of its own, which
// is counted in each call and cancels out when two results are subtracted.
size_t open_descriptors()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(NetworkLoad, FailedImagePlanAllocationDropsTheDeviceRecordAndItsDescriptor)
{
    // What one open of the device holds on this host.
    uint32_t error = 1;
    // The number of descriptors held by one open is measured with a second session rather than
    // assumed, so the final check holds whatever that number is.
    const size_t without_other = open_descriptors();
    VARNEX_SESSION* other = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(other, nullptr);
    const size_t per_open = open_descriptors() - without_other;
    ASSERT_EQ(varnex_device_close(other), 0u);
    // Taken after the second session is closed, so of the two handles only the fixture's still
    // contributes to the count.
    const size_t before = open_descriptors();
    // From here on, allocations of exactly this size through calloc fail. Passing 0 switches the
    // failure off again, which has to happen before other code needs such a block.
    fiptest::fail_calloc_of_size(sizeof(FIPCODE_CONF));
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    fiptest::fail_calloc_of_size(0);
    // 12 is ENOMEM on Linux, a plain system error number and not one of the library's 0x3...
    // codes.
    EXPECT_EQ(status, 12u) << printed;
    EXPECT_EQ(printed.find("step 6 / 8"), std::string::npos);
    // Unlike a failed installation, this failure drops the device record as well. TearDown's close
    // still has to succeed, which it does by making a new record.
    EXPECT_EQ(session->fipdevice_conf, nullptr);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(open_descriptors(), before - per_open);  // the handle's descriptor is closed
}

// The handle has no device record after that failure; a close that cannot
// make a new one answers 0x30004009 and still frees the handle (under the
// address sanitizer the leak check at exit proves it).
TEST_F(NetworkLoad, CloseFreesAHandleThatLostItsDeviceRecord)
{
    // What the library sets up once for the process (libxml2, the registry
    // of handles) comes before the count.
    varnex::free_user_conf(xml_to_fipuserconf(station_file("sta0_worldfip_1M.xml").c_str()));
    uint32_t error = 1;
    // One complete open and close before the count lets allocations made only once per process
    // happen outside the measured span.
    ASSERT_EQ(varnex_device_close(varnex_device_open(PCI_PCIE_TYPE, 1, &error)), 0u);
    const long before = fiptest::live_blocks();
    VARNEX_SESSION* other = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(other, nullptr);
    fiptest::fail_calloc_of_size(sizeof(FIPCODE_CONF));
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(other, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr);
    testing::internal::GetCapturedStdout();
    fiptest::fail_calloc_of_size(0);
    ASSERT_EQ(status, 12u);
    // The case depends on this state: with a device record still present, the close would not have
    // to allocate one.
    ASSERT_EQ(other->fipdevice_conf, nullptr);

    // Makes the close fail at the one allocation it needs to replace the lost record.
    fiptest::fail_calloc_of_size(sizeof(FIP_DEVICECONF));
    const uint32_t closed = varnex_device_close(other);
    fiptest::fail_calloc_of_size(0);
    EXPECT_EQ(closed, 0x30004009u);
    // The handle is gone although the close returned an error, so `other` must not be used or
    // closed again.
    EXPECT_EQ(fiptest::live_blocks(), before);
}

TEST_F(NetworkLoad, DriverGoneFailsTheFirstStepAndKeepsNothing)
{
    // Step 1 only stores the device record and still succeeds. Step 2, the reset, is the first
    // that needs the driver, so the output ends there.
    driver.kill_hard();
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0x3000000Cu);
    EXPECT_NE(printed.find("step 2 / 8"), std::string::npos);
    EXPECT_EQ(printed.find("step 3 / 8"), std::string::npos);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fip_context, nullptr);
}

TEST_F(NetworkLoad, ProgressLinesInOrder)
{
    testing::internal::CaptureStdout();
    const uint32_t status = varnex_init_network(session, 0, station_file("sta1_worldfip_1M.xml").c_str(), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u) << printed;
    const std::string head = "LOAD CONFIGURATION\n"
                             "step 1 / 8 \n-> FIP_DEVICECONF STORAGE\n"
                             "step 2 / 8 \n-> KDA_FULLFIP_RESET\n"
                             "step 3 / 8 \n-> FULLFIP CLEAN MEMORY\n"
                             "step 4 / 8 \n-> LOAD_FIPCODE\n"
                             "step 5 / 8 \n-> FIP_USERCONF STORAGE\n"
                             "step 6 / 8 \n-> FIPCODE_CONF STORAGE\n"
                             "step 7 / 8 \n-> INSTALL_FIPCODE_CONF\n";
    const std::string tail = "step 8 / 8 \n-> KDA_FULLFIP_RESET\n";
    const size_t start = printed.find("LOAD CONFIGURATION");
    ASSERT_NE(start, std::string::npos) << printed;
    // Drops anything printed before the heading, so that the comparison with `head` starts at a
    // fixed point.
    const std::string load = printed.substr(start);
    // The strict comparison keeps the unsigned subtraction below from wrapping around and
    // guarantees some text between head and tail.
    ASSERT_GT(load.size(), head.size() + tail.size()) << load;
    EXPECT_EQ(load.substr(0, head.size()), head) << load;
    EXPECT_EQ(load.substr(load.size() - tail.size()), tail) << load;
    // Between them only the install stages' own lines, every step done.
    std::istringstream stages(load.substr(head.size(), load.size() - head.size() - tail.size()));
    std::string line;
    unsigned count = 0;
    while (std::getline(stages, line)) {
        ++count;
        const size_t text = line.find_first_not_of(' ');
        // Stage lines are indented by at least four spaces, while step lines start their arrow at
        // column 0. In "        -> CREATE_MESSAGING_FIFOS" the text starts at index 8.
        EXPECT_TRUE(text >= 4 && line.compare(text, 3, "-> ") == 0) << line;
        EXPECT_EQ(line.find(": error"), std::string::npos) << line;
    }
    // A lower bound, so the test does not depend on the exact number of installation stages.
    EXPECT_GE(count, 5u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_stop_network(session), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(NetworkLoad, LoadWithoutConfigurationUnloadsAfterTheMicrocodeStep)
{
    // Without a device record the call is refused outright; the capture begins only afterwards,
    // for the call that gets further.
    EXPECT_EQ(LOAD_CONF(session, nullptr, nullptr), 0x30004009u);
    testing::internal::CaptureStdout();
    // Passes the session's own device record back in, so storing it in step 1 must not destroy the
    // source. The device type is read again below to confirm that the record survived.
    const uint32_t status = LOAD_CONF(session, session->fipdevice_conf, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0x30003000u);
    const std::string step4 = "step 4 / 8 \n-> LOAD_FIPCODE\n";
    const size_t at = printed.find(step4);
    ASSERT_NE(at, std::string::npos) << printed;
    // Steps 5 to 7 need a configuration and are skipped; the load goes from the microcode directly
    // to the final reset.
    EXPECT_EQ(printed.substr(at + step4.size()), "step 8 / 8 \n-> KDA_FULLFIP_RESET\n");
    ASSERT_NE(session->fipdevice_conf, nullptr);
    EXPECT_EQ(session->fipdevice_conf->device_type, 1u);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fipcode_conf, nullptr);
}

TEST_F(NetworkLoad, MemoryClearWritesPagesZeroTo2047Once)
{
    // Marks the first and the last word of the memory, so a clearing that stops short at either
    // end is noticed.
    sim.ok("fipcode poke 0 0x1234");
    sim.ok("fipcode poke 0x1FFFF 0x5678");
    sim.ok("fipcode reset_counters");
    ASSERT_EQ(FULLFIP_RAZ_MEMORY(session), 0u);
    // One write per page of 64 words: 2048 x 64 = 131072 = 0x20000 words, the whole memory.
    EXPECT_EQ(sim.ok("fipcode count w_phy"), "2048");
    EXPECT_EQ(peek(sim, 0, 1), std::vector<uint16_t>{0});
    EXPECT_EQ(peek(sim, 0x1FFFF, 1), std::vector<uint16_t>{0});
    // The last page written is 2047.
    const std::string last = sim.ok("fipcode last");
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(last.rfind("w_phy ", 0), 0u) << last;
    EXPECT_NE(last.find(" key=0x07ff "), std::string::npos) << last;

    // The first failing page ends the clearing.
    sim.ok("fipcode fault status w_phy 0x87");
    sim.ok("fipcode reset_counters");
    EXPECT_EQ(FULLFIP_RAZ_MEMORY(session), 0x60000007u);
    // The failed write is counted too, so 1 means that no second page was tried.
    EXPECT_EQ(sim.ok("fipcode count w_phy"), "1");
}

// Needs no fixture, since each call must be refused before a board is reached. The handle is built
// by hand, and its type and device value are varied separately.
TEST(MemoryClear, RefusesAHandleWithoutBoard)
{
    EXPECT_EQ(FULLFIP_RAZ_MEMORY(nullptr), 0x30004009u);
    VARNEX_SESSION* h = createVarnexSession();
    ASSERT_NE(h, nullptr);
    // Any value other than all ones serves here: it gets past the check for a missing device, so
    // the following answers depend on the type.
    setDeviceHandle(h, 5);
    setDeviceType(h, USB_TYPE);
    EXPECT_EQ(FULLFIP_RAZ_MEMORY(h), 0x30008000u);
    setDeviceType(h, 3);
    EXPECT_EQ(FULLFIP_RAZ_MEMORY(h), 0x30004009u);
    setDeviceType(h, PCI_PCIE_TYPE);
    // All bits set stands for no open device. The type is valid again, so the refusal comes from
    // this value alone.
    setDeviceHandle(h, ~uint64_t(0));
    EXPECT_EQ(FULLFIP_RAZ_MEMORY(h), 0x30004009u);
    EXPECT_EQ(UNLOAD_CONF(nullptr), 0x30004009u);
    clearVarnexSession(h);
}

TEST_F(NetworkLoad, UnloadWithoutConfigurationStillClearsTheBoard)
{
    sim.ok("fipcode poke 0x2000 0xBEEF");
    // Succeeds without a configuration, whereas varnex_stop_network answers 0x30004009 in the same
    // state.
    EXPECT_EQ(UNLOAD_CONF(session), 0u);
    EXPECT_EQ(peek(sim, 0x2000, 1), std::vector<uint16_t>{0});
    EXPECT_NE(session->fipdevice_conf, nullptr);
}

TEST_F(NetworkLoad, UnloadWhoseClearingFailsStillFreesEverything)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0u);
    testing::internal::GetCapturedStdout();
    sim.ok("fipcode fault status w_phy 0x87");
    // The error of the failed clearing is returned, but it does not stop the release of the
    // configuration, the plan and the contexts.
    EXPECT_EQ(UNLOAD_CONF(session), 0x60000007u);
    EXPECT_NE(session->fipdevice_conf, nullptr);
    EXPECT_EQ(session->fipuser_conf, nullptr);
    EXPECT_EQ(session->fipcode_conf, nullptr);
    EXPECT_EQ(session->fip_context, nullptr);
}

// The reset comes before the clearing and the release. When it fails, the unload ends there and
// the session keeps its configuration, so the caller still has to close the handle.
TEST_F(NetworkLoad, UnloadWhoseResetFailsFreesNothing)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(varnex_init_network(session, 0, station_file("sta0_worldfip_1M.xml").c_str(), nullptr), 0u);
    testing::internal::GetCapturedStdout();
    driver.kill_hard();
    EXPECT_EQ(UNLOAD_CONF(session), 0x3000000Cu);
    EXPECT_NE(session->fipuser_conf, nullptr);
    EXPECT_NE(session->fipcode_conf, nullptr);
    EXPECT_NE(session->fip_context, nullptr);
    varnex_device_close(session);  // frees what is left; the descriptor's server is gone
    // Keeps TearDown from closing the handle a second time.
    session = nullptr;
}

}  // namespace
