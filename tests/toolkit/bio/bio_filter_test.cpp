// Filter chains built on the shared filter frame: a small upper-casing filter
// stands on a memory stream, and the chain is walked, searched, flushed and
// taken apart again.

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "bio_test_util.h"
#include "source/common/bio/bio_int.h"

using biotest::BioRef;
using biotest::held;

namespace {

// Upper-cases the bytes that pass through it in either direction and serves as the sample filter
// for testing the shared frame. push_upper() stacks it on a next stream; writes are converted and
// handed down, reads are fetched from below and converted on the way up, and controls it doesn't
// answer itself go to the common handler. The frame has to stay the first member, since upper()
// casts the stream pointer straight to this struct. With flags 0 a filter takes over the caller's
// reference to the next stream, so freeing the head can take down the whole chain.
struct UpperFilter {
    R_BIO_FILTER base;
    int flushes_seen;
    R_BIO_TRACE trace;
};

UpperFilter* upper(R_BIO* bio) { return reinterpret_cast<UpperFilter*>(bio); }

int upper_free(R_BIO* bio) {
    // The release is true only when the last reference goes; until then the filter and its hold on
    // the next stream stay. The size is the one push_upper() created the object with.
    if (r_bio_filter_release(bio)) r_bio_filter_destroy(bio, sizeof(UpperFilter));
    return 1;
}

int upper_write(R_BIO* bio, const void* data, int len) {
    if (data == nullptr || len < 0) return -1;
    // The caller's data is const, so the conversion works on a copy.
    std::string s(static_cast<const char*>(data), static_cast<size_t>(len));
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    R_BIO* next = r_bio_filter_next(bio);
    r_bio_trace_enter(bio, &upper(bio)->trace, R_BIO_OP_STATE_WRITE_CONTENT | R_BIO_STATE_WRITE);
    // Each byte maps to exactly one byte, so a short count from the next stream also tells how
    // much of the caller's data was taken.
    int ret = R_BIO_write(next, s.data(), len);
    // Has to follow the write, because a -1 means "try again" to the caller only if the flag comes
    // up with it.
    r_bio_copy_retry(bio, next);
    r_bio_trace_exit(bio, &upper(bio)->trace, R_BIO_OP_STATE_WRITE_CONTENT | R_BIO_STATE_WRITE, ret);
    return ret;
}

int upper_read(R_BIO* bio, void* buf, int len) {
    R_BIO* next = r_bio_filter_next(bio);
    int ret = R_BIO_read(next, buf, len);
    r_bio_copy_retry_ex(bio, next);
    // With ret at 0 or -1 the loop does not run and the buffer stays as it was.
    for (int i = 0; i < ret; ++i) {
        char* c = static_cast<char*>(buf) + i;
        *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    return ret;
}

long upper_ctrl(R_BIO* bio, int cmd, long num, void* ptr) {
    // Only counts the flush; the common handler below still carries it down the chain.
    if (cmd == R_BIO_CTRL_FLUSH) ++upper(bio)->flushes_seen;
    long ret = 0;
    // True means the command was one of the trace or state-name controls and ret holds its answer;
    // anything else falls through.
    if (r_bio_trace_ctrl(&upper(bio)->trace, cmd, ptr, R_BIO_OP_STATE_WRITE_CONTENT | R_BIO_STATE_CTRL,
                         r_bio_state_name, &ret))
        return ret;
    return r_bio_ctrl_common(bio, cmd, num, ptr, r_bio_filter_next(bio));
}

const R_BIO_METHOD kUpperMethod = {0x208, "upper", upper_free, upper_write, upper_read, nullptr, nullptr, upper_ctrl};

R_BIO* push_upper(R_BIO* next, uint32_t flags) {
    R_BIO* bio = nullptr;
    // Flags 0 hands our reference of next to the filter, while R_BIO_FILTER_REF_NEXT makes it take
    // one of its own.
    EXPECT_EQ(r_bio_filter_new(nullptr, sizeof(UpperFilter), &kUpperMethod, flags, next, &bio), R_ERROR_NONE);
    return bio;
}

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { biotest::default_mem(); }
};

TEST_F(FilterTest, DataPassesThroughTheChainBothWays) {
    R_BIO* sink = R_BIO_new_mem();
    ASSERT_NE(sink, nullptr);
    BioRef keep(r_bio_up_ref_ret(sink));  // our own view of the sink
    R_BIO* head = push_upper(sink, 0);    // the filter adopts the first reference
    EXPECT_EQ(R_BIO_write(head, "abc def", 7), 7);
    EXPECT_EQ(held(sink), "ABC DEF");
    // Written past the filter, so these bytes lie in the sink in lower case; the read through head
    // converts them and returns 7 + 3 = 10 bytes.
    R_BIO_write(sink, "xyz", 3);
    char buf[16] = {};
    EXPECT_EQ(R_BIO_read(head, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "ABC DEFXYZ");
    // The empty sink asks for a retry and the filter passes that up.
    EXPECT_EQ(R_BIO_read(head, buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_get_flags(head) & 0x09, 0x09u);
    // One reference belongs to keep and one to head, which gives its own back when freed.
    EXPECT_EQ(R_BIO_get_references(sink), 2);
    R_BIO_free(head);
    EXPECT_EQ(R_BIO_get_references(sink), 1);
}

TEST_F(FilterTest, OwnReferenceFlagKeepsTheCallersReference) {
    R_BIO* sink = R_BIO_new_mem();
    BioRef keep(sink);
    R_BIO* head = push_upper(sink, R_BIO_FILTER_REF_NEXT);
    EXPECT_EQ(R_BIO_get_references(sink), 2);
    // A second reference of the filter keeps the next stream in place.
    r_bio_up_ref(head);
    // Drops only the extra reference, so the filter lives on and the sink's count stays at 2.
    R_BIO_free(head);
    EXPECT_EQ(R_BIO_get_references(sink), 2);
    R_BIO_free(head);
    EXPECT_EQ(R_BIO_get_references(sink), 1);
}

TEST_F(FilterTest, PopFreeLeavesTheNextStream) {
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* mid = push_upper(sink, 0);
    R_BIO* head = push_upper(mid, 0);
    R_BIO* next = nullptr;
    EXPECT_EQ(R_BIO_ctrl(head, R_BIO_CTRL_GET_NEXT, 0, &next), 1);
    EXPECT_EQ(next, mid);
    R_BIO_free(next);  // the control handed out a reference
    // With nowhere to put the pointer the control answers 0 and takes no reference, as the count
    // of 1 below confirms.
    EXPECT_EQ(R_BIO_ctrl(head, R_BIO_CTRL_GET_NEXT, 0, nullptr), 0);
    EXPECT_EQ(R_BIO_get_references(mid), 1);

    R_BIO* chain = head;
    // Frees the head and moves chain to the stream below, whose reference passes from the filter
    // to us. That is why the count of mid is still 1.
    r_bio_pop_free(&chain);
    EXPECT_EQ(chain, mid);
    EXPECT_EQ(R_BIO_get_references(mid), 1);
    r_bio_pop_free(&chain);
    EXPECT_EQ(chain, sink);
    EXPECT_EQ(R_BIO_get_references(sink), 1);
    EXPECT_EQ(R_BIO_write(chain, "q", 1), 1);
    // The sink has nothing below it, so chain ends up null.
    r_bio_pop_free(&chain);
    EXPECT_EQ(chain, nullptr);
}

TEST_F(FilterTest, FindTypeMatchesClassOrExactType) {
    R_BIO* sink = R_BIO_new_mem();
    BioRef head(push_upper(sink, 0));
    R_BIO* found = nullptr;
    // A request with a zero low byte matches by class: 0x200 finds the 0x208 filter, as 0x400
    // finds the 0x401 sink below. Other requests need the exact type, so 0x20A finds nothing.
    // Unlike GET_NEXT, this control gives out no reference to free.
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_FIND_TYPE, 0x200, &found), 1);
    EXPECT_EQ(found, head.get());
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_FIND_TYPE, 0x208, &found), 1);
    EXPECT_EQ(found, head.get());
    // Not this filter's type: the request goes on down the chain.
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_FIND_TYPE, 0x401, &found), 1);
    EXPECT_EQ(found, sink);
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_FIND_TYPE, 0x400, &found), 1);
    EXPECT_EQ(found, sink);
    found = nullptr;
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_FIND_TYPE, 0x20A, &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST_F(FilterTest, CommonControlsPassDownAndCopyFlags) {
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* mid = push_upper(sink, 0);
    BioRef head(push_upper(mid, 0));
    R_BIO_set_flags(sink, R_BIO_FLAGS_EOC | 0x09);
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(reinterpret_cast<UpperFilter*>(mid)->flushes_seen, 1);
    // 0x29 is the end-of-content flag 0x20 together with 0x09; the flush copied them from the sink
    // up through both filters.
    EXPECT_EQ(R_BIO_get_flags(head.get()), 0x29u);
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_DUP, 0, nullptr), -1);
    // Anything else reaches the sink.
    R_BIO_write(sink, "12345", 5);
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_PENDING, 0, nullptr), 5);
    // Called without a next stream, the common handler answers 0 instead of passing anything on.
    EXPECT_EQ(r_bio_ctrl_common(head.get(), R_BIO_CTRL_PENDING, 0, nullptr, nullptr), 0);
    EXPECT_EQ(r_bio_ctrl_common(head.get(), R_BIO_CTRL_FLUSH, 0, nullptr, nullptr), 0);
}

