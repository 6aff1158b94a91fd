// The driver's FIPCODE command engine (the fca_ handlers) against the
// simulated FIPCODE chip, in-process: the chip is put behind a simulated PCI
// memory window and the board record's FULLFIP2 window is mapped onto it.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hw_provider.h"
#include "platform/hwio.h"
#include "resmgr-fca-func-internal.h"
#include "resmgr.h"
#include "sim/control.h"
#include "sim/fipcode_chip.h"

namespace {

using sim::FipCmd;
using Handler = int (*)(LOCAL_DEVICE_INFO*, uint8_t*);

// The BAR registered in SetUp and the board record both take this address and size, so the mapped
// window and the record's window cannot drift apart.
constexpr uint64_t kWindowPhys = 0xFEB00000;
constexpr uint64_t kWindowSize = 0x100;
// Marks the bytes a handler must leave alone. area_ is filled with it before a run, and a byte
// that still reads 0xA5 afterwards counts as not written.
constexpr uint8_t kFill = 0xA5;
// Handlers and wait_for return this when a wait on the chip runs out of time. It is the return
// value, not the chip's own status, which handlers leave in area_[0].
constexpr int kEbusy = 16;
// Returned when the chip announces a byte count the handler refuses to move.
constexpr int kEnotty = 25;

// The installed image's variable descriptor table, as the chip looks it up.
constexpr uint32_t kNetworkConf = 0x2000;
// The table's place in units of 1024 words, the form the chip finds at kNetworkConf + 1.
constexpr uint16_t kBase1 = 25;
// Word address of descriptor 0: 25 * 1024 = 0x6400. Descriptors are 16 words long, so key 11
// starts at 0x6400 + 0xB0 = 0x64B0.
constexpr uint32_t kVdt = kBase1 * 1024u;
// With the 64-word pages of the page commands, page 432 starts at word 27648, which is kVdt + 2048
// and so lies behind 128 descriptors of 16 words.
constexpr uint16_t kValuePages = 432;

// Passes every access on to the chip and, while on, logs it as "r08" or
// "w0c=5a" (offsets and values in hex).
class TraceRegion : public platform::MmioRegion {
public:
    // The target is kept as a plain pointer and not owned, so it has to outlive this object.
    explicit TraceRegion(platform::MmioRegion* target)
        : target_(target)
    {
    }
    uint32_t mmio_read(uint64_t offset, unsigned width) override
    {
        // The entry is made before the access is passed on, so the log shows the order in which
        // the engine issued its accesses.
        if (on)
            add("r" + hex(offset));
        return target_->mmio_read(offset, width);
    }
    void mmio_write(uint64_t offset, unsigned width, uint32_t value) override
    {
        // The log keeps the low eight bits, while the chip gets the value unmasked.
        if (on)
            add("w" + hex(offset) + "=" + hex(value & 0xFF));
        target_->mmio_write(offset, width, value);
    }
    // Gives at least two digits, which writes() relies on when it compares two characters of an
    // offset. Offsets inside the 0x100-byte window never need a third.
    static std::string hex(uint64_t v)
    {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v));
        return buf;
    }
    // Entries are parted by one blank with none at the ends, so a test can compare the whole log
    // with a literal string.
    void add(const std::string& item) { log += (log.empty() ? "" : " ") + item; }
    // Only the writes, UFIFO data left out.
    std::string writes() const
    {
        // Splits the log at its blanks and keeps the entries starting with 'w' whose offset is not
        // 1c. From "r00 w08=06 w1c=11 w00=00" it returns "w08=06 w00=00".
        std::string out;
        std::istringstream in(log);
        for (std::string item; in >> item;) {
            if (item[0] == 'w' && item.compare(1, 2, "1c") != 0)
                out += (out.empty() ? "" : " ") + item;
        }
        return out;
    }

    // Off at first, so setup stays out of the log. Switching it does not empty the log; a test
    // clears that itself before each traced run.
    bool on = false;
    std::string log;

private:
    platform::MmioRegion* target_;
};

// Puts a chip, the tracing layer, a PCI function and a board record together for one test. A
// handler's register access goes through the record's mapped window to trace_ and on to chip_,
// while tests reach past the window to prepare or inspect chip_ directly. GoogleTest builds a new
// fixture object per test, so memory contents, faults and history do not carry over.
class FcaEngine : public ::testing::Test {
protected:
    // The function goes onto the simulated bus before its window is mapped, because the mapping
    // asks for the physical address that the BAR announces.
    void SetUp() override
    {
        platform::PciBar bar;
        bar.kind = platform::BarKind::Memory;
        bar.phys = kWindowPhys;
        bar.size = kWindowSize;
        // The region behind the BAR is the tracer, not the chip, so that every access through the
        // window can be logged.
        bar.region = &trace_;
        fn_.vendor_id = 0x10B5;
        fn_.device_id = 0x5201;
        fn_.bars.push_back(bar);
        platform::pci_register_function(&fn_);
        void* base = mmap_device_memory(nullptr, kWindowSize, PROT_READ | PROT_WRITE | PROT_NOCACHE,
                                        MAP_PHYS | MAP_SHARED, kWindowPhys);
        // A fatal failure here keeps GoogleTest from running the test body, which would otherwise
        // go through an invalid window pointer.
        ASSERT_NE(base, MAP_FAILED);
        // ldi_ has no initialiser of its own; this zeroes the record before the FULLFIP2 window's
        // fields are filled in.
        ldi_ = LOCAL_DEVICE_INFO{};
        ldi_.IoSpacePciFullFip2.present = 1;
        ldi_.IoSpacePciFullFip2.nSpaceRange = kWindowSize;
        ldi_.IoSpacePciFullFip2.PhysicalBase = kWindowPhys;
        ldi_.IoSpacePciFullFip2.pSpaceBase = base;
        base_ = base;
        area_.fill(kFill);
    }

    // Undoes SetUp in reverse order. The bus was given the address of fn_, and through its BAR
    // that of trace_, so it is emptied before these members are destroyed.
    void TearDown() override
    {
        munmap_device_memory(base_, kWindowSize);
        platform::pci_unregister_all();
    }

    // The same area carries the request in and the answer out. Handlers that store a status put it
    // over the request's first byte, so a test has to write its key or address again before the
    // next run. The return value tells how the dialogue went, area_[0] how the chip judged the
    // command.
    int run(Handler h) { return h(&ldi_, area_.data()); }

