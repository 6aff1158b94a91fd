/* Run-time context of a handle: one entry per configured variable, message
 * and tag. */
#ifndef VARNEX_FIPCONTEXT_H
#define VARNEX_FIPCONTEXT_H

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the context of a configuration; null for a null configuration or
 * when memory runs out (nothing is left allocated then). The caller attaches
 * it with setFipContext. */
FIP_CONTEXT* create_fip_context(VARNEX_SESSION* session, const FIP_USERCONF* config);

#ifdef __cplusplus
}

namespace varnex {
// Size of a tag's value by its type code, as its value buffer has it; 0 for
// an Ascii or Hexa field whose stop bit lies below its start bit, -1 for a
// code without a value.
long tag_value_size(const FIP_USERTAG& tag);
}  // namespace varnex
#endif

#endif
