// Running the example programs as a user does: from build/examples/bin, on a
// pseudo-terminal, against a driver under its own device root.
#ifndef TESTS_EXAMPLES_EXAMPLE_RUN_H
#define TESTS_EXAMPLES_EXAMPLE_RUN_H

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_process.h"
#include "support/pty_process.h"

namespace fiptest {

inline std::string examples_bin()
{
    return std::string(VARNEX_BINARY_DIR) + "/examples/bin";
}

inline std::string example_program(const std::string& name)
{
    return examples_bin() + "/" + name;
}

// The environment of a program that reaches the driver under device_root.
inline Environment station_environment(const std::string& device_root, const std::string& board_dir = "")
{
    return {{"FIP_DEVICE_ROOT", device_root}, {"FIP_SIM_BOARD", board_dir}, {"TERM", "dumb"}};
}

inline Environment station_environment(const DriverProcess& driver)
{
    return station_environment(driver.device_root(), driver.board_dir());
}

// A driver whose board is on the named segment.
inline DriverOptions on_segment(const std::string& segment)
{
    DriverOptions options;
    options.board_conf = {{"segment", segment}};
    return options;
}

struct ProgramResult {
    int status = -1;
    std::string output;
};

// Runs a program to its end (killing it after timeout_ms).
inline ProgramResult run_program(const std::string& name, const std::vector<std::string>& args, const Environment& env,
                                 int timeout_ms = 20000)
{
    PtyProcess run(example_program(name), args, examples_bin(), env);
    ProgramResult result;
    result.status = run.wait_exit(timeout_ms);
    result.output = run.output();
    return result;
}

// Entries of a directory, those whose name starts with '.' left out.
inline size_t count_entries(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

inline size_t driver_descriptors(const DriverProcess& driver)
{
    return count_entries("/proc/" + std::to_string(driver.pid()) + "/fd");
}

// The driver's descriptors once it has seen its clients go (it may take a
// moment after the program's end).
inline size_t driver_descriptors_settled(const DriverProcess& driver, size_t expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t n = driver_descriptors(driver);
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = driver_descriptors(driver);
    }
    return n;
}

inline bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What every program prints first on a host with no board.
inline std::string devices_banner()
{
    return "/*****************************************************************************/\n"
           "/*                          DEVICES ON COMPUTER                              */\n"
           "/*****************************************************************************/\n";
}

inline std::string no_devices()
{
    return devices_banner() + "NUMBER OF DETECTED DEVICES - 0\n";
}

// What a program prints when no driver serves device_root, once its
// arguments have passed their checks.
inline std::string no_board_found(const std::string& device_root)
{
    return no_devices() +
        "No device was found with device_type (1) and device_index (1).\n"
        "No board is listed: start fip-resmgr first, with FIP_DEVICE_ROOT=" +
        device_root + " as this program has it, or see the driver's output for why it found no board.\n";
}

// The listing of the default simulated board.
inline std::string default_board_listing()
{
    return devices_banner() +
        "NUMBER OF DETECTED DEVICES - 1\n"
        "   device_type     : PCI_PCIE_TYPE \n"
        "   device_index    : 1 \n"
        "   product_number  : 0x0007efa5 \n"
        "   device_version  : 1.2.0 \n"
        "   fip_speed       : SPEED_1M \n"
        "   fip_impedance   : IMPEDANCE_150 \n"
        "\n";
}

}  // namespace fiptest

#endif
