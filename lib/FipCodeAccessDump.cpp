// Diagnostic printers of the installed FIPCODE image and of the station timing.
#include <cstdio>

#include "FipCodeAccessDump.h"

#include "FipCodeAccess.h"
#include "FipCodeAccessLookup.h"
#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"

namespace {

using namespace fipimage;

// Index of the emission FIFO word of the highest channel. It relies on the words of channels 0 to
// kMaxChannel lying side by side after MSG_Adr_FIFO_Emi_0, as does the loop in dump_var_zone.
constexpr unsigned MSG_Adr_FIFO_Emi_8 = MSG_Adr_FIFO_Emi_0 + kMaxChannel;
// With the 400h and 40h words named in the printed headings, this is 16 pages.
constexpr unsigned kPagesPerKPage = kKPageWords / kPageWords;
constexpr unsigned kFifoPages = pages_of(kFifoWords);

// The page dump reports no failure, so a page that cannot be read is missing from the output and
// the loop goes on with the next one. A count of 0 prints nothing.
void dump_pages(VARNEX_SESSION* session, unsigned first, unsigned count)
{
    for (unsigned p = first; p < first + count; ++p)
        test_read_page_by_phy(session, uint16_t(p));
}

// The end page is exclusive. An end at or before the first page, as with address words that are
// equal or out of order, prints nothing.
void dump_page_range(VARNEX_SESSION* session, unsigned first, unsigned end)
{
    if (end > first)
        dump_pages(session, first, end - first);
}

// Both tables sit at fixed pages, so no address from the plan is needed. Addresses in the headings
// count 16-bit words, not bytes.
void dump_segment_and_network(VARNEX_SESSION* session)
{
    std::printf("\n//** MSG_TAB_SEGMENT - MSG_TAB_SEGMENT: 0x%08x <=> mem_page: %d\n", kSegmentTablePage * kPageWords,
                kSegmentTablePage);
    dump_pages(session, kSegmentTablePage, pages_of(kSegmentTableWords));
    std::printf("\n//** FIP_NETWORK_CONF - FIP_CONF_RESEAU: 0x%08x <=> mem_page: %d\n", kNetworkConfPage * kPageWords,
                kNetworkConfPage);
    dump_pages(session, kNetworkConfPage, pages_of(kNetworkConfWords));
}

void dump_fdt(VARNEX_SESSION* session, const FIPCODE_CONF* conf, const uint16_t* nc)
{
    const unsigned kpage = split_low(nc[FIP_Base_0]);
    const unsigned address = kpage * kKPageWords;
    std::printf("\n//** FDT Zone - <FDT_Begin_Ptr> x 400h: 0x%08x <=> mem_page: %d\n", address,
                int(address / kPageWords));
    std::printf("1 page ecriture: %ld \n", static_cast<long>(kpage) * kPagesPerKPage + 0);
    std::printf("2 page ecriture: %ld \n", static_cast<long>(kpage) * kPagesPerKPage + 1);
    std::printf("3 page ecriture: %ld \n", static_cast<long>(kpage) * kPagesPerKPage + 2);
    std::printf("4 page ecriture: %ld \n", static_cast<long>(kpage) * kPagesPerKPage + 3);
    dump_pages(session, unsigned(conf->fip_config_id_addr / kPageWords), conf->fdt_size / kPageWords);
}

// The FIFO words in the network configuration are word offsets from the start of this zone.
// Divided by the page size and added to the zone's first page v, they give physical pages: offset
// 200h lies 8 pages after v.
void dump_var_zone(VARNEX_SESSION* session, const FIPCODE_CONF* conf, const uint16_t* nc)
{
    const unsigned address = unsigned(nc[FIP_Base_1]) * kKPageWords;
    std::printf("\n//** FIP_CONFIG_VAR Zone - <FIP_Base_1> x 400h: 0x%08x <=> mem_page: %d\n", address,
                int(address / kPageWords));
    std::puts("//** FIP_CONFIG_VAR Zone - Variable Descriptor Table");
    const unsigned v = unsigned(conf->fip_config_var_addr / kPageWords);
    dump_pages(session, v, conf->vdt_size_page_mult / kPageWords);

    std::puts("\n//** FIP_CONFIG_VAR Zone - Message FIFO Reception");
    std::printf("//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Rec start address: 0x%lx\n",
                static_cast<unsigned long>(nc[MSG_Adr_FIFO_Rec] + conf->fip_config_var_addr));
    // Reception has no size of its own here: it ends where the emission FIFO of channel 0 begins.
    dump_page_range(session, v + nc[MSG_Adr_FIFO_Rec] / kPageWords, v + nc[MSG_Adr_FIFO_Emi_0] / kPageWords);

    std::puts("\n//** FIP_CONFIG_VAR Zone - Message FIFO Emission");
    // The bound is inclusive because kMaxChannel is itself a channel number.
    for (unsigned c = 0; c <= kMaxChannel; ++c)
        std::printf("//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Emi_%u start address: 0x%lx\n", c,
                    static_cast<unsigned long>(nc[MSG_Adr_FIFO_Emi_0 + c] + conf->fip_config_var_addr));
    // One range covers the emission FIFOs from channel 0 to the last. The last one has no
    // successor to mark its end, so its length in pages is added.
    dump_page_range(session, v + nc[MSG_Adr_FIFO_Emi_0] / kPageWords,
                    v + nc[MSG_Adr_FIFO_Emi_8] / kPageWords + kFifoPages);
}

// Offsets are relative to the zone as in dump_var_zone, but the two programs are located by
// absolute addresses from the plan.
void dump_ba_zone(VARNEX_SESSION* session, const FIPCODE_CONF* conf, const uint16_t* nc)
{
    const unsigned address = unsigned(nc[BA_Base_B]) * kKPageWords;
    std::printf("\n//** FIP_CONFIG_BA Zone - <BA_Base_B> x 400h: 0x%08x <=> mem_page: %d\n", address,
                int(address / kPageWords));
    const unsigned b = unsigned(conf->fip_config_ba_addr / kPageWords);
    std::puts("\n//** FIP_CONFIG_BA Zone - BA_TESTP_ANTIDUP");
    dump_pages(session, b + kTestpOffset / kPageWords, pages_of(kTestpWords));

    std::puts("\n//** FIP_CONFIG_BA Zone - BA_FIFOs");
    std::printf("//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_AMTRQ start address: 0x%lx\n",
                static_cast<unsigned long>(nc[BA_Adr_FIFO_AMTRQ] + conf->fip_config_ba_addr));
    std::printf("//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_UATRQ start address: 0x%lx\n",
                static_cast<unsigned long>(nc[BA_Adr_FIFO_UATRQ] + conf->fip_config_ba_addr));
    std::printf("//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_NATRQ start address: 0x%lx\n",
                static_cast<unsigned long>(nc[BA_Adr_FIFO_NATRQ] + conf->fip_config_ba_addr));
    // The range starts at AMTRQ and ends after NATRQ, so UATRQ is covered only while it is placed
    // between them.
    dump_page_range(session, b + nc[BA_Adr_FIFO_AMTRQ] / kPageWords,
                    b + nc[BA_Adr_FIFO_NATRQ] / kPageWords + kFifoPages);

    const unsigned p1 = unsigned(conf->fip_prog_ba1_addr / kPageWords);
    const unsigned p1_pages = pages_of(conf->ba1_prog_size);
    std::puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 1 (BA Program)");
    dump_pages(session, p1, p1_pages);
    std::puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 1 (Antiduplication Table)");
    // The antiduplication table starts on the page after the program's last one, so p1_pages
    // serves both as the program's length and as the table's offset. A change of that layout must
    // be made here and for macrocycle 2 below.
    dump_pages(session, p1 + p1_pages, pages_of(conf->ba1_antidup_size));
    const unsigned p2 = unsigned(conf->fip_prog_ba2_addr / kPageWords);
    const unsigned p2_pages = pages_of(conf->ba2_prog_size);
    std::puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 2 (BA Program)");
    dump_pages(session, p2, p2_pages);
    std::puts("\n//** FIP_CONFIG_BA Zone - Macrocyle 2 (Antiduplication Table)");
    dump_pages(session, p2 + p2_pages, pages_of(conf->ba2_antidup_size));
}

// These words already hold page numbers, so they are multiplied only for the printed address. One
// page is shown for each zone, whatever its size.
void dump_user_pages(VARNEX_SESSION* session, const uint16_t* nc)
{
    // The texts are passed to printf as formats, so each must take one unsigned and then one int.
    const struct {
        const char* format;
        unsigned page;
    } zones[] = {
        {"\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_User> x 40h: 0x%08x <=> mem_page: %d\n", nc[FIP_Page_Lib_User]},
        {"\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_Rec> x 40h: 0x%08x <=> mem_page: %d\n", nc[FIP_Page_Lib_Rec]},
        {"\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_Emi> x 40h: 0x%08x <=> mem_page: %d\n", nc[FIP_Page_Lib_Emi]},
    };
    for (const auto& z : zones) {
        std::printf(z.format, z.page * kPageWords, int(z.page));
        dump_pages(session, z.page, 1);
    }
}

// The texts are complete output lines. The numbers are in microseconds: tbit is the duration of
// one bit, ct1 the unit of the silence time and ct2 that of the turn-around time.
struct SpeedTiming {
    const char* speed;
    const char* slot[4];
    float tbit, ct1, ct2;
};

// Indexed by the speed code, and slot by the slot code, so the order of the rows must follow the
// codes. tbit is the inverse of the speed: 1 / 2.5 Mb/s gives 0.4 us.
const SpeedTiming kTimings[] = {
    {"speed            : 31.25 kb/s",
     {"tslot_time       : 100 us", "tslot_time       : 400 us", "tslot_time       : 1000 us",
      "tslot_time       : 4000 us"},
     32.0f,
     1024.0f,
     128.0f},
    {"speed            : 1 Mb/s",
     {"tslot_time       : 62.5 us", "tslot_time       : 250 us", "tslot_time       : 625 us",
      "tslot_time       : 2500 us"},
     1.0f,
     5.0f,
     0.625f},
    {"speed            : 2.5 Mb/s",
     {"tslot_time       : 50 us", "tslot_time       : 200 us", "tslot_time       : 500 us",
      "tslot_time       : 2000 us"},
     0.4f,
     4.0f,
     0.5f},
    {"speed            : 5 Mb/s",
     {"tslot_time       : 50 us", "tslot_time       : 200 us", "tslot_time       : 500 us",
      "tslot_time       : 2000 us"},
     0.2f,
     4.0f,
     0.5f},
};

}  // namespace

