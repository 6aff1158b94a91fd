// varnex_file_transfer: sends a file from station 0 to station 1 over the
// file-transfer message of the two stations.
#include "startup.h"
#include "varnex_file_transfer.h"

namespace {

const char kUsageForm[] = "This application must have this form: varnex_file_transfer.exe 'device_type' 'device_index' "
                          "'station_number' 'station_speed' 'path'";
const char kUsagePath[] = "'path': if Station 0: file path to transfer - if Station 1: directory path to save (create)";

}  // namespace

int main(int argc, char** argv)
{
    const examples::StationProgram program{kUsageForm,
                                           kUsagePath,
                                           examples::StationFiles::file_transfer,
                                           {station0_process, station1_process}};
    return examples::run_station_program(program, argc, argv);
}
