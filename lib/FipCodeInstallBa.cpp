// FipCodeInstallBa.cpp - bus-arbitrator program compiler, TESTP table,
// bus-arbitrator FIFOs and installation stage 3.
#include "FipCodeInstall.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

using namespace fipimage;

namespace {

// Doubles as the result for a word that matches no mnemonic, so valid indexes run from 0 to 8.
constexpr uint32_t kMnemonicCount = 9;

// The values index kMnemonics and kReserved and serve as mnemonic_number for CheckInstruction, so
// a new instruction needs the same position in the enum and both tables, besides its case in
// compile_instruction.
enum Mnemonic : uint8_t {
    kSendIdDat,
    kSendIdMsg,
    kSendMsg,
    kSendAper,
    kNextMacro,
    kSuspend,
    kWaitTime,
    kWaitSync,
    kTestp,
};

constexpr const char* kMnemonics[kMnemonicCount] = {
    "SEND_ID_DAT", "SEND_ID_MSG", "SEND_MSG", "SEND_APER", "NEXT_MACRO", "SUSPEND", "WAIT_TIME", "WAIT_SYNC", "TESTP",
};

constexpr uint16_t kOpSendIdDat = 0x23;
constexpr uint16_t kOpSendIdMsg = 0x25;
constexpr uint16_t kOpSendMsg = 0x04;
constexpr uint16_t kOpSendAper = 0x0B;
constexpr uint16_t kOpSuspend = 0x38;
constexpr uint16_t kOpWaitTime = 0x10;
constexpr uint16_t kOpWaitSync = 0x31;
// Closes a compiled program; list_size reserves one extra word for it.
constexpr uint16_t kOpEndOfList = 0x22;

// The instruction of a text: its first white-space-delimited word, within
// the text's 20 bytes.
std::string_view instruction_word(const FIP_BA_INSTRUCTION& text)
{
    // A text that fills its 20 bytes need not have a terminating NUL, hence the bounded length.
    const size_t length = strnlen(text, sizeof(FIP_BA_INSTRUCTION));
    size_t begin = 0;
    while (begin < length && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    // The word ends at the first blank even inside parentheses: "SEND_MSG( 5)" yields "SEND_MSG("
    // with an empty parameter, which CheckInstruction rejects. What follows the word is ignored,
    // and the returned view points into the caller's text.
    size_t end = begin;
    while (end < length && !std::isspace(static_cast<unsigned char>(text[end])))
        ++end;
    return std::string_view(text + begin, end - begin);
}

// Index of the mnemonic of an instruction word, or kMnemonicCount.
uint32_t mnemonic_of(std::string_view word)
{
    const size_t paren = word.find('(');
    if (paren == std::string_view::npos)
        return kMnemonicCount;
    // The comparison is exact and case-sensitive. The parameter is not looked at here, so an
    // instruction with a bad parameter still gets its words reserved and is refused later by the
    // compiler.
    const std::string_view mnemonic = word.substr(0, paren);
    for (uint32_t n = 0; n < kMnemonicCount; ++n)
        if (mnemonic == kMnemonics[n])
            return n;
    return kMnemonicCount;
}

// Program words reserved for one instruction of the mnemonic (its index in
// kMnemonics); 0 for an unknown one.
uint32_t reserved_words(uint32_t mnemonic, bool redundancy)
{
    static constexpr uint32_t kReserved[kMnemonicCount] = {3, 2, 2, 2, 1, 3, 2, 2, 6};
    if (mnemonic == kTestp && redundancy)
        return 2;
    // An unknown word reserves nothing; compiling it returns an error anyway.
    return mnemonic < kMnemonicCount ? kReserved[mnemonic] : 0;
}

struct ListSize {
    uint32_t program = 0;
    // Upper bound: two words for a SEND_ID_DAT, repeated identifiers included.
    uint32_t antidup = 0;
};

// Adds up the reservations of a list without compiling it. SEND_ID_DAT twice with the same
// identifier and one WAIT_TIME give 3 + 3 + 2 + 1 = 9 program words and 4 anti-duplication words;
// AntidupList then fills one pair and the other stays zero.
ListSize list_size(const FIP_BA_INSTRUCTION* list, uint16_t count, bool redundancy)
{
    ListSize size;
    // An empty list takes no words at all, not even the end word.
    if (count == 0 || list == nullptr)
        return size;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t mnemonic = mnemonic_of(instruction_word(list[i]));
        size.program += reserved_words(mnemonic, redundancy);
        if (mnemonic == kSendIdDat)
            size.antidup += 2;
    }
    size.program += 1;
    return size;
}

// Appends words to a buffer of fixed reserved size.
class Emitter {
public:
    Emitter(uint16_t* words, uint32_t capacity, uint32_t overflow)
        : words_(words)
        , capacity_(capacity)
        , overflow_(overflow)
    {
    }

