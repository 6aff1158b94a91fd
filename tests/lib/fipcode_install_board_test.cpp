// Loading through a real driver on a simulated board: which pages each stage
// writes and what the chip's memory holds afterwards, the microcode with its
// read-back, and failing page writes.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KelDeviceAccess.h"
#include "ParseConfFile.h"
#include "fipcode_install_station.h"
#include "support/driver_process.h"
#include "support/sim_control.h"

using imagetest::Station;
using Words = std::vector<uint16_t>;

namespace {

constexpr uint16_t kMarker = 0xA5C3;

class BoardImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver_.export_env();
        fd_ = KDA_OPEN_DEVICE(1, 1);
        ASSERT_GE(fd_, 0) << driver_.output();
        sim_ = std::make_unique<fiptest::SimControl>(driver_.board_dir());
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            KDA_CLOSE_DEVICE(1, fd_);
    }

    void attach(Station &st) const
    {
        setDeviceType(st.session(), 1);
        setDeviceHandle(st.session(), static_cast<uint64_t>(fd_));
    }

    Words peek(uint32_t address, uint32_t count)
    {
        std::istringstream in(sim_->ok("fipcode peek " + std::to_string(address) + " " + std::to_string(count)));
        Words out;
        std::string word;
        while (in >> word)
            out.push_back(static_cast<uint16_t>(std::stoul(word, nullptr, 16)));
        EXPECT_EQ(out.size(), count);
        return out;
    }

    // Fills pages [first, end) with the marker word.
    void mark(uint32_t first, uint32_t end)
    {
        std::string values;
        for (int i = 0; i < 64; ++i)
            values += " " + std::to_string(kMarker);
        for (uint32_t page = first; page < end; ++page)
            sim_->ok("fipcode poke " + std::to_string(64 * page) + values);
    }

    // Pages of [first, end) that no longer hold the marker everywhere.
    std::vector<uint32_t> writtenPages(uint32_t first, uint32_t end)
    {
        const Words memory = peek(64 * first, 64 * (end - first));
        std::vector<uint32_t> pages;
        for (uint32_t p = first; p < end; ++p) {
            for (uint32_t w = 0; w < 64; ++w) {
                if (memory[64 * (p - first) + w] != kMarker) {
                    pages.push_back(p);
                    break;
                }
            }
        }
        return pages;
    }

    // The chip words of a host table written from `page`, padded with zeros.
    void expectTable(uint32_t page, const uint16_t *table, uint32_t words, const char *what)
    {
        const uint32_t padded = (words + 63) / 64 * 64;
        Words expected(table, table + words);
        expected.resize(padded, 0);
        EXPECT_EQ(peek(64 * page, padded), expected) << what;
    }

    uint32_t count(const std::string &command) { return std::stoul(sim_->ok("fipcode count " + command)); }

    // Every table of an installed image, at the pages its addresses name.
    void expectInstalledImage(const FIPCODE_CONF &c, bool arbiter)
    {
        const uint16_t *nc = c.network_conf;
        expectTable(128, nc, 64, "network_conf");
        expectTable((nc[0] & 0x3FFu) * 16, c.frame_descritor_table, c.fdt_size, "FDT");
        expectTable(nc[1] * 16u, c.variable_descriptor_table, c.vdt_size, "VDT");
        expectTable(4, c.messaging_segment_table, 256, "segment table");
        const uint32_t var_zone = static_cast<uint32_t>(c.fip_config_var_addr);
        expectTable((var_zone + nc[16]) / 64, c.messaging_fifo_reception, 120, "reception FIFO");
        for (uint32_t ch = 0; ch < 9; ++ch)
            expectTable((var_zone + nc[20]) / 64 + 2 * ch, c.messaging_fifo_emission + 120 * ch, 120,
                        "emission FIFO");
        if (!arbiter)
            return;
        const uint32_t ba_zone = static_cast<uint32_t>(c.fip_config_ba_addr);
        expectTable((ba_zone + 128) / 64, c.ba_testp_antidup, 512, "TESTP");
        for (uint32_t f = 0; f < 3; ++f)
            expectTable((ba_zone + 640) / 64 + 2 * f, c.fifo_ba + 120 * f, 120, "BA FIFO");
        const FIP_BA_APPLICATION_PROG &p = *c.ba_application_prog;
        if (c.fip_prog_ba1_addr != 0) {
            const uint32_t page = static_cast<uint32_t>(c.fip_prog_ba1_addr / 64);
            expectTable(page, p.ba_mac1_program, c.ba1_prog_size, "program 1");
            if (c.ba1_antidup_size != 0)
                expectTable(page + (c.ba1_prog_size + 63) / 64, p.ba_mac1_antidup, c.ba1_antidup_size, "list 1");
        }
        if (c.fip_prog_ba2_addr != 0) {
            const uint32_t page = static_cast<uint32_t>(c.fip_prog_ba2_addr / 64);
            expectTable(page, p.ba_mac2_program, c.ba2_prog_size, "program 2");
            if (c.ba2_antidup_size != 0)
                expectTable(page + (c.ba2_prog_size + 63) / 64, p.ba_mac2_antidup, c.ba2_antidup_size, "list 2");
        }
    }

    fiptest::DriverProcess driver_;
    std::unique_ptr<fiptest::SimControl> sim_;
    int64_t fd_ = -1;
};

