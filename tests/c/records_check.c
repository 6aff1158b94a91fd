/* The records shared by the public header and the command set compile as C
 * on their own, with the sizes both sides rely on. */
#include "fip_records.h"

_Static_assert(sizeof(FIP_MESSAGE) == 266 && offsetof(FIP_MESSAGE, data) == 10, "FIP_MESSAGE");
_Static_assert(sizeof(FIP_MEDIUM) == 20, "FIP_MEDIUM");
_Static_assert(sizeof(FIP_STATISTICS) == 136 && offsetof(FIP_STATISTICS, ba_suspended) == 128, "FIP_STATISTICS");
