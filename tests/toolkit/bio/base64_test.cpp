// Base64: RFC 4648 vectors, line layout, malformed text, streaming, and the
// openssl command-line tool as an independent oracle for base64 and PEM.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bio_test_util.h"
#include "source/common/base64/r_base64_int.h"

namespace {

// Encodes in two calls: the first, with null data and null output, only asks for the buffer size,
// and the second encodes. The reported size counts the terminating zero, so the length from the
// second call has to be smaller than it. The buffer starts out full of '#', so a zero at out[len]
// proves that the encoder wrote the terminator itself.
std::string encode(const std::string& data, int style) {
    unsigned int size = 0;
    EXPECT_EQ(R_BASE64_encode(static_cast<unsigned int>(data.size()), nullptr, style, nullptr, &size, nullptr),
              R_ERROR_NONE);
    std::vector<char> out(size, '#');
    unsigned int len = 0;
    EXPECT_EQ(R_BASE64_encode(static_cast<unsigned int>(data.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), style, out.data(), &len, nullptr),
              R_ERROR_NONE);
    EXPECT_LT(len, size);
    EXPECT_EQ(out[len], 0);
    return std::string(out.data(), len);
}

// Decodes text; returns the status and fills data and the line style seen.
int decode(const std::string& text, std::string* data, int* style = nullptr) {
    unsigned int size = 0;
    EXPECT_EQ(R_BASE64_decode(static_cast<unsigned int>(text.size()), nullptr, nullptr, nullptr, &size, nullptr),
              R_ERROR_NONE);
    // The extra byte past the queried size is a guard that must still be 0xAA after decoding. It
    // also keeps the buffer non-empty when the query reports a size of 0.
    std::vector<unsigned char> out(size + 1, 0xAA);
    unsigned int len = 777;  // a stale value must never survive
    int st = R_BASE64_decode(static_cast<unsigned int>(text.size()), text.data(), style, out.data(), &len, nullptr);
    EXPECT_LE(len, size);
    EXPECT_EQ(out[size], 0xAA) << "wrote past the size the query reported";
    // A length that was never written counts as 0 here, so the string is not built from bytes
    // beyond the buffer.
    data->assign(reinterpret_cast<char*>(out.data()), len == 777 ? 0 : len);
    if (len == 777) ADD_FAILURE() << "out length left stale for \"" << text << "\"";
    return st;
}

class Base64Test : public ::testing::Test {
protected:
    void SetUp() override { biotest::default_mem(); }
};

TEST_F(Base64Test, Rfc4648Vectors) {
    // RFC 4648, section 10.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(encode(v.first, R_BASE64_LINE_NONE), v.second);
        // Empty input gives no line end at all, while a short line such as "Zg==" still gets one.
        EXPECT_EQ(encode(v.first, R_BASE64_LINE_LF), v.second.empty() ? "" : v.second + "\n");
        std::string data;
        EXPECT_EQ(decode(v.second, &data), R_ERROR_NONE) << v.second;
        EXPECT_EQ(data, v.first);
        // The longest vector needs 8 characters and a terminator, so 16 is enough.
        char block[16];
        // The block encoder adds no line end, and its return value leaves out the terminator it
        // writes.
        EXPECT_EQ(r_base64_encode_block(block, reinterpret_cast<const unsigned char*>(v.first.data()),
                                        static_cast<int>(v.first.size())),
                  static_cast<int>(v.second.size()));
        EXPECT_STREQ(block, v.second.c_str());
    }
}

