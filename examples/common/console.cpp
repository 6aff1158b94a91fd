#include "console.h"

#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace examples {

// The titles are padded to one width, so that they line up with the rule printed above and below
// them.
const char kTitleDevices[] = "/*                          DEVICES ON COMPUTER                              */";
const char kTitleStation0[] = "/*                          STATION 0 TEST                                   */";
const char kTitleStation1[] = "/*                          STATION 1 TEST                                   */";
const char kTitleUserConf[] = "/*                              FIP_USERCONF                                 */";
const char kTitleStatistics[] = "/*                            FIP_STATISTICS                                 */";
const char kTitleMedium[] = "/*                            MEDIUM                                         */";
const char kTitleCoDeco[] = "/*                    CONNECTION / DECONNECTION TEST                         */";

namespace {

const char kBannerRule[] = "/*****************************************************************************/";

struct BaStatusLabel {
    uint16_t status;
    const char* label;
};

// The codes have gaps, from 0x0007 to 0x8004 for instance, so the table is searched for an exact
// match rather than indexed. The order of entries does not matter as long as each code appears
// once.
constexpr BaStatusLabel kBaStatusLabels[] = {
    {0x0000, "STOPPED"},
    {0x0003, "STARTING"},
    {0x0007, "IDLE"},
    {0x8004, "APER. MSG WINDOW"},
    {0x800B, "APER. VAR WINDOW"},
    {0x8010, "WAITING TIME"},
    {0x8022, "MACRO END"},
    {0x8023, "SENDING ID_DAT"},
    {0x8025, "SENDING ID_MSG"},
    {0x8028, "TESTING"},
    {0x8029, "TESTING END"},
    {0x8031, "WAITING SYNC."},
    {0x8032, "WAITING SYNC. SILENT"},
    {0x8038, "PENDING"},
};

termios saved_attributes;
// Set once attributes have been kept: before that there is nothing to set
// again (the zeroed copy would hang up the line and switch every mode off).
bool attributes_kept = false;

}  // namespace

void print_banner(const char* title)
{
    std::puts(kBannerRule);
    std::puts(title);
    std::puts(kBannerRule);
}

// The result is a string literal, never null, so it can go straight to %s and must not be freed.
// 0x8025 gives "SENDING ID_MSG"; a code outside the table, such as 0x0001, gives "UNKNOWN".
const char* ba_status_label(uint16_t status)
{
    for (const BaStatusLabel& entry : kBaStatusLabels)
        if (entry.status == status)
            return entry.label;
    return "UNKNOWN";
}

}  // namespace examples

void changemode(int direction)
{
    if (direction == 1) {
        termios kept{};
        if (tcgetattr(STDIN_FILENO, &kept) != 0)
            return;  // no terminal: nothing to switch
        examples::saved_attributes = kept;
        examples::attributes_kept = true;
        termios raw = kept;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSADRAIN, &raw);
    } else if (examples::attributes_kept) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &examples::saved_attributes);
    }
}

// Tests for input without reading it: the caller must read the key, or the next call returns 1
// again. In line mode a key counts only once Enter is pressed, hence changemode(1) first. End of
// input also counts as readable.
int kbhit()
{
    fd_set readable;
    // select overwrites the set with its result, so it is built anew on each call.
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval no_wait{0, 0};
    // The zero timeout makes select return at once. Its first argument is the highest descriptor
    // plus one. An error gives -1, which fails the test and is reported as no key.
    return select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &no_wait) > 0 && FD_ISSET(STDIN_FILENO, &readable) ? 1
                                                                                                                    : 0;
}

// Milliseconds for measuring intervals, not a date. It follows the system clock, so setting that
// clock moves the tick too. 0 is returned when the time cannot be read.
uint32_t GetTickCount()
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        return 0;
    // The arithmetic is modulo 2^32, so the tick wraps about every 49.7 days: 5,000,000 s and
    // 250,999 us give 5,000,000,250 - 4,294,967,296 = 705,032,954. Subtracting two ticks as
    // uint32_t stays right across one wrap: 0x00000100 - 0xFFFFFF00 = 512 ms.
    return uint32_t(now.tv_sec) * 1000u + uint32_t(now.tv_usec / 1000);
}

