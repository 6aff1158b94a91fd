// Station configurations at and one past what the FIPCODE memory can hold:
// each is either refused with the code of the limit it passes, or gives a
// plan whose every table and address lies where the memory map puts it,
// with no value cut on its way into a 16-bit word.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FipCodeAccessLookup.h"
#include "fipcode_install_station.h"

using imagetest::add_produced;
using imagetest::add_sent_on_every_channel;
using imagetest::arbiter_running;
using imagetest::distinct_send_id_dat;
using imagetest::Station;

namespace {

// The first address past the memory, counted in 16-bit words; a configuration may end exactly
// here.
constexpr uint64_t kMemoryEnd = 0x20000;

// Rebuilds an address stored in two words, the K-page and the offset in it: 24 and 192 give 24 *
// 1024 + 192 = 0x60C0. The OR equals a sum as long as the low part is below 1024.
uint64_t split(uint16_t high, uint16_t low)
{
    return uint64_t{high} << 10 | low;
}

// Everything a plan must satisfy, written from the memory map rather than
// from the builder: the failures found, one line each.
class PlanCheck {
public:
    // Runs every check at construction, so failures() just hands over the text gathered. The
    // station must have built its plan successfully before, because the tables are read without
    // null checks, and it must outlive this object, which keeps references to it.
    explicit PlanCheck(const Station& st)
        : user_(st.user())
        , c_(st.code())
        , nc_(c_.network_conf)
    {
        zones();
        frame_table();
        variable_table();
        fifos();
        if (user_.is_arbiter != 0)
            programs();
    }

    std::string failures() const { return out_.str(); }

private:
    // Records a failure and goes on, so one run reports all broken rules. An empty text means the
    // plan passed.
    void expect(bool ok, const std::string& what)
    {
        if (!ok)
            out_ << what << "\n";
    }

    // Counts the channels whose emission FIFO is required; zones() reserves emission buffers for
    // these alone.
    uint32_t emission_fifos_in_use() const
    {
        uint32_t n = 0;
        for (uint8_t flag : c_.fifo_emission_required)
            n += flag != 0 ? 1 : 0;
        return n;
    }

    void zones()
    {
        expect(c_.fip_config_id_addr == 0x6000 && (nc_[0] & 0x3FF) * 1024u == 0x6000, "FDT zone at 0x6000");
        expect(uint64_t{nc_[1]} * 1024 == c_.fip_config_var_addr, "FIP_Base_1 names the variable zone");
        // End addresses are exclusive, so a table may end exactly where the next zone begins.
        expect(0x6000 + uint64_t{c_.fdt_size} <= c_.fip_config_var_addr, "FDT ends before the variable zone");
        // 1280 words are ten FIFOs of 128: one for reception and nine for emission. With a
        // descriptor table of 192 words they start at offsets 192, 320 and so on to 1344, and end
        // at 1472.
        const uint64_t messaging_end = c_.fip_config_var_addr + c_.vdt_size_page_mult + 1280;
        // A station that is not the arbiter has no arbiter zone, so its user zone comes next.
        const uint64_t next_zone = user_.is_arbiter != 0 ? c_.fip_config_ba_addr : c_.fip_data_user_addr;
        expect(messaging_end <= next_zone, "variable zone ends before the next zone");
        expect(nc_[16] == c_.vdt_size_page_mult, "MSG_Adr_FIFO_Rec is the VDT length");
        // Offsets count from the start of the variable zone; channel 0 lies 128 words after the
        // reception FIFO and channel 8 lies 1152 after it.
        for (uint32_t ch = 0; ch < 9; ++ch)
            expect(nc_[20 + ch] == c_.vdt_size_page_mult + 128 * (ch + 1), "emission FIFO offset " + std::to_string(ch));
        // Multiplying back shows a value cut on its way into the 16-bit word, and also an address
        // that is no multiple of 64, since neither would give the same address again.
        expect(uint64_t{nc_[5]} * 64 == c_.fip_data_user_addr, "FIP_Page_Lib_User");
        expect(split(nc_[17], nc_[18]) == c_.msg_buffer_addr && c_.msg_buffer_addr == c_.fip_data_user_addr + 192,
               "message buffer of the user zone");
        expect(c_.var_data_addr == c_.fip_data_user_addr + 320, "value pages after the user zone");
        // Exact equality: the value pages leave no gap, so var_number pages of 64 words lead
        // straight to the reception buffers.
        expect(c_.receive_msg_data_addr == c_.var_data_addr + 64 * uint64_t(c_.var_number), "one page per descriptor");
        // Thirty buffers of 133 words need 3990 words. The test is a lower bound, so padding
        // between the areas is accepted.
        expect(c_.send_msg_data_addr >= c_.receive_msg_data_addr + 30 * 133, "reception buffers before emission");
        expect(c_.fip_end_config_addr >= c_.send_msg_data_addr + 24 * 133 * uint64_t{emission_fifos_in_use()},
               "emission buffers before the end");
        expect(c_.fip_end_config_addr <= kMemoryEnd, "the configuration ends inside the memory");
    }

