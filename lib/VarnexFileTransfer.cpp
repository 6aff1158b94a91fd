// Public interface: file transfer over a file-transfer message. A file goes
// out as numbered chunks of acknowledged messages on channel 0, advanced by
// varnex_read_evt; the receiving side writes them to a temporary file in its
// reception directory from varnex_read_msg and renames it at the end.
#include "VarnexFileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "Conversion.h"
#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

namespace {

// Held while a call changes or reads the handle's transfers (HandleState::
// transfers): an emission aborted on one thread while the event read of
// another sends its next chunk, for instance. Holds nothing for a handle
// without state (a null one).
class TransferLock {
public:
    explicit TransferLock(const VARNEX_SESSION* session) : state_(varnex::handle_state(session))
    {
        if (state_)
            lock_ = std::unique_lock<std::recursive_mutex>(state_->transfers);
    }

private:
    std::shared_ptr<varnex::HandleState> state_;
    std::unique_lock<std::recursive_mutex> lock_;
};

using varnex::file_transfer::Clock;

constexpr size_t kChunkBytes = sizeof(FIP_FILE_CTX::chunk);
constexpr size_t kChunkHeader = 6;  // 24-bit index, 24-bit count
constexpr uint16_t kFrameOverhead = varnex::kMessageAddressBytes + kChunkHeader;
constexpr size_t kMaxReceivedLength = varnex::kMessageDataBytes;
constexpr uint64_t kMaxChunks = 0xFFFFFF;
constexpr size_t kPathRoom = sizeof(FIP_FILE_CTX::path);  // terminating zero included
static_assert(sizeof(FIP_CONTEXT::reception_dir) == kPathRoom, "path fields of one size");
constexpr size_t kMaxFinalName = 504;
constexpr char kTemporarySuffix[] = ".dltemp";
constexpr unsigned kMaxAlternative = 255;
constexpr int64_t kReceptionTimeout = 5;
constexpr uint8_t kMaxSends = 10;
constexpr uint16_t kEmissionChannel = 0;
constexpr uint16_t kSentBit = 0x1000;
constexpr uint16_t kFailedBit = 0x4000;
using varnex::kMsgTypeFileTransfer;
using varnex::kMsgTypeSend;
using varnex::put_be16;
constexpr uint8_t kEmission = 1;
constexpr uint8_t kReception = 0;

std::atomic<Clock> g_clock{nullptr};

int64_t now()
{
    // Loaded once into a local, so that the test and the call see the same pointer even if
    // set_clock stores null in between.
    const Clock clock = g_clock.load();
    return clock ? clock() : int64_t(std::time(nullptr));
}

struct StreamCloser {
    // Closes a stream not yet written to (a source, or a temporary file refused
    // before use); end_reception closes a written one itself and checks it.
    void operator()(FILE* stream) const
    {
        std::fclose(stream);  // NOLINT(cert-err33-c): nothing written through it, nothing to lose
    }
};
using StreamPtr = std::unique_ptr<FILE, StreamCloser>;

// A stream over a freshly opened descriptor, which then belongs to it; the
// descriptor is closed when no stream can be made.
StreamPtr stream_on(int fd, const char* mode)
{
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor, and fclose closes both. On failure ownership
    // stays here, hence the explicit close below.
    FILE* stream = ::fdopen(fd, mode);
    if (!stream)
        ::close(fd);
    return StreamPtr(stream);
}

void put_be24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

// Inverse of put_be24, most significant byte first whatever the host order: the bytes 00 01 02
// give 258.
uint32_t be24(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

bool is_emission(const FIP_MSG_CTX& msg)
{
    return (msg.config->type & kMsgTypeSend) != 0;
}

// Only a source read from is still open here: end_reception closes a
// received file itself and checks it.
void close_stream(FIP_FILE_CTX& f)
{
    if (f.stream)
        std::fclose(f.stream);  // NOLINT(cert-err33-c): read-only stream, nothing to lose
    f.stream = nullptr;
}

// Text that is too long is cut to one byte less than the field, so a terminating zero remains.
// Callers that must not lose characters check the length beforehand.
void copy_path(char (&field)[kPathRoom], const std::string& text)
{
    std::memset(field, 0, kPathRoom);
    std::memcpy(field, text.data(), std::min(text.size(), kPathRoom - 1));
}

std::string text_of(const char* field)
{
    return std::string(field, strnlen(field, kPathRoom));
}

// What identifies one transfer across a callback: a callback that ends it,
// or ends it and starts another, changes one of these.
struct Mark {
    FILE* stream;
    uint32_t chunk_index;
    uint32_t last_index;
    int64_t start_time;
    uint8_t send_pending;
};

Mark mark_of(const FIP_FILE_CTX& f)
{
    return {f.stream, f.chunk_index, f.last_index, f.start_time, f.send_pending};
}

// The active flag alone would not do: a callback may end this transfer and start another, which is
// active too but differs in its stream, indices, start time or pending flag.
bool still_running(const FIP_FILE_CTX& f, const Mark& m)
{
    return f.active && f.stream == m.stream && f.chunk_index == m.chunk_index && f.last_index == m.last_index &&
        f.start_time == m.start_time && f.send_pending == m.send_pending;
}

// Reads the start and end times from the file record, so it has to run after end_time is set and
// before reset overwrites both. The duration is in the clock's unit, seconds by default.
void report_end(VARNEX_SESSION* session, const FIP_CONTEXT* ctx, const FIP_MSG_CTX& msg, uint8_t direction,
                uint32_t status, const char* path)
{
    if (!ctx->file_end_callback)
        return;
    const FIP_USERMSG& c = *msg.config;
    const FIP_FILE_CTX& f = *msg.file;
    ctx->file_end_callback(session, direction, c.destination_identifier, c.destination_segment, c.source_identifier,
                           c.source_segment, double(f.end_time - f.start_time), status, path, ctx->user_arg);
}

void report_progress(VARNEX_SESSION* session, const FIP_CONTEXT* ctx, const FIP_MSG_CTX& msg, uint8_t direction)
{
    if (!ctx->file_progress_callback)
        return;
    const FIP_USERMSG& c = *msg.config;
    const FIP_FILE_CTX& f = *msg.file;
    ctx->file_progress_callback(session, direction, c.destination_identifier, c.destination_segment,
                                c.source_identifier, c.source_segment, double(now() - f.start_time), f.chunk_index,
                                f.chunk_count, ctx->user_arg);
}

// Returns the record to its idle state for the next transfer. The path is kept, so an idle record
// can still hold an old name; temporary_in_use tests the active flag for that reason.
void reset(FIP_FILE_CTX& f)
{
    f.active = 0;
    f.chunk_index = 0;
    f.last_index = 0;
    f.chunk_count = 0;
    close_stream(f);
    std::memset(f.chunk, 0, sizeof f.chunk);
    f.retries = 0;
    f.chunk_length = 0;
    f.send_pending = 0;
    f.start_time = f.end_time = f.last_activity = now();
}

// ---- emission ---------------------------------------------------------------

// The text after the last backslash, else after the last slash; null when
// there is none or it is empty.
const char* base_name(const char* path)
{
    // A backslash takes precedence over a slash wherever it stands: "/a/b.txt" gives "b.txt",
    // while "/a\b/c" gives "b/c".
    const char* separator = std::strrchr(path, '\\');
    if (!separator)
        separator = std::strrchr(path, '/');
    if (!separator || separator[1] == '\0')
        return nullptr;
    return separator + 1;
}

// A descriptor of the named file for reading. O_NONBLOCK keeps a FIFO from
// blocking the open; O_NOCTTY keeps a terminal named as the file from
// becoming the controlling terminal of a process that has none (a daemon,
// the gateway), whose hang-up would then end it.
int open_for_reading(const char* path)
{
    return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A regular file opened for reading, with its size; null when refused.
StreamPtr open_source(const char* path, uint64_t& size)
{
    StreamPtr stream = stream_on(open_for_reading(path), "rb");
    struct stat st {};
    if (!stream || ::fstat(::fileno(stream.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return nullptr;
    size = uint64_t(st.st_size);
    return stream;
}

// Fills the frame with the current chunk and sends it.
uint32_t send_chunk(VARNEX_SESSION* session, FIP_FILE_CTX& f)
{
    uint8_t* payload = f.frame->data + kChunkHeader;
    if (f.chunk_index == 0) {
        const char* name = base_name(f.path);
        if (!name)
            return status::file_name_error;
        const size_t n = std::strlen(name);
        if (n > kChunkBytes)
            return status::file_name_error;
        // The name goes with its length in the chunk header, without a zero byte.
        std::memcpy(payload, name, n);  // NOLINT(bugprone-not-null-terminated-result): sized, not a C string
        f.chunk_length = n;
    } else if (f.retries == 0) {
        if (!f.stream || std::feof(f.stream))
            return status::end_of_file_reached;
        const size_t n = std::fread(f.chunk, 1, kChunkBytes, f.stream);
        if (n == 0)
            return status::file_reading_error;
        f.chunk_length = n;
        std::memcpy(payload, f.chunk, n);
    } else {
        f.chunk_length = std::min<uint64_t>(uint64_t{f.chunk_length}, kChunkBytes);
        std::memcpy(payload, f.chunk, f.chunk_length);
    }
    put_be16(reinterpret_cast<uint8_t*>(f.frame) + offsetof(FIP_MESSAGE, length),
             uint16_t(f.chunk_length + kFrameOverhead));
    put_be24(f.frame->data, f.chunk_index);
    put_be24(f.frame->data + 3, f.chunk_count);
    f.send_pending = 0;
    return varnex_write_msg(session, kEmissionChannel, f.frame);
}

// The chunk sent last was acknowledged; true when the emission has ended.
bool chunk_acknowledged(VARNEX_SESSION* session, FIP_CONTEXT* ctx, FIP_MSG_CTX* msg)
{
    FIP_FILE_CTX& f = *msg->file;
    // Taken before the callback, which may abort the emission or start a new one. In that case the
    // record no longer describes this chunk, and advancing it would damage the newer transfer.
    const Mark mark = mark_of(f);
    report_progress(session, ctx, *msg, kEmission);
    if (!still_running(f, mark) || ctx->file_emission != msg)
        return true;
    ++f.chunk_index;
    f.retries = 0;
    f.send_pending = 1;
    // Indices run from 0 to chunk_count inclusive. With one data chunk, frames 0 and 1 are sent
    // and the transfer ends when the index reaches 2; an empty file has count 0 and ends once its
    // name is acknowledged.
    if (f.chunk_index <= f.chunk_count)
        return false;
    varnex_end_file_transfer(session, msg, 0);
    return true;
}

// The chunk sent last failed; it goes out again at the next call.
bool chunk_failed(VARNEX_SESSION* session, FIP_MSG_CTX* msg)
{
    FIP_FILE_CTX& f = *msg->file;
    ++f.retries;
    f.send_pending = 1;
    if (f.retries < kMaxSends)
        return false;
    varnex_end_file_transfer(session, msg, status::transfer_retries_exceeded);
    return true;
}

void end_emission(VARNEX_SESSION* session, FIP_CONTEXT* ctx, FIP_MSG_CTX* msg, uint32_t status)
{
    FIP_FILE_CTX& f = *msg->file;
    f.send_pending = 0;
    // Still marked during the callback: a new emission is refused there.
    report_end(session, ctx, *msg, kEmission, status, f.path);
    close_stream(f);
    if (ctx->file_emission == msg)
        ctx->file_emission = nullptr;
}

// ---- reception --------------------------------------------------------------

// The received name without any directory part; empty when refused.
std::string received_name(const uint8_t* bytes, size_t n)
{
    // Moves past each separator it meets, of either kind, so "dir/sub\a.txt" yields "a.txt". A
    // name that ends in a separator becomes empty and is thereby refused.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] < 0x20 || bytes[i] == 0x7F)
            return {};  // NUL or control byte
        if (bytes[i] == '/' || bytes[i] == '\\')
            start = i + 1;
    }
    std::string name(reinterpret_cast<const char*>(bytes) + start, n - start);
    if (name == "." || name == "..")
        return {};
    return name;
}

// Opens the temporary file for writing, never through a symbolic link; an
// existing regular file of the name is emptied. Null when refused.
StreamPtr open_temporary(const std::string& name)
{
    // No truncation flag is given: the file is emptied further down, after its type and link count
    // have been checked. Non-blocking mode keeps a named pipe of that name from stalling the open.
    StreamPtr stream = stream_on(
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666), "wb");
    if (!stream)
        return nullptr;
    const int fd = ::fileno(stream.get());
    struct stat st {};
    // A second link would let the truncation reach a file elsewhere.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0)
        return nullptr;
    return stream;
}

// True when another message of the context receives into the same file.
bool temporary_in_use(const FIP_CONTEXT* ctx, const FIP_MSG_CTX* msg)
{
    for (uint16_t i = 0; ctx->messages && i < ctx->nb_messages; ++i) {
        const FIP_MSG_CTX& other = ctx->messages[i];
        if (&other == msg || !other.config || is_emission(other) || !other.file || !other.file->active)
            continue;
        // Comparing the final paths is enough, since the temporary name is the final path plus a
        // fixed suffix. Two receptions writing to one temporary file would mix their data.
        if (std::strncmp(other.file->path, msg->file->path, kPathRoom) == 0)
            return true;
    }
    return false;
}

void start_reception(VARNEX_SESSION* session, FIP_CONTEXT* ctx, FIP_MSG_CTX* msg, const uint8_t* payload, size_t n)
{
    FIP_FILE_CTX& f = *msg->file;
    // A repeated chunk 0 during a running reception is ignored, so the temporary file is not
    // emptied a second time.
    if (f.active)
        return;
    const std::string name = received_name(payload, n);
    // The two parts are joined without a separator: "in/" and "a.txt" give "in/a.txt", so the
    // directory has to end with its slash. An empty directory leaves a name relative to the
    // working directory.
    const std::string final_name = text_of(ctx->reception_dir) + name;
    const bool usable = !name.empty() && final_name.size() <= kMaxFinalName;
    copy_path(f.path, usable ? final_name : std::string());
    f.last_index = 0;
    f.retries = 0;
    f.start_time = now();
    f.last_activity = f.start_time;
    // Set before the first failure can be reported, because varnex_end_file_transfer does nothing
    // for an inactive record and the end callback would not be called.
    f.active = 1;
    if (!usable) {
        varnex_end_file_transfer(session, msg, status::file_name_error);
        return;
    }
    if (temporary_in_use(ctx, msg)) {
        varnex_end_file_transfer(session, msg, status::null_pointer_assignment);
        return;
    }
    f.stream = open_temporary(final_name + kTemporarySuffix).release();
    if (!f.stream) {
        varnex_end_file_transfer(session, msg, status::null_pointer_assignment);
        return;
    }
    f.last_activity = now();
    // Chunk 0 is the whole transfer for an empty file: no data chunk follows that could complete
    // it.
    if (f.chunk_count == 0)
        varnex_end_file_transfer(session, msg, 0);
}

// The chunk taken last, come again unchanged: its sender did not hear the
// acknowledgement and sent it again.
bool repeats_last_chunk(const FIP_FILE_CTX& f, const uint8_t* payload, size_t n)
{
    return f.last_index != 0 && f.chunk_index == f.last_index && f.chunk_length == n &&
        std::memcmp(f.chunk, payload, n) == 0;
}

void take_chunk(VARNEX_SESSION* session, FIP_CONTEXT* ctx, FIP_MSG_CTX* msg, const uint8_t* payload, size_t n)
{
    FIP_FILE_CTX& f = *msg->file;
    if (n == 0 || !f.active || !f.stream || repeats_last_chunk(f, payload, n))
        return;
    std::memset(f.chunk, 0, sizeof f.chunk);
    std::memcpy(f.chunk, payload, n);
    f.chunk_length = n;
    if (std::fwrite(f.chunk, 1, n, f.stream) != n) {
        varnex_end_file_transfer(session, msg, status::file_writing_error);
        return;
    }
    if (f.chunk_index != f.last_index + 1) {
        varnex_end_file_transfer(session, msg, status::chunks_lost_in_reception);
        return;
    }
    const Mark mark = mark_of(f);
    report_progress(session, ctx, *msg, kReception);
    if (!still_running(f, mark))
        return;
    f.last_index = f.chunk_index;
    if (f.chunk_index == f.chunk_count)
        varnex_end_file_transfer(session, msg, 0);
    else
        f.last_activity = now();
}

// Renames without ever replacing what exists at the destination.
int rename_noreplace(const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // These two errors mean that the kernel or the file system does not offer the flag, and the
    // link method below takes over. Other errors, an existing destination among them, go to the
    // caller through errno.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // A hard link fails if the destination exists, which gives the same guarantee as the flag. For
    // a moment the file has both names; then the temporary one is removed.
    if (::link(from, to) != 0)
        return -1;
    ::unlink(from);
    return 0;
}

// Candidate n of a final name: "_n" before the last '.' of its base name, or
// at its end when the base name has no '.' but a leading one.
std::string alternative(const std::string& final_name, unsigned n)
{
    const size_t slash = final_name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = final_name.rfind('.');
    const std::string suffix = "_" + std::to_string(n);
    // A dot at or before the start of the base name is not an extension: "/in.d/file" becomes
    // "/in.d/file_2" and "/in/.cfg" becomes "/in/.cfg_2", whereas "/in/a.b.txt" becomes
    // "/in/a.b_2.txt".
    if (dot == std::string::npos || dot <= base)
        return final_name + suffix;
    return final_name.substr(0, dot) + suffix + final_name.substr(dot);
}

// Renames the temporary file to the first free candidate; false when none is left.
bool place_file(const std::string& temporary, const std::string& final_name, std::string& placed)
{
    // Tries the plain name, then "_1" to "_255", 256 candidates in total.
    for (unsigned n = 0; n <= kMaxAlternative; ++n) {
        const std::string candidate = n == 0 ? final_name : alternative(final_name, n);
        if (candidate.size() >= kPathRoom)
            return false;
        struct stat st {};
        // Looks at the entry itself without following a link, so a dangling symbolic link also
        // counts as occupied.
        if (::lstat(candidate.c_str(), &st) == 0)
            continue;
        if (rename_noreplace(temporary.c_str(), candidate.c_str()) == 0) {
            placed = candidate;
            return true;
        }
        // Another process may create the name between the look-up and the rename. That shows as
        // EEXIST and leads to the next candidate; a different error would not be cured by a new
        // name.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void end_reception(VARNEX_SESSION* session, FIP_CONTEXT* ctx, FIP_MSG_CTX* msg, uint32_t status)
{
    FIP_FILE_CTX& f = *msg->file;
    if (f.stream) {
        // Buffered bytes that do not reach the disk are a write failure.
        const bool closed = std::fclose(f.stream) == 0;
        f.stream = nullptr;
        if (status == 0 && !closed)
            status = status::file_writing_error;
    }
    // The temporary file stays on disk after a failure, and the callback gets an empty path. A
    // later reception of the same name empties and reuses it.
    if (status != 0) {
        report_end(session, ctx, *msg, kReception, status, "");
        return;
    }
    const std::string final_name = text_of(f.path);
    const std::string temporary = final_name + kTemporarySuffix;
    std::string placed;
    // The callback receives the name really used, which may carry a number. If no rename succeeds
    // it gets the temporary name, under which the complete data can still be found.
    if (place_file(temporary, final_name, placed))
        report_end(session, ctx, *msg, kReception, 0, placed.c_str());
    else
        report_end(session, ctx, *msg, kReception, status::file_renaming_error, temporary.c_str());
}

}  // namespace

namespace varnex::file_transfer {

void set_clock(Clock clock)
{
    g_clock.store(clock);
}

bool emission_step(VARNEX_SESSION* session, FIP_CONTEXT* ctx, uint32_t event_result, uint16_t code, uint16_t parameter)
{
    const TransferLock transfers(session);
    FIP_MSG_CTX* msg = ctx->file_emission;
    if (!msg || !msg->config || !msg->file || !msg->file->active)
        return false;
    FIP_FILE_CTX& f = *msg->file;
    if (f.send_pending && f.chunk_index <= f.chunk_count) {
        const uint32_t status = send_chunk(session, f);
        if (status != 0) {
            varnex_end_file_transfer(session, msg, status);
            return true;
        }
    }
    if (event_result != 0 || code != SEND_MESSAGE)
        return false;
    if ((parameter & kSentBit) && !(parameter & kFailedBit))
        return chunk_acknowledged(session, ctx, msg);
    return chunk_failed(session, msg);
}

void reception_timeout_scan(VARNEX_SESSION* session, FIP_CONTEXT* ctx)
{
    const TransferLock transfers(session);
    for (uint16_t i = 0; ctx->messages && i < ctx->nb_messages; ++i) {
        FIP_MSG_CTX& msg = ctx->messages[i];
        if (!msg.config || is_emission(msg) || !msg.file || !msg.file->active)
            continue;
        if (now() - msg.file->last_activity > kReceptionTimeout)
            varnex_end_file_transfer(session, &msg, status::file_transfer_timeout);
    }
}

void reception_step(VARNEX_SESSION* session, FIP_MSG_CTX* msg, const FIP_MESSAGE& frame)
{
    const TransferLock transfers(session);
    FIP_CONTEXT* ctx = getFipContext(session);
    const size_t length = frame.length;
    // Without its index and count a frame is no chunk.
    if (!ctx || !msg->file || length < kChunkHeader || length > kMaxReceivedLength)
        return;
    FIP_FILE_CTX& f = *msg->file;
    f.chunk_index = be24(frame.data);
    f.chunk_count = be24(frame.data + 3);
    const uint8_t* payload = frame.data + kChunkHeader;
    if (f.chunk_index == 0)
        start_reception(session, ctx, msg, payload, length - kChunkHeader);
    else
        take_chunk(session, ctx, msg, payload, length - kChunkHeader);
}

}  // namespace varnex::file_transfer

extern "C" {

uint32_t varnex_send_file(VARNEX_SESSION* session, uint64_t /*reserved*/, uint16_t destination_identifier,
                          uint8_t destination_segment, uint16_t source_identifier, uint8_t source_segment,
                          const char* path)
{
    const varnex::HandleCall entry(session);
    const TransferLock transfers(session);
    if (!path)
        return status::null_pointer_assignment;
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx)
        return status::data_thread_storage_error;
    if (ctx->file_emission)
        return status::transfer_in_progress;
    FIP_MSG_CTX* msg = varnex_get_msg_ctx_ptr_by_header(session, destination_identifier, destination_segment,
                                                        source_identifier, source_segment);
    if (!msg)
        return status::message_without_file_transfer;
    if (!msg->config)
        return status::data_thread_storage_error;
    if (!(msg->config->type & kMsgTypeFileTransfer) || !msg->file)
        return status::message_without_file_transfer;
    FIP_FILE_CTX& f = *msg->file;
    if (f.stream)
        return status::file_already_allocated;
    if (!f.frame || strnlen(path, kPathRoom) >= kPathRoom)
        return status::null_pointer_assignment;
    uint64_t size = 0;
    StreamPtr stream = open_source(path, size);
    if (!stream)
        return status::null_pointer_assignment;
    const uint64_t chunks = (size + kChunkBytes - 1) / kChunkBytes;
    if (chunks > kMaxChunks)
        return status::null_pointer_assignment;
    f.chunk_count = uint32_t(chunks);
    copy_path(f.path, path);
    f.retries = 0;
    f.chunk_index = 0;
    f.start_time = now();
    f.stream = stream.release();
    f.active = 1;
    f.send_pending = 1;
    ctx->file_emission = msg;
    return 0;
}

uint32_t varnex_abort_file_emission(VARNEX_SESSION* session)
{
    const varnex::HandleCall entry(session);
    const TransferLock transfers(session);
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx)
        return status::null_pointer_assignment;
    if (ctx->file_emission)
        varnex_end_file_transfer(session, ctx->file_emission, status::transfer_aborted_by_user);
    return 0;
}

uint32_t varnex_set_file_reception_dir_path(VARNEX_SESSION* session, const char* directory)
{
    const varnex::HandleCall entry(session);
    const TransferLock transfers(session);
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx)
        return status::null_pointer_assignment;
    if (!directory)
        return 0;
    const size_t n = strnlen(directory, kPathRoom);
    if (n >= kPathRoom)
        return status::null_pointer_assignment;
    copy_path(ctx->reception_dir, std::string(directory, n));
    return 0;
}

void varnex_end_file_transfer(VARNEX_SESSION* session, FIP_MSG_CTX* msg, uint32_t status)
{
    const varnex::HandleCall entry(session);
    const TransferLock transfers(session);
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx || !msg || !msg->file || !msg->config || !(msg->config->type & kMsgTypeFileTransfer))
        return;
    FIP_FILE_CTX& f = *msg->file;
    // Once ended, a transfer is not ended again (a callback that aborts or ends it).
    if (!f.active)
        return;
    f.active = 0;
    f.end_time = now();
    if (is_emission(*msg))
        end_emission(session, ctx, msg, status);
    else
        end_reception(session, ctx, msg, status);
    // A callback may have started the next reception on this message.
    if (!f.active)
        reset(f);
}

int fileExists(const char* path)
{
    if (!path)
        return 0;
    const int fd = open_for_reading(path);
    if (fd < 0)
        return 0;
    ::close(fd);
    return 1;
}

}  // extern "C"
