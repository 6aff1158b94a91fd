// Test fixture: a real fip-resmgr process on a simulated board under a
// private device root, so that tests run in parallel.
//
//     fiptest::DriverProcess driver;          // started by the constructor
//     driver.export_env();                    // this process's clients reach it
//     int fd = dev_open("/dev/fip", O_RDWR);
//
// The device root is a fresh temporary directory; the board directory is
// <root>/board with its board.conf. The driver's standard output and error go
// to <root>/driver.log (output()). Destruction kills the driver and removes
// the directory. Failures to start throw std::runtime_error with the log.
#ifndef TESTS_SUPPORT_DRIVER_PROCESS_H
#define TESTS_SUPPORT_DRIVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace fiptest {

struct DriverOptions {
    bool verbose = false;  // start with -v
    // "default" or "9050"; "none" gives a driver that finds no board.
    std::string board_kind = "default";
    // Further board.conf lines (key, value), e.g. {"eeprom", "never-ready"}.
    std::vector<std::pair<std::string, std::string>> board_conf;
    // Pass the board directory as FIP_SIM_BOARD; false: the sim finds it
    // through FIP_DEVICE_ROOT alone (same directory).
    bool board_dir_env = true;
    std::vector<std::string> extra_args;  // more command-line arguments
};

class DriverProcess {
public:
    explicit DriverProcess(DriverOptions options = {});
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Starts the driver (no-op while it runs) and waits until "/dev/fip" accepts connections.
    void start();
    // Ends the driver (SIGTERM, then SIGKILL if it lingers) and reaps it.
    void stop();
    // Ends it at once with SIGKILL.
    void kill_hard();
    // Sends the signal, reaps the driver (SIGKILL if it lingers) and returns
    // its wait status.
    int end_with(int signal_number);
    // stop() then start(): same device root and board directory (the EEPROM file persists).
    void restart();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const std::string& device_root() const { return root_; }
    const std::string& board_dir() const { return board_dir_; }
    // The device path of this driver as seen from the host file system.
    std::string device_socket() const { return root_ + "/dev/fip"; }
    // Everything the driver wrote to standard output and error so far.
    std::string output() const;

    // Sets FIP_DEVICE_ROOT (and FIP_SIM_BOARD) in this process so that the
    // library and the platform client find this driver.
    void export_env() const;

private:
    void write_board_dir();
    void wait_until_serving();
    int reap(int signal_number, int wait_ms);

    DriverOptions options_;
    std::string root_;
    std::string board_dir_;
    std::string log_path_;
    pid_t pid_ = -1;
};

}  // namespace fiptest

#endif
