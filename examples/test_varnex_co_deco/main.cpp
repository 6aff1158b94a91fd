// test_varnex_co_deco: repeats the whole life cycle of a station on one
// board and reports how many cycles passed.
#include <cstdio>
#include <optional>

#include "co_deco.h"
#include "startup.h"

namespace {

// The closing null is what stops print_lines.
const char* const kUsage[] = {
    "This application must have this form: test_varnex_co_deco.exe 'device_type' 'device_index' 'loop_number' ",
    "'device_type': 1: PCI_PCIE_TYPE - 2: USB_TYPE",
    "'device_index': 0 to 255",
    "'loop_number': 1 to 255",
    nullptr,
};

}  // namespace

int main(int argc, char** argv)
{
    using namespace examples;
    DeviceList list;
    if (!list_devices(list))
        return kExitFailure;
    if (argc < 4) {
        print_lines(kUsage);
        return kExitFailure;
    }
    const std::optional<uint8_t> device_type = number_argument(argv[1]);
    const std::optional<uint8_t> device_index = number_argument(argv[2]);
    const std::optional<uint8_t> loop_number = number_argument(argv[3]);
    if (!device_type || !device_index || !loop_number) {
        print_lines(kUsage);
        return kExitFailure;
    }
    if (*device_type > 2) {
        std::puts("Invalid 'device_type' parameter.");
        return kExitFailure;
    }
    if (*loop_number == 0) {
        std::puts("Invalid 'loop_number' parameter.");
        return kExitFailure;
    }
    const std::optional<uint32_t> speed = find_board_speed(list, *device_type, *device_index);
    if (!speed) {
        print_no_device(list, *device_type, *device_index);
        return kExitFailure;
    }
    if (*speed > 3) {
        std::printf("Unknown device_speed (%d) for device_type (%d) and device_index (%d).\n", int(*speed),
                    *device_type, *device_index);
        return kExitFailure;
    }
    return co_deco(*device_type, *device_index, *loop_number, station_file(StationFiles::worldfip, 0, uint8_t(*speed)));
}
