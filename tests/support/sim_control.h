// Test-side client of the simulated board's control channel
// (<board dir>/control): one request line, one reply line.
#ifndef TESTS_SUPPORT_SIM_CONTROL_H
#define TESTS_SUPPORT_SIM_CONTROL_H

#include <cstdint>
#include <string>

namespace fiptest {

class SimControl {
public:
    // board_dir: the board directory (FIP_SIM_BOARD, or <device root>/board by default).
    explicit SimControl(std::string board_dir);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Sends one request line and returns the reply line without its line feed:
    // "ok ...", "err ...", or "err control: ..." when the channel cannot be
    // reached or does not answer within a few seconds. Reconnects as needed
    // (a restarted driver serves a new socket).
    std::string call(const std::string& line);
    // call(), and a test failure unless the reply begins with "ok"; returns
    // the text after "ok " (empty for a bare "ok").
    std::string ok(const std::string& line);

    // The PLX bridge's INTCSR as the board shows it; 0 and a test failure
    // when the board does not answer.
    uint32_t intcsr();
    // Whether INTCSR has the board's PCI interrupt output on; false, without
    // a test failure, when the board does not answer.
    bool interrupt_output_enabled();

    const std::string& socket_path() const { return path_; }

private:
    bool connect_socket();
    void disconnect();

    std::string path_;
    int fd_ = -1;
    std::string pending_;
};

}  // namespace fiptest

#endif