    uint32_t put(std::initializer_list<uint16_t> values)
    {
        // Without words there is no room either (capacity 0): the check
        // says so to the reader and to the analyzer alike.
        if (words_ == nullptr || values.size() > capacity_ - count_)
            return overflow_;
        for (uint16_t v : values)
            words_[count_++] = v;
        return 0;
    }

private:
    uint16_t* words_;
    uint32_t capacity_;
    // Status returned when the reservation is used up; the caller's choice tells program 1 from
    // program 2.
    uint32_t overflow_;
    uint32_t count_ = 0;
};

// Anti-duplication list of a program: one (identifier, 0) pair per distinct
// SEND_ID_DAT identifier, in order of first use.
class AntidupList {
public:
    AntidupList(uint16_t* words, uint32_t capacity, uint16_t base, uint32_t overflow)
        : words_(words)
        , capacity_(capacity)
        , base_(base)
        , overflow_(overflow)
    {
    }

    // Offset in the bus-arbitrator zone of the identifier's pair.
    uint32_t offset_of(uint16_t identifier, uint16_t* offset)
    {
        if (index_.empty())
            index_.assign(0x10000, 0);
        uint32_t pair = index_[identifier];
        if (pair == 0) {
            if (2 * pairs_ + 2 > capacity_)
                return overflow_;
            words_[size_t{2} * pairs_] = identifier;
            words_[2 * pairs_ + 1] = 0;
            pair = ++pairs_;
            index_[identifier] = pair;
        }
        *offset = static_cast<uint16_t>(base_ + 2 * (pair - 1));
        return 0;
    }

private:
    uint16_t* words_;
    uint32_t capacity_;
    uint16_t base_;
    uint32_t overflow_;
    uint32_t pairs_ = 0;
    std::vector<uint32_t> index_;  // pair number + 1 per identifier, 0 = none
};

// Compiles one text by trying its mnemonic against the numbers in turn. CheckInstruction parses
// the parameter, and the resulting words go to the program; SEND_ID_DAT also enters its identifier
// in the anti-duplication list.
uint32_t compile_instruction(const FIP_BA_INSTRUCTION& text, const uint16_t* nc, Emitter& program, AntidupList& antidup)
{
    const std::string_view word = instruction_word(text);
    if (word.empty())
        return status::wrong_ba_file_format;
    const size_t paren = word.find('(');
    if (paren == std::string_view::npos)
        return status::unknown_ba_instruction;
    // NUL-terminated copies of the two parts of a word of at most 20 bytes.
    std::array<char, sizeof(FIP_BA_INSTRUCTION) + 1> mnemonic{};
    // One byte more than a text and zero-filled, so the copies end in NUL even at full length.
    std::array<char, sizeof(FIP_BA_INSTRUCTION) + 1> parameter{};
    word.copy(mnemonic.data(), paren);
    word.substr(paren + 1).copy(parameter.data(), sizeof(FIP_BA_INSTRUCTION));
    uint16_t p = 0;
    uint32_t n = 0;
    for (; n < kMnemonicCount; ++n) {
        const uint32_t status = CheckInstruction(mnemonic.data(), parameter.data(), &p, static_cast<uint8_t>(n));
        if (status == 0)
            break;
        // Status 1 means another mnemonic, so the search goes on; other errors concern the
        // parameter and end the compilation. Without a match n reaches kMnemonicCount and lands in
        // the default case.
        if (status != 1)
            return status;
    }
    switch (n) {
    case kSendIdDat: {
        uint16_t offset = 0;
        // The list is consulted before anything is put out, because the third program word is the
        // offset of the identifier's pair.
        const uint32_t status = antidup.offset_of(p, &offset);
        return status != 0 ? status : program.put({kOpSendIdDat, p, offset});
    }
    case kSendIdMsg:
        return program.put({kOpSendIdMsg, p});
    case kSendMsg:
        return program.put({kOpSendMsg, p});
    case kSendAper:
        return program.put({kOpSendAper, p});
    case kNextMacro:
        return 0;
    case kSuspend:
        // CheckInstruction limits p to 0xFF, so the sum stays within 0x500 to 0x5FF; a parameter
        // of 3 gives 0x503.
        return program.put({kOpSuspend, 0, static_cast<uint16_t>(0x500 + p)});
    case kWaitTime:
        return program.put({kOpWaitTime, p});
    case kWaitSync:
        return program.put({kOpWaitSync, p});
    case kTestp: {
        // The same redundancy word decides the reserved size. If it changes from nonzero to zero
        // after the sizes were calculated, the six-word form may exceed the two reserved words and
        // return the overflow status.
        if (nc[FIP_Redundancy] != 0)
            return program.put({0x28, 0x29});
        const uint16_t slot = nc[FIP_TSlot_Value];
        // A slot value of 40 gives 2500 slots; a slot value of zero gives 0 instead of a division
        // by zero.
        const uint16_t slots_in_50ms = slot == 0 ? 0 : static_cast<uint16_t>(100000u / slot);
        return program.put({kOpSuspend, slots_in_50ms, 0x501, kOpSendIdDat, 0x9080, 0});
    }
    default:
        return status::unknown_ba_instruction;
    }
}

// A number other than 1 selects the second list; MAKE_BA_PROG has already refused values other
// than 1 and 2.
const FIP_BA_INSTRUCTION* list_of(const FIP_ARBITER& arbiter, uint8_t program, uint16_t* count)
{
    *count = program == 1 ? arbiter.nb_ba_1_instructions : arbiter.nb_ba_2_instructions;
    return program == 1 ? arbiter.ba_1_instructions : arbiter.ba_2_instructions;
}

// Replaces the buffers of one program. The new pointers go into the holder before the check for
// failure, so a buffer obtained while the other allocation failed still has an owner. The holder
// has to be the one stored in the handle's configuration, as the clear calls work through the
// handle.
uint32_t store_program_buffers(VARNEX_SESSION* handle, FIP_BA_APPLICATION_PROG& holder, uint8_t program,
                               uint32_t program_words, uint32_t antidup_words, uint16_t** program_buffer,
                               uint16_t** antidup_buffer)
{
    if (program == 1) {
        clearBaMac1Program(handle);
        clearBaMac1Antidup(handle);
    } else {
        clearBaMac2Program(handle);
        clearBaMac2Antidup(handle);
    }
    uint16_t*& slot_program = program == 1 ? holder.ba_mac1_program : holder.ba_mac2_program;
    uint16_t*& slot_antidup = program == 1 ? holder.ba_mac1_antidup : holder.ba_mac2_antidup;
    // alloc_words would ask for one word when the size is zero; the test keeps the slot null
    // instead, which load_program accepts for that size.
    slot_program = program_words == 0 ? nullptr : alloc_words(program_words);
    slot_antidup = antidup_words == 0 ? nullptr : alloc_words(antidup_words);
    *program_buffer = slot_program;
    *antidup_buffer = slot_antidup;
    if ((program_words != 0 && slot_program == nullptr) || (antidup_words != 0 && slot_antidup == nullptr))
        return status::no_memory;
    return 0;
}

void fill_ba_fifo(uint16_t* fifo, uint16_t offset)
{
    for (uint32_t b = 0; b < kBaFifoBlocks; ++b) {
        fifo[size_t{2} * b] = 0;
        fifo[2 * b + 1] = static_cast<uint16_t>(b + 1 == kBaFifoBlocks ? offset : offset + 2 * (b + 1));
    }
}

// Programs compiled into buffers of the old sizes no longer match new ones.
void drop_programs(FIPCODE_CONF& code)
{
    varnex::free_ba_programs(code.ba_application_prog);
    code.ba_application_prog = nullptr;
    // Address 0 marks a program as not placed, and load_program refuses it until CREATE_BA_PROGS
    // has run again.
    code.fip_prog_ba1_addr = 0;
    code.fip_prog_ba2_addr = 0;
}

}  // namespace