TEST_F(Base64Test, LinesHold64CharactersWithTheChosenLineEnd) {
    // 48 bytes are 16 groups of 3, which give 16 * 4 = 64 characters, exactly one full line.
    const std::string d48(48, '\x5a');
    const std::string e48 = encode(d48, R_BASE64_LINE_LF);
    // 64 characters and a single LF: input that ends with a full line must not be followed by an
    // empty one.
    ASSERT_EQ(e48.size(), 65u);
    EXPECT_EQ(e48.find('\n'), 64u);

    const std::string d49(49, '\x5a');
    const std::string e49 = encode(d49, R_BASE64_LINE_LF);
    // The 49th byte opens a second line. 0x5a splits into the six-bit values 22 and 32, which are
    // 'W' and 'g', and two padding characters fill the group.
    EXPECT_EQ(e49, e48 + "Wg==\n");
    EXPECT_EQ(encode(d49, R_BASE64_LINE_CRLF), e48.substr(0, 64) + "\r\nWg==\r\n");
    EXPECT_EQ(encode(d49, R_BASE64_LINE_CR), e48.substr(0, 64) + "\rWg==\r");
    // Without line ends the text is not split at 64 characters either.
    EXPECT_EQ(encode(d49, R_BASE64_LINE_NONE), e48.substr(0, 64) + "Wg==");

    unsigned int size = 0;
    EXPECT_EQ(R_BASE64_encode(100, nullptr, R_BASE64_LINE_LF, nullptr, &size, nullptr), R_ERROR_NONE);
    // 100 bytes make 34 groups, or 136 characters, on three lines. With three LFs and the
    // terminator that is 140; without line ends it is 137, and with three CR LF pairs 143.
    EXPECT_EQ(size, 140u);
    EXPECT_EQ(R_BASE64_encode(100, nullptr, R_BASE64_LINE_NONE, nullptr, &size, nullptr), R_ERROR_NONE);
    EXPECT_EQ(size, 137u);
    EXPECT_EQ(R_BASE64_encode(100, nullptr, R_BASE64_LINE_CRLF, nullptr, &size, nullptr), R_ERROR_NONE);
    EXPECT_EQ(size, 143u);
    EXPECT_EQ(R_BASE64_decode(10, nullptr, nullptr, nullptr, &size, nullptr), R_ERROR_NONE);
    // Only whole groups count: 10 characters hold two of them, which is 6 bytes.
    EXPECT_EQ(size, 6u);
}

TEST_F(Base64Test, DecodeReportsLineEndsAndStopsAtTheEndLine) {
    std::string data;
    int style = -1;
    EXPECT_EQ(decode("Zm9v\r\nYmFy\r\n", &data, &style), R_ERROR_NONE);
    EXPECT_EQ(data, "foobar");
    EXPECT_EQ(style, R_BASE64_LINE_CRLF);
    EXPECT_EQ(decode("Zm9v\nYmFy\n", &data, &style), R_ERROR_NONE);
    EXPECT_EQ(style, R_BASE64_LINE_LF);
    // Blanks and tabs are skipped even inside a group, as in "Ym Fy".
    EXPECT_EQ(decode(" Zm9v\tYm Fy ", &data, &style), R_ERROR_NONE);
    EXPECT_EQ(data, "foobar");
    // The variable still holds the LF style from the call before, so the decoder has to store 0
    // when it sees no line end.
    EXPECT_EQ(style, 0);
    // A '-' on a group boundary ends the data with success, and the text after it is not checked:
    // the '!' in the next case would be an error before the end mark.
    EXPECT_EQ(decode("Zm9vYg==\n-----END CERTIFICATE-----\n", &data), R_ERROR_NONE);
    EXPECT_EQ(data, "foob");
    EXPECT_EQ(decode("Zm9vYmFy\n-----END X-----\ngarbage!", &data), R_ERROR_NONE);
    EXPECT_EQ(data, "foobar");
    EXPECT_EQ(decode("-----END X-----", &data), R_ERROR_NONE);
    EXPECT_EQ(data, "");
    // White space and blank lines may follow the padding; further digits may not, as the malformed
    // cases show.
    EXPECT_EQ(decode("Zg==\n\n  \r\n", &data), R_ERROR_NONE);
    EXPECT_EQ(data, "f");
}

