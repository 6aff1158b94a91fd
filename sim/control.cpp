/*
 * Keeps a process-wide table from verb to handler and runs text requests against it, by direct
 * call or through a Unix socket. control_dispatch splits a line, looks the verb up and calls its
 * handler under the registry's mutex, so a handler must not register, unregister or dispatch
 * itself. ControlServer owns one thread that polls an eventfd, the listening socket and its
 * clients, cuts the incoming bytes into lines and sends a reply for each. Its destructor signals
 * the eventfd, joins the thread and then closes the descriptors.
 */
#include "sim/control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/error_text.h"
#include "platform/socket_path.h"

namespace sim {

namespace {

struct Registry {
    std::mutex mu;  // guards the map and serialises the handlers
    std::map<std::string, ControlHandler> verbs;
};

Registry& registry()
{
    static Registry* r = new Registry;  // outlives every static destructor
    return *r;
}

// Splits at any run of white space, so an argument is never empty: "  set  a " gives "set" and
// "a".
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// A line feed inside a reply would look like its end to the client and put the later replies out
// of step.
std::string sanitize(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace

void control_register(const std::string& verb, ControlHandler handler)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.verbs[verb] = std::move(handler);
}

// Takes the mutex the handlers run under, so it waits for a running one; after the return the
// handler is no longer reached through this verb.
void control_unregister(const std::string& verb)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.verbs.erase(verb);
}

std::string control_ok(const std::string& text)
{
    return text.empty() ? std::string("ok") : "ok " + sanitize(text);
}

std::string control_err(const std::string& text)
{
    return "err " + sanitize(text);
}

std::string control_dispatch(const std::string& line)
{
    std::vector<std::string> words = split_words(line);
    if (words.empty())
        return control_err("empty request");
    const std::string verb = words.front();
    words.erase(words.begin());
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.verbs.find(verb);
    if (it == r.verbs.end())
        return control_err("unknown command " + verb);
    // A handler may build its reply without control_ok, hence the sanitize here too. Only
    // exceptions derived from std::exception become a reply, among them the one an empty
    // std::function throws.
    try {
        return sanitize(it->second(words));
    } catch (const std::exception& e) {
        return control_err(e.what());
    }
}

uint64_t control_number(const std::string& text, uint64_t max)
{
    if (text.empty())
        throw ControlError("missing number");
    int base = 10;
    size_t start = 0;
    // The prefix needs at least one digit after it: "0x1f" is read in base 16 from index 2 and
    // gives 1 * 16 + 15 = 31, while a bare "0x" stays decimal and fails at the x. Signs are bad
    // digits.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            throw ControlError("bad number " + text);
        if (value > (max - digit) / static_cast<unsigned>(base))
            throw ControlError("number out of range " + text);
        value = value * static_cast<unsigned>(base) + digit;
    }
    return value;
}

uint64_t control_arg(const std::vector<std::string>& args, size_t index, uint64_t max)
{
    if (index >= args.size())
        throw ControlError("missing argument");
    return control_number(args[index], max);
}

void control_expect_args(const std::vector<std::string>& args, size_t min, size_t max)
{
    if (args.size() < min)
        throw ControlError("missing argument");
    if (args.size() > max)
        throw ControlError("too many arguments");
}

// digits is a minimum width that leaves out the "0x": 0x1f with 4 digits gives "0x001f", and
// 0x12345 with 2 still shows all five digits.
std::string control_hex(uint64_t value, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return buf;
}

// ---------------------------------------------------------------- server

namespace {

struct Client {
    int fd;
    std::string pending;
};

// send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL makes a closed
// connection an error return instead of a SIGPIPE.
bool send_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads what the client sent and answers every complete line; false when the
// connection is over.
bool serve_client(Client& c)
{
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    c.pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    // One recv may bring several requests or a piece of one; complete lines are answered in order
    // and the rest waits in pending for the next call.
    while ((eol = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, eol);
        c.pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!send_all(c.fd, control_dispatch(line) + "\n"))
            return false;
    }
    // Tested after the complete lines are gone, so it bounds only an unfinished one: 65536 bytes
    // are kept, 65537 end the connection.
    constexpr size_t kMaxLine = size_t{64} * 1024;
    if (c.pending.size() > kMaxLine) {
        send_all(c.fd, control_err("request line too long") + "\n");
        return false;
    }
    return true;
}

}  // namespace

ControlServer::ControlServer(const std::string& socket_path)
    : path_(socket_path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("control socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);

    // A board of another live process on the same directory keeps its
    // channel. The lock is held until the socket listens.
    const platform::SocketPathLock path_lock(path_);
    int err = path_lock.error();
    if (err == 0)
        err = platform::clear_stale_socket(path_);
    if (err != 0)
        throw std::runtime_error("control socket " + path_ + ": " +
                                 (err == EBUSY ? "served by the board of another running driver"
                                               : platform::error_text(err)));
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("control socket: " + platform::error_text(errno));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        // Taken before close, which may change errno. The destructor does not run when a
        // constructor throws, so the descriptor is closed here.
        const std::string why = platform::error_text(errno);
        ::close(listen_fd_);
        throw std::runtime_error("control socket " + path_ + ": " + why);
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        const std::string why = platform::error_text(errno);
        ::close(listen_fd_);
        unlink_own();
        throw std::runtime_error("control eventfd: " + why);
    }
    thread_ = std::thread([this] { run(); });
}

ControlServer::~ControlServer()
{
    // Any nonzero value makes the eventfd readable and ends the poll. The join precedes the closes
    // so that the thread never polls a closed descriptor.
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
    unlink_own();
}

// Removes the socket file unless another board's has replaced it since.
void ControlServer::unlink_own() const
{
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
}

void ControlServer::run()
{
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt each round with two fixed entries in front, so clients[i] belongs to fds[i + 2].
        std::vector<pollfd> fds;
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        // Runs backwards because erasing entry i shifts only later ones, already served. New
        // clients are accepted after this loop, as they have no entry in fds yet.
        for (size_t i = clients.size(); i-- > 0;) {
            if (!fds[i + 2].revents)
                continue;
            if (!serve_client(clients[i])) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients.push_back({fd, std::string()});
        }
    }
    for (const Client& c : clients)
        ::close(c.fd);
}

}  // namespace sim
