// Streaming decoding: input in pieces, content delivered in pieces into the
// caller's buffer, pauses at signals and resumption after "more data" and
// "output full".
#include <string.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;

namespace {

// SEQUENCE { OCTET STRING }: signal after the header, deliver the string,
// signal again, then stop.
const uint32_t kProgram[] = {
    RA_MATCH_SEQ(),
    RA_SIGNAL(0x1000),
    RA_DOWN(1),
    RA_MATCH_PRIM(4),
    RA_CALL(R_ASN1_CB_DELIVER, 100, 1),
    RA_SIGNAL(0x1000),
    RA_UP(1),
    RA_STOP(),
    0,
};

class Stream : public MemFixture {
protected:
    void SetUp() override {
        MemFixture::SetUp();
        list = r_item_list_new(mem);
        ASSERT_NE(nullptr, list);
        ctx = r_asn1_stream_new(mem);
        ASSERT_NE(nullptr, ctx);
        r_asn1_coder_set_node_cb(ctx, r_asn1_default_node_cb());
    }
    void TearDown() override {
        r_asn1_coder_free(ctx);
        r_item_list_free(list);
        MemFixture::TearDown();
    }
    // Offers the caller's buffer of the given size for delivered content.
    void offer(unsigned char* buf, int size) {
        ASSERT_EQ(0, r_item_list_add(list, 1, 16, 0, buf, 0, R_ITEM_REPLACE));
        ASSERT_EQ(0, r_item_list_add(list, 1, 17, 0, nullptr, size, R_ITEM_REPLACE));
    }
    int delivered() {
        R_ITEM_RECORD* rec = nullptr;
        return r_item_list_find(list, 1, 16, nullptr, &rec, 0) == 0 ? rec->len : -1;
    }
    uint32_t take_flags() {
        uint32_t flags = 0;
        r_asn1_coder_toggle_flags(ctx, &flags, 0);
        const uint32_t signals = flags & 0x7000;
        r_asn1_coder_toggle_flags(ctx, nullptr, signals);
        return signals;
    }
    R_ITEM_LIST* list = nullptr;
    R_ASN1_CODER* ctx = nullptr;
};

TEST_F(Stream, PiecesInContentOut) {
    Bytes in = hex("300a 0408 0102030405060708");
    unsigned char buf[16];
    offer(buf, 5);
    const uint32_t* program = kProgram;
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

TEST_F(Stream, IndefiniteLengthsByteByByte) {
    Bytes in = hex("3080 2480 0402aabb 0401cc 0000 0000 ffff");
    unsigned char buf[8];
    offer(buf, sizeof buf);
    const uint32_t program[] = {
        RA_DOWN(1), RA_MATCH(0, 4, 0x20, 0x20),         RA_DOWN(1), RA_CALL(R_ASN1_CB_DELIVER, 100, 1),
        RA_NEXT(1), RA_CALL(R_ASN1_CB_DELIVER, 100, 1), RA_STOP(),  0};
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

TEST_F(Stream, MalformedInputFails) {
    for (const char* text : {"0480", "0000", "1f80808080800100"}) {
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
TEST_F(Stream, TemporaryContextAndWholeContent) {
    Bytes in = hex("3004 0402cafe");
    R_ASN1_CODER* none = nullptr;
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

namespace {

// SEQUENCE { OID (100, 1), [0] { the stream input as it comes } }, with
// indefinite lengths (form 0x22) or definite ones (0x20).
#define STREAM_PROGRAM(form)                                                                                       \
    {                                                                                                              \
        RA_B_EMPTY(0, 16, (form)), RA_MODE_CHILD(0), RA_B_ITEM(6, 100, 1), RA_SIGNAL(0x1000), RA_B_CTX(0, (form)), \
            RA_MODE_CHILD(0), RA_B_EMPTY(0, 4, 0), RA_B_STREAM_PRE(100, 2), RA_SIGNAL(0x1000), RA_STOP(), 0        \
    }
const uint32_t kIndefiniteOut[] = STREAM_PROGRAM(0x22);
const uint32_t kDefiniteOut[] = STREAM_PROGRAM(0x20);
#undef STREAM_PROGRAM

class StreamOut : public Stream {
protected:
    void SetUp() override {
        Stream::SetUp();
        Bytes oid = hex("2a03");
        ASSERT_EQ(0, r_item_list_add(list, 100, 1, 0, oid.data(), (int)oid.size(), R_ITEM_COPY));
    }
    // One call; the bytes written are appended to all.
    int step(const uint32_t* program, const char* piece_hex, size_t size = 64) {
        if (piece_hex != nullptr) {
            piece = hex(piece_hex);
            EXPECT_EQ(0, r_item_list_add(list, 1, 16, 0, piece.data(), (int)piece.size(), R_ITEM_REPLACE));
        }
        Bytes out(size);
        size_t len = 0;
        int st = r_asn1_stream_encode(&ctx, program, list, out.data(), &len, out.size(), mem);
        all.insert(all.end(), out.begin(), out.begin() + (long)len);
        return st;
    }
    bool piece_taken() {
        R_ITEM_RECORD* rec = nullptr;
        return r_item_list_find(list, 1, 16, nullptr, &rec, 0) == 0 && rec->len == 0;
    }
    Bytes piece, all;
};

TEST_F(StreamOut, IndefiniteElementsGoOutAsTheyGrow) {
    EXPECT_EQ(R_ERROR_IO, step(kIndefiniteOut, nullptr));
    EXPECT_EQ("3080 06022a03", to_hex(all).insert(4, " "));
    EXPECT_EQ(0x1000u, take_flags());
    EXPECT_EQ(R_ERROR_IO, step(nullptr, "0403"));
    EXPECT_TRUE(piece_taken());
    EXPECT_EQ(R_ERROR_IO, step(nullptr, "616263"));
    EXPECT_TRUE(piece_taken());
    EXPECT_EQ("308006022a03a0800403616263", to_hex(all));
    // the end of the input: an empty piece; the program pauses right
    // before its stop, so everything is closed
    EXPECT_EQ(0, step(nullptr, ""));
    EXPECT_EQ(0x1000u, take_flags());
    EXPECT_TRUE(r_asn1_coder_finished(ctx));
    EXPECT_EQ("308006022a03a080040361626300000000", to_hex(all));
    EXPECT_EQ(0, step(nullptr, nullptr));
    EXPECT_EQ("308006022a03a080040361626300000000", to_hex(all));
}

TEST_F(StreamOut, DefiniteElementsWaitAndDrainThroughASmallOutput) {
    EXPECT_EQ(R_ERROR_IO, step(kDefiniteOut, nullptr));
    EXPECT_TRUE(all.empty());
    take_flags();
    EXPECT_EQ(R_ERROR_IO, step(nullptr, "0403"));
    EXPECT_EQ(R_ERROR_IO, step(nullptr, "616263"));
    EXPECT_TRUE(all.empty());  // held back, not lost
    // at the end everything goes out, four bytes at a time, the later
    // calls without running the program
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, step(nullptr, "", 4));
    EXPECT_EQ(4u, all.size());
    ASSERT_EQ(0, r_asn1_coder_toggle_flags(ctx, nullptr, R_ASN1_FLAG_NO_PROGRAM));
    int st = R_ERROR_BUFFER_TOO_SMALL, rounds = 0;
    while (st == R_ERROR_BUFFER_TOO_SMALL && rounds++ < 10) st = step(nullptr, nullptr, 4);
    EXPECT_EQ(0, st);
    EXPECT_EQ("300b06022a03a0050403616263", to_hex(all));
    // and it is the DER of the same structure
    Bytes expected = openssl_genstr("SEQUENCE:s\n[s]\na=OID:1.2.3\nb=EXPLICIT:0,FORMAT:HEX,OCTETSTRING:616263");
    EXPECT_EQ(to_hex(expected), to_hex(all));
}

TEST_F(StreamOut, TemporaryContextWritesAWholeTree) {
    const uint32_t program[] = {
        RA_B_EMPTY(0, 16, 0x20), RA_MODE_CHILD(0), RA_B_ITEM(6, 100, 1), RA_B_INT(5), RA_STOP(), 0};
    R_ASN1_CODER* none = nullptr;
    unsigned char out[16];
    size_t len = 0;
    ASSERT_EQ(0, r_asn1_stream_encode(&none, program, list, out, &len, sizeof out, mem));
    EXPECT_EQ("300706022a03020105", to_hex(out, len));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_asn1_stream_encode(&none, program, list, out, nullptr, sizeof out, mem));
}

}  // namespace
