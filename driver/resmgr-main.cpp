// fip-resmgr: the board driver of "/dev/fip".
#include "resmgr.h"

int main(int argc, char* argv[])
{
    return resmgr_run(argc, argv);
}
