/* Prints the text of one status code through the installed library. */
#include <stdio.h>

#include <varnex.h>

int main(void)
{
    puts(varnex_get_error_str(0x30000000u));
    return 0;
}