struct TraceLog {
    std::vector<std::string> lines;
};

void record_trace(R_BIO*, int type, int state, long result, uint32_t flags, void* data) {
    char name[64];
    r_bio_state_name(state, sizeof name, name);
    // One line per call in the order type, state name, result, flags, so "520 WRITE_CONTENT
    // (write) 3 0" is type 0x208 leaving a write of three bytes.
    static_cast<TraceLog*>(data)->lines.push_back(std::to_string(type) + " " + name + " " + std::to_string(result) +
                                                  " " + std::to_string(flags));
}

TEST_F(FilterTest, TraceCallbackSeesEntryAndExit) {
    R_BIO* sink = R_BIO_new_mem();
    BioRef head(push_upper(sink, 0));
    TraceLog log;
    R_BIO_TRACE set = {record_trace, &log};
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_SET_TRACE, 0, &set), 1);
    R_BIO_TRACE got = {};
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_GET_TRACE, 0, &got), 1);
    EXPECT_EQ(got.cb, record_trace);
    EXPECT_EQ(got.data, &log);

    EXPECT_EQ(R_BIO_write(head.get(), "abc", 3), 3);
    ASSERT_EQ(log.lines.size(), 2u);
    // Entry reports 1 and exit the return value of the write.
    EXPECT_EQ(log.lines[0], "520 WRITE_CONTENT (write) 1 0");
    EXPECT_EQ(log.lines[1], "520 WRITE_CONTENT (write) 3 0");

    char buf[64];
    R_BIO_STATE_NAME name = {sizeof buf, buf};
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_STATE_NAME, 0, &name), 1);
    EXPECT_STREQ(buf, "WRITE_CONTENT (ctrl)");
    // Six bytes hold five characters and the terminator, so the name is cut to "WRITE" and the
    // answer is 0.
    name.size = 6;
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_STATE_NAME, 0, &name), 0);
    EXPECT_STREQ(buf, "WRITE");

    // A null trace removes the callback. head is destroyed after log, so it should not be left
    // pointing there.
    EXPECT_EQ(R_BIO_ctrl(head.get(), R_BIO_CTRL_SET_TRACE, 0, nullptr), 1);
    R_BIO_write(head.get(), "d", 1);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST_F(FilterTest, CreatorChecksArguments) {
    R_BIO* out = nullptr;
    EXPECT_EQ(r_bio_filter_new(nullptr, sizeof(UpperFilter), &kUpperMethod, 0, nullptr, &out), R_ERROR_NULL_ARG);
    R_BIO* sink = R_BIO_new_mem();
    BioRef keep(sink);
    EXPECT_EQ(r_bio_filter_new(nullptr, sizeof(UpperFilter), &kUpperMethod, 0, sink, nullptr), R_ERROR_NULL_ARG);
    // The refused call took nothing, although flags 0 would otherwise have handed over the
    // reference.
    EXPECT_EQ(R_BIO_get_references(sink), 1);
}

