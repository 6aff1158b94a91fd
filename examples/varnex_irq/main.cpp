// varnex_irq: one of the two stations of the demonstration network, which
// exchange their variables from the library's interrupt callbacks.
#include "startup.h"
#include "varnex_irq.h"

namespace {

const char kUsageForm[] = "This application must have this form: varnex_irq.exe 'device_type' 'device_index' "
                          "'station_number' 'station_speed' ";

}  // namespace

int main(int argc, char** argv)
{
    const examples::StationProgram program{
        kUsageForm, nullptr, examples::StationFiles::worldfip, {station0_process, station1_process}};
    return examples::run_station_program(program, argc, argv);
}
