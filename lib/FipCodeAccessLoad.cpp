// Loading a station configuration into the board and taking it out again.
#include "FipCodeAccessLoad.h"

#include <cstdio>

#include "FipCodeAccess.h"
#include "FipCodeInstall.h"
#include "FipCodeInstallDetail.h"
#include "KelDeviceAccess.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

namespace {

constexpr uint16_t kMemoryPages = fipimage::kMemoryEnd / fipimage::kPageWords;

void step(const char* text)
{
    std::puts(text);
}

// Takes the record rather than the session, so that load_conf can keep using its own copy.
uint32_t reset_board(const FIP_DEVICECONF* device)
{
    return _KDA_FULLFIP_RESET(device->device_type, int64_t(device->device_handle));
}

// Steps 5 and 7-8 fail through here: announce the final step, unload, keep the code.
uint32_t unload_after(VARNEX_SESSION* session, uint32_t status)
{
    step("step 8 / 8 \n-> KDA_FULLFIP_RESET");
    // The unload's own result is dropped so that the caller sees the first failure. If its reset
    // fails, the plan and configuration stay attached and holds_network remains true.
    UNLOAD_CONF(session);
    return status;
}

}  // namespace

// Type and handle come from the session, so the device record must be stored first. USB boards are
// refused here, which also ends load_conf at step 3 for them.
extern "C" uint32_t FULLFIP_RAZ_MEMORY(VARNEX_SESSION* session)
{
    const uint64_t fd = getDeviceHandle(session);
    const uint32_t type = getDeviceType(session);
    if (fd == varnex::kNoDeviceHandle || type > USB_TYPE)
        return status::data_thread_storage_error;
    if (type == USB_TYPE)
        return status::not_implemented_for_device_type;
    static const uint8_t zeros[fipimage::kPageBytes] = {};
    for (uint16_t page = 0; page < kMemoryPages; ++page) {
        const uint32_t status = FIP_WRITE_PHY(session, page, zeros);
        // Stops at the first failing page; the pages before it are already zeroed.
        if (status != 0)
            return status;
    }
    return 0;
}

extern "C" uint32_t UNLOAD_CONF(VARNEX_SESSION* session)
{
    const FIP_DEVICECONF* device = getFipDeviceConf(session);
    if (!device)
        return status::data_thread_storage_error;
    const uint32_t reset = reset_board(device);
    // Nothing is freed while the board could not be reset, so the session still describes it and
    // the unload can be tried again.
    if (reset != 0)
        return reset;
    // Once the reset has succeeded the records are freed even if clearing the memory fails; that
    // failure is only returned.
    const uint32_t cleared = FULLFIP_RAZ_MEMORY(session);
    clearFipCodeConf(session);
    clearFipUserConf(session);
    clearFipContext(session);
    return cleared;
}

// Drops the ownership flag, so callers who must know whether to free the configuration after a
// failure need load_conf.
extern "C" uint32_t LOAD_CONF(VARNEX_SESSION* session, const FIP_DEVICECONF* device, FIP_USERCONF* user)
{
    bool taken = false;
    return varnex::load_conf(session, device, user, &taken);
}

// user_taken must not be null, as it is written before any check. It turns true only once step 5
// has stored the configuration, and stays true if a later step fails.
uint32_t varnex::load_conf(VARNEX_SESSION* session, const FIP_DEVICECONF* device, FIP_USERCONF* user, bool* user_taken)
{
    *user_taken = false;
    if (!session || !device)
        return status::data_thread_storage_error;
    step("LOAD CONFIGURATION");
    step("step 1 / 8 \n-> FIP_DEVICECONF STORAGE");
    // The memory clearing and the unload read the device from the session, so it is stored before
    // the first step that touches the board.
    setDeviceType(session, device->device_type);
    setDeviceIndex(session, device->device_index);
    setDeviceIsUsed(session, device->device_is_used);
    setDeviceHandle(session, device->device_handle);
    // The handle's own record may have been passed: work on a copy from here.
    const FIP_DEVICECONF board = *device;

    step("step 2 / 8 \n-> KDA_FULLFIP_RESET");
    uint32_t status = reset_board(&board);
    if (status != 0)
        return status;

    step("step 3 / 8 \n-> FULLFIP CLEAN MEMORY");
    status = FULLFIP_RAZ_MEMORY(session);
    if (status != 0)
        return status;

    step("step 4 / 8 \n-> LOAD_FIPCODE");
    // A null configuration is refused only here, after the board has been reset and cleared.
    if (!user)
        return unload_after(session, status::invalid_user_conf);
    uint16_t failed_block = 0;
    status = LOAD_FIPCODE(session, user, &failed_block);
    // No unload is needed: this call has not attached the configuration yet.
    if (status != 0)
        return status;

    step("step 5 / 8 \n-> FIP_USERCONF STORAGE");
    status = setFipUserConf(session, user);
    if (status != 0)
        return unload_after(session, status);
    *user_taken = true;

    // A plan that a getter created earlier is replaced, not leaked.
    clearFipCodeConf(session);
    auto* plan = varnex::alloc_zeroed<FIPCODE_CONF>();
    if (!plan) {
        // The device record goes: close its descriptor first, or nothing could.
        KDA_CLOSE_DEVICE(board.device_type, int64_t(board.device_handle));
        clearFipDeviceConf(session);
        // The session owns the configuration by now, so it is freed here and user_taken stays
        // true: the caller must not free it again.
        clearFipUserConf(session);
        return status::no_memory;
    }
    step("step 6 / 8 \n-> FIPCODE_CONF STORAGE");
    // The plan is attached while still zeroed because the installer receives only the session.
    setFipCodeConf(session, plan);

    step("step 7 / 8 \n-> INSTALL_FIPCODE_CONF");
    status = INSTALL_FIPCODE_CONF(session);
    if (status != 0)
        return unload_after(session, status);

    step("step 8 / 8 \n-> KDA_FULLFIP_RESET");
    status = reset_board(&board);
    if (status != 0) {
        // The unload starts with another reset; if that fails too, everything stays attached.
        UNLOAD_CONF(session);
        return status;
    }
    return 0;
}

// Without creating a device record on the way.
uint32_t varnex::claim_handle_board(const VARNEX_SESSION* session)
{
    const FIP_DEVICECONF* device = varnex::device_conf_of(session);
    if (!device)
        return status::data_thread_storage_error;
    return claim_board(device->device_type, int64_t(device->device_handle));
}

void varnex::release_handle_board(const VARNEX_SESSION* session)
{
    if (const FIP_DEVICECONF* device = varnex::device_conf_of(session))
        release_board(device->device_type, int64_t(device->device_handle));
}

bool varnex::holds_network(const VARNEX_SESSION* session)
{
    return varnex::user_conf_of(session) || varnex::code_conf_of(session) || varnex::context_of(session);
}
