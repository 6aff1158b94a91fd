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
#endif

#endif
