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

namespace varnex::devctl_frame {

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

// The descriptor of a handle: its low 32 bits.
inline int descriptor_of(uint64_t handle)
{
    return static_cast<int>(static_cast<uint32_t>(handle));
}

}  // namespace varnex::devctl_frame

#endif
