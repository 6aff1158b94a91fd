// The driver process's board: built once from the environment on the PCI
// server's first use and kept for the life of the process. Linked into the
// host's driver composition, whose start-up sets the probe on the platform.
#include <cstdio>
#include <exception>

#include "platform/hw_provider.h"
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fip-sim: no board: %s\n", e.what());
    }
}

[[maybe_unused]] const bool g_probe_set = (platform::pci_set_bus_probe(probe_environment_board), true);

}  // namespace
