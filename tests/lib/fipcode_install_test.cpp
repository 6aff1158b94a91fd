// Image plans of small stations, every word and address (no board: the
// CREATE_ routines only fill FIPCODE_CONF), and the memory map's sizes,
// limits and failures.
#include <gtest/gtest.h>

#include <vector>

#include "fipcode_install_station.h"

using imagetest::descriptor;
using imagetest::descriptor_of;
using imagetest::emission_fifo;
using imagetest::frame;
using imagetest::reception_fifo;
using imagetest::Station;
using imagetest::words;
using Words = std::vector<uint16_t>;

namespace {

// Timing of the small stations: 1 Mbit/s, slot code 2, silence 10,
// turn-around 3, WorldFIP frames.
void small_station_timing(Station& st)
{
    st.user().t_slot = 2;
    st.user().silence = 10;
    st.user().turn_around = 3;
    st.user().frame_type = 1;
}

// network_conf words 0 to 31 that do not depend on the arbitrator.
Words network_head(uint16_t base0, uint16_t base1, uint16_t first_time, uint16_t last_time, uint16_t page_user,
                   uint16_t rec_offset, uint16_t buffer_pf, uint16_t buffer_pfl)
{
    // Words not set below are expected to be 0: 12 to 15 and 29 to 31.
    Words w(32, 0);
    w[0] = base0;
    w[1] = base1;
    w[2] = first_time;
    w[3] = last_time;
    w[4] = 0x8A0D;  // t_slot 2 << 14 | 10 << 8 | 3 << 2 | speed bits 1
    // The user area has three consecutive pages, and word 6 takes the third while word 7 takes the
    // second.
    w[5] = page_user;
    w[6] = static_cast<uint16_t>(page_user + 2);
    w[7] = static_cast<uint16_t>(page_user + 1);
    // The slot value that belongs to slot code 2 at 1 Mbit/s.
    w[8] = 1250;
    w[9] = 1;
    w[10] = 4;
    w[11] = 1;
    w[16] = rec_offset;
    // FIFO offsets count words from the start of the variable table. The reception FIFO comes
    // first, right after the table rounded up to whole pages.
    w[17] = buffer_pf;
    // The message buffer address is split in two: 0x6CC0 gives 27 blocks of 1024 words and an
    // offset of 192.
    w[18] = buffer_pfl;
    w[19] = 3;
    for (int c = 0; c < 9; ++c)
        w[20 + c] = static_cast<uint16_t>(rec_offset + 128 * (c + 1));
    return w;
}

// The fixed variable descriptors 3 to 10 of a station whose reserved
// identifiers are built on S, with value pages from `first_page`.
void expect_fixed_variables(const uint16_t* vdt, uint16_t s, uint16_t first_page)
{
    // Descriptors 0 to 2 stay empty, so the fixed ones start at index 3. In those, word 1 repeats
    // the index, word 3 is the value page and word 15 the identifier.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(descriptor_of(vdt, i), Words(16, 0)) << "VDT " << i;
    const Words expected[8] = {
        descriptor({{0, 0x200}, {1, 3}, {3, first_page}, {5, 4}, {9, 0x5007}, {15, 0x1400}}),
        descriptor(
            {{0, 0x100}, {1, 4}, {3, uint16_t(first_page + 1)}, {5, 0x70}, {9, 0x5005}, {15, uint16_t(s + 0x1400)}}),
        descriptor({{0, 0x200}, {1, 5}, {3, uint16_t(first_page + 2)}, {5, 4}, {9, 0x5046}, {15, 0x9002}}),
        descriptor({{0, 0x100}, {1, 6}, {3, uint16_t(first_page + 3)}, {5, 0x70}, {9, 0x5044}, {15, 0x9002}}),
        descriptor(
            {{0, 0x100}, {1, 7}, {3, uint16_t(first_page + 4)}, {5, 0x70}, {9, 0x500F}, {15, uint16_t(s + 0x1100)}}),
        descriptor(
            {{0, 0x100}, {1, 8}, {3, uint16_t(first_page + 5)}, {5, 0x70}, {9, 0x5029}, {15, uint16_t(s + 0x1000)}}),
        descriptor({{0, 0x200}, {1, 9}, {3, uint16_t(first_page + 6)}, {5, 4}, {9, 0x5006}, {15, 0x9003}}),
        descriptor({{0, 0x100}, {1, 10}, {3, uint16_t(first_page + 7)}, {5, 0x70}, {9, 0x5004}, {15, 0x9003}}),
    };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(descriptor_of(vdt, 3 + i), expected[i]) << "VDT " << 3 + i;
}

}  // namespace

