// FIPCODE message commands: write, read and purge of a channel.
#include "resmgr-fca-func-internal.h"

#include <cstring>

namespace {

constexpr uint8_t UCOM_W_MSG = 0xB0;
constexpr uint8_t UCOM_R_MSG = 0x51;
constexpr uint8_t UCOM_PURGE_MSG = 0x52;

// A frame's control and length words, which precede the bytes the length counts.
constexpr uint32_t kMsgHeadBytes = offsetof(FIP_MESSAGE, destination_identifier);
constexpr size_t kPurgeDataBytes = sizeof(FCA_MSG_PURGE::data);

}  // namespace

// The count is the message's own: its big-endian length plus control and length.
int fca_w_msg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const FCA_MSG_WRITE request = read_request<DCMD_FIP_WRITE_MSG>(area);
    if (fca_issue(pldi, UCOM_W_MSG, fca_load_key(request.channel)) != kResultOk)
        return kResultBusy;
    fca_pause();
    const uint8_t status = read_varstate(pldi);
    fca_set_status(area, status);
    if (fca_status_error(status))
        return fca_end(pldi, kResultOk);
    const uint32_t n = fip_proto::be16(&request.message.length) + kMsgHeadBytes;
    if (n > sizeof(FIP_MESSAGE))
        return fca_end(pldi, kResultBadCount);
    if (fca_send(pldi, reinterpret_cast<const uint8_t*>(&request.message), n) != kResultOk)
        return kResultBusy;
    if (wait_sv_fr(pldi) != kResultOk)
        return kResultBusy;
    fca_set_status(area, read_varstate(pldi));
    return fca_end(pldi, kResultOk);
}

int fca_r_msg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_R_MSG;
    cmd.pause = true;
    cmd.dir = FcaDir::from_chip;
    cmd.count_kind = FcaCount::size16;
    cmd.bound = sizeof(FCA_MSG_READ::message);
    cmd.data_offset = offsetof(FCA_MSG_READ, message);
    return fca_transaction(pldi, area, cmd);
}

// The word count SIZE16 >> 1 goes to the reply; an odd byte beyond its data is read and dropped.
int fca_purge_msg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_PURGE_MSG, fca_load_key(read_request<DCMD_FIP_PURGE_MSG>(area))) != kResultOk)
        return kResultBusy;
    fca_pause();
    const uint8_t status = read_varstate(pldi);
    fca_set_status(area, status);
    if (fca_status_error(status))
        return fca_end(pldi, kResultOk);
    const uint16_t size = read_size16(pldi);
    const uint16_t words = static_cast<uint16_t>(size >> 1);
    std::memcpy(area + offsetof(FCA_MSG_PURGE, word_count), &words, sizeof words);
    if (words > fip_proto::kPurgeMaxWords)
        return fca_end(pldi, kResultBadCount);
    const size_t kept = size < kPurgeDataBytes ? size : kPurgeDataBytes;
    if (fca_recv(pldi, area + offsetof(FCA_MSG_PURGE, data), kept) != kResultOk)
        return kResultBusy;
    uint8_t dropped = 0;
    if (size > kept && fca_recv(pldi, &dropped, size - kept) != kResultOk)
        return kResultBusy;
    if (wait_sv_fr(pldi) != kResultOk)
        return kResultBusy;
    fca_set_status(area, read_varstate(pldi));
    return fca_end(pldi, kResultOk);
}
