/*
 * Runs either station of a two-station exchange: the main thread polls and prints while two
 * library callbacks do the variable traffic. Each synchronisation callback writes the station's
 * own counter and reads what the other station produces, and the event callback empties the event
 * queue. Station 0 counts up and also sends a message and an aperiodic request from its polling
 * loop; station 1 counts down. Both start through start_station, which hands the callbacks the
 * station number, and stay in run_until_key until a key or a failed step ends them.
 */
#include "varnex_irq.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console.h"
#include "startup.h"

namespace {

constexpr uint16_t kVarStation0 = 0x8426;
constexpr uint16_t kVarStation0Aper = 0x8322;
constexpr uint16_t kVarStation1 = 0x8427;
constexpr uint16_t kVarStart = 0x0001;
constexpr size_t kValueSize = 126;
constexpr uint32_t kMessagePeriodMs = 10000;
constexpr uint32_t kPrintPeriodMs = 200;
constexpr useconds_t kPollUs = 2000;

uint32_t inc_data = 0;
// Starts at the top of the range, so station 1's first values are 0xFFFFFFFF and 0xFFFFFFFE; being
// unsigned, it passes from 0 back to 0xFFFFFFFF.
uint32_t dec_data = 0xFFFFFFFFu;
uint16_t event_parameter = 0;
// The station number, handed to the callbacks for the whole run.
uint8_t station_number = 0;

// The counter fills the first four bytes in the host's byte order and the other 122 stay zero.
void write_counter(VARNEX_SESSION* session, uint16_t identifier, uint32_t counter)
{
    uint8_t value[kValueSize] = {};
    std::memcpy(value, &counter, sizeof counter);
    varnex_write_var_by_id(session, identifier, value);
}

// The value and its two status bytes land in locals that end with the call, so nothing read here
// reaches the rest of the program.
void read_variable(VARNEX_SESSION* session, uint16_t identifier)
{
    FIP_VARVALUE value{};
    uint8_t promptness = 0;
    uint8_t refreshment = 0;
    varnex_read_var_by_id(session, identifier, &value, &promptness, &refreshment);
}

// Shifting makes the result independent of the host's byte order: 0x8427 is stored as 0x84, 0x27.
void put_high_byte_first(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

// "Hello World\n" from 0x8426 to 0x8427, without acknowledgement.
FIP_MESSAGE hello_message()
{
    static const char kText[] = "Hello World\n";
    FIP_MESSAGE message{};
    uint8_t* raw = reinterpret_cast<uint8_t*>(&message);
    // sizeof kText counts the terminating zero, 13 bytes in all, so the length is 19 and is stored
    // as 0x00, 0x13. The copy below takes the same 13 bytes.
    put_high_byte_first(raw + offsetof(FIP_MESSAGE, length), uint16_t(6 + sizeof kText));
    put_high_byte_first(raw + offsetof(FIP_MESSAGE, destination_identifier), kVarStation1);
    put_high_byte_first(raw + offsetof(FIP_MESSAGE, source_identifier), kVarStation0);
    std::memcpy(message.data, kText, sizeof kText);
    return message;
}

// The period has passed since the mark, or the clock wrapped.
bool elapsed(uint32_t now, uint32_t mark, uint32_t period_ms)
{
    // The comparison is strict: with mark 1000 and period 200, 1200 is still too early and 1201 is
    // due. After a clock wrap the answer is true at once, however little time has passed.
    return now < mark || now - mark > period_ms;
}

void print_board_state(VARNEX_SESSION* session, FIP_STATISTICS& stats, FIP_MEDIUM& medium)
{
    varnex_get_stats(session, &stats);
    print_stats(&stats);
    varnex_get_medium(session, &medium);
    print_medium(&medium);
}

VARNEX_SESSION* start_station(examples::StationPath& path, uint8_t device_type, uint8_t device_index,
                              const char* conf_path)
{
    // Set before the start, because the callbacks receive this variable's address and pick their
    // branch by its value. It has static storage, so the pointer stays valid for the whole run.
    station_number = path.station();
    const FIP_CALLBACKS callbacks{nullptr, nullptr, synchro_processing, event_processing, &station_number};
    return path.start(device_type, device_index, conf_path, &callbacks);
}

// Every 2 ms until a key: the station's own step (a failure takes the error
// path at once), then statistics and medium every 200 ms. A key stops the bus
// arbitrator and ends the run.
template <typename Step> int run_until_key(VARNEX_SESSION* session, examples::StationPath& path, Step&& step)
{
    uint32_t print_time = GetTickCount();
    FIP_STATISTICS stats{};
    FIP_MEDIUM medium{};
    for (;;) {
        const uint32_t now = GetTickCount();
        // The step comes before the printing and the key check, so a failure ends the run without
        // another print.
        if (!step(now))
            return path.abort(session);
        if (elapsed(now, print_time, kPrintPeriodMs)) {
            print_time = GetTickCount();
            print_board_state(session, stats, medium);
        }
        if (kbhit())
            return path.finish(session);
        usleep(kPollUs);
    }
}

}  // namespace

// Reads events until the library returns a nonzero status, so one call can handle several queued
// events. Each received-message event is followed by a read of the message itself; a failed read
// is printed and the loop goes on.
void event_processing(VARNEX_SESSION* session, void* /*user_arg*/)
{
    uint16_t code = 0;
    uint32_t status = varnex_read_evt(session, &code, &event_parameter);
    while (status == 0) {
        if (code == RECEIVE_MESSAGE) {
            FIP_MESSAGE message{};
            const uint32_t read = varnex_read_msg(session, &message);
            if (read != 0)
                std::printf("ERROR - %s\n", varnex_get_error_str(read));
        }
        status = varnex_read_evt(session, &code, &event_parameter);
    }
}

void synchro_processing(VARNEX_SESSION* session, void* user_arg)
{
    switch (*static_cast<const uint8_t*>(user_arg)) {
    case 0:
        // Both variables of station 0 carry the same count within one call, since the increment
        // comes after the second write: 0 in both, then 1 in both.
        write_counter(session, kVarStation0, inc_data);
        read_variable(session, kVarStation1);
        write_counter(session, kVarStation0Aper, inc_data);
        ++inc_data;
        break;
    case 1:
        read_variable(session, kVarStation0);
        write_counter(session, kVarStation1, dec_data);
        read_variable(session, kVarStation0Aper);
        --dec_data;
        break;
    default:
        break;
    }
}

int station0_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* /*path*/)
{
    examples::StationPath path(0);
    VARNEX_SESSION* session = start_station(path, device_type, device_index, conf_path);
    if (!session)
        return path.exit_status();
    examples::write_zero(session, kVarStart);
    examples::write_zero(session, kVarStation0);
    examples::write_zero(session, kVarStation0Aper);

    const FIP_MESSAGE message = hello_message();
    // Counting from here puts the first message more than 10 seconds after the start, not at once.
    uint32_t message_time = GetTickCount();
    // The message and the urgent aperiodic request every 10 seconds.
    return run_until_key(session, path, [&](uint32_t now) {
        if (!elapsed(now, message_time, kMessagePeriodMs))
            return true;
        message_time = GetTickCount();
        // The request is made when the message was accepted; if either check fails, the false
        // result makes run_until_key abort the session.
        return path.check(varnex_write_msg(session, 0, &message)) &&
            path.check(varnex_send_aper_by_id(session, kVarStation0Aper, 1));
    });
}

int station1_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* /*path*/)
{
    examples::StationPath path(1);
    VARNEX_SESSION* session = start_station(path, device_type, device_index, conf_path);
    if (!session)
        return path.exit_status();
    examples::write_zero(session, kVarStation1);
    return run_until_key(session, path, [](uint32_t) { return true; });
}
