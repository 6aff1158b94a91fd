// The body of a station file reader's fuzz target: the input goes to the
// reader as a file, and every configuration that comes back must hold the
// station and arbiter records, a link for every non-zero count and texts
// that end inside their fields. Every byte of every array is read, so that
// the address sanitizer sees an array shorter than its count.
#ifndef FUZZ_STATION_READER_H
#define FUZZ_STATION_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VarnexMemMng.h"
#include "input_file.h"
#include "varnex.h"

namespace fuzz {

inline void require(bool holds)
{
    if (!holds)
        std::abort();
}

template <size_t N> void require_text(const char (&field)[N])
{
    require(std::memchr(field, '\0', N) != nullptr);
}

// Sums the bytes of `count` records so that each one is read.
template <typename Record> void touch(const Record* records, uint16_t count)
{
    require(count == 0 || records != nullptr);
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(records);
    unsigned sum = 0;
    for (size_t i = 0; i < count * sizeof(Record); ++i)
        sum += bytes[i];
    (void)sum;
}

inline void check_user_conf(const FIP_USERCONF& conf)
{
    require(conf.this_station != nullptr && conf.arbiter != nullptr);
    require_text(conf.this_station->subscriber_name);
    const FIP_ARBITER& arbiter = *conf.arbiter;
    touch(arbiter.ba_1_instructions, arbiter.nb_ba_1_instructions);
    touch(arbiter.ba_2_instructions, arbiter.nb_ba_2_instructions);
    for (uint16_t i = 0; i < arbiter.nb_ba_1_instructions; ++i)
        require_text(arbiter.ba_1_instructions[i]);
    for (uint16_t i = 0; i < arbiter.nb_ba_2_instructions; ++i)
        require_text(arbiter.ba_2_instructions[i]);
    touch(conf.variables, conf.nb_variables);
    for (uint16_t i = 0; i < conf.nb_variables; ++i)
        require_text(conf.variables[i].name);
    touch(conf.messages, conf.nb_messages);
    for (uint16_t i = 0; i < conf.nb_messages; ++i)
        require_text(conf.messages[i].name);
    touch(conf.tags, conf.nb_tags);
    for (uint16_t i = 0; i < conf.nb_tags; ++i) {
        require_text(conf.tags[i].tag_name);
        require_text(conf.tags[i].type_name);
        require_text(conf.tags[i].description);
    }
}

// Reads the input with `reader` and checks what it returns.
inline int read_station_file(FIP_USERCONF* (*reader)(const char* path), const uint8_t* data, size_t size)
{
    static InputFile file;
    const varnex::UserConfPtr conf(reader(file.hold(data, size)));
    if (conf)
        check_user_conf(*conf);
    return 0;
}

}  // namespace fuzz

#endif
