// FIPCODE memory commands: pages, words and descriptors.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_W_PHY = 0x80;
constexpr uint8_t UCOM_R_PHY = 0x20;
constexpr uint8_t UCOM_W_WORD = 0x81;
constexpr uint8_t UCOM_R_WORD = 0x21;
constexpr uint8_t UCOM_W_DESC = 0x82;
constexpr uint16_t PAGE_BYTES = 128;
constexpr uint16_t DESC_BYTES = 32;

// USWITCH = address bits 16-23 ([2]), KEY = bits 0-15 ([0-1]).
FcaLoad word_address(const uint8_t* area)
{
    FcaLoad l;
    l.uswitch = true;
    l.uswitch_value = area[2];
    l.key = true;
    l.key_value = fca_get16(area);
    return l;
}

}  // namespace

int fca_w_phy(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_PHY;
    cmd.load = fca_load_key(fca_get16(area));
    cmd.dir = FcaDir::to_chip;
    cmd.count = PAGE_BYTES;
    cmd.data_offset = 2;
    return fca_transaction(pldi, area, cmd);
}

int fca_r_phy(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_R_PHY;
    cmd.load = fca_load_key(fca_get16(area));
    cmd.dir = FcaDir::from_chip;
    cmd.count = PAGE_BYTES;
    cmd.data_offset = 1;
    cmd.close = false;
    return fca_transaction(pldi, area, cmd);
}

int fca_w_word(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_WORD;
    cmd.load = word_address(area);
    cmd.dir = FcaDir::to_chip;
    cmd.count = 2;
    cmd.data_offset = 4;
    return fca_transaction(pldi, area, cmd);
}

int fca_r_word(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_R_WORD, word_address(area)) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    if (area[0] & FCA_STATUS_ERROR)
        return fca_end(pldi, FCA_OK);
    area[1] = 0;
    area[2] = 0;
    if (fca_recv(pldi, area + 1, 2) != FCA_OK)
        return FCA_EBUSY;
    if (wait_sv_fr(pldi) != FCA_OK)
        return FCA_EBUSY;
    if (fca_end(pldi, FCA_OK) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    return FCA_OK;
}

int fca_w_desc(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_W_DESC;
    cmd.load = word_address(area);
    cmd.dir = FcaDir::to_chip;
    cmd.count = DESC_BYTES;
    cmd.data_offset = 4;
    return fca_transaction(pldi, area, cmd);
}