// The device must not be null. Codes outside the known values are printed as UNKNOWN, so the
// remaining fields still appear.
void print_device_info(const FIP_DEVICECONF* device)
{
    switch (device->device_type) {
    case PCI_PCIE_TYPE:
        std::puts("   device_type     : PCI_PCIE_TYPE ");
        break;
    case USB_TYPE:
        std::puts("   device_type     : USB_TYPE ");
        break;
    default:
        std::puts("   device_type     : UNKNOWN_TYPE ");
        break;
    }
    std::printf("   device_index    : %d \n", device->device_index);
    std::printf("   product_number  : 0x%08x \n", device->product_number);
    std::printf("   device_version  : %d.%d.%d \n", device->device_version[0], device->device_version[1],
                device->device_version[2]);
    switch (device->fip_speed) {
    case SPEED_31K25:
        std::puts("   fip_speed       : SPEED_31K25 ");
        break;
    case SPEED_1M:
        std::puts("   fip_speed       : SPEED_1M ");
        break;
    // One code covers both speeds, so the text cannot tell which of them is in use.
    case SPEED_2M5:
        std::puts("   fip_speed       : SPEED_2M5 or SPEED_5M ");
        break;
    default:
        std::puts("   fip_speed       : UNKNOWN_SPEED ");
        break;
    }
    // These strings end with their own newline and puts adds another, which leaves a blank line
    // between devices printed in a row.
    switch (device->fip_impedance) {
    case IMPEDANCE_150:
        std::puts("   fip_impedance   : IMPEDANCE_150 \n");
        break;
    case IMPEDANCE_120:
        std::puts("   fip_impedance   : IMPEDANCE_120 \n");
        break;
    default:
        std::puts("   fip_impedance   : UNKNOWN_IMPEDANCE \n");
        break;
    }
}

namespace {

void print_ba_instructions(const FIP_BA_INSTRUCTION* instructions, uint16_t count)
{
    // A null list prints nothing, whatever the count. Each instruction goes to %s and so must be a
    // terminated string.
    for (uint16_t i = 0; i < count && instructions; ++i)
        std::printf("            - %s \n", instructions[i]);
}

void print_arbiter(const FIP_ARBITER* arbiter)
{
    std::puts("    - arbiter                    : ");
    // With no arbiter, the heading stands alone and print_conf carries on with the variables.
    if (!arbiter)
        return;
    std::printf("        - ba_max_subscriber_number : %d \n", arbiter->ba_max_subscriber_number);
    std::printf("        - ba_priority            : %d \n", arbiter->ba_priority);
    std::printf("        - ba_max_priority        : %d \n", arbiter->ba_max_priority);
    std::printf("        - ba_optimization        : %d \n", arbiter->ba_optimization);
    // Each count is printed as stored, apart from its list, so a count of 4 with a null list shows
    // as 4 with no lines below it.
    std::printf("        - nb_ba_1_instructions   : %d \n", arbiter->nb_ba_1_instructions);
    std::puts("        - ba_1_instructions      : ");
    print_ba_instructions(arbiter->ba_1_instructions, arbiter->nb_ba_1_instructions);
    std::printf("        - nb_ba_2_instructions   : %d \n", arbiter->nb_ba_2_instructions);
    std::puts("        - ba_2_instructions      : ");
    print_ba_instructions(arbiter->ba_2_instructions, arbiter->nb_ba_2_instructions);
}

// The number is the position in the configuration array, starting at 0; it is unrelated to the
// identifier printed below.
void print_variable(const FIP_USERVAR& var, int number)
{
    std::printf("        - number %d \n", number);
    std::printf("            - name               : %s \n", var.name);
    std::printf("            - identifier         : 0x%04x \n", var.identifier);
    std::printf("            - pdu                : 0x%04x \n", var.pdu);
    std::printf("            - length             : %d \n", var.length);
    std::printf("            - type               : %d \n", var.type);
    std::printf("            - refreshment_type   : %d \n", var.refreshment_type);
    std::printf("            - refreshment_period : 0x%04x \n", var.refreshment_period);
    std::printf("            - promptitude_type   : %d \n", var.promptitude_type);
    std::printf("            - promptitude_period : 0x%04x \n", var.promptitude_period);
    // Read as a signed 16-bit value, so that 0xFFFF is shown as -1 and not as 65535.
    std::printf("            - msg_channel        : %d \n", int16_t(var.msg_channel));
    std::printf("            - messages_service   : 0x%02x \n", var.messages_service);
}

// Identifiers are padded to four hex digits and segments to two, so 0x12 prints as 0x0012 in the
// one and 0x12 in the other.
void print_message(const FIP_USERMSG& msg, int number)
{
    std::printf("        - number %d \n", number);
    std::printf("            - name               : %s \n", msg.name);
    std::printf("            - type               : %d \n", msg.type);
    std::printf("            - channel            : %d \n", msg.channel);
    std::printf("            - acknowledgment     : %d \n", msg.acknowledgment);
    std::printf("            - destination_identifier: 0x%04x  \n", msg.destination_identifier);
    std::printf("            - destination_segment: 0x%02x  \n", msg.destination_segment);
    std::printf("            - source_identifier  : 0x%04x  \n", msg.source_identifier);
    std::printf("            - source_segment     : 0x%02x  \n", msg.source_segment);
}

// The name, type name and description go to %s unchecked, so each must be a terminated string.
void print_tag(const FIP_USERTAG& tag, int number)
{
    std::printf("        - number %d \n", number);
    std::printf("            - tag_name      : %s \n", tag.tag_name);
    std::printf("            - tag_id        : %d \n", tag.tag_id);
    std::printf("            - type_name     : %s \n", tag.type_name);
    std::printf("            - type_id       : %d \n", tag.type_id);
    std::printf("            - access_rights : %d \n", tag.access_rights);
    std::printf("            - description   : %s \n", tag.description);
    std::printf("            - identifier    : 0x%04x \n", tag.identifier);
    std::printf("            - start_bit     : %d \n", tag.start_bit);
    std::printf("            - stop_bit      : %d \n", tag.stop_bit);
    std::printf("            - endianness    : %d \n", tag.endianness);
}

}  // namespace

