// Fuzz target for the base64 decoder and the way PEM text reaches it: the
// one-call decoder, the streaming decoder fed in pieces, the block decoder,
// and PEM bodies read line by line from a memory stream.
//
// Invariants checked on every input:
// - the one-call decoder either succeeds or reports malformed text with an
//   out length of 0, and never writes beyond the size its query reported;
// - the streaming decoder, fed in pieces, agrees with the one-call decoder;
// - whatever decodes re-encodes and decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "source/common/base64/r_base64_int.h"
#include "source/common/bio/r_bio_int.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// One-call decode with a canary byte after the reported size.
int one_call(const char* text, size_t len, std::vector<unsigned char>* out) {
    unsigned int size = 0;
    check(R_BASE64_decode(static_cast<unsigned int>(len), nullptr, nullptr, nullptr, &size, nullptr) == R_ERROR_NONE);
    std::vector<unsigned char> buf(static_cast<size_t>(size) + 1, 0xA5);
    unsigned int got = 0xFFFFFFFFu;
    int style = -1;
    int st = R_BASE64_decode(static_cast<unsigned int>(len), text, &style, buf.data(), &got, nullptr);
    check(buf[size] == 0xA5);
    check(st == R_ERROR_NONE || st == R_ERROR_BAD_FORMAT);
    if (st != R_ERROR_NONE) {
        check(got == 0);
        out->clear();
        return st;
    }
    check(got <= size);
    check(style >= 0 && style <= 3);
    out->assign(buf.begin(), buf.begin() + got);
    return st;
}

// Streaming decode, pieces of 1 to 16 characters chosen by a seed.
int streamed(const char* text, size_t len, unsigned seed, std::vector<unsigned char>* out) {
    R_BASE64_CTX* ctx = r_base64_ctx_new(nullptr);
    if (ctx == nullptr) return -2;
    r_base64_decode_init(ctx);
    std::vector<unsigned char> buf(len / 4 * 3 + 3);
    size_t pos = 0;
    size_t done = 0;
    int ret = 1;
    while (done < len && ret != -1) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 16;
        if (n > len - done) n = len - done;
        int got = 0;
        ret = r_base64_decode_update(ctx, buf.data() + pos, &got, text + done, static_cast<int>(n));
        check(got >= 0);
        pos += static_cast<size_t>(got);
        done += n;
    }
    if (ret != -1) {
        int got = 0;
        if (r_base64_decode_final(ctx, buf.data() + pos, &got) == -1) ret = -1;
        pos += static_cast<size_t>(got);
    }
    r_base64_ctx_free(ctx);
    check(pos <= buf.size());
    out->assign(buf.begin(), buf.begin() + pos);
    return ret == -1 ? R_ERROR_BAD_FORMAT : R_ERROR_NONE;
}

void round_trip(const std::vector<unsigned char>& data, int style) {
    unsigned int size = 0;
    check(R_BASE64_encode(static_cast<unsigned int>(data.size()), nullptr, style, nullptr, &size, nullptr) ==
          R_ERROR_NONE);
    std::vector<char> text(static_cast<size_t>(size) + 1, 0x5A);
    unsigned int len = 0;
    static const unsigned char none = 0;
    check(R_BASE64_encode(static_cast<unsigned int>(data.size()), data.empty() ? &none : data.data(), style,
                          text.data(), &len, nullptr) == R_ERROR_NONE);
    check(len < size && text[len] == 0 && text[size] == 0x5A);
    std::vector<unsigned char> back;
    check(one_call(text.data(), len, &back) == R_ERROR_NONE);
    check(back == data);
}

// PEM text read line by line from a memory stream, as the PEM codec reads
// it: the body between a BEGIN line and the next line starting with "-".
void pem_bodies(const uint8_t* data, size_t size) {
    R_BIO* bio = R_BIO_new_mem();
    if (bio == nullptr) return;
    R_BIO_write(bio, data, static_cast<int>(size));
    R_BIO_ctrl(bio, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    char line[256];
    std::string body;
    bool in_body = false;
    int n;
    while ((n = R_BIO_gets(bio, line, sizeof line)) > 0) {
        check(static_cast<size_t>(n) < sizeof line && line[n] == 0);
        if (!in_body) {
            in_body = std::strncmp(line, "-----BEGIN ", 11) == 0;
            body.clear();
            continue;
        }
        body.append(line, static_cast<size_t>(n));
        if (line[0] == '-') {
            std::vector<unsigned char> der;
            if (one_call(body.data(), body.size(), &der) == R_ERROR_NONE) round_trip(der, R_BASE64_LINE_LF);
            in_body = false;
        }
    }
    R_BIO_free(bio);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (R_STATE_init_defaults() != R_ERROR_NONE) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const char* text = reinterpret_cast<const char*>(data);

    std::vector<unsigned char> whole;
    int st = one_call(text, size, &whole);
    // The one-call decoder takes C strings: NULs, blanks and line ends after
    // the last group end its text. The streaming decoder sees the text alone.
    size_t text_len = size;
    while (text_len > 0 && (text[text_len - 1] == '\0' || text[text_len - 1] == ' ' || text[text_len - 1] == '\t' ||
                            text[text_len - 1] == '\n' || text[text_len - 1] == '\r'))
        --text_len;
    std::vector<unsigned char> pieces;
    unsigned seed = size > 0 ? data[0] : 0;
    int st2 = streamed(text, text_len, seed, &pieces);
    if (st2 != -2) {
        check(st2 == st);
        if (st == R_ERROR_NONE) check(pieces == whole);
    }
    if (st == R_ERROR_NONE) round_trip(whole, size > 1 ? data[1] & 3 : R_BASE64_LINE_LF);

    std::vector<unsigned char> block(size / 4 * 3 + 3);
    int nb = r_base64_decode_block(block.data(), text, static_cast<int>(size));
    check(nb >= -1 && static_cast<size_t>(nb + 1) <= block.size() + 1);

    pem_bodies(data, size);
    return 0;
}
