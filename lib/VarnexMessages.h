// The message cache of the run-time context, as other units of the library
// read it. Internal to the library.
#ifndef VARNEX_MESSAGES_H
#define VARNEX_MESSAGES_H

#include <cstdint>
#include <vector>

#include "varnex.h"

namespace varnex {

// The cached data of a message context (at most 256 bytes), taken with its
// length under the handle's image lock, which every update of the cache
// holds; false when the handle's state cannot be had.
bool copy_message_cache(const VARNEX_SESSION* session, const FIP_MSG_CTX& ctx, std::vector<uint8_t>& data);

}  // namespace varnex

#endif
