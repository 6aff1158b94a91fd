// Loading through a real driver on a simulated board: which pages each stage
// writes and what the chip's memory holds afterwards, the microcode with its
// read-back, and failing page writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FipCodeInstallDetail.h"
#include "KelDeviceAccess.h"
#include "ParseConfFile.h"
#include "fipcode_install_station.h"
#include "support/driver_process.h"
#include "support/sim_control.h"

using imagetest::descriptor;
using imagetest::emission_fifo;
using imagetest::frame;
using imagetest::reception_fifo;
using imagetest::Station;
using Words = std::vector<uint16_t>;

namespace {

// Painted over memory before a stage runs, to show afterwards which pages were written. A page
// written entirely with this same word would pass for untouched.
constexpr uint16_t kMarker = 0xA5C3;

// Connects the library to a simulated board in two ways: the open device is what the code under
// test uses, and the control channel lets the test look into the chip, plant values, count
// operations and inject faults.
class BoardImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Exported before the open, so that the open finds the driver's settings in the
        // environment.
        driver_.export_env();
        fd_ = KDA_OPEN_DEVICE(1, 1);
        ASSERT_GE(fd_, 0) << driver_.output();
        // Made only once the device is open. If the assertion above fails, the test body does not
        // run and this pointer stays null.
        sim_ = std::make_unique<fiptest::SimControl>(driver_.board_dir());
    }
    void TearDown() override
    {
        // Runs after a failed set-up as well, when the handle is still negative and there is
        // nothing to close.
        if (fd_ >= 0)
            KDA_CLOSE_DEVICE(1, fd_);
    }

    // Lends the fixture's open device to the station. The handle is closed in TearDown, so the
    // station must not outlive the test.
    void attach(Station& st) const
    {
        setDeviceType(st.session(), 1);
        setDeviceHandle(st.session(), static_cast<uint64_t>(fd_));
    }

    // Reads chip words through the control channel, not through the library being tested. Address
    // and count are in words, and the answer is a list of hexadecimal numbers.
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
        // One page is 64 words, so a single poke at word 64 * page fills it completely.
        std::string values;
        for (int i = 0; i < 64; ++i)
            values += " " + std::to_string(kMarker);
        for (uint32_t page = first; page < end; ++page)
            sim_->ok("fipcode poke " + std::to_string(64 * page) + values);
    }

    // Pages of [first, end) that no longer hold the marker everywhere.
    std::vector<uint32_t> written_pages(uint32_t first, uint32_t end)
    {
        // One read covers the whole range; page p then begins at word 64 * (p - first) of the
        // result.
        const Words memory = peek(64 * first, 64 * (end - first));
        std::vector<uint32_t> pages;
        for (uint32_t p = first; p < end; ++p) {
            for (uint32_t w = 0; w < 64; ++w) {
                // One differing word is enough, and the inner loop stops there so the page is
                // listed once. The pages come out in ascending order, which the expected lists
                // have to match.
                if (memory[64 * (p - first) + w] != kMarker) {
                    pages.push_back(p);
                    break;
                }
            }
        }
        return pages;
    }

    // The chip words of a host table written from `page`, padded with zeros.
    void expect_table(uint32_t page, const uint16_t* table, uint32_t words, const char* what)
    {
        // Rounds up to whole pages: 176 words become 192 and 120 become 128. The chip is written
        // page by page, so the words after the table are checked to be zero as well.
        const uint32_t padded = (words + 63) / 64 * 64;
        Words expected(table, table + words);
        expected.resize(padded, 0);
        EXPECT_EQ(peek(64 * page, padded), expected) << what;
    }

    uint32_t count(const std::string& command) { return std::stoul(sim_->ok("fipcode count " + command)); }

    // The number counts since the board started, so a test takes it before and after and compares
    // the difference.
    uint32_t board_resets()
    {
        const std::string counts = sim_->ok("plx counts");
        // Skips the seven characters of "resets="; the conversion stops by itself at the first
        // character that is no digit.
        return std::stoul(counts.substr(counts.find("resets=") + 7));
    }

    // Every table of an installed image, at the pages its addresses name.
    void expect_installed_image(const FIPCODE_CONF& c, bool arbiter)
    {
        // The addresses are taken from the network block the chip itself receives, so a table at
        // the wrong page and a wrong entry in the block both show.
        const uint16_t* nc = c.network_conf;
        expect_table(128, nc, 64, "network_conf");
        // The low ten bits count units of 1024 words, which are 16 pages: 0x2018 gives 24, so the
        // table starts at page 384.
        expect_table((nc[0] & 0x3FFu) * 16, c.frame_descritor_table, c.fdt_size, "FDT");
        expect_table(nc[1] * 16u, c.variable_descriptor_table, c.vdt_size, "VDT");
        expect_table(4, c.messaging_segment_table, 256, "segment table");
        const uint32_t var_zone = static_cast<uint32_t>(c.fip_config_var_addr);
        // Word 16 is an offset inside the variable zone: 0x6400 + 192 is word 25792, page 403.
        expect_table((var_zone + nc[16]) / 64, c.messaging_fifo_reception, 120, "reception FIFO");
        // A channel's area is 120 words in two pages of its own, hence the step of 2. All nine are
        // expected, used or not.
        for (uint32_t ch = 0; ch < 9; ++ch)
            expect_table((var_zone + nc[20]) / 64 + 2 * ch, c.messaging_fifo_emission + 120 * ch, 120, "emission FIFO");
        // The tables below exist for an arbiter alone, and the program pointer is followed without
        // a check.
        if (!arbiter)
            return;
        const uint32_t ba_zone = static_cast<uint32_t>(c.fip_config_ba_addr);
        // The table follows the first 128 words of the arbiter zone. With the zone at 0x6C00 that
        // is page 434, and its 512 words fill eight pages up to the queues at offset 640.
        expect_table((ba_zone + 128) / 64, c.ba_testp_antidup, 512, "TESTP");
        for (uint32_t f = 0; f < 3; ++f)
            expect_table((ba_zone + 640) / 64 + 2 * f, c.fifo_ba + 120 * f, 120, "BA FIFO");
        const FIP_BA_APPLICATION_PROG& p = *c.ba_application_prog;
        // An address of 0 stands for a program that is not configured.
        if (c.fip_prog_ba1_addr != 0) {
            const uint32_t page = static_cast<uint32_t>(c.fip_prog_ba1_addr / 64);
            expect_table(page, p.ba_mac1_program, c.ba1_prog_size, "program 1");
            // The list starts on the first page after the program: 23 words of program take one
            // page, so the list is on the next.
            if (c.ba1_antidup_size != 0)
                expect_table(page + (c.ba1_prog_size + 63) / 64, p.ba_mac1_antidup, c.ba1_antidup_size, "list 1");
        }
        if (c.fip_prog_ba2_addr != 0) {
            const uint32_t page = static_cast<uint32_t>(c.fip_prog_ba2_addr / 64);
            expect_table(page, p.ba_mac2_program, c.ba2_prog_size, "program 2");
            if (c.ba2_antidup_size != 0)
                expect_table(page + (c.ba2_prog_size + 63) / 64, p.ba_mac2_antidup, c.ba2_antidup_size, "list 2");
        }
    }

    // Declared first and therefore destroyed last, so the control object goes while the driver
    // process is still there.
    fiptest::DriverProcess driver_;
    std::unique_ptr<fiptest::SimControl> sim_;
    int64_t fd_ = -1;
};

