/* Device memory, register access and timing, as the driver uses them on the
 * real-time OS. On this host the mapped windows are simulated: every access
 * goes through in8/out8/in32/out32 so that the window model sees it. */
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

/* Single uncached accesses to a mapped device address. */
uint8_t in8(uintptr_t addr);
void out8(uintptr_t addr, uint8_t value);
uint16_t in16(uintptr_t addr);
void out16(uintptr_t addr, uint16_t value);
uint32_t in32(uintptr_t addr);
void out32(uintptr_t addr, uint32_t value);

/* Busy-waits for at least nsec nanoseconds. */
int nanospin_ns(unsigned long nsec);

#ifdef __cplusplus
}
#endif

#endif
