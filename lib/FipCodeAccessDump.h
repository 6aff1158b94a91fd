/* Diagnostic printers of the installed FIPCODE image and of the station
 * timing, on standard output. Exported; nothing in the library calls them. */
#ifndef VARNEX_FIPCODE_ACCESS_DUMP_H
#define VARNEX_FIPCODE_ACCESS_DUMP_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 64 words of one FIPCODE memory page, as read from the chip. */
void test_read_page_by_phy(VARNEX_SESSION* session, uint16_t page);
/* Every zone of the installed image, as read back from the chip. */
void test_read_fipcode_conf_fullfip_memory(VARNEX_SESSION* session);
/* The station's timing settings and what they give. */
void test_fipuserconf_times(VARNEX_SESSION* session);

#ifdef __cplusplus
}
#endif

#endif
