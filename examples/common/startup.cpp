#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"

namespace examples {

namespace {

bool descriptor_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Standard input: the write end of a pipe whose read end stays open for the
// program's life. A poll for reading never reports it, and a read fails at
// once, as on the closed descriptor.
void stand_in_for_input()
{
    int ends[2];
    if (pipe(ends) != 0)
        return;
    const int reader = fcntl(ends[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(ends[0]);
    if (reader >= 0)
        dup2(ends[1], STDIN_FILENO);
    close(ends[1]);
}

// Standard output or error: /dev/null opened for reading only, so a write
// fails as on the closed descriptor.
void stand_in_for_output(int fd)
{
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || null == fd)
        return;
    dup2(null, fd);
    close(null);
}

}  // namespace

void hold_standard_descriptors()
{
    if (!descriptor_open(STDIN_FILENO))
        stand_in_for_input();
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (!descriptor_open(fd))
            stand_in_for_output(fd);
}

bool list_devices(DeviceList& list)
{
    hold_standard_descriptors();
    print_banner(kTitleDevices);
    uint8_t number = 0;
    uint32_t status = varnex_get_devices_number(&number);
    if (status != 0) {
        std::printf("varnex_get_devices_number - %s\n", varnex_get_error_str(status));
        return false;
    }
    std::printf("NUMBER OF DETECTED DEVICES - %d\n", number);
    status = varnex_get_devices_list(list.records.data(), &list.count);
    if (status != 0) {
        std::printf("varnex_get_devices_list - %s\n", varnex_get_error_str(status));
        return false;
    }
    if (list.count > list.records.size())
        list.count = uint8_t(list.records.size());
    for (uint8_t i = 0; i < list.count; ++i)
        print_device_info(&list.records[i]);
    return true;
}

void print_lines(const char* const* lines)
{
    // The null entry is the only end mark, so an array passed here must finish with one.
    for (; *lines; ++lines)
        std::puts(*lines);
}

void print_station_usage(const char* form, const char* path_line)
{
    static const char* const kArguments[] = {
        "'device_type': 1: PCI_PCIE_TYPE - 2: USB_TYPE",
        "'device_index': 0 to 255",
        "'station_number': 0: Station 0 - 1: Station 1",
        "'station_speed': 0: 31.25 Kbps - 1: 1 Mbps - 2: 2.5 Mbps - 3: 5Mbps",
        nullptr,
    };
    std::puts(form);
    print_lines(kArguments);
    if (path_line)
        std::puts(path_line);
}

bool first_word(const char* text, char* out, size_t capacity)
{
    // Emptied before anything is measured, so a refused word leaves an empty string. This needs a
    // capacity of at least 1.
    out[0] = '\0';
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    size_t length = 0;
    while (text[length] && !std::isspace(static_cast<unsigned char>(text[length])))
        ++length;
    // Equality is refused too, as the terminating zero needs a byte: a 32-byte buffer takes words
    // of up to 31 characters.
    if (length >= capacity)
        return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

std::optional<uint8_t> number_argument(const char* text)
{
    char word[kNumberWordSize];
    if (!first_word(text, word, sizeof word))
        return std::nullopt;
    // The narrowing happens before any caller's range check, so those checks see the reduced
    // value: "258" arrives as 2 and "-1" as 255.
    return uint8_t(std::strtol(word, nullptr, 10));
}

BoardSearch find_station_board(const DeviceList& list, uint8_t device_type, uint8_t device_index, uint8_t speed)
{
    BoardSearch result = BoardSearch::not_found;
    for (uint8_t i = 0; i < list.count; ++i) {
        const FIP_DEVICECONF& device = list.records[i];
        if (device.device_type != device_type || device.device_index != device_index)
            continue;
        // One unfitting record ends the search, even after an earlier match, so found is returned
        // only once the whole list has been scanned. The exception works one way: a board at
        // SPEED_2M5 accepts a request for SPEED_5M, but not the reverse.
        if (device.fip_speed != speed && !(device.fip_speed == SPEED_2M5 && speed == SPEED_5M))
            return BoardSearch::speed_mismatch;
        result = BoardSearch::found;
    }
    return result;
}

std::optional<uint32_t> find_board_speed(const DeviceList& list, uint8_t device_type, uint8_t device_index)
{
    // Stays empty without a match, which keeps "no such board" apart from a speed code of 0. The
    // loop has no early exit, so a later match overwrites an earlier one.
    std::optional<uint32_t> speed;
    for (uint8_t i = 0; i < list.count; ++i) {
        const FIP_DEVICECONF& device = list.records[i];
        if (device.device_type == device_type && device.device_index == device_index)
            speed = uint32_t(device.fip_speed);  // a copy: the record is packed
    }
    return speed;
}

void print_no_device(const DeviceList& list, uint8_t device_type, uint8_t device_index)
{
    std::printf("No device was found with device_type (%d) and device_index (%d).\n", device_type, device_index);
    if (list.count != 0)
        return;
    // The device path is looked for under FIP_DEVICE_ROOT when it is set.
    const char* root = std::getenv("FIP_DEVICE_ROOT");
    if (root && *root)
        std::printf("No board is listed: start fip-resmgr first, with FIP_DEVICE_ROOT=%s as this program has it, "
                    "or see the driver's output for why it found no board.\n",
                    root);
    else
        std::puts("No board is listed: start fip-resmgr first (this program has no FIP_DEVICE_ROOT: it looks for "
                  "/dev/fip), or see the driver's output for why it found no board.");
}

const char* station_file(StationFiles files, uint8_t station, uint8_t speed)
{
    static const char* const kWorldFip[2][4] = {
        {"../xml/sta0_worldfip_31K25.xml", "../xml/sta0_worldfip_1M.xml", "../xml/sta0_worldfip_2M5.xml",
         "../xml/sta0_worldfip_5M.xml"},
        {"../xml/sta1_worldfip_31K25.xml", "../xml/sta1_worldfip_1M.xml", "../xml/sta1_worldfip_2M5.xml",
         "../xml/sta1_worldfip_5M.xml"},
    };
    static const char* const kFileTransfer[2][4] = {
        {"../xml/sta0_file_transfer_31K25.xml", "../xml/sta0_file_transfer_1M.xml", "../xml/sta0_file_transfer_2M5.xml",
         "../xml/sta0_file_transfer_5M.xml"},
        {"../xml/sta1_file_transfer_31K25.xml", "../xml/sta1_file_transfer_1M.xml", "../xml/sta1_file_transfer_2M5.xml",
         "../xml/sta1_file_transfer_5M.xml"},
    };
    // The masks keep both indexes inside the tables, but they also fold larger values: speed 4
    // would pick the entry of speed 0. Callers therefore check ranges first.
    return (files == StationFiles::worldfip ? kWorldFip : kFileTransfer)[station & 1][speed & 3];
}

void explain_station_file(const char* prefix, const char* conf_path)
{
    if (access(conf_path, R_OK) == 0) {
        std::printf("%sthe station file %s holds no configuration that the reader takes: look for a typo in it.\n",
                    prefix, conf_path);
        return;
    }
    const int error = errno;
    char cwd[kPathWordSize] = "?";
    if (!getcwd(cwd, sizeof cwd))
        std::strcpy(cwd, "?");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no network runs, so the program has no other thread
    const char* why = std::strerror(error);
    std::printf("%sthe station file %s does not open from %s (%s): run the program from build/examples/bin, "
                "beside the station files in build/examples/xml.\n",
                prefix, conf_path, cwd, why);
}

void write_zero(VARNEX_SESSION* session, uint16_t identifier)
{
    const uint8_t zero[126] = {};
    varnex_write_var_by_id(session, identifier, zero);
}

std::string StationPath::line_prefix() const
{
    return "STATION " + std::to_string(station_) + " - ";
}

bool StationPath::check(uint32_t status)
{
    if (status == 0)
        return true;
    std::printf("%s%s\n", line_prefix().c_str(), varnex_get_error_str(status));
    failed_ = true;
    return false;
}

VARNEX_SESSION* StationPath::start(uint8_t device_type, uint8_t device_index, const char* conf_path,
                                   const FIP_CALLBACKS* callbacks, const char* reception_dir)
{
    print_banner(station_ == 0 ? kTitleStation0 : kTitleStation1);
    uint32_t error = 0;
    VARNEX_SESSION* session = varnex_device_open(device_type, device_index, &error);
    if (!session) {
        check(error);
        failed_ = true;  // a null handle is a failure even without a code
        abort(nullptr);
        return nullptr;
    }
    const uint32_t loaded = varnex_init_network(session, 0, conf_path, callbacks);
    if (!check(loaded)) {
        if (loaded == kStationFileRefused)
            explain_station_file(line_prefix().c_str(), conf_path);
        abort(session);
        return nullptr;
    }
    if ((reception_dir && !check(varnex_set_file_reception_dir_path(session, reception_dir))) ||
        !check(varnex_start_network(session)) || !check(varnex_start_ba(session, 1))) {
        abort(session);
        return nullptr;
    }
    return session;
}

int StationPath::abort(VARNEX_SESSION* session)
{
    // Each result passes through check, so a failure during release also turns the exit status to
    // 1.
    release_session(session, [this](uint32_t status) { check(status); });
    return exit_status();
}

int StationPath::finish(VARNEX_SESSION* session)
{
    // The result is not tested here: the session must be released even when the arbitrator fails
    // to stop.
    check(varnex_stop_ba(session));
    return abort(session);
}

int run_station_program(const StationProgram& program, int argc, char** argv)
{
    DeviceList list;
    if (!list_devices(list))
        return kExitFailure;
    const bool takes_path = program.usage_path != nullptr;
    if (argc < (takes_path ? 6 : 5)) {
        print_station_usage(program.usage_form, program.usage_path);
        return kExitFailure;
    }
    const std::optional<uint8_t> device_type = number_argument(argv[1]);
    const std::optional<uint8_t> device_index = number_argument(argv[2]);
    const std::optional<uint8_t> station = number_argument(argv[3]);
    const std::optional<uint8_t> speed = number_argument(argv[4]);
    char path[kPathWordSize] = "";
    if (!device_type || !device_index || !station || !speed ||
        (takes_path && !first_word(argv[5], path, sizeof path))) {
        print_station_usage(program.usage_form, program.usage_path);
        return kExitFailure;
    }
    if (*device_type > 2) {
        std::puts("Invalid 'device_type' parameter.");
        return kExitFailure;
    }
    if (*station > 1) {
        std::puts("Invalid 'station_number' parameter.");
        return kExitFailure;
    }
    if (*speed > 3) {
        std::puts("Invalid 'station_speed' parameter.");
        return kExitFailure;
    }
    switch (find_station_board(list, *device_type, *device_index, *speed)) {
    case BoardSearch::speed_mismatch:
        std::puts("Station speed must match with device speed.");
        return kExitFailure;
    case BoardSearch::not_found:
        print_no_device(list, *device_type, *device_index);
        return kExitFailure;
    case BoardSearch::found:
        break;
    }
    return program.routines[*station](*device_type, *device_index, station_file(program.files, *station, *speed), path);
}

}  // namespace examples
