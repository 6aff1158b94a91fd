// Public interface: network life cycle, interrupt requests, medium and statistics.
#include <proto/fip_dcmd.h>

#include "FipCodeAccess.h"
#include "FipCodeAccessLoad.h"
#include "FipCodeInstallDetail.h"
#include "FipContext.h"
#include "KelDeviceAccess.h"
#include "ParseConfFile.h"
#include "VarnexHandleState.h"
#include "VarnexIrqThread.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"
#include "varnex.h"

namespace {

using varnex::kMediumViaFieldual;
using varnex::kMediumViaFipcode;
using varnex::kNoDeviceHandle;

// The medium command word that the network start sends to the line chip.
constexpr uint16_t kStartMediumCommand = 0x75;

// A test returns 0 when it fails; failure is the status then reported to the caller.
struct SelfTest {
    uint8_t (*run)(VARNEX_SESSION*);
    uint32_t failure;
};

const SelfTest kSelfTests[] = {
    {FIP_TEST_W_FIFO, status::fifo_write_test_error}, {FIP_TEST_R_FIFO, status::fifo_read_test_error},
    {FIP_TEST_IRQ, status::irq_test_error},           {FIP_TEST_REGISTERS, status::registers_test_error},
    {FIP_TEST_TIMERS, status::timers_test_error},
};

// Any value but 0 selects the cnf reader, so init_network rejects values above 1 before calling
// this.
FIP_USERCONF* read_config(uint32_t file_type, const char* path)
{
    return file_type == 0 ? xml_to_fipuserconf(path) : cnf_to_fipuserconf(path);
}

// Copies the members one by one, so the caller's structure need not outlive the call; user_arg is
// kept as given.
void copy_callbacks(FIP_CONTEXT* ctx, const FIP_CALLBACKS* callbacks)
{
    ctx->file_end_callback = callbacks->file_end_callback;
    ctx->file_progress_callback = callbacks->file_progress_callback;
    ctx->synchro_callback = callbacks->synchro_callback;
    ctx->event_callback = callbacks->event_callback;
    ctx->user_arg = callbacks->user_arg;
}

// Stops at the first failing test, so the table order decides which status is reported when
// several would fail.
uint32_t run_self_tests(VARNEX_SESSION* session)
{
    for (const SelfTest& t : kSelfTests)
        if (!t.run(session))
            return t.failure;
    return 0;
}

// Gives each variable this station produces a value of zeros and skips the consumed ones. The
// shared buffer has kVarValueBytes bytes, so one buffer serves variables of different lengths. The
// statuses of the writes are not passed on.
void zero_produced_variables(VARNEX_SESSION* session, const FIP_USERCONF* config)
{
    static const uint8_t zeros[fip_proto::kVarValueBytes] = {};
    if (!config->variables)
        return;
    for (uint16_t i = 0; i < config->nb_variables; ++i)
        if (config->variables[i].type == varnex::kVarProduced)
            varnex_write_var_by_id(session, config->variables[i].identifier, zeros);
}

// The network configuration block, without creating an image plan on the way.
const uint16_t* network_conf(const VARNEX_SESSION* session)
{
    const FIPCODE_CONF* code = varnex::code_conf_of(session);
    return code ? code->network_conf : nullptr;
}

// Runs call with the device type and descriptor, or returns an error without running it. A null
// handle and a missing device record both end up as kNoDeviceHandle, so one comparison covers
// them.
template <typename Call> uint32_t with_descriptor(VARNEX_SESSION* session, Call call)
{
    const uint64_t fd = session ? getDeviceHandle(session) : kNoDeviceHandle;
    if (fd == kNoDeviceHandle)
        return status::data_thread_storage_error;
    return call(getDeviceType(session), int64_t(fd));
}

// Gives up the claim on the board only when the handle no longer holds a network there. After an
// unload that did not succeed the claim can thus stay, keeping other handles off the board.
void release_board_unless_loaded(VARNEX_SESSION* session)
{
    if (!varnex::holds_network(session))
        varnex::release_handle_board(session);
}

uint32_t init_network(VARNEX_SESSION* session, uint32_t file_type, const char* path, const FIP_CALLBACKS* callbacks)
{
    // Records are made and attached: no other call may read them half made.
    const varnex::ExclusiveUse alone(session);
    FIP_DEVICECONF* device = getFipDeviceConf(session);
    if (!device)
        return status::data_thread_storage_error;
    if (getFipUserConf(session) || getFipContext(session))
        return status::data_thread_storage_error;  // already initialised
    if (file_type > 1)
        return status::invalid_file_type;
    FIP_USERCONF* config = read_config(file_type, path);
    if (!config)
        return status::invalid_user_conf;
    // Another handle's network on the board: nothing of it is touched. A
    // claim that fails otherwise is left to the load, which meets the same
    // driver or device type at its first step.
    if (varnex::claim_handle_board(session) == status::driver_already_in_use) {
        varnex::free_user_conf(config);
        return status::driver_already_in_use;
    }
    FIP_CONTEXT* ctx = create_fip_context(session, config);
    if (!ctx) {
        varnex::free_user_conf(config);
        release_board_unless_loaded(session);
        return status::no_memory_for_fipcontext;
    }
    setFipContext(session, ctx);
    bool taken = false;
    const uint32_t status = varnex::load_conf(session, device, config, &taken);
    if (status != 0) {
        // Context and configuration point into each other: both go, or both
        // stay when the unload after a failed step could not free them.
        if (!getFipUserConf(session))
            clearFipContext(session);
        if (!taken)
            varnex::free_user_conf(config);
        release_board_unless_loaded(session);
        return status;
    }
    if (callbacks)
        copy_callbacks(ctx, callbacks);
    return 0;
}

uint32_t start_network(VARNEX_SESSION* session)
{
    FIP_CONTEXT* ctx = getFipContext(session);
    const FIP_USERCONF* config = getFipUserConf(session);
    if (!ctx || !config)
        return status::data_thread_storage_error;
    if (ctx->irq_thread != 0)
        return status::irq_thread_error;  // already started
    uint32_t status = FIP_START_CIRCUIT(session);
    if (status != 0)
        return status;
    if (getDeviceType(session) == PCI_PCIE_TYPE) {
        status = run_self_tests(session);
        if (status != 0)
            return status;
    }
    _KDA_RESET_STATS(getDeviceType(session), int64_t(getDeviceHandle(session)));
    if (!varnex::start_irq_thread(session, ctx))
        return status::irq_thread_error;
    status = FIP_VALID_CIRCUIT(session);
    if (status != 0)
        return status;
    status = FIP_NOISE_MANAGEMENT(session, 1);
    if (status != 0)
        return status;
    const uint32_t medium = FIP_VALID_MEDIUM(session, kMediumViaFieldual, kStartMediumCommand);
    zero_produced_variables(session, config);
    return medium;
}

uint32_t stop_network(VARNEX_SESSION* session)
{
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!getFipDeviceConf(session) || !ctx)
        return status::data_thread_storage_error;
    // Held since the load; asked again so that a handle whose claim went
    // cannot wipe another handle's network.
    if (varnex::claim_handle_board(session) == status::driver_already_in_use)
        return status::driver_already_in_use;
    // The gateway, the interrupt thread and the calls of other threads that
    // still use the records end first.
    return varnex::release_records(session, [session] {
        const uint32_t status = UNLOAD_CONF(session);
        release_board_unless_loaded(session);
        return status;
    });
}

}  // namespace