extern "C" void test_read_page_by_phy(VARNEX_SESSION* session, uint16_t page)
{
    uint8_t data[kPageBytes];
    if (FIP_READ_PHY(session, page, data) != 0)
        return;
    for (size_t w = 0; w < kPageWords; ++w) {
        if (w % 16 == 0)
            std::printf("\n Adr(%08xh) ", unsigned(size_t{page} * kPageWords + w));
        std::printf("%04xh ", unsigned(data[2 * w]) | unsigned(data[2 * w + 1]) << 8);
    }
    std::printf("\n");
}

extern "C" void test_read_fipcode_conf_fullfip_memory(VARNEX_SESSION* session)
{
    const FIPCODE_CONF* conf = varnex::code_conf_of(session);
    if (!conf || !conf->network_conf)
        return;  // no image installed
    const uint16_t* nc = conf->network_conf;
    dump_segment_and_network(session);
    dump_fdt(session, conf, nc);
    dump_var_zone(session, conf, nc);
    dump_ba_zone(session, conf, nc);
    dump_user_pages(session, nc);
}

extern "C" void test_fipuserconf_times(VARNEX_SESSION* session)
{
    const FIP_USERCONF* conf = getFipUserConf(session);
    if (!conf)
        return;
    const SpeedTiming* timing = conf->speed <= SPEED_5M ? &kTimings[conf->speed] : nullptr;
    std::puts(timing ? timing->speed : "speed            : unknown");
    static const char* const kFrameTypes[] = {"frame_type       : FIP", "frame_type       : WorldFIP",
                                              "frame_type       : SlowFIP"};
    std::puts(conf->frame_type <= FRAME_TYPE_SLOWFIP ? kFrameTypes[conf->frame_type] : "frame_type       : unknown");
    std::puts(timing && conf->t_slot <= 3 ? timing->slot[conf->t_slot] : "tslot_time       : unknown");
    const float tbit = timing ? timing->tbit : 0.0f;
    const float ct1 = timing ? timing->ct1 : 0.0f;
    const float ct2 = timing ? timing->ct2 : 0.0f;
    const float silence = float(conf->silence) * ct1;
    const float turn_around = float(conf->turn_around) * ct2 + 1.25f * tbit;
    const float quarter = 0.25f * tbit;
    std::printf("silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = %f (+/- %f)\n",
                double(silence), double(quarter));
    std::printf("turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = %f (+/- %f)\n",
                double(turn_around), double(quarter));
}
