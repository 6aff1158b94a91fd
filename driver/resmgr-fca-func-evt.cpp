// FIPCODE event commands: event read and end-of-cycle acknowledgement mode.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_R_EVT = 0x40;
constexpr uint8_t UCOM_ACQ_EOC = 0xA1;
constexpr size_t EVENT_BYTES = 4;

}  // namespace

int fca_r_evt(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_R_EVT, FcaLoad{}) != FCA_OK)
        return FCA_EBUSY;
    fca_pause();
    area[0] = read_varstate(pldi);
    if (area[0] & FCA_STATUS_ERROR)
        return fca_end(pldi, FCA_OK);
    if (fca_recv(pldi, area + 1, EVENT_BYTES) != FCA_OK)
        return FCA_EBUSY;
    if (wait_sv(pldi) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    return fca_end(pldi, FCA_OK);
}

int fca_acq_eoc(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_ACQ_EOC, fca_load_key(fca_get16(area) == 1 ? 1 : 0), true);
}
