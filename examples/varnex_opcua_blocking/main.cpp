// varnex_opcua_blocking: one station of the demonstration network, served
// to OPC UA clients until the interrupt signal.
#include "startup.h"
#include "varnex_opcua_blocking.h"

namespace {

const char kUsageForm[] = "This application must have this form: varnex_opcua_blocking.exe 'device_type' "
                          "'device_index' 'station_number' 'station_speed' ";

}  // namespace

int main(int argc, char** argv)
{
    const examples::StationProgram program{
        kUsageForm, nullptr, examples::StationFiles::worldfip, {station0_process, station1_process}};
    return examples::run_station_program(program, argc, argv);
}
