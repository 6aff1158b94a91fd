// Look-ups in the FIPCODE image as the handle built it: access key by
// identifier and back, and the addresses of the bus-arbitrator programs.
#include "FipCodeAccessLookup.h"

#include "FipCodeAccess.h"
#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

namespace {

using fipimage::kDescriptorWords;
using fipimage::kFixedVarDescriptors;
using fipimage::kVdAccessKey;
using fipimage::kVdIdentifier;
using fipimage::kVdType;
using fipimage::kVdTypeConsumed;
using fipimage::kVdTypeConsumedTimed;
using fipimage::kVdTypeProduced;
using varnex::kVarConsumed;
using varnex::kVarProduced;

// Entries 0 and 1 are not matched, which leaves index 0 free to mean "not found" in index_of_key.
constexpr unsigned kFirstScanned = 2;
constexpr uint16_t kDirectionByte = 0xFF00;  // of Type_Descriptor

// The variable descriptor table of a handle as it was built, read without
// creating any record.
struct Vdt {
    // Borrowed from the plan, not owned.
    const uint16_t* words = nullptr;
    unsigned entries = 0;  // entries that may be scanned: 2 .. last
    unsigned last = 0;

    const uint16_t* entry(unsigned i) const { return words + size_t{i} * kDescriptorWords; }
    uint16_t type(unsigned i) const { return entry(i)[kVdType] & kDirectionByte; }
};

bool load_vdt(VARNEX_SESSION* session, Vdt& vdt)
{
    const FIPCODE_CONF* conf = varnex::code_conf_of(session);
    if (!conf || !conf->variable_descriptor_table)
        return false;
    vdt.words = conf->variable_descriptor_table;
    const unsigned n = getNbVariables(session);
    const unsigned by_config = n + kFixedVarDescriptors - 1;  // index n + 10
    const unsigned table_entries = conf->vdt_size / kDescriptorWords;
    vdt.entries = table_entries;
    vdt.last = table_entries == 0 ? 0 : (by_config < table_entries ? by_config : table_entries - 1);
    return true;
}

// A consumed variable may have either of two descriptor types. Direction codes other than the two
// known ones match nothing.
bool direction_fits(uint16_t type, uint8_t direction)
{
    if (direction == kVarProduced)
        return type == kVdTypeProduced;
    if (direction == kVarConsumed)
        return type == kVdTypeConsumed || type == kVdTypeConsumedTimed;
    return false;
}

// Index of the first descriptor that holds the key (an empty one holds
// none), 0 when there is none.
unsigned index_of_key(const Vdt& vdt, uint16_t key)
{
    for (unsigned i = kFirstScanned; vdt.entries > 0 && i <= vdt.last; ++i)
        if (vdt.type(i) != 0 && vdt.entry(i)[kVdAccessKey] == key)
            return i;
    return 0;
}

// Whatever is not produced counts as consumed, even an unexpected type; fip_variable_of_key
// therefore checks the type again.
uint8_t direction_of(const Vdt& vdt, unsigned index)
{
    return vdt.type(index) == kVdTypeProduced ? kVarProduced : kVarConsumed;
}

}  // namespace

extern "C" uint32_t GET_ACCESSKEY(VARNEX_SESSION* session, uint16_t identifier, uint8_t direction, uint16_t* key)
{
    if (key)
        *key = 0;
    Vdt vdt;
    if (!load_vdt(session, vdt))
        return status::no_memory_for_vdt;
    // A configured variable wins over a fixed descriptor of the same
    // identifier: fixed descriptor 3 consumes 0x1400 whatever the station's
    // number, but on a station other than 0 the frame table sends 0x1400 to
    // a consumed variable configured for it.
    auto find = [&](unsigned first, unsigned last) {
        for (unsigned i = first; vdt.entries > 0 && i <= last && i <= vdt.last; ++i) {
            const uint16_t* e = vdt.entry(i);
            if (e[kVdIdentifier] == identifier && direction_fits(vdt.type(i), direction)) {
                if (key)
                    *key = e[kVdAccessKey];
                return true;
            }
        }
        return false;
    };
    if (find(kFixedVarDescriptors, vdt.last) || find(kFirstScanned, kFixedVarDescriptors - 1))
        return 0;
    return status::no_access_key_for_identifier;
}

// Either output may be null. Unlike in GET_ACCESSKEY, they keep their old values on failure.
extern "C" uint32_t GET_ID(VARNEX_SESSION* session, uint16_t key, uint16_t* identifier, uint8_t* direction)
{
    Vdt vdt;
    if (!load_vdt(session, vdt))
        return status::no_memory_for_vdt;
    const unsigned i = index_of_key(vdt, key);
    if (i == 0)
        return status::no_identifier_for_access_key;
    if (identifier)
        *identifier = vdt.entry(i)[kVdIdentifier];
    if (direction)
        *direction = direction_of(vdt, i);
    return 0;
}

const FIP_USERVAR* varnex::fip_variable_of_key(VARNEX_SESSION* session, uint16_t key)
{
    Vdt vdt;
    if (!load_vdt(session, vdt))
        return nullptr;
    // The fixed descriptors below index 11 belong to no configured variable.
    const unsigned index = index_of_key(vdt, key);
    if (index < kFixedVarDescriptors)
        return nullptr;
    const FIP_USERCONF* conf = getFipUserConf(session);
    if (!conf || !conf->variables)
        return nullptr;
    const uint16_t identifier = vdt.entry(index)[kVdIdentifier];
    const uint8_t direction = direction_of(vdt, index);
    if (!direction_fits(vdt.type(index), direction))
        return nullptr;
    // Variables are entered in configuration order: the descriptor is the
    // n-th one of its identifier and direction, so is its variable.
    unsigned before = 0;
    for (unsigned i = kFixedVarDescriptors; i < index; ++i)
        if (vdt.entry(i)[kVdIdentifier] == identifier && direction_fits(vdt.type(i), direction))
            ++before;
    for (uint16_t i = 0; i < conf->nb_variables; ++i) {
        const FIP_USERVAR& v = conf->variables[i];
        if (v.identifier == identifier && v.type == direction && before-- == 0)
            return &v;
    }
    return nullptr;
}

extern "C" uint32_t GET_MACROCYCLE_ADDRESS(VARNEX_SESSION* session, uint16_t* program1, uint16_t* program2)
{
    if (program1)
        *program1 = 0;
    if (program2)
        *program2 = 0;
    const FIPCODE_CONF* conf = getFipCodeConf(session);
    if (!conf)
        return status::no_memory_for_fipcodeconf;
    // An address of 0 stays 0, since subtracting the zone's base would wrap to a meaningless
    // offset. A program at 8400h in a zone at 8000h gives 400h.
    auto relative = [conf](uint64_t absolute) -> uint16_t {
        return absolute == 0 ? 0 : uint16_t(absolute - conf->fip_config_ba_addr);
    };
    if (program1)
        *program1 = relative(conf->fip_prog_ba1_addr);
    if (program2)
        *program2 = relative(conf->fip_prog_ba2_addr);
    return 0;
}