// A station that is not the arbiter, with no variables and no messages.
TEST(ImagePlan, StationWithoutVariablesOrMessages)
{
    Station st;
    small_station_timing(st);
    ASSERT_EQ(st.create_all(), 0u);
    const FIPCODE_CONF& c = st.code();

    // Six identifiers come from the station itself. The eleven variable descriptors are three
    // empty ones and eight fixed ones.
    EXPECT_EQ(c.id_number, 6);
    EXPECT_EQ(c.var_number, 11);
    // The table is sized to a power of two above the count: 6 identifiers give a highest index of
    // 7, hence 8 descriptors of 16 words, 128 in all.
    EXPECT_EQ(c.max_id_number, 7);
    EXPECT_EQ(c.max_fdt_length, 128);
    EXPECT_EQ(c.id_nbr_par, 2);
    EXPECT_EQ(c.vdt_size, 176u);
    // 176 words take 2.75 pages of 64, so three whole pages are reserved.
    EXPECT_EQ(c.vdt_size_page_mult, 192u);
    EXPECT_EQ(c.fdt_size, 128u);
    EXPECT_EQ(c.ba_size_total + c.ba1_prog_size + c.ba1_antidup_size + c.ba2_prog_size + c.ba2_antidup_size, 0u);
    for (uint8_t flag : c.fifo_emission_required)
        EXPECT_EQ(flag, 0);

    EXPECT_EQ(c.fip_config_id_addr, 0x6000u);
    // The frame table needs 128 words, but the variable table starts on the next multiple of 0x400
    // after 0x6000.
    EXPECT_EQ(c.fip_config_var_addr, 0x6400u);
    EXPECT_EQ(c.fip_config_ba_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba1_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba2_addr, 0u);
    // 192 words of variable table and ten FIFO slots of 128 words end at 0x6400 + 1472 = 0x69C0,
    // which is rounded up to the next multiple of 0x400.
    EXPECT_EQ(c.fip_data_user_addr, 0x6C00u);
    // Three user pages, 0xC0 words, separate this from the user data address.
    EXPECT_EQ(c.msg_buffer_addr, 0x6CC0u);
    EXPECT_EQ(c.var_data_addr, 0x6D40u);
    // One value page is reserved per variable descriptor, the empty ones included: 11 x 64 = 0x2C0
    // words after 0x6D40.
    EXPECT_EQ(c.receive_msg_data_addr, 0x7000u);
    // Thirty reception buffers of 133 words need 3990 words, which take 63 pages or 0xFC0 words.
    EXPECT_EQ(c.send_msg_data_addr, 0x7FC0u);
    // Even with no emission channel the end lies three pages beyond the emission start.
    EXPECT_EQ(c.fip_end_config_addr, 0x8080u);

    // Word 0 holds id_nbr_par in its top four bits and 0x6000 / 1024 = 24 below them. Word 1 is
    // 0x6400 / 1024 = 25, and 432 is 0x6C00 / 64.
    Words network = network_head(0x2018, 25, 0, 0, 432, 192, 27, 192);
    // Words 32 to 63 are zero because the station is not the arbiter.
    network.resize(64, 0);
    EXPECT_EQ(words(c.network_conf, 0, 64), network);

    // Reserved identifiers on the station's own number 5, sorted, padded
    // with copies of the last descriptor.
    const uint16_t* fdt = c.frame_descritor_table;
    // A nonzero pointer is the word offset of a variable descriptor, 16 times its index: 0x1005
    // points to 128, descriptor 8, and 0x1405 to 64, descriptor 4.
    const Words fdt_expected[8] = {frame(0x0000, 0, 0),  frame(0x1005, 0, 128), frame(0x1105, 0, 112),
                                   frame(0x1405, 0, 64), frame(0x9002, 0, 80),  frame(0x9003, 0, 0),
                                   frame(0x9003, 0, 0),  frame(0x9003, 0, 0)};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(descriptor_of(fdt, i), fdt_expected[i]) << "FDT " << i;

    expect_fixed_variables(c.variable_descriptor_table, 5, 0x6D40 / 64);

    EXPECT_EQ(words(c.messaging_segment_table, 0, 256), Words(256, 0));
    const Words reception = reception_fifo(192, 0x7000);
    EXPECT_EQ(words(c.messaging_fifo_reception, 0, 120), reception);
    // Block 1 uses the buffer at 0x7000 + 133 = 0x7085, split into 28 and 133, and links to block
    // 2 at 192 + 4 x 2 = 200.
    EXPECT_EQ(reception[4 * 1 + 1], 28);
    EXPECT_EQ(reception[4 * 1 + 2], 133);
    EXPECT_EQ(reception[4 * 1 + 3], 200);
    EXPECT_EQ(reception[4 * 29 + 3], 192);
    // The emission area has room for nine channels even when none is in use; unused channels read
    // as zero.
    EXPECT_EQ(words(c.messaging_fifo_emission, 0, 9 * 120), Words(9 * 120, 0));

    EXPECT_EQ(c.ba_testp_antidup, nullptr);
    EXPECT_EQ(c.fifo_ba, nullptr);
    EXPECT_EQ(c.ba_application_prog, nullptr);
}

