// Base64 coding: block functions, the streaming coder and the one-call
// public functions.
//
// The decoder reads text that comes from outside (PEM files, peers), so it
// accepts only the alphabet, "=" padding at the end of a group, blanks and
// line ends; a "-" at a group boundary ends the body (the closing line of a
// PEM block follows). Anything else, bytes above 0x7f included, is an error.

#include <climits>
#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/base64/r_base64_int.h"

// One context serves either direction, and num counts what work holds. Between calls the encoder
// keeps num below length and the decoder keeps it below 4. The encoder gathers a whole line in
// work, so length must not exceed its 80 bytes.
struct r_base64_ctx_st {
    int num;                 // characters (decoding) or bytes (encoding) held
    int length;              // encoding: input bytes per line
    unsigned char work[80];  // held input
    int pad;                 // decoding: "=" characters in the held group
    int ended;               // decoding: 1 after the padded last group
    int stopped;             // decoding: 1 after the end-of-body mark
    int style;               // line-end style written or seen
    R_MEM *mem;
};

namespace {

// A character's position is its digit value; the encoder indexes this string and DecodeTable
// inverts it, so both directions follow from the one order.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character classes of the decoder; values 0-63 are alphabet digits.
enum : signed char {
    // Each class that is not a digit is negative, which lets r_base64_decode_block reject them
    // with a single c < 0 test; a new class has to be negative as well.
    kInvalid = -1,
    kBlank = -2,
    kLineEnd = -3,
    kEndMark = -4,
    kPad = -5,
};

struct DecodeTable {
    signed char cls[256];
    DecodeTable()
    {
        // Starting from kInvalid means that a byte not named below, such as NUL or 0x80-0xff, is
        // refused by default.
        for (signed char &c : cls)
            c = kInvalid;
        for (int i = 0; i < 64; ++i)
            cls[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        cls[static_cast<unsigned char>('=')] = kPad;
        cls[static_cast<unsigned char>(' ')] = kBlank;
        cls[static_cast<unsigned char>('\t')] = kBlank;
        cls[static_cast<unsigned char>('\n')] = kLineEnd;
        cls[static_cast<unsigned char>('\r')] = kLineEnd;
        cls[static_cast<unsigned char>('-')] = kEndMark;
    }
};

// The constructor fills this during static initialisation, so static initialisers in other source
// files must not decode: their order relative to this one is not fixed.
const DecodeTable kTable;

inline signed char classify(char c)
{
    // Plain char may be signed; without the cast a byte such as 0xff would index the table at -1.
    return kTable.cls[static_cast<unsigned char>(c)];
}

// CR goes before LF, so both bits together give "\r\n" and a style of 0 writes nothing. No
// terminator is added; the callers do that.
void put_line_end(int style, char *out, int *pos)
{
    if ((style & R_BASE64_LINE_CR) != 0)
        out[(*pos)++] = '\r';
    if ((style & R_BASE64_LINE_LF) != 0)
        out[(*pos)++] = '\n';
}

// Decodes the held group of four characters (work holds digit values; pad
// trailing "=" count) into out; returns the bytes written.
int decode_group(const unsigned char *v, int pad, unsigned char *out)
{
    // Four 6-bit digits make 24 bits: "TWFu" is 19, 22, 5, 46, which packs to 0x4d616e, the bytes
    // of "Man".
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out[0] = static_cast<unsigned char>(w >> 16);
    // Padding tells how many of the three bytes are real: "TQ==" yields just 0x4d.
    if (pad >= 2)
        return 1;
    out[1] = static_cast<unsigned char>(w >> 8);
    if (pad == 1)
        return 2;
    out[2] = static_cast<unsigned char>(w);
    return 3;
}

}  // namespace

extern "C" {

// Needs room for four characters per started group of three bytes, plus a NUL that the return
// value leaves out. Line breaks are left to the callers, which overwrite that NUL when they append
// one.
int r_base64_encode_block(char *out, const unsigned char *in, int count)
{
    if (out == nullptr)
        return 0;
    int pos = 0;
    if (in == nullptr || count < 1) {
        out[0] = 0;
        return 0;
    }
    for (int i = 0; i < count; i += 3) {
        int left = count - i;
        uint32_t w = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1)
            w |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2)
            w |= in[i + 2];
        out[pos++] = kAlphabet[(w >> 18) & 0x3f];
        out[pos++] = kAlphabet[(w >> 12) & 0x3f];
        // A digit that would carry no input bits becomes "=": one leftover byte gives two digits
        // and "==", two give three digits and "=".
        out[pos++] = left > 1 ? kAlphabet[(w >> 6) & 0x3f] : '=';
        out[pos++] = left > 2 ? kAlphabet[w & 0x3f] : '=';
    }
    out[pos] = 0;
    return pos;
}

