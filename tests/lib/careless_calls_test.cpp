// The C interface called carelessly: on a handle that is null, closed,
// closed twice or never opened, and with null pointers where a value or an
// output is required. Each call answers its error, never crashes and never
// reports success.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "station_session.h"
#include "varnex.h"

namespace {

using Call = std::function<uint32_t(VARNEX_SESSION*)>;
using Lookup = std::function<const void*(VARNEX_SESSION*)>;

constexpr uint16_t kProduced = 0x8426;
constexpr uint16_t kConsumed = 0x8427;
constexpr uint32_t kNullPointer = 0x30008007;

// Buffers the calls write into, large enough for every one of them.
struct Outputs {
    uint8_t value[126] = {};
    FIP_VARVALUE read{};
    FIP_VARVALUE_TIME timed{};
    uint8_t flag_a = 0;
    uint8_t flag_b = 0;
    uint16_t word_a = 0;
    uint16_t word_b = 0;
    uint32_t u32[4] = {};
    uint8_t data[128] = {};
    FIP_MESSAGE message{};
    FIP_MEDIUM medium{};
    FIP_STATISTICS stats{};
    FIP_USERCONF conf{};
    FIP_USERVAR var{};
    FIP_USERMSG msg{};
    FIP_USERTAG tag{};
    uint8_t parameters[10] = {};
};

// Every call of the interface that takes a handle, but the life-cycle ones,
// with valid arguments otherwise.
std::vector<std::pair<const char*, Call>> handle_calls(Outputs& o)
{
    return {
        {"get_rgb_led", [&](VARNEX_SESSION* s) { return varnex_get_rgb_led(s, &o.u32[0]); }},
        {"set_rgb_led", [](VARNEX_SESSION* s) { return varnex_set_rgb_led(s, 5); }},
        {"get_config", [&](VARNEX_SESSION* s) { return varnex_get_config(s, &o.conf); }},
        {"get_var_config_by_id", [&](VARNEX_SESSION* s) { return varnex_get_var_config_by_id(s, kProduced, &o.var); }},
        {"get_var_config_by_name",
         [&](VARNEX_SESSION* s) { return varnex_get_var_config_by_name(s, "VAR_8426", &o.var); }},
        {"get_msg_config_by_header",
         [&](VARNEX_SESSION* s) { return varnex_get_msg_config_by_header(s, 0x8427, 0, 0x8426, 0, &o.msg); }},
        {"get_tag_config_by_id", [&](VARNEX_SESSION* s) { return varnex_get_tag_config_by_id(s, 1, &o.tag); }},
        {"get_tag_config_by_name",
         [&](VARNEX_SESSION* s) { return varnex_get_tag_config_by_name(s, "COUNTER_8426", &o.tag); }},
        {"get_var_key_by_id", [&](VARNEX_SESSION* s) { return varnex_get_var_key_by_id(s, kProduced, 0, &o.word_a); }},
        {"get_var_id_by_key",
         [&](VARNEX_SESSION* s) { return varnex_get_var_id_by_key(s, 11, &o.word_a, &o.flag_a); }},
        {"irq_resume", [](VARNEX_SESSION* s) { return varnex_irq_resume(s); }},
        {"irq_rearm", [](VARNEX_SESSION* s) { return varnex_irq_rearm(s); }},
        {"reset_stats", [](VARNEX_SESSION* s) { return varnex_reset_stats(s); }},
        {"get_stats", [&](VARNEX_SESSION* s) { return varnex_get_stats(s, &o.stats); }},
        {"get_medium", [&](VARNEX_SESSION* s) { return varnex_get_medium(s, &o.medium); }},
        {"set_medium_cmd", [](VARNEX_SESSION* s) { return varnex_set_medium_cmd(s, 0x75); }},
        {"write_var_by_id", [&](VARNEX_SESSION* s) { return varnex_write_var_by_id(s, kProduced, o.value); }},
        {"write_var_by_key", [&](VARNEX_SESSION* s) { return varnex_write_var_by_key(s, 11, o.value); }},
        {"read_var_by_id",
         [&](VARNEX_SESSION* s) { return varnex_read_var_by_id(s, kConsumed, &o.read, &o.flag_a, &o.flag_b); }},
        {"read_var_by_key",
         [&](VARNEX_SESSION* s) { return varnex_read_var_by_key(s, 12, &o.read, &o.flag_a, &o.flag_b); }},
        {"read_var_svf_by_id",
         [&](VARNEX_SESSION* s) { return varnex_read_var_svf_by_id(s, kConsumed, &o.read, &o.flag_a, &o.flag_b); }},
        {"read_var_time_by_id",
         [&](VARNEX_SESSION* s) {
             return varnex_read_var_time_by_id(s, kConsumed, &o.timed, &o.u32[0], &o.u32[1], &o.u32[2], &o.u32[3],
                                               &o.flag_a, &o.flag_b);
         }},
        {"send_aper_by_id", [](VARNEX_SESSION* s) { return varnex_send_aper_by_id(s, kProduced, 1); }},
        {"def_var_event_by_id", [](VARNEX_SESSION* s) { return varnex_def_var_event_by_id(s, kProduced, 0x0100); }},
        {"read_lstpresent", [&](VARNEX_SESSION* s) { return varnex_read_lstpresent(s, o.data); }},
        {"purge_aper", [](VARNEX_SESSION* s) { return varnex_purge_aper(s, 0); }},
        {"write_tag_by_id", [&](VARNEX_SESSION* s) { return varnex_write_tag_by_id(s, 1, o.u32); }},
        {"write_tag_by_name", [&](VARNEX_SESSION* s) { return varnex_write_tag_by_name(s, "COUNTER_8426", o.u32); }},
        {"read_tag_by_id", [&](VARNEX_SESSION* s) { return varnex_read_tag_by_id(s, 1, o.u32); }},
        {"read_tag_by_name", [&](VARNEX_SESSION* s) { return varnex_read_tag_by_name(s, "COUNTER_8426", o.u32); }},
        {"start_ba", [](VARNEX_SESSION* s) { return varnex_start_ba(s, 1); }},
        {"change_macrocycle", [](VARNEX_SESSION* s) { return varnex_change_macrocycle(s, 2); }},
        {"stop_ba", [](VARNEX_SESSION* s) { return varnex_stop_ba(s); }},
        {"continue_ba", [](VARNEX_SESSION* s) { return varnex_continue_ba(s, 0); }},
        {"synchro_ba", [](VARNEX_SESSION* s) { return varnex_synchro_ba(s); }},
        {"change_param_ba", [&](VARNEX_SESSION* s) { return varnex_change_param_ba(s, o.parameters); }},
        {"write_msg", [&](VARNEX_SESSION* s) { return varnex_write_msg(s, 0, &o.message); }},
        {"purge_msg", [&](VARNEX_SESSION* s) { return varnex_purge_msg(s, 0, &o.word_a, o.data); }},
        {"read_msg", [&](VARNEX_SESSION* s) { return varnex_read_msg(s, &o.message); }},
        {"read_evt", [&](VARNEX_SESSION* s) { return varnex_read_evt(s, &o.word_a, &o.word_b); }},
        {"send_file", [](VARNEX_SESSION* s) { return varnex_send_file(s, 0, 0x8427, 0, 0x8426, 0, "/etc/hostname"); }},
        {"abort_file_emission", [](VARNEX_SESSION* s) { return varnex_abort_file_emission(s); }},
        {"set_file_reception_dir_path", [](VARNEX_SESSION* s) { return varnex_set_file_reception_dir_path(s, "/tmp/"); }},
        {"init_network", [](VARNEX_SESSION* s) { return varnex_init_network(s, 7, "none", nullptr); }},
        {"start_network", [](VARNEX_SESSION* s) { return varnex_start_network(s); }},
        {"stop_network", [](VARNEX_SESSION* s) { return varnex_stop_network(s); }},
        {"device_close", [](VARNEX_SESSION* s) { return varnex_device_close(s); }},
    };
}

std::vector<std::pair<const char*, Lookup>> pointer_lookups()
{
    return {
        {"var_config_ptr_by_id", [](VARNEX_SESSION* s) { return varnex_get_var_config_ptr_by_id(s, kProduced); }},
        {"var_ctx_ptr_by_id", [](VARNEX_SESSION* s) { return varnex_get_var_ctx_ptr_by_id(s, kProduced); }},
        {"var_config_ptr_by_name", [](VARNEX_SESSION* s) { return varnex_get_var_config_ptr_by_name(s, "VAR_8426"); }},
        {"var_ctx_ptr_by_name", [](VARNEX_SESSION* s) { return varnex_get_var_ctx_ptr_by_name(s, "VAR_8426"); }},
        {"msg_config_ptr_by_header",
         [](VARNEX_SESSION* s) { return varnex_get_msg_config_ptr_by_header(s, 0x8427, 0, 0x8426, 0); }},
        {"msg_ctx_ptr_by_header",
         [](VARNEX_SESSION* s) { return varnex_get_msg_ctx_ptr_by_header(s, 0x8427, 0, 0x8426, 0); }},
        {"tag_config_ptr_by_id", [](VARNEX_SESSION* s) { return varnex_get_tag_config_ptr_by_id(s, 1); }},
        {"tag_ctx_ptr_by_id", [](VARNEX_SESSION* s) { return varnex_get_tag_ctx_ptr_by_id(s, 1); }},
        {"tag_config_ptr_by_name",
         [](VARNEX_SESSION* s) { return varnex_get_tag_config_ptr_by_name(s, "COUNTER_8426"); }},
        {"tag_ctx_ptr_by_name", [](VARNEX_SESSION* s) { return varnex_get_tag_ctx_ptr_by_name(s, "COUNTER_8426"); }},
    };
}

class CarelessCalls : public StationSession {
protected:
    // Every call on the handle answers what it answers for a null handle, an
    // error, and every look-up answers null.
    void expect_answers_as_null(VARNEX_SESSION* handle, const char* what)
    {
        SCOPED_TRACE(what);
        Outputs for_null;
        Outputs for_handle;
        const auto reference = handle_calls(for_null);
        const auto calls = handle_calls(for_handle);
        testing::internal::CaptureStdout();
        for (size_t i = 0; i < calls.size(); ++i) {
            const uint32_t expected = reference[i].second(nullptr);
            EXPECT_NE(expected, 0u) << calls[i].first;
            EXPECT_EQ(calls[i].second(handle), expected) << calls[i].first;
        }
        testing::internal::GetCapturedStdout();
        for (const auto& lookup : pointer_lookups())
            EXPECT_EQ(lookup.second(handle), nullptr) << lookup.first;
        varnex_end_file_transfer(handle, nullptr, 0);
    }
};

// A handle closed, whether its network ran or not, is no handle any more:
// every later call, a second close among them, is refused without reading
// the freed records (the address sanitizer catches a read).
TEST_F(CarelessCalls, ClosedHandleAnswersAsANullOne)
{
    load_example("sta0_worldfip_1M.xml");
    testing::internal::CaptureStdout();
    ASSERT_EQ(varnex_start_network(session), 0u);
    testing::internal::GetCapturedStdout();
    VARNEX_SESSION* running = session;
    EXPECT_EQ(varnex_device_close(running), 0u);
    expect_answers_as_null(running, "closed while running");

    uint32_t error = 1;
    session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(session, nullptr);
    loaded = false;
    VARNEX_SESSION* opened = session;
    EXPECT_EQ(varnex_device_close(opened), 0u);
    session = nullptr;
    expect_answers_as_null(opened, "closed after open");
}

// Memory that no open made a handle of, zeroed or not, is refused without
// being read: a pattern read as links would crash.
TEST_F(CarelessCalls, HandleNeverOpenedAnswersAsANullOne)
{
    VARNEX_SESSION zeroed{};
    expect_answers_as_null(&zeroed, "zeroed record");
    VARNEX_SESSION garbage;
    std::memset(&garbage, 0xA5, sizeof garbage);
    expect_answers_as_null(&garbage, "garbage record");
}

// A null pointer where the interface needs a value or an output answers
// "Null pointer assignment." and sends nothing that could write through it.
TEST_F(CarelessCalls, NullRequiredPointersAreRefused)
{
    load_example("sta0_worldfip_1M.xml");
    testing::internal::CaptureStdout();
    ASSERT_EQ(varnex_start_network(session), 0u);
    testing::internal::GetCapturedStdout();
    const uint16_t consumed_key = key(kConsumed, 1);
    Outputs o;
    FIP_VARVALUE& read = o.read;
    FIP_VARVALUE_TIME& timed = o.timed;
    uint8_t& flag = o.flag_a;
    uint8_t& byte = o.flag_b;
    uint32_t& u32 = o.u32[0];
    uint16_t& word = o.word_a;
    const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
        {"write_var_by_id", [&] { return varnex_write_var_by_id(session, kProduced, nullptr); }},
        {"write_var_by_key", [&] { return varnex_write_var_by_key(session, key(kProduced, 0), nullptr); }},
        {"read_var_by_id value", [&] { return varnex_read_var_by_id(session, kConsumed, nullptr, &flag, &flag); }},
        {"read_var_by_id promptness", [&] { return varnex_read_var_by_id(session, kConsumed, &read, nullptr, &flag); }},
        {"read_var_by_id refreshment",
         [&] { return varnex_read_var_by_id(session, kConsumed, &read, &flag, nullptr); }},
        {"read_var_by_key", [&] { return varnex_read_var_by_key(session, consumed_key, &read, nullptr, nullptr); }},
        {"read_var_svf_by_id", [&] { return varnex_read_var_svf_by_id(session, kConsumed, &read, &flag, nullptr); }},
        {"read_var_time_by_id value",
         [&] {
             return varnex_read_var_time_by_id(session, kConsumed, nullptr, &u32, &u32, &u32, &u32, &flag, &flag);
         }},
        {"read_var_time_by_id stamp",
         [&] {
             return varnex_read_var_time_by_id(session, kConsumed, &timed, nullptr, &u32, &u32, &u32, &flag, &flag);
         }},
        {"read_var_time_by_id total",
         [&] {
             return varnex_read_var_time_by_id(session, kConsumed, &timed, &u32, &u32, &u32, nullptr, &flag, &flag);
         }},
        {"irq_wait_for event", [&] { return varnex_irq_wait_for(session, nullptr, &flag); }},
        {"irq_wait_for end of cycle", [&] { return varnex_irq_wait_for(session, &flag, nullptr); }},
        {"get_rgb_led", [&] { return varnex_get_rgb_led(session, nullptr); }},
        {"get_stats", [&] { return varnex_get_stats(session, nullptr); }},
        {"get_medium", [&] { return varnex_get_medium(session, nullptr); }},
        {"get_devices_number", [] { return varnex_get_devices_number(nullptr); }},
        {"get_devices_list list", [&] { return varnex_get_devices_list(nullptr, &byte); }},
        {"get_devices_list count", [&] {
             FIP_DEVICECONF list[4];
             return varnex_get_devices_list(list, nullptr);
         }},
        {"get_deviceconf", [] { return varnex_get_deviceconf(PCI_PCIE_TYPE, 1, nullptr); }},
        {"get_var_key_by_id", [&] { return varnex_get_var_key_by_id(session, kProduced, 0, nullptr); }},
        {"get_var_id_by_key", [&] { return varnex_get_var_id_by_key(session, 11, nullptr, &byte); }},
        {"write_msg", [&] { return varnex_write_msg(session, 0, nullptr); }},
        {"read_msg", [&] { return varnex_read_msg(session, nullptr); }},
        {"purge_msg", [&] { return varnex_purge_msg(session, 0, &word, nullptr); }},
        {"change_param_ba", [&] { return varnex_change_param_ba(session, nullptr); }},
        {"write_tag_by_id", [&] { return varnex_write_tag_by_id(session, 1, nullptr); }},
        {"read_tag_by_id", [&] { return varnex_read_tag_by_id(session, 1, nullptr); }},
        {"send_file", [&] { return varnex_send_file(session, 0, 0x8427, 0, 0x8426, 0, nullptr); }},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.second(), kNullPointer) << c.first;
}

}  // namespace
