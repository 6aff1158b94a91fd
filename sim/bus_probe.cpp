// The driver process's board: built once from the environment on the PCI
// server's first use and kept for the life of the process.
#include <cstdio>
#include <exception>

#include "platform/hw_provider.h"
#include "sim/board.h"

namespace platform {

void pci_bus_probe()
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

}  // namespace platform
