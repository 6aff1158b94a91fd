// Bus-arbitrator compiler: parameters, programs and their anti-duplication
// lists, placement, sizes and failures; MsToTSlot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FipCodeConversion.h"
#include "fipcode_install_station.h"

using imagetest::Station;
using imagetest::words;
using Words = std::vector<uint16_t>;

namespace {

// An arbiter with no variables: FIP_CONFIG_BA zone at 0x6C00, programs
// from 0x7000.
void arbiter(Station& st)
{
    st.be_arbiter(10, 0, 0, 0);
}

// CREATE_NETWORK_CONF must come first, because it sizes the buffers that CREATE_BA_PROGS fills.
// The first failing status is returned, so a test sees which stage refused the list.
uint32_t compile(Station& st)
{
    const uint32_t status = CREATE_NETWORK_CONF(st.session());
    return status != 0 ? status : CREATE_BA_PROGS(st.session());
}

}  // namespace

// One call of CheckInstruction. Status 1 means that the text is not the mnemonic of that number,
// which differs from the 0x3000.... codes for a matching mnemonic with a bad parameter.
struct ParameterCase {
    const char* mnemonic;
    const char* parameter;
    uint8_t number;
    uint32_t status;
    // Compared only when status is 0; the zeros in the failing cases are fillers.
    uint16_t value;
};

class InstructionParameters : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(InstructionParameters, ReadAsSigned64BitModulo65536)
{
    const ParameterCase& k = GetParam();
    // A marker that a failed call must leave untouched. Successful calls overwrite it, even for
    // NEXT_MACRO and TESTP, which store 0.
    uint16_t value = 0xBEEF;
    EXPECT_EQ(CheckInstruction(k.mnemonic, k.parameter, &value, k.number), k.status);
    EXPECT_EQ(value, k.status == 0 ? k.value : 0xBEEF);
}

// Values keep their low 16 bits: 70000 - 65536 = 4464, and the largest signed 64-bit number
// becomes 0xFFFF. SUSPEND is checked against 0 to 255 before that cut, so -1 is refused there
// although WAIT_TIME takes it as 0xFFFF. The closing parenthesis is required even where the
// parameter itself is ignored, as for TESTP.
INSTANTIATE_TEST_SUITE_P(
    Texts, InstructionParameters,
    ::testing::Values(
        ParameterCase{"WAIT_TIME", "100)", 6, 0, 100}, ParameterCase{"WAIT_TIME", "0x1a)", 6, 0, 26},
        ParameterCase{"WAIT_TIME", "0X1A)", 6, 0, 26}, ParameterCase{"WAIT_TIME", "017)", 6, 0, 15},
        ParameterCase{"WAIT_TIME", "-1)", 6, 0, 0xFFFF}, ParameterCase{"WAIT_TIME", "-0x10)", 6, 0, 0xFFF0},
        ParameterCase{"WAIT_TIME", "70000)", 6, 0, 4464},
        ParameterCase{"WAIT_TIME", "12abc)", 6, 0, 12},  // trailing junk ignored
        ParameterCase{"WAIT_TIME", ")", 6, 0, 0},        // empty
        ParameterCase{"WAIT_TIME", "12", 6, 0x30002006, 0}, ParameterCase{"WAIT_TIME", "", 6, 0x30002006, 0},
        ParameterCase{"WAIT_TIME", "99999999999999999999)", 6, 0x30002009, 0},
        ParameterCase{"WAIT_TIME", "-99999999999999999999)", 6, 0x30002009, 0},
        ParameterCase{"WAIT_TIME", "9223372036854775807)", 6, 0, 0xFFFF}, ParameterCase{"SUSPEND", "255)", 5, 0, 255},
        ParameterCase{"SUSPEND", "256)", 5, 0x30002009, 0}, ParameterCase{"SUSPEND", "-1)", 5, 0x30002009, 0},
        ParameterCase{"NEXT_MACRO", "anything)", 4, 0, 0}, ParameterCase{"TESTP", "7)", 8, 0, 0},
        ParameterCase{"TESTP", "7", 8, 0x30002006, 0},
        // not this mnemonic
        ParameterCase{"WAIT_TIME", "1)", 5, 1, 0}, ParameterCase{"wait_time", "1)", 6, 1, 0},
        ParameterCase{"WAIT_TIMEX", "1)", 6, 1, 0}, ParameterCase{"WAIT_TIME", "1)", 9, 1, 0}));

