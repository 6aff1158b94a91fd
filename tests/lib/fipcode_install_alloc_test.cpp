// Every table of the image builder whose allocation fails gives 12 and
// leaves that table unbuilt; the test's calloc fails one request size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "fipcode_install_station.h"

#include "support/counting_allocator.h"

namespace {

using fiptest::fail_calloc_of_size;

using imagetest::Station;

// An arbiter with one program of 6 words (12 bytes) and a list of 2 (4 bytes).
void arbiter_station(Station& st)
{
    st.be_arbiter(10, 0, 0, 0);
    // SEND_ID_DAT takes three words and WAIT_TIME two, and one closing word makes six. The single
    // SEND_ID_DAT also reserves the two words of the list.
    st.set_program(1, {"SEND_ID_DAT(1)", "WAIT_TIME(2)"});
}

// One table and the size of the request that must fail. Where one step builds several tables, as
// CREATE_MESSAGING_FIFOS does, only the byte count selects which of them fails.
struct AllocCase {
    const char* table;
    size_t bytes;
    uint32_t (*step)(VARNEX_SESSION*);
    // Runs after the failed step. The last two cases read through ba_application_prog, so they
    // need the program holder to have been allocated before the buffer that fails.
    std::function<const void*(const FIPCODE_CONF&)> built;
};

}  // namespace

TEST(ImageAllocation, FailedAllocationOfEachTableGives12)
{
    using Create = uint32_t (*)(VARNEX_SESSION*);
    // A case runs the steps listed before its own, so this order must put each step after those
    // whose results it needs.
    const Create order[] = {CREATE_NETWORK_CONF,
                            CREATE_FRAME_DESCRIPTOR_TABLE,
                            CREATE_VARIABLE_DESCRIPTOR_TABLE,
                            CREATE_MESSAGING_SEGMENT_TABLE,
                            CREATE_MESSAGING_FIFOS,
                            CREATE_TESTP_ANTIDUPLICATION_TABLE,
                            CREATE_BA_FIFOS,
                            CREATE_BA_PROGS};
    // Tables are counted in 16-bit words, hence the factor 2. The sizes of program 1 and its list
    // depend on the texts in arbiter_station and must change with them.
    const AllocCase cases[] = {
        {"network block", 64 * 2, CREATE_NETWORK_CONF, [](const FIPCODE_CONF& c) { return c.network_conf; }},
        {"frame descriptors", 128 * 2, CREATE_FRAME_DESCRIPTOR_TABLE,
         [](const FIPCODE_CONF& c) { return c.frame_descritor_table; }},
        {"variable descriptors", 176 * 2, CREATE_VARIABLE_DESCRIPTOR_TABLE,
         [](const FIPCODE_CONF& c) { return c.variable_descriptor_table; }},
        {"segment table", 256 * 2, CREATE_MESSAGING_SEGMENT_TABLE,
         [](const FIPCODE_CONF& c) { return c.messaging_segment_table; }},
        {"reception FIFO", 120 * 2, CREATE_MESSAGING_FIFOS,
         [](const FIPCODE_CONF& c) { return c.messaging_fifo_reception; }},
        {"emission FIFOs", 9 * 120 * 2, CREATE_MESSAGING_FIFOS,
         [](const FIPCODE_CONF& c) { return c.messaging_fifo_emission; }},
        {"TESTP table", 512 * 2, CREATE_TESTP_ANTIDUPLICATION_TABLE,
         [](const FIPCODE_CONF& c) { return c.ba_testp_antidup; }},
        {"arbitrator FIFOs", 3 * 120 * 2, CREATE_BA_FIFOS, [](const FIPCODE_CONF& c) { return c.fifo_ba; }},
        {"program holder", sizeof(FIP_BA_APPLICATION_PROG), CREATE_BA_PROGS,
         [](const FIPCODE_CONF& c) { return c.ba_application_prog; }},
        {"program 1", 6 * 2, CREATE_BA_PROGS,
         [](const FIPCODE_CONF& c) { return c.ba_application_prog->ba_mac1_program; }},
        {"program 1 list", 2 * 2, CREATE_BA_PROGS,
         [](const FIPCODE_CONF& c) { return c.ba_application_prog->ba_mac1_antidup; }},
    };
    for (const AllocCase& k : cases) {
        SCOPED_TRACE(k.table);
        Station st;
        arbiter_station(st);
        for (Create step : order) {
            if (step == k.step)
                break;
            ASSERT_EQ(step(st.session()), 0u);
        }
        // Armed only after the earlier steps, so that a request of the same size in one of them
        // cannot fail instead.
        fail_calloc_of_size(k.bytes);
        const uint32_t status = k.step(st.session());
        // Disarmed before the checks and the next station, which may allocate too.
        fail_calloc_of_size(0);
        EXPECT_EQ(status, 12u);
        EXPECT_EQ(k.built(st.code()), nullptr);
        // Holds for the program and list cases as well: a program that was not completely built
        // gets no address.
        EXPECT_EQ(st.code().fip_prog_ba1_addr, 0u);
    }
}

TEST(ImageAllocation, NetworkBlockLoadWithoutDeviceRecord)
{
    Station st;
    ASSERT_EQ(CREATE_NETWORK_CONF(st.session()), 0u);
    // Cleared after the network block is built, so the load fails for want of the device record
    // and not of the block.
    clearFipDeviceConf(st.session());
    fail_calloc_of_size(sizeof(FIP_DEVICECONF));  // the device record cannot be created on demand
    const uint32_t status = LOAD_NETWORK_CONF(st.session());
    fail_calloc_of_size(0);
    EXPECT_EQ(status, 0x30005003u);
}