// The same station as the bus arbitrator with one program.
TEST(ImagePlan, ArbiterWithOneProgram)
{
    Station st;
    small_station_timing(st);
    st.be_arbiter(10, 2, 3, 1);
    st.set_program(1, {"SEND_ID_DAT(0x1234)", "SEND_ID_DAT(0x1234)", "WAIT_TIME(100)"});
    ASSERT_EQ(st.create_all(), 0u);
    const FIPCODE_CONF& c = st.code();

    // Each SEND_ID_DAT takes three words, WAIT_TIME two and the closing 0x22 one: 3 + 3 + 2 + 1 =
    // 9.
    EXPECT_EQ(c.ba1_prog_size, 9u);
    // Two words are reserved per SEND_ID_DAT, before it is known that both name the same
    // identifier.
    EXPECT_EQ(c.ba1_antidup_size, 4u);
    EXPECT_EQ(c.ba2_prog_size, 0u);
    EXPECT_EQ(c.ba2_antidup_size, 0u);
    EXPECT_EQ(c.ba_size_total, 13u);

    EXPECT_EQ(c.fip_config_id_addr, 0x6000u);
    EXPECT_EQ(c.fip_config_var_addr, 0x6400u);
    EXPECT_EQ(c.fip_config_ba_addr, 0x6C00u);
    // The programs start 1024 words into the arbitrator zone, after its tables; the last FIFO
    // slot, at offset 896, ends there.
    EXPECT_EQ(c.fip_prog_ba_addr, 0x7000u);
    EXPECT_EQ(c.fip_prog_ba1_addr, 0x7000u);
    EXPECT_EQ(c.fip_prog_ba2_addr, 0u);
    // Program and antiduplication table start on separate pages, so 13 words still take two pages
    // from 0x7000.
    EXPECT_EQ(c.fip_data_user_addr, 0x7080u);
    EXPECT_EQ(c.msg_buffer_addr, 0x7140u);
    EXPECT_EQ(c.var_data_addr, 0x71C0u);
    EXPECT_EQ(c.receive_msg_data_addr, 0x7480u);
    EXPECT_EQ(c.send_msg_data_addr, 0x8440u);
    EXPECT_EQ(c.fip_end_config_addr, 0x8500u);

    // The addresses have moved with the arbitrator zone: 0x7080 / 64 = 450, and 0x7140 splits into
    // 28 and 320.
    Words network = network_head(0x2018, 25, 0, 0, 450, 192, 28, 320);
    // P 10, N 5 (R 5), Q 2, Pm 3, optimisation 1.
    network.insert(network.end(), {27, 640, 768, 896, 5, 10, 2, 872, 82, 0, 0, 4});
    // The inserted words start at 32 with the zone base 0x6C00 / 1024 = 27 and the three FIFO
    // offsets; the election values begin at word 36.
    network.resize(64, 0);
    EXPECT_EQ(words(c.network_conf, 0, 64), network);

    EXPECT_EQ(descriptor_of(c.frame_descritor_table, 1), frame(0x1005, 0, 128));
    expect_fixed_variables(c.variable_descriptor_table, 5, 0x71C0 / 64);

    const FIP_BA_APPLICATION_PROG& prog = *c.ba_application_prog;
    // 1088 is the offset of the antiduplication entry from the arbitrator zone: 0x7040 - 0x6C00 =
    // 0x440. Both sends carry the same value, so they share one entry.
    EXPECT_EQ(words(prog.ba_mac1_program, 0, 9), (Words{0x23, 0x1234, 1088, 0x23, 0x1234, 1088, 0x10, 100, 0x22}));
    // One entry is filled for the repeated identifier; the two words reserved for the second send
    // stay zero.
    EXPECT_EQ(words(prog.ba_mac1_antidup, 0, 4), (Words{0x1234, 0, 0, 0}));
    EXPECT_EQ(prog.ba_mac2_program, nullptr);
    EXPECT_EQ(prog.ba_mac2_antidup, nullptr);

    for (uint16_t i = 0; i < 256; ++i) {
        // One pair of words per possible subscriber number, identifier first, which makes 512
        // words before the FIFOs.
        ASSERT_EQ(c.ba_testp_antidup[2 * i], 0x1400 + i);
        ASSERT_EQ(c.ba_testp_antidup[2 * i + 1], 0);
    }
    for (uint16_t f = 0; f < 3; ++f) {
        const uint16_t offset = static_cast<uint16_t>(640 + 128 * f);
        for (uint16_t b = 0; b < 60; ++b) {
            ASSERT_EQ(c.fifo_ba[120 * f + 2 * b], 0);
            // Sixty blocks of two words form a ring: block 0 of the first FIFO links to 642 and
            // block 59 back to 640.
            ASSERT_EQ(c.fifo_ba[120 * f + 2 * b + 1], b == 59 ? offset : offset + 2 * (b + 1)) << f << " " << b;
        }
    }
    EXPECT_EQ(words(c.messaging_fifo_reception, 0, 120), reception_fifo(192, 0x7480));
}