// An instruction list, the words reserved for it and the words it compiles to. The program may be
// shorter than the reservation, as for NEXT_MACRO(), which reserves two words but leaves a single
// 0x22.
struct ProgramCase {
    std::vector<std::string> texts;
    uint32_t reserved;
    Words program;
};

class CompiledPrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(CompiledPrograms, EmitTheWordsOfEachInstruction)
{
    const ProgramCase& k = GetParam();
    Station st;
    arbiter(st);
    st.set_program(1, k.texts);
    ASSERT_EQ(compile(st), 0u);
    const FIPCODE_CONF& c = st.code();
    EXPECT_EQ(c.ba1_prog_size, k.reserved);
    EXPECT_EQ(c.fip_prog_ba1_addr, 0x7000u);
    Words expected = k.program;
    // Pads with zeros up to the reserved size, so the comparison also proves that the unused tail
    // of the buffer stays zero.
    expected.resize(k.reserved, 0);
    EXPECT_EQ(words(c.ba_application_prog->ba_mac1_program, 0, k.reserved), expected);
}

// The reserved size is the sum over the instructions plus one for the final 0x22: SUSPEND takes 3
// and SEND_APER 2, giving 6. SUSPEND puts its parameter in the low byte of its third word, so 3
// gives 0x503. Larger parameters are cut to 16 bits: 123456789 is 0x75BCD15 and leaves 0xCD15.
INSTANTIATE_TEST_SUITE_P(Lists, CompiledPrograms,
                         ::testing::Values(ProgramCase{{"NEXT_MACRO()"}, 2, {0x22}},
                                           ProgramCase{
                                               {"SUSPEND(3)", "SEND_APER(0x10)"}, 6, {0x38, 0, 0x503, 0x0B, 16, 0x22}},
                                           ProgramCase{{"SEND_ID_MSG(0x20)", "SEND_MSG(7)", "WAIT_SYNC(2)"},
                                                       7,
                                                       {0x25, 0x20, 0x04, 7, 0x31, 2, 0x22}},
                                           ProgramCase{{"WAIT_TIME(70000)"}, 3, {0x10, 4464, 0x22}},
                                           ProgramCase{{"  WAIT_TIME(5)  trailing"}, 3, {0x10, 5, 0x22}},
                                           // 20 characters, no terminating NUL
                                           ProgramCase{{"WAIT_TIME(123456789)"}, 3, {0x10, 0xCD15, 0x22}},
                                           // 1 Mbit/s, slot code 0: 125 half-microseconds, 800 slots in 50 ms
                                           ProgramCase{{"TESTP()"}, 7, {0x38, 800, 0x501, 0x23, 0x9080, 0, 0x22}}));

// Only the second word, the wait, depends on speed and slot code; the other six equal those of the
// TESTP() case at 1 Mbit/s.
TEST(CompiledPrograms, TestpAtSlowSpeedWaitsTwelveSlots)
{
    Station st;
    arbiter(st);
    st.user().speed = 0;
    st.user().t_slot = 3;
    st.set_program(1, {"TESTP()"});
    ASSERT_EQ(compile(st), 0u);
    EXPECT_EQ(words(st.code().ba_application_prog->ba_mac1_program, 0, 7),
              (Words{0x38, 12, 0x501, 0x23, 0x9080, 0, 0x22}));
}