// The end is not included: range(384, 386) is pages 384 and 385.
std::vector<uint32_t> range(uint32_t first, uint32_t end)
{
    std::vector<uint32_t> pages;
    for (uint32_t p = first; p < end; ++p)
        pages.push_back(p);
    return pages;
}

// Puts the lists one after another without sorting, so callers give them in ascending order to
// match written_pages.
std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

// The arbiter station of the image-plan tests: stage by stage, the pages
// written and the chip's words.
TEST_F(BoardImage, StagesWriteTheirPagesOnly)
{
    Station st;
    st.user().t_slot = 2;
    st.be_arbiter(10, 2, 3, 1);
    // The same identifier is sent twice on purpose: both instructions have to share one entry in
    // the anti-duplication list.
    st.set_program(1, {"SEND_ID_DAT(0x1234)", "SEND_ID_DAT(0x1234)", "WAIT_TIME(100)"});
    attach(st);
    constexpr uint32_t kEnd = 0x8500 / 64;  // end of the configuration
    mark(0, kEnd);

    // The stages print their progress; capturing it keeps it out of the test's own output.
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0u);
    testing::internal::GetCapturedStdout();
    // Network block at page 128, FDT (128 words) from page 384, VDT (176
    // words) from page 25 x 16.
    EXPECT_EQ(written_pages(0, kEnd), join({{128}, range(384, 386), range(400, 403)}));
    const FIPCODE_CONF& c = st.code();
    expect_table(128, c.network_conf, 64, "network_conf");
    expect_table(384, c.frame_descritor_table, 128, "FDT");
    expect_table(400, c.variable_descriptor_table, 176, "VDT");
    // Both words count units of 1024: 0x18 is 24 and gives 0x6000 for the frame descriptors, 25
    // gives 0x6400 for the variable descriptors.
    EXPECT_EQ(peek(0x2000, 2), (Words{0x2018, 25}));
    // These are words 32 to 43 of the block. The first, 27, puts the arbiter zone at 27 x 1024 =
    // 0x6C00, and the next three are the offsets of its queues.
    EXPECT_EQ(peek(0x2000 + 32, 12), (Words{27, 640, 768, 896, 5, 10, 2, 872, 82, 0, 0, 4}));
    EXPECT_EQ(peek(0x6000 + 16, 3), (Words{0x1005, 0, 128}));

    // Painting again wipes the tables of stage one in the chip. The next stage builds on the
    // host's copy, so it still works and only its own pages show.
    mark(0, kEnd);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_MESSAGING(st.session()), 0u);
    testing::internal::GetCapturedStdout();
    // Segment table pages 4 to 7; reception FIFO at 0x6400 + 192 (page
    // 403); the nine emission areas, used or not, from page 405.
    EXPECT_EQ(written_pages(0, kEnd), join({range(4, 8), range(403, 423)}));
    expect_table(4, c.messaging_segment_table, 256, "segment table");
    expect_table(403, c.messaging_fifo_reception, 120, "reception FIFO");
    for (uint32_t ch = 0; ch < 9; ++ch)
        expect_table(405 + 2 * ch, c.messaging_fifo_emission + 120 * ch, 120, "emission FIFO");
    // An entry is four words. The buffer is given as unit and offset, 29 x 1024 + 0x080 = 0x7480,
    // and the last word is the offset of the next entry, 192 + 4.
    EXPECT_EQ(peek(0x6400 + 192, 4), (Words{0, 29, 0x080, 196}));  // buffer 0x7480

    mark(0, kEnd);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_BA(st.session()), 0u);
    testing::internal::GetCapturedStdout();
    // TESTP table at 0x6C00 + 128 (pages 434 to 441), FIFOs from page 442,
    // program at 0x7000 (page 448), its anti-duplication list at page 449.
    EXPECT_EQ(written_pages(0, kEnd), range(434, 450));
    expect_table(434, c.ba_testp_antidup, 512, "TESTP");
    expect_table(442, c.fifo_ba, 120, "BA FIFO 0");
    expect_table(444, c.fifo_ba + 120, 120, "BA FIFO 1");
    expect_table(446, c.fifo_ba + 240, 120, "BA FIFO 2");
    // Each send instruction is followed by its identifier and the place of its list entry, counted
    // from the start of the arbiter zone: 0x6C00 + 1088 is 0x7040. Both sends name the same place.
    Words program = {0x23, 0x1234, 1088, 0x23, 0x1234, 1088, 0x10, 100, 0x22};
    program.resize(64, 0);
    EXPECT_EQ(peek(0x7000, 64), program);
    // One entry for the two sends: the identifier and a zero word.
    Words antidup = {0x1234, 0, 0, 0};
    antidup.resize(64, 0);
    EXPECT_EQ(peek(0x7040, 64), antidup);
}

