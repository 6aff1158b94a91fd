#include "co_deco.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "startup.h"
#include "varnex.h"

namespace {

const char kStepMarker[] = "*****************************************************";

void clear_screen()
{
    std::fflush(stdout);  // NOLINT(cert-err33-c): a prompt on the terminal; a failed flush loses no data
    const int result = std::system("clear");
    (void)result;  // a terminal without a clear sequence keeps its contents
}

void print_step(const char* name)
{
    std::printf("%s %s\n", kStepMarker, name);
}

// The failures differ in what is left to clean up: failed_on_session leaves an open session, while
// the other two leave the pointer null.
enum class Cycle { passed, failed_open, failed_on_session, failed_close };

// One cycle on a fresh session. The status of the first failing call is
// left in status; the session stays set while it is open.
Cycle run_cycle(uint8_t device_type, uint8_t device_index, const char* conf_path, VARNEX_SESSION*& session,
                uint32_t& status)
{
    print_step("varnex_device_open");
    session = varnex_device_open(device_type, device_index, &status);
    if (!session)
        return Cycle::failed_open;
    print_step("varnex_init_network");
    if ((status = varnex_init_network(session, 0, conf_path, nullptr)) != 0)
        return Cycle::failed_on_session;
    print_step("varnex_start_network");
    if ((status = varnex_start_network(session)) != 0)
        return Cycle::failed_on_session;
    print_step("varnex_start_ba");
    if ((status = varnex_start_ba(session, 1)) != 0)
        return Cycle::failed_on_session;
    usleep(500 * 1000);
    print_step("varnex_stop_ba");
    if ((status = varnex_stop_ba(session)) != 0)
        return Cycle::failed_on_session;
    print_step("varnex_stop_network");
    if ((status = varnex_stop_network(session)) != 0)
        return Cycle::failed_on_session;
    print_step("varnex_device_close");
    status = varnex_device_close(session);
    // The close releases the session even when it fails.
    session = nullptr;
    return status == 0 ? Cycle::passed : Cycle::failed_close;
}

}  // namespace

int co_deco(uint8_t device_type, uint8_t device_index, uint8_t loop_number, const char* conf_path)
{
    examples::print_banner(examples::kTitleCoDeco);
    uint16_t passed = 0;
    uint32_t status = 0;
    Cycle last = Cycle::passed;
    VARNEX_SESSION* session = nullptr;
    if (kbhit()) {
        clear_screen();
    } else {
        for (int i = 1;; ++i) {
            clear_screen();
            std::printf("FIP CONNECTION / DISCONNECTION\n  -> %d / %d : In Progress...\n", i, loop_number);
            last = run_cycle(device_type, device_index, conf_path, session, status);
            if (last != Cycle::passed)
                break;
            ++passed;
            if (i >= loop_number || kbhit()) {
                clear_screen();
                break;
            }
        }
    }
    std::printf("FIP CONNECTION / DISCONNECTION\n  -> Test Passed: %d / %d\n", passed, loop_number);
    if (last == Cycle::passed)
        return examples::kExitOk;
    std::printf("  -> %s\n", varnex_get_error_str(status));
    if (status == examples::kStationFileRefused)
        examples::explain_station_file("  -> ", conf_path);
    // A close that failed has released its session already.
    if (last != Cycle::failed_close)
        examples::release_session(session, [](uint32_t) {});
    return examples::kExitFailure;
}
