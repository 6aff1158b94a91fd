// Client frames of the platform's message transport as a driver receives
// them: the 16-byte request frame, then the message (an open, a devctl header
// and its data area, ...). Shared by the driver request target and the
// writer of its seeds.
#ifndef FUZZ_REQUEST_FRAMES_H
#define FUZZ_REQUEST_FRAMES_H

#include <cstdint>
#include <string>

#include "platform/resmgr.h"
#include "platform/transport.h"
#include "proto/fip_dcmd.h"

namespace fuzz {

template <typename T> std::string bytes_of(const T& record)
{
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// A request frame announcing len message bytes and reply_max reply bytes,
// followed by body (which may hold more or fewer than len bytes).
inline std::string frame(uint32_t tag, uint32_t len, uint32_t reply_max, const std::string& body)
{
    return bytes_of(platform::transport::RequestFrame{tag, len, reply_max, 0}) + body;
}

// An open for reading and writing, as dev_open sends it.
inline std::string open_frame(uint32_t tag)
{
    struct _io_connect msg {};
    msg.type = _IO_CONNECT;
    msg.subtype = _IO_CONNECT_OPEN;
    msg.file_type = _FTYPE_ANY;
    msg.ioflag = _IO_FLAG_RD | _IO_FLAG_WR;
    msg.path_len = 1;
    return frame(tag, sizeof msg, 0, bytes_of(msg));
}

inline bool sends_data(uint32_t dcmd)
{
    return fip_proto::dir_has_to(static_cast<fip_proto::Dir>(dcmd & fip_proto::kDirMask));
}
inline bool receives_data(uint32_t dcmd)
{
    return fip_proto::dir_has_from(static_cast<fip_proto::Dir>(dcmd & fip_proto::kDirMask));
}

// A devctl as devctl() sends it for a data area: the header, the area when
// the code sends data, and room for the reply header and, when the code
// receives data, the area.
inline std::string devctl_frame(uint32_t tag, uint32_t dcmd, const std::string& area)
{
    struct _io_devctl msg {};
    msg.type = _IO_DEVCTL;
    msg.combine_len = sizeof msg;
    msg.dcmd = static_cast<int32_t>(dcmd);
    msg.nbytes = static_cast<uint32_t>(area.size());
    const std::string sent = sends_data(dcmd) ? area : std::string();
    const size_t reply_max = sizeof(struct _io_devctl_reply) + (receives_data(dcmd) ? area.size() : 0);
    return frame(tag, static_cast<uint32_t>(sizeof msg + sent.size()), static_cast<uint32_t>(reply_max),
                 bytes_of(msg) + sent);
}

}  // namespace fuzz

#endif