    void frame_table()
    {
        const uint16_t* fdt = c_.frame_descritor_table;
        // max_id_number is the last index, not a count: a table of 128 words holds 8 descriptors
        // and goes with a value of 7.
        const uint32_t entries = c_.max_id_number + 1u;
        expect(entries * 16 == c_.fdt_size, "FDT holds max_id_number + 1 descriptors");
        std::multiset<uint16_t> identifiers;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint16_t* d = fdt + 16 * i;
            // The first entry has no predecessor; without this guard d[-16] would read before the
            // table.
            if (i > 0)
                expect(d[0] >= d[-16], "FDT sorted at entry " + std::to_string(i));
            // Word 2 is a word offset into the variable descriptor table, so it must be a multiple
            // of 16: 176 names entry 11.
            expect(d[2] % 16 == 0 && d[2] / 16 < uint32_t(c_.var_number), "FDT entry " + std::to_string(i) + " names a VDT entry");
            // Entries from id_number on are padding that repeats the largest identifier, so they
            // must not count as proof that an identifier was entered.
            if (i < uint32_t(c_.id_number))
                identifiers.insert(d[0]);
        }
        for (uint32_t i = 0; i < user_.nb_variables; ++i)
            expect(identifiers.count(uint16_t{user_.variables[i].identifier}) != 0,
                   "variable " + std::to_string(i) + " has a frame descriptor");
        // Messages on channel 0 are passed over: no frame descriptor is demanded for them.
        for (uint32_t i = 0; i < user_.nb_messages; ++i)
            if (user_.messages[i].channel != 0)
                expect(identifiers.count(uint16_t{user_.messages[i].source_identifier}) != 0,
                       "message " + std::to_string(i) + " has a frame descriptor");
    }

