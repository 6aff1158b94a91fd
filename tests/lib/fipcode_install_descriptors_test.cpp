// Frame and variable descriptors: variable kinds at their length edges,
// consumption delays, reserved identifiers, channels and their failures.
#include <gtest/gtest.h>

#include <vector>

#include "fipcode_install_station.h"

using imagetest::descriptor_of;
using imagetest::Station;
using Words = std::vector<uint16_t>;

namespace {

// Runs the three creation steps in the order of the install and returns the first non-zero status,
// skipping what follows it. No device is attached in these tests, as only host tables are built.
uint32_t build_descriptors(Station& st)
{
    uint32_t status = CREATE_NETWORK_CONF(st.session());
    if (status == 0)
        status = CREATE_FRAME_DESCRIPTOR_TABLE(st.session());
    if (status == 0)
        status = CREATE_VARIABLE_DESCRIPTOR_TABLE(st.session());
    return status;
}

}  // namespace

// The first six fields describe the variable, and the rest is what is expected: the build status,
// then words 0, 5 and 9 of its descriptor. The words are not looked at when the status is
// non-zero. Cases are filled by position, so the field order matters.
struct KindCase {
    uint8_t type, refreshment, promptitude;
    uint16_t length;
    uint8_t service;
    uint16_t channel;
    uint32_t status;
    uint16_t type_descriptor, var_type, pdu_type_length;
};

class VariableKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(VariableKinds, DescriptorWordsAndLengthLimits)
{
    const KindCase& k = GetParam();
    Station st;
    // The station's own variables take descriptors 0 to 10, so the first one added is descriptor
    // 11.
    FIP_USERVAR& v = st.add_variable(0x0250, k.type, k.refreshment, k.length, 0x40);
    v.promptitude_type = k.promptitude;
    // One above the cap of 0x3FFF, so the cap is exercised wherever a period is stored.
    v.promptitude_period = 0x4000;
    v.messages_service = k.service;
    v.msg_channel = k.channel;
    ASSERT_EQ(build_descriptors(st), k.status);
    if (k.status != 0)
        return;
    const Words d = descriptor_of(st.code().variable_descriptor_table, 11);
    EXPECT_EQ(d[0], k.type_descriptor);
    EXPECT_EQ(d[5], k.var_type);
    EXPECT_EQ(d[9], k.pdu_type_length);
    EXPECT_EQ(d[15], 0x0250);
    // A consumption period only where the kind has one, capped at 0x3FFF.
    const bool period = k.type_descriptor == 0xA00;
    // Descriptor type 0xA00 marks the kinds with a period: consumed with refreshment 2, or with
    // promptitude type 1. Other kinds must leave the word at zero although a period was
    // configured.
    EXPECT_EQ(d[10], period ? 0x3FFF : 0);
}