TEST(CompiledPrograms, TwoProgramsFollowEachOther)
{
    Station st;
    arbiter(st);
    st.set_program(1, {"WAIT_TIME(1)"});
    st.set_program(2, {"SEND_ID_DAT(0x10)", "SEND_ID_DAT(0x20)", "SEND_ID_DAT(0x10)"});
    ASSERT_EQ(compile(st), 0u);
    const FIPCODE_CONF& c = st.code();
    EXPECT_EQ(c.ba1_prog_size, 3u);
    EXPECT_EQ(c.ba1_antidup_size, 0u);
    EXPECT_EQ(c.ba2_prog_size, 10u);
    EXPECT_EQ(c.ba2_antidup_size, 6u);
    // Sums the reserved words, 3 + 0 + 10 + 6, without the padding between the parts.
    EXPECT_EQ(c.ba_size_total, 19u);
    EXPECT_EQ(c.fip_prog_ba1_addr, 0x7000u);
    // Each part starts on a page of 64 words. Program 1 uses 3 words of page 448, so program 2
    // starts at page 449, its list at page 450 (0x7080), and user data follows at page 451.
    EXPECT_EQ(c.fip_prog_ba2_addr, 0x7040u);
    EXPECT_EQ(c.fip_data_user_addr, 0x70C0u);
    const FIP_BA_APPLICATION_PROG& p = *c.ba_application_prog;
    EXPECT_EQ(p.ba_mac1_antidup, nullptr);
    // Anti-duplication list at page 450: offset 450 x 64 - 0x6C00 = 1152.
    EXPECT_EQ(words(p.ba_mac2_program, 0, 10), (Words{0x23, 0x10, 1152, 0x23, 0x20, 1154, 0x23, 0x10, 1152, 0x22}));
    // Entries take two words, the identifier and a zero. The repeated 0x10 shares the first entry,
    // so both of its instructions hold offset 1152 while 0x20 gets 1154. Space is reserved per
    // instruction, not per identifier, which leaves the last two words zero.
    EXPECT_EQ(words(p.ba_mac2_antidup, 0, 6), (Words{0x10, 0, 0x20, 0, 0, 0}));
}

// An empty first list takes no page, so program 2 moves down to the start of the zone instead of
// keeping a fixed place.
TEST(CompiledPrograms, SecondProgramAloneStartsTheZone)
{
    Station st;
    arbiter(st);
    st.set_program(2, {"WAIT_TIME(1)"});
    ASSERT_EQ(compile(st), 0u);
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    EXPECT_EQ(st.code().fip_prog_ba2_addr, 0x7000u);
    EXPECT_EQ(st.code().ba_application_prog->ba_mac1_program, nullptr);
}

// The holder is allocated even with nothing to compile, so a null program pointer and a zero
// address mark an absent program, and user data begins where the programs would have.
TEST(CompiledPrograms, EmptyListsCompileNothing)
{
    Station st;
    arbiter(st);
    ASSERT_EQ(compile(st), 0u);
    const FIPCODE_CONF& c = st.code();
    EXPECT_EQ(c.ba_size_total, 0u);
    EXPECT_EQ(c.fip_prog_ba1_addr, 0u);
    EXPECT_EQ(c.fip_prog_ba2_addr, 0u);
    EXPECT_EQ(c.fip_data_user_addr, 0x7000u);
    ASSERT_NE(c.ba_application_prog, nullptr);
    EXPECT_EQ(c.ba_application_prog->ba_mac1_program, nullptr);
    EXPECT_EQ(c.ba_application_prog->ba_mac2_program, nullptr);
}

struct BadText {
    const char* text;
    uint32_t status;
};

class InvalidInstructions : public ::testing::TestWithParam<BadText> {};

TEST_P(InvalidInstructions, StopTheCompilation)
{
    Station st;
    arbiter(st);
    // The bad text stands between two valid ones: the first shows that earlier words remain in the
    // buffer, and the address that stays 0 shows that such a partial program is not published.
    st.set_program(1, {"WAIT_TIME(1)", GetParam().text, "WAIT_TIME(2)"});
    EXPECT_EQ(compile(st), GetParam().status);
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    EXPECT_EQ(st.code().ba_application_prog->ba_mac1_program[0], 0x10);  // what was compiled stays
}