// A produced variable with messaging on channel 0, a consumed time
// variable and a message sent on channel 3.
TEST(ImagePlan, VariablesAndMessage)
{
    Station st;
    small_station_timing(st);
    // The fields of a are set before the next add_variable call, which may move the array and
    // leave this reference dangling.
    FIP_USERVAR& a = st.add_variable(0x0310, 0, 1, 4);
    // Chosen above 0x3FFF: the frame descriptor below must hold 0x3FFF, so the period is capped
    // and not masked, which would give 0x1000.
    a.refreshment_period = 0x5000;
    a.msg_channel = 0;
    a.messages_service = 0x03;
    FIP_USERVAR& b = st.add_variable(0x0120, 1, 2, 8);
    b.promptitude_period = 100;
    st.add_message(1, 3, 0x0123, 7);
    ASSERT_EQ(st.create_all(), 0u);
    const FIPCODE_CONF& c = st.code();

    // Six own identifiers, two variables and one message make 9, which no longer fits 8
    // descriptors, so the table grows to 16.
    EXPECT_EQ(c.id_number, 9);
    EXPECT_EQ(c.var_number, 13);
    EXPECT_EQ(c.max_id_number, 15);
    EXPECT_EQ(c.max_fdt_length, 256);
    EXPECT_EQ(c.id_nbr_par, 3);
    EXPECT_EQ(c.vdt_size, 208u);
    EXPECT_EQ(c.vdt_size_page_mult, 256u);
    EXPECT_EQ(c.fdt_size, 256u);
    // Channel 0 is requested by the variable's msg_channel and channel 3 by the message. The
    // second variable keeps 0xFFFF and requests none.
    const uint8_t flags[9] = {1, 0, 0, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(c.fifo_emission_required[i], flags[i]) << i;

    EXPECT_EQ(c.fip_config_id_addr, 0x6000u);
    EXPECT_EQ(c.fip_config_var_addr, 0x6400u);
    EXPECT_EQ(c.fip_config_ba_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba1_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba2_addr, 0u);
    EXPECT_EQ(c.fip_data_user_addr, 0x6C00u);
    EXPECT_EQ(c.msg_buffer_addr, 0x6CC0u);
    EXPECT_EQ(c.var_data_addr, 0x6D40u);
    // Thirteen value pages of 64 words take 0x340 words after 0x6D40.
    EXPECT_EQ(c.receive_msg_data_addr, 0x7080u);
    EXPECT_EQ(c.send_msg_data_addr, 0x8040u);
    // Two channels need 48 x 133 = 6384 words, or 100 pages, and the end lies two pages after
    // them: 0x8040 + 102 x 64.
    EXPECT_EQ(c.fip_end_config_addr, 0x99C0u);

    // Time variables at VDT 11 and 12: 16 x 11 + 2 and 16 x 12 + 2.
    Words network = network_head(0x3018, 25, 178, 194, 432, 256, 27, 192);
    network.resize(64, 0);
    EXPECT_EQ(words(c.network_conf, 0, 64), network);

    const uint16_t* fdt = c.frame_descritor_table;
    // Descriptors are sorted by identifier, not by order of entry, so 0x0120 comes before 0x0310
    // although it was added later. Their pointers 192 and 176 still name variable descriptors 12
    // and 11, in order of entry.
    const Words fdt_expected[9] = {
        frame(0x0000, 0, 0),   frame(0x0120, 0, 192), frame(0x0123, 0, 16, 0, 3), frame(0x0310, 1, 176, 0x3FFF, 0),
        frame(0x1005, 0, 128), frame(0x1105, 0, 112), frame(0x1405, 0, 64),       frame(0x9002, 0, 80),
        frame(0x9003, 0, 0)};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(descriptor_of(fdt, i), fdt_expected[i]) << "FDT " << i;
    // The free places up to the table size repeat the last descriptor, so the table stays in
    // ascending order.
    for (int i = 9; i < 16; ++i)
        EXPECT_EQ(descriptor_of(fdt, i), frame(0x9003, 0, 0)) << "FDT " << i;

    const uint16_t* vdt = c.variable_descriptor_table;
    expect_fixed_variables(vdt, 5, 437);
    // User variables follow the fixed descriptors, and so do their pages: 437 + 8 = 445.
    EXPECT_EQ(descriptor_of(vdt, 11),
              descriptor({{0, 0x100}, {1, 11}, {3, 445}, {5, 0x68}, {9, 0x4005}, {15, 0x0310}}));
    EXPECT_EQ(descriptor_of(vdt, 12),
              descriptor({{0, 0xA00}, {1, 12}, {3, 446}, {5, 4}, {9, 0x400B}, {10, 100}, {11, 138}, {15, 0x0120}}));

    Words segments(256, 0);
    segments[0] = 2;  // no message to receive, a variable with message reception
    EXPECT_EQ(words(c.messaging_segment_table, 0, 256), segments);

    EXPECT_EQ(words(c.messaging_fifo_reception, 0, 120), reception_fifo(256, 0x7080));
    EXPECT_EQ(words(c.messaging_fifo_emission, 0, 120), emission_fifo(0, 384, 0x8040));
    // Emission buffers are handed out to the requested channels without gaps, so channel 3 takes
    // the second set of 24. Its FIFO offset still follows from the channel number: 256 + 128 x 4 =
    // 768.
    EXPECT_EQ(words(c.messaging_fifo_emission, 3 * 120, 120), emission_fifo(3, 768, 0x8040 + 24 * 133));
    for (int ch : {1, 2, 4, 5, 6, 7, 8})
        EXPECT_EQ(words(c.messaging_fifo_emission, 120 * ch, 120), Words(120, 0)) << ch;
}

TEST(ImagePlan, EmissionBuffersOfALoneChannelFollowTheReceptionBuffers)
{
    // Reception buffers from 0x7000 with the reception FIFO at offset 192:
    // channel 3 alone takes 24 buffers from 0x7FC0.
    Station st;
    st.add_message(1, 3, 0x0123, 0);
    // The messaging segment table is left out: the FIFOs need the addresses from the three steps
    // here and not that table.
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    ASSERT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0u);
    ASSERT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0u);
    ASSERT_EQ(st.code().receive_msg_data_addr, 0x7000u);
    ASSERT_EQ(CREATE_MESSAGING_FIFOS(st.session()), 0u);
    const FIPCODE_CONF& c = st.code();
    EXPECT_EQ(c.send_msg_data_addr, 0x7FC0u);
    // 24 x 133 = 3192 words take 50 pages; with two more the end is 0x7FC0 + 52 x 64.
    EXPECT_EQ(c.fip_end_config_addr, 0x8CC0u);
    const uint16_t* area = c.messaging_fifo_emission + 3 * 120;
    EXPECT_EQ(area[3], 0x300);
    EXPECT_EQ(area[5 * 23 + 3], 0x317);
    EXPECT_EQ(area[4], 709);
    // The last block closes the ring at the channel's own FIFO offset, 192 + 128 x 4.
    EXPECT_EQ(area[5 * 23 + 4], 704);
    EXPECT_EQ(words(area, 0, 120), emission_fifo(3, 704, 0x7FC0));
}

