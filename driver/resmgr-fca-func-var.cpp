// FIPCODE variable commands: write, the three reads, the present list, aperiodic requests.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_W_VAR = 0x90;
constexpr uint8_t UCOM_R_VAR = 0x30;
constexpr uint8_t UCOM_R_VAR_SVF = 0x31;
constexpr uint8_t UCOM_R_VAR_TIME = 0x32;
constexpr uint8_t UCOM_R_LPRESENT = 0x35;
constexpr uint8_t UCOM_PURGE_APER = 0xC2;
constexpr uint16_t VAR_WRITE_MAX = 126;
constexpr uint16_t VAR_READ_MAX = 128;
constexpr uint16_t VAR_TIME_READ_MAX = 130;
constexpr uint16_t PRESENT_LIST_MAX = 70;

// A read whose count the chip gives; the count is kept at [1-2], the bytes go to [3].
int read_var(LOCAL_DEVICE_INFO* pldi, uint8_t* area, uint8_t ucom, uint16_t bound)
{
    FcaCommand cmd;
    cmd.ucom = ucom;
    cmd.load = fca_load_key(fca_get16(area));
    cmd.pause = true;
    cmd.dir = FcaDir::from_chip;
    cmd.count_kind = FcaCount::size16_kept;
    cmd.bound = bound;
    cmd.data_offset = 3;
    return fca_transaction(pldi, area, cmd);
}

}  // namespace

int fca_w_var(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_VAR;
    cmd.load = fca_load_key(fca_get16(area));
    cmd.pause = true;
    cmd.dir = FcaDir::to_chip;
    cmd.count_kind = FcaCount::size16;
    cmd.bound = VAR_WRITE_MAX;
    cmd.data_offset = 2;
    return fca_transaction(pldi, area, cmd);
}

int fca_r_var(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_var(pldi, area, UCOM_R_VAR, VAR_READ_MAX);
}

int fca_r_var_svf(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_var(pldi, area, UCOM_R_VAR_SVF, VAR_READ_MAX);
}

int fca_r_var_time(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_var(pldi, area, UCOM_R_VAR_TIME, VAR_TIME_READ_MAX);
}

int fca_r_lpresent(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_R_LPRESENT;
    cmd.pause = true;
    cmd.dir = FcaDir::from_chip;
    cmd.count_kind = FcaCount::size16;
    cmd.bound = PRESENT_LIST_MAX;
    cmd.data_offset = 1;
    return fca_transaction(pldi, area, cmd);
}

// The user command is the request's own: 0xC0 urgent, 0xC1 normal.
int fca_send_aper(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, area[2], fca_load_key(fca_get16(area)), true);
}

int fca_purge_aper(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaLoad load;
    load.uswitch = true;
    load.uswitch_value = area[0] == 1 ? 1 : 0;
    return fca_std(pldi, area, UCOM_PURGE_APER, load, true);
}
