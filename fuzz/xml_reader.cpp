// Fuzz target: the XML station file reader.
#include <cstddef>
#include <cstdint>

#include "ParseConfFile.h"
#include "station_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::read_station_file(xml_to_fipuserconf, data, size);
}
