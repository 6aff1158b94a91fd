// Loading without a board: the microcode images compiled in, the checks of
// the LOAD_ routines and the progress lines of the stages when the chip
// cannot be written.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "fipcode_install_station.h"

using imagetest::Station;

namespace {

// A handle whose device record has no driver handle: every page write
// answers 0x30004009 and nothing is sent.
void without_driver(Station& st)
{
    setDeviceHandle(st.session(), UINT64_MAX);
}

// Holds no length: the first two bytes of the image give its block count, and reads must stay
// within that many blocks.
struct Image {
    const char* name;
    const uint8_t* bytes;
};

const Image kImages[] = {{"fipcod6_1", fipcod6_1_txt}, {"fipcod6_3", fipcod6_3_txt}, {"fipcod6_5", fipcod6_5_txt}};

uint16_t le16(const uint8_t* p)
{
    // The shift binds tighter than the OR, and building from bytes avoids alignment and host byte
    // order: 0x40, 0x20 gives 0x2040.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool is_stand_in(const uint8_t* image)
{
    // Bytes 0 and 1 hold the block count, 2 and 3 the address of block 0, and its data starts at
    // byte 4. The count is tested first, so an image with no blocks is not read further. Length 9
    // leaves out the literal's NUL.
    return le16(image) > 0 && std::memcmp(image + 4, "STAND-IN ", 9) == 0;
}

}  // namespace

TEST(MicrocodeImages, StandInsLieBetweenNetworkBlockAndFrameTable)
{
    std::set<uint32_t> pages;
    for (const Image& image : kImages) {
        if (!is_stand_in(image.bytes))
            GTEST_SKIP() << "built with real microcode images";
        const uint16_t blocks = le16(image.bytes);
        EXPECT_GE(blocks, 8) << image.name;
        EXPECT_LE(blocks, 64) << image.name;
        for (uint16_t b = 0; b < blocks; ++b) {
            // A record takes 130 bytes, 2 for the address and 128 for 64 words of data, so block 1
            // starts at byte 132.
            const uint16_t address = le16(image.bytes + 2 + 130 * b);
            EXPECT_EQ(address % 64, 0) << image.name << " block " << b;
            // The first page, 0x2000 to 0x203F, is excluded, so the lowest aligned address
            // accepted is 0x2040 and the highest 0x5FC0.
            EXPECT_GT(address, 0x2000 + 63) << image.name << " block " << b;
            EXPECT_LT(address, 0x6000) << image.name << " block " << b;
            // Page numbers go into a set, so a page used twice, within an image or across images,
            // would leave fewer than 60 entries.
            pages.insert(address / 64u);
        }
    }
    // Each group has its own pages (24 + 16 + 20 blocks).
    EXPECT_EQ(pages.size(), 60u);
    EXPECT_NE(std::memcmp(fipcod6_1_txt + 4, fipcod6_3_txt + 4, 128), 0);
    // Bytes 40 to 129 still lie inside the data of block 0, which ends at byte 131.
    EXPECT_NE(std::memcmp(fipcod6_3_txt + 40, fipcod6_5_txt + 40, 90), 0);
}

TEST(MicrocodeLoad, NeedsTheConfiguration)
{
    Station st;
    uint16_t block = 0xABCD;
    // The missing configuration is reported without touching the block number, which keeps its
    // marker value.
    EXPECT_EQ(LOAD_FIPCODE(st.session(), nullptr, &block), 0x30003000u);
    EXPECT_EQ(block, 0xABCD);
}

TEST(MicrocodeLoad, FailingWriteNamesTheFirstBlock)
{
    Station st;
    without_driver(st);
    uint16_t block = 0xABCD;
    EXPECT_EQ(LOAD_FIPCODE(st.session(), &st.user(), &block), 0x30004009u);
    // The marker 0xABCD shows that 0 was really stored as the index of the failing block. The next
    // call shows that the index pointer may be null.
    EXPECT_EQ(block, 0);
    EXPECT_EQ(LOAD_FIPCODE(st.session(), &st.user(), nullptr), 0x30004009u);
}

TEST(LoadChecks, TablesMustBeBuilt)
{
    Station st;
    without_driver(st);
    // With this handle a write would answer 0x30004009, so 0x30005001 shows that the table check
    // comes before the write.
    EXPECT_EQ(LOAD_NETWORK_CONF(st.session()), 0x30005001u);
    EXPECT_EQ(LOAD_NETWORK_DATABASE(st.session()), 0x30005001u);
    EXPECT_EQ(LOAD_MESSAGING(st.session()), 0x30005001u);
    EXPECT_EQ(LOAD_BA_TESTP_FIFOS(st.session()), 0x30005001u);
    EXPECT_EQ(LOAD_NETWORK_CONF(nullptr), 0x30005001u);
    EXPECT_EQ(LOAD_BA_PROGS(nullptr), 0x30005001u);

    st.be_arbiter(10, 0, 0, 0);
    st.set_program(1, {"WAIT_TIME(1)"});
    // This step sizes the programs but does not compile them, so the loader still finds nothing to
    // send.
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(LOAD_BA_PROGS(st.session()), 0x30005001u);  // not compiled
}

TEST(LoadChecks, FailingWritesGiveEachLoaderItsCode)
{
    Station st;
    st.be_arbiter(10, 0, 0, 0);
    st.set_program(1, {"WAIT_TIME(1)"});
    // The tables are built first, so the loaders get past their table checks and reach the failing
    // write.
    ASSERT_EQ(st.create_all(), 0u);
    without_driver(st);
    EXPECT_EQ(LOAD_NETWORK_CONF(st.session()), 0x30002004u);
    EXPECT_EQ(LOAD_NETWORK_DATABASE(st.session()), 0x30004009u);  // the write's own code
    EXPECT_EQ(LOAD_MESSAGING(st.session()), 0x30002004u);
    EXPECT_EQ(LOAD_BA_TESTP_FIFOS(st.session()), 0x30002004u);
    EXPECT_EQ(LOAD_BA_PROGS(st.session()), 0x30002004u);
}

TEST(StageLines, FailedNetworkBlockWriteEndsStageOne)
{
    Station st;
    without_driver(st);
    testing::internal::CaptureStdout();
    // The CREATE_ steps fill memory and succeed without a driver. The first load fails, and no
    // line for a later load or stage may follow.
    EXPECT_EQ(INSTALL_FIPCODE_CONF(st.session()), 0x30002004u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    -> INSTALL_NETWORK_CONF_AND_DATABASE\n"
              "        -> CREATE_NETWORK_CONF                : done\n"
              "        -> CREATE_FRAME_DESCRIPTOR_TABLE      : done\n"
              "        -> CREATE_VARIABLE_DESCRIPTOR_TABLE   : done\n"
              "        -> LOAD_NETWORK_CONF                  : error\n");
}

TEST(StageLines, BadFrameTypeStopsBeforeAnythingIsBuilt)
{
    Station st;
    without_driver(st);
    st.user().frame_type = 3;
    testing::internal::CaptureStdout();
    // Called directly, the routine prints no stage heading; the heading in the previous test comes
    // from INSTALL_FIPCODE_CONF.
    EXPECT_EQ(INSTALL_NETWORK_CONF_AND_DATABASE(st.session()), 0x3000200Du);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "        -> CREATE_NETWORK_CONF                : error\n");
    EXPECT_EQ(st.code().frame_descritor_table, nullptr);
}

TEST(StageLines, MessagingAndArbitratorStages)
{
    Station st;
    st.be_arbiter(10, 0, 0, 0);
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    ASSERT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0u);
    ASSERT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0u);
    without_driver(st);
    testing::internal::CaptureStdout();
    EXPECT_EQ(INSTALL_MESSAGING(st.session()), 0x30002004u);
    // The arbitrator stage runs although messaging has just failed, because it needs none of that
    // stage's results. It ends at its first load, so no program line appears.
    EXPECT_EQ(INSTALL_BA(st.session()), 0x30002004u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "        -> CREATE_MESSAGING_SEGMENT_TABLE     : done\n"
              "        -> CREATE_MESSAGING_FIFOS             : done\n"
              "        -> LOAD_MESSAGING                     : error\n"
              "        -> CREATE_TESTP_ANTIDUPLICATION_TABLE : done\n"
              "        -> CREATE_BA_FIFOS                    : done\n"
              "        -> LOAD_BA_TESTP_FIFOS                : error\n");
}