std::vector<uint32_t> range(uint32_t first, uint32_t end)
{
    std::vector<uint32_t> pages;
    for (uint32_t p = first; p < end; ++p)
        pages.push_back(p);
    return pages;
}

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

// The arbiter station of the golden tables: stage by stage, the pages
// written and the chip's words.
TEST_F(BoardImage, StagesWriteTheirPagesOnly)
{
    Station st;
    st.user().t_slot = 2;
    st.beArbiter(10, 2, 3, 1);
    st.setProgram(1, {"SEND_ID_DAT(0x1234)", "SEND_ID_DAT(0x1234)", "WAIT_TIME(100)"});
    attach(st);
    constexpr uint32_t kEnd = 0x8500 / 64; // end of the configuration
    mark(0, kEnd);

    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0u);
    testing::internal::GetCapturedStdout();
    // Network block at page 128, FDT (128 words) from page 384, VDT (176
    // words) from page 25 x 16.
    EXPECT_EQ(writtenPages(0, kEnd), join({{128}, range(384, 386), range(400, 403)}));
    const FIPCODE_CONF &c = st.code();
    expectTable(128, c.network_conf, 64, "network_conf");
    expectTable(384, c.frame_descritor_table, 128, "FDT");
    expectTable(400, c.variable_descriptor_table, 176, "VDT");
    EXPECT_EQ(peek(0x2000, 2), (Words{0x2018, 25}));
    EXPECT_EQ(peek(0x2000 + 32, 12), (Words{27, 640, 768, 896, 5, 10, 2, 872, 82, 0, 0, 4}));
    EXPECT_EQ(peek(0x6000 + 16, 3), (Words{0x1005, 0, 128}));

    mark(0, kEnd);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_MESSAGING(st.session()), 0u);
    testing::internal::GetCapturedStdout();
    // Segment table pages 4 to 7; reception FIFO at 0x6400 + 192 (page
    // 403); the nine emission areas, used or not, from page 405.
    EXPECT_EQ(writtenPages(0, kEnd), join({range(4, 8), range(403, 423)}));
    expectTable(4, c.messaging_segment_table, 256, "segment table");
    expectTable(403, c.messaging_fifo_reception, 120, "reception FIFO");
    for (uint32_t ch = 0; ch < 9; ++ch)
        expectTable(405 + 2 * ch, c.messaging_fifo_emission + 120 * ch, 120, "emission FIFO");
    EXPECT_EQ(peek(0x6400 + 192, 4), (Words{0, 29, 0x080, 196})); // buffer 0x7480

    mark(0, kEnd);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_BA(st.session()), 0u);
    testing::internal::GetCapturedStdout();
    // TESTP table at 0x6C00 + 128 (pages 434 to 441), FIFOs from page 442,
    // program at 0x7000 (page 448), its anti-duplication list at page 449.
    EXPECT_EQ(writtenPages(0, kEnd), range(434, 450));
    expectTable(434, c.ba_testp_antidup, 512, "TESTP");
    expectTable(442, c.fifo_ba, 120, "BA FIFO 0");
    expectTable(444, c.fifo_ba + 120, 120, "BA FIFO 1");
    expectTable(446, c.fifo_ba + 240, 120, "BA FIFO 2");
    Words program = {0x23, 0x1234, 1088, 0x23, 0x1234, 1088, 0x10, 100, 0x22};
    program.resize(64, 0);
    EXPECT_EQ(peek(0x7000, 64), program);
    Words antidup = {0x1234, 0, 0, 0};
    antidup.resize(64, 0);
    EXPECT_EQ(peek(0x7040, 64), antidup);
}

