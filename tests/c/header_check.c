/* The public header compiles as C11 and its records keep their sizes. */
#include <string.h>

#include "varnex.h"

/* Pins the byte layout of the public records while compiling, then checks linkage and a few
   constants when run. A size or offset that moves stops the build, so main runs only with the
   layout intact. It returns 0 when the text, the array stride and the enumerators all match, and 1
   otherwise. */
_Static_assert(sizeof(VARNEX_SESSION) == 32, "VARNEX_SESSION");
_Static_assert(sizeof(FIP_DEVICECONF) == 91, "FIP_DEVICECONF");
_Static_assert(sizeof(FIP_USERCONF) == 52, "FIP_USERCONF");
_Static_assert(sizeof(FIP_STATION) == 256, "FIP_STATION");
_Static_assert(sizeof(FIP_ARBITER) == 24, "FIP_ARBITER");
_Static_assert(sizeof(FIP_USERVAR) == 271, "FIP_USERVAR");
_Static_assert(sizeof(FIP_USERMSG) == 264, "FIP_USERMSG");
_Static_assert(sizeof(FIP_USERTAG) == 777, "FIP_USERTAG");
_Static_assert(sizeof(FIP_MESSAGE) == 266, "FIP_MESSAGE");
_Static_assert(sizeof(FIP_VARVALUE) == 131, "FIP_VARVALUE");
_Static_assert(sizeof(FIP_VARVALUE_TIME) == 135, "FIP_VARVALUE_TIME");
/* Bytes 130 to 133 lie before the status at 134, which is the last byte of the 135. A 32-bit field
   at 130 is not naturally aligned, so these offsets depend on packing. */
_Static_assert(offsetof(FIP_VARVALUE_TIME, time_stamp) == 130, "time_stamp");
_Static_assert(offsetof(FIP_VARVALUE_TIME, status) == 134, "time read status");
_Static_assert(sizeof(FIP_MEDIUM) == 20, "FIP_MEDIUM");
_Static_assert(sizeof(FIP_STATISTICS) == 136, "FIP_STATISTICS");
_Static_assert(sizeof(FIP_CALLBACKS) == 40, "FIP_CALLBACKS");
_Static_assert(sizeof(FIP_CONTEXT) == 612, "FIP_CONTEXT");
_Static_assert(sizeof(FIP_VAR_CTX) == 24, "FIP_VAR_CTX");
_Static_assert(sizeof(FIP_MSG_CTX) == 34, "FIP_MSG_CTX");
_Static_assert(sizeof(FIP_TAG_CTX) == 24, "FIP_TAG_CTX");
_Static_assert(sizeof(FIP_FILE_CTX) == 825, "FIP_FILE_CTX");
_Static_assert(sizeof(FIPCODE_CONF) == 224, "FIPCODE_CONF");
_Static_assert(offsetof(FIP_DEVICECONF, subsystem_id) == 29, "subsystem_id");
_Static_assert(offsetof(FIP_CONTEXT, irq_running) == 603, "irq_running");

int main(void)
{
    /* A C program links against the library and gets its texts. */
    const char* text = varnex_get_error_str(0);
    FIP_DEVICECONF list[4];
    if (strcmp(text, "Error 0x00000000 - No error detected.") != 0) {
        return 1;
    }
    /* Neighbouring records must lie 91 bytes apart with no padding, so four take 4 * 91 = 364. */
    if ((const char*)&list[1] - (const char*)&list[0] != 91 || sizeof list != 364) {
        return 1;
    }
    return PCI_PCIE_TYPE == 1 && USB_TYPE == 2 && SPEED_5M == 3 && IMPEDANCE_120 == 1 ? 0 : 1;
}
