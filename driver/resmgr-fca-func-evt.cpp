// FIPCODE event commands: event read and end-of-cycle acknowledgement mode.
#include "resmgr-fca-func-internal.h"

namespace {

// Reads one event from the chip and sets the end-of-cycle acknowledgement mode. The event read
// runs its own steps and receives straight into the reply area, while the mode goes through
// fca_std as a key.
constexpr uint8_t UCOM_R_EVT = 0x40;
constexpr uint8_t UCOM_ACQ_EOC = 0xA1;

// The code and the parameter, as the chip delivers them.
constexpr size_t kEventOffset = offsetof(FCA_EVENT, code);
constexpr size_t kEventBytes = sizeof(FCA_EVENT) - kEventOffset;
static_assert(offsetof(FCA_EVENT, parameter) == kEventOffset + sizeof(FCA_EVENT::code), "code, then parameter");

}  // namespace

int fca_r_evt(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_R_EVT, FcaLoad{}) != kResultOk)
        return kResultBusy;
    fca_pause();
    const uint8_t status = read_varstate(pldi);
    fca_set_status(area, status);
    if (fca_status_error(status))
        return fca_end(pldi, kResultOk);
    // Bytes are stored in the order they arrive; io_devctl converts the code with be16 when it
    // counts the event.
    if (fca_recv(pldi, area + kEventOffset, kEventBytes) != kResultOk)
        return kResultBusy;
    if (wait_sv(pldi) != kResultOk)
        return kResultBusy;
    fca_set_status(area, read_varstate(pldi));
    return fca_end(pldi, kResultOk);
}

int fca_acq_eoc(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    // Any value other than 1 becomes 0, so a request of 2 selects mode 0.
    const uint16_t mode = read_request<DCMD_FIP_ACQ_EOC>(area) == 1 ? 1 : 0;
    return fca_std(pldi, area, UCOM_ACQ_EOC, fca_load_key(mode), true);
}