TEST_F(BoardImage, WholeInstallWritesEachPageOnce)
{
    Station st;
    st.add_variable(0x0310, 0, 1, 4).msg_channel = 0;
    st.add_variable(0x0120, 1, 2, 8);
    st.add_message(1, 3, 0x0123, 7);
    attach(st);
    // Reset right before the install, so the count below contains its page writes and nothing from
    // the set-up.
    sim_->ok("fipcode reset_counters");
    testing::internal::CaptureStdout();
    // This station is no arbiter, so the last stage prints its heading and no steps beneath it,
    // and writes no pages.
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
    EXPECT_EQ(peek(25 * 1024 + 16 * 11, 16), imagetest::descriptor_of(st.code().variable_descriptor_table, 11));
    EXPECT_EQ(peek(25 * 1024 + 16 * 11 + 3, 1), (Words{445}));
}

TEST_F(BoardImage, MicrocodeBlocksAreWrittenAndChecked)
{
    Station st;
    attach(st);
    // Speeds 1, 2 and 4 use the same image, 0 and 3 have one each. All run on one board, so each
    // load also has to replace what the one before left.
    for (uint8_t speed : {1, 2, 4, 0, 3}) {
        st.user().speed = speed;
        sim_->ok("fipcode reset_counters");
        ASSERT_EQ(LOAD_FIPCODE(st.session(), &st.user(), nullptr), 0u) << int(speed);
        const uint8_t* image = speed == 0 ? fipcod6_3_txt : speed == 3 ? fipcod6_5_txt : fipcod6_1_txt;
        // The image opens with its number of blocks, low byte first.
        const uint16_t blocks = static_cast<uint16_t>(image[0] | image[1] << 8);
        EXPECT_EQ(count("w_phy"), blocks);
        // As many reads as writes: each block is read back once after it is written.
        EXPECT_EQ(count("r_phy"), blocks);
        for (uint16_t b = 0; b < blocks; ++b) {
            // A block is two bytes of address and 128 of data, after the two bytes of the count:
            // block 1 starts at byte 132.
            const uint8_t* block = image + 2 + 130 * b;
            // Clearing the low six bits gives the first word of the page that holds the address.
            const uint32_t address = (block[0] | block[1] << 8) & ~63u;
            Words expected;
            for (int i = 0; i < 64; ++i)  // already in chip order: high byte first
                expected.push_back(static_cast<uint16_t>(block[2 + 2 * i] << 8 | block[3 + 2 * i]));
            // Memory is examined when the whole load is over, so a later block that overwrote an
            // earlier one would show too.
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
    // A value that no failing block here could have, so the 0 found afterwards must have been
    // stored by the load.
    uint16_t block = 0xFFFF;
    EXPECT_EQ(LOAD_FIPCODE(st.session(), &st.user(), &block), 0x30002008u);
    EXPECT_EQ(block, 0);
    // The load gives up after the first block and writes no further ones.
    EXPECT_EQ(count("w_phy"), 1u);
    sim_->ok("fipcode clear");

    sim_->ok("fipcode fault status r_phy 0x81");
    block = 0xFFFF;
    // A read that fails outright returns its own code, different from the one for data that was
    // read but does not match.
    EXPECT_EQ(LOAD_FIPCODE(st.session(), &st.user(), &block), 0x60000001u);
    EXPECT_EQ(block, 0);
}

TEST_F(BoardImage, FailedNetworkBlockWriteEndsStageOne)
{
    Station st;
    attach(st);
    sim_->ok("fipcode fault status w_phy 0x83");
    sim_->ok("fipcode reset_counters");
    // Taken before the install, because the number also includes resets from before this test's
    // failure.
    const uint32_t resets = board_resets();
    testing::internal::CaptureStdout();
    // The install reports the stage's code, not that of the page write. The loading function
    // called by itself further down passes on the write's code.
    EXPECT_EQ(INSTALL_FIPCODE_CONF(st.session()), 0x30002004u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("        -> LOAD_NETWORK_CONF                  : error\n"), std::string::npos);
    EXPECT_EQ(out.find("LOAD_NETWORK_DATABASE"), std::string::npos);
    EXPECT_EQ(count("w_phy"), 1u);  // the descriptor tables are not loaded
    // The failed network block resets the board exactly once.
    EXPECT_EQ(board_resets(), resets + 1);

    // The descriptor tables' own write failing resets nothing.
    sim_->ok("fipcode clear");
    // The network block has to load properly first, so that the fault set next hits the descriptor
    // tables alone.
    ASSERT_EQ(LOAD_NETWORK_CONF(st.session()), 0u);
    sim_->ok("fipcode fault status w_phy 0x83");
    EXPECT_EQ(LOAD_NETWORK_DATABASE(st.session()), 0x60000003u);
    EXPECT_EQ(board_resets(), resets + 1);
}

TEST_F(BoardImage, FailingWriteInLaterStages)
{
    Station st;
    st.be_arbiter(10, 0, 0, 0);
    attach(st);
    testing::internal::CaptureStdout();
    // Later stages place their tables by the addresses worked out here, so this one has to succeed
    // before faults are injected.
    ASSERT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0u);
    sim_->ok("fipcode fault status w_phy 0x83");
    EXPECT_EQ(LOAD_NETWORK_DATABASE(st.session()), 0x60000003u);  // the write's own code
    EXPECT_EQ(INSTALL_MESSAGING(st.session()), 0x30002004u);
    sim_->ok("fipcode clear");
    // Messaging is repeated without the fault, so the arbiter stage starts from a complete state
    // and its failure is its own.
    ASSERT_EQ(INSTALL_MESSAGING(st.session()), 0u);
    sim_->ok("fipcode fault status w_phy 0x83");
    EXPECT_EQ(INSTALL_BA(st.session()), 0x30002004u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("        -> LOAD_MESSAGING                     : error\n"), std::string::npos);
    EXPECT_NE(out.find("        -> LOAD_BA_TESTP_FIFOS                : error\n"), std::string::npos);
    // When the tables of the arbiter cannot be written, its programs are not even built.
    EXPECT_EQ(out.find("CREATE_BA_PROGS"), std::string::npos);
}

TEST_F(BoardImage, ArbiterWithoutProgramsWritesItsTablesOnly)
{
    Station st;
    st.be_arbiter(10, 0, 0, 0);
    attach(st);
    testing::internal::CaptureStdout();
    ASSERT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0u);
    ASSERT_EQ(INSTALL_MESSAGING(st.session()), 0u);
    // Painted after the first two stages, so the pages found are those of the arbiter stage.
    mark(0, 0x8500 / 64);
    ASSERT_EQ(INSTALL_BA(st.session()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find(": error"), std::string::npos);
    // Fourteen pages: eight for the 512-word table and two for each of the three queues. The pages
    // from 448 on, where a program would begin, stay untouched.
    EXPECT_EQ(written_pages(0, 0x8500 / 64), range(434, 448));
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    EXPECT_EQ(st.code().fip_prog_ba2_addr, 0u);
}

namespace {

// A microcode image of the given blocks (word address, 128 data bytes).
std::vector<uint8_t> microcode_image(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& blocks)
{
    // Builds the layout the loader expects: the count, then address and data of each block, with
    // counts and addresses low byte first. A block's data must be 128 bytes long, which is not
    // checked here.
    std::vector<uint8_t> image = {static_cast<uint8_t>(blocks.size()), static_cast<uint8_t>(blocks.size() >> 8)};
    for (const auto& block : blocks) {
        image.push_back(static_cast<uint8_t>(block.first));
        image.push_back(static_cast<uint8_t>(block.first >> 8));
        image.insert(image.end(), block.second.begin(), block.second.end());
    }
    return image;
}

// Chip words of 128 bytes in chip order (high byte first).
Words chip_words(const std::vector<uint8_t>& bytes)
{
    Words words;
    // The first byte is the high half: 0x11, 0x14 becomes 0x1114. A single byte left at the end
    // would be ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    return words;
}

}  // namespace

// Uses small made-up images to pin down where a block goes and how far the comparison reaches.
TEST_F(BoardImage, MicrocodeBlockPlacementAndLastByteCheck)
{
    Station st;
    attach(st);
    uint16_t index = 0xABCD;
    sim_->ok("fipcode reset_counters");
    EXPECT_EQ(fipimage::load_microcode_image(st.session(), microcode_image({}).data(), &index), 0u);
    EXPECT_EQ(count("w_phy"), 0u);
    // Without blocks there is nothing to report, and the caller's index keeps its value.
    EXPECT_EQ(index, 0xABCD);

    std::vector<uint8_t> data(128);
    // The values wrap at 256, but with a step of 3 all 128 are different, so a byte in the wrong
    // place is noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x11 + 3 * i);
    std::vector<uint8_t> last_differs = data;
    // One bit in the last of the 128 bytes: a comparison that stopped a byte early would miss it.
    last_differs[127] ^= 0x01;
    // Every page read answers `data`: block 1 differs from it in its last byte.
    std::string script = "fipcode script r_phy 0";
    for (uint8_t b : data)
        script += " " + std::to_string(b);
    // Reads now answer these bytes whatever the memory holds, so block 0 matches and block 1 does
    // not, although both were stored correctly.
    sim_->ok(script);
    const std::vector<uint8_t> image = microcode_image({{0x1234, data}, {0x1300, last_differs}, {0x1340, data}});
    EXPECT_EQ(fipimage::load_microcode_image(st.session(), image.data(), &index), 0x30002008u);
    EXPECT_EQ(index, 1);
    // The failing block counts as written, because it is stored before it is checked. Block 2 is
    // not reached.
    EXPECT_EQ(count("w_phy"), 2u);
    EXPECT_EQ(count("r_phy"), 2u);
    EXPECT_EQ(peek(0x1200, 64), chip_words(data));  // word 0x1234 is in page 0x48
    // A write that began at word 0x1234 itself would have run on into this page.
    EXPECT_EQ(peek(0x1240, 64), Words(64, 0));
    EXPECT_EQ(peek(0x1300, 64), chip_words(last_differs));
    EXPECT_EQ(peek(0x1340, 64), Words(64, 0));  // not written
}

// The shipped station 0 at 1 Mbit/s, worked out word by word: after the
// microcode and the three stages the chip's whole memory is this image.
TEST_F(BoardImage, ShippedStationImageWordByWord)
{
    const std::string path = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";
    FIP_USERCONF* user = xml_to_fipuserconf(path.c_str());
    ASSERT_NE(user, nullptr) << path;
    Station st;
    // The station comes with a configuration of its own, which is removed before the parsed one
    // takes its place.
    clearFipUserConf(st.session());
    setFipUserConf(st.session(), user);
    attach(st);
    ASSERT_EQ(LOAD_FIPCODE(st.session(), user, nullptr), 0u);
    testing::internal::CaptureStdout();
    const uint32_t status = INSTALL_FIPCODE_CONF(st.session());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u) << out;
    EXPECT_NE(out.find("    -> INSTALL_BA\n        -> CREATE_TESTP_ANTIDUPLICATION_TABLE : done\n"
                       "        -> CREATE_BA_FIFOS                    : done\n"
                       "        -> LOAD_BA_TESTP_FIFOS                : done\n"
                       "        -> CREATE_BA_PROGS                    : done\n"
                       "        -> LOAD_BA_PROGS                      : done\n"),
              std::string::npos)
        << out;

    // 4 variables, 1 message on channel 0: 10 identifiers, 16 descriptors.
    const FIPCODE_CONF& c = st.code();
    EXPECT_EQ(c.id_number, 10);
    EXPECT_EQ(c.var_number, 15);
    EXPECT_EQ(c.max_id_number, 15);
    EXPECT_EQ(c.id_nbr_par, 3);
    // Sixteen descriptors of 16 words make the 256 of the frame table. Numbers 0 to 14 make 240
    // for the variables, which fill four pages, or 256 words.
    EXPECT_EQ(c.fdt_size, 256u);
    EXPECT_EQ(c.vdt_size, 240u);
    EXPECT_EQ(c.vdt_size_page_mult, 256u);
    EXPECT_EQ(c.ba1_prog_size, 23u);
    EXPECT_EQ(c.ba1_antidup_size, 10u);
    EXPECT_EQ(c.ba2_prog_size, 29u);
    EXPECT_EQ(c.ba2_antidup_size, 10u);
    // The total adds up the two programs and their lists: 23 + 10 + 29 + 10. The 10 is five
    // identifiers of two words each.
    EXPECT_EQ(c.ba_size_total, 72u);
    const uint64_t addresses[12] = {c.fip_config_id_addr,    c.fip_config_var_addr, c.fip_config_ba_addr,
                                    c.fip_prog_ba_addr,      c.fip_prog_ba1_addr,   c.fip_prog_ba2_addr,
                                    c.fip_data_user_addr,    c.msg_buffer_addr,     c.var_data_addr,
                                    c.receive_msg_data_addr, c.send_msg_data_addr,  c.fip_end_config_addr};
    // Each program and each list takes one page of 64 words, so the second program starts 0x80
    // after the first and the user data another 0x80 later.
    const uint64_t expected_addresses[12] = {0x6000, 0x6400, 0x6C00, 0x7000, 0x7000, 0x7080,
                                             0x7100, 0x71C0, 0x7240, 0x7600, 0x85C0, 0x92C0};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(addresses[i], expected_addresses[i]) << "address " << i;

    // All 2048 pages of the chip, zero to begin with. What the steps below do not place has to be
    // zero in the chip too, so a stray write is found anywhere.
    Words memory(0x20000, 0);
    const auto place = [&memory](uint32_t address, const Words& words) {
        std::copy(words.begin(), words.end(), memory.begin() + address);
    };

    // Microcode of the 1 Mbit/s group, as it stands in the image.
    const uint16_t blocks = static_cast<uint16_t>(fipcod6_1_txt[0] | fipcod6_1_txt[1] << 8);
    for (uint16_t b = 0; b < blocks; ++b) {
        const uint8_t* block = fipcod6_1_txt + 2 + 130 * b;
        place((block[0] | block[1] << 8) & ~63u, chip_words(std::vector<uint8_t>(block + 2, block + 130)));
    }

    memory[0x100] = 2;  // segment 0: a variable with message reception, no message to receive

    // Network block. Timer: slot code 0, silence 30, turn-around 30 << 2,
    // speed bits 1. User pages from 0x7100 / 64 = 452; message buffer 0x71C0
    // (PF 28, Pf 448). Arbitrator zone at K-page 27, R = 0 (P 1 >= N 0),
    // optimisation 0: start 8712, election (0 << 9) + 0 + 3.
    Words network = {0x3018, 25,  178, 226, 0x1E79, 452, 454, 453, 125, 1,    4,    1,    0,    0,    0,
                     0,      256, 28,  448, 3,      384, 512, 640, 768, 896,  1024, 1152, 1280, 1408, 0,
                     0,      0,   27,  640, 768,    896, 0,   1,   0,   8712, 3,    0,    0,    4};
    // The block is sent as a full page, so the words after the last listed one are zero.
    network.resize(64, 0);
    place(0x2000, network);

    // Frame descriptors sorted, padded with the 0x9003 descriptor.
    const Words fdt_entries[10] = {frame(0x0000, 0, 0),        frame(0x0001, 0, 224, 960), frame(0x1000, 0, 128),
                                   frame(0x1100, 0, 112),      frame(0x1400, 0, 64),       frame(0x8322, 0, 208, 960),
                                   frame(0x8426, 1, 176, 960), frame(0x8427, 0, 192),      frame(0x9002, 0, 80),
                                   frame(0x9003, 0, 0)};
    // The third value of most entries is the offset of a variable descriptor: 0x0001 has 224,
    // which is 16 x 14, the last one placed below.
    for (uint32_t i = 0; i < 16; ++i)
        place(0x6000 + 16 * i, fdt_entries[i < 10 ? i : 9]);

    // Variable descriptors; value pages from 0x7240 / 64 = 457.
    const Words vdt[12] = {
        descriptor({{0, 0x200}, {1, 3}, {3, 457}, {5, 4}, {9, 0x5007}, {15, 0x1400}}),
        descriptor({{0, 0x100}, {1, 4}, {3, 458}, {5, 0x70}, {9, 0x5005}, {15, 0x1400}}),
        descriptor({{0, 0x200}, {1, 5}, {3, 459}, {5, 4}, {9, 0x5046}, {15, 0x9002}}),
        descriptor({{0, 0x100}, {1, 6}, {3, 460}, {5, 0x70}, {9, 0x5044}, {15, 0x9002}}),
        descriptor({{0, 0x100}, {1, 7}, {3, 461}, {5, 0x70}, {9, 0x500F}, {15, 0x1100}}),
        descriptor({{0, 0x100}, {1, 8}, {3, 462}, {5, 0x70}, {9, 0x5029}, {15, 0x1000}}),
        descriptor({{0, 0x200}, {1, 9}, {3, 463}, {5, 4}, {9, 0x5006}, {15, 0x9003}}),
        descriptor({{0, 0x100}, {1, 10}, {3, 464}, {5, 0x70}, {9, 0x5004}, {15, 0x9003}}),
        // 0x8426 produced, refreshed, emission on channel 0
        descriptor({{0, 0x100}, {1, 11}, {3, 465}, {5, 0x68}, {9, 0x4009}, {15, 0x8426}}),
        // 0x8427 consumed with a promptitude period
        descriptor({{0, 0xA00}, {1, 12}, {3, 466}, {5, 4}, {9, 0x400B}, {10, 960}, {15, 0x8427}}),
        // 0x8322 produced, refreshed, aperiodic requests
        descriptor({{0, 0x100}, {1, 13}, {3, 467}, {5, 0x58}, {9, 0x4009}, {15, 0x8322}}),
        // 0x0001 produced, refreshed
        descriptor({{0, 0x100}, {1, 14}, {3, 468}, {5, 0x48}, {9, 0x4005}, {15, 0x0001}}),
    };
    // The first three descriptors stay zero. The second word of an entry is its own number, 3 + i,
    // and the fourth its value page, 457 + i.
    for (uint32_t i = 0; i < 12; ++i)
        place(0x6400 + 16 * (3 + i), vdt[i]);

    // Messaging: reception buffers from 0x7600, channel 0's from 0x85C0.
    place(0x6400 + 256, reception_fifo(256, 0x7600));
    // Channel 0 is the one in use. The areas of the other eight get no words of their own in the
    // expected memory.
    place(0x6400 + 384, emission_fifo(0, 384, 0x85C0));

    // Arbitrator zone at 0x6C00.
    for (uint16_t i = 0; i < 256; ++i)
        memory[0x6C00 + 128 + 2 * i] = static_cast<uint16_t>(0x1400 + i);
    // Each queue is a ring of 60 entries of two words, the second being the offset of the next
    // entry: in the first queue 640 leads to 642, and the last entry at 758 leads back to 640.
    for (uint16_t f = 0; f < 3; ++f) {
        const uint16_t offset = static_cast<uint16_t>(640 + 128 * f);
        for (uint16_t b = 0; b < 60; ++b)
            memory[0x6C00 + offset + 2 * b + 1] = static_cast<uint16_t>(b == 59 ? offset : offset + 2 * (b + 1));
    }
    // Program 1 at page 448, its list at page 449 (offset 1088); program 2
    // at page 450, its list at page 451 (offset 1216). TESTP: 100000 / 125.
    place(0x7000, {0x23, 0x9003, 1088,   0x23, 0x8426, 1090, 0x23, 0x8427, 1092, 0x23, 0x8322,
                   1094, 0x23,   0x0001, 1096, 0x04,   160,  0x0B, 240,    0x10, 320,  0x22});
    place(0x7080, {0x23, 0x9003, 1216, 0x23,  0x8426, 1218,   0x23, 0x8427, 1220, 0x23, 0x8322, 1222, 0x23, 0x0001,
                   1224, 0x38,   800,  0x501, 0x23,   0x9080, 0,    0x04,   320,  0x0B, 480,    0x10, 640,  0x22});
    // The list has the identifiers in the order of the sends, two words each, so the instructions
    // point to offsets that rise by 2. Both programs send the same five, and each has a copy of
    // its own.
    const Words list = {0x9003, 0, 0x8426, 0, 0x8427, 0, 0x8322, 0, 0x0001, 0};
    place(0x7040, list);
    place(0x70C0, list);

    // Eight reads of 16384 words cover the whole memory and keep each answer to a manageable
    // length.
    constexpr uint32_t kChunk = 0x4000;
    for (uint32_t first = 0; first < 0x20000; first += kChunk) {
        const Words chip = peek(first, kChunk);
        // Stops at the first difference. One misplaced table could otherwise report thousands of
        // words.
        for (uint32_t w = 0; w < kChunk; ++w)
            ASSERT_EQ(chip[w], memory[first + w]) << "word 0x" << std::hex << first + w;
    }
}