// Blanks in front and white space or "-" behind are trimmed, but a line end or blank between
// groups fails. The result counts three bytes for every group, padding included, so "TQ==" returns
// 3 with two zero bytes at the end, and the caller must subtract the padding. On -1, groups before
// the bad one have already been written to out.
int r_base64_decode_block(unsigned char *out, const char *text, int count)
{
    if (out == nullptr || text == nullptr || count < 0)
        return -1;
    while (count > 0 && classify(*text) == kBlank) {
        ++text;
        --count;
    }
    while (count > 3) {
        signed char c = classify(text[count - 1]);
        if (c != kBlank && c != kLineEnd && c != kEndMark)
            break;
        --count;
    }
    if (count % 4 != 0)
        return -1;
    int n = 0;
    for (int i = 0; i < count; i += 4) {
        unsigned char v[4];
        for (int k = 0; k < 4; ++k) {
            signed char c = classify(text[i + k]);
            if (c == kPad)
                c = 0;
            if (c < 0)
                return -1;
            v[k] = static_cast<unsigned char>(c);
        }
        n += decode_group(v, 0, out + n);
    }
    return n;
}

// A null mem selects the default allocator, which is then remembered so that the context is freed
// where it came from. The context comes back zeroed, with length 0, so an init call must precede
// any update: the encoder's line loop advances by length and would not end.
R_BASE64_CTX *r_base64_ctx_new(R_MEM *mem)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_BASE64_CTX), &p) != R_ERROR_NONE)
        return nullptr;
    R_BASE64_CTX *ctx = static_cast<R_BASE64_CTX *>(p);
    ctx->mem = mem;
    return ctx;
}

void r_base64_ctx_free(R_BASE64_CTX *ctx)
{
    if (ctx != nullptr)
        R_MEM_clear_free(ctx->mem, ctx, sizeof(*ctx));
}

void r_base64_encode_init(R_BASE64_CTX *ctx)
{
    if (ctx == nullptr)
        return;
    ctx->num = 0;
    // 48 bytes encode to 64 characters. The value is a multiple of 3, so "=" can appear only in
    // the last line.
    ctx->length = 48;
    ctx->style = R_BASE64_LINE_LF;
    ctx->pad = ctx->ended = ctx->stopped = 0;
}

// Emits complete lines only and keeps the remainder for the next call or for
// r_base64_encode_final. With LF style and nothing held, 100 bytes produce two lines of 65
// characters and leave 4 bytes in work. The output is NUL-terminated, but when length is zero or
// negative out is left untouched.
void r_base64_encode_update(R_BASE64_CTX *ctx, char *out, int *out_count, const unsigned char *in, int length)
{
    if (out_count != nullptr)
        *out_count = 0;
    if (ctx == nullptr || out == nullptr || out_count == nullptr || in == nullptr || length <= 0)
        return;
    const int line = ctx->length;
    int pos = 0;
    out[0] = 0;
    // The sum is widened because num + length could overflow an int. The comparison is strict, so
    // a line that is exactly full goes out now and num stays below length.
    if (static_cast<long long>(ctx->num) + length < line) {
        std::memcpy(ctx->work + ctx->num, in, static_cast<size_t>(length));
        ctx->num += length;
        return;
    }
    // Held bytes come first in the stream, so their line is completed before new input is encoded
    // directly. With 40 held and 20 arriving, 8 fill the line and 12 are left over.
    if (ctx->num != 0) {
        int take = line - ctx->num;
        std::memcpy(ctx->work + ctx->num, in, static_cast<size_t>(take));
        in += take;
        length -= take;
        pos += r_base64_encode_block(out + pos, ctx->work, line);
        put_line_end(ctx->style, out, &pos);
        ctx->num = 0;
    }
    while (length >= line) {
        pos += r_base64_encode_block(out + pos, in, line);
        put_line_end(ctx->style, out, &pos);
        in += line;
        length -= line;
    }
    if (length > 0)
        std::memcpy(ctx->work, in, static_cast<size_t>(length));
    ctx->num = length;
    out[pos] = 0;
    *out_count = pos;
}

