// The "OP" filter: content read out of an encoding that arrives in pieces,
// content written into an encoding that leaves in pieces, the retry and
// end-of-content flags, and a round trip through the DER converter checked
// against openssl's encoding of the same structure.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bio_test_util.h"
#include "crypto_kernel/core/r_item_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/bio/bio_int.h"
#include "support/temp_dir.h"

using biotest::BioRef;

namespace {

// A source that hands out at most `step` bytes per read and then 0.
struct Trickle {
    R_BIO bio;
    const unsigned char* data;
    int left;
    int step;
};

int trickle_free(R_BIO* bio) {
    if (r_atomic_dec(&bio->references) > 0) return 1;
    R_MEM_free(bio->mem, bio);
    return 1;
}

int trickle_read(R_BIO* bio, void* buf, int len) {
    Trickle* t = reinterpret_cast<Trickle*>(bio);
    int n = t->left < t->step ? t->left : t->step;
    if (n > len) n = len;
    std::memcpy(buf, t->data, static_cast<size_t>(n));
    t->data += n;
    t->left -= n;
    return n;
}

long trickle_ctrl(R_BIO*, int, long, void*) { return 0; }

const R_BIO_METHOD kTrickle = {0x4ff, "trickle", trickle_free, nullptr, trickle_read, nullptr, nullptr, trickle_ctrl};

R_BIO* trickle(const std::vector<unsigned char>& data, int step) {
    R_BIO* bio = nullptr;
    EXPECT_EQ(R_BIO_new_ef(nullptr, sizeof(Trickle), &kTrickle, &bio), R_ERROR_NONE);
    Trickle* t = reinterpret_cast<Trickle*>(bio);
    t->data = data.data();
    t->left = static_cast<int>(data.size());
    t->step = step;
    return bio;
}

// SEQUENCE { OCTET STRING }: the header part, then the content.
const uint32_t kReadProgram[] = {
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

// SEQUENCE { OID (100, 1), [0] { the written bytes } } with indefinite lengths.
const uint32_t kWriteProgram[] = {
    RA_B_EMPTY(0, 16, 0x22),
    RA_MODE_CHILD(0),
    RA_B_ITEM(6, 100, 1),
    RA_SIGNAL(0x1000),
    RA_B_CTX(0, 0x22),
    RA_MODE_CHILD(0),
    RA_B_EMPTY(0, 4, 0),
    RA_B_STREAM_PRE(100, 2),
    RA_SIGNAL(0x1000),
    RA_STOP(),
    0,
};

std::string hexs(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string hexs(const std::string& s) { return hexs(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

class OpFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        mem = biotest::default_mem();
        list = r_item_list_new(mem);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { r_item_list_free(list); }
    std::string state_name(R_BIO* bio) {
        char name[64] = {0};
        R_BIO_STATE_NAME req = {sizeof name, name};
        R_BIO_ctrl(bio, R_BIO_CTRL_STATE_NAME, 0, &req);
        return name;
    }
    R_MEM* mem = nullptr;
    R_ITEM_LIST* list = nullptr;
};

TEST_F(OpFilterTest, ReadsContentOutOfATrickle) {
    std::vector<unsigned char> in = {0x30, 0x0a, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_op(nullptr, 0, list, kReadProgram, trickle(in, 5), &raw), R_ERROR_NONE);
    BioRef op(raw);
    unsigned char buf[4];
    // a null buffer changes nothing
    EXPECT_EQ(R_BIO_read(op.get(), nullptr, 4), -1);
    EXPECT_EQ(state_name(op.get()), "INIT");
    // five bytes are not enough to start
    EXPECT_EQ(R_BIO_read(op.get(), buf, 4), -1);
    EXPECT_NE(R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    EXPECT_EQ(state_name(op.get()), "READ_HEADER");
    std::string content;
    int guard = 0, n = 0;
    while ((n = R_BIO_read(op.get(), buf, sizeof buf)) != 0 && guard++ < 50) {
        if (n > 0)
            content.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        else
            ASSERT_NE(R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(hexs(content), "0102030405060708");
    EXPECT_EQ(state_name(op.get()), "READ_TRAILER");
    EXPECT_NE(R_BIO_get_flags(op.get()) & R_BIO_FLAGS_EOC, 0u);
    // a reading filter does not write
    EXPECT_EQ(R_BIO_write(op.get(), buf, 1), -1);
}

TEST_F(OpFilterTest, TruncatedOrWrongInputFails) {
    const std::vector<std::vector<unsigned char>> inputs = {
        {0x30, 0x0a, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7},     // one byte short
        {0x31, 0x0a, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},  // a SET, not a SEQUENCE
        {0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // not BER
    };
    for (const auto& in : inputs) {
        R_BIO* raw = nullptr;
        ASSERT_EQ(r_bio_new_op(nullptr, 0, list, kReadProgram, trickle(in, 64), &raw), R_ERROR_NONE);
        BioRef op(raw);
        unsigned char buf[16];
        int n = 0;
        for (int guard = 0; guard < 20; guard++) {
            n = R_BIO_read(op.get(), buf, sizeof buf);
            if (n == 0 || (n < 0 && (R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY) == 0)) break;
        }
        EXPECT_EQ(n, -1) << hexs(in.data(), in.size());
        EXPECT_EQ(R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    }
}

TEST_F(OpFilterTest, WritesAnIndefiniteEncodingThatConvertsToOpensslDer) {
    const unsigned char oid[] = {0x2a, 0x03};
    ASSERT_EQ(r_item_list_add(list, 100, 1, 0, oid, 2, R_ITEM_COPY), 0);
    BioRef sink(R_BIO_new_mem());
    r_bio_up_ref(sink.get());
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_op(nullptr, 0, list, kWriteProgram, sink.get(), &raw), R_ERROR_NONE);
    BioRef op(raw);
    // the content: an OCTET STRING "abc", written in two pieces
    const unsigned char part1[] = {0x04, 0x03}, part2[] = {'a', 'b', 'c'};
    // the first write ends the header part: the caller repeats it
    EXPECT_EQ(R_BIO_write(op.get(), part1, 2), -1);
    EXPECT_NE(R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    EXPECT_EQ(state_name(op.get()), "WRITE_CONTENT");
    EXPECT_EQ(hexs(biotest::held(sink.get())), "308006022a03");
    EXPECT_EQ(R_BIO_write(op.get(), part1, 2), 2);
    EXPECT_EQ(R_BIO_write(op.get(), part2, 3), 3);
    EXPECT_EQ(hexs(biotest::held(sink.get())), "308006022a03a0800403616263");
    // a writing filter does not read
    unsigned char buf[4];
    EXPECT_EQ(R_BIO_read(op.get(), buf, 4), -1);
    EXPECT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_FINISH, 0, nullptr), 1);
    EXPECT_EQ(state_name(op.get()), "WRITE_TRAILER");
    const std::string ber = biotest::held(sink.get());
    EXPECT_EQ(hexs(ber), "308006022a03a080040361626300000000");

    // through the DER converter it is the DER openssl makes of the structure
    R_BIO* src = R_BIO_new_mem();
    R_BIO_write(src, ber.data(), static_cast<int>(ber.size()));
    R_BIO_ctrl(src, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_BIO* conv_raw = nullptr;
    ASSERT_EQ(r_bio_new_der_converter(nullptr, 0, src, &conv_raw), R_ERROR_NONE);
    BioRef conv(conv_raw);
    std::string der;
    char cbuf[16];
    for (int guard = 0; guard < 1000; guard++) {
        int n = R_BIO_read(conv.get(), cbuf, sizeof cbuf);
        if (n > 0)
            der.append(cbuf, static_cast<size_t>(n));
        else if (n == 0 || (R_BIO_get_flags(conv.get()) & R_BIO_FLAGS_SHOULD_RETRY) == 0)
            break;
    }
    const halvtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string conf = dir.file("genconf"), outp = dir.file("genout");
    halvtest::write_file(conf, "asn1=SEQUENCE:s\n[s]\na=OID:1.2.3\nb=EXPLICIT:0,FORMAT:HEX,OCTETSTRING:616263\n");
    ASSERT_TRUE(halvtest::openssl("asn1parse -genconf " + conf + " -noout -out " + outp));
    EXPECT_EQ(hexs(der), hexs(halvtest::read_file(outp)));
}

TEST_F(OpFilterTest, ArgumentsAndControls) {
    BioRef sink(R_BIO_new_mem());
    R_BIO* raw = nullptr;
    EXPECT_EQ(r_bio_new_op(nullptr, 0, nullptr, kReadProgram, sink.get(), &raw), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_op(nullptr, 0, list, nullptr, sink.get(), &raw), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_op(nullptr, 0, list, kReadProgram, nullptr, &raw), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_bio_new_op(nullptr, 0, list, kReadProgram, sink.get(), nullptr), R_ERROR_NULL_ARG);
    // with flag bit 0 the filter keeps its own reference to the next stream
    ASSERT_EQ(r_bio_new_op(nullptr, R_BIO_FILTER_REF_NEXT, list, kReadProgram, sink.get(), &raw), R_ERROR_NONE);
    BioRef op(raw);
    EXPECT_EQ(R_BIO_get_type(op.get()), 0x224);
    for (int cmd : {146, 148, R_BIO_CTRL_RESTART}) EXPECT_EQ(R_BIO_ctrl(op.get(), cmd, 0, nullptr), -1) << cmd;
    // nothing staged: flushing writes nothing
    EXPECT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_FLUSH, 0, nullptr), 0);
    // other commands reach the next stream
    R_BIO_write(sink.get(), "xy", 2);
    EXPECT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_PENDING, 0, nullptr), 2);
    // finishing a stream that is not writing fails
    EXPECT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_FINISH, 0, nullptr), -1);
}

}  // namespace

namespace {

// The content of a constructed element, through a small buffer, from a
// memory stream that reports its end with 0; the parts move the state on.
TEST_F(OpFilterTest, DeliversAConstructedElementFromAMemoryStream) {
    static const uint32_t program[] = {
        RA_SIGNAL(0x1000), RA_DOWN_R(1, 1), RA_CALL(R_ASN1_CB_DELIVER, 100, 1), RA_SIGNAL(0x1000), RA_STOP(), 0,
    };
    const std::string in = std::string("\xa0\x0d\x30\x0b\x06\x03\x55\x04\x06\x31\x04\x13\x02\x44\x45", 15);
    R_BIO* src = R_BIO_new_mem();
    R_BIO_write(src, in.data(), static_cast<int>(in.size()));
    R_BIO_ctrl(src, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_op(nullptr, 0, list, program, src, &raw), R_ERROR_NONE);
    BioRef op(raw);
    std::string content;
    unsigned char buf[5];
    int n = -1, rounds = 0;
    for (; rounds < 100; rounds++) {
        n = R_BIO_read(op.get(), buf, sizeof buf);
        if (n > 0)
            content.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        else if (n == 0 || (R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY) == 0)
            break;
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(hexs(content), hexs(in.substr(4)));
}

}  // namespace

namespace {

struct TraceCall {
    int state;
    long result;
    uint32_t flags;
};

void record(R_BIO*, int type, int state, long result, uint32_t flags, void* data) {
    EXPECT_EQ(type, 0x224);
    static_cast<std::vector<TraceCall>*>(data)->push_back({state, result, flags});
}

// Every read, write and control reports to the trace callback twice: on
// entry with result 1 and no flags, on exit with the result and the flags.
TEST_F(OpFilterTest, TraceCallbackSeesEveryCallTwice) {
    BioRef sink(R_BIO_new_mem());
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_op(nullptr, R_BIO_FILTER_REF_NEXT, list, kReadProgram, sink.get(), &raw), R_ERROR_NONE);
    BioRef op(raw);
    std::vector<TraceCall> calls;
    R_BIO_TRACE trace = {record, &calls};
    ASSERT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_SET_TRACE, 0, &trace), 1);
    // the control that installs the callback reports its own exit
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, R_BIO_OP_STATE_INIT | R_BIO_STATE_CTRL);
    calls.clear();
    EXPECT_EQ(R_BIO_read(op.get(), nullptr, 4), -1);
    unsigned char buf[4];
    EXPECT_EQ(R_BIO_read(op.get(), buf, 4), -1);  // the empty sink asks for a retry
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].state, R_BIO_OP_STATE_INIT | R_BIO_STATE_READ);
    EXPECT_EQ(calls[0].result, 1);
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[1].state, R_BIO_OP_STATE_INIT | R_BIO_STATE_READ);
    EXPECT_EQ(calls[1].result, -1);
    EXPECT_EQ(calls[3].state, R_BIO_OP_STATE_READ_HEADER | R_BIO_STATE_READ);
    EXPECT_EQ(calls[3].result, -1);
    EXPECT_NE(calls[3].flags & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    calls.clear();
    char name[32];
    R_BIO_STATE_NAME req = {sizeof name, name};
    EXPECT_EQ(R_BIO_ctrl(op.get(), R_BIO_CTRL_STATE_NAME, 0, &req), 1);
    EXPECT_STREQ(name, "READ_HEADER");
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace

namespace {

// A sink that takes at most three bytes per write and refuses every other
// call with the retry flags.
struct Stingy {
    R_BIO bio;
    std::string* got;
    int calls;
};

int stingy_write(R_BIO* bio, const void* data, int len) {
    Stingy* s = reinterpret_cast<Stingy*>(bio);
    r_bio_clear_retry(bio);
    if (s->calls++ % 2 == 1) {
        R_BIO_set_flags(bio, R_BIO_get_flags(bio) | R_BIO_FLAGS_WRITE | R_BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    const int n = len < 3 ? len : 3;
    s->got->append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
}

long stingy_ctrl(R_BIO*, int cmd, long, void*) { return cmd == R_BIO_CTRL_FLUSH ? 1 : 0; }

const R_BIO_METHOD kStingy = {0x4fe, "stingy", trickle_free, stingy_write, nullptr, nullptr, nullptr, stingy_ctrl};

// Output the next stream refuses stays staged and goes out later, in order,
// and a write that was taken is never to be repeated.
TEST_F(OpFilterTest, OutputHeldBackByTheNextStreamIsNotLost) {
    const unsigned char oid[] = {0x2a, 0x03};
    ASSERT_EQ(r_item_list_add(list, 100, 1, 0, oid, 2, R_ITEM_COPY), 0);
    std::string got;
    R_BIO* sink = nullptr;
    ASSERT_EQ(R_BIO_new_ef(nullptr, sizeof(Stingy), &kStingy, &sink), R_ERROR_NONE);
    reinterpret_cast<Stingy*>(sink)->got = &got;
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_op(nullptr, 0, list, kWriteProgram, sink, &raw), R_ERROR_NONE);
    BioRef op(raw);
    // content: an OCTET STRING of 200 bytes in pieces of 50 after its header
    std::string content = std::string("\x04\x81\xc8", 3);
    for (int i = 0; i < 200; i++) content.push_back(static_cast<char>(i));
    for (size_t pos = 0; pos < content.size();) {
        const int n = static_cast<int>(std::min<size_t>(50, content.size() - pos));
        int r = -1;
        for (int guard = 0; guard < 100 && r < 0; guard++) {
            r = R_BIO_write(op.get(), content.data() + pos, n);
            if (r < 0) {
                ASSERT_NE(R_BIO_get_flags(op.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
            }
        }
        ASSERT_EQ(r, n);
        pos += static_cast<size_t>(n);
    }
    long done = 0;
    for (int guard = 0; guard < 1000 && done == 0; guard++) done = R_BIO_ctrl(op.get(), R_BIO_CTRL_FINISH, 0, nullptr);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(hexs(got), "308006022a03a080" + hexs(content) + "00000000");
}

}  // namespace