// Runs the installation once for each example file, given by name, on the board the base class
// sets up.
class ShippedStation : public BoardImage, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShippedStation, InstallsItsImage)
{
    const std::string path = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + GetParam();
    FIP_USERCONF* user = xml_to_fipuserconf(path.c_str());
    // Checked before the session is created, so leaving here does not leave one behind.
    ASSERT_NE(user, nullptr) << path;
    VARNEX_SESSION* session = createVarnexSession();
    setFipUserConf(session, user);
    setDeviceType(session, 1);
    setDeviceHandle(session, static_cast<uint64_t>(fd_));
    testing::internal::CaptureStdout();
    const uint32_t status = INSTALL_FIPCODE_CONF(session);
    const std::string out = testing::internal::GetCapturedStdout();
    // Not a fatal check, so that the session is cleared below even after a failure. The tables are
    // compared only when the install succeeded.
    EXPECT_EQ(status, 0u) << out;
    if (status == 0)
        expect_installed_image(*getFipCodeConf(session), user->is_arbiter != 0);
    clearVarnexSession(session);
}

// Two stations at four bit rates, for each of two example networks.
INSTANTIATE_TEST_SUITE_P(Files, ShippedStation,
                         ::testing::Values("sta0_worldfip_1M.xml", "sta0_worldfip_2M5.xml", "sta0_worldfip_31K25.xml",
                                           "sta0_worldfip_5M.xml", "sta1_worldfip_1M.xml", "sta1_worldfip_2M5.xml",
                                           "sta1_worldfip_31K25.xml", "sta1_worldfip_5M.xml",
                                           "sta0_file_transfer_1M.xml", "sta0_file_transfer_2M5.xml",
                                           "sta0_file_transfer_31K25.xml", "sta0_file_transfer_5M.xml",
                                           "sta1_file_transfer_1M.xml", "sta1_file_transfer_2M5.xml",
                                           "sta1_file_transfer_31K25.xml", "sta1_file_transfer_5M.xml"));

