// The DER converter filter: indefinite and constructed BER in, DER out, with
// openssl's own re-encoding of a streamed CMS message as the oracle.

#include <cstdlib>
#include <string>
#include <vector>

#include "bio_test_util.h"
#include "support/temp_dir.h"

using biotest::BioRef;

namespace {

// Builds BER by hand, sends it through the converter filter and compares what comes out with the
// expected DER. bytes() makes the input strings, source() puts them in a memory stream, the
// fixture's converter() stacks the filter on that stream and read_all_text() drains it, repeating
// whenever a retry is asked for. Tests that look at single retries, trace calls or reference
// counts read the filter directly instead. The last test needs a shell and the openssl tool, whose
// output it compares against.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// A memory stream holding data that reports its end with a zero read.
R_BIO* source(const std::string& data) {
    R_BIO* bio = R_BIO_new_mem();
    EXPECT_NE(bio, nullptr);
    R_BIO_write(bio, data.data(), static_cast<int>(data.size()));
    // Without this the drained stream would answer -1 with the retry flag, and the converter would
    // go on waiting for more input instead of converting what it has.
    R_BIO_ctrl(bio, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    return bio;
}

// Reads the converter to its end; false when it fails without asking for a retry.
bool read_all_text(R_BIO* bio, std::string* out, int chunk = 7) {
    out->clear();
    std::vector<char> buf(static_cast<size_t>(chunk));
    // Retries are normal here, since the converter asks for one between collecting its input and
    // serving the result. The bound keeps a stream that asks for ever from hanging the test;
    // running into it gives false as well.
    for (int guard = 0; guard < 100000; ++guard) {
        int n = R_BIO_read(bio, buf.data(), chunk);
        if (n > 0) {
            out->append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if ((R_BIO_get_flags(bio) & R_BIO_FLAGS_SHOULD_RETRY) == 0) {
            return false;
        }
    }
    return false;
}

class DerConverterTest : public ::testing::Test {
protected:
    void SetUp() override { biotest::default_mem(); }

    R_BIO* converter(const std::string& input) {
        R_BIO* out = nullptr;
        // With flags 0 the filter takes over the reference that source() returned, so freeing the
        // converter frees the source too.
        EXPECT_EQ(r_bio_new_der_converter(nullptr, 0, source(input), &out), R_ERROR_NONE);
        return out;
    }
};

TEST_F(DerConverterTest, IndefiniteAndConstructedFormsBecomeDer) {
    // In the first case the pieces 04 02 41 42 and 04 01 43 merge into 04 03 41 42 43. These 5
    // bytes and the 3 of 02 01 05 make 8, so 30 80 becomes 30 08 and both end-of-contents pairs
    // disappear.
    struct Case {
        const char* name;
        std::string ber;
        std::string der;
    } cases[] = {
        {"indefinite sequence with chunked octet string",
         bytes({0x30, 0x80, 0x02, 0x01, 0x05, 0x24, 0x80, 0x04, 0x02, 0x41, 0x42, 0x04, 0x01, 0x43, 0x00, 0x00, 0x00,
                0x00}),
         bytes({0x30, 0x08, 0x02, 0x01, 0x05, 0x04, 0x03, 0x41, 0x42, 0x43})},
        {"already DER", bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x01, 0x01, 0xff}),
         bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x01, 0x01, 0xff})},
        {"two top-level elements", bytes({0x02, 0x01, 0x07, 0x30, 0x80, 0x05, 0x00, 0x00, 0x00}),
         bytes({0x02, 0x01, 0x07, 0x30, 0x02, 0x05, 0x00})},
        {"empty indefinite set", bytes({0x31, 0x80, 0x00, 0x00}), bytes({0x31, 0x00})},
    };
    for (const Case& c : cases) {
        BioRef conv(converter(c.ber));
        std::string der;
        EXPECT_TRUE(read_all_text(conv.get(), &der)) << c.name;
        EXPECT_EQ(der, c.der) << c.name;
        // Once served, the stream stays at its end.
        char b[4];
        EXPECT_EQ(R_BIO_read(conv.get(), b, sizeof b), 0) << c.name;
    }
}

TEST_F(DerConverterTest, EndOfContentFlagEndsTheInput) {
    // A source that keeps answering -1 ends the input only once it raises
    // the end-of-content flag.
    R_BIO* src = R_BIO_new_mem();
    // The element is complete, but another top-level one could follow, so the converter can't
    // start on its own. This source was not set to read 0 at its end.
    R_BIO_write(src, "\x30\x80\x05\x00\x00\x00", 6);
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_der_converter(nullptr, 0, src, &raw), R_ERROR_NONE);
    BioRef conv(raw);
    char buf[8];
    EXPECT_EQ(R_BIO_read(conv.get(), buf, sizeof buf), -1);
    EXPECT_EQ(R_BIO_read(conv.get(), buf, sizeof buf), -1);
    EXPECT_NE(R_BIO_get_flags(conv.get()) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
    // src is still valid although its reference was handed over, because conv keeps it alive.
    R_BIO_set_flags(src, R_BIO_FLAGS_EOC);
    // The length byte 80 turns into 02 and the closing 00 00 is dropped, which leaves four of the
    // six bytes.
    EXPECT_EQ(R_BIO_read(conv.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), bytes({0x30, 0x02, 0x05, 0x00}));
}

