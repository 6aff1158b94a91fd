#include "varnex_opcua_blocking.h"

#include <signal.h>

#include <cstdio>

#include "console.h"
#include "startup.h"
#include "varnex.h"

namespace {

constexpr uint16_t kOpcUaPort = 16664;
// The gateway's start-up refused the port.
constexpr uint32_t kServerStartupError = 0x30009019u;

// Cleared by the SIGINT handler only.
volatile uint8_t opc_is_running = 1;

void install_stop_handler()
{
    struct sigaction action {};
    action.sa_handler = stopHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

int station_process(uint8_t station, uint8_t device_type, uint8_t device_index, const char* conf_path)
{
    install_stop_handler();
    examples::StationPath path(station);
    VARNEX_SESSION* session = path.start(device_type, device_index, conf_path, nullptr);
    if (!session)
        return path.exit_status();
    if (station == 0) {
        examples::write_zero(session, 0x0001);
        examples::write_zero(session, 0x8426);
        examples::write_zero(session, 0x8322);
    } else {
        examples::write_zero(session, 0x8427);
    }
    std::puts("-> varnex_opcua_run - [Press ctrl-c to quit]");
    std::fflush(stdout);  // NOLINT(cert-err33-c): a prompt on the terminal; a failed flush loses no data
    // The gateway reads the flag before every iteration; only the handler writes it.
    const uint32_t served = varnex_opcua_run(session, kOpcUaPort, const_cast<uint8_t*>(&opc_is_running));
    if (!path.check(served)) {
        if (served == kServerStartupError)
            std::printf("%sthe gateway could not serve port %d: end the program that holds it (another gateway?), "
                        "then start this one again.\n",
                        path.line_prefix().c_str(), kOpcUaPort);
        return path.abort(session);
    }
    return path.finish(session);
}

}  // namespace

void stopHandler(int /*signal_number*/)
{
    // A single byte store is all that happens here, because a signal handler may interrupt the
    // program at any point.
    opc_is_running = 0;
}

int station0_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* /*path*/)
{
    return station_process(0, device_type, device_index, conf_path);
}

int station1_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* /*path*/)
{
    return station_process(1, device_type, device_index, conf_path);
}