namespace {

// The pages an installed plan occupies, by the memory map.
std::vector<uint32_t> planned_pages(const FIPCODE_CONF& c, bool arbiter)
{
    const uint16_t* nc = c.network_conf;
    // Rounds words up to pages: 0 gives 0, 64 gives 1 and 65 gives 2. A missing list thus adds no
    // page.
    auto pages = [](uint64_t words) { return static_cast<uint32_t>((words + 63) / 64); };
    const uint32_t var_zone = static_cast<uint32_t>(c.fip_config_var_addr);
    std::vector<std::vector<uint32_t>> parts = {
        range(4, 8),
        {128},
        range(384, 384 + pages(c.fdt_size)),
        range(nc[1] * 16u, nc[1] * 16u + pages(c.vdt_size)),
        range((var_zone + nc[16]) / 64, (var_zone + nc[16]) / 64 + 2),
        range((var_zone + nc[20]) / 64, (var_zone + nc[20]) / 64 + 18),
    };
    if (arbiter) {
        const uint32_t ba_zone = static_cast<uint32_t>(c.fip_config_ba_addr);
        // The 512-word table and the three queues lie directly after one another: 8 + 3 x 2 = 14
        // pages.
        parts.push_back(range((ba_zone + 128) / 64, (ba_zone + 128) / 64 + 14));
        const uint32_t p1 = static_cast<uint32_t>(c.fip_prog_ba1_addr / 64);
        const uint32_t p2 = static_cast<uint32_t>(c.fip_prog_ba2_addr / 64);
        // The program and its list are rounded up separately, because the list begins on a new
        // page.
        if (p1 != 0)
            parts.push_back(range(p1, p1 + pages(c.ba1_prog_size) + pages(c.ba1_antidup_size)));
        if (p2 != 0)
            parts.push_back(range(p2, p2 + pages(c.ba2_prog_size) + pages(c.ba2_antidup_size)));
    }
    std::vector<uint32_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    // Sorted to match what written_pages returns. A page claimed by two tables stays in the list
    // twice, while written_pages names it once, so an overlap in the plan fails the comparison.
    std::sort(all.begin(), all.end());
    return all;
}

// A named recipe for a station. The plain function pointer takes lambdas that capture nothing, and
// the name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct LargeStation {
    const char* name;
    void (*build)(Station&);
};