// Writes the short last line with its padding and line end. If the data ended on a line boundary
// nothing is held and nothing is written, so the line end is not doubled.
void r_base64_encode_final(R_BASE64_CTX *ctx, char *out, int *out_count)
{
    if (out_count != nullptr)
        *out_count = 0;
    if (ctx == nullptr || out == nullptr || out_count == nullptr)
        return;
    int pos = 0;
    out[0] = 0;
    if (ctx->num > 0) {
        pos = r_base64_encode_block(out, ctx->work, ctx->num);
        put_line_end(ctx->style, out, &pos);
        out[pos] = 0;
    }
    r_mem_cleanse(ctx->work, sizeof ctx->work);
    ctx->num = 0;
    *out_count = pos;
}

void r_base64_decode_init(R_BASE64_CTX *ctx)
{
    if (ctx == nullptr)
        return;
    ctx->num = 0;
    ctx->length = 30;
    ctx->pad = ctx->ended = ctx->stopped = 0;
    ctx->style = 0;
}

// Returns 1 while more text may follow, 0 once a padded group or the end mark was met, and -1 for
// malformed text. *out_count gives the bytes written by this call even on failure. A group may be
// split over calls: "TW" then "Fu" decodes when the "u" arrives.
int r_base64_decode_update(R_BASE64_CTX *ctx, unsigned char *out, int *out_count, const char *in, int length)
{
    if (out_count != nullptr)
        *out_count = 0;
    if (ctx == nullptr || out_count == nullptr || length < 0 || (length > 0 && (in == nullptr || out == nullptr)))
        return -1;
    if (ctx->stopped)
        return 0;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        signed char c = classify(in[i]);
        if (c == kLineEnd) {
            // Styles accumulate, so text with "\r\n" ends reports both bits.
            ctx->style |= in[i] == '\n' ? R_BASE64_LINE_LF : R_BASE64_LINE_CR;
            continue;
        }
        if (c == kBlank)
            continue;
        if (c == kEndMark) {
            // The body ends here; a group cut short before it is malformed.
            *out_count = n;
            if (ctx->num != 0)
                return -1;
            ctx->stopped = 1;
            return 0;
        }
        // After a padded group only blanks, line ends and the end mark are still accepted.
        if (ctx->ended || c == kInvalid) {
            *out_count = n;
            return -1;
        }
        if (c == kPad) {
            // "=" may only fill the last one or two places of a group.
            if (ctx->num < 2) {
                *out_count = n;
                return -1;
            }
            // The "=" is stored as digit 0, so the group still fills up to four and decode_group
            // needs only the pad count to drop the extra bytes.
            ctx->work[ctx->num++] = 0;
            ++ctx->pad;
        } else {
            // A digit cannot follow "=" within a group, so "TQ=A" fails here.
            if (ctx->pad != 0) {
                *out_count = n;
                return -1;
            }
            ctx->work[ctx->num++] = static_cast<unsigned char>(c);
        }
        if (ctx->num == 4) {
            n += decode_group(ctx->work, ctx->pad, out + n);
            if (ctx->pad != 0)
                ctx->ended = 1;
            ctx->num = 0;
            ctx->pad = 0;
        }
    }
    *out_count = n;
    return ctx->ended ? 0 : 1;
}

// Complete groups were already written by the updates, so this adds no bytes and only checks that
// no partial group remains: 1 to 3 held characters mean truncated text and give -1.
int r_base64_decode_final(R_BASE64_CTX *ctx, unsigned char *out, int *out_count)
{
    if (out_count != nullptr)
        *out_count = 0;
    if (ctx == nullptr)
        return -1;
    int held = ctx->num;
    r_mem_cleanse(ctx->work, sizeof ctx->work);
    ctx->num = 0;
    ctx->pad = 0;
    return held == 0 ? 1 : -1;
}

int r_base64_get_line_style(const R_BASE64_CTX *ctx)
{
    return ctx == nullptr ? 0 : ctx->style;
}

void r_base64_set_line_style(R_BASE64_CTX *ctx, int line_style)
{
    if (ctx != nullptr)
        ctx->style = line_style;
}