    void variable_table()
    {
        const uint16_t* vdt = c_.variable_descriptor_table;
        expect(uint32_t(c_.var_number) * 16 <= c_.vdt_size, "VDT entries inside the table");
        for (uint32_t i = 3; i < uint32_t(c_.var_number); ++i) {
            const uint16_t* d = vdt + 16 * i;
            // Word 3 holds a page number, so the address is 64 times that. The whole page must lie
            // between the start of the value pages and the reception buffers.
            const uint64_t value = uint64_t{d[3]} * 64;
            expect(d[1] == i, "access key of entry " + std::to_string(i));
            expect(value >= c_.var_data_addr && value + 64 <= c_.receive_msg_data_addr,
                   "value page of entry " + std::to_string(i));
        }
        // Configured variables follow from entry 11, those of a reserved
        // identifier left out.
        const uint16_t s = user_.is_arbiter != 0 ? nc_[36] : user_.this_station->subscriber_number;
        // Identifiers that depend on the station number, plus two fixed ones. Station 5 reserves
        // 0x1005, 0x1105 and 0x1405, while 0x1400 is an ordinary identifier for it.
        const std::set<uint16_t> reserved = {uint16_t(s + 0x1000), uint16_t(s + 0x1100), uint16_t(s + 0x1400), 0x9002,
                                             0x9003};
        // Moves on only for variables that get a descriptor. If it also counted the reserved ones,
        // each later variable would be compared with the wrong entry.
        uint32_t index = 11;
        for (uint32_t i = 0; i < user_.nb_variables; ++i) {
            const FIP_USERVAR& v = user_.variables[i];
            if (reserved.count(uint16_t{v.identifier}) != 0)
                continue;
            expect(index < uint32_t(c_.var_number), "variable " + std::to_string(i) + " has a descriptor");
            const uint16_t* d = vdt + 16 * index++;
            expect(d[15] == v.identifier, "identifier of variable " + std::to_string(i));
            expect(d[9] >> 8 == v.pdu, "PDU of variable " + std::to_string(i));
        }
    }

    // Checks each block of one FIFO: its buffer of 133 words must lie in the message area, and its
    // link must point into the same FIFO. Links are offsets from the variable zone, hence the
    // comparison with the offset of the FIFO and not with a block index.
    void fifo_buffers(const uint16_t* fifo, uint32_t blocks, uint32_t block_words, uint32_t next_word,
                      uint16_t offset, const std::string& what)
    {
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint16_t* block = fifo + block_words * b;
            const uint64_t buffer = split(block[1], block[2]);
            expect(buffer >= c_.receive_msg_data_addr && buffer + 133 <= c_.fip_end_config_addr,
                   what + " block " + std::to_string(b) + " buffer");
            expect(block[next_word] >= offset && block[next_word] < offset + blocks * block_words,
                   what + " block " + std::to_string(b) + " link");
        }
    }

    void fifos()
    {
        // Reception has 30 blocks of 4 words with the link in word 3, emission 24 blocks of 5 with
        // the link in word 4. Either way 120 words are used.
        fifo_buffers(c_.messaging_fifo_reception, 30, 4, 3, nc_[16], "reception");
        // In the host array the emission FIFOs follow each other every 120 words, while their
        // offsets in the station's memory are 128 apart. The two strides must not be mixed up.
        for (uint32_t ch = 0; ch < 9; ++ch)
            if (c_.fifo_emission_required[ch] != 0)
                fifo_buffers(c_.messaging_fifo_emission + 120 * ch, 24, 5, 4, nc_[20 + ch],
                             "emission " + std::to_string(ch));
    }

    void program(const uint16_t* words, uint32_t size, uint64_t address, uint64_t antidup_address,
                 uint32_t antidup_size, const std::string& what)
    {
        // An unused program has no last word to look at and no address to hold to the rules.
        if (size == 0)
            return;
        // The program must not run into its antiduplication list, which programs() places on the
        // next page boundary.
        expect(address >= c_.fip_prog_ba_addr && address + size <= antidup_address, what + " before its list");
        expect(antidup_address + antidup_size <= c_.fip_data_user_addr, what + " list inside the zone");
        expect(words[size - 1] == 0x22 || words[size - 1] == 0, what + " ends");
        // Every SEND_ID_DAT points at the pair of its own identifier.
        const uint16_t* list = words == c_.ba_application_prog->ba_mac1_program ? c_.ba_application_prog->ba_mac1_antidup
                                                                                 : c_.ba_application_prog->ba_mac2_antidup;
        // Stops where two operands would no longer fit, so words[w + 1] and words[w + 2] stay
        // inside the program.
        for (uint32_t w = 0; w + 2 < size; ++w) {
            if (words[w] != 0x23 || words[w + 1] == 0x9080)
                continue;
            // The second operand is an offset from the arbiter zone. The pair it names takes two
            // words, which must lie in this program's own list, and the first of them must be the
            // identifier sent.
            const uint64_t pair = c_.fip_config_ba_addr + words[w + 2];
            expect(pair >= antidup_address && pair + 2 <= antidup_address + antidup_size &&
                       list[pair - antidup_address] == words[w + 1],
                   what + " SEND_ID_DAT at word " + std::to_string(w));
            // Together with the loop's own step this skips all three words of the instruction, so
            // an operand that happens to be 0x23 is not taken for another one.
            w += 2;
        }
    }

    void programs()
    {
        expect(uint64_t{nc_[32]} * 1024 == c_.fip_config_ba_addr, "BA_Base_B names the arbitrator zone");
        expect(c_.fip_prog_ba_addr == c_.fip_config_ba_addr + 1024, "programs after the arbitrator tables");
        // Programs refer to their lists by 16-bit offsets from the start of this zone, so a longer
        // zone would hold words that no offset can reach.
        expect(c_.fip_data_user_addr - c_.fip_config_ba_addr <= 0x10000, "arbitrator zone of at most 64 K words");
        const FIP_BA_APPLICATION_PROG* p = c_.ba_application_prog;
        expect(p != nullptr, "compiled programs");
        if (p == nullptr)
            return;
        // Rounds up to whole pages: 70 words become 128, 64 stay 64 and 0 stays 0.
        auto pages = [](uint32_t words) { return (uint64_t{words} + 63) / 64 * 64; };
        program(p->ba_mac1_program, c_.ba1_prog_size, c_.fip_prog_ba1_addr,
                c_.fip_prog_ba1_addr + pages(c_.ba1_prog_size), c_.ba1_antidup_size, "program 1");
        program(p->ba_mac2_program, c_.ba2_prog_size, c_.fip_prog_ba2_addr,
                c_.fip_prog_ba2_addr + pages(c_.ba2_prog_size), c_.ba2_antidup_size, "program 2");
    }

    const FIP_USERCONF& user_;
    const FIPCODE_CONF& c_;
    // Initialised from c_, so it must stay declared after it: members are initialised in the order
    // of declaration.
    const uint16_t* nc_;
    std::ostringstream out_;
};

