// FIPCODE message commands: write, read and purge of a channel.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_W_MSG = 0xB0;
constexpr uint8_t UCOM_R_MSG = 0x51;
constexpr uint8_t UCOM_PURGE_MSG = 0x52;
constexpr uint32_t MSG_MAX_BYTES = 266;  // control, length and the bytes it counts
constexpr uint32_t MSG_HEAD_BYTES = 4;   // control and length
constexpr uint16_t PURGE_MAX_WORDS = 64;
constexpr size_t PURGE_DATA_BYTES = 128;

}  // namespace

// The count is the message's own: its big-endian length at [4-5] plus control and length.
int fca_w_msg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_W_MSG, fca_load_key(fca_get16(area))) != FCA_OK)
        return FCA_EBUSY;
    fca_pause();
    const uint8_t status = read_varstate(pldi);
    area[0] = status;
    if (status & FCA_STATUS_ERROR)
        return fca_end(pldi, FCA_OK);
    const uint32_t n = (static_cast<uint32_t>(area[4]) << 8 | area[5]) + MSG_HEAD_BYTES;
    if (n > MSG_MAX_BYTES)
        return fca_end(pldi, FCA_ENOTTY);
    if (fca_send(pldi, area + 2, n) != FCA_OK)
        return FCA_EBUSY;
    if (wait_sv_fr(pldi) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    return fca_end(pldi, FCA_OK);
}

int fca_r_msg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_R_MSG;
    cmd.pause = true;
    cmd.dir = FcaDir::from_chip;
    cmd.count_kind = FcaCount::size16;
    cmd.bound = MSG_MAX_BYTES;
    cmd.data_offset = 1;
    return fca_transaction(pldi, area, cmd);
}

// The word count SIZE16 >> 1 goes to [1-2]; an odd byte beyond 128 is read and dropped.
int fca_purge_msg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_PURGE_MSG, fca_load_key(fca_get16(area))) != FCA_OK)
        return FCA_EBUSY;
    fca_pause();
    area[0] = read_varstate(pldi);
    if (area[0] & FCA_STATUS_ERROR)
        return fca_end(pldi, FCA_OK);
    const uint16_t size = read_size16(pldi);
    const uint16_t words = static_cast<uint16_t>(size >> 1);
    fca_put16(area + 1, words);
    if (words > PURGE_MAX_WORDS)
        return fca_end(pldi, FCA_ENOTTY);
    const size_t kept = size < PURGE_DATA_BYTES ? size : PURGE_DATA_BYTES;
    if (fca_recv(pldi, area + 3, kept) != FCA_OK)
        return FCA_EBUSY;
    uint8_t dropped = 0;
    if (size > kept && fca_recv(pldi, &dropped, size - kept) != FCA_OK)
        return FCA_EBUSY;
    if (wait_sv_fr(pldi) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    return fca_end(pldi, FCA_OK);
}
