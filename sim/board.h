// The simulated PCI board: PLX bridge with its serial EEPROM, the FIPCODE
// chip (FULLFIP2 window) and the FIELDUAL line chip, presented as PCI function
// 0x10B5:0x5201 with three memory windows in that order and one interrupt line.
//
// In-process use (tests):
//     auto board = sim::Board::create(config);       // or open_dir(dir)
//     board->pci_function().bars[1].fail_map = true; // optional tweaks before registering
//     board->register_on_bus();
//     ... driver code runs against it ...
//     platform::pci_unregister_all();                // before the board goes away
// In the driver process the bus probe (bus_probe.cpp) builds the board from the environment.
// Every board is on a bus segment: the one its settings or FIP_SIM_SEGMENT
// name, else one of its own.
#ifndef SIM_BOARD_H
#define SIM_BOARD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw_provider.h"
#include "sim/board_dir.h"
#include "sim/eeprom.h"
#include "sim/fieldual.h"
#include "sim/plx.h"

namespace sim {

class BusPort;
class ControlServer;
class FipCodeChip;

class Board {
public:
    static constexpr uint16_t kVendorId = 0x10B5;
    static constexpr uint16_t kDeviceId = 0x5201;
    static constexpr uint64_t kFullFip2WindowSize = 0x100;

    // A board with the given settings. dir empty: everything in memory.
    // Otherwise the EEPROM persists in <dir>/eeprom.bin (created from the
    // settings when missing) and the control channel listens on <dir>/control.
    // Throws std::runtime_error when the directory or its files are unusable.
    static std::unique_ptr<Board> create(const BoardConfig& config = BoardConfig(),
                                         const std::string& dir = std::string());
    // A board described by a directory (created when missing): its board.conf and eeprom.bin.
    static std::unique_ptr<Board> open_dir(const std::string& dir);
    // The board of this process's environment (see board_dir_from_environment).
    static std::unique_ptr<Board> from_environment();

    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Puts the PCI function on the simulated bus. The board must outlive its registration.
    void register_on_bus();

    const std::string& dir() const { return dir_; }
    platform::PciFunction& pci_function() { return pci_; }

    Plx& plx() { return *plx_; }
    Eeprom& eeprom() { return *eeprom_; }
    Fieldual& fieldual() { return *fieldual_; }
    FipCodeChip& chip() { return *chip_; }
    // The board's connection to its bus segment.
    BusPort& bus() { return *port_; }

    uint32_t irq_source() const { return irq_source_; }
    uint32_t foreign_irq_source() const { return irq_source_ | 0x80000000u; }
    // Another device on the board's interrupt line.
    void set_foreign_irq(bool active);

    // True while the control channel is served.
    bool has_control() const { return control_ != nullptr; }
    std::string control_path() const;

private:
    Board(const BoardConfig& config, const std::string& dir);
    void build_pci_function();
    void start_control();
    void register_commands();
    std::string cmd_eeprom(const std::vector<std::string>& args);
    std::string cmd_fieldual(const std::vector<std::string>& args);
    std::string cmd_plx(const std::vector<std::string>& args);
    std::string cmd_intcsr(const std::vector<std::string>& args);
    std::string cmd_irq(const std::vector<std::string>& args);
    std::string cmd_bus(const std::vector<std::string>& args);

    BoardConfig config_;
    std::string dir_;
    uint32_t index_ = 0;
    uint32_t irq_source_ = 0;
    std::unique_ptr<Eeprom> eeprom_;
    std::unique_ptr<FipCodeChip> chip_;
    std::unique_ptr<Fieldual> fieldual_;
    std::unique_ptr<Plx> plx_;
    std::unique_ptr<BusPort> port_;
    platform::PciFunction pci_;
    bool registered_ = false;
    std::vector<std::string> verbs_;  // control verbs this board registered
    std::unique_ptr<ControlServer> control_;
};

}  // namespace sim

#endif