TEST(StateNameTest, NamesStatesWithTheirDirection) {
    // A state is a number plus a direction bit: 0x20 read, 0x40 write, 0x80 ctrl, and no suffix
    // without one. "WRITE_TRAILER (write)" has 21 characters, so size 22 fits it with its
    // terminator and size 21 loses the closing bracket and returns 0.
    struct Case {
        int state;
        int size;
        const char* text;
        int ret;
    } cases[] = {
        {17 + 0x40, 64, "WRITE_CONTENT (write)", 1},
        {17 + 0x40, 10, "WRITE_CON", 0},
        {8 + 0x20, 64, "READ_HEADER (read)", 1},
        {0 + 0x80, 64, "INIT (ctrl)", 1},
        {10, 64, "READ_TRAILER", 1},
        {18 + 0x40, 22, "WRITE_TRAILER (write)", 1},
        {18 + 0x40, 21, "WRITE_TRAILER (write", 0},
    };
    for (const Case& c : cases) {
        char buf[64];
        // Filled with Z so that a missing terminator shows up in the string comparison.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(r_bio_state_name(c.state, c.size, buf), c.ret) << c.text;
        EXPECT_STREQ(buf, c.text);
    }
    char buf[16] = "untouched";
    // An unknown state returns 0 as a cut name does, but leaves the buffer alone.
    EXPECT_EQ(r_bio_state_name(5, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "untouched");

    // "DER_BUFFERING (read)" needs 21 bytes; the 16 here keep its first 15 characters.
    EXPECT_EQ(r_bio_der_state_name(9 + 0x20, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "DER_BUFFERING (");
    char big[64];
    EXPECT_EQ(r_bio_der_state_name(10 + 0x20, sizeof big, big), 1);
    EXPECT_STREQ(big, "DER_CONVERTED (read)");
    EXPECT_EQ(r_bio_der_state_name(8, sizeof big, big), 1);
    EXPECT_STREQ(big, "DER_INIT");
    EXPECT_EQ(r_bio_der_state_name(16, sizeof big, big), 0);
}

}  // namespace