TEST_F(Base64Test, MalformedTextFailsAndSetsTheLength) {
    // The text with an embedded zero needs its explicit length of 9. Built from a plain literal it
    // would stop at the zero and leave "Zm9v", which is valid.
    const std::string cases[] = {
        "Zm9v!",                    // character outside the alphabet
        std::string("Zm9\xf6", 4),  // 0xf6 would read as 'v' through its low 7 bits
        std::string("Zm9\x80", 4),
        std::string("Zm9v\0Zg==", 9),
        "Zm9",  // group cut short
        "Z",
        "Zm9vY",
        "Zg=",
        "Zm=v",  // padding inside a group
        "=Zm9",
        "Z===",
        "Zg==Zm9v",  // data after the padded end
        "Zg==\nZm9v\n",
        "Zm8=x",
        "Zm9vY-g==",  // end mark inside a group
        "Zm9v\x1b",
    };
    for (const std::string& text : cases) {
        std::string data;
        EXPECT_EQ(decode(text, &data), R_ERROR_BAD_FORMAT) << "\"" << text << "\"";
        // The length must be 0 even when complete groups came before the error: "Zm9vY" starts
        // with a good "foo", yet none of it is reported.
        EXPECT_EQ(data, "") << "\"" << text << "\"";
    }
}

