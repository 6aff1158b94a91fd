/*
 * Checks what create_fip_context builds from a user configuration: one runtime entry per
 * configured variable, message and tag, with the buffers each one needs. Apart from the null case,
 * the tests follow one order: fill a Config, give it to the session with setFipUserConf, build the
 * context, then attach it with setFipContext. The context's entries point back into the
 * configuration's arrays, so these must not grow or move once the context exists. Neither the
 * configuration nor the context is freed by the tests themselves; both are left to the session,
 * which is cleared at the end of scope.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "FipContext.h"
#include "VarnexMemMng.h"
#include "varnex.h"

namespace {

// A configuration owned by the test, freed through a handle.
struct Config {
    // Zeroed memory matters here: the counts start at 0 and the array pointers at null, so the
    // first realloc in each add function acts as a plain malloc.
    FIP_USERCONF* conf = static_cast<FIP_USERCONF*>(std::calloc(1, sizeof(FIP_USERCONF)));

    // The returned reference points into an array that the next add_variable may move, so set its
    // fields before adding another one. The same holds for add_message and add_tag.
    FIP_USERVAR& add_variable(uint16_t length)
    {
        conf->variables =
            static_cast<FIP_USERVAR*>(std::realloc(conf->variables, sizeof(FIP_USERVAR) * (conf->nb_variables + 1)));
        FIP_USERVAR& v = conf->variables[conf->nb_variables++];
        std::memset(&v, 0, sizeof v);
        v.length = length;
        return v;
    }
    FIP_USERMSG& add_message(uint8_t type)
    {
        conf->messages =
            static_cast<FIP_USERMSG*>(std::realloc(conf->messages, sizeof(FIP_USERMSG) * (conf->nb_messages + 1)));
        FIP_USERMSG& m = conf->messages[conf->nb_messages++];
        std::memset(&m, 0, sizeof m);
        m.type = type;
        return m;
    }
    FIP_USERTAG& add_tag(uint16_t type_id, uint16_t start, uint16_t stop)
    {
        conf->tags = static_cast<FIP_USERTAG*>(std::realloc(conf->tags, sizeof(FIP_USERTAG) * (conf->nb_tags + 1)));
        FIP_USERTAG& t = conf->tags[conf->nb_tags++];
        std::memset(&t, 0, sizeof t);
        t.type_id = type_id;
        t.start_bit = start;
        t.stop_bit = stop;
        return t;
    }
};

struct Session {
    VARNEX_SESSION* h = createVarnexSession();
    ~Session() { clearVarnexSession(h); }
};

TEST(FipContext, NullConfigurationGivesNull)
{
    Session s;
    EXPECT_EQ(create_fip_context(s.h, nullptr), nullptr);
}

TEST(FipContext, EmptyConfigurationHasNoArrays)
{
    Session s;
    Config c;
    setFipUserConf(s.h, c.conf);
    FIP_CONTEXT* ctx = create_fip_context(s.h, c.conf);
    ASSERT_NE(ctx, nullptr);
    setFipContext(s.h, ctx);
    EXPECT_EQ(ctx->nb_variables, 0);
    EXPECT_TRUE(ctx->variables == nullptr);
    EXPECT_EQ(ctx->nb_messages, 0);
    EXPECT_TRUE(ctx->messages == nullptr);
    EXPECT_EQ(ctx->nb_tags, 0);
    EXPECT_TRUE(ctx->tags == nullptr);
    // The braces copy the field into a temporary, so the macro binds no reference to the field
    // itself. They also refuse a narrowing conversion at compile time.
    EXPECT_EQ(uint32_t{ctx->irq_thread}, 0u);
    EXPECT_EQ(uint8_t{ctx->irq_running}, 0);
    EXPECT_TRUE(ctx->synchro_callback == nullptr);
    EXPECT_EQ(ctx->reception_dir[0], '\0');
}

TEST(FipContext, EntriesPointIntoTheConfiguration)
{
    Session s;
    Config c;
    c.add_variable(4).identifier = 0x8426;
    // A length of 0 still has to yield a non-null value pointer, which the loop below checks.
    c.add_variable(0).identifier = 0x8427;
    setFipUserConf(s.h, c.conf);
    FIP_CONTEXT* ctx = create_fip_context(s.h, c.conf);
    ASSERT_NE(ctx, nullptr);
    setFipContext(s.h, ctx);
    ASSERT_EQ(ctx->nb_variables, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ctx->variables[i].session == s.h);
        EXPECT_TRUE(ctx->variables[i].config == &c.conf->variables[i]);
        EXPECT_TRUE(ctx->variables[i].value != nullptr);
    }
    const uint8_t zero[4] = {};
    EXPECT_EQ(std::memcmp(ctx->variables[0].value, zero, 4), 0);
}

TEST(FipContext, FileTransferMessagesGetTheirState)
{
    Session s;
    Config c;
    c.add_message(0x00);
    c.add_message(0x01);
    c.add_message(0x80);
    // Holding this reference is fine because no further message is added after it.
    FIP_USERMSG& send = c.add_message(0x81);
    send.acknowledgment = 0;
    send.destination_identifier = 0x8427;
    send.destination_segment = 0x12;
    send.source_identifier = 0x8426;
    send.source_segment = 0x34;
    setFipUserConf(s.h, c.conf);
    FIP_CONTEXT* ctx = create_fip_context(s.h, c.conf);
    ASSERT_NE(ctx, nullptr);
    setFipContext(s.h, ctx);
    ASSERT_EQ(ctx->nb_messages, 4);
    EXPECT_TRUE(ctx->messages[0].file == nullptr);
    EXPECT_TRUE(ctx->messages[1].file == nullptr);
    ASSERT_TRUE(ctx->messages[2].file != nullptr);
    EXPECT_TRUE(ctx->messages[2].file->frame == nullptr);
    ASSERT_TRUE(ctx->messages[3].file != nullptr);
    ASSERT_TRUE(ctx->messages[3].file->frame != nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ctx->messages[i].length, 0);
        EXPECT_TRUE(ctx->messages[i].data != nullptr);
    }
    const auto* frame = reinterpret_cast<const uint8_t*>(ctx->messages[3].file->frame);
    // Ten header bytes: the destination identifier 0x8427 as 84 27, high byte first, then its
    // segment 12, then the source 84 26 and 34. The 256 data bytes behind them, up to 266, must be
    // zero.
    const uint8_t expected[10] = {0x00, 0x10, 0x00, 0x00, 0x84, 0x27, 0x12, 0x84, 0x26, 0x34};
    EXPECT_EQ(std::memcmp(frame, expected, sizeof expected), 0);
    for (int i = 10; i < 266; ++i)
        ASSERT_EQ(frame[i], 0) << i;
}

TEST(FipContext, TagValueSizes)
{
    struct Case {
        uint16_t type_id, start, stop;
        bool has_value;
    };
    // The odd ranges are deliberate: 0 to 6 is less than a whole byte, and 10 to 2 runs backwards,
    // yet both must give a value. Types 12 and 13 get none, but keep their entry and its config
    // pointer.
    const Case cases[] = {
        {TAG_TYPE_BOOL, 0, 0, true},
        {TAG_TYPE_INT16, 0, 15, true},
        {TAG_TYPE_FLOAT, 0, 31, true},
        {TAG_TYPE_DOUBLE, 0, 63, true},
        {TAG_TYPE_ASCII, 8, 39, true},
        {TAG_TYPE_ASCII, 0, 6, true},
        {TAG_TYPE_HEXA, 10, 2, true},
        {12, 0, 7, false},
        {13, 0, 7, false},
    };
    Session s;
    Config c;
    for (const Case& k : cases)
        c.add_tag(k.type_id, k.start, k.stop);
    setFipUserConf(s.h, c.conf);
    FIP_CONTEXT* ctx = create_fip_context(s.h, c.conf);
    ASSERT_NE(ctx, nullptr);
    setFipContext(s.h, ctx);
    ASSERT_EQ(ctx->nb_tags, sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_TRUE(ctx->tags[i].config == &c.conf->tags[i]);
        EXPECT_EQ(ctx->tags[i].value != nullptr, cases[i].has_value) << "tag " << i;
    }
}

TEST(FipContext, ClearDetachesTheContext)
{
    Session s;
    Config c;
    c.add_variable(8);
    // Type 0x81 brings both a file state and a frame, so the clearing goes through the nested
    // buffers too.
    c.add_message(0x81);
    c.add_tag(TAG_TYPE_UINT32, 0, 31);
    setFipUserConf(s.h, c.conf);
    setFipContext(s.h, create_fip_context(s.h, c.conf));
    ASSERT_NE(getFipContext(s.h), nullptr);
    clearFipContext(s.h);
    EXPECT_EQ(getFipContext(s.h), nullptr);
    clearFipContext(s.h);  // nothing left: no effect
}

// Room of a heap buffer: at least what was asked, exactly that under the
// address sanitizer.
size_t room(const void* p)
{
    return malloc_usable_size(const_cast<void*>(p));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactRoom = true;
#else
constexpr bool kExactRoom = false;
#endif

// The ASSERT leaves this helper alone; the calling test goes on with its next buffer. Outside the
// address sanitizer the allocator may round a block up, hence the weaker comparison.
void expect_room(const void* p, size_t bytes, const char* what)
{
    ASSERT_NE(p, nullptr) << what;
    if (kExactRoom)
        EXPECT_EQ(room(p), bytes) << what;
    else
        EXPECT_GE(room(p), bytes) << what;
}

TEST(FipContext, BufferSizes)
{
    Session s;
    Config c;
    c.add_variable(126);
    c.add_message(0x81);
    c.add_tag(TAG_TYPE_ASCII, 8, 39);
    c.add_tag(TAG_TYPE_HEXA, 0, 23);
    c.add_tag(TAG_TYPE_UINT16, 0, 15);
    c.add_tag(TAG_TYPE_INT32, 0, 31);
    c.add_tag(TAG_TYPE_UINT64, 0, 63);
    c.add_tag(TAG_TYPE_DOUBLE, 0, 63);
    c.add_tag(TAG_TYPE_INT8, 0, 7);
    setFipUserConf(s.h, c.conf);
    FIP_CONTEXT* ctx = create_fip_context(s.h, c.conf);
    ASSERT_NE(ctx, nullptr);
    setFipContext(s.h, ctx);
    expect_room(ctx->variables[0].value, 126, "variable value");
    expect_room(ctx->messages[0].data, 256, "message data");
    expect_room(ctx->messages[0].file, sizeof(FIP_FILE_CTX), "file state");
    expect_room(ctx->messages[0].file->frame, 266, "emission frame");
    // In the order of the add_tag calls. The first two come from the bit range, (39 - 8 + 1) / 8 =
    // 4 and (23 - 0 + 1) / 8 = 3; the others match the width of their type.
    const size_t tag_sizes[] = {4, 3, 2, 4, 8, 8, 1};
    for (size_t i = 0; i < sizeof tag_sizes / sizeof tag_sizes[0]; ++i)
        expect_room(ctx->tags[i].value, tag_sizes[i], "tag value");
}

}  // namespace
