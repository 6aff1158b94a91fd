// Status-code texts.

#include "KelErrorsStatic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "VarnexStatus.h"
#include "varnex.h"

namespace {

// Room for a text and its terminating zero: snprintf cuts a longer one to 249 characters.
constexpr size_t kErrorMessageSize = 250;
// One buffer per thread: a text fetched on one thread is never overwritten by another.
thread_local char error_message[kErrorMessageSize];

// Linear search of the status table. The first row with the value wins, and null means that no row
// has it.
const status::Code* find_row(uint32_t code)
{
    const auto* row = std::find_if(std::begin(status::rows), std::end(status::rows),
                                   [code](const status::Code& r) { return r.value == code; });
    return row == std::end(status::rows) ? nullptr : row;
}

}  // namespace

extern "C" const char* get_kel_error(uint32_t code)
{
    std::memset(error_message, 0, sizeof error_message);
    // Answered before the table is searched, because success has neither a unit nor a row text to
    // print.
    if (code == status::no_error) {
        std::snprintf(error_message, sizeof error_message, "Error 0x%08x - %s", code, "No error detected.");
    } else if (const status::Code* row = find_row(code)) {
        std::snprintf(error_message, sizeof error_message, "Error 0x%08x - %s Type - %s", code,
                      status::unit_name(row->unit), row->text);
    } else {
        std::snprintf(error_message, sizeof error_message, "Error 0x%08x - %s", code, "Unknown Error.");
    }
    return error_message;
}

// Shares the buffer of get_kel_error, so a call through either name overwrites the text that the
// other returned on the same thread.
extern "C" const char* varnex_get_error_str(uint32_t code)
{
    return get_kel_error(code);
}