// Sizes both programs from the instruction texts. Old programs and sizes are cleared before the
// arbiter is looked at, so a configuration without one returns 0 with sizes of zero. MAKE_BA_PROG
// allocates from these sizes, so the calculation has to be repeated after the lists change.
extern "C" uint32_t BaSizeCalculation(FIP_USERCONF* user, FIPCODE_CONF* code)
{
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    drop_programs(*code);
    code->ba_size_total = 0;
    code->ba1_prog_size = code->ba1_antidup_size = 0;
    code->ba2_prog_size = code->ba2_antidup_size = 0;
    const FIP_ARBITER* arbiter = user->arbiter;
    if (arbiter == nullptr)
        return 0;
    // Without a network block the larger, six-word TESTP is assumed.
    const bool redundancy = code->network_conf != nullptr && code->network_conf[FIP_Redundancy] != 0;
    const ListSize one = list_size(arbiter->ba_1_instructions, arbiter->nb_ba_1_instructions, redundancy);
    const ListSize two = list_size(arbiter->ba_2_instructions, arbiter->nb_ba_2_instructions, redundancy);
    code->ba1_prog_size = one.program;
    code->ba1_antidup_size = one.antidup;
    code->ba2_prog_size = two.program;
    code->ba2_antidup_size = two.antidup;
    code->ba_size_total = one.program + one.antidup + two.program + two.antidup;
    return 0;
}

