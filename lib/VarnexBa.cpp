// Public interface: bus-arbitrator control.
#include "FipCodeAccess.h"
#include "FipCodeAccessLookup.h"
#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"
#include "varnex.h"

namespace {

// Number 1 selects the first program and any other number the second. The entry points therefore
// refuse numbers above kLastProgram before they ask for an address, or 3 would run program 2.
constexpr uint8_t kProgram1 = 1;
constexpr uint8_t kLastProgram = 2;

// The relative address of macrocycle program 1 (number 1) or 2 (0 and 2).
// A station with a bus-arbitrator zone that lacks the program gives
// 0x30003002: the relative address would point into unrelated memory.
uint32_t program_address(VARNEX_SESSION* session, uint8_t program, uint16_t* address)
{
    uint16_t program1 = 0;
    uint16_t program2 = 0;
    const uint32_t status = GET_MACROCYCLE_ADDRESS(session, &program1, &program2);
    if (status != 0)
        return status;
    const FIPCODE_CONF* conf = getFipCodeConf(session);
    const bool first = program == kProgram1;
    const uint64_t absolute = first ? conf->fip_prog_ba1_addr : conf->fip_prog_ba2_addr;
    // Without a bus-arbitrator zone this test is passed over. With a zone and a zero address for
    // program 2, requests 0 and 2 fail here while request 1 still succeeds if its own address is
    // set.
    if (conf->fip_config_ba_addr != 0 && absolute == 0)
        return status::unknown_ba_program;
    *address = first ? program1 : program2;
    return 0;
}

}  // namespace

extern "C" {

uint32_t varnex_start_ba(VARNEX_SESSION* session, uint8_t program)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (program > kLastProgram)
        return status::unknown_ba_program;
    if (!getNetworkConf(session))
        return status::no_memory_for_fipcodeconf;
    uint16_t address = 0;
    uint32_t status = program_address(session, program, &address);
    if (status != 0)
        return status;
    status = FIP_START_BA(session, address);
    if (status != 0)
        return status;
    FIP_MEDIUM medium{};
    status = FIP_GET_MEDIUM(session, &medium);
    if (status != 0)
        return status;
    if (medium.BA_Status != 0)
        return 0;
    // Still reported stopped: one more start, not followed by another read.
    return FIP_START_BA(session, address);
}

uint32_t varnex_change_macrocycle(VARNEX_SESSION* session, uint8_t program)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (program > kLastProgram)
        return status::unknown_ba_program;
    uint16_t address = 0;
    const uint32_t status = program_address(session, program, &address);
    if (status != 0)
        return status;
    return FIP_CHANGE_MACROCYCLE(session, address);
}

uint32_t varnex_stop_ba(VARNEX_SESSION* session)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    const uint32_t status = FIP_STOP_BA(session);
    if (status != 0)
        return status;
    // Checked after the command: a stop always reaches the chip.
    if (!getNetworkConf(session))
        return status::no_memory_for_fipcodeconf;
    return 0;
}

uint32_t varnex_continue_ba(VARNEX_SESSION* session, uint16_t value)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    return FIP_CONTINUE_BA(session, value);
}

uint32_t varnex_synchro_ba(VARNEX_SESSION* session)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    return FIP_SYNCHRO_BA(session);
}

uint32_t varnex_change_param_ba(VARNEX_SESSION* session, const uint8_t* parameters)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (!parameters)
        return status::null_pointer_assignment;
    return FIP_CHANGE_PARAM_BA(session, parameters);
}

}  // extern "C"