TEST_F(BoardImage, WholeInstallWritesEachPageOnce)
{
    Station st;
    st.addVariable(0x0310, 0, 1, 4).msg_channel = 0;
    st.addVariable(0x0120, 1, 2, 8);
    st.addMessage(1, 3, 0x0123, 7);
    attach(st);
    sim_->ok("fipcode reset_counters");
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_FIPCODE_CONF(st.session()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    -> INSTALL_NETWORK_CONF_AND_DATABASE\n"
              "        -> CREATE_NETWORK_CONF                : done\n"
              "        -> CREATE_FRAME_DESCRIPTOR_TABLE      : done\n"
              "        -> CREATE_VARIABLE_DESCRIPTOR_TABLE   : done\n"
              "        -> LOAD_NETWORK_CONF                  : done\n"
              "        -> LOAD_NETWORK_DATABASE              : done\n"
              "    -> INSTALL_MESSAGING\n"
              "        -> CREATE_MESSAGING_SEGMENT_TABLE     : done\n"
              "        -> CREATE_MESSAGING_FIFOS             : done\n"
              "        -> LOAD_MESSAGING                     : done\n"
              "    -> INSTALL_BA\n");
    // 1 + 4 (FDT 256 words) + 4 (VDT 208 words) + 4 + 2 + 18 pages.
    EXPECT_EQ(count("w_phy"), 33u);
    // Value_Ptr of the first configured variable and its descriptor in the chip.
    EXPECT_EQ(peek(25 * 1024 + 16 * 11, 16), imagetest::descriptorOf(st.code().variable_descriptor_table, 11));
    EXPECT_EQ(peek(25 * 1024 + 16 * 11 + 3, 1), (Words{445}));
}

TEST_F(BoardImage, MicrocodeBlocksAreWrittenAndChecked)
{
    Station st;
    attach(st);
    for (uint8_t speed : {1, 2, 4, 0, 3}) {
        st.user().speed = speed;
        sim_->ok("fipcode reset_counters");
        ASSERT_EQ(LOAD_FIPCODE(st.session(), &st.user(), nullptr), 0u) << int(speed);
        const uint8_t *image = speed == 0 ? fipcod6_3_txt : speed == 3 ? fipcod6_5_txt : fipcod6_1_txt;
        const uint16_t blocks = static_cast<uint16_t>(image[0] | image[1] << 8);
        EXPECT_EQ(count("w_phy"), blocks);
        EXPECT_EQ(count("r_phy"), blocks);
        for (uint16_t b = 0; b < blocks; ++b) {
            const uint8_t *block = image + 2 + 130 * b;
            const uint32_t address = (block[0] | block[1] << 8) & ~63u;
            Words expected;
            for (int i = 0; i < 64; ++i) // already in chip order: high byte first
                expected.push_back(static_cast<uint16_t>(block[2 + 2 * i] << 8 | block[3 + 2 * i]));
            ASSERT_EQ(peek(address, 64), expected) << "speed " << int(speed) << " block " << b;
        }
    }
}

TEST_F(BoardImage, MicrocodeReadBackMismatchStopsAtTheBlock)
{
    Station st;
    attach(st);
    sim_->ok("fipcode fault readback");
    sim_->ok("fipcode reset_counters");
    uint16_t block = 0xFFFF;
    EXPECT_EQ(LOAD_FIPCODE(st.session(), &st.user(), &block), 0x30002008u);
    EXPECT_EQ(block, 0);
    EXPECT_EQ(count("w_phy"), 1u);
    sim_->ok("fipcode clear");

    sim_->ok("fipcode fault status r_phy 0x81");
    block = 0xFFFF;
    EXPECT_EQ(LOAD_FIPCODE(st.session(), &st.user(), &block), 0x60000001u);
    EXPECT_EQ(block, 0);
}

