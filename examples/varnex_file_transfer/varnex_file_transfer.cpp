#include "varnex_file_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "startup.h"

namespace {

constexpr uint16_t kSender = 0x8426;
constexpr uint16_t kReceiver = 0x8427;
constexpr uint32_t kEventFifoEmpty = 0x60000004u;
// varnex_send_file's refusal of a file that does not open, among others.
constexpr uint32_t kNullPointer = 0x30008007u;
// The end of an emission whose path names no file.
constexpr uint32_t kNoFileName = 0x3000800Fu;
constexpr useconds_t kPollUs = 2000;

// Overwritten by each event read and used only while that event is being printed.
uint16_t event_parameter = 0;

VARNEX_SESSION* start_station(examples::StationPath& path, uint8_t device_type, uint8_t device_index,
                              const char* conf_path, const char* reception_dir)
{
    const FIP_CALLBACKS callbacks{file_completion, nullptr, nullptr, nullptr, nullptr};
    return path.start(device_type, device_index, conf_path, &callbacks, reception_dir);
}

// Polls events every 2 ms until a key is pressed.
void poll_until_key(VARNEX_SESSION* session)
{
    while (!kbhit()) {
        event_processing(session);
        usleep(kPollUs);
    }
}

// One character, and the rest of its line.
void wait_for_key()
{
    int c = std::getchar();
    // The rest of the line is consumed because input left behind could make kbhit report a key at
    // once and end the polling. End of input also ends the wait.
    while (c != '\n' && c != EOF)
        c = std::getchar();
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The received names are the path followed by the name sent, so the path's
// directory (up to its last '/', else the working directory) must exist:
// it is not created, and every reception into it fails. A directory named
// without its trailing '/' is a prefix as well. Either is said before the
// start; the station goes on.
void note_reception_path(const examples::StationPath& station, const char* path)
{
    const std::string prefix = path;
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    if (!is_directory(dir))
        std::printf("%snote: the reception directory %s does not exist (it is not created): every file received "
                    "will fail; create it, or name another.\n",
                    station.line_prefix().c_str(), dir.c_str());
    else if (slash != prefix.size() - 1 && is_directory(prefix))
        std::printf("%snote: %s is a directory, but received files are named %s<name> beside it; give %s/ to "
                    "receive into it.\n",
                    station.line_prefix().c_str(), path, path, path);
}

// The name sent is what follows the path's last separator, so a path
// without one has none to send: the emission will end without it. That is
// said before the key.
void note_path_without_separator(const examples::StationPath& station, const char* path)
{
    if (std::strpbrk(path, "/\\") != nullptr)
        return;
    std::printf("%snote: the name sent is what follows the path's last '/', and %s has none: the emission will end "
                "with \"%s\" (give the file as ./%s)\n",
                station.line_prefix().c_str(), path, varnex_get_error_str(kNoFileName), path);
}

// After a refused varnex_send_file: a file that does not open is named.
void explain_refused_file(const examples::StationPath& station, uint32_t status, const char* path)
{
    if (status != kNullPointer || access(path, R_OK) == 0)
        return;
    const int error = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the library's interrupt thread, the only other one, takes no error text
    const char* why = std::strerror(error);
    std::printf("%sthe file %s does not open for reading (%s): name a file that exists.\n",
                station.line_prefix().c_str(), path, why);
}

void print_progress_mark()
{
    std::putchar('|');
    std::fflush(stdout);  // NOLINT(cert-err33-c): a prompt on the terminal; a failed flush loses no data
}

}  // namespace

void event_processing(VARNEX_SESSION* session)
{
    uint16_t code = 0;
    const uint32_t status = varnex_read_evt(session, &code, &event_parameter);
    if (status != 0) {
        // An empty queue is the normal outcome of most polls and stays silent; other failures are
        // printed. Either way no event is handled.
        if (status != kEventFifoEmpty)
            std::printf("ERROR - %s\n", varnex_get_error_str(status));
        return;
    }
    switch (code) {
    case SEND_VAR_T:
        std::printf("SEND_VAR_T - AccessKey: 0x%04x\n", event_parameter);
        break;
    case SEND_VAR_P:
        std::printf("SEND_VAR_P - AccessKey: 0x%04x\n", event_parameter);
        break;
    case RECEIVE_VAR_T:
        std::puts("RECEIVE_VAR_T");
        break;
    case RECEIVE_VAR_P:
        std::puts("RECEIVE_VAR_P");
        break;
    case SEND_APU:
        std::puts("SEND_APU");
        break;
    case SEND_APN:
        std::puts("SEND_APN");
        break;
    case SEND_MESSAGE:
        print_progress_mark();
        break;
    case RECEIVE_MESSAGE: {
        print_progress_mark();
        FIP_MESSAGE message{};
        // The message is read into a local record and its content is not used; only the result of
        // the read matters here.
        const uint32_t read = varnex_read_msg(session, &message);
        if (read != 0)
            std::printf("ERROR - %s\n", varnex_get_error_str(read));
        break;
    }
    case BA_ACTIVITY:
        std::puts("BA_ACTIVITY");
        break;
    case BA_STOP1:
        std::puts("BA_STOP1");
        break;
    case BA_STOP2:
        std::puts("BA_STOP2");
        break;
    case BA_STOP3:
        std::puts("BA_STOP3");
        break;
    case BA_IDLE:
        std::puts("BA_IDLE");
        break;
    default:
        // Tested with a mask because the low byte carries a number, which a single case label
        // could not match: a low byte of 3 prints BA_SUSPEND3.
        if ((code & BA_SUSPEND) == BA_SUSPEND)
            std::printf("BA_SUSPEND%d - BA Address Program: 0x%04x\n", code & 0xFF, event_parameter);
        else
            std::printf("UNKNOWN - EventCode: 0x%04x - EventParameter: 0x%04x\n", code, event_parameter);
        break;
    }
}

void file_completion(VARNEX_SESSION* /*session*/, uint8_t direction, uint16_t destination_identifier,
                     uint8_t destination_segment, uint16_t source_identifier, uint8_t source_segment, double seconds,
                     uint32_t status, const char* path, void* /*user_arg*/)
{
    // Any direction other than 1 counts as reception. Both formats must take the same arguments in
    // the same order, source before destination, although the parameters arrive destination first.
    const char* format = direction == 1
        ? "\n[CALLBACK - FILE EMISSION END] From path: %s - Transfer duration %f s - Msg Vector: Src[ID: 0x%04x, "
          "Segment: %d] Dst[ID: 0x%04x, Segment: %d] - "
        : "\n[CALLBACK - FILE RECEPTION END] To path: %s - Transfer duration %f s - Msg Vector: Src[ID: 0x%04x, "
          "Segment: %d] Dst[ID: 0x%04x, Segment: %d] - ";
    std::printf(format, path, seconds, source_identifier, source_segment, destination_identifier, destination_segment);
    std::printf("Report: %s\n", varnex_get_error_str(status));
}

int station0_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path)
{
    examples::StationPath station(0);
    VARNEX_SESSION* session = start_station(station, device_type, device_index, conf_path, nullptr);
    if (!session)
        return station.exit_status();
    examples::write_zero(session, kSender);
    note_path_without_separator(station, path);
    std::puts("Press a key to start file transfer ...");
    std::fflush(stdout);  // NOLINT(cert-err33-c): a prompt on the terminal; a failed flush loses no data
    wait_for_key();
    const uint32_t sent = varnex_send_file(session, 0, kReceiver, 0, kSender, 0, path);
    if (!station.check(sent)) {
        explain_refused_file(station, sent, path);
        return station.abort(session);
    }
    poll_until_key(session);
    return station.finish(session);
}

int station1_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path)
{
    examples::StationPath station(1);
    note_reception_path(station, path);
    VARNEX_SESSION* session = start_station(station, device_type, device_index, conf_path, path);
    if (!session)
        return station.exit_status();
    examples::write_zero(session, kReceiver);
    poll_until_key(session);
    return station.finish(session);
}