const LargeStation kLargeStations[] = {
    {"VariablesAndAllChannels",
     [](Station& st) {
         imagetest::add_produced(st, 677);
         // The first variable also gets a message channel, so this case has variables with and
         // without messages as well as all channels sending.
         st.user().variables[0].msg_channel = 0;
         st.user().variables[0].messages_service = 0x03;
         imagetest::add_sent_on_every_channel(st, 8);
     }},
    {"MostIdentifiers", [](Station& st) { imagetest::add_sent_on_every_channel(st, 4089); }},
    {"ArbiterWithMostVariables",
     [](Station& st) {
         // The shortest useful program, so that nearly all the room is left for variables.
         imagetest::arbiter_running(st, {"SEND_ID_DAT(0x0100)", "TESTP()", "NEXT_MACRO()"});
         imagetest::add_produced(st, 1017);
     }},
    {"LongestPrograms", [](Station& st) { imagetest::arbiter_running(st, imagetest::distinct_send_id_dat(6442)); }},
};

class LargeImage : public BoardImage, public ::testing::WithParamInterface<LargeStation> {};

}  // namespace

// The largest plans go into the chip whole, page by page where the memory
// map puts them, and write nothing else.
TEST_P(LargeImage, WritesItsTablesAndNothingElse)
{
    Station st;
    GetParam().build(st);
    attach(st);
    // The whole memory, 2048 pages of 64 words. No microcode is loaded in this test, so the pages
    // outside the plan must keep the marker.
    mark(0, 2048);
    testing::internal::CaptureStdout();
    const uint32_t status = INSTALL_FIPCODE_CONF(st.session());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u) << out;
    const bool arbiter = st.user().is_arbiter != 0;
    // The lists have to be equal, so a planned page left out fails the test just as an extra one
    // does. The contents are compared separately on the next line.
    EXPECT_EQ(written_pages(0, 2048), planned_pages(st.code(), arbiter));
    expect_installed_image(st.code(), arbiter);
}

// Names the cases after their recipes instead of numbering them, so a failure tells which plan it
// concerns.
INSTANTIATE_TEST_SUITE_P(Limits, LargeImage, ::testing::ValuesIn(kLargeStations),
                         [](const ::testing::TestParamInfo<LargeStation>& info) { return std::string(info.param.name); });
