// FIPCODE circuit commands: start, self-tests, validation, medium, noise management.
#include "resmgr-fca-func-internal.h"

namespace {

constexpr uint8_t UCOM_START = 0xFF;
constexpr uint8_t UCOM_TST_WFIFO = 0x84;
constexpr uint8_t UCOM_TST_RFIFO = 0x21;
constexpr uint8_t UCOM_TST_IRQ = 0x22;
constexpr uint8_t UCOM_TST_REG = 0x24;
constexpr uint8_t UCOM_TST_TIMER = 0x28;
constexpr uint8_t UCOM_VALID = 0x88;
constexpr uint8_t UCOM_GET_MEDIUM = 0x28;
constexpr uint8_t UCOM_VALID_MEDIUM = 0xE0;
constexpr uint8_t UCOM_NOISE = 0xE1;
constexpr uint16_t WFIFO_BYTES = 8;
constexpr uint16_t TEST_WORD_BYTES = 2;
constexpr uint16_t MEDIUM_BYTES = 20;

}  // namespace

int fca_start(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_START, fca_load_key(fca_get16(area)), false);
}

int fca_tst_wfifo(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_TST_WFIFO, FcaLoad{}, FcaAccept::sv_fr) != FCA_OK)
        return FCA_EBUSY;
    if (read_size16(pldi) != WFIFO_BYTES)
        return fca_end(pldi, FCA_ENOTTY);
    if (fca_send(pldi, area, WFIFO_BYTES) != FCA_OK)
        return FCA_EBUSY;
    if (wait_end_fr(pldi) != FCA_OK)
        return FCA_EBUSY;
    if (fca_end(pldi, FCA_OK) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_ustate(pldi);
    return FCA_OK;
}

int fca_tst_rfifo(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    area[0] = 0;
    area[1] = 0;
    if (fca_issue(pldi, UCOM_TST_RFIFO, FcaLoad{}, FcaAccept::sv_fr) != FCA_OK)
        return FCA_EBUSY;
    if (read_size16(pldi) != TEST_WORD_BYTES)
        return fca_end(pldi, FCA_ENOTTY);
    area[0] = 0;
    area[1] = 0;
    if (fca_recv(pldi, area, TEST_WORD_BYTES) != FCA_OK)
        return FCA_EBUSY;
    if (wait_end_fr(pldi) != FCA_OK)
        return FCA_EBUSY;
    return fca_end(pldi, FCA_OK);
}

int fca_tst_irq(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_TST_IRQ, FcaLoad{}) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_ustate(pldi);
    return fca_end(pldi, FCA_OK);
}

int fca_tst_reg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_TST_REG, fca_load_key(fca_get16(area))) != FCA_OK)
        return FCA_EBUSY;
    if (read_size16(pldi) != TEST_WORD_BYTES)
        return fca_end(pldi, FCA_ENOTTY);
    const uint8_t varstate = read_varstate(pldi);
    const uint8_t uflags = read_uflags(pldi);
    area[0] = uflags;
    area[1] = varstate;
    return fca_end(pldi, FCA_OK);
}

int fca_tst_timer(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaLoad load;
    load.time = true;
    load.time_value = fca_get16(area);
    if (fca_issue(pldi, UCOM_TST_TIMER, load) != FCA_OK)
        return FCA_EBUSY;
    if (read_size16(pldi) != TEST_WORD_BYTES)
        return fca_end(pldi, FCA_ENOTTY);
    area[0] = 0;
    area[1] = 0;
    if (fca_recv(pldi, area, TEST_WORD_BYTES) != FCA_OK)
        return FCA_EBUSY;
    if (wait_sv_eoc(pldi) != FCA_OK)
        return FCA_EBUSY;
    return fca_end(pldi, FCA_OK);
}

int fca_valid(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_VALID, FcaLoad{}) != FCA_OK)
        return FCA_EBUSY;
    area[0] = read_varstate(pldi);
    area[1] = 0;
    if (fca_end(pldi, FCA_OK) != FCA_OK)
        return FCA_EBUSY;
    if (area[0] & FCA_STATUS_ERROR)
        return FCA_OK;
    if (wait_uflags_op(pldi) != FCA_OK)
        return FCA_EBUSY;
    area[1] = read_uflags(pldi);
    return FCA_OK;
}

int fca_get_medium(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_GET_MEDIUM;
    cmd.dir = FcaDir::from_chip;
    cmd.count = MEDIUM_BYTES;
    cmd.data_offset = 1;
    cmd.close = false;
    return fca_transaction(pldi, area, cmd);
}

int fca_valid_medium(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_VALID_MEDIUM, fca_load_key(fca_get16(area)), false);
}

int fca_noise_management(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_NOISE, fca_load_key(fca_get16(area)), false);
}