void print_conf(const FIP_USERCONF* conf)
{
    examples::print_banner(examples::kTitleUserConf);
    // A missing configuration is a normal case here: it is reported as unallocated and nothing is
    // read through the pointer.
    if (!conf) {
        std::puts("    - user_conf               : ");
        std::puts("        - unallocated ");
        return;
    }
    std::puts("    - this_station               : ");
    // The station is optional too; without it only the heading appears.
    if (conf->this_station) {
        std::printf("        - subscriber_number      : %d \n", conf->this_station->subscriber_number);
        std::printf("        - subscriber_name        : %s \n", conf->this_station->subscriber_name);
    }
    std::printf("    - speed                      : %d \n", conf->speed);
    std::printf("    - t_slot                     : %d \n", conf->t_slot);
    std::printf("    - silence                    : %d \n", conf->silence);
    std::printf("    - turn_around                : %d \n", conf->turn_around);
    std::printf("    - frame_type                 : %d \n", conf->frame_type);
    std::printf("    - is_arbiter                 : %d \n", conf->is_arbiter);
    print_arbiter(conf->arbiter);
    std::printf("    - nb_variables               : %d \n", conf->nb_variables);
    std::puts("    - variables                  : ");
    // The pointer is tested along with the count, so a null array prints no entries even when its
    // count is not 0. The message and tag loops keep the same rule.
    for (uint16_t i = 0; i < conf->nb_variables && conf->variables; ++i)
        print_variable(conf->variables[i], i);
    std::printf("    - nb_messages                : %d \n", conf->nb_messages);
    std::puts("    - messages                   : ");
    for (uint16_t i = 0; i < conf->nb_messages && conf->messages; ++i)
        print_message(conf->messages[i], i);
    std::printf("     - nb_tags            : %d \n", conf->nb_tags);
    std::puts("     - tags               : ");
    for (uint16_t i = 0; i < conf->nb_tags && conf->tags; ++i)
        print_tag(conf->tags[i], i);
}