TEST_F(DerConverterTest, MalformedInputFailsWithoutRetry) {
    // In the second case 30 03 is already full after 02 01 05, so the 00 00 stands at the top
    // level with nothing open to close. In the last, 30 05 promises five bytes and two follow.
    const std::string cases[] = {
        bytes({0x30, 0x80, 0x02, 0x01}),                    // cut short
        bytes({0x30, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00}),  // stray end-of-contents
        bytes({0x04, 0x80, 0x00, 0x00}),                    // indefinite primitive
        bytes({0x30, 0x05, 0x02, 0x01}),                    // length beyond the data
    };
    for (const std::string& ber : cases) {
        BioRef conv(converter(ber));
        std::string der;
        EXPECT_FALSE(read_all_text(conv.get(), &der));
    }
}

TEST_F(DerConverterTest, RestartControlsTraceAndReferences) {
    R_BIO* src = source(bytes({0x30, 0x80, 0x05, 0x00, 0x00, 0x00}));
    BioRef keep(src);  // with its own reference the filter leaves ours to us
    R_BIO* raw = nullptr;
    ASSERT_EQ(r_bio_new_der_converter(nullptr, R_BIO_FILTER_REF_NEXT, src, &raw), R_ERROR_NONE);
    // One reference is held by keep, the other by the filter.
    EXPECT_EQ(R_BIO_get_references(src), 2);
    BioRef conv(raw);
    EXPECT_EQ(R_BIO_get_type(conv.get()), 0x224);
    EXPECT_STREQ(R_BIO_get_name(conv.get()), "OP DER converter");

    std::vector<std::string> seen;
    // The lambda captures nothing, so it converts to a plain function pointer; the list to fill
    // comes in through data.
    R_BIO_TRACE trace = {
        [](R_BIO*, int, int state, long result, uint32_t, void* data) {
            char name[40];
            r_bio_der_state_name(state, sizeof name, name);
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(name) + "=" + std::to_string(result));
        },
        &seen};
    EXPECT_EQ(R_BIO_ctrl(conv.get(), R_BIO_CTRL_SET_TRACE, 0, &trace), 1);
    char name[40];
    R_BIO_STATE_NAME req = {sizeof name, name};
    EXPECT_EQ(R_BIO_ctrl(conv.get(), R_BIO_CTRL_STATE_NAME, 0, &req), 1);
    // Outside a read the state has no direction bits, so the name lacks the "(read)" that the
    // trace lines below show.
    EXPECT_STREQ(name, "DER_INIT");

    char buf[8];
    EXPECT_EQ(R_BIO_read(conv.get(), buf, sizeof buf), -1);  // collected the input
    EXPECT_EQ(R_BIO_read(conv.get(), buf, sizeof buf), 4);   // converted and served
    EXPECT_EQ(std::string(buf, 4), bytes({0x30, 0x02, 0x05, 0x00}));
    // Each read reports twice: on entry the current state with 1, on exit the state reached with
    // the read's return value. The first read thus goes from DER_INIT to DER_BUFFERING with -1,
    // the second from DER_BUFFERING to DER_CONVERTED with 4.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "DER_INIT (read)=1");
    EXPECT_EQ(seen[1], "DER_BUFFERING (read)=-1");
    EXPECT_EQ(seen[2], "DER_BUFFERING (read)=1");
    EXPECT_EQ(seen[3], "DER_CONVERTED (read)=4");

    // Start over on new input written to the source.
    EXPECT_EQ(R_BIO_ctrl(conv.get(), R_BIO_CTRL_RESTART, 0, nullptr), 1);
    R_BIO_write(src, "\x02\x01\x2a", 3);
    // Other controls reach the source.
    EXPECT_EQ(R_BIO_ctrl(conv.get(), R_BIO_CTRL_PENDING, 0, nullptr), 3);
    std::string der;
    EXPECT_TRUE(read_all_text(conv.get(), &der));
    EXPECT_EQ(der, "\x02\x01\x2a");

    R_BIO* next = nullptr;
    EXPECT_EQ(R_BIO_ctrl(conv.get(), R_BIO_CTRL_GET_NEXT, 0, &next), 1);
    EXPECT_EQ(next, src);
    // The control handed out a reference of its own; kept, it would leave the count below at 2.
    R_BIO_free(next);
    R_BIO_free(conv.release());
    EXPECT_EQ(R_BIO_get_references(src), 1);

    R_BIO* none = nullptr;
    EXPECT_EQ(r_bio_new_der_converter(nullptr, 0, nullptr, &none), R_ERROR_NULL_ARG);
    // A refused call must not take over src even with flags 0, because keep still frees it at the
    // end.
    EXPECT_EQ(r_bio_new_der_converter(nullptr, 0, src, nullptr), R_ERROR_NULL_ARG);
}

TEST_F(DerConverterTest, StreamedCmsMatchesOpensslDer) {
    const halvtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto run = [&](const std::string& cmd) {
        // ASSERT_EQ needs a function returning void, which this lambda is. A failure returns from
        // the lambda only, not from the test.
        ASSERT_EQ(std::system(("cd " + dir.path() + " && " + cmd + " 2>/dev/null").c_str()), 0) << cmd;
    };
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout k.pem -out c.pem "
        "-subj /CN=der -days 1");
    run("head -c 3000 /dev/urandom > data");
    // Streaming output uses indefinite lengths and a chunked OCTET STRING.
    run("openssl cms -sign -in data -signer c.pem -inkey k.pem -binary -stream -outform DER -out s.ber");
    run("openssl cms -cmsout -in s.ber -inform DER -outform DER -out s.der");
    const std::string ber = halvtest::read_file(dir.file("s.ber"));
    const std::string der = halvtest::read_file(dir.file("s.der"));
    // If the streamed message were DER already, a converter that merely copied its input would
    // pass the comparison below.
    ASSERT_NE(ber, der);

    BioRef conv(converter(ber));
    std::string ours;
    EXPECT_TRUE(read_all_text(conv.get(), &ours, 1000));
    EXPECT_EQ(ours, der);
}

}  // namespace