// A station built by a recipe of `size` items (variables, messages or
// instructions); the recipe's largest accepted size and the code of one more.
struct LimitCase {
    const char* name;
    std::function<void(Station&, uint32_t)> build;
    // The boundary has to be exact: the test builds this size and expects success, then one more
    // and expects the status below.
    uint32_t largest;
    uint32_t one_more_status;
};

const LimitCase kLimits[] = {
    {"ProducedVariables", [](Station& st, uint32_t n) { add_produced(st, n); }, 1017, 0x3000200C},
    {"VariablesAndAllChannels",
     [](Station& st, uint32_t n) {
         add_produced(st, n);
         // Changes the first variable, so add_produced must run before and n must be at least 1.
         st.user().variables[0].msg_channel = 0;
         st.user().variables[0].messages_service = 0x03;
         add_sent_on_every_channel(st, 8);
     },
     677, 0x3000200B},
    {"TimeVariablesConsumed",
     [](Station& st, uint32_t n) {
         // Identifiers run down from 0xFFFF; the largest accepted size, 1017, reaches 0xFC07, so
         // they stay distinct and clear of the reserved ones.
         for (uint32_t i = 0; i < n; ++i)
             st.add_variable(static_cast<uint16_t>(0xFFFF - i), 1, 2, 120).promptitude_period = 0xFFFF;
     },
     1017, 0x3000200C},
    {"MessagesOnChannels", [](Station& st, uint32_t n) { add_sent_on_every_channel(st, n); }, 4089, 0x3000200A},
    {"ArbiterVariables",
     [](Station& st, uint32_t n) {
         arbiter_running(st, {"SEND_ID_DAT(0x0100)", "TESTP()", "NEXT_MACRO()"});
         add_produced(st, n);
     },
     1017, 0x3000200C},
    {"DistinctIdentifiersInBothPrograms",
     [](Station& st, uint32_t n) { arbiter_running(st, distinct_send_id_dat(n)); },
     6442, 0x3000200F},
    {"RepeatedIdentifierInOneProgram",
     [](Station& st, uint32_t n) {
         // One identifier repeated throughout program 1, in contrast to the recipe above, where
         // each instruction brings an identifier of its own.
         st.be_arbiter(10, 0, 0, 0);
         st.set_program(1, std::vector<std::string>(n, "SEND_ID_DAT(0xFFFF)"));
     },
     12896, 0x3000200F},
};