TEST(ImagePlan, SegmentTableFromMessagesToReceive)
{
    Station st;
    st.add_variable(0x0200, 1, 0, 2).messages_service = 0x01;
    st.add_message(0, 0, 0x0456, 5);
    // No network block is built first, because this table depends on the configured messages and
    // variables and not on computed sizes.
    ASSERT_EQ(CREATE_MESSAGING_SEGMENT_TABLE(st.session()), 0u);
    Words expected(256, 0);
    // The destination segment of the message to receive is the index. Entry 0 stays zero although
    // the variable has a message service.
    expected[5] = 2;
    EXPECT_EQ(words(st.code().messaging_segment_table, 0, 256), expected);
}

// ---- Sizes of the frame descriptor table ----------------------------------

struct IdentifierCase {
    // Messages added to the station's six own identifiers, so 2 messages mean 8 identifiers.
    uint16_t messages;
    uint16_t id_nbr_par;
    uint16_t max_id_number;
    uint32_t fdt_size;
    uint16_t base0;
    uint16_t base1;
    // The variable table moves with the frame table: 0x6000 + 32768 words = 0xE000, and base1 is
    // that address / 1024 = 56.
    uint64_t var_addr;
};

class IdentifierCount : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierCount, SizesTheFrameDescriptorTable)
{
    const IdentifierCase& k = GetParam();
    Station st;
    for (uint16_t i = 0; i < k.messages; ++i)
        st.add_message(1, 1, static_cast<uint16_t>(0x2000 + i), 0);
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    const FIPCODE_CONF& c = st.code();
    EXPECT_EQ(c.id_number, 6 + k.messages);
    EXPECT_EQ(c.id_nbr_par, k.id_nbr_par);
    EXPECT_EQ(c.max_id_number, k.max_id_number);
    EXPECT_EQ(c.fdt_size, k.fdt_size);
    // The field has 16 bits, so the largest table, 65536 words, is expected to read 0 here.
    EXPECT_EQ(c.max_fdt_length, static_cast<uint16_t>(k.fdt_size));
    EXPECT_EQ(c.network_conf[0], k.base0);
    EXPECT_EQ(c.network_conf[1], k.base1);
    EXPECT_EQ(c.fip_config_var_addr, k.var_addr);
}

// The cases lie on both sides of the powers of two: 7 identifiers keep a table of 8 and 8 need 16,
// while 2047 keep 2048 and 2048 need 4096. At 4095 identifiers the largest table is still
// accepted.
INSTANTIATE_TEST_SUITE_P(Counts, IdentifierCount,
                         ::testing::Values(IdentifierCase{0, 2, 7, 128, 0x2018, 25, 0x6400},   // 6
                                           IdentifierCase{1, 2, 7, 128, 0x2018, 25, 0x6400},   // 7
                                           IdentifierCase{2, 3, 15, 256, 0x3018, 25, 0x6400},  // 8
                                           IdentifierCase{2041, 10, 2047, 32768, 0xA018, 56, 0xE000},
                                           IdentifierCase{2042, 11, 4095, 65536, 0xB018, 88, 0x16000},
                                           IdentifierCase{4089, 11, 4095, 65536, 0xB018, 88, 0x16000}));

TEST(IdentifierCount, MoreThan4095Refused)
{
    Station st;
    for (uint16_t i = 0; i < 4090; ++i)  // 4096 identifiers
        st.add_message(1, 2, static_cast<uint16_t>(0x2000 + i), 0);
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x3000200Au);
}

