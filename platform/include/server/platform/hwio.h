/* Device memory, register access and timing, as the driver uses them on the
 * real-time OS.
 *
 * The board's windows are memory-mapped: mmio_read8 ... mmio_write32 are the
 * register accesses. On the target each is a single volatile access of its
 * width at the mapped address; on this host the mapped windows are simulated
 * and each access is handed to the window's model, so that it sees every one.
 * The port-I/O calls of the target (in8, out32 and the like on addresses from
 * mmap_device_io) reach port space, which this board does not use; they are
 * not provided. */
#ifndef PLATFORM_HWIO_H
#define PLATFORM_HWIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Extra protection and mapping flags of the device-memory mapping. */
#define PROT_NOCACHE 0x00000800
#define MAP_PHYS 0x00010000

/* Maps len bytes of device memory at the physical address; MAP_FAILED on failure (errno set). */
void* mmap_device_memory(void* addr, size_t len, int prot, int flags, uint64_t physical);
int munmap_device_memory(void* addr, size_t len);

/* One uncached access of the given width to a mapped device address. */
uint8_t mmio_read8(const volatile void* addr);
uint16_t mmio_read16(const volatile void* addr);
uint32_t mmio_read32(const volatile void* addr);
void mmio_write8(volatile void* addr, uint8_t value);
void mmio_write16(volatile void* addr, uint16_t value);
void mmio_write32(volatile void* addr, uint32_t value);

/* The monotonic clock (CLOCK_MONOTONIC) in nanoseconds: the one clock of the
 * driver's waits and deadlines, and of nanospin_ns. */
uint64_t clock_monotonic_ns(void);

/* Busy-waits for at least nsec nanoseconds. */
int nanospin_ns(unsigned long nsec);

#ifdef __cplusplus
}
#endif

#endif
