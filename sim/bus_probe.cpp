// The driver process's board: built once from the environment on the PCI
// server's first use and kept for the life of the process. Linked into the
// host's driver composition, whose start-up sets the probe on the platform.
#include <cstdio>
#include <exception>

#include "platform/hw_provider.h"
#include "platform/process_end.h"
#include "sim/board.h"

namespace {

void probe_environment_board()
{
    static sim::Board* board = nullptr;  // lives until the process ends
    if (board)
        return;
    try {
        board = sim::Board::from_environment().release();
        board->register_on_bus();
        // The board is never destroyed: its control socket goes with the
        // process, like the driver's device path.
        if (!board->control_path().empty())
            platform::remove_at_process_end(board->control_path().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fip-sim: no board: %s\n", e.what());
    }
}

[[maybe_unused]] const bool g_probe_set = (platform::pci_set_bus_probe(probe_environment_board), true);

}  // namespace