TEST(IdentifierCount, CountDoesNotWrapAt16Bits)
{
    // 65530 variables and 6 fixed descriptors would wrap to 0 in 16 bits.
    Station st;
    // No array is needed behind this count, because the sizes are computed from the counts before
    // any record is read.
    st.user().nb_variables = 65530;
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x3000200Au);
}

TEST(IdentifierCount, ChannelZeroMessagesTakeNoIdentifier)
{
    Station st;
    // Messages on channel 0 are left out of the count, so the station keeps its six own
    // identifiers.
    st.add_message(0, 0, 0x0300, 1);
    st.add_message(0, 0, 0x0301, 1);
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(st.code().id_number, 6);
}

// ---- Timer words ----------------------------------------------------------

struct TimerCase {
    // Raw configuration codes; some cases exceed their bit fields on purpose.
    uint8_t speed, t_slot, silence, turn_around;
    uint16_t timer_cnt, tslot_value;
};

class TimerWords : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerWords, FollowSpeedAndCodes)
{
    const TimerCase& k = GetParam();
    Station st;
    st.user().speed = k.speed;
    st.user().t_slot = k.t_slot;
    st.user().silence = k.silence;
    st.user().turn_around = k.turn_around;
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(st.code().network_conf[4], k.timer_cnt);
    EXPECT_EQ(st.code().network_conf[8], k.tslot_value);
}

// Codes are cut to their fields: slot 6 becomes 2, silence 0x45 becomes 5 and turn-around 0x41
// becomes 1, giving 0x8000 + 0x500 + 4 + 1 = 0x8505. The slot value follows the cut code, 1250.
// Speeds 4 and 255 give the results of speed 1, and speed 3 uses the bits of speed 2.
INSTANTIATE_TEST_SUITE_P(Speeds, TimerWords,
                         ::testing::Values(TimerCase{0, 0, 0, 0, 0x0003, 200}, TimerCase{0, 1, 0, 0, 0x4003, 800},
                                           TimerCase{0, 3, 0, 0, 0xC003, 8000}, TimerCase{1, 0, 0, 0, 0x0001, 125},
                                           TimerCase{1, 6, 0x45, 0x41, 0x8505, 1250},
                                           TimerCase{2, 1, 63, 63, 0x7FFC, 400}, TimerCase{2, 0, 0, 0, 0x0000, 100},
                                           TimerCase{3, 2, 1, 1, 0x8104, 1000}, TimerCase{3, 3, 0, 0, 0xC000, 4000},
                                           TimerCase{4, 3, 0, 0, 0xC001, 5000}, TimerCase{255, 1, 0, 0, 0x4001, 500}));

// ---- Election timing ------------------------------------------------------

struct ElectionCase {
    uint8_t max_subscriber, priority, max_priority, optimization, subscriber;
    // subscriber_word is the station number used for the election, 0 when it exceeds
    // max_subscriber.
    uint16_t subscriber_word, start, election;
};

class ElectionTimes : public ::testing::TestWithParam<ElectionCase> {};

TEST_P(ElectionTimes, Use16BitArithmetic)
{
    const ElectionCase& k = GetParam();
    Station st;
    // Replaces the default number 5 before the network block is built, since the election words
    // are computed there.
    st.user().this_station->subscriber_number = k.subscriber;
    st.be_arbiter(k.max_subscriber, k.priority, k.max_priority, k.optimization);
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    const uint16_t* nc = st.code().network_conf;
    EXPECT_EQ(nc[36], k.subscriber_word);
    EXPECT_EQ(nc[37], k.max_subscriber);
    EXPECT_EQ(nc[38], k.priority);
    EXPECT_EQ(nc[39], k.start);
    EXPECT_EQ(nc[40], k.election);
    EXPECT_EQ(nc[41], 0);
    EXPECT_EQ(nc[42], 0);
    EXPECT_EQ(nc[43], 4);
}

// With optimization 0 the election values fit 512 x priority + subscriber word + 3: 1024 + 5 + 3 =
// 1032, and 1027 when the word is 0. Optimization 7 gives the same results as 0.
INSTANTIATE_TEST_SUITE_P(Optimizations, ElectionTimes,
                         ::testing::Values(ElectionCase{10, 2, 3, 1, 5, 5, 872, 82},
                                           ElectionCase{10, 2, 3, 2, 5, 5, 608, 82},
                                           ElectionCase{10, 2, 3, 3, 5, 5, 94, 82},
                                           ElectionCase{10, 2, 3, 0, 5, 5, 8712, 1032},
                                           ElectionCase{10, 2, 3, 7, 5, 5, 8712, 1032},
                                           ElectionCase{3, 2, 3, 0, 5, 0, 8712, 1027},    // P < N: R = 0
                                           ElectionCase{5, 0, 0, 0, 5, 5, 8712, 8},       // P = N
                                           ElectionCase{255, 255, 255, 2, 0, 0, 520, 6},  // wraps
                                           ElectionCase{255, 255, 255, 3, 0, 0, 6, 6}));

