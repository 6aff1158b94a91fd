// Small station configurations built by hand for the FIPCODE image tests.
// The records are calloc'd: the handle frees them with free.
#ifndef TESTS_LIB_FIPCODE_INSTALL_STATION_H
#define TESTS_LIB_FIPCODE_INSTALL_STATION_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "FipCodeInstall.h"
#include "VarnexMemMng.h"
#include "varnex.h"

namespace imagetest {

template <typename T> T* zeroed(size_t count = 1)
{
    // Zero bytes give null pointers and zero counts, so a record starts out as an empty
    // configuration.
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

class Station {
public:
    // A station that is not the arbiter, subscriber number 5, 1 Mbit/s.
    Station()
        : session_(createVarnexSession())
    {
        // The arbiter record exists from the start, but is_arbiter stays 0 until be_arbiter is
        // called, so arbiter() can be used on every station.
        auto* user = zeroed<FIP_USERCONF>();
        user->this_station = zeroed<FIP_STATION>();
        user->this_station->subscriber_number = 5;
        user->arbiter = zeroed<FIP_ARBITER>();
        user->speed = 1;
        // The session owns the records from here on. A test that frees one of them must set its
        // pointer to null, or clearVarnexSession would free it again.
        setFipUserConf(session_, user);
    }
    ~Station() { clearVarnexSession(session_); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    VARNEX_SESSION* session() const { return session_; }
    FIP_USERCONF& user() const { return *getFipUserConf(session_); }
    FIPCODE_CONF& code() const { return *getFipCodeConf(session_); }
    FIP_ARBITER& arbiter() const { return *user().arbiter; }

    void be_arbiter(uint8_t max_subscriber, uint8_t priority, uint8_t max_priority, uint8_t optimization)
    {
        // This changes the configuration alone. Tables built earlier keep their old contents until
        // CREATE_NETWORK_CONF runs again.
        user().is_arbiter = 1;
        arbiter().ba_max_subscriber_number = max_subscriber;
        arbiter().ba_priority = priority;
        arbiter().ba_max_priority = max_priority;
        arbiter().ba_optimization = optimization;
    }

    FIP_USERVAR& add_variable(uint16_t identifier, uint8_t type, uint8_t refreshment, uint16_t length,
                              uint16_t pdu = 0x40)
    {
        FIP_USERCONF& u = user();
        // The array may move when it grows, so a reference returned by an earlier add_variable
        // call must not be used after the next one.
        u.variables = grow(u.variables, u.nb_variables);
        FIP_USERVAR& v = u.variables[u.nb_variables++];
        v.identifier = identifier;
        v.type = type;
        v.refreshment_type = refreshment;
        v.length = length;
        v.pdu = pdu;
        // 0xFFFF stands for no message channel. The zero left by grow would mean channel 0 and
        // would request its emission FIFO.
        v.msg_channel = 0xFFFF;
        return v;
    }

    FIP_USERMSG& add_message(uint8_t type, uint8_t channel, uint16_t source, uint8_t destination_segment)
    {
        FIP_USERCONF& u = user();
        // As with variables, growing may move the array and end the life of references returned
        // earlier.
        u.messages = grow(u.messages, u.nb_messages);
        FIP_USERMSG& m = u.messages[u.nb_messages++];
        m.type = type;
        m.channel = channel;
        m.source_identifier = source;
        m.destination_segment = destination_segment;
        return m;
    }

    // Replaces instruction list 1 or 2; a text of 20 characters fills its
    // record with no terminating NUL.
    void set_program(int number, const std::vector<std::string>& texts)
    {
        // An empty program still gets one zeroed record, so the list pointer does not depend on
        // what calloc does with a count of 0. The stored count stays 0.
        auto* list = zeroed<FIP_BA_INSTRUCTION>(texts.empty() ? 1 : texts.size());
        for (size_t i = 0; i < texts.size(); ++i)
            std::memcpy(list[i], texts[i].data(), std::min(texts[i].size(), sizeof(FIP_BA_INSTRUCTION)));
        FIP_ARBITER& a = arbiter();
        if (number == 1) {
            // The old list is released first, so a test can set a program again on the same
            // station.
            std::free(a.ba_1_instructions);
            a.ba_1_instructions = list;
            a.nb_ba_1_instructions = static_cast<uint16_t>(texts.size());
        } else {
            std::free(a.ba_2_instructions);
            a.ba_2_instructions = list;
            a.nb_ba_2_instructions = static_cast<uint16_t>(texts.size());
        }
    }

    // Stage 1 to 3 tables, without writing anything.
    uint32_t create_all() const
    {
        using Create = uint32_t (*)(VARNEX_SESSION*);
        // CREATE_NETWORK_CONF must come first: it computes the sizes and addresses, and the frame,
        // variable, FIFO and program builders answer 0x30005001 without it.
        std::vector<Create> steps = {CREATE_NETWORK_CONF, CREATE_FRAME_DESCRIPTOR_TABLE,
                                     CREATE_VARIABLE_DESCRIPTOR_TABLE, CREATE_MESSAGING_SEGMENT_TABLE,
                                     CREATE_MESSAGING_FIFOS};
        // A station that is not the arbiter skips these steps, so its arbitrator table pointers
        // stay null.
        if (user().is_arbiter != 0)
            steps.insert(steps.end(), {CREATE_TESTP_ANTIDUPLICATION_TABLE, CREATE_BA_FIFOS, CREATE_BA_PROGS});
        for (Create step : steps) {
            // The first failing step ends the run and its code is returned; tables built before it
            // stay in place.
            const uint32_t status = step(session_);
            if (status != 0)
                return status;
        }
        return 0;
    }

private:
    template <typename T> static T* grow(T* array, size_t count)
    {
        // With a null array realloc acts as malloc, so the first record needs no special case.
        auto* bigger = static_cast<T*>(std::realloc(array, (count + 1) * sizeof(T)));
        // realloc leaves the added record undefined, so it is cleared before the caller sets a few
        // of its fields.
        std::memset(static_cast<void*>(bigger + count), 0, sizeof(T));
        return bigger;
    }

    VARNEX_SESSION* session_;
};

// Large stations: n produced variables of 126 bytes from identifier `first`;
// n messages sent on channels 1 to 8 in turn; an arbiter running `program`
// as both macrocycle programs.
inline void add_produced(Station& st, uint32_t n, uint16_t first = 0x0100)
{
    for (uint32_t i = 0; i < n; ++i)
        st.add_variable(static_cast<uint16_t>(first + i), 0, 0, 126);
}

inline void add_sent_on_every_channel(Station& st, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        st.add_message(1, static_cast<uint8_t>(1 + i % 8), static_cast<uint16_t>(0x8000 + i), 0);
}

inline void arbiter_running(Station& st, const std::vector<std::string>& program)
{
    st.be_arbiter(255, 255, 255, 3);
    st.set_program(1, program);
    st.set_program(2, program);
}

// n SEND_ID_DAT instructions of the identifiers 0 to n - 1.
inline std::vector<std::string> distinct_send_id_dat(uint32_t n)
{
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < n; ++i)
        texts.push_back("SEND_ID_DAT(" + std::to_string(i) + ")");
    return texts;
}

inline std::vector<uint16_t> words(const uint16_t* table, size_t first, size_t count)
{
    return std::vector<uint16_t>(table + first, table + first + count);
}

// A 16-word descriptor with the given words set, the others 0.
inline std::vector<uint16_t> descriptor(std::initializer_list<std::pair<const int, uint16_t>> set)
{
    std::vector<uint16_t> d(16, 0);
    for (const auto& entry : set)
        d[static_cast<size_t>(entry.first)] = entry.second;
    return d;
}

inline std::vector<uint16_t> descriptor_of(const uint16_t* table, size_t index)
{
    // Descriptors take 16 words each, so index 3 covers words 48 to 63.
    return words(table, 16 * index, 16);
}

// A frame descriptor.
inline std::vector<uint16_t> frame(uint16_t identifier, uint16_t type, uint16_t pointer, uint16_t period = 0,
                                   uint16_t channel = 0)
{
    // Word numbers inside a frame descriptor: 0 identifier, 1 type, 2 pointer, 6 period, 8
    // channel.
    return descriptor({{0, identifier}, {1, type}, {2, pointer}, {6, period}, {8, channel}});
}

// Reception FIFO at `offset`: 30 blocks of 4 words, 133-word buffers from `buffer`.
inline std::vector<uint16_t> reception_fifo(uint16_t offset, uint32_t buffer)
{
    std::vector<uint16_t> w;
    for (uint32_t k = 0; k < 30; ++k) {
        // Buffers are packed without page alignment. The address is split into a 1024-word block
        // number and a 10-bit offset: 0x7085 becomes 28 and 133.
        const uint32_t address = buffer + 133 * k;
        w.insert(
            w.end(),
            {0, uint16_t(address >> 10), uint16_t(address & 0x3FF), uint16_t(k == 29 ? offset : offset + 4 * (k + 1))});
    }
    return w;
}

// Emission FIFO of channel c at `offset`: 24 blocks of 5 words.
inline std::vector<uint16_t> emission_fifo(uint16_t c, uint16_t offset, uint32_t buffer)
{
    std::vector<uint16_t> w;
    for (uint32_t j = 0; j < 24; ++j) {
        // Word 3 of a block carries the channel in the high byte and the buffer number in the low
        // byte, 0x317 for buffer 23 of channel 3. Word 4 links to the next block, and block 23
        // links back to the first.
        const uint32_t address = buffer + 133 * j;
        w.insert(w.end(),
                 {0, uint16_t(address >> 10), uint16_t(address & 0x3FF), uint16_t((c << 8) + j),
                  uint16_t(j == 23 ? offset : offset + 5 * (j + 1))});
    }
    return w;
}

}  // namespace imagetest

#endif  // TESTS_LIB_FIPCODE_INSTALL_STATION_H