// Tests the text against one mnemonic number and returns 1 if it is a different one, which lets
// compile_instruction try the numbers in turn. *value is written on success alone.
extern "C" uint32_t CheckInstruction(const char* mnemonic, const char* parameter, uint16_t* value,
                                     uint8_t mnemonic_number)
{
    if (mnemonic_number >= kMnemonicCount || mnemonic == nullptr ||
        std::strcmp(mnemonic, kMnemonics[mnemonic_number]) != 0)
        return 1;
    const size_t length = parameter == nullptr ? 0 : std::strlen(parameter);
    // The parameter is the text after the opening parenthesis, so it must contain at least the
    // closing one.
    if (length == 0 || parameter[length - 1] != ')')
        return status::unknown_ba_instruction;
    uint16_t result = 0;
    // NEXT_MACRO and TESTP take no number; text inside their parentheses is ignored and the value
    // is 0.
    if (mnemonic_number != kNextMacro && mnemonic_number != kTestp) {
        // Decimal, 0x or 0X hexadecimal in either case, or octal; the number
        // ends at the closing ")" or at anything else after it.
        errno = 0;
        const long long number = std::strtoll(parameter, nullptr, 0);
        // strtoll reports overflow through errno, which has to be cleared beforehand because a
        // successful call leaves it unchanged.
        if (errno == ERANGE)
            return status::illegal_ba_parameter;
        // Larger and negative numbers keep their low 16 bits: 65537 becomes 1 and -1 becomes
        // 0xFFFF.
        result = static_cast<uint16_t>(static_cast<unsigned long long>(number) & 0xFFFF);
        // SUSPEND's parameter shares its word with the opcode bits.
        if (mnemonic_number == kSuspend && result > 0xFF)
            return status::illegal_ba_parameter;
    }
    if (value != nullptr)
        *value = result;
    return 0;
}

// Compiles one list into new buffers of the sizes BaSizeCalculation stored; nothing is written to
// the chip. antidup_page has to be the page where LOAD_BA_PROGS will put the list, because its
// position is compiled into the SEND_ID_DAT instructions. A failure can leave a partly filled
// program in the holder, but CREATE_BA_PROGS then leaves its address at 0.
extern "C" uint32_t MAKE_BA_PROG(VARNEX_SESSION* handle, uint8_t program, uint16_t program_page, uint16_t antidup_page)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    if (program != 1 && program != 2)
        return status::unknown_ba_program;
    if (code->network_conf == nullptr || code->ba_application_prog == nullptr)
        return status::no_memory_for_fipcodeconf;
    if (user->arbiter == nullptr)
        return status::invalid_user_conf;
    uint16_t count = 0;
    const FIP_BA_INSTRUCTION* list = list_of(*user->arbiter, program, &count);
    if (count != 0 && list == nullptr)
        return status::invalid_user_conf;
    (void)program_page;  // the program words are placed by LOAD_BA_PROGS

    const uint32_t program_words = program == 1 ? code->ba1_prog_size : code->ba2_prog_size;
    const uint32_t antidup_words = program == 1 ? code->ba1_antidup_size : code->ba2_antidup_size;
    const uint32_t overflow = program == 1 ? status::no_memory_for_ba1 : status::no_memory_for_ba2;
    uint16_t* program_buffer = nullptr;
    uint16_t* antidup_buffer = nullptr;
    uint32_t status = store_program_buffers(handle, *code->ba_application_prog, program, program_words, antidup_words,
                                            &program_buffer, &antidup_buffer);
    if (status != 0)
        return status;

    // The compiled offsets count words from the start of the bus-arbitrator zone. With 64-word
    // pages, page 100 is word 6400, and with the zone at 6144 the list starts at offset 256.
    const uint16_t base =
        static_cast<uint16_t>(static_cast<uint64_t>(antidup_page) * kPageWords - code->fip_config_ba_addr);
    try {
        Emitter emitter(program_buffer, program_words, overflow);
        AntidupList antidup(antidup_buffer, antidup_words, base, overflow);
        for (uint32_t i = 0; i < count; ++i) {
            status = compile_instruction(list[i], code->network_conf, emitter, antidup);
            if (status != 0)
                return status;
        }
        // The end word has its reserved place. An empty list has no reservation and would end in
        // the overflow status here; CREATE_BA_PROGS skips such lists.
        return emitter.put({kOpEndOfList});
    } catch (const std::bad_alloc&) {
        // The index of AntidupList can throw, and the exception must not pass through the plain C
        // interface.
        return status::no_memory;
    }
}

