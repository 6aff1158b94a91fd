// FIPCODE bus-arbitrator commands.
#include "resmgr-fca-func-internal.h"

namespace {

// Turns each bus-arbitrator request into one chip command. Most of them only need a command code
// and perhaps a key, and leave the whole exchange and the status to fca_std. The parameter change
// runs its own steps, because its data starts where the status goes.
constexpr uint8_t UCOM_START_BA = 0xD0;
constexpr uint8_t UCOM_STOP_BA = 0xD1;
constexpr uint8_t UCOM_CHANGE_MAC = 0xD2;
constexpr uint8_t UCOM_CONTINUE_BA = 0xD3;
constexpr uint8_t UCOM_SYNC_BA = 0xD4;
constexpr uint8_t UCOM_CHANGE_PARAM = 0xD5;

}  // namespace

// The key is taken out of the request before fca_std stores the status in the same area.
int fca_start_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_START_BA, fca_load_key(read_request<DCMD_FIP_START_BA>(area)), false);
}

int fca_stop_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_STOP_BA, FcaLoad{}, false);
}

int fca_continue_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_CONTINUE_BA, fca_load_key(read_request<DCMD_FIP_CONTINUE_BA>(area)), false);
}

int fca_change_mac(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_CHANGE_MAC, fca_load_key(read_request<DCMD_FIP_CHANGE_MACROCYCLE>(area)), false);
}

int fca_sync_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_SYNC_BA, FcaLoad{}, false);
}

// The ten parameter bytes go out as they came, so FCA_STATUS, which overlays
// the first of them, is written only at the end.
int fca_change_param(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_CHANGE_PARAM, FcaLoad{}) != kResultOk)
        return kResultBusy;
    const uint8_t status = read_varstate(pldi);
    // A refusal by the chip ends the exchange before any parameter is sent; the caller gets
    // kResultOk and finds the error in the status byte.
    if (fca_status_error(status)) {
        fca_set_status(area, status);
        return fca_end(pldi, kResultOk);
    }
    const FCA_BA_PARAM request = read_request<DCMD_FIP_CHANGE_PARAM_BA>(area);
    if (fca_send(pldi, request.param, sizeof request.param) != kResultOk)
        return kResultBusy;
    // fca_send waits before each byte but not after the last, so this wait covers that one.
    if (wait_sv_fr(pldi) != kResultOk)
        return kResultBusy;
    fca_set_status(area, read_varstate(pldi));
    return fca_end(pldi, kResultOk);
}
