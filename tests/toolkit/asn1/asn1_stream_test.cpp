// Streaming decoding: input in pieces, content delivered in pieces into the
// caller's buffer, pauses at signals and resumption after "more data" and
// "output full".
#include <string.h>

#include "r_asn1.h"
#include "r_error.h"
#include "r_item.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;

namespace {

// SEQUENCE { OCTET STRING }: signal after the header, deliver the string,
// signal again, then stop.
const uint32_t kProgram[] = {
    RA_MATCH_SEQ(), RA_SIGNAL(0x1000), RA_DOWN(1), RA_MATCH_PRIM(4), RA_CALL(R_ASN1_CB_DELIVER, 100, 1),
    RA_SIGNAL(0x1000), RA_UP(1), RA_STOP(), 0,
};

class Stream : public MemFixture {
protected:
    void SetUp() override
    {
        MemFixture::SetUp();
        list = r_item_list_new(mem);
        ASSERT_NE(nullptr, list);
        ctx = r_asn1_stream_new(mem);
        ASSERT_NE(nullptr, ctx);
        r_asn1_coder_set_node_cb(ctx, r_asn1_default_node_cb());
    }
    void TearDown() override
    {
        r_asn1_coder_free(ctx);
        r_item_list_free(list);
        MemFixture::TearDown();
    }
    // Offers the caller's buffer of the given size for delivered content.
    void offer(unsigned char *buf, int size)
    {
        ASSERT_EQ(0, r_item_list_add(list, 1, 16, 0, buf, 0, R_ITEM_REPLACE));
        ASSERT_EQ(0, r_item_list_add(list, 1, 17, 0, nullptr, size, R_ITEM_REPLACE));
    }
    int delivered()
    {
        R_ITEM_RECORD *rec = nullptr;
        return r_item_list_find(list, 1, 16, nullptr, &rec, 0) == 0 ? rec->len : -1;
    }
    uint32_t take_flags()
    {
        uint32_t flags = 0;
        r_asn1_coder_toggle_flags(ctx, &flags, 0);
        const uint32_t signals = flags & 0x7000;
        r_asn1_coder_toggle_flags(ctx, nullptr, signals);
        return signals;
    }
    R_ITEM_LIST *list = nullptr;
    R_ASN1_CODER *ctx = nullptr;
};

TEST_F(Stream, PiecesInContentOut)
{
    Bytes in = hex("300a 0408 0102030405060708");
    unsigned char buf[16];
    offer(buf, 5);
    const uint32_t *program = kProgram;
    size_t consumed = 0;
    // the element arrives three bytes at a time; nothing runs before it is whole
    size_t pos = 0;
    int st = R_ERROR_IO;
    while (st == R_ERROR_IO) {
        ASSERT_LT(pos, in.size());
        const size_t n = in.size() - pos < 3 ? in.size() - pos : 3;
        st = r_asn1_stream_decode(&ctx, program, list, in.data() + pos, n, &consumed, mem);
        program = nullptr;
        EXPECT_EQ(n, consumed);
        pos += n;
    }
    EXPECT_EQ(in.size(), pos);
    // the run paused at the first signal
    ASSERT_EQ(0, st);
    EXPECT_EQ(0x1000u, take_flags());
    EXPECT_FALSE(r_asn1_coder_finished(ctx));
    // five bytes fit, the rest waits for the next buffer
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_asn1_stream_decode(&ctx, nullptr, list, nullptr, 0, &consumed, mem));
    EXPECT_EQ(5, delivered());
    EXPECT_EQ("0102030405", to_hex(buf, 5));
    offer(buf, 5);
    EXPECT_EQ(0, r_asn1_stream_decode(&ctx, nullptr, list, nullptr, 0, &consumed, mem));
    EXPECT_EQ(3, delivered());
    EXPECT_EQ("060708", to_hex(buf, 3));
    EXPECT_EQ(0x1000u, take_flags());
    EXPECT_FALSE(r_asn1_coder_finished(ctx));
    EXPECT_EQ(0, r_asn1_stream_decode(&ctx, nullptr, list, nullptr, 0, &consumed, mem));
    EXPECT_TRUE(r_asn1_coder_finished(ctx));
    EXPECT_EQ(0u, take_flags());
    // a finished program stays on its stop
    EXPECT_EQ(0, r_asn1_stream_decode(&ctx, nullptr, list, nullptr, 0, &consumed, mem));
    EXPECT_TRUE(r_asn1_coder_finished(ctx));
}