extern "C" uint32_t CREATE_TESTP_ANTIDUPLICATION_TABLE(VARNEX_SESSION* handle)
{
    if (getFipCodeConf(handle) == nullptr)
        return status::no_memory_for_fipcodeconf;
    uint16_t* table = alloc_words(kTestpWords);
    if (table == nullptr)
        return status::no_memory;
    clearBaTestpAntidup(handle);
    setBaTestpAntidup(handle, table);
    for (uint32_t i = 0; i < kTestpPairs; ++i) {
        table[size_t{2} * i] = static_cast<uint16_t>(0x1400 + i);
        table[2 * i + 1] = 0;
    }
    return 0;
}

extern "C" uint32_t CREATE_BA_FIFOS(VARNEX_SESSION* handle)
{
    if (getFipCodeConf(handle) == nullptr)
        return status::no_memory_for_fipcodeconf;
    uint16_t* fifos = alloc_words(kFifoWords * kBaFifos);
    if (fifos == nullptr)
        return status::no_memory;
    clearFifoBa(handle);
    setFifoBa(handle, fifos);
    for (uint32_t f = 0; f < kBaFifos; ++f)
        fill_ba_fifo(fifos + size_t{kFifoWords} * f, static_cast<uint16_t>(kBaFifoOffset + kFifoSlotWords * f));
    return 0;
}

// Places program 1, its anti-duplication list, program 2 and its list one after another, each part
// on a new page, and compiles the programs for those positions. BaSizeCalculation has to have run
// for the current lists.
extern "C" uint32_t CREATE_BA_PROGS(VARNEX_SESSION* handle)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    // The zone is placed with the network block, on an arbiter only.
    if (code->network_conf == nullptr || code->fip_config_ba_addr == 0)
        return status::no_memory_for_fipcodeconf;
    if (static_cast<uint32_t>(code->fip_config_ba_addr + kBaZoneWords - code->fip_prog_ba_addr) <= code->ba_size_total)
        return status::no_memory_for_ba;
    // Cleared before the steps that can fail, so a failure leaves no address of an earlier run
    // that LOAD_BA_PROGS would accept.
    code->fip_prog_ba1_addr = 0;
    code->fip_prog_ba2_addr = 0;
    auto* holder = varnex::alloc_zeroed<FIP_BA_APPLICATION_PROG>();
    if (holder == nullptr)
        return status::no_memory;
    clearBaApplicationProg(handle);
    setBaApplicationProg(handle, holder);
    if (user->arbiter == nullptr)
        return status::invalid_user_conf;

    const FIP_ARBITER& arbiter = *user->arbiter;
    const uint32_t p1 = static_cast<uint32_t>(code->fip_prog_ba_addr / kPageWords);
    // If the first list is empty, the second program starts at p1 instead.
    uint32_t p2 = p1;
    if (arbiter.nb_ba_1_instructions != 0) {
        const uint32_t status = MAKE_BA_PROG(handle, 1, static_cast<uint16_t>(p1),
                                             static_cast<uint16_t>(p1 + pages_of(code->ba1_prog_size)));
        if (status != 0)
            return status;
        code->fip_prog_ba1_addr = static_cast<uint64_t>(p1) * kPageWords;
        // With p1 = 200, 70 program words and 20 list words take 2 + 1 pages of 64 words: the list
        // starts at page 202 and program 2 at page 203.
        p2 += pages_of(code->ba1_prog_size) + pages_of(code->ba1_antidup_size);
    }
    if (arbiter.nb_ba_2_instructions != 0) {
        const uint32_t status = MAKE_BA_PROG(handle, 2, static_cast<uint16_t>(p2),
                                             static_cast<uint16_t>(p2 + pages_of(code->ba2_prog_size)));
        if (status != 0)
            return status;
        code->fip_prog_ba2_addr = static_cast<uint64_t>(p2) * kPageWords;
    }
    return 0;
}