// The statistics must not be null. The notes come first because some counters need explaining,
// such as interrupts of other devices on a shared line.
void print_stats(const FIP_STATISTICS* stats)
{
    examples::print_banner(examples::kTitleStatistics);
    std::puts("Note 1: IRQ Non Handled:");
    std::puts("        Don't worry too much about this indicator. It indicates the number of IRQs");
    std::puts("        produced on the same IRQ line than the FIP device but not produced by it.\n");
    std::puts("Note 2: Macrocycles Counter:");
    std::puts("        The counter is clocked on the synchronization variable 0x9003.");
    std::puts("        Therefore this variable must be present in the bus arbiter's macrocycle.\n");
    std::puts("Note 3: Variables, Messages, Aperiodics List, Bus Arbiter event counters:");
    std::puts("        These counters are automatically incremented when the user calls");
    std::puts("        'varnex_read_evt' function.\n");
    // The conversions must match the field widths: %u for the two interrupt counters, PRIu64 for
    // the event counters. Changing a field's type means changing its format as well.
    std::printf("    - IRQ Handled              : %u\n", stats->irq_handled);
    std::printf("    - IRQ Non Handled          : %u\n", stats->irq_non_handled);
    std::printf("    - Macrocycles Count        : %" PRIu64 "\n", stats->macrocycles_count);
    // The stored time is in nanoseconds, as dividing by 1,000,000 gives the milliseconds shown.
    // 20,000,000 prints as 20.0 ms, and 19,960,000 rounds to the same text.
    std::printf("    - Macrocycle Time          : %.1f ms\n", double(float(stats->macrocycle_time) / 1000000.0f));
    std::puts("    - Variables with 'Permanent' Event");
    std::printf("        - Sent                 : %" PRIu64 "\n", stats->var_permanent_sent);
    std::printf("        - Received             : %" PRIu64 "\n", stats->var_permanent_received);
    std::puts("    - Variables with 'Temporary' Event");
    std::printf("        - Sent                 : %" PRIu64 "\n", stats->var_temporary_sent);
    std::printf("        - Received             : %" PRIu64 "\n", stats->var_temporary_received);
    std::puts("    - Messages Event");
    std::printf("        - Sent                 : %" PRIu64 "\n", stats->msg_sent);
    std::printf("        - Received             : %" PRIu64 "\n", stats->msg_received);
    std::puts("    - Aperiodics List Event");
    std::printf("        - Urgent Sent          : %" PRIu64 "\n", stats->aper_urgent_sent);
    std::printf("        - Normal Sent          : %" PRIu64 "\n", stats->aper_normal_sent);
    std::puts("    - Bus Arbiter Event");
    std::printf("        - Active               : %" PRIu64 "\n", stats->ba_active);
    std::printf("        - Idle                 : %" PRIu64 "\n", stats->ba_idle);
    std::printf("        - Suspended            : %" PRIu64 "\n", stats->ba_suspended);
    std::printf("        - Stopped On Timeout   : %" PRIu64 "\n", stats->ba_stopped_on_timeout);
    std::printf("        - Stopped On Anomalies : %" PRIu64 "\n", stats->ba_stopped_on_anomalies);
    std::printf("        - Stopped By User      : %" PRIu64 "\n", stats->ba_stopped_by_user);
    std::puts("");
}

// The medium structure must not be null. The two status words are printed raw in hex and then
// decoded, so a code with no label can still be read.
void print_medium(const FIP_MEDIUM* medium)
{
    examples::print_banner(examples::kTitleMedium);
    std::printf("    - No_Error_Channel1   : %d\n", medium->No_Error_Channel1);
    std::printf("    - No_Error_Channel2   : %d\n", medium->No_Error_Channel2);
    std::printf("    - Error_Channel1      : %d\n", medium->Error_Channel1);
    std::printf("    - Error_Channel2      : %d\n", medium->Error_Channel2);
    std::printf("    - Error_No_Echo       : %d\n", medium->Error_No_Echo);
    std::printf("    - Error_Testp_Channel1: %d\n", medium->Error_Testp_Channel1);
    std::printf("    - Error_Testp_Channel2: %d\n", medium->Error_Testp_Channel2);
    std::printf("    - BA_Current_Macrocyle: %04xh\n", medium->BA_Current_Macrocyle);
    std::printf("    - BA_Status           : %04xh - [%s]\n", medium->BA_Status,
                examples::ba_status_label(medium->BA_Status));
    const uint16_t fieldual = medium->FIELDUAL_Status;
    std::printf("    - FIELDUAL_Status     : %04xh\n", fieldual);
    // Extracts one bit as 0 or 1. Channel 1 uses the even bits 0, 2 and 4, channel 2 the odd bits
    // 1, 3 and 5. For 0x0025, bits 0, 2 and 5 are set: channel 1 shows active and a TX error,
    // channel 2 only a watchdog error.
    auto bit = [fieldual](int n) { return (fieldual >> n) & 1; };
    std::printf("          [Channel 1 - Active: %d - TX Error: %d - Watchdog Error: %d]\n", bit(0), bit(2), bit(4));
    std::printf("          [Channel 2 - Active: %d - TX Error: %d - Watchdog Error: %d]\n", bit(1), bit(3), bit(5));
    std::puts("");
}