class ImageLimits : public ::testing::TestWithParam<LimitCase> {};

}  // namespace

TEST_P(ImageLimits, LargestFitsExactlyAndOneMoreIsRefused)
{
    const LimitCase& k = GetParam();
    {
        // The inner block destroys this station before the refused one is built, so the two do not
        // exist at the same time.
        Station st;
        k.build(st, k.largest);
        // Has to stop the test on failure, since PlanCheck reads the plan directly.
        ASSERT_EQ(st.create_all(), 0u);
        EXPECT_EQ(PlanCheck(st).failures(), "");
    }
    Station st;
    k.build(st, k.largest + 1);
    EXPECT_EQ(st.create_all(), k.one_more_status);
}

// GoogleTest takes the name field as the test's suffix, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Recipes, ImageLimits, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

namespace {

struct IdentifierCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*build)(Station&);
    // Includes the fixed descriptors and keeps duplicates, so its length is the id_number
    // expected.
    std::vector<uint16_t> sorted;  // identifiers of the frame descriptors entered
    // GET_ACCESSKEY of (identifier, direction): the key, 0 for none.
    std::vector<std::array<uint16_t, 3>> keys;
};

// Station 5, not the arbiter: fixed descriptors 0x0000, 0x1005, 0x1105,
// 0x1405, 0x9002 and 0x9003.
const IdentifierCase kIdentifiers[] = {
    {"ZeroAndAllOnes",
     [](Station& st) {
         // 0x0000 is also a fixed identifier, so it is entered twice. Keys follow the order of
         // configuration and not the sorted order: 0xFFFF gets 11 and 0x0000 gets 12.
         st.add_variable(0xFFFF, 1, 0, 2);
         st.add_variable(0x0000, 0, 0, 2);
     },
     {0x0000, 0x0000, 0x1005, 0x1105, 0x1405, 0x9002, 0x9003, 0xFFFF},
     {{0xFFFF, 1, 11}, {0x0000, 0, 12}, {0xFFFF, 0, 0}}},
    {"ProducedTwice",
     [](Station& st) {
         // Both variables get a frame descriptor, but a look-up by identifier and direction gives
         // the first, key 11.
         st.add_variable(0x0200, 0, 0, 2);
         st.add_variable(0x0200, 0, 0, 4);
     },
     {0x0000, 0x0200, 0x0200, 0x1005, 0x1105, 0x1405, 0x9002, 0x9003},
     {{0x0200, 0, 11}, {0x0200, 1, 0}}},
    {"ProducedAndConsumed",
     [](Station& st) {
         // The consumed variable comes first and takes key 11, so the produced one is found at 12:
         // the direction selects the entry even when the first match by identifier is another.
         st.add_variable(0x0200, 1, 0, 2);
         st.add_variable(0x0200, 0, 0, 2);
     },
     {0x0000, 0x0200, 0x0200, 0x1005, 0x1105, 0x1405, 0x9002, 0x9003},
     {{0x0200, 0, 12}, {0x0200, 1, 11}}},
    {"ReservedIdentifiersLeftOut",
     [](Station& st) {
         // This and the next variable use up no entry, which is why the third one gets key 11.
         st.add_variable(0x1005, 0, 0, 2);
         st.add_variable(0x9002, 1, 0, 2);
         st.add_variable(0x1400, 1, 0, 2);  // another station's presence: not reserved here
     },
     {0x0000, 0x1005, 0x1105, 0x1400, 0x1405, 0x9002, 0x9003},
     {{0x1400, 1, 11}}},
    {"MessagesOnOneAddressAndAVariable",
     [](Station& st) {
         // 0x0300 is entered three times, once for the variable and once for each of two messages;
         // the key found is still the variable's.
         st.add_variable(0x0300, 0, 0, 2);
         st.add_message(1, 2, 0x0300, 0);
         st.add_message(1, 8, 0x0300, 0);
         st.add_message(0, 1, 0xFFFF, 255);
     },
     {0x0000, 0x0300, 0x0300, 0x0300, 0x1005, 0x1105, 0x1405, 0x9002, 0x9003, 0xFFFF},
     {{0x0300, 0, 11}}},
};

