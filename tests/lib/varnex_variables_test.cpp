// Variables by identifier and key on a loaded station, with the chip's
// answers scripted where the idle station has no value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "VarnexMemMng.h"
#include "station_session.h"
#include "varnex.h"

namespace {

class VarnexVariables : public StationSession {
protected:
    void SetUp() override
    {
        StationSession::SetUp();
        // The example is loaded only if the base set-up succeeded, since a fatal failure there
        // does not stop this function.
        if (!HasFatalFailure())
            load_example("sta0_worldfip_1M.xml");
    }
    // Points straight into the session's copy of the variable, so it shows later changes. The
    // identifier must belong to the loaded station, as the lookup result is not checked.
    const uint8_t* image(uint16_t identifier) { return varnex_get_var_ctx_ptr_by_id(session, identifier)->value; }
};

TEST_F(VarnexVariables, WriteByIdentifierUpdatesTheImageByKeyDoesNot)
{
    // The buffer is a full 126 bytes, although only the variable's 8 are compared below. Counting
    // from 1 keeps zeros out of those bytes, so they cannot be mistaken for an image that was
    // never written.
    uint8_t value[126];
    for (int i = 0; i < 126; ++i)
        value[i] = uint8_t(i + 1);
    ASSERT_EQ(varnex_write_var_by_id(session, 0x8426, value), 0u);
    const uint16_t k = key(0x8426, 0);
    EXPECT_EQ(sim.ok("fipcode var_writes " + std::to_string(k)), "1");
    EXPECT_EQ(std::memcmp(image(0x8426), value, 8), 0);

    uint8_t other[126] = {};
    other[0] = 0x77;
    ASSERT_EQ(varnex_write_var_by_key(session, k, other), 0u);
    EXPECT_EQ(sim.ok("fipcode var_writes " + std::to_string(k)), "2");
    // Still the 1 from the write by identifier, although the chip has already taken the 0x77.
    EXPECT_EQ(image(0x8426)[0], 1);  // unchanged by the by-key form

    // A variable this station only consumes has no produced descriptor.
    EXPECT_EQ(varnex_write_var_by_id(session, 0x8427, value), 0x30005006u);
    // Without a session the call fails earlier and with another code than for a variable of the
    // wrong direction.
    EXPECT_EQ(varnex_write_var_by_id(nullptr, 0x8426, value), 0x30004009u);
}

TEST_F(VarnexVariables, ReadDecodesStatusPromptnessAndImage)
{
    // Consumed 0x8427: 8 bytes with refreshment and promptitude; status bit 5 = prompt.
    sim.ok("fipcode script r_var 0x20 0x40 0x08 1 2 3 4 5 6 7 0x05");
    FIP_VARVALUE out;
    // The 0xAA pattern reveals what the read fills in, including the zero it puts after the last
    // data byte.
    std::memset(&out, 0xAA, sizeof out);
    uint8_t prompt = 9, refreshed = 9;
    ASSERT_EQ(varnex_read_var_by_id(session, 0x8427, &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.pdu, 0x40);
    // The chip reports a length of 8, which includes the trailing status byte 0x05. That byte goes
    // to out.status, leaving 7 data bytes.
    EXPECT_EQ(out.length, 7);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 0};
    EXPECT_EQ(std::memcmp(out.data, data, 8), 0);
    EXPECT_EQ(out.status, 0x05);
    EXPECT_EQ(prompt, 1);
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(std::memcmp(image(0x8427), data, 8), 0);

    // An error status leaves the image alone.
    sim.ok("fipcode clear");
    // With the script cleared the station has no value to give. Both flags were 1 from the
    // previous read, so the zeros below show that a failed read resets them.
    EXPECT_EQ(varnex_read_var_by_id(session, 0x8427, &out, &prompt, &refreshed), 0x60000000u);
    EXPECT_EQ(prompt, 0);
    EXPECT_EQ(refreshed, 0);
    EXPECT_EQ(std::memcmp(image(0x8427), data, 8), 0);
    EXPECT_EQ(varnex_read_var_by_id(session, 0x8426, &out, &prompt, &refreshed), 0x30005006u);
}

TEST_F(VarnexVariables, EventDefinitionWritesTheDescriptorWord)
{
    // 0x0300 is refused as an event word before the session is looked at. With a valid word, a
    // null session gives 0x30004009 instead, as the unloaded test checks.
    EXPECT_EQ(varnex_def_var_event_by_id(nullptr, 0x8426, 0x0300), 0x30008006u);
    EXPECT_EQ(varnex_def_var_event_by_id(session, 0x8427, 0x0000), 0x30005006u);
    ASSERT_EQ(varnex_def_var_event_by_id(session, 0x8426, 0x8100), 0u);
    const uint16_t* nc = session->fipcode_conf->network_conf;
    // network_conf[1] counts blocks of 1024, descriptors are 16 apart, and the event word is at
    // offset 8. For key 3 the address is the base plus 48 + 8 = 56.
    const uint32_t address = uint32_t(nc[1]) * 1024 + 16u * key(0x8426, 0) + 8;
    std::istringstream in(sim.ok("fipcode peek " + std::to_string(address)));
    std::string word;
    in >> word;
    EXPECT_EQ(std::stoul(word, nullptr, 16), 0x8100u);
}

TEST_F(VarnexVariables, AperiodicRequestsAndPresentList)
{
    sim.ok("fipcode reset_counters");
    EXPECT_EQ(varnex_send_aper_by_id(session, 0x8322, 1), 0u);
    EXPECT_EQ(varnex_send_aper_by_id(session, 0x8322, 2), 0u);
    EXPECT_EQ(sim.ok("fipcode count send_aper"), "2");
    EXPECT_EQ(varnex_send_aper_by_id(session, 0x8427, 1), 0x30005006u);
    EXPECT_EQ(varnex_purge_aper(session, 1), 0u);
    uint8_t list[70];
    // The pattern shows that the list is left untouched when the call returns 0 without asking the
    // chip.
    std::memset(list, 0x5A, sizeof list);
    EXPECT_EQ(varnex_read_lstpresent(session, list), 0u);  // no redundancy: nothing sent
    EXPECT_EQ(list[0], 0x5A);
    EXPECT_EQ(sim.ok("fipcode count r_lpresent"), "0");
}

TEST_F(VarnexVariables, AperiodicPriorityPicksTheCommand)
{
    const uint16_t k = key(0x8322, 0);
    char expected_key[16];
    // The spaces on both sides make the search match the whole key field. The text takes 12
    // characters and its terminator, within the 16 available.
    std::snprintf(expected_key, sizeof expected_key, " key=0x%04x ", k);
    ASSERT_EQ(varnex_send_aper_by_id(session, 0x8322, 1), 0u);
    std::string last = sim.ok("fipcode last");
    // rfind with position 0 can match only at the start, so this tests for a prefix. Priorities 1
    // and 2 differ in the ucom value of the same command.
    EXPECT_EQ(last.rfind("send_aper ucom=0xc0 ", 0), 0u) << last;  // urgent
    EXPECT_NE(last.find(expected_key), std::string::npos) << last;
    ASSERT_EQ(varnex_send_aper_by_id(session, 0x8322, 2), 0u);
    last = sim.ok("fipcode last");
    EXPECT_EQ(last.rfind("send_aper ucom=0xc1 ", 0), 0u) << last;  // normal
}

TEST_F(VarnexVariables, PresentListReadOnlyWithRedundancy)
{
    uint16_t* nc = session->fipcode_conf->network_conf;
    nc[13] = 1;  // FIP_Redundancy
    uint8_t list[70];
    std::memset(list, 0x5A, sizeof list);
    EXPECT_EQ(varnex_read_lstpresent(session, list), 0u);
    // PDU type and length of the list, nobody heard yet
    EXPECT_EQ(list[0], 0x50);
    // The two header bytes and the 68 that follow fill the 70-byte list exactly.
    EXPECT_EQ(list[1], 68);
    const uint8_t zeros[68] = {};
    EXPECT_EQ(std::memcmp(list + 2, zeros, sizeof zeros), 0);
    // A null list is accepted, and the command is still sent: the count below is 2.
    EXPECT_EQ(varnex_read_lstpresent(session, nullptr), 0u);
    EXPECT_EQ(sim.ok("fipcode count r_lpresent"), "2");
    // Only non-fatal checks come before this, so the setting is put back even when one of them
    // fails.
    nc[13] = 0;
}

TEST_F(VarnexVariables, ReadByKeyLeavesTheImage)
{
    sim.ok("fipcode script r_var 0x00 0x40 0x08 1 2 3 4 5 6 7 0x05");
    FIP_VARVALUE out;
    uint8_t prompt = 0, refreshed = 0;
    // The 1 passed to key selects the consumed descriptor. The value reaches out, but the image
    // keeps the zeros it had after loading.
    ASSERT_EQ(varnex_read_var_by_key(session, key(0x8427, 1), &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.data[0], 1);
    const uint8_t zeros[8] = {};
    EXPECT_EQ(std::memcmp(image(0x8427), zeros, 8), 0);
}

TEST(VarnexVariablesUnloaded, ChecksInOrder)
{
    uint8_t buffer[126] = {};
    FIP_VARVALUE out;
    FIP_VARVALUE_TIME timed;
    uint8_t p = 0, r = 0;
    uint32_t u = 0;
    // A null session: no device record.
    EXPECT_EQ(varnex_write_var_by_id(nullptr, 1, buffer), 0x30004009u);
    EXPECT_EQ(varnex_read_var_by_id(nullptr, 1, &out, &p, &r), 0x30004009u);
    EXPECT_EQ(varnex_read_var_svf_by_id(nullptr, 1, &out, &p, &r), 0x30004009u);
    // The same variable stands in for four results because the call fails first and none of them
    // is examined.
    EXPECT_EQ(varnex_read_var_time_by_id(nullptr, 1, &timed, &u, &u, &u, &u, &p, &r), 0x30004009u);
    EXPECT_EQ(varnex_send_aper_by_id(nullptr, 1, 1), 0x30004009u);
    EXPECT_EQ(varnex_def_var_event_by_id(nullptr, 1, 0x0100), 0x30004009u);
    EXPECT_EQ(varnex_read_lstpresent(nullptr, buffer), 0x30004009u);
    EXPECT_EQ(varnex_purge_aper(nullptr, 1), 0x30004009u);
    // A handle without a loaded configuration.
    VARNEX_SESSION* h = createVarnexSession();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(varnex_write_var_by_id(h, 1, buffer), 0x30005005u);
    EXPECT_EQ(varnex_read_var_by_id(h, 1, &out, &p, &r), 0x30005005u);
    EXPECT_EQ(varnex_read_var_time_by_id(h, 1, &timed, &u, &u, &u, &u, &p, &r), 0x30005005u);
    EXPECT_EQ(varnex_send_aper_by_id(h, 1, 1), 0x30005005u);
    EXPECT_EQ(varnex_def_var_event_by_id(h, 1, 0x0100), 0x30005001u);
    // The order of checks shows here: 0x0101 is refused as a word even though no configuration is
    // loaded, whereas the valid 0x0100 above gets as far as the missing configuration.
    EXPECT_EQ(varnex_def_var_event_by_id(h, 1, 0x0101), 0x30008006u);
    EXPECT_EQ(varnex_read_lstpresent(h, buffer), 0x30005001u);
    // The test created this handle itself, without the fixture, so it has to release it.
    clearVarnexSession(h);
}

// A station that produces and consumes 0x0200 and consumes the time
// variable 0x0300.
class DualStation : public StationSession {
protected:
    void SetUp() override
    {
        StationSession::SetUp();
        if (HasFatalFailure())
            return;
        // Identifier 0x0200 appears twice, as Type 0 (produced) and Type 1 (consumed), which gives
        // it two descriptors. A lookup by identifier alone would be ambiguous here.
        load_text("<StationConfiguration><SubscriberNumber>3</SubscriberNumber><Speed>1</Speed>"
                  "<FrameType>WorldFIP</FrameType><Variables>"
                  "<Variable><Name>OUT_0200</Name><ID>0x0200</ID><PDU>0x40</PDU><Length>4</Length><Type>0</Type>"
                  "<Refreshment type=\"0\" period=\"0\"/><Promptitude type=\"0\" period=\"0\"/>"
                  "<AperiodicService requestEnabled=\"true\"/></Variable>"
                  "<Variable><Name>IN_0200</Name><ID>0x0200</ID><PDU>0x40</PDU><Length>4</Length><Type>1</Type>"
                  "<Refreshment type=\"0\" period=\"0\"/><Promptitude type=\"0\" period=\"0\"/></Variable>"
                  "<Variable><Name>TIMED</Name><ID>0x0300</ID><PDU>0x40</PDU><Length>10</Length><Type>1</Type>"
                  "<Refreshment type=\"2\" period=\"0\"/><Promptitude type=\"0\" period=\"0\"/></Variable>"
                  "</Variables></StationConfiguration>");
    }
    // Takes the first word of the reply, written in hexadecimal, as one 16-bit word of the chip's
    // memory.
    uint16_t word_at(uint32_t address)
    {
        std::istringstream in(sim.ok("fipcode peek " + std::to_string(address)));
        std::string word;
        in >> word;
        return uint16_t(std::stoul(word, nullptr, 16));
    }
};

TEST_F(DualStation, EachFunctionReachesTheDescriptorOfItsDirection)
{
    const uint16_t produced = key(0x0200, 0);
    const uint16_t consumed = key(0x0200, 1);
    // If the keys were equal, the comparisons below could not tell which descriptor a call had
    // used.
    EXPECT_NE(produced, consumed);

    uint8_t value[126] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(varnex_write_var_by_id(session, 0x0200, value), 0u);
    EXPECT_EQ(sim.ok("fipcode var_writes " + std::to_string(produced)), "1");
    ASSERT_EQ(varnex_send_aper_by_id(session, 0x0200, 2), 0u);
    EXPECT_EQ(last_key(), hex_key(produced));

    sim.ok("fipcode script r_var 0x00 0x40 4 9 8 7 6");
    FIP_VARVALUE out;
    uint8_t p = 0, r = 0;
    // The last command must now name the consumed key, though the same identifier led the write
    // and the aperiodic request to the produced one.
    ASSERT_EQ(varnex_read_var_by_id(session, 0x0200, &out, &p, &r), 0u);
    EXPECT_EQ(last_key(), hex_key(consumed));
    sim.ok("fipcode script r_var_svf 0x00 0x40 4 9 8 7 6");
    ASSERT_EQ(varnex_read_var_svf_by_id(session, 0x0200, &out, &p, &r), 0u);
    EXPECT_EQ(last_key(), hex_key(consumed));

    // Event definitions: emission events on the produced descriptor,
    // reception events on the consumed one; the word travels byte-swapped
    // and lands in the chip's order.
    const uint32_t base = uint32_t(session->fipcode_conf->network_conf[1]) * 1024;
    ASSERT_EQ(varnex_def_var_event_by_id(session, 0x0200, 0x0100), 0u);
    ASSERT_EQ(varnex_def_var_event_by_id(session, 0x0200, 0x8200), 0u);
    // Both words are checked after both definitions, so a second call that overwrote the first
    // one's descriptor would be caught.
    EXPECT_EQ(word_at(base + 16u * produced + 8), 0x0100);
    EXPECT_EQ(word_at(base + 16u * consumed + 8), 0x8200);
    ASSERT_EQ(varnex_def_var_event_by_id(session, 0x0300, 0x0200), 0u);
    EXPECT_EQ(word_at(base + 16u * key(0x0300, 1) + 8), 0x0200);
    // 0x8100 is an emission event, and 0x0300 has no produced descriptor to put it in.
    EXPECT_EQ(varnex_def_var_event_by_id(session, 0x0300, 0x8100), 0x30005006u);
}

TEST_F(DualStation, TimeReadCopiesTheValueWithoutStampIntoTheImage)
{
    FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(session, 0x0300);
    ASSERT_NE(ctx, nullptr);
    // Old content that is not zero, so that the zeros expected after the five data bytes must have
    // been written by the read.
    std::memset(ctx->value, 0xEE, 10);
    // Slot count 3, PDU 0x40, L 10: five data bytes, the stamp and the status.
    sim.ok("fipcode script r_var_time 0x00 3 0 0x40 10 1 2 3 4 5 0x12 0x34 0x56 0x78 0x05");
    FIP_VARVALUE_TIME out;
    uint32_t stamp = 0, frame = 0, slot = 0, total = 0;
    uint8_t p = 0, r = 0;
    ASSERT_EQ(varnex_read_var_time_by_id(session, 0x0300, &out, &stamp, &frame, &slot, &total, &p, &r), 0u);
    // Of the 10 bytes, 4 are the stamp and 1 is the status, which leaves 5 of data.
    EXPECT_EQ(out.length, 5);
    // The stamp bytes 12 34 56 78 are two 16-bit words with the low one first: 0x1234 below and
    // 0x5678 above.
    EXPECT_EQ(stamp, 0x56781234u);
    EXPECT_EQ(r, 1);
    const uint8_t image_after[10] = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ctx->value, image_after, sizeof image_after), 0);
    // A variable without time refreshment: the read fails, the image stays.
    sim.ok("fipcode script r_var_time 0x00 3 0 0x40 6 9 9 9 9 9 9");
    EXPECT_EQ(varnex_read_var_time_by_id(session, 0x0200, &out, &stamp, &frame, &slot, &total, &p, &r), 0x30004007u);
    EXPECT_EQ(std::memcmp(ctx->value, image_after, sizeof image_after), 0);
}

}  // namespace
