// Interrupt and statistics commands: re-arm, resume, statistics reset and read.
#include <cstring>

#include "resmgr-irq.h"

int kda_irq_rearm(LOCAL_DEVICE_INFO* pldi)
{
    void* base = pldi->IoSpacePciPlx.pSpaceBase;
    uint32_t intcsr = read_register_u32(base, plx::kIntcsr) | plx::kIntPciEnable;
    // The events reported last are gone (read, or cleared with the board):
    // the next one interrupts.
    if (!(intcsr & plx::kIntEventStatus))
        intcsr |= plx::kIntEventEnable;
    write_register_u32(base, plx::kIntcsr, intcsr);
    return fip_proto::kResultOk;
}

void irq_enable_event_input(LOCAL_DEVICE_INFO* pldi)
{
    void* base = pldi->IoSpacePciPlx.pSpaceBase;
    const uint32_t intcsr = read_register_u32(base, plx::kIntcsr);
    if (!(intcsr & plx::kIntEventEnable))
        write_register_u32(base, plx::kIntcsr, intcsr | plx::kIntEventEnable);
}

void irq_events_read(LOCAL_DEVICE_INFO* pldi, bool fifo_empty)
{
    InterruptLock(&pldi->irq_spinlock);
    const uint32_t intcsr = read_register_u32(pldi->IoSpacePciPlx.pSpaceBase, plx::kIntcsr);
    if (fifo_empty || !(intcsr & plx::kIntEventStatus))
        irq_enable_event_input(pldi);
    InterruptUnlock(&pldi->irq_spinlock);
}

int kda_irq_resume(LOCAL_DEVICE_INFO* pldi, uint8_t*)
{
    void* base = pldi->IoSpacePciPlx.pSpaceBase;
    // One lock spans both steps: irq_answer_waiting_client requires it, and the interrupt handler
    // also changes INTCSR by read-modify-write.
    InterruptLock(&pldi->irq_spinlock);
    write_register_u32(base, plx::kIntcsr, read_register_u32(base, plx::kIntcsr) & ~plx::kIntPciEnable);
    irq_answer_waiting_client(pldi, 0, 0);
    InterruptUnlock(&pldi->irq_spinlock);
    return fip_proto::kResultOk;
}

int kda_reset_stats(LOCAL_DEVICE_INFO* pldi, uint8_t*)
{
    InterruptLock(&pldi->irq_spinlock);
    std::memset(&pldi->stats, 0, sizeof pldi->stats);
    InterruptUnlock(&pldi->irq_spinlock);
    return fip_proto::kResultOk;
}

int kda_get_stats(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    InterruptLock(&pldi->irq_spinlock);
    // Copied under the lock and written to the reply after it, which keeps the locked stretch
    // short and prevents a reset from landing in the middle of the copy.
    const FIP_STATISTICS stats = pldi->stats;
    InterruptUnlock(&pldi->irq_spinlock);
    fip_proto::write_reply<DCMD_KDA_GET_STATS>(area, stats);
    return fip_proto::kResultOk;
}