    // Stores the low byte first whatever the host's byte order: 0x1234 at 0 gives 0x34, 0x12.
    // These are the bytes the handlers load as KEY low and KEY high.
    void put16(size_t at, uint16_t v)
    {
        area_[at] = static_cast<uint8_t>(v & 0xFF);
        area_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The shift binds tighter than the OR, so bytes 0x34, 0x12 give 0x1234. Data that the chip
    // delivers high byte first must be put together by hand instead.
    uint16_t get16(size_t at) const { return static_cast<uint16_t>(area_[at] | area_[at + 1] << 8); }

    // Edits a copy of the current faults and hands it back, so faults of different kinds add up. A
    // test that wants one fault at a time calls clear_faults() first.
    void set_fault(const std::function<void(sim::FipCodeFaults&)>& edit)
    {
        sim::FipCodeFaults f = chip_.faults();
        edit(f);
        chip_.set_faults(f);
    }
    // Makes the chip announce the given count for one command. There is a single slot, so a second
    // call replaces the first.
    void fault_size(FipCmd cmd, uint16_t size)
    {
        set_fault([&](sim::FipCodeFaults& f) {
            f.size = true;
            f.size_cmd = cmd;
            f.size16 = size;
        });
    }
    // Makes the chip answer one command with the given status. As with the size fault, a later
    // call replaces the command and value set before.
    void fault_status(FipCmd cmd, uint8_t status)
    {
        set_fault([&](sim::FipCodeFaults& f) {
            f.status = true;
            f.status_cmd = cmd;
            f.status_value = status;
        });
    }

    // A produced variable of the given value length at key in the chip's descriptor table.
    void install_produced(uint16_t key, uint8_t length)
    {
        // Tells the chip where the table starts; without it the descriptor poked below would not
        // be found.
        chip_.poke(kNetworkConf + 1, kBase1);
        chip_.poke(kVdt + 16u * key + 0, 0x100);
        chip_.poke(kVdt + 16u * key + 5, 0x40);
        // The value length sits in the low bits beside the constant 0x4000: length 126 gives
        // 0x407E.
        chip_.poke(kVdt + 16u * key + 9, static_cast<uint16_t>(0x4000 | length));
    }

    // An emission FIFO of eight blocks for a message channel, its buffers from word 0x10000.
    void install_emission(uint16_t channel)
    {
        constexpr uint16_t kFifo = 0x800;  // offset in the zone
        constexpr uint32_t kBuffers = 0x10000;
        chip_.poke(kNetworkConf + 1, kBase1);
        // The channel's entry point to its ring of blocks: channel 3 uses word 0x2000 + 20 + 3.
        // The stored value is an offset from the table's start, not a full address.
        chip_.poke(kNetworkConf + 20 + channel, kFifo);
        for (uint16_t j = 0; j < 8; ++j) {
            // Blocks are five words apart and lie within the descriptor zone, from word 0x6400 +
            // 0x800 on.
            const uint32_t block = kVdt + kFifo + 5u * j;
            // 133 words are 266 bytes, exactly the longest message the engine sends: four header
            // bytes and 262 more.
            const uint32_t buffer = kBuffers + 133u * j;
            // A buffer address needs more than 16 bits, so it is split into a 1024-word page and
            // an offset. Block 1's buffer at 0x10085 becomes 0x40 and 0x85.
            chip_.poke(block + 1, static_cast<uint16_t>(buffer >> 10));
            chip_.poke(block + 2, static_cast<uint16_t>(buffer & 0x3FF));
            // The shift comes before the OR: channel 3, block 2 gives 0x0302.
            chip_.poke(block + 3, static_cast<uint16_t>(channel << 8 | j));
            // Links each block to the next by its zone offset and closes the ring: block 0 points
            // to 0x805, and block 7, with (7 + 1) % 8 = 0, back to 0x800.
            chip_.poke(block + 4, static_cast<uint16_t>(kFifo + 5 * ((j + 1) % 8)));
        }
    }

    // A consumed variable of the given length code at key, its value page after the table.
    void install_consumed(uint16_t key, uint8_t code)
    {
        chip_.poke(kNetworkConf + 1, kBase1);
        chip_.poke(kVdt + 16u * key + 0, 0x200);
        // Gives each key a value page of its own, key 11 page 443, so that consumed variables do
        // not share storage.
        chip_.poke(kVdt + 16u * key + 3, static_cast<uint16_t>(kValuePages + key));
        chip_.poke(kVdt + 16u * key + 5, 0x04);
        chip_.poke(kVdt + 16u * key + 9, static_cast<uint16_t>(0x4000 | code));
    }

    // True when the n bytes from at on all equal value; true as well for n = 0, which the
    // zero-size cases use. The range is not checked, so at + n must stay within area_.
    bool area_from(size_t at, size_t n, uint8_t value) const
    {
        return std::all_of(area_.begin() + at, area_.begin() + at + n, [&](uint8_t b) { return b == value; });
    }

    // The last command ran through its end and the engine never touched
    // UFIFO or UCOM out of turn.
    void expect_clean_end()
    {
        // Also called after refused and failed commands: the handler must still have written the
        // closing 0, or the chip would be left inside the command and the next one would find it
        // busy.
        const sim::FipCmdRecord r = chip_.last_command();
        EXPECT_TRUE(r.ended) << sim::fipcmd_name(r.cmd);
        EXPECT_EQ(chip_.protocol_errors(), 0u);
    }

    // Declared ahead of trace_, which keeps a pointer to it: members are built in this order and
    // destroyed in reverse, so the chip outlives its tracer.
    sim::FipCodeChip chip_;
    TraceRegion trace_{&chip_};
    platform::PciFunction fn_;
    LOCAL_DEVICE_INFO ldi_;
    void* base_ = nullptr;
    // Request and answer buffer in one. Handlers get a bare pointer without a length, so their own
    // count checks are the limit on what they store. The largest answer tested takes 267 bytes,
    // which leaves room to see a write past the end.
    std::array<uint8_t, 2048> area_{};
};

// Pairs a handler with its name so that a failure inside a loop tells which handler it belongs to.
struct HandlerCase {
    const char* name;
    Handler handler;
};

// The busy-chip test walks this table; a handler missing here is not covered by it.
const HandlerCase kAllHandlers[] = {
    {"fca_start", fca_start},
    {"fca_tst_wfifo", fca_tst_wfifo},
    {"fca_tst_rfifo", fca_tst_rfifo},
    {"fca_tst_irq", fca_tst_irq},
    {"fca_tst_reg", fca_tst_reg},
    {"fca_tst_timer", fca_tst_timer},
    {"fca_valid", fca_valid},
    {"fca_get_medium", fca_get_medium},
    {"fca_valid_medium", fca_valid_medium},
    {"fca_noise_management", fca_noise_management},
    {"fca_w_phy", fca_w_phy},
    {"fca_r_phy", fca_r_phy},
    {"fca_w_word", fca_w_word},
    {"fca_r_word", fca_r_word},
    {"fca_w_desc", fca_w_desc},
    {"fca_w_var", fca_w_var},
    {"fca_r_var", fca_r_var},
    {"fca_r_var_svf", fca_r_var_svf},
    {"fca_r_var_time", fca_r_var_time},
    {"fca_r_lpresent", fca_r_lpresent},
    {"fca_send_aper", fca_send_aper},
    {"fca_purge_aper", fca_purge_aper},
    {"fca_r_evt", fca_r_evt},
    {"fca_acq_eoc", fca_acq_eoc},
    {"fca_w_msg", fca_w_msg},
    {"fca_r_msg", fca_r_msg},
    {"fca_purge_msg", fca_purge_msg},
    {"fca_start_ba", fca_start_ba},
    {"fca_stop_ba", fca_stop_ba},
    {"fca_continue_ba", fca_continue_ba},
    {"fca_change_mac", fca_change_mac},
    {"fca_sync_ba", fca_sync_ba},
    {"fca_change_param", fca_change_param},
};

// ---------------------------------------------------------------- busy chip

TEST_F(FcaEngine, BusyChipAtEntryGives16AndTouchesNothing)
{
    // With this fault the chip reports busy from the start, so a handler has to give up in its
    // first wait, before it loads a register or issues a command.
    set_fault([](sim::FipCodeFaults& f) { f.busy = true; });
    for (const HandlerCase& c : kAllHandlers) {
        SCOPED_TRACE(c.name);
        area_.fill(kFill);
        // Written anew for each handler, since the one before may have changed these bytes.
        put16(0, 0x1234);
        EXPECT_EQ(run(c.handler), kEbusy);
        // The FIFO read test is the exception: its two answer bytes are zeroed even when the chip
        // is busy, so no stale value can pass for a result.
        if (c.handler == fca_tst_rfifo) {
            EXPECT_EQ(area_[0], 0);
            EXPECT_EQ(area_[1], 0);
        } else {
            EXPECT_EQ(get16(0), 0x1234);  // for the variable write: [0] is still the key's low byte
        }
        EXPECT_TRUE(area_from(2, 300, kFill));
    }
    EXPECT_TRUE(chip_.history().empty());  // no user command reached the chip
}

// ------------------------------------------------------------ register order

// What each handler writes to the chip, UFIFO data aside: the registers it
// loads (USWITCH, KEY high then low, TIME high then low), its user command and
// the closing 0.
TEST_F(FcaEngine, EachHandlerLoadsItsRegistersInOrderAndIssuesItsCommand)
{
    // Written offsets: 00 command, 04 USWITCH, 08 and 0c KEY high and low, 10 and 14 TIME high and
    // low. The request's low byte comes first while KEY high is written first, so {0x23, 0x01}
    // gives "w08=01 w0c=23". Two command bytes appear twice: 21 for tst_rfifo and r_word, 28 for
    // tst_timer and get_medium. What differs is the registers loaded before them.
    const struct {
        const char* name;
        Handler handler;
        std::vector<uint8_t> request;
        const char* writes;
    } cases[] = {
        {"start", fca_start, {0x00, 0x06}, "w08=06 w0c=00 w00=ff w00=00"},
        {"tst_wfifo", fca_tst_wfifo, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, "w00=84 w00=00"},
        {"tst_rfifo", fca_tst_rfifo, {}, "w00=21 w00=00"},
        {"tst_irq", fca_tst_irq, {}, "w00=22 w00=00"},
        {"tst_reg", fca_tst_reg, {0xDC, 0xBA}, "w08=ba w0c=dc w00=24 w00=00"},
        {"tst_timer", fca_tst_timer, {0xFE, 0xFF}, "w10=ff w14=fe w00=28 w00=00"},
        {"valid", fca_valid, {}, "w00=88 w00=00"},
        {"get_medium", fca_get_medium, {}, "w00=28 w00=00"},
        {"valid_medium", fca_valid_medium, {0x75, 0x00}, "w08=00 w0c=75 w00=e0 w00=00"},
        {"noise_management", fca_noise_management, {0x01, 0x00}, "w08=00 w0c=01 w00=e1 w00=00"},
        {"w_phy", fca_w_phy, {0x23, 0x01}, "w08=01 w0c=23 w00=80 w00=00"},
        {"r_phy", fca_r_phy, {0x23, 0x01}, "w08=01 w0c=23 w00=20 w00=00"},
        {"w_word", fca_w_word, {0xCD, 0xAB, 0x01, 0x7F, 0x34, 0x12}, "w04=01 w08=ab w0c=cd w00=81 w00=00"},
        {"r_word", fca_r_word, {0xCD, 0xAB, 0x01, 0x7F}, "w04=01 w08=ab w0c=cd w00=21 w00=00"},
        {"w_desc", fca_w_desc, {0x10, 0x64, 0x00, 0x00}, "w04=00 w08=64 w0c=10 w00=82 w00=00"},
        {"w_var", fca_w_var, {0x0B, 0x00}, "w08=00 w0c=0b w00=90 w00=00"},
        {"r_var", fca_r_var, {0x0B, 0x01}, "w08=01 w0c=0b w00=30 w00=00"},
        {"r_var_svf", fca_r_var_svf, {0x0B, 0x01}, "w08=01 w0c=0b w00=31 w00=00"},
        {"r_var_time", fca_r_var_time, {0x0B, 0x01}, "w08=01 w0c=0b w00=32 w00=00"},
        {"r_lpresent", fca_r_lpresent, {}, "w00=35 w00=00"},
        {"send_aper urgent", fca_send_aper, {0x0C, 0x00, 0xC0}, "w08=00 w0c=0c w00=c0 w00=00"},
        {"send_aper normal", fca_send_aper, {0x0C, 0x00, 0xC1}, "w08=00 w0c=0c w00=c1 w00=00"},
        {"purge_aper 1", fca_purge_aper, {0x01}, "w04=01 w00=c2 w00=00"},
        {"purge_aper 2", fca_purge_aper, {0x02}, "w04=00 w00=c2 w00=00"},
        {"r_evt", fca_r_evt, {}, "w00=40 w00=00"},
        {"acq_eoc 1", fca_acq_eoc, {0x01, 0x00}, "w08=00 w0c=01 w00=a1 w00=00"},
        {"acq_eoc 0x101", fca_acq_eoc, {0x01, 0x01}, "w08=00 w0c=00 w00=a1 w00=00"},
        {"w_msg", fca_w_msg, {0x03, 0x00}, "w08=00 w0c=03 w00=b0 w00=00"},
        {"r_msg", fca_r_msg, {}, "w00=51 w00=00"},
        {"purge_msg", fca_purge_msg, {0x02, 0x00}, "w08=00 w0c=02 w00=52 w00=00"},
        {"start_ba", fca_start_ba, {0x21, 0x03}, "w08=03 w0c=21 w00=d0 w00=00"},
        {"stop_ba", fca_stop_ba, {}, "w00=d1 w00=00"},
        {"continue_ba", fca_continue_ba, {0x67, 0x45}, "w08=45 w0c=67 w00=d3 w00=00"},
        {"change_mac", fca_change_mac, {0x00, 0x02}, "w08=02 w0c=00 w00=d2 w00=00"},
        {"sync_ba", fca_sync_ba, {}, "w00=d4 w00=00"},
        {"change_param", fca_change_param, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "w00=d5 w00=00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a command from finding the chip in a state left by the case before.
        chip_.board_reset();
        // Request bytes that a case does not list are 0.
        area_.fill(0);
        std::copy(c.request.begin(), c.request.end(), area_.begin());
        trace_.log.clear();
        trace_.on = true;
        // The result is not looked at: some cases have nothing installed for them and end with an
        // error status, yet their register writes are the same.
        run(c.handler);
        trace_.on = false;
        EXPECT_EQ(trace_.writes(), c.writes);
        EXPECT_EQ(chip_.protocol_errors(), 0u);
    }
}

// The whole register dialogue where the order of reads is the point: when
// VARSTATE, UFLAGS, SIZE16 and USTATE are read against the command and its
// data bytes. The chip answers every wait at its first poll.
TEST_F(FcaEngine, HandlersReadTheirRegistersInTheirOrder)
{
    // Gives the event read its four data bytes; the next line does the same for the variable read
    // with two. Without them both would end early and their traces would hold no FIFO reads.
    chip_.post_event(0x0240, 0x0102);
    ASSERT_TRUE(chip_.script_answer(FipCmd::r_var, 0x00, {0x40, 0x07}));
    // Read offsets mean other registers than written ones: 00 USTATE, 04 UFLAGS, 08 VARSTATE, 0c
    // and 10 the two halves of SIZE16, 1c UFIFO. A trace opens with the busy check, and each byte
    // moved through 1c has a USTATE read before it. In r_var, "r08 r0c r10" is status and count,
    // "r00 r1c" twice the data, "r08" the status again and "w00=00 r00" the close with its end
    // wait.
    const struct {
        const char* name;
        Handler handler;
        std::vector<uint8_t> request;
        const char* trace;
    } cases[] = {
        // VARSTATE, then UFLAGS, after the count; no data byte
        {"tst_reg", fca_tst_reg, {0xDC, 0xBA}, "r00 w08=ba w0c=dc w00=24 r00 r0c r10 r08 r04 w00=00 r00"},
        // no VARSTATE; USTATE read after the end
        {"tst_wfifo",
         fca_tst_wfifo,
         {1, 2, 3, 4, 5, 6, 7, 8},
         "r00 w00=84 r00 r0c r10 r00 w1c=01 r00 w1c=02 r00 w1c=03 r00 w1c=04 r00 w1c=05 r00 w1c=06 r00 w1c=07 r00 "
         "w1c=08 r00 w00=00 r00 r00"},
        {"tst_rfifo", fca_tst_rfifo, {}, "r00 w00=21 r00 r0c r10 r00 r1c r00 r1c r00 w00=00 r00"},
        {"tst_irq", fca_tst_irq, {}, "r00 w00=22 r00 r00 w00=00 r00"},
        {"tst_timer",
         fca_tst_timer,
         {0xFE, 0xFF},
         "r00 w10=ff w14=fe w00=28 r00 r0c r10 r00 r1c r00 r1c r00 w00=00 r00"},
        // the flags come only after the end
        {"valid", fca_valid, {}, "r00 w00=88 r00 r08 w00=00 r00 r04 r04"},
        // VARSTATE read again only after the end wait
        {"r_word",
         fca_r_word,
         {0x10, 0x00, 0x00, 0x00},
         "r00 w04=00 w08=00 w0c=10 w00=21 r00 r08 r00 r1c r00 r1c r00 w00=00 r00 r08"},
        {"r_var",
         fca_r_var,
         {0x0B, 0x00},
         "r00 w08=00 w0c=0b w00=30 r00 r08 r0c r10 r00 r1c r00 r1c r00 r08 w00=00 r00"},
        {"r_evt", fca_r_evt, {}, "r00 w00=40 r00 r08 r00 r1c r00 r1c r00 r1c r00 r1c r00 r08 w00=00 r00"},
        {"get_medium",
         fca_get_medium,
         {},
         "r00 w00=28 r00 r08 r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c "
         "r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r00 r1c r08 w00=00 r00"},
        {"change_param",
         fca_change_param,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "r00 w00=d5 r00 r08 r00 w1c=01 r00 w1c=02 r00 w1c=03 r00 w1c=04 r00 w1c=05 r00 w1c=06 r00 w1c=07 r00 w1c=08 "
         "r00 w1c=09 r00 w1c=0a r00 r08 w00=00 r00"},
        {"stop_ba", fca_stop_ba, {}, "r00 w00=d1 r00 r08 w00=00 r00"},
    };
    // No reset between cases, so each command has to end properly for the next one to find the
    // chip idle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        area_.fill(0);
        std::copy(c.request.begin(), c.request.end(), area_.begin());
        trace_.log.clear();
        trace_.on = true;
        const int result = run(c.handler);
        trace_.on = false;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(trace_.log, c.trace);
        EXPECT_EQ(chip_.protocol_errors(), 0u);
    }
}

// The wait needs every bit of the mask set (mode 1) or every one clear
// (mode 0), and gives up with 16 when the time-out runs out.
TEST_F(FcaEngine, WaitForNeedsTheWholeMask)
{
    constexpr uint32_t kShort = 2000;  // microseconds
    write_ucom(&ldi_, 0x22);           // interrupt test running: USTATE busy, accepted, bit 5
    // 0xB0 has bits 7, 5 and 4 set and bits 6, 3, 2, 1 and 0 clear; the masks below are chosen
    // against this value.
    ASSERT_EQ(read_ustate(&ldi_), 0xB0);
    // Mask 0x90 is bits 7 and 4, both set, so the wait ends with success although bit 5, outside
    // the mask, is set too.
    EXPECT_EQ(wait_for(&ldi_, FCA_REG_USTATE, 0x90, kShort, 1), 0);
    EXPECT_EQ(wait_for(&ldi_, FCA_REG_USTATE, 0x98, kShort, 1), kEbusy);  // bit 3 missing
    // Mode 0 asks for clear bits: 0x48 is bits 6 and 3, and both are clear in 0xB0.
    EXPECT_EQ(wait_for(&ldi_, FCA_REG_USTATE, 0x48, kShort, 0), 0);
    EXPECT_EQ(wait_for(&ldi_, FCA_REG_USTATE, 0x88, kShort, 0), kEbusy);  // bit 7 still set
    // The same rule on another register: bit 0 of UFLAGS is not set, so this wait runs out.
    EXPECT_EQ(wait_for(&ldi_, FCA_REG_UFLAGS, 0x01, kShort, 1), kEbusy);
    // Writing 0 ends the command, after which bit 7 drops and the next wait can succeed.
    write_ucom(&ldi_, 0);
    EXPECT_EQ(wait_for(&ldi_, FCA_REG_USTATE, 0x80, kShort, 0), 0);
    EXPECT_EQ(chip_.protocol_errors(), 0u);
}

// ------------------------------------------------------------- memory commands

TEST_F(FcaEngine, PageWriteThenReadRoundTrips)
{
    // The request is the page number in two bytes followed by 128 data bytes from [2] on.
    put16(0, 1234);
    for (int i = 0; i < 128; ++i)
        area_[2 + i] = static_cast<uint8_t>(i * 7 + 1);
    // Copied before the run because the area is filled again for the read.
    const std::vector<uint8_t> page(area_.begin() + 2, area_.begin() + 130);
    ASSERT_EQ(run(fca_w_phy), 0);
    EXPECT_EQ(area_[0], 0);
    expect_clean_end();
    // high byte first in the chip's words
    EXPECT_EQ(chip_.peek(1234 * 64), static_cast<uint16_t>(page[0] << 8 | page[1]));
    // A page is 64 words, so its last one is at 1234 * 64 + 63 and holds bytes 126 and 127.
    EXPECT_EQ(chip_.peek(1234 * 64 + 63), static_cast<uint16_t>(page[126] << 8 | page[127]));

    area_.fill(kFill);
    put16(0, 1234);
    ASSERT_EQ(run(fca_r_phy), 0);
    EXPECT_EQ(area_[0], 0);
    // The answer starts at [1], right behind the status, one byte earlier than the data of the
    // write request.
    EXPECT_EQ(std::vector<uint8_t>(area_.begin() + 1, area_.begin() + 129), page);
    EXPECT_EQ(area_[129], kFill);
    expect_clean_end();
}

// A refusal by the chip is not a failure of the dialogue: the handler returns 0 and the caller
// finds the reason in area_[0].
TEST_F(FcaEngine, PageBeyondTheMemoryIsRefusedByTheChip)
{
    // Guards word 0, where a page number cut down to the memory's size would land.
    chip_.poke(0, 0x5555);
    put16(0, sim::FipCodeChip::kPages);  // page 2048 wraps to nothing
    ASSERT_EQ(run(fca_w_phy), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kOverflow);
    EXPECT_TRUE(chip_.last_command().bytes_in.empty());
    EXPECT_EQ(chip_.peek(0), 0x5555);

    area_.fill(kFill);
    put16(0, sim::FipCodeChip::kPages);
    ASSERT_EQ(run(fca_r_phy), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kOverflow);
    EXPECT_EQ(area_[1], 0x08);  // the page's high byte stays
    // Nothing was read, so the answer area behind the key's two bytes is as it was.
    EXPECT_TRUE(area_from(2, 127, kFill));
    expect_clean_end();
}

// Follows a 17-bit address through the request: 0x1FFC3 lies there as C3 FF 01 00, giving KEY
// 0xFFC3 and USWITCH 1. The value's two bytes travel in area order, so the chip's word looks
// swapped, but reading it back restores the same 16-bit value.
TEST_F(FcaEngine, WordWriteThenReadRoundTripsAcrossTheSwitchByte)
{
    const uint32_t address = 0x1FFC3;  // USWITCH 1, KEY 0xFFC3
    std::memcpy(area_.data(), &address, 4);
    put16(4, 0xBEEF);
    ASSERT_EQ(run(fca_w_word), 0);
    EXPECT_EQ(area_[0], 0);
    const sim::FipCmdRecord w = chip_.last_command();
    EXPECT_EQ(w.uswitch, 0x01);
    EXPECT_EQ(w.key, 0xFFC3);
    EXPECT_EQ(w.bytes_in, (std::vector<uint8_t>{0xEF, 0xBE}));  // the field's low byte first
    EXPECT_EQ(chip_.peek(address), 0xEFBE);                     // taken as the word's high byte
    expect_clean_end();

    area_.fill(kFill);
    std::memcpy(area_.data(), &address, 4);
    ASSERT_EQ(run(fca_r_word), 0);
    EXPECT_EQ(area_[0], 0);
    EXPECT_EQ(get16(1), 0xBEEF);
    EXPECT_EQ(chip_.last_command().bytes_out, 2u);

    // a word of the memory arrives high byte first, into [1]
    chip_.poke(address, 0x1234);
    // The address is copied again because the last answer overwrote its first three bytes with the
    // status and the word.
    std::memcpy(area_.data(), &address, 4);
    ASSERT_EQ(run(fca_r_word), 0);
    EXPECT_EQ(area_[1], 0x12);
    EXPECT_EQ(area_[2], 0x34);
    EXPECT_EQ(area_[3], 0x00);  // bits 24-31 of the address were not used
    expect_clean_end();
}

// With an error status no data is fetched. The status replaces the address's first byte and the
// others, 00 03 00, stay, so a caller must check area_[0] before it takes [1] and [2] for a value.
TEST_F(FcaEngine, WordReadWithErrorStatusEndsAtOnce)
{
    const uint32_t address = 0x30000;  // beyond the memory
    std::memcpy(area_.data(), &address, 4);
    ASSERT_EQ(run(fca_r_word), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kOverflow);
    EXPECT_EQ(area_[1], 0x00);  // the request's address bytes, not cleared
    EXPECT_EQ(area_[2], 0x03);
    EXPECT_EQ(chip_.last_command().bytes_out, 0u);
    expect_clean_end();
}

// The request is a four-byte address and sixteen two-byte values, 36 bytes in all. The address
// 0x6410 is the second descriptor of a table at 0x6400.
TEST_F(FcaEngine, DescriptorWriteStoresSixteenWordsInRequestOrder)
{
    const uint32_t address = 0x6410;
    std::memcpy(area_.data(), &address, 4);
    for (uint16_t i = 0; i < 16; ++i)
        put16(4 + 2 * i, static_cast<uint16_t>(0x1100 * (i + 1) + i));
    ASSERT_EQ(run(fca_w_desc), 0);
    EXPECT_EQ(area_[0], 0);
    for (uint16_t i = 0; i < 16; ++i) {
        const uint16_t v = static_cast<uint16_t>(0x1100 * (i + 1) + i);
        // The low byte is sent first and the chip takes it as the word's high byte: for i = 2,
        // 0x3302 is stored as 0x0233.
        EXPECT_EQ(chip_.peek(address + i), static_cast<uint16_t>(v << 8 | v >> 8));
    }
    // The word behind the descriptor is still 0, so exactly sixteen words were written.
    EXPECT_EQ(chip_.peek(address + 16), 0);
    EXPECT_EQ(chip_.last_command().bytes_in.size(), 32u);
    expect_clean_end();
}

// ------------------------------------------------------------------ self-tests

TEST_F(FcaEngine, SelfTestsPassOnAGoodChip)
{
    // FIFO write test: the eight bytes go to the chip, USTATE bit 3 clear after it
    const uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(area_.data(), bytes, 8);
    ASSERT_EQ(run(fca_tst_wfifo), 0);
    EXPECT_EQ(area_[0] & 0x08, 0);
    EXPECT_EQ(chip_.last_command().bytes_in, std::vector<uint8_t>(bytes, bytes + 8));
    expect_clean_end();

    // FIFO read test: the first two bytes of page 1
    area_.fill(0);
    // The FIFO read test takes no request; the expected bytes have to be placed at the start of
    // page 1 through a page write first.
    put16(0, 1);
    area_[2] = 0xCD;
    area_[3] = 0xAB;
    ASSERT_EQ(run(fca_w_phy), 0);
    area_.fill(kFill);
    ASSERT_EQ(run(fca_tst_rfifo), 0);
    EXPECT_EQ(area_[0], 0xCD);
    EXPECT_EQ(area_[1], 0xAB);
    // The command byte 0x21 also serves the word read, so the test checks that the chip took it as
    // the FIFO test.
    EXPECT_EQ(chip_.last_command().cmd, FipCmd::tst_rfifo);
    expect_clean_end();

    // interrupt test: USTATE bit 5
    ASSERT_EQ(run(fca_tst_irq), 0);
    EXPECT_NE(area_[0] & 0x20, 0);

    // register test: KEY echoed, [0] UFLAGS, [1] VARSTATE
    put16(0, 0xBADC);
    ASSERT_EQ(run(fca_tst_reg), 0);
    EXPECT_EQ(area_[0], 0xDC);
    EXPECT_EQ(area_[1], 0xBA);

    // timer test: the count high byte first, within 1590..1610
    put16(0, 0xFFFE);
    ASSERT_EQ(run(fca_tst_timer), 0);
    // The chip delivers the count high byte first, so get16 would swap it: 1600 is 0x0640 and
    // arrives as 06, 40.
    const uint16_t count = static_cast<uint16_t>(area_[0] << 8 | area_[1]);
    EXPECT_GE(count, 1590);
    EXPECT_LE(count, 1610);
    EXPECT_EQ(chip_.last_command().cmd, FipCmd::tst_timer);
    EXPECT_EQ(chip_.last_command().time, 0xFFFE);
    expect_clean_end();

    // circuit start and validation
    put16(0, 0x0600);
    ASSERT_EQ(run(fca_start), 0);
    EXPECT_EQ(area_[0], 0);
    EXPECT_EQ(chip_.last_command().key, 0x0600);
    area_.fill(kFill);
    ASSERT_EQ(run(fca_valid), 0);
    EXPECT_EQ(area_[0], 0);
    // Behind the status, validation delivers UFLAGS in [1], read after the command has ended.
    EXPECT_EQ(area_[1] & 0x01, 0x01);
    expect_clean_end();
}

// The handlers do not judge a self-test. They return 0 and pass on what the chip showed, so the
// caller has to compare the result with the expected value, as each branch here does.
TEST_F(FcaEngine, SelfTestsReportAWrongChip)
{
    const FipCmd cmds[] = {FipCmd::tst_wfifo, FipCmd::tst_rfifo, FipCmd::tst_irq, FipCmd::tst_reg, FipCmd::tst_timer};
    for (FipCmd cmd : cmds) {
        SCOPED_TRACE(sim::fipcmd_name(cmd));
        // Removes the fault of the previous round.
        chip_.clear_faults();
        set_fault([&](sim::FipCodeFaults& f) {
            f.selftest_fail = true;
            f.selftest_cmd = cmd;
        });
        area_.fill(0);
        switch (cmd) {
        case FipCmd::tst_wfifo:
            ASSERT_EQ(run(fca_tst_wfifo), 0);
            EXPECT_NE(area_[0] & 0x08, 0);
            break;
        case FipCmd::tst_rfifo:
            ASSERT_EQ(run(fca_tst_rfifo), 0);
            // One wrong byte is enough for a failed test, hence the negated pair and not two
            // separate checks.
            EXPECT_FALSE(area_[0] == 0xCD && area_[1] == 0xAB);
            break;
        case FipCmd::tst_irq:
            ASSERT_EQ(run(fca_tst_irq), 0);
            EXPECT_EQ(area_[0] & 0x20, 0);
            break;
        case FipCmd::tst_reg:
            put16(0, 0xBADC);
            ASSERT_EQ(run(fca_tst_reg), 0);
            EXPECT_FALSE(area_[0] == 0xDC && area_[1] == 0xBA);
            break;
        // Stands for the timer test, the one command of the list without a case of its own.
        default: {
            put16(0, 0xFFFE);
            ASSERT_EQ(run(fca_tst_timer), 0);
            const uint16_t count = static_cast<uint16_t>(area_[0] << 8 | area_[1]);
            EXPECT_FALSE(count >= 1590 && count <= 1610);
            break;
        }
        }
        expect_clean_end();
    }
}

// The FIFO write test expects a count of 8 and the other three a count of 2. With any other count
// no data byte may move, but the command must still be closed. The interrupt test is missing
// because it reads no count.
TEST_F(FcaEngine, SelfTestWithAWrongCountIsAbandonedWith25)
{
    const struct {
        FipCmd cmd;
        Handler handler;
    } cases[] = {{FipCmd::tst_wfifo, fca_tst_wfifo},
                 {FipCmd::tst_rfifo, fca_tst_rfifo},
                 {FipCmd::tst_reg, fca_tst_reg},
                 {FipCmd::tst_timer, fca_tst_timer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::fipcmd_name(c.cmd));
        chip_.clear_faults();
        // One more than expected in each case: 9 instead of 8, 3 instead of 2.
        fault_size(c.cmd, c.cmd == FipCmd::tst_wfifo ? 9 : 3);
        area_.fill(kFill);
        EXPECT_EQ(run(c.handler), kEnotty);
        const sim::FipCmdRecord r = chip_.last_command();
        EXPECT_TRUE(r.bytes_in.empty());
        EXPECT_EQ(r.bytes_out, 0u);
        expect_clean_end();
    }
}

// The answer is a status byte and ten big-endian words, so word n lies at [1 + 2n]. Word 7 at [15]
// must show the program started just before, and word 8 at [17] must go from non-zero to 0 once
// the arbitrator is stopped.
TEST_F(FcaEngine, MediumReadDeliversTwentyBytes)
{
    put16(0, 0x0040);
    ASSERT_EQ(run(fca_start_ba), 0);
    area_.fill(kFill);
    ASSERT_EQ(run(fca_get_medium), 0);
    EXPECT_EQ(area_[0], 0);
    EXPECT_EQ(chip_.last_command().cmd, FipCmd::get_medium);
    EXPECT_EQ(chip_.last_command().bytes_out, 20u);
    // word 7: the program address, word 8: BA_Status not 0 while running, both big-endian
    EXPECT_EQ(area_[1 + 14], 0x00);
    EXPECT_EQ(area_[1 + 15], 0x40);
    EXPECT_NE(area_[1 + 16] << 8 | area_[1 + 17], 0);
    EXPECT_EQ(area_[21], kFill);
    expect_clean_end();

    ASSERT_EQ(run(fca_stop_ba), 0);
    ASSERT_EQ(run(fca_get_medium), 0);
    EXPECT_EQ(area_[1 + 16] << 8 | area_[1 + 17], 0);
}

// These commands move no data bytes: registers are loaded, the command is issued and the status
// comes back in [0]. Request 0x0101 to fca_acq_eoc is the special row: KEY is loaded as 0, not as
// the request.
TEST_F(FcaEngine, StatusOnlyCommandsLoadTheirRegisters)
{
    const struct {
        Handler handler;
        FipCmd cmd;
        uint8_t ucom;
        uint16_t request;
        uint16_t key;  // KEY as loaded
    } cases[] = {
        {fca_valid_medium, FipCmd::valid_medium, 0xE0, 0x0075, 0x0075},
        {fca_noise_management, FipCmd::noise, 0xE1, 1, 1},
        {fca_acq_eoc, FipCmd::acq_eoc, 0xA1, 1, 1},
        {fca_acq_eoc, FipCmd::acq_eoc, 0xA1, 0x0101, 0},
        {fca_start_ba, FipCmd::start_ba, 0xD0, 0x0123, 0x0123},
        {fca_continue_ba, FipCmd::continue_ba, 0xD3, 0x4567, 0x4567},
        {fca_change_mac, FipCmd::change_mac, 0xD2, 0x0200, 0x0200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::fipcmd_name(c.cmd));
        area_.fill(kFill);
        put16(0, c.request);
        ASSERT_EQ(run(c.handler), 0);
        EXPECT_EQ(area_[0], 0);
        EXPECT_EQ(area_[1], c.request >> 8);  // only [0] is written
        const sim::FipCmdRecord r = chip_.last_command();
        EXPECT_EQ(r.cmd, c.cmd);
        EXPECT_EQ(r.ucom, c.ucom);
        EXPECT_EQ(r.key, c.key);
        expect_clean_end();
    }

    area_.fill(kFill);
    put16(0, 0x0B);
    // For this handler the third request byte is the command itself: 0xC0 or 0xC1 goes to UCOM as
    // it stands.
    area_[2] = 0xC0;
    ASSERT_EQ(run(fca_send_aper), 0);
    EXPECT_EQ(chip_.last_command().ucom, 0xC0);
    EXPECT_EQ(chip_.last_command().key, 0x0B);

    for (uint8_t selector : {1, 2}) {
        area_.fill(kFill);
        area_[0] = selector;
        ASSERT_EQ(run(fca_purge_aper), 0);
        EXPECT_EQ(chip_.last_command().cmd, FipCmd::purge_aper);
        // The selector is translated, not passed on: 1 loads USWITCH with 1, 2 loads it with 0.
        EXPECT_EQ(chip_.last_command().uswitch, selector == 1 ? 1 : 0);
    }
}

// ---------------------------------------------------------- variable commands

TEST_F(FcaEngine, VariableWriteSendsTheCountTheChipAsksFor)
{
    install_produced(11, 126);
    put16(0, 11);
    for (int i = 0; i < 126; ++i)
        area_[2 + i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(run(fca_w_var), 0);
    EXPECT_EQ(area_[0], 0);
    const std::vector<uint8_t> sent = chip_.last_var_write(11);
    ASSERT_EQ(sent.size(), 126u);
    EXPECT_EQ(sent.front(), 1);
    EXPECT_EQ(sent.back(), 126);
    // The write was counted once, so the value was not sent twice.
    EXPECT_EQ(chip_.var_write_count(11), 1u);
    expect_clean_end();

    // a shorter variable takes only its own bytes
    install_produced(12, 4);
    // The status of the first write replaced the key's low byte, so the key is set again. The data
    // from [2] on is still there, which is why 1, 2, 3, 4 are expected.
    put16(0, 12);
    ASSERT_EQ(run(fca_w_var), 0);
    EXPECT_EQ(chip_.last_var_write(12), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// The limit applies to the count the chip announces, not to the descriptor, which still says 126
// here. At 127 the handler gives up before the first data byte, and the chip records no write of
// the variable.
TEST_F(FcaEngine, VariableWriteAbove126IsRefusedWithNothingSent)
{
    install_produced(11, 126);
    fault_size(FipCmd::w_var, 127);
    put16(0, 11);
    EXPECT_EQ(run(fca_w_var), kEnotty);
    EXPECT_EQ(area_[0], 0);  // the status read after acceptance
    EXPECT_TRUE(chip_.last_command().bytes_in.empty());
    EXPECT_EQ(chip_.var_write_count(11), 0u);
    expect_clean_end();
}

// No descriptor is installed, so the chip refuses key 11. The handler still returns 0 and leaves
// the reason in area_[0].
TEST_F(FcaEngine, VariableWriteOfANonProducedKeyEndsWithTheChipStatus)
{
    put16(0, 11);
    ASSERT_EQ(run(fca_w_var), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kNotProducing);
    EXPECT_TRUE(chip_.last_command().bytes_in.empty());
    expect_clean_end();
}

// The variable is installed but has no value yet. The three reads must stop at the status, so
// neither the count at [1] nor data from [3] on is stored.
TEST_F(FcaEngine, ReadOfAVariableNeverReceivedSkipsTheDataPhase)
{
    install_consumed(11, 10);
    for (Handler h : {fca_r_var, fca_r_var_svf, fca_r_var_time}) {
        area_.fill(kFill);
        put16(0, 11);
        ASSERT_EQ(run(h), 0);
        EXPECT_EQ(area_[0], sim::fipstatus::kNotReceived);
        EXPECT_EQ(area_[1], 0x00);  // the key's high byte: size16 not written
        EXPECT_EQ(area_[2], kFill);
        EXPECT_TRUE(area_from(3, 130, kFill));
        EXPECT_EQ(chip_.last_command().bytes_out, 0u);
        expect_clean_end();
    }
}

// An answer is the status at [0], the count at [1] and [2] with its low byte first, and the data
// from [3]. The plain and svf reads take up to 128 bytes, the time read up to 130. A refused count
// is still stored, so a caller must look at the return value before relying on the data.
TEST_F(FcaEngine, VariableReadBounds)
{
    const struct {
        Handler handler;
        FipCmd cmd;
        uint16_t size;
        int result;
    } cases[] = {
        {fca_r_var, FipCmd::r_var, 128, 0},
        {fca_r_var, FipCmd::r_var, 129, kEnotty},
        {fca_r_var_svf, FipCmd::r_var_svf, 129, kEnotty},
        {fca_r_var_time, FipCmd::r_var_time, 130, 0},
        {fca_r_var_time, FipCmd::r_var_time, 131, kEnotty},
        {fca_r_var, FipCmd::r_var, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sim::fipcmd_name(c.cmd)) + " " + std::to_string(c.size));
        chip_.clear_faults();
        fault_size(c.cmd, c.size);
        area_.fill(kFill);
        put16(0, 11);
        EXPECT_EQ(run(c.handler), c.result);
        EXPECT_EQ(area_[0], 0);
        EXPECT_EQ(get16(1), c.size);  // kept also when refused
        const sim::FipCmdRecord r = chip_.last_command();
        if (c.result == 0) {
            EXPECT_EQ(r.bytes_out, c.size);
            EXPECT_TRUE(r.data_complete);
            EXPECT_TRUE(area_from(3, c.size, 0));  // the chip pads its answer with zeros
            // The byte right behind the data: for 128 bytes that is [131].
            EXPECT_EQ(area_[3 + c.size], kFill);
        } else {
            EXPECT_EQ(r.bytes_out, 0u);
            EXPECT_TRUE(area_from(3, 131, kFill));
        }
        expect_clean_end();
    }
}

// Status 0x20 is not zero, yet the data is read: a non-zero status does not stop the data phase by
// itself, unlike the 0x8D used further down.
TEST_F(FcaEngine, ScriptedVariableReadArrivesInTheChipsOrder)
{
    const std::vector<uint8_t> answer = {0x40, 0x03, 0x11, 0x22, 0x33};
    ASSERT_TRUE(chip_.script_answer(FipCmd::r_var, 0x20, answer));
    put16(0, 11);
    ASSERT_EQ(run(fca_r_var), 0);
    EXPECT_EQ(area_[0], 0x20);
    EXPECT_EQ(get16(1), answer.size());
    EXPECT_EQ(std::vector<uint8_t>(area_.begin() + 3, area_.begin() + 8), answer);
    EXPECT_EQ(area_[8], kFill);
    expect_clean_end();
}

// Unlike the variable reads, this answer has no count field: data follows the status directly, 70
// bytes in [1] to [70]. A count of 71 is refused with nothing stored.
TEST_F(FcaEngine, PresentListReadsTheChipsCountWithoutStoringIt)
{
    ASSERT_EQ(run(fca_r_lpresent), 0);
    EXPECT_EQ(area_[0], 0);
    // PDU type (no descriptor: 0), length 68, nobody heard yet
    EXPECT_EQ(area_[1], 0);
    EXPECT_EQ(area_[2], 68);
    EXPECT_TRUE(area_from(3, 68, 0));
    EXPECT_EQ(area_[71], kFill);
    expect_clean_end();

    fault_size(FipCmd::r_lpresent, 71);
    area_.fill(kFill);
    EXPECT_EQ(run(fca_r_lpresent), kEnotty);
    EXPECT_TRUE(area_from(1, 80, kFill));
    expect_clean_end();
}

// --------------------------------------------------------- events and messages

TEST_F(FcaEngine, EmptyEventFifoLeavesTheEventBytes)
{
    ASSERT_EQ(run(fca_r_evt), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kEventFifoEmpty);
    EXPECT_TRUE(area_from(1, 4, kFill));
    expect_clean_end();
}

// Events come out in the order they were posted, one per read. Code and parameter are big-endian
// here, so they are put together by hand and not with get16.
TEST_F(FcaEngine, EventReadDeliversCodeAndParameterInTheChipsOrder)
{
    chip_.post_event(0x8100, 0x0A0B);
    chip_.post_event(0x0240, 0x0003);
    ASSERT_EQ(run(fca_r_evt), 0);
    EXPECT_EQ(area_[0], 0);
    EXPECT_EQ(std::vector<uint8_t>(area_.begin() + 1, area_.begin() + 5),
              (std::vector<uint8_t>{0x81, 0x00, 0x0A, 0x0B}));
    EXPECT_EQ(area_[5], kFill);
    expect_clean_end();

    area_.fill(kFill);
    ASSERT_EQ(run(fca_r_evt), 0);
    EXPECT_EQ(area_[1] << 8 | area_[2], 0x0240);
    EXPECT_EQ(area_[3] << 8 | area_[4], 0x0003);
    EXPECT_EQ(chip_.pending_events(), 0u);

    area_.fill(kFill);
    ASSERT_EQ(run(fca_r_evt), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kEventFifoEmpty);
    EXPECT_TRUE(area_from(1, 4, kFill));
}

// Bytes sent are the message's own length plus four for the control word and the length field: 262
// gives 266, 6 gives 10. The case 0xFFFF covers a sum that would wrap in 16 bits, where 0xFFFF + 4
// is 3 and would look small enough.
TEST_F(FcaEngine, MessageWriteSendsTheLengthItCarries)
{
    const struct {
        uint16_t length;
        int result;
        size_t sent;
    } cases[] = {{262, 0, 266}, {263, kEnotty, 0}, {6, 0, 10}, {0xFFFF, kEnotty, 0}};
    install_emission(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        area_.fill(kFill);
        put16(0, 3);      // channel
        area_[2] = 0x00;  // control word
        area_[3] = 0x10;
        area_[4] = static_cast<uint8_t>(c.length >> 8);  // big-endian length
        area_[5] = static_cast<uint8_t>(c.length & 0xFF);
        // Fills up to [267], the last byte of the longest message: 266 bytes from [2] on.
        for (size_t i = 6; i < 268; ++i)
            area_[i] = static_cast<uint8_t>(i);
        // The chip's counter runs on across the cases, so the check is on the step, not on the
        // total.
        const uint32_t before = chip_.msg_write_count(3);
        EXPECT_EQ(run(fca_w_msg), c.result);
        EXPECT_EQ(area_[0], 0);
        const sim::FipCmdRecord r = chip_.last_command();
        ASSERT_EQ(r.bytes_in.size(), c.sent);
        if (c.sent) {
            EXPECT_TRUE(std::equal(r.bytes_in.begin(), r.bytes_in.end(), area_.begin() + 2));
            // The last byte sent lies at index sent + 1 and holds its own index cut to eight bits:
            // for 266 that is 267, or 0x0B.
            EXPECT_EQ(r.bytes_in.back(), static_cast<uint8_t>(c.sent + 1));
            EXPECT_EQ(chip_.msg_write_count(3), before + 1);
        }
        expect_clean_end();
    }
}

// Message data follows the status without a count field, so 266 bytes fill [1] to [266]. One more
// is refused before anything is read.
TEST_F(FcaEngine, MessageReadOnAnEmptyFifoAndItsBound)
{
    ASSERT_EQ(run(fca_r_msg), 0);
    EXPECT_EQ(area_[0], sim::fipstatus::kReceiveFifoEmpty);
    EXPECT_TRUE(area_from(1, 266, kFill));
    expect_clean_end();

    fault_size(FipCmd::r_msg, 266);
    area_.fill(kFill);
    ASSERT_EQ(run(fca_r_msg), 0);
    EXPECT_EQ(chip_.last_command().bytes_out, 266u);
    EXPECT_TRUE(area_from(1, 266, 0));
    EXPECT_EQ(area_[267], kFill);

    chip_.clear_faults();
    fault_size(FipCmd::r_msg, 267);
    area_.fill(kFill);
    EXPECT_EQ(run(fca_r_msg), kEnotty);
    EXPECT_EQ(chip_.last_command().bytes_out, 0u);
    EXPECT_TRUE(area_from(1, 266, kFill));
    expect_clean_end();
}

// The count is stored in words, size / 2, and the limit of 64 applies to that. So 129 bytes give
// 64 words and pass, and 130 give 65 and are refused, though the 65 is still stored.
TEST_F(FcaEngine, MessagePurgeBoundsTheWordCount)
{
    const struct {
        uint16_t size;
        int result;
        uint16_t words;
        uint32_t read;
    } cases[] = {{128, 0, 64, 128}, {129, 0, 64, 129}, {130, kEnotty, 65, 0}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        chip_.clear_faults();
        fault_size(FipCmd::purge_msg, c.size);
        area_.fill(kFill);
        put16(0, 2);
        EXPECT_EQ(run(fca_purge_msg), c.result);
        EXPECT_EQ(area_[0], 0);
        EXPECT_EQ(get16(1), c.words);
        // Every byte announced is taken from the chip, the odd 129th too, although it is not
        // stored.
        EXPECT_EQ(chip_.last_command().bytes_out, c.read);
        EXPECT_EQ(chip_.last_command().key, 2);
        // What lands in the area: 128 of the 129 bytes in the odd case, none when the count was
        // refused.
        const size_t stored = std::min<size_t>(c.read, 128);
        EXPECT_TRUE(area_from(3, stored, 0));
        EXPECT_EQ(area_[3 + stored], kFill);  // a 129th byte is dropped
        expect_clean_end();
    }
}

// ------------------------------------------------------------ bus arbitrator

TEST_F(FcaEngine, ChangeParamDeliversTheTenBytesInOrder)
{
    for (uint8_t i = 0; i < 10; ++i)
        area_[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(run(fca_change_param), 0);
    EXPECT_EQ(chip_.last_command().bytes_in, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(area_[0], 0);
    EXPECT_EQ(area_[1], 2);  // only the status is written
    expect_clean_end();
}

// The program number is the request's 16-bit value, and the run state is read from the chip
// itself, not from an answer. The synchronisation is issued while the arbitrator is running.
TEST_F(FcaEngine, BusArbitratorStartsAndStops)
{
    put16(0, 0x0321);
    ASSERT_EQ(run(fca_start_ba), 0);
    EXPECT_TRUE(chip_.ba_running());
    EXPECT_EQ(chip_.ba_program(), 0x0321);
    ASSERT_EQ(run(fca_sync_ba), 0);
    EXPECT_EQ(chip_.last_command().cmd, FipCmd::sync_ba);
    ASSERT_EQ(run(fca_stop_ba), 0);
    EXPECT_FALSE(chip_.ba_running());
    expect_clean_end();
}

// --------------------------------------------------------------- error status

TEST_F(FcaEngine, ErrorStatusSkipsTheDataPhase)
{
    // Covers commands that would write data, read data or move none. With status 0x8D they must
    // behave alike: return 0, leave the status in [0] and move no byte.
    const struct {
        Handler handler;
        FipCmd cmd;
    } cases[] = {
        {fca_w_phy, FipCmd::w_phy},           {fca_r_phy, FipCmd::r_phy},
        {fca_w_word, FipCmd::w_word},         {fca_w_desc, FipCmd::w_desc},
        {fca_w_var, FipCmd::w_var},           {fca_r_lpresent, FipCmd::r_lpresent},
        {fca_w_msg, FipCmd::w_msg},           {fca_purge_msg, FipCmd::purge_msg},
        {fca_get_medium, FipCmd::get_medium}, {fca_change_param, FipCmd::change_param},
        {fca_start, FipCmd::start},           {fca_stop_ba, FipCmd::stop_ba},
    };
    // Key 11 can be written now, so the injected status alone stops the variable write.
    install_produced(11, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::fipcmd_name(c.cmd));
        chip_.clear_faults();
        fault_status(c.cmd, 0x8D);
        area_.fill(kFill);
        put16(0, 11);
        area_[4] = 0;
        area_[5] = 6;  // a message length, for the message write
        EXPECT_EQ(run(c.handler), 0);
        EXPECT_EQ(area_[0], 0x8D);
        EXPECT_EQ(area_[1], 0x00);
        EXPECT_EQ(area_[6], kFill);
        const sim::FipCmdRecord r = chip_.last_command();
        EXPECT_EQ(r.cmd, c.cmd);
        EXPECT_TRUE(r.bytes_in.empty());
        EXPECT_EQ(r.bytes_out, 0u);
        expect_clean_end();
    }
}

// UFLAGS is not passed on when validation fails: [1] becomes 0 instead of keeping its old content,
// so bit 0 cannot be mistaken for a good result.
TEST_F(FcaEngine, ValidationWithErrorStatusLeavesTheFlagsZero)
{
    fault_status(FipCmd::valid, 0x86);
    area_.fill(kFill);
    ASSERT_EQ(run(fca_valid), 0);
    EXPECT_EQ(area_[0], 0x86);
    EXPECT_EQ(area_[1], 0);
    expect_clean_end();
}

// ---------------------------------------------------------------- board reset

TEST_F(FcaEngine, BoardResetDropsAHalfDoneCommandAndKeepsTheMemory)
{
    chip_.poke(7 * 64, 0xCAFE);
    // Drives the registers directly, as the first half of a page read: the command is issued, but
    // its data is never fetched and no closing 0 is written.
    write_key(&ldi_, 7);
    write_ucom(&ldi_, 0x20);  // a page read left running
    ASSERT_TRUE(is_busy(&ldi_));
    put16(0, 7);
    // The engine does not end a command that someone else left open; its busy wait runs out and it
    // returns 16.
    EXPECT_EQ(run(fca_r_phy), kEbusy);

    chip_.board_reset();
    EXPECT_FALSE(is_busy(&ldi_));
    put16(0, 7);
    ASSERT_EQ(run(fca_r_phy), 0);
    EXPECT_EQ(area_[0], 0);
    EXPECT_EQ(area_[1], 0xCA);
    EXPECT_EQ(area_[2], 0xFE);
    expect_clean_end();
}

// The record of a command shows the UFIFO bytes moved so far while it runs,
// and keeps them once it ends or the board is reset under it.
TEST_F(FcaEngine, TheRecordShowsTheUfifoBytesMovedWhileRunningAndAfter)
{
    const auto in_of = [&] {
        const std::vector<sim::FipCmdRecord> h = chip_.history();
        EXPECT_EQ(h.back().bytes_in, chip_.last_command().bytes_in);
        return chip_.last_command().bytes_in;
    };
    write_key(&ldi_, 9);
    write_ucom(&ldi_, 0x80);  // a page write
    ASSERT_EQ(wait_sv_fr(&ldi_), 0);
    write_ufifo(&ldi_, 0x11);
    write_ufifo(&ldi_, 0x22);
    EXPECT_EQ(in_of(), (std::vector<uint8_t>{0x11, 0x22}));
    write_ufifo(&ldi_, 0x33);
    chip_.board_reset();
    EXPECT_EQ(in_of(), (std::vector<uint8_t>{0x11, 0x22, 0x33}));

    write_key(&ldi_, 9);
    write_ucom(&ldi_, 0x20);  // a page read, ended half-way
    ASSERT_EQ(wait_sv_fr(&ldi_), 0);
    read_ufifo(&ldi_);
    read_ufifo(&ldi_);
    EXPECT_EQ(chip_.last_command().bytes_out, 2u);
    EXPECT_EQ(chip_.history().back().bytes_out, 2u);
    read_ufifo(&ldi_);
    ASSERT_EQ(fca_end(&ldi_, 0), 0);
    const std::vector<sim::FipCmdRecord> h = chip_.history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].bytes_in, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(h[1].bytes_out, 3u);
    EXPECT_TRUE(h[1].bytes_in.empty());
}

// Counters reset while a page write is under way (the control channel can do
// it at any time): the write still lands, and the record it started with is
// gone with the rest of the history rather than written after its release.
TEST_F(FcaEngine, CountersResetUnderARunningCommandLeaveItsRecordAlone)
{
    write_key(&ldi_, 9);
    write_ucom(&ldi_, 0x80);  // a page write
    ASSERT_EQ(wait_sv_fr(&ldi_), 0);
    write_ufifo(&ldi_, 0xAB);
    chip_.reset_counters();
    write_ufifo(&ldi_, 0xCD);
    for (uint32_t i = 2; i < sim::FipCodeChip::kPageWords * 2; ++i)
        write_ufifo(&ldi_, 0);
    ASSERT_EQ(fca_end(&ldi_, 0), 0);
    EXPECT_EQ(chip_.peek(9 * sim::FipCodeChip::kPageWords), 0xABCD);
    EXPECT_TRUE(chip_.history().empty());
    EXPECT_EQ(chip_.protocol_errors(), 0u);
}

// ------------------------------------------------------------ control channel

TEST_F(FcaEngine, ControlVerbInjectsFaultsAndReadsTheChip)
{
    chip_.register_control();
    EXPECT_EQ(sim::control_dispatch("fipcode poke 0x100 0x1234 0xabcd"), "ok");
    EXPECT_EQ(sim::control_dispatch("fipcode peek 0x100 2"), "ok 0x1234 0xabcd");
    // The first address past the end: 2048 pages of 64 words are 0x20000 words.
    EXPECT_EQ(sim::control_dispatch("fipcode peek 0x20000"), sim::control_err("number out of range 0x20000"));
    put16(0, 4);  // page 4 holds word 0x100
    ASSERT_EQ(run(fca_r_phy), 0);
    EXPECT_EQ(area_[1], 0x12);
    // Word 0x100 fills [1] and [2], word 0x101 fills [3] and [4], high byte first.
    EXPECT_EQ(area_[4], 0xCD);
    EXPECT_EQ(sim::control_dispatch("fipcode count r_phy"), "ok 1");

    EXPECT_EQ(sim::control_dispatch("fipcode fault status r_phy 0x8d"), "ok");
    // The key is written again since the status of the last read lies on its low byte.
    put16(0, 4);
    ASSERT_EQ(run(fca_r_phy), 0);
    EXPECT_EQ(area_[0], 0x8D);
    EXPECT_EQ(sim::control_dispatch("fipcode fault busy"), "ok");
    EXPECT_EQ(run(fca_r_phy), kEbusy);
    // Takes back both faults: the read below succeeds and its status is 0 again.
    EXPECT_EQ(sim::control_dispatch("fipcode clear"), "ok");
    put16(0, 4);
    ASSERT_EQ(run(fca_r_phy), 0);
    EXPECT_EQ(area_[0], 0);

    EXPECT_EQ(sim::control_dispatch("fipcode script r_var 0 0x40 1 7"), "ok");
    put16(0, 11);
    ASSERT_EQ(run(fca_r_var), 0);
    // The script names status 0 and then the bytes 0x40, 1 and 7, so the count is 3 and the last
    // byte lands at [5].
    EXPECT_EQ(get16(1), 3);
    EXPECT_EQ(area_[5], 7);
    EXPECT_EQ(sim::control_dispatch("fipcode script w_var 0"), sim::control_err("w_var delivers no bytes"));

    install_produced(11, 2);
    // Set after the scripted read, whose count and data went over [1] to [5].
    area_[2] = 0x5A;
    area_[3] = 0x5B;
    put16(0, 11);
    ASSERT_EQ(run(fca_w_var), 0);
    EXPECT_EQ(sim::control_dispatch("fipcode var_writes 11"), "ok 1");
    EXPECT_EQ(sim::control_dispatch("fipcode last_var 11"), "ok 2 0x5a 0x5b");
    // The bytes of the last command and the stored value of variable 11 are the same here because
    // the variable write was the last command run.
    EXPECT_EQ(sim::control_dispatch("fipcode last_in"), "ok 2 0x5a 0x5b");
    EXPECT_EQ(sim::control_dispatch("fipcode fault size nothing 3"), sim::control_err("unknown command nothing"));
}

// ---------------------------------------------------------------- stalled chip

TEST_F(FcaEngine, ChipThatNeverLeavesBusyGives16WithTheDataAlreadyMoved)
{
    chip_.poke(5 * 64, 0x1234);
    // The chip takes the closing 0 but stays busy, so the wait that fails is the one after the
    // command's end.
    set_fault([](sim::FipCodeFaults& f) { f.end_stall = true; });
    put16(0, 5);
    EXPECT_EQ(run(fca_r_phy), kEbusy);
    // Status and data were stored before that last wait, so the area holds a full answer although
    // the return value is 16. A filled area is therefore no proof of success.
    EXPECT_EQ(area_[1], 0x12);
    EXPECT_EQ(area_[2], 0x34);
    EXPECT_EQ(area_[0], 0);
    EXPECT_TRUE(chip_.last_command().ended);
}

// ---------------------------------------------------------------- the pause

// The engine's usleep binds to the platform's precise one, not to the C
// library's, wherever the driver's units are linked (the same link as the
// program's).
TEST(FcaPause, IsThePlatformsUsleep)
{
    void* const c_library = dlsym(RTLD_NEXT, "usleep");
    ASSERT_NE(c_library, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(&usleep), c_library);
}

}  // namespace