TEST_F(Stream, IndefiniteLengthsByteByByte)
{
    Bytes in = hex("3080 2480 0402aabb 0401cc 0000 0000 ffff");
    unsigned char buf[8];
    offer(buf, sizeof buf);
    const uint32_t program[] = {RA_DOWN(1), RA_MATCH(0, 4, 0x20, 0x20), RA_DOWN(1),
                                RA_CALL(R_ASN1_CB_DELIVER, 100, 1), RA_NEXT(1),
                                RA_CALL(R_ASN1_CB_DELIVER, 100, 1), RA_STOP(), 0};
    size_t consumed = 0, pos = 0;
    int st = r_asn1_stream_decode(&ctx, program, list, in.data(), 1, &consumed, mem);
    pos += consumed;
    while (st == R_ERROR_IO && pos < in.size()) {
        st = r_asn1_stream_decode(&ctx, nullptr, list, in.data() + pos, 1, &consumed, mem);
        pos += consumed;
    }
    ASSERT_EQ(0, st);
    // the two bytes after the element were not taken
    EXPECT_EQ(in.size() - 2, pos);
    EXPECT_EQ(3, delivered());
    EXPECT_EQ("aabbcc", to_hex(buf, 3));
    EXPECT_TRUE(r_asn1_coder_finished(ctx));

    // the next element after a clear
    r_asn1_stream_clear(ctx);
    offer(buf, sizeof buf);
    Bytes second = hex("3080 2480 040101 040102 0000 0000");
    ASSERT_EQ(0, r_asn1_stream_decode(&ctx, program, list, second.data(), second.size(), &consumed, mem));
    EXPECT_EQ(second.size(), consumed);
    EXPECT_EQ("0102", to_hex(buf, (size_t)delivered()));
}

TEST_F(Stream, MalformedInputFails)
{
    for (const char *text : {"0480", "0000", "1f80808080800100"}) {
        SCOPED_TRACE(text);
        r_asn1_stream_clear(ctx);
        Bytes in = hex(text);
        size_t consumed = 0;
        EXPECT_EQ(R_ERROR_FAILED, r_asn1_stream_decode(&ctx, kProgram, list, in.data(), in.size(), &consumed, mem));
    }
    // a mismatch in the program is a failure of the run
    r_asn1_stream_clear(ctx);
    Bytes set = hex("3100");
    size_t consumed = 0;
    EXPECT_EQ(R_ERROR_FAILED, r_asn1_stream_decode(&ctx, kProgram, list, set.data(), set.size(), &consumed, mem));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_asn1_stream_decode(&ctx, kProgram, list, nullptr, 3, &consumed, mem));
}

// Without a context in the holder a temporary one runs the whole element;
// without the caller's buffer the content becomes the named item at once.
TEST_F(Stream, TemporaryContextAndWholeContent)
{
    Bytes in = hex("3004 0402cafe");
    R_ASN1_CODER *none = nullptr;
    size_t consumed = 0;
    const uint32_t program[] = {RA_DOWN(1), RA_CALL(R_ASN1_CB_DELIVER, 100, 1), RA_STOP(), 0};
    ASSERT_EQ(0, r_asn1_stream_decode(&none, program, list, in.data(), in.size(), &consumed, mem));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(in.size(), consumed);
    R_ITEM item = {0, nullptr};
    ASSERT_EQ(0, r_item_list_get_item(list, 100, 1, nullptr, &item, 0));
    EXPECT_EQ("cafe", to_hex(item.data, item.len));
    // incomplete input in a temporary context only asks for more
    EXPECT_EQ(R_ERROR_IO, r_asn1_stream_decode(nullptr, program, list, in.data(), 3, &consumed, mem));
}

}  // namespace
