// FIPCODE memory commands: pages, words and descriptors.
#include "resmgr-fca-func-internal.h"

#include <cstring>

namespace {

constexpr uint8_t UCOM_W_PHY = 0x80;
constexpr uint8_t UCOM_R_PHY = 0x20;
constexpr uint8_t UCOM_W_WORD = 0x81;
constexpr uint8_t UCOM_R_WORD = 0x21;
constexpr uint8_t UCOM_W_DESC = 0x82;

// USWITCH = address bits 16-23, KEY = bits 0-15.
FcaLoad word_address(uint32_t address)
{
    // For address 0x012345 USWITCH gets 0x01 and KEY gets 0x2345. The casts drop bits 24 to 31, so
    // a caller's address counts only modulo 0x1000000.
    FcaLoad l;
    l.uswitch = true;
    l.uswitch_value = static_cast<uint8_t>(address >> 16);
    l.key = true;
    l.key_value = static_cast<uint16_t>(address);
    return l;
}

}  // namespace

int fca_w_phy(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_PHY;
    cmd.load = fca_load_key(read_request<DCMD_FIP_WRITE_PHY>(area).page);
    cmd.dir = FcaDir::to_chip;
    // The count is the size of the record's data field, so SIZE16 plays no part and the chip is
    // not asked how much it expects.
    cmd.count = sizeof(FCA_PHY_PAGE::data);
    cmd.data_offset = offsetof(FCA_PHY_PAGE, data);
    return fca_transaction(pldi, area, cmd);
}

int fca_r_phy(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_R_PHY;
    cmd.load = fca_load_key(read_request<DCMD_FIP_READ_PHY>(area).page);
    cmd.dir = FcaDir::from_chip;
    cmd.count = sizeof(FCA_PHY_READ::data);
    cmd.data_offset = offsetof(FCA_PHY_READ, data);
    // The transfer ends with the last byte received: no further wait_sv_fr follows it, unlike in
    // the write commands here, which keep the default close.
    cmd.close = false;
    return fca_transaction(pldi, area, cmd);
}

int fca_w_word(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_WORD;
    cmd.load = word_address(read_request<DCMD_FIP_WRITE_WORD>(area).address);
    cmd.dir = FcaDir::to_chip;
    cmd.count = sizeof(FCA_WORD_ACCESS::value);
    cmd.data_offset = offsetof(FCA_WORD_ACCESS, value);
    return fca_transaction(pldi, area, cmd);
}

// Spelled out instead of using fca_transaction because the final FCA_STATUS is taken after fca_end
// has withdrawn the user command; the shared transaction takes it before the end.
int fca_r_word(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    // The address must be taken from the area here, since the status and the value written below
    // go into the same area.
    if (fca_issue(pldi, UCOM_R_WORD, word_address(read_request<DCMD_FIP_READ_WORD>(area))) != kResultOk)
        return kResultBusy;
    const uint8_t status = read_varstate(pldi);
    fca_set_status(area, status);
    if (fca_status_error(status))
        return fca_end(pldi, kResultOk);
    uint8_t* value = area + offsetof(FCA_WORD_READ, value);
    // Clearing first means that a time-out part way through leaves zeros, not request bytes, in
    // the places not yet received.
    std::memset(value, 0, sizeof(FCA_WORD_READ::value));
    if (fca_recv(pldi, value, sizeof(FCA_WORD_READ::value)) != kResultOk)
        return kResultBusy;
    if (wait_sv_fr(pldi) != kResultOk)
        return kResultBusy;
    if (fca_end(pldi, kResultOk) != kResultOk)
        return kResultBusy;
    fca_set_status(area, read_varstate(pldi));
    return kResultOk;
}

int fca_w_desc(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_DESC;
    cmd.load = word_address(read_request<DCMD_FIP_WRITE_DESC>(area).address);
    cmd.dir = FcaDir::to_chip;
    cmd.count = sizeof(FCA_DESC_WRITE::words);
    cmd.data_offset = offsetof(FCA_DESC_WRITE, words);
    return fca_transaction(pldi, area, cmd);
}
