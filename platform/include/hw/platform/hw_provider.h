// The seam between the OS stand-in and the simulated hardware behind it.
// The PCI server and the device-memory calls of the platform find their
// devices here; sim/ registers its boards. Not part of what the driver calls,
// and not seen by it.
#ifndef PLATFORM_HW_PROVIDER_H
#define PLATFORM_HW_PROVIDER_H

#include <cstdint>
#include <vector>

namespace platform {

// A window of device registers or memory; offsets are relative to the window base.
class MmioRegion {
public:
    virtual ~MmioRegion() = default;
    // width is 1, 2 or 4 bytes
    virtual uint32_t mmio_read(uint64_t offset, unsigned width) = 0;
    virtual void mmio_write(uint64_t offset, unsigned width, uint32_t value) = 0;
};

enum class BarKind { Memory, Io };

struct PciBar {
    BarKind kind = BarKind::Memory;
    uint64_t phys = 0;
    uint64_t size = 0;
    MmioRegion* region = nullptr;  // may be null for an I/O bar
    bool fail_map = false;         // the mapping of this bar fails (tests)
};

struct PciFunction {
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    uint16_t subsystem_vendor_id = 0;
    uint16_t subsystem_id = 0;
    uint32_t class_code = 0;   // base class << 16 | subclass << 8 | interface
    uint32_t bdf = 0;          // bus << 8 | device << 3 | function
    std::vector<PciBar> bars;  // in base-address-register order
    std::vector<uint32_t> irq_lines;
    std::vector<uint8_t> capability_ids;
    std::vector<uint8_t> enabled_capabilities;  // indexes enabled through the PCI server
    bool fail_read_did = false;                 // tests: the device-id read fails
    bool fail_attach = false;                   // tests: the attach fails
};

// Registers a function on the simulated PCI bus; it must outlive its registration.
void pci_register_function(PciFunction* fn);
void pci_unregister_all();

// Builds and registers this process's boards. The simulated hardware (or a
// test) sets it before the PCI server's first use; the PCI server calls it
// once, on that first use, when nothing is registered yet. Without one the
// bus holds only what was registered.
using PciBusProbe = void (*)();
void pci_set_bus_probe(PciBusProbe probe);

// How an interrupt that a level change makes due is taken: by the layer's
// interrupt thread, or on the calling thread before the call returns, as a
// processor takes it (unless a pass runs or a spin lock keeps it out; then
// by the interrupt thread). A device that asks for the caller's thread holds
// no lock that a handler's access to its registers takes.
enum class IrqDelivery { deferred, caller };

// Level-triggered, shared interrupt lines: a line is active while any of its
// sources is active. source identifies the device driving the line.
void irq_set_level(uint32_t line, uint32_t source, bool active, IrqDelivery delivery = IrqDelivery::deferred);

}  // namespace platform

#endif