// Text directly after the parenthesis is an error, whereas CompiledPrograms accepts trailing text
// set off by spaces. Blank texts have their own code, 0x30002005, apart from the 0x30002006 of
// malformed or unknown instructions.
INSTANTIATE_TEST_SUITE_P(Texts, InvalidInstructions,
                         ::testing::Values(BadText{"SEND_MSG(5", 0x30002006}, BadText{"SEND_MSG", 0x30002006},
                                           BadText{"JUMP(1)", 0x30002006}, BadText{"send_msg(5)", 0x30002006},
                                           BadText{"SEND_MSGX(5)", 0x30002006}, BadText{"WAIT_TIME(5)x", 0x30002006},
                                           BadText{"", 0x30002005}, BadText{"   \t", 0x30002005},
                                           BadText{"SUSPEND(256)", 0x30002009}));

// Sizes are fixed by CREATE_NETWORK_CONF, so a list that grows afterwards must be stopped at the
// reserved size. The list and the program buffer report different codes.
TEST(CompiledPrograms, ListChangedAfterSizingOverflowsItsBuffers)
{
    Station st;
    arbiter(st);
    st.set_program(1, {"WAIT_TIME(1)"});
    st.set_program(2, {"WAIT_TIME(1)"});
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    st.set_program(1, {"SEND_ID_DAT(1)"});  // no anti-duplication words reserved
    EXPECT_EQ(CREATE_BA_PROGS(st.session()), 0x30002010u);
    // Back to a text that fits, so the next failure comes from program 2 alone. Program 1 is
    // compiled first and keeps its address.
    st.set_program(1, {"WAIT_TIME(1)"});
    st.set_program(2, {"WAIT_TIME(1)", "WAIT_TIME(2)"});  // 5 words for 3 reserved
    EXPECT_EQ(CREATE_BA_PROGS(st.session()), 0x30002011u);
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0x7000u);
    EXPECT_EQ(st.code().fip_prog_ba2_addr, 0u);
}

TEST(CompiledPrograms, ProgramsMustFitTheZone)
{
    Station st;
    arbiter(st);
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    // The total is set by hand because both lists are empty. Programs start 0x7000 - 0x6C00 = 1024
    // words into the zone, and a total that brings the sum to exactly 0x10000 is already refused;
    // one word less passes.
    st.code().ba_size_total = 0x10000 - 1024;  // 0x6C00 + 0x10000 - 0x7000
    EXPECT_EQ(CREATE_BA_PROGS(st.session()), 0x3000200Fu);
    st.code().ba_size_total = 0x10000 - 1025;
    EXPECT_EQ(CREATE_BA_PROGS(st.session()), 0u);
}

// The last two arguments are the pages of the program and its list: 448 x 64 = 0x7000 and 449 x 64
// = 0x7040. The holder must exist first, and only CREATE_BA_PROGS makes it here. Program 3 is
// refused, and compiling program 1 again into its existing buffer succeeds.
TEST(CompiledPrograms, MakeProgramChecks)
{
    Station st;
    arbiter(st);
    st.set_program(1, {"WAIT_TIME(1)"});
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    EXPECT_EQ(MAKE_BA_PROG(st.session(), 1, 448, 449), 0x30005001u);  // no program holder yet
    ASSERT_EQ(CREATE_BA_PROGS(st.session()), 0u);
    EXPECT_EQ(MAKE_BA_PROG(st.session(), 3, 448, 449), 0x30003002u);
    EXPECT_EQ(MAKE_BA_PROG(nullptr, 1, 448, 449), 0x30005001u);
    EXPECT_EQ(MAKE_BA_PROG(st.session(), 1, 448, 449), 0u);
}

