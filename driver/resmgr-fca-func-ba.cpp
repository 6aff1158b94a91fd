// FIPCODE bus-arbitrator commands.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_START_BA = 0xD0;
constexpr uint8_t UCOM_STOP_BA = 0xD1;
constexpr uint8_t UCOM_CHANGE_MAC = 0xD2;
constexpr uint8_t UCOM_CONTINUE_BA = 0xD3;
constexpr uint8_t UCOM_SYNC_BA = 0xD4;
constexpr uint8_t UCOM_CHANGE_PARAM = 0xD5;
constexpr size_t BA_PARAM_BYTES = 10;

}  // namespace

int fca_start_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_START_BA, fca_load_key(fca_get16(area)), false);
}

int fca_stop_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_STOP_BA, FcaLoad{}, false);
}

int fca_continue_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_CONTINUE_BA, fca_load_key(fca_get16(area)), false);
}

int fca_change_mac(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_CHANGE_MAC, fca_load_key(fca_get16(area)), false);
}

int fca_sync_ba(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_SYNC_BA, FcaLoad{}, false);
}

// The ten parameter bytes go out as they came, so [0] takes the status only at the end.
int fca_change_param(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_CHANGE_PARAM, FcaLoad{}) != FCA_OK)
        return FCA_EBUSY;
    const uint8_t status = read_varstate(pldi);
    if (status & FCA_STATUS_ERROR) {
        area[0] = status;
        return fca_end(pldi, FCA_OK);
    }
    if (fca_send(pldi, area, BA_PARAM_BYTES) != FCA_OK)
        return FCA_EBUSY;
    if (wait_sv_fr(pldi) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    return fca_end(pldi, FCA_OK);
}