// The low byte of the last word is the length plus the bytes the kind adds: 126 + 2 = 0x80 for a
// plain consumed variable, 120 + 3 = 0x7B for a consumed time variable. Var_Type adds up likewise:
// 0x40 + 0x10 + 0x20 = 0x70, but a produced time variable stays at 0x4C whatever its service.
INSTANTIATE_TEST_SUITE_P(
    Edges, VariableKinds,
    ::testing::Values(
        // produced, no refreshment: length up to 126, low byte = length
        KindCase{0, 0, 0, 4, 0, 0xFFFF, 0, 0x100, 0x40, 0x4004},
        KindCase{0, 0, 0, 126, 0, 0xFFFF, 0, 0x100, 0x40, 0x407E},
        KindCase{0, 0, 0, 127, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        // produced with refreshment: up to 125, low byte length + 1
        KindCase{0, 1, 0, 125, 0, 0xFFFF, 0, 0x100, 0x48, 0x407E},
        KindCase{0, 1, 0, 126, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        // produced time variable: even, up to 120
        KindCase{0, 2, 0, 120, 0, 0xFFFF, 0, 0x100, 0x4C, 0x4079},
        KindCase{0, 2, 0, 121, 0, 0xFFFF, 0x30002001, 0, 0, 0}, KindCase{0, 2, 0, 7, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        // Var_Type gains: aperiodic 0x10, emission on channel 0 0x20
        KindCase{0, 0, 0, 2, 0x40, 0xFFFF, 0, 0x100, 0x50, 0x4002},
        KindCase{0, 0, 0, 2, 0x42, 0, 0, 0x100, 0x70, 0x4002}, KindCase{0, 0, 0, 2, 0x02, 1, 0, 0x100, 0x40, 0x4002},
        KindCase{0, 1, 0, 2, 0x42, 0, 0, 0x100, 0x78, 0x4003}, KindCase{0, 2, 0, 2, 0x42, 0, 0, 0x100, 0x4C, 0x4003},
        // consumed: up to 126 (length + 2), 125 (length + 3), even 120 (length + 3)
        KindCase{1, 0, 0, 126, 0, 0xFFFF, 0, 0x200, 4, 0x4080}, KindCase{1, 0, 0, 127, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        KindCase{1, 1, 0, 125, 0, 0xFFFF, 0, 0x200, 4, 0x4080}, KindCase{1, 1, 0, 126, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        KindCase{1, 2, 0, 120, 0, 0xFFFF, 0, 0xA00, 4, 0x407B}, KindCase{1, 2, 0, 121, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        KindCase{1, 2, 0, 7, 0, 0xFFFF, 0x30002001, 0, 0, 0},
        // consumed with promptness check
        KindCase{1, 0, 1, 2, 0, 0xFFFF, 0, 0xA00, 4, 0x4004}, KindCase{1, 1, 2, 2, 0, 0xFFFF, 0, 0x200, 4, 0x4005},
        // a consumed variable's channel is not looked at
        KindCase{1, 0, 0, 2, 0x02, 9, 0, 0x200, 4, 0x4004},
        // unknown kinds
        KindCase{0, 3, 0, 2, 0, 0xFFFF, 0x30002002, 0, 0, 0}, KindCase{1, 3, 0, 2, 0, 0xFFFF, 0x30002002, 0, 0, 0},
        KindCase{2, 0, 0, 2, 0, 0xFFFF, 0x30002003, 0, 0, 0},
        // a produced variable's channel above 8
        KindCase{0, 0, 0, 2, 0x02, 9, 0x30004005, 0, 0, 0}));

class ConsumptionDelay : public ::testing::TestWithParam<std::pair<uint8_t, uint16_t>> {};

TEST_P(ConsumptionDelay, FollowsTheBitTime)
{
    Station st;
    st.user().speed = GetParam().first;
    st.add_variable(0x0260, 1, 2, 8, 0x40);  // L = 11
    ASSERT_EQ(build_descriptors(st), 0u);
    const Words d = descriptor_of(st.code().variable_descriptor_table, 11);
    EXPECT_EQ(d[9], 0x400B);
    EXPECT_EQ(d[11], GetParam().second);
    // With a single time variable, the first and last pointers both lead to descriptor 11.
    EXPECT_EQ(st.code().network_conf[2], 16 * 11 + 2);
    EXPECT_EQ(st.code().network_conf[3], 16 * 11 + 2);
}

// Speed code and expected word 11. The values are 138 scaled by bit time: 138 * 32 = 4416, 138 /
// 2.5 = 55.2 and 138 / 5 = 27.6, with fractions dropped. The unknown code 9 gives the same delay
// as code 1.
INSTANTIATE_TEST_SUITE_P(Speeds, ConsumptionDelay,
                         ::testing::Values(std::make_pair(uint8_t{0}, uint16_t{4416}),
                                           std::make_pair(uint8_t{1}, uint16_t{138}),
                                           std::make_pair(uint8_t{2}, uint16_t{55}),
                                           std::make_pair(uint8_t{3}, uint16_t{27}),
                                           std::make_pair(uint8_t{9}, uint16_t{138})));

TEST(FrameDescriptors, ProductionPeriodAndChannelOfProducedVariables)
{
    Station st;
    // Each returned reference is used up before the next add_variable, so nothing here depends on
    // it staying valid when the station grows.
    FIP_USERVAR& a = st.add_variable(0x0400, 0, 1, 2);
    a.refreshment_period = 0x1234;
    a.msg_channel = 4;
    a.messages_service = 0x02;  // emission, but not on channel 0
    FIP_USERVAR& b = st.add_variable(0x0401, 0, 0, 2);
    b.refreshment_period = 0x1234;  // no refreshment: no production period
    b.msg_channel = 0;
    FIP_USERVAR& c = st.add_variable(0x0402, 1, 1, 2);
    c.refreshment_period = 0x1234;
    c.msg_channel = 3;
    ASSERT_EQ(build_descriptors(st), 0u);
    const uint16_t* fdt = st.code().frame_descritor_table;
    // Sorted: 0x0000, 0x0400, 0x0401, 0x0402, ...
    EXPECT_EQ(descriptor_of(fdt, 1), imagetest::descriptor({{0, 0x0400}, {2, 176}, {6, 0x1234}, {8, 4}}));
    // The configured period must not reach word 6 of a variable without refreshment, nor, below,
    // of a consumed one, whose channel is dropped as well.
    EXPECT_EQ(descriptor_of(fdt, 2), imagetest::descriptor({{0, 0x0401}, {2, 192}}));
    EXPECT_EQ(descriptor_of(fdt, 3), imagetest::descriptor({{0, 0x0402}, {2, 208}}));
    // Channels named by variables alone request no emission FIFO. Messages do, as MessageChannels
    // shows.
    for (uint8_t flag : st.code().fifo_emission_required)
        EXPECT_EQ(flag, 0);
}

TEST(FrameDescriptors, ReservedIdentifierLeavesBothTables)
{
    Station st;
    st.add_variable(0x9003, 0, 0, 2);
    st.add_variable(0x1405, 0, 0, 2);  // S + 0x1400 with S = 5
    st.add_variable(0x0500, 1, 0, 4);
    ASSERT_EQ(build_descriptors(st), 0u);
    const FIPCODE_CONF& c = st.code();
    // Six identifiers and eleven variables of the station itself plus the one accepted variable.
    // The two that clash with reserved identifiers are left out without an error.
    EXPECT_EQ(c.id_number, 7);
    EXPECT_EQ(c.var_number, 12);
    const uint16_t* fdt = c.frame_descritor_table;
    EXPECT_EQ(descriptor_of(fdt, 1), imagetest::descriptor({{0, 0x0500}, {2, 176}}));
    // 7 entries in a table of 16 (9 identifiers were counted): copies of
    // the 0x9003 descriptor from entry 7 on.
    ASSERT_EQ(c.max_id_number, 15);
    // Entry 6 is the station's own 0x9003 descriptor, last in sorted order; the others are its
    // copies.
    for (int i = 6; i < 16; ++i)
        EXPECT_EQ(descriptor_of(fdt, i), imagetest::descriptor({{0, 0x9003}})) << i;
    EXPECT_EQ(c.variable_descriptor_table[16 * 11 + 15], 0x0500);
    // The accepted variable takes index 11 directly, so the two rejected ones leave no gap.
    EXPECT_EQ(c.variable_descriptor_table[16 * 11 + 1], 11);
    // One 64-word value page for each of the 12 remaining descriptors, none for the rejected
    // variables.
    EXPECT_EQ(c.receive_msg_data_addr, c.var_data_addr + 64 * 12);
}

TEST(FrameDescriptors, MessageChannels)
{
    Station st;
    // Even a message to receive marks its channel as needing an emission FIFO. Word 1 of the
    // descriptor is what tells it from a message to send.
    st.add_message(0, 5, 0x0700, 0);  // a message to receive, on channel 5
    st.add_message(1, 8, 0x0701, 0);
    ASSERT_EQ(build_descriptors(st), 0u);
    const uint16_t* fdt = st.code().frame_descritor_table;
    EXPECT_EQ(descriptor_of(fdt, 1), imagetest::descriptor({{0, 0x0700}, {1, 1}, {2, 16}, {8, 5}}));
    EXPECT_EQ(descriptor_of(fdt, 2), imagetest::descriptor({{0, 0x0701}, {1, 0}, {2, 16}, {8, 8}}));
    EXPECT_EQ(st.code().fifo_emission_required[5], 1);
    EXPECT_EQ(st.code().fifo_emission_required[8], 1);

    Station bad;
    bad.add_message(1, 9, 0x0702, 0);
    // Channel 8 is the highest valid one. For a message, 9 gives this code, while for a produced
    // variable it gives 0x30004005.
    EXPECT_EQ(build_descriptors(bad), 0x30002000u);
}

TEST(FrameDescriptors, SharedIdentifiersKeepBothDescriptors)
{
    Station st;
    st.add_variable(0x0800, 0, 0, 2);
    st.add_variable(0x0800, 1, 0, 2);
    st.add_message(1, 2, 0x0800, 0);
    ASSERT_EQ(build_descriptors(st), 0u);
    const uint16_t* fdt = st.code().frame_descritor_table;
    // Two variables and a message with the same identifier each keep an entry, and 0x1005 follows
    // only at entry 4. Their order among themselves is left open.
    EXPECT_EQ(fdt[16 * 1], 0x0800);
    EXPECT_EQ(fdt[16 * 2], 0x0800);
    EXPECT_EQ(fdt[16 * 3], 0x0800);
    EXPECT_EQ(fdt[16 * 4], 0x1005);
}

TEST(VariableDescriptors, TimeVariablesFirstAndLast)
{
    Station st;
    st.add_variable(0x0900, 0, 0, 2);
    st.add_variable(0x0901, 0, 2, 2);  // index 12: produced with time stamp
    st.add_variable(0x0902, 1, 1, 2);
    st.add_variable(0x0903, 1, 0, 2).promptitude_type = 1;  // index 14: 0xA00
    st.add_variable(0x0904, 0, 0, 2);
    ASSERT_EQ(build_descriptors(st), 0u);
    // 16 * 12 + 2 = 194 and 16 * 14 + 2 = 226: the pointers skip the plain variables at both ends,
    // 11 and 15. Descriptor 14 counts because of its promptitude type, although it has no
    // refreshment.
    EXPECT_EQ(st.code().network_conf[2], 16 * 12 + 2);
    EXPECT_EQ(st.code().network_conf[3], 16 * 14 + 2);
}

TEST(VariableDescriptors, NoTimeVariables)
{
    Station st;
    st.add_variable(0x0900, 0, 0, 2);
    ASSERT_EQ(build_descriptors(st), 0u);
    // Zero stands for none. It cannot be confused with a real pointer, since even descriptor 0
    // would give 2.
    EXPECT_EQ(st.code().network_conf[2], 0);
    EXPECT_EQ(st.code().network_conf[3], 0);
}