extern "C" uint32_t LOAD_BA_TESTP_FIFOS(VARNEX_SESSION* handle)
{
    const FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr || code->ba_testp_antidup == nullptr || code->fifo_ba == nullptr ||
        code->fip_config_ba_addr == 0)
        return status::no_memory_for_fipcodeconf;
    const uint64_t zone = code->fip_config_ba_addr;
    if (write_table_pages(handle, static_cast<uint32_t>((zone + kTestpOffset) / kPageWords), code->ba_testp_antidup,
                          kTestpWords) != 0)
        return status::fullfip_access_error;
    for (uint32_t f = 0; f < kBaFifos; ++f) {
        const uint32_t page = static_cast<uint32_t>((zone + kBaFifoOffset) / kPageWords + uint64_t{2} * f);
        if (write_table_pages(handle, page, code->fifo_ba + size_t{kFifoWords} * f, kFifoWords) != 0)
            return status::fullfip_access_error;
    }
    return 0;
}

namespace {

// Writes a program and, from the page after its last one, its list. This repeats the page
// arithmetic of CREATE_BA_PROGS; if the two differ, the offsets compiled into the program point to
// the wrong place.
uint32_t load_program(VARNEX_SESSION* handle, uint64_t address, const uint16_t* program, uint32_t program_words,
                      const uint16_t* antidup, uint32_t antidup_words)
{
    // A null buffer is accepted for a size of zero, as for the list of a program without
    // SEND_ID_DAT.
    if (address == 0 || (program_words != 0 && program == nullptr) || (antidup_words != 0 && antidup == nullptr))
        return status::no_memory_for_fipcodeconf;
    const uint32_t page = static_cast<uint32_t>(address / kPageWords);
    if (write_table_pages(handle, page, program, program_words) != 0 ||
        write_table_pages(handle, page + pages_of(program_words), antidup, antidup_words) != 0)
        return status::fullfip_access_error;
    return 0;
}

}  // namespace

extern "C" uint32_t LOAD_BA_PROGS(VARNEX_SESSION* handle)
{
    const FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    if (user->arbiter == nullptr)
        return status::invalid_user_conf;
    const FIP_ARBITER& arbiter = *user->arbiter;
    // With both lists empty there is nothing to load, and a missing holder is no error.
    if (arbiter.nb_ba_1_instructions == 0 && arbiter.nb_ba_2_instructions == 0)
        return 0;
    const FIP_BA_APPLICATION_PROG* holder = code->ba_application_prog;
    if (holder == nullptr)
        return status::no_memory_for_fipcodeconf;
    if (arbiter.nb_ba_1_instructions != 0) {
        const uint32_t status = load_program(handle, code->fip_prog_ba1_addr, holder->ba_mac1_program,
                                             code->ba1_prog_size, holder->ba_mac1_antidup, code->ba1_antidup_size);
        if (status != 0)
            return status;
    }
    if (arbiter.nb_ba_2_instructions != 0)
        return load_program(handle, code->fip_prog_ba2_addr, holder->ba_mac2_program, code->ba2_prog_size,
                            holder->ba_mac2_antidup, code->ba2_antidup_size);
    return 0;
}

// Succeeds without doing anything on a station that is not the arbiter. The create steps have to
// precede the load steps that write their results. The sizes are not calculated here, so
// BaSizeCalculation has to have run before.
extern "C" uint32_t INSTALL_BA(VARNEX_SESSION* handle)
{
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    if (user->is_arbiter == 0)
        return 0;
    static constexpr Step kSteps[] = {
        {"CREATE_TESTP_ANTIDUPLICATION_TABLE", CREATE_TESTP_ANTIDUPLICATION_TABLE},
        {"CREATE_BA_FIFOS", CREATE_BA_FIFOS},
        {"LOAD_BA_TESTP_FIFOS", LOAD_BA_TESTP_FIFOS},
        {"CREATE_BA_PROGS", CREATE_BA_PROGS},
        {"LOAD_BA_PROGS", LOAD_BA_PROGS},
    };
    return run_steps(handle, kSteps, sizeof kSteps / sizeof kSteps[0]);
}
