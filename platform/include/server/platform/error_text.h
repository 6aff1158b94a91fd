// The text of an errno value, safe to take on any thread of the driver or of
// the simulated board (strerror shares one buffer between threads).
#ifndef PLATFORM_ERROR_TEXT_H
#define PLATFORM_ERROR_TEXT_H

#include <cstring>
#include <string>

namespace platform {

namespace detail {

// strerror_r comes in two forms: the XSI one fills the buffer and returns 0,
// the GNU one returns the text, which may be a constant of its own.
inline const char* strerror_text(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
inline const char* strerror_text(const char* text, const char* /*buffer*/)
{
    return text;
}

}  // namespace detail

inline std::string error_text(int err)
{
    char buffer[128] = "";
    return detail::strerror_text(::strerror_r(err, buffer, sizeof buffer), buffer);
}

}  // namespace platform

#endif
