// FipCodeInstallMessaging.cpp - messaging segment table, reception and
// emission FIFOs, installation stage 2.
#include "FipCodeInstall.h"

#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

using namespace fipimage;

namespace {

// Value of a table entry whose segment this station receives on. The other entries keep the zero
// that alloc_words gave them.
constexpr uint16_t kSegmentServed = 2;

void fill_reception_fifo(uint16_t* fifo, uint16_t fifo_offset, uint64_t first_buffer)
{
    for (uint32_t k = 0; k < kReceptionBuffers; ++k) {
        uint16_t* block = fifo + size_t{kReceptionBlockWords} * k;
        const uint64_t buffer = first_buffer + uint64_t{kMsgBufferWords} * k;
        const uint32_t next = k + 1 == kReceptionBuffers ? 0 : kReceptionBlockWords * (k + 1);
        block[0] = 0;
        block[1] = split_high(buffer);
        block[2] = split_low(buffer);
        block[3] = static_cast<uint16_t>(fifo_offset + next);
    }
}

// Fills emission area `channel` and returns the next free buffer address.
uint64_t fill_emission_fifo(uint16_t* area, uint32_t channel, uint16_t fifo_offset, uint64_t buffer)
{
    for (uint32_t j = 0; j < kEmissionBuffers; ++j) {
        uint16_t* block = area + size_t{kEmissionBlockWords} * j;
        const uint32_t next = j + 1 == kEmissionBuffers ? 0 : kEmissionBlockWords * (j + 1);
        block[0] = 0;
        block[1] = split_high(buffer);
        block[2] = split_low(buffer);
        block[3] = static_cast<uint16_t>((channel << 8) + j);
        block[4] = static_cast<uint16_t>(fifo_offset + next);
        buffer += kMsgBufferWords;
    }
    return buffer;
}

}  // namespace

extern "C" uint32_t CREATE_MESSAGING_SEGMENT_TABLE(VARNEX_SESSION* handle)
{
    if (getFipCodeConf(handle) == nullptr)
        return status::no_memory_for_fipcodeconf;
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    // The new table is allocated before the earlier one is cleared, so a failed allocation leaves
    // the session's records untouched.
    uint16_t* table = alloc_words(kSegmentTableWords);
    if (table == nullptr)
        return status::no_memory;
    clearMessagingSegmentTable(handle);
    setMessagingSegmentTable(handle, table);

    bool receives = false;
    if (user->messages != nullptr) {
        for (uint32_t i = 0; i < user->nb_messages; ++i) {
            const FIP_USERMSG& msg = user->messages[i];
            // Only messages with bit 0 of the type clear count as received. Their segment number
            // indexes the table directly, so it must stay below kSegmentTableWords.
            if ((msg.type & 1) == 0) {
                table[msg.destination_segment] = kSegmentServed;
                receives = true;
            }
        }
    }
    // Without a received message, a single variable with the reception service is enough to serve
    // segment 0, hence the early exit.
    if (!receives && user->variables != nullptr) {
        for (uint32_t i = 0; i < user->nb_variables; ++i) {
            if ((user->variables[i].messages_service & kServiceReception) != 0) {
                table[0] = kSegmentServed;
                break;
            }
        }
    }
    return 0;
}

extern "C" uint32_t CREATE_MESSAGING_FIFOS(VARNEX_SESSION* handle)
{
    // The buffers follow the value pages placed with the variable table.
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr || code->network_conf == nullptr || code->variable_descriptor_table == nullptr)
        return status::no_memory_for_fipcodeconf;
    const uint16_t* nc = code->network_conf;

    uint16_t* reception = alloc_words(kFifoWords);
    if (reception == nullptr)
        return status::no_memory;
    clearMessagingFifoReception(handle);
    setMessagingFifoReception(handle, reception);
    fill_reception_fifo(reception, nc[MSG_Adr_FIFO_Rec], code->receive_msg_data_addr);

    code->send_msg_data_addr =
        round_up_to_page(code->receive_msg_data_addr + uint64_t{kMsgBufferWords} * kReceptionBuffers);
    if (code->send_msg_data_addr > kMemoryEnd)
        return status::no_memory_for_configuration;

    uint16_t* emission = alloc_words(kFifoWords * kEmissionFifos);
    if (emission == nullptr)
        return status::no_memory;
    clearMessagingFifoEmission(handle);
    setMessagingFifoEmission(handle, emission);
    uint64_t buffer = code->send_msg_data_addr;
    for (uint32_t c = 0; c < kEmissionFifos; ++c) {
        if (code->fifo_emission_required[c] != 0)
            buffer = fill_emission_fifo(emission + size_t{kFifoWords} * c, c, nc[MSG_Adr_FIFO_Emi_0 + c], buffer);
    }

    code->fip_end_config_addr = round_up_to_page(buffer + kMsgBufferWords);
    if (code->fip_end_config_addr > kMemoryEnd)
        return status::no_memory_for_configuration;
    return 0;
}

extern "C" uint32_t LOAD_MESSAGING(VARNEX_SESSION* handle)
{
    const FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr || code->network_conf == nullptr || code->messaging_segment_table == nullptr ||
        code->messaging_fifo_reception == nullptr || code->messaging_fifo_emission == nullptr)
        return status::no_memory_for_fipcodeconf;
    const uint16_t* nc = code->network_conf;
    if (write_table_pages(handle, kSegmentTablePage, code->messaging_segment_table, kSegmentTableWords) != 0)
        return status::fullfip_access_error;
    const uint64_t reception_page = (code->fip_config_var_addr + nc[MSG_Adr_FIFO_Rec]) / kPageWords;
    if (write_table_pages(handle, static_cast<uint32_t>(reception_page), code->messaging_fifo_reception, kFifoWords) !=
        0)
        return status::fullfip_access_error;
    const uint64_t emission_page = (code->fip_config_var_addr + nc[MSG_Adr_FIFO_Emi_0]) / kPageWords;
    for (uint32_t c = 0; c < kEmissionFifos; ++c) {
        const uint32_t page = static_cast<uint32_t>(emission_page + uint64_t{2} * c);
        if (write_table_pages(handle, page, code->messaging_fifo_emission + size_t{kFifoWords} * c, kFifoWords) != 0)
            return status::fullfip_access_error;
    }
    return 0;
}

extern "C" uint32_t INSTALL_MESSAGING(VARNEX_SESSION* handle)
{
    // The order matters: LOAD_MESSAGING needs the tables of both create steps, and run_steps stops
    // before it if one of them fails.
    static constexpr Step kSteps[] = {
        {"CREATE_MESSAGING_SEGMENT_TABLE", CREATE_MESSAGING_SEGMENT_TABLE},
        {"CREATE_MESSAGING_FIFOS", CREATE_MESSAGING_FIFOS},
        {"LOAD_MESSAGING", LOAD_MESSAGING},
    };
    return run_steps(handle, kSteps, sizeof kSteps / sizeof kSteps[0]);
}