TEST(ElectionTimes, ArbiterWithSmallerMaxSubscriberUsesReservedIdentifiersOnZero)
{
    Station st;
    st.be_arbiter(3, 0, 0, 0);  // subscriber number 5 > 3
    ASSERT_EQ(st.create_all(), 0u);
    const uint16_t* fdt = st.code().frame_descritor_table;
    // Entry 0 holds identifier 0, so the station's own identifiers start at entry 1. They end in
    // 00 and not 05, matching the zero subscriber word.
    EXPECT_EQ(fdt[16 * 1], 0x1000);
    EXPECT_EQ(fdt[16 * 2], 0x1100);
    EXPECT_EQ(fdt[16 * 3], 0x1400);
}

TEST(ReservedIdentifiers, NonArbiterStationsUseTheirOwnNumber)
{
    Station one;
    one.user().this_station->subscriber_number = 0x21;
    Station two;
    two.user().this_station->subscriber_number = 0x22;
    ASSERT_EQ(one.create_all(), 0u);
    ASSERT_EQ(two.create_all(), 0u);
    EXPECT_EQ(one.code().network_conf[36], 0);  // BA_Subscriber_Number only on an arbiter
    // The election word is 0 on a station that is not the arbiter, yet its reserved identifiers
    // carry the configured number.
    EXPECT_EQ(one.code().frame_descritor_table[16 * 1], 0x1021);
    EXPECT_EQ(two.code().frame_descritor_table[16 * 1], 0x1022);
    EXPECT_EQ(one.code().variable_descriptor_table[16 * 4 + 15], 0x1421);
    EXPECT_EQ(two.code().variable_descriptor_table[16 * 4 + 15], 0x1422);
}

// ---- Limits and failures of the memory map --------------------------------

TEST(NetworkConfFailures, MissingRecords)
{
    EXPECT_EQ(CREATE_NETWORK_CONF(nullptr), 0x30005001u);
    VARNEX_SESSION* bare = createVarnexSession();
    // A session without a user configuration has its own code, different from the one for a null
    // session.
    EXPECT_EQ(CREATE_NETWORK_CONF(bare), 0x30005002u);
    clearVarnexSession(bare);

    Station st;
    std::free(st.user().this_station);
    // Cleared so that the session does not free the record a second time when the station is
    // destroyed.
    st.user().this_station = nullptr;
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x30003000u);
}

TEST(NetworkConfFailures, FrameTypeAbove2)
{
    Station st;
    st.user().frame_type = 3;
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x3000200Du);
    st.user().frame_type = 2;
    // The same station is accepted once the value is valid, so the refusal leaves nothing behind
    // that blocks a retry.
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(st.code().network_conf[9], 2);
}

TEST(NetworkConfFailures, VariableTableBeyondMemory)
{
    // 2606 identifiers: the variable table starts at 0x16000 and its
    // 41792 words end beyond 0x20000.
    Station st;
    // 2611 descriptors of 16 words are 41776, rounded up to 41792; 90112 + 41792 = 131904 exceeds
    // 131072. The count alone is enough, as no variable record is read.
    st.user().nb_variables = 2600;
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x3000200Cu);
}

TEST(NetworkConfFailures, MessagingZoneBeyondMemory)
{
    // 0x16000 + 40192 fits, the ten FIFOs (1280 words) do not.
    Station st;
    // 90112 + 40192 = 130304 leaves 768 words below 0x20000, so the limit is passed by the FIFOs
    // and a different code is returned than for the table.
    st.user().nb_variables = 2500;
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x3000200Bu);
}

TEST(NetworkConfFailures, ProgramsLongerThanTheArbitratorZone)
{
    Station st;
    st.be_arbiter(10, 0, 0, 0);
    // A TESTP() takes six words and the program one closing word, hence 6 x 11000 + 1.
    st.set_program(1, std::vector<std::string>(11000, "TESTP()"));  // 66001 words
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0x3000200Fu);
    st.set_program(1, std::vector<std::string>(10000, "TESTP()"));  // 60001 words: fits
    EXPECT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
}

TEST(NetworkConfFailures, VariablePagesBeyondMemory)
{
    // 1200 variables: user data from 0x13400, 1214 pages end beyond 0x20000.
    Station st;
    st.user().nb_variables = 1200;
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    ASSERT_EQ(st.code().fip_data_user_addr, 0x13400u);
    // The variable array is null here, yet the memory limit is what is reported, so the range is
    // checked before the records.
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0x3000200Cu);
    // A refused build leaves no table behind that a loader could take for a finished one.
    EXPECT_EQ(st.code().variable_descriptor_table, nullptr);
}

TEST(NetworkConfFailures, MessageBuffersBeyondMemory)
{
    Station st;
    ASSERT_EQ(st.create_all(), 0u);
    // Emission buffers from 0x1FFC0 fit; the end of the configuration does not.
    st.code().receive_msg_data_addr = 0x1F000;
    // 0x1F000 + 0xFC0 = 0x1FFC0 is still in range, but three pages more give 0x20080.
    EXPECT_EQ(CREATE_MESSAGING_FIFOS(st.session()), 0x3000200Bu);
    EXPECT_EQ(st.code().send_msg_data_addr, 0x1FFC0u);
    // Here the emission start itself, 0x1F400 + 0xFC0 = 0x203C0, is already out of range.
    st.code().receive_msg_data_addr = 0x1F400;
    EXPECT_EQ(CREATE_MESSAGING_FIFOS(st.session()), 0x3000200Bu);
}

