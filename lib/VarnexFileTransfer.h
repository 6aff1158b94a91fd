// The steps of the file transfer that the message and event functions run.
// Internal to the library.
#ifndef VARNEX_FILE_TRANSFER_H
#define VARNEX_FILE_TRANSFER_H

#include <cstdint>

#include "varnex.h"

namespace varnex::file_transfer {

// Calendar time in whole seconds.
using Clock = int64_t (*)();

// Test hook: the clock of the transfers; null restores time().
void set_clock(Clock clock);

// Sends a pending chunk of the running emission and takes a SEND_MESSAGE
// event of this read (event_result 0) as the outcome of the chunk sent last.
// True when the emission has ended.
bool emission_step(VARNEX_SESSION* session, FIP_CONTEXT* ctx, uint32_t event_result, uint16_t code, uint16_t parameter);

// Ends every reception idle for more than 5 seconds.
void reception_timeout_scan(VARNEX_SESSION* session, FIP_CONTEXT* ctx);

// One received frame of a file-transfer message to receive (length field at
// most 256).
void reception_step(VARNEX_SESSION* session, FIP_MSG_CTX* msg, const FIP_MESSAGE& frame);

}  // namespace varnex::file_transfer

// 1 when the file opens for reading (it is closed again at once), else 0.
extern "C" int fileExists(const char* path);

#endif
