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
// Same code as UCOM_TST_TIMER. The two commands differ in what surrounds it: the timer test loads
// TIME first and checks SIZE16, this one loads nothing and reads VARSTATE.
constexpr uint8_t UCOM_GET_MEDIUM = 0x28;
constexpr uint8_t UCOM_VALID_MEDIUM = 0xE0;
constexpr uint8_t UCOM_NOISE = 0xE1;

// The FIFO tests move their records' bytes; the other two tests announce a word.
constexpr uint16_t kPatternBytes = sizeof(FCA_FIFO_PATTERN::bytes);
// Taken from the FIFO read test's reply; the assertion below lets the register and timer tests
// compare SIZE16 with the same constant.
constexpr uint16_t kTestWordBytes = sizeof(fip_proto::Reply<DCMD_FIP_TEST_R_FIFO>);
static_assert(sizeof(fip_proto::Reply<DCMD_FIP_TEST_TIMERS>) == kTestWordBytes &&
                  sizeof(FCA_REGISTERS_ECHO) == kTestWordBytes,
              "the timer and register tests answer a word");

// Receives the test word into the reply, cleared first.
template <uint32_t Dcmd> int receive_test_word(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    // This overwrites the area, so a caller must have taken its request out before calling.
    write_reply<Dcmd>(area, 0);
    return fca_recv(pldi, area, sizeof(fip_proto::Reply<Dcmd>));
}

}  // namespace

int fca_start(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_START, fca_load_key(read_request<DCMD_FIP_START_CIRCUIT>(area)), false);
}

// Sends the pattern and answers with USTATE instead of FCA_STATUS. Acceptance is awaited with
// wait_sv_fr, and SIZE16 must equal the pattern's size before a byte is sent; otherwise the
// command is ended and kResultBadCount returned.
int fca_tst_wfifo(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_TST_WFIFO, FcaLoad{}, FcaAccept::sv_fr) != kResultOk)
        return kResultBusy;
    if (read_size16(pldi) != kPatternBytes)
        return fca_end(pldi, kResultBadCount);
    const FCA_FIFO_PATTERN pattern = read_request<DCMD_FIP_TEST_W_FIFO>(area);
    if (fca_send(pldi, pattern.bytes, kPatternBytes) != kResultOk)
        return kResultBusy;
    // After the last byte USTATE bit 3 has to clear before the command is withdrawn. On a time-out
    // the wait itself clears UCOM, so fca_end is not needed on that path.
    if (wait_end_fr(pldi) != kResultOk)
        return kResultBusy;
    if (fca_end(pldi, kResultOk) != kResultOk)
        return kResultBusy;
    // Read after fca_end, so the reply shows the state once the command is over, not the one
    // during the transfer.
    write_reply<DCMD_FIP_TEST_W_FIFO>(area, read_ustate(pldi));
    return kResultOk;
}

int fca_tst_rfifo(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    // Cleared before the command is issued, so a busy chip or a wrong count also leaves 0 in the
    // reply. There is no request to lose.
    write_reply<DCMD_FIP_TEST_R_FIFO>(area, 0);
    if (fca_issue(pldi, UCOM_TST_RFIFO, FcaLoad{}, FcaAccept::sv_fr) != kResultOk)
        return kResultBusy;
    if (read_size16(pldi) != kTestWordBytes)
        return fca_end(pldi, kResultBadCount);
    if (receive_test_word<DCMD_FIP_TEST_R_FIFO>(pldi, area) != kResultOk)
        return kResultBusy;
    if (wait_end_fr(pldi) != kResultOk)
        return kResultBusy;
    return fca_end(pldi, kResultOk);
}

int fca_tst_irq(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_TST_IRQ, FcaLoad{}) != kResultOk)
        return kResultBusy;
    // Here USTATE is sampled while the user command still stands; after fca_end bit 7 would
    // already be clear.
    write_reply<DCMD_FIP_TEST_IRQ>(area, read_ustate(pldi));
    return fca_end(pldi, kResultOk);
}

int fca_tst_reg(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_TST_REG, fca_load_key(read_request<DCMD_FIP_TEST_REGISTERS>(area))) != kResultOk)
        return kResultBusy;
    if (read_size16(pldi) != kTestWordBytes)
        return fca_end(pldi, kResultBadCount);
    // Both registers are read before fca_end, while the command is still in force, and no FIFO
    // transfer takes place: SIZE16 is only checked.
    FCA_REGISTERS_ECHO echo;
    echo.varstate = read_varstate(pldi);
    echo.uflags = read_uflags(pldi);
    write_reply<DCMD_FIP_TEST_REGISTERS>(area, echo);
    return fca_end(pldi, kResultOk);
}

int fca_tst_timer(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaLoad load;
    load.time = true;
    // The time value must be read before receive_test_word clears the same area for the answer.
    load.time_value = read_request<DCMD_FIP_TEST_TIMERS>(area);
    if (fca_issue(pldi, UCOM_TST_TIMER, load) != kResultOk)
        return kResultBusy;
    if (read_size16(pldi) != kTestWordBytes)
        return fca_end(pldi, kResultBadCount);
    if (receive_test_word<DCMD_FIP_TEST_TIMERS>(pldi, area) != kResultOk)
        return kResultBusy;
    // Waits for USTATE 0xD0 before ending, where the FIFO tests wait for bit 3 to clear.
    if (wait_sv_eoc(pldi) != kResultOk)
        return kResultBusy;
    return fca_end(pldi, kResultOk);
}

int fca_valid(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    if (fca_issue(pldi, UCOM_VALID, FcaLoad{}) != kResultOk)
        return kResultBusy;
    FCA_CIRCUIT_STATE state;
    state.status = read_varstate(pldi);
    // The reply is stored once with zero flags, so an error status or a later time-out still
    // returns the status with a defined flags byte.
    state.uflags = 0;
    write_reply<DCMD_FIP_VALID_CIRCUIT>(area, state);
    if (fca_end(pldi, kResultOk) != kResultOk)
        return kResultBusy;
    if (fca_status_error(state.status))
        return kResultOk;
    // Waited for only after UCOM is back to 0 and only when the status is good. A time-out returns
    // kResultBusy with the first reply left in place.
    if (wait_uflags_op(pldi) != kResultOk)
        return kResultBusy;
    state.uflags = read_uflags(pldi);
    write_reply<DCMD_FIP_VALID_CIRCUIT>(area, state);
    return kResultOk;
}

int fca_get_medium(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    FcaCommand cmd;
    cmd.ucom = UCOM_GET_MEDIUM;
    cmd.dir = FcaDir::from_chip;
    cmd.count = sizeof(FCA_MEDIUM::words);
    cmd.data_offset = offsetof(FCA_MEDIUM, words);
    cmd.close = false;
    return fca_transaction(pldi, area, cmd);
}

int fca_valid_medium(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_VALID_MEDIUM, fca_load_key(read_request<DCMD_FIP_VALID_MEDIUM>(area)), false);
}

int fca_noise_management(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return fca_std(pldi, area, UCOM_NOISE, fca_load_key(read_request<DCMD_FIP_NOISE_MANAGEMENT>(area)), false);
}
