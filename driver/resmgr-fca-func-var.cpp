// FIPCODE variable commands: write, the three reads, the present list, aperiodic requests.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_W_VAR = 0x90;
constexpr uint8_t UCOM_R_VAR = 0x30;
constexpr uint8_t UCOM_R_VAR_SVF = 0x31;
constexpr uint8_t UCOM_R_VAR_TIME = 0x32;
constexpr uint8_t UCOM_R_LPRESENT = 0x35;
constexpr uint8_t UCOM_PURGE_APER = 0xC2;

// A read whose count the chip gives; the count is kept in the reply, the
// bytes go to its raw data, as many as that holds.
template <uint32_t Dcmd> int read_var(LOCAL_DEVICE_INFO* pldi, uint8_t* area, uint8_t ucom)
{
    using Reply = fip_proto::Reply<Dcmd>;
    FcaCommand cmd;
    cmd.ucom = ucom;
    cmd.load = fca_load_key(read_request<Dcmd>(area));
    cmd.pause = true;
    cmd.dir = FcaDir::from_chip;
    cmd.count_kind = FcaCount::size16_kept;
    cmd.bound = sizeof(Reply::raw);
    cmd.count_offset = offsetof(Reply, size16);
    cmd.data_offset = offsetof(Reply, raw);
    return fca_transaction(pldi, area, cmd);
}

}  // namespace

int fca_w_var(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_VAR;
    cmd.load = fca_load_key(read_request<DCMD_FIP_WRITE_VAR>(area).key);
    cmd.pause = true;
    cmd.dir = FcaDir::to_chip;
    cmd.count_kind = FcaCount::size16;
    cmd.bound = sizeof(FCA_VAR_WRITE::data);
    cmd.data_offset = offsetof(FCA_VAR_WRITE, data);
    return fca_transaction(pldi, area, cmd);
}

int fca_r_var(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_var<DCMD_FIP_READ_VAR>(pldi, area, UCOM_R_VAR);
}

int fca_r_var_svf(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_var<DCMD_FIP_READ_VAR_SVF>(pldi, area, UCOM_R_VAR_SVF);
}

int fca_r_var_time(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_var<DCMD_FIP_READ_VAR_TIME>(pldi, area, UCOM_R_VAR_TIME);
}

int fca_r_lpresent(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_R_LPRESENT;
    cmd.pause = true;
    cmd.dir = FcaDir::from_chip;
    cmd.count_kind = FcaCount::size16;
    cmd.bound = sizeof(FCA_PRESENT_LIST::list);
    cmd.data_offset = offsetof(FCA_PRESENT_LIST, list);
    return fca_transaction(pldi, area, cmd);
}

// The user command is the request's own: 0xC0 urgent, 0xC1 normal.
int fca_send_aper(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const FCA_APER_REQUEST request = read_request<DCMD_FIP_SEND_APER>(area);
    return fca_std(pldi, area, request.ucom, fca_load_key(request.key), true);
}

int fca_purge_aper(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaLoad load;
    load.uswitch = true;
    load.uswitch_value = read_request<DCMD_FIP_PURGE_APER>(area) == 1 ? 1 : 0;
    return fca_std(pldi, area, UCOM_PURGE_APER, load, true);
}
