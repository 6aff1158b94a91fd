// One devctl request on "/dev/fip": the heap-allocated request record that
// notes where the data area lies, and the send that judges the answer.
// Shared by the device-access and FIPCODE clients.
#ifndef DEVCTL_REQUEST_H
#define DEVCTL_REQUEST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include <platform/devctl.h>
#include <proto/fip_dcmd.h>

#include "VarnexStatus.h"

namespace varnex::devctl_frame {

// The direction bits of the command set are the platform's: its devctl
// sends and receives the data area by them.
static_assert(static_cast<uint32_t>(fip_proto::Dir::none) == static_cast<uint32_t>(DEVDIR_NONE) &&
                  static_cast<uint32_t>(fip_proto::Dir::to) == static_cast<uint32_t>(DEVDIR_TO) &&
                  static_cast<uint32_t>(fip_proto::Dir::from) == static_cast<uint32_t>(DEVDIR_FROM) &&
                  static_cast<uint32_t>(fip_proto::Dir::tofrom) == static_cast<uint32_t>(DEVDIR_TOFROM),
              "direction bits");

// Data-area size n of a command.
constexpr std::size_t data_size(uint32_t dcmd)
{
    return fip_proto::dcmd_data_size(dcmd);
}

// A data area sized for the command; at least one byte so that data() is
// never null for the commands without data.
template <uint32_t Dcmd> using Area = std::array<uint8_t, (data_size(Dcmd) > 0 ? data_size(Dcmd) : 1)>;

struct Request {
    uint32_t dcmd = 0;
    uint8_t* area = nullptr;
    std::size_t size = 0;
    int result = 0;  // the handler's result from the reply header
    int error = 0;   // devctl's own return value

    // Sends the request on fd; true when devctl succeeded and the driver's
    // handler reported no failure.
    bool send(int fd)
    {
        result = 0;
        error = ::devctl(fd, static_cast<int>(dcmd), area, size, &result);
        return error == 0 && result == 0;
    }
};

using RequestPtr = std::unique_ptr<Request>;

// The request record for one command on the given area; null when memory is
// exhausted (the caller answers 12 and sends nothing).
inline RequestPtr make_request(uint32_t dcmd, uint8_t* area, std::size_t size)
{
    RequestPtr request(new (std::nothrow) Request);
    if (request) {
        request->dcmd = dcmd;
        request->area = area;
        request->size = size;
    }
    return request;
}

template <uint32_t Dcmd> RequestPtr make_request(Area<Dcmd>& area)
{
    return make_request(Dcmd, area.data(), data_size(Dcmd));
}

// Places the request record that fill returns at the start of the area; a
// command without request data sends none and fill is not called.
template <uint32_t Dcmd, typename Fill> void fill_request(Area<Dcmd>& area, Fill&& fill)
{
    if constexpr (!std::is_same_v<fip_proto::Request<Dcmd>, fip_proto::NoData>)
        fip_proto::write_request<Dcmd>(area.data(), fill());
}

// The fill of a command without request data.
constexpr auto no_request = [] { return fip_proto::NoData{}; };

// The one sender of both clients: allocates the request record (12 when it
// cannot be had), asks admit whether the command may go (a status: anything
// but 0 ends it there, nothing sent), places the request that fill returns,
// sends it on fd (0x3000000C when that fails) and hands the reply record to
// take, whose status is the command's.
template <uint32_t Dcmd, typename Admit, typename Fill, typename Take>
uint32_t send_command(int fd, Admit&& admit, Fill&& fill, Take&& take)
{
    Area<Dcmd> area{};
    RequestPtr request = make_request<Dcmd>(area);
    if (!request)
        return status::no_memory;
    if (const uint32_t refused = admit(); refused != status::no_error)
        return refused;
    fill_request<Dcmd>(area, fill);
    if (!request->send(fd))
        return status::ioctl_call_error;
    return take(fip_proto::read_reply<Dcmd>(area.data()));
}

// The admission of a command that only the device type can refuse.
constexpr auto served_if(bool type_served)
{
    return [type_served]() -> uint32_t {
        return type_served ? status::no_error : status::not_implemented_for_device_type;
    };
}

// The take of a command whose reply is not looked at.
constexpr auto no_reply = [](const auto&) { return status::no_error; };

// The descriptor of a handle: its low 32 bits.
inline int descriptor_of(uint64_t handle)
{
    return static_cast<int>(static_cast<uint32_t>(handle));
}

}  // namespace varnex::devctl_frame

#endif