class Identifiers : public ::testing::TestWithParam<IdentifierCase> {};

}  // namespace

// Identifiers at 0 and 0xFFFF and repeated ones: every descriptor is
// entered, sorted, the table padded with its largest, and each direction
// of an identifier finds the first variable configured for it.
TEST_P(Identifiers, AreAllEnteredSortedAndFound)
{
    const IdentifierCase& k = GetParam();
    Station st;
    k.build(st);
    ASSERT_EQ(st.create_all(), 0u);
    EXPECT_EQ(PlanCheck(st).failures(), "");
    const FIPCODE_CONF& c = st.code();
    // Checked before the loop, which takes the expected values from the sorted list.
    ASSERT_EQ(uint32_t(c.id_number), k.sorted.size());
    // The bound is inclusive because max_id_number is an index. Past the end of the list the last
    // identifier is expected again: with seven identifiers, entry 7 and later ones must repeat the
    // one at index 6.
    for (uint32_t i = 0; i <= c.max_id_number; ++i)
        EXPECT_EQ(c.frame_descritor_table[16 * i], k.sorted[std::min<size_t>(i, k.sorted.size() - 1)]) << "entry " << i;
    // A configured variable's key, found by identifier and direction, is a
    // descriptor that a frame descriptor of that identifier names.
    for (uint32_t i = 0; i < st.user().nb_variables; ++i) {
        const FIP_USERVAR& v = st.user().variables[i];
        uint16_t found = 0;
        // Variables without a key, as may be the case for reserved identifiers, have nothing to
        // compare; the expected failures are checked by the key list below.
        if (GET_ACCESSKEY(st.session(), v.identifier, v.type, &found) != 0)
            continue;
        bool named = false;
        // Looks for a frame descriptor with both this identifier and the offset of the entry
        // found: key 11 must appear as 16 * 11 = 176. Padding entries are not searched.
        for (uint32_t e = 0; e < uint32_t(c.id_number); ++e)
            named = named ||
                (c.frame_descritor_table[16 * e] == v.identifier && c.frame_descritor_table[16 * e + 2] == 16 * found);
        EXPECT_TRUE(named) << "variable " << i << " (0x" << std::hex << v.identifier << ") found at key " << std::dec
                           << found;
    }
    for (const auto& key : k.keys) {
        // A starting value that no case expects, so the 0 required after a failed look-up must
        // have been written by the call.
        uint16_t found = 0xBEEF;
        // An expected key of 0 stands for not found, so it selects the error code here and is
        // compared as it is on the next line.
        EXPECT_EQ(GET_ACCESSKEY(st.session(), key[0], uint8_t(key[1]), &found), key[2] != 0 ? 0u : 0x30005006u);
        EXPECT_EQ(found, key[2]) << std::hex << key[0] << " direction " << key[1];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Identifiers, ::testing::ValuesIn(kIdentifiers),
                         [](const ::testing::TestParamInfo<IdentifierCase>& info) { return std::string(info.param.name); });