TEST_F(BoardImage, FailedNetworkBlockWriteEndsStageOne)
{
    Station st;
    attach(st);
    sim_->ok("fipcode fault status w_phy 0x83");
    sim_->ok("fipcode reset_counters");
    testing::internal::CaptureStdout();
    EXPECT_EQ(INSTALL_FIPCODE_CONF(st.session()), 0x30002004u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("        -> LOAD_NETWORK_CONF                  : error\n"), std::string::npos);
    EXPECT_EQ(out.find("LOAD_NETWORK_DATABASE"), std::string::npos);
    EXPECT_EQ(count("w_phy"), 1u); // the descriptor tables are not loaded
}

TEST_F(BoardImage, FailingWriteInLaterStages)
{
    Station st;
    st.beArbiter(10, 0, 0, 0);
    attach(st);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0u);
    sim_->ok("fipcode fault status w_phy 0x83");
    EXPECT_EQ(LOAD_NETWORK_DATABASE(st.session()), 0x60000003u); // the write's own code
    EXPECT_EQ(INSTALL_MESSAGING(st.session()), 0x30002004u);
    sim_->ok("fipcode clear");
    ASSERT_EQ(INSTALL_MESSAGING(st.session()), 0u);
    sim_->ok("fipcode fault status w_phy 0x83");
    EXPECT_EQ(INSTALL_BA(st.session()), 0x30002004u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("        -> LOAD_MESSAGING                     : error\n"), std::string::npos);
    EXPECT_NE(out.find("        -> LOAD_BA_TESTP_FIFOS                : error\n"), std::string::npos);
    EXPECT_EQ(out.find("CREATE_BA_PROGS"), std::string::npos);
}

TEST_F(BoardImage, ArbiterWithoutProgramsWritesItsTablesOnly)
{
    Station st;
    st.beArbiter(10, 0, 0, 0);
    attach(st);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0u);
    ASSERT_EQ(INSTALL_MESSAGING(st.session()), 0u);
    mark(0, 0x8500 / 64);
    ASSERT_EQ(INSTALL_BA(st.session()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find(": error"), std::string::npos);
    EXPECT_EQ(writtenPages(0, 0x8500 / 64), range(434, 448));
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    EXPECT_EQ(st.code().fip_prog_ba2_addr, 0u);
}

class ShippedStation : public BoardImage, public ::testing::WithParamInterface<const char *> {};

TEST_P(ShippedStation, InstallsItsImage)
{
    const std::string path = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + GetParam();
    FIP_USERCONF *user = xml_to_fipuserconf(path.c_str());
    ASSERT_NE(user, nullptr) << path;
    VARNEX_SESSION *session = createVarnexSession();
    setFipUserConf(session, user);
    setDeviceType(session, 1);
    setDeviceHandle(session, static_cast<uint64_t>(fd_));
    testing::internal::CaptureStdout();
    const uint32_t status = INSTALL_FIPCODE_CONF(session);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0u) << out;
    if (status == 0)
        expectInstalledImage(*getFipCodeConf(session), user->is_arbiter != 0);
    clearVarnexSession(session);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShippedStation,
    ::testing::Values("sta0_worldfip_1M.xml", "sta0_worldfip_2M5.xml", "sta0_worldfip_31K25.xml",
                      "sta0_worldfip_5M.xml", "sta1_worldfip_1M.xml", "sta1_worldfip_2M5.xml",
                      "sta1_worldfip_31K25.xml", "sta1_worldfip_5M.xml", "sta0_file_transfer_1M.xml",
                      "sta0_file_transfer_2M5.xml", "sta0_file_transfer_31K25.xml", "sta0_file_transfer_5M.xml",
                      "sta1_file_transfer_1M.xml", "sta1_file_transfer_2M5.xml", "sta1_file_transfer_31K25.xml",
                      "sta1_file_transfer_5M.xml"));
