// Writes the seed corpus of the .cnf reader: each XML station file given is
// read and written again in the fixed-record .cnf form, into the directory
// named first (fuzz_cnf_seeds DIR FILE.xml...).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ParseConfFile.h"
#include "VarnexMemMng.h"

namespace {

// Builds the file image in memory by appending; nothing already written is moved or patched, so
// calls must come in file order.
class CnfWriter {
public:
    void bytes(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    void zeros(size_t size) { out_.resize(out_.size() + size, 0); }
    // Low byte first, whatever the host: 0x8426 is appended as 0x26, 0x84.
    void le16(uint16_t value)
    {
        out_.push_back(static_cast<uint8_t>(value));
        out_.push_back(static_cast<uint8_t>(value >> 8));
    }
    // A record of `size` bytes whose fields `fill` puts at their offsets.
    template <typename Fill> void record(size_t size, Fill fill)
    {
        // Bytes that fill leaves alone stay zero. Its offsets must lie within size, as it gets a
        // bare pointer.
        std::vector<uint8_t> r(size, 0);
        fill(r.data());
        bytes(r.data(), r.size());
    }
    const std::vector<uint8_t>& contents() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

void put16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// Writes the count, then one 15-byte record per instruction. At most 14 characters are copied, so
// the last byte stays zero and ends even a text of full length.
void program(CnfWriter& w, const FIP_BA_INSTRUCTION* texts, uint16_t count)
{
    w.le16(count);
    for (uint16_t i = 0; i < count; ++i)
        w.record(15, [&](uint8_t* r) { std::memcpy(r, texts[i], strnlen(texts[i], 14)); });
}

std::vector<uint8_t> cnf_of(const FIP_USERCONF& conf)
{
    CnfWriter w;
    // The 11 takes in the text's terminating zero; with the 262 zeros the first program's count
    // stands at offset 273.
    w.bytes("RAVOD 4.00", 11);
    w.zeros(262);
    program(w, conf.arbiter->ba_1_instructions, conf.arbiter->nb_ba_1_instructions);
    program(w, conf.arbiter->ba_2_instructions, conf.arbiter->nb_ba_2_instructions);
    w.le16(conf.nb_messages);
    for (uint16_t i = 0; i < conf.nb_messages; ++i) {
        const FIP_USERMSG& m = conf.messages[i];
        w.record(527, [&](uint8_t* r) {
            put16(r + 0, m.source_identifier);
            put16(r + 2, m.destination_identifier);
            r[8] = m.source_segment;
            r[9] = m.destination_segment;
            r[522] = m.type;
        });
    }
    // This record occurs once, so no count precedes it.
    w.record(34, [&](uint8_t* r) {
        put16(r + 2, conf.speed);
        put16(r + 4, conf.t_slot);
        put16(r + 6, conf.turn_around);
        put16(r + 8, conf.silence);
        r[27] = conf.frame_type;
    });
    w.le16(conf.nb_variables);
    for (uint16_t i = 0; i < conf.nb_variables; ++i) {
        const FIP_USERVAR& v = conf.variables[i];
        // The offsets are positions in the file's record, not in FIP_USERVAR, so a change to the
        // structure must not shift them.
        w.record(566, [&](uint8_t* r) {
            put16(r + 0, v.identifier);
            put16(r + 512, v.pdu);
            put16(r + 514, v.length);
            put16(r + 516, v.msg_channel);
            r[556] = v.type;
            r[557] = v.refreshment_type;
            r[558] = v.promptitude_type;
            r[559] = v.messages_service;
            put16(r + 560, v.refreshment_period);
            put16(r + 562, v.promptitude_period);
        });
    }
    return w.contents();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_cnf_seeds DIR FILE.xml...\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (int i = 2; i < argc; ++i) {
        const varnex::UserConfPtr conf(xml_to_fipuserconf(argv[i]));
        if (!conf) {
            std::fprintf(stderr, "%s: not a station file\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> bytes = cnf_of(*conf);
        // The seed keeps the input's base name: a/net.xml gives DIR/net.cnf. Inputs with equal
        // base names in different directories share one seed, and the last one wins.
        const std::filesystem::path seed = dir / std::filesystem::path(argv[i]).stem().concat(".cnf");
        std::ofstream out(seed, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s: cannot write\n", seed.c_str());
            return 1;
        }
    }
    return 0;
}