// With a null out this only reports the buffer size. Otherwise *out_len is purely an output and is
// not read as a capacity, so out must be at least the reported size.
int R_BASE64_encode(unsigned int length, const unsigned char *data, int line_style, char *out, unsigned int *out_len,
                    R_MEM *mem)
{
    if (out == nullptr) {
        if (out_len == nullptr)
            return R_ERROR_NULL_ARG;
        uint64_t extra = line_style == 0 ? 0 : (line_style == 1 || line_style == 2) ? 1 : 2;
        // An upper bound including the NUL: 100 bytes with one-character line ends give 1 * 3 +
        // 136 + 1 = 140, which is exact, while 96 bytes give 132 where 131 are used. The 64-bit
        // arithmetic lets the check below see a size that does not fit.
        uint64_t size = extra * (length / 48 + 1) + (static_cast<uint64_t>(length) + 2) / 3 * 4 + 1;
        if (size > UINT_MAX)
            return R_ERROR_BAD_LENGTH;
        *out_len = static_cast<unsigned int>(size);
        return R_ERROR_NONE;
    }
    if (out_len == nullptr)
        return R_ERROR_NULL_ARG;
    if (data == nullptr) {
        *out_len = 0;
        return R_ERROR_NULL_ARG;
    }
    R_BASE64_CTX *ctx = r_base64_ctx_new(mem);
    if (ctx == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    r_base64_encode_init(ctx);
    r_base64_set_line_style(ctx, line_style);
    // Whole lines go in steps small enough for the int counts of the
    // streaming calls.
    const unsigned int step = 48u * 1024u * 1024u;
    size_t pos = 0;
    while (length > 0) {
        // A full step is a multiple of 48, so no bytes are held over from one step to the next.
        unsigned int n = length < step ? length : step;
        int written = 0;
        r_base64_encode_update(ctx, out + pos, &written, data, static_cast<int>(n));
        pos += static_cast<size_t>(written);
        data += n;
        length -= n;
    }
    int written = 0;
    r_base64_encode_final(ctx, out + pos, &written);
    pos += static_cast<size_t>(written);
    out[pos] = 0;
    *out_len = static_cast<unsigned int>(pos);
    r_base64_ctx_free(ctx);
    return R_ERROR_NONE;
}

// The size query returns an upper bound, since padding and white space only reduce the output;
// "TQ==" asks for 3 and yields 1. As in R_BASE64_encode, *out_len is not read as a capacity.
int R_BASE64_decode(unsigned int length, const char *text, int *line_style, unsigned char *out, unsigned int *out_len,
                    R_MEM *mem)
{
    if (out_len == nullptr)
        return R_ERROR_NULL_ARG;
    if (out == nullptr) {
        *out_len = (length / 4) * 3;
        return R_ERROR_NONE;
    }
    if (text == nullptr) {
        *out_len = 0;
        return R_ERROR_NULL_ARG;
    }
    *out_len = 0;
    // Callers pass C strings with their terminators: NULs and white space
    // after the last group end the text; anywhere else a NUL is malformed.
    int tail_style = 0;
    // The streaming decoder would refuse a NUL, so the tail is removed first. Line ends dropped
    // here are still recorded, and "TWFu\n" reports LF.
    while (length > 0 && (text[length - 1] == '\0' || classify(text[length - 1]) == kBlank ||
                          classify(text[length - 1]) == kLineEnd)) {
        if (text[length - 1] == '\n')
            tail_style |= R_BASE64_LINE_LF;
        else if (text[length - 1] == '\r')
            tail_style |= R_BASE64_LINE_CR;
        --length;
    }
    R_BASE64_CTX *ctx = r_base64_ctx_new(mem);
    if (ctx == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    r_base64_decode_init(ctx);
    const unsigned int step = 1u << 30;
    size_t pos = 0;
    // Starting at 1 lets an empty text skip the loop and succeed with zero bytes.
    int ret = 1;
    while (length > 0 && ret == 1) {
        unsigned int n = length < step ? length : step;
        int written = 0;
        ret = r_base64_decode_update(ctx, out + pos, &written, text, static_cast<int>(n));
        pos += static_cast<size_t>(written);
        text += n;
        length -= n;
    }
    if (ret != -1) {
        int written = 0;
        if (r_base64_decode_final(ctx, out + pos, &written) == -1)
            ret = -1;
        pos += static_cast<size_t>(written);
    }
    // The style has to be read before the context is freed.
    int style = r_base64_get_line_style(ctx) | tail_style;
    r_base64_ctx_free(ctx);
    if (ret == -1) {
        // Nothing of a rejected text is handed out.
        r_mem_cleanse(out, pos);
        return R_ERROR_BAD_FORMAT;
    }
    *out_len = static_cast<unsigned int>(pos);
    if (line_style != nullptr)
        *line_style = style;
    return R_ERROR_NONE;
}

}  // extern "C"