TEST_F(Base64Test, ArgumentChecks) {
    unsigned int len = 5;
    char out[8];
    unsigned char bytes[8];
    // Null data counts as a size query only when the output is null as well. With an output buffer
    // it is an error, and the length, preset to 5, must be cleared.
    EXPECT_EQ(R_BASE64_encode(3, nullptr, 2, out, &len, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(R_BASE64_encode(3, bytes, 2, nullptr, nullptr, nullptr), R_ERROR_NULL_ARG);
    len = 5;
    EXPECT_EQ(R_BASE64_decode(4, nullptr, nullptr, bytes, &len, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(R_BASE64_decode(4, "Zm9v", nullptr, bytes, nullptr, nullptr), R_ERROR_NULL_ARG);
}

TEST_F(Base64Test, BlockDecoder) {
    unsigned char out[16];
    EXPECT_EQ(r_base64_decode_block(out, "QUJD", 4), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
    // White space around the digits is dropped before the length is checked: 12 characters minus
    // two blanks and the CR LF leave 8 digits, so 6 bytes.
    EXPECT_EQ(r_base64_decode_block(out, "  QUJDREVG\r\n", 12), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "ABCDEF");
    // "=" is a digit of value 0 here; the streaming decoder accounts for it.
    EXPECT_EQ(r_base64_decode_block(out, "QQ==", 4), 3);
    // The other two of the three bytes come from the padding, so a caller of the block decoder has
    // to subtract them itself.
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(r_base64_decode_block(out, "QUJ", 3), -1);
    EXPECT_EQ(r_base64_decode_block(out, "QU!D", 4), -1);
    // 0xc1 without its high bit is 'A', so this fails only if all eight bits are looked at. The
    // literal is split because the D would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(r_base64_decode_block(out,
                                    "QU\xc1"
                                    "D",
                                    4),
              -1);
    char text[8];
    EXPECT_EQ(r_base64_encode_block(text, out, 0), 0);
    EXPECT_STREQ(text, "");
}

// Runs one context through two decodes and an encode, with an init call before each to start it
// afresh. The random seed is fixed, so the data and the cuts repeat from run to run.
TEST_F(Base64Test, StreamingInSmallPiecesMatchesOneCall) {
    std::mt19937 rng(4648);
    // 1000 is 333 * 3 + 1, so the text ends in "==", which the check on the last return value
    // relies on.
    std::string data(1000, 0);
    for (char& c : data) c = static_cast<char>(rng());
    const std::string text = encode(data, R_BASE64_LINE_CRLF);

    R_BASE64_CTX* ctx = r_base64_ctx_new(nullptr);
    ASSERT_NE(ctx, nullptr);
    r_base64_decode_init(ctx);
    std::vector<unsigned char> out(text.size());
    size_t pos = 0;
    size_t done = 0;
    int ret = 1;
    while (done < text.size()) {
        // Pieces of 1 to 7 characters cut through groups and between CR and LF, so the context has
        // to carry unfinished groups from call to call.
        int n = static_cast<int>(std::min<size_t>(1 + rng() % 7, text.size() - done));
        int got = 0;
        ret = r_base64_decode_update(ctx, out.data() + pos, &got, text.data() + done, n);
        // Pieces that arrive after the padding, such as the last CR LF, may return 0 but must not
        // turn into an error.
        ASSERT_NE(ret, -1);
        pos += static_cast<size_t>(got);
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(ret, 0);  // the padded last group ended the data
    int got = 0;
    EXPECT_EQ(r_base64_decode_final(ctx, out.data() + pos, &got), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), pos), data);
    EXPECT_EQ(r_base64_get_line_style(ctx), R_BASE64_LINE_CRLF);

    // Text without padding leaves the decoder expecting more; a cut group
    // makes the final step fail.
    r_base64_decode_init(ctx);
    // "Zm9v" comes out as 3 bytes at once, while "Ym" stays in the context until more text or the
    // final call.
    EXPECT_EQ(r_base64_decode_update(ctx, out.data(), &got, "Zm9vYm", 6), 1);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(r_base64_decode_final(ctx, out.data(), &got), -1);

    // Streaming encode in pieces gives the one-call text.
    r_base64_encode_init(ctx);
    std::string enc;
    // Even a piece of 100 bytes together with 47 left from an unfinished line encodes to 196
    // characters plus line ends, well within 400.
    std::vector<char> buf(400);
    done = 0;
    while (done < data.size()) {
        int n = static_cast<int>(std::min<size_t>(1 + rng() % 100, data.size() - done));
        int w = 0;
        r_base64_encode_update(ctx, buf.data(), &w, reinterpret_cast<const unsigned char*>(data.data()) + done, n);
        enc.append(buf.data(), static_cast<size_t>(w));
        done += static_cast<size_t>(n);
    }
    int w = 0;
    // The last line is short, 1000 - 20 * 48 = 40 bytes, so its text, padding and line end come
    // only from this call.
    r_base64_encode_final(ctx, buf.data(), &w);
    enc.append(buf.data(), static_cast<size_t>(w));
    EXPECT_EQ(enc, encode(data, R_BASE64_LINE_LF));
    r_base64_ctx_free(ctx);
}

// ---- openssl as the oracle -------------------------------------------------

class OpensslOracleTest : public Base64Test {
protected:
    void SetUp() override {
        Base64Test::SetUp();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/halv_b64_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A failed assertion here leaves only this helper; the calling test carries on with whatever
    // files exist.
    void run(const std::string& cmd) const { ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd; }

    // A file that cannot be opened reads as an empty string, so callers that need content must
    // check for it.
    static std::string slurp(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static void spill(const std::string& file, const std::string& data) {
        // The temporary stream is closed at the end of the statement, so the data is in the file
        // before a later command opens it.
        std::ofstream(file, std::ios::binary) << data;
    }

    std::string dir_;
};

TEST_F(OpensslOracleTest, EncodingMatchesOpensslBase64) {
    std::mt19937 rng(20261212);
    // The sizes lie on and around the 3-byte group and the 48-byte line, where padding and line
    // ends change; 0 checks that both sides write nothing.
    for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u, 4099u}) {
        std::string data(n, 0);
        for (char& c : data) c = static_cast<char>(rng());
        spill(path("in.bin"), data);
        run("openssl base64 -in " + path("in.bin") + " -out " + path("out.b64"));
        const std::string theirs = slurp(path("out.b64"));
        EXPECT_EQ(encode(data, R_BASE64_LINE_LF), theirs) << n;
        std::string back;
        EXPECT_EQ(decode(theirs, &back), R_ERROR_NONE);
        EXPECT_EQ(back, data) << n;

        // The other direction uses CR LF, so openssl also has to accept line ends it does not
        // write itself.
        spill(path("ours.b64"), encode(data, R_BASE64_LINE_CRLF));
        run("openssl base64 -d -in " + path("ours.b64") + " -out " + path("back.bin"));
        EXPECT_EQ(slurp(path("back.bin")), data) << n;
    }
}

TEST_F(OpensslOracleTest, PemBlocksMatchOpenssl) {
    // The commands build on one another: the key and certificate come first, and the request is
    // signed with that key. With -nodes the key is stored unencrypted, so no command stops to ask
    // for a passphrase.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("key.pem") + " -out " + path("cert.pem") +
        " -subj /CN=halv-test -days 2");
    run("openssl x509 -in " + path("cert.pem") + " -outform PEM -out " + path("cert2.pem"));
    run("openssl x509 -in " + path("cert.pem") + " -outform DER -out " + path("cert.der"));
    run("openssl pkey -in " + path("key.pem") + " -outform PEM -out " + path("key2.pem"));
    // The "PRIVATE KEY" label stands for PKCS#8, so the DER form has to be PKCS#8 too, or the
    // bytes would not match the PEM body.
    run("openssl pkcs8 -topk8 -nocrypt -in " + path("key.pem") + " -outform DER -out " + path("key.der"));
    run("openssl req -new -key " + path("key.pem") + " -subj /CN=halv-req -out " + path("req.pem"));
    run("openssl req -in " + path("req.pem") + " -outform DER -out " + path("req.der"));
    run("openssl ecparam -name prime256v1 -out " + path("ec.pem"));
    run("openssl ecparam -in " + path("ec.pem") + " -outform DER -out " + path("ec.der"));

    struct Block {
        const char* label;
        const char* pem;
        const char* der;
    } blocks[] = {
        {"CERTIFICATE", "cert2.pem", "cert.der"},
        {"PRIVATE KEY", "key2.pem", "key.der"},
        {"CERTIFICATE REQUEST", "req.pem", "req.der"},
        {"EC PARAMETERS", "ec.pem", "ec.der"},
    };
    for (const Block& b : blocks) {
        const std::string der = slurp(path(b.der));
        const std::string pem = slurp(path(b.pem));
        // Stops when a command left no output; two empty files would otherwise say nothing about
        // the encoder.
        ASSERT_FALSE(der.empty()) << b.der;
        const std::string begin = std::string("-----BEGIN ") + b.label + "-----\n";
        const std::string end = std::string("-----END ") + b.label + "-----\n";
        EXPECT_EQ(begin + encode(der, R_BASE64_LINE_LF) + end, pem) << b.label;

        // The body decodes up to the END line, which ends the data.
        ASSERT_EQ(pem.compare(0, begin.size(), begin), 0);
        std::string back;
        int style = 0;
        // The text passed in still includes the END line, as a PEM reader would see it.
        EXPECT_EQ(decode(pem.substr(begin.size()), &back, &style), R_ERROR_NONE) << b.label;
        EXPECT_EQ(back, der) << b.label;
        EXPECT_EQ(style, R_BASE64_LINE_LF);
    }

    // A certificate body with CR LF line ends written by us reads back in openssl.
    const std::string der = slurp(path("cert.der"));
    spill(path("crlf.pem"),
          "-----BEGIN CERTIFICATE-----\r\n" + encode(der, R_BASE64_LINE_CRLF) + "-----END CERTIFICATE-----\r\n");
    run("openssl x509 -in " + path("crlf.pem") + " -outform DER -out " + path("crlf.der"));
    EXPECT_EQ(slurp(path("crlf.der")), der);
}

}  // namespace