extern "C" {

// The life-cycle calls of a handle run one at a time. On the handle's own
// interrupt thread, and inside another call on the handle (a callback), they
// answer at once: the records that call uses must not go under it, and it
// must not wait for a stop that waits for it.
uint32_t varnex_init_network(VARNEX_SESSION* session, uint32_t file_type, const char* path,
                             const FIP_CALLBACKS* callbacks)
{
    if (varnex::inside_call_on(session))
        return status::data_thread_storage_error;  // initialised, and running
    return varnex::serialised(session, [&] { return init_network(session, file_type, path, callbacks); });
}

uint32_t varnex_start_network(VARNEX_SESSION* session)
{
    if (varnex::inside_call_on(session))
        return status::irq_thread_error;  // already started
    return varnex::serialised(session, [&] { return start_network(session); });
}

uint32_t varnex_stop_network(VARNEX_SESSION* session)
{
    if (varnex::inside_call_on(session))
        return status::irq_thread_error;
    return varnex::serialised(session, [&] { return stop_network(session); });
}

// The wait lasts until the next interrupt: it is a call on the handle only
// while it reads the descriptor, so that a stop on another thread does not
// wait for it.
uint32_t varnex_irq_wait_for(VARNEX_SESSION* session, uint8_t* event, uint8_t* end_of_cycle)
{
    uint32_t type = 0;
    int64_t fd = -1;
    const uint32_t status = [&] {
        const varnex::HandleCall entry(session);
        return with_descriptor(session, [&](uint32_t device_type, int64_t descriptor) {
            type = device_type;
            fd = descriptor;
            return event && end_of_cycle ? 0 : status::null_pointer_assignment;
        });
    }();
    return status != 0 ? status : _KDA_IRQ_WAIT_FOR(type, fd, event, end_of_cycle);
}

uint32_t varnex_irq_resume(VARNEX_SESSION* session)
{
    const varnex::HandleCall entry(session);
    return with_descriptor(session, [](uint32_t type, int64_t fd) { return _KDA_IRQ_RESUME(type, fd); });
}

uint32_t varnex_irq_rearm(VARNEX_SESSION* session)
{
    const varnex::HandleCall entry(session);
    return with_descriptor(session, [](uint32_t type, int64_t fd) { return _KDA_IRQ_REARM(type, fd); });
}

uint32_t varnex_reset_stats(VARNEX_SESSION* session)
{
    const varnex::HandleCall entry(session);
    return with_descriptor(session, [](uint32_t type, int64_t fd) { return _KDA_RESET_STATS(type, fd); });
}

uint32_t varnex_get_stats(VARNEX_SESSION* session, FIP_STATISTICS* stats)
{
    const varnex::HandleCall entry(session);
    return with_descriptor(session, [stats](uint32_t type, int64_t fd) {
        return stats ? _KDA_GET_STATS(type, fd, stats) : status::null_pointer_assignment;
    });
}

uint32_t varnex_get_medium(VARNEX_SESSION* session, FIP_MEDIUM* medium)
{
    const varnex::HandleCall entry(session);
    if (!session)
        return status::data_thread_storage_error;
    if (!medium)
        return status::null_pointer_assignment;
    return FIP_GET_MEDIUM(session, medium);
}

uint32_t varnex_set_medium_cmd(VARNEX_SESSION* session, uint16_t command)
{
    const varnex::HandleCall entry(session);
    const uint16_t* nc = network_conf(session);
    if (!nc)
        return status::data_thread_storage_error;
    return FIP_VALID_MEDIUM(session, nc[fipimage::FIP_Redundancy] != 0 ? kMediumViaFipcode : kMediumViaFieldual,
                            command);
}

}  // extern "C"