TEST(BaSizes, ReservedWordsPerMnemonic)
{
    Station st;
    arbiter(st);
    // JUNK reserves nothing and raises no error here; unknown mnemonics are reported only when the
    // program is compiled. The repeated SEND_ID_DAT(1) counts twice, giving 16 program words and 4
    // list words.
    st.set_program(1, {"SEND_ID_DAT(1)", "TESTP()", "JUNK(1)", "NEXT_MACRO()", "SEND_ID_MSG(1)", "SEND_ID_DAT(1)"});
    FIPCODE_CONF& c = st.code();
    // A leftover value, to show that sizing overwrites the field rather than skipping an empty
    // list.
    c.ba2_prog_size = 77;
    EXPECT_EQ(BaSizeCalculation(&st.user(), &c), 0u);
    EXPECT_EQ(c.ba1_prog_size, 3u + 6 + 0 + 1 + 2 + 3 + 1);
    EXPECT_EQ(c.ba1_antidup_size, 4u);
    EXPECT_EQ(c.ba2_prog_size, 0u);  // an empty list reserves nothing
    EXPECT_EQ(c.ba2_antidup_size, 0u);
    EXPECT_EQ(c.ba_size_total, 20u);
    EXPECT_EQ(BaSizeCalculation(nullptr, &c), 0x30005002u);
    EXPECT_EQ(BaSizeCalculation(&st.user(), nullptr), 0x30005001u);
}

// Buffers allocated for 3 words must not outlive a size of 100 x 2 + 1 = 201, or later code would
// trust the new size on the old buffer. Sizing therefore drops the holder and the address
// together, and loading then fails until the programs are created again.
TEST(BaSizes, NewSizesDropTheProgramsCompiledForTheOldOnes)
{
    Station st;
    arbiter(st);
    st.set_program(1, {"WAIT_TIME(1)"});
    ASSERT_EQ(compile(st), 0u);
    ASSERT_EQ(st.code().fip_prog_ba1_addr, 0x7000u);
    st.set_program(1, std::vector<std::string>(100, "WAIT_TIME(1)"));  // 201 words for a buffer of 3
    EXPECT_EQ(BaSizeCalculation(&st.user(), &st.code()), 0u);
    EXPECT_EQ(st.code().ba1_prog_size, 201u);
    EXPECT_EQ(st.code().ba_application_prog, nullptr);
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    setDeviceHandle(st.session(), UINT64_MAX);
    EXPECT_EQ(LOAD_BA_PROGS(st.session()), 0x30005001u);
}

// The station is never made an arbiter, so even a filled instruction list yields success with no
// tables, no address and no output.
TEST(BaTables, NotArbiterStageDoesNothing)
{
    Station st;
    st.set_program(1, {"WAIT_TIME(1)"});
    ASSERT_EQ(st.create_all(), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(INSTALL_BA(st.session()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    EXPECT_EQ(st.code().ba_application_prog, nullptr);
    EXPECT_EQ(st.code().ba_testp_antidup, nullptr);
}

// The result needs 32 bits: 65535 ms at 20 slots per millisecond is 1310700.
struct SlotCase {
    uint8_t speed, t_slot;
    uint16_t ms;
    uint32_t slots;
};

class MsToTimeSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(MsToTimeSlots, WholeSlotsPerMillisecond)
{
    const SlotCase& k = GetParam();
    EXPECT_EQ(MsToTSlot(k.speed, k.t_slot, k.ms), k.slots);
}

// Each result is the milliseconds times a whole rate for the speed and slot code: speed 1 with
// code 0 has 16 slots per millisecond, so 3 ms give 48. Slot codes 3 and 7 give 0 at the speeds
// tried here, but the unknown speed 9 with code 5 still gets 4 per millisecond.
INSTANTIATE_TEST_SUITE_P(Speeds, MsToTimeSlots,
                         ::testing::Values(SlotCase{0, 1, 7, 14}, SlotCase{1, 0, 3, 48}, SlotCase{0, 0, 1, 10},
                                           SlotCase{0, 2, 5, 5}, SlotCase{2, 0, 10, 200}, SlotCase{3, 1, 2, 10},
                                           SlotCase{3, 2, 3, 6}, SlotCase{1, 1, 2, 8}, SlotCase{1, 2, 9, 9},
                                           SlotCase{9, 5, 2, 8}, SlotCase{0, 3, 1000, 0}, SlotCase{2, 3, 1000, 0},
                                           SlotCase{1, 7, 1000, 0}, SlotCase{2, 0, 65535, 1310700}));