TEST(NetworkConfFailures, LaterCreatesNeedTheNetworkBlock)
{
    Station st;
    // The user configuration exists, so the code refers to the absent network block and not to
    // absent records.
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0x30005001u);
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0x30005001u);
    EXPECT_EQ(CREATE_MESSAGING_FIFOS(st.session()), 0x30005001u);
    EXPECT_EQ(CREATE_BA_PROGS(st.session()), 0x30005001u);
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(nullptr), 0x30005001u);
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(nullptr), 0x30005001u);
    EXPECT_EQ(CREATE_MESSAGING_SEGMENT_TABLE(nullptr), 0x30005001u);
    EXPECT_EQ(CREATE_TESTP_ANTIDUPLICATION_TABLE(nullptr), 0x30005001u);
    EXPECT_EQ(CREATE_BA_FIFOS(nullptr), 0x30005001u);
    EXPECT_EQ(CREATE_BA_PROGS(nullptr), 0x30005001u);

    VARNEX_SESSION* bare = createVarnexSession();
    // Without a user configuration the answer is 0x30005002, so that check comes before the one
    // for the network block.
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(bare), 0x30005002u);
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(bare), 0x30005002u);
    EXPECT_EQ(CREATE_MESSAGING_SEGMENT_TABLE(bare), 0x30005002u);
    EXPECT_EQ(CREATE_BA_PROGS(bare), 0x30005002u);
    clearVarnexSession(bare);
}

TEST(NetworkConfFailures, CountedRecordsMustBePresent)
{
    Station st;
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    // The network block was sized with no messages; 7 identifiers still fit its 8 places, so the
    // check that fails is the one for the missing array.
    st.user().nb_messages = 1;  // no message array
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0x30003000u);
    st.user().nb_messages = 0;
    st.user().nb_variables = 1;  // no variable array
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0x30003000u);
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0x30003000u);
    st.user().nb_variables = 0;
    std::free(st.user().this_station);  // no station record for the reserved identifiers
    // Both counts are 0 again, so the station record is the one thing missing, and the pointer is
    // cleared to avoid a second free.
    st.user().this_station = nullptr;
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0x30003000u);
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0x30003000u);
}

TEST(NetworkConfFailures, TablesAreBoundedByWhatWasSized)
{
    // Variables added after the sizes were computed are refused, not
    // written beyond the tables.
    Station st;
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    st.add_variable(0x0100, 0, 0, 2);
    st.add_variable(0x0101, 0, 0, 2);
    st.add_variable(0x0102, 0, 0, 2);  // 9 descriptors for a table of 8
    EXPECT_EQ(CREATE_FRAME_DESCRIPTOR_TABLE(st.session()), 0x3000200Au);
    // The reserved 192 words hold 12 variable descriptors, and 11 fixed ones plus 3 variables need
    // 14.
    EXPECT_EQ(CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session()), 0x3000200Cu);
}

TEST(NetworkConfFailures, RebuiltBlockDropsTheTablesSizedFromTheOldOne)
{
    Station st;
    st.be_arbiter(10, 0, 0, 0);
    st.set_program(1, {"WAIT_TIME(1)"});
    ASSERT_EQ(st.create_all(), 0u);
    st.add_variable(0x0100, 0, 0, 2);
    st.add_variable(0x0101, 0, 0, 2);  // 8 identifiers: a table of 16
    // Running this step again computes new sizes and drops the built tables, whose old lengths no
    // longer match. The CREATE_ steps have to be repeated before loading.
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(st.code().fdt_size, 256u);
    EXPECT_EQ(st.code().frame_descritor_table, nullptr);
    EXPECT_EQ(st.code().variable_descriptor_table, nullptr);
    EXPECT_EQ(st.code().ba_application_prog, nullptr);
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    setDeviceHandle(st.session(), UINT64_MAX);
    // The handle could not write anyway, so this code shows that the dropped table is noticed
    // before a write is tried.
    EXPECT_EQ(LOAD_NETWORK_DATABASE(st.session()), 0x30005001u);
    EXPECT_EQ(LOAD_BA_PROGS(st.session()), 0x30005001u);

    // Rebuilt as a station that is not the arbiter: no program addresses.
    ASSERT_EQ(st.create_all(), 0u);
    // The program address is 0 after the network step and set again once the later steps have run.
    ASSERT_EQ(st.code().fip_prog_ba1_addr, 0x7000u);
    st.user().is_arbiter = 0;
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    EXPECT_EQ(st.code().fip_config_ba_addr, 0u);
}

TEST(PageCount, RoundsUpToWholePages)
{
    EXPECT_EQ(NbMemoryPageRequired(0), 0);
    EXPECT_EQ(NbMemoryPageRequired(1), 1);
    EXPECT_EQ(NbMemoryPageRequired(64), 1);
    EXPECT_EQ(NbMemoryPageRequired(65), 2);
    // The whole memory of 0x20000 words is 2048 pages, the largest count the memory map can need.
    EXPECT_EQ(NbMemoryPageRequired(0x20000), 2048);
}
