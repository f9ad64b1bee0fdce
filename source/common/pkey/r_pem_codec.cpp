// The PEM codec (resource 1700/1): PEM blocks written and read around DER,
// the label aliases of its label table, and the traditional encrypted
// blocks ("Proc-Type"/"DEK-Info") whose key comes from a passphrase through
// the iterated MD5 derivation.
#include "source/common/pkey/r_pkey_int.h"
#include "source/common/pkey/r_prompt_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "source/common/base64/r_base64_int.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Turns DER into labelled text blocks and back, with optional passphrase encryption of the body.
// Decoding runs through decode_first: read_body parses one block at a time, a caller's predicate
// accepts or rejects its label, and only the accepted block is decrypted. Encoding runs the other
// way, from pem_encode through the cipher to ri_pem_write_block. Both encrypted paths share Crypt
// and key_from_passphrase, which needs the IV in place before the key is derived, because its
// first bytes are the salt. The codec object keeps the library snapshot, the memory object and a
// prompt created on first use.
constexpr int kLinePiece = 256;
/* Longest line and body a reader accepts. */
constexpr size_t kMaxLine = 4096;
// Counts the base64 text with its terminating NUL, not the decoded bytes, so at most 1048575
// characters are accepted.
constexpr size_t kMaxBody = 1024 * 1024;
constexpr unsigned int kPassBuf = 128;
constexpr int32_t kAlgMd5 = 4;
constexpr int32_t kAlgRandom = 100001;
constexpr size_t kMd5Len = 16;
// Taken from the front of the IV, which is why crypt_open refuses an IV shorter than this.
constexpr size_t kSaltLen = 8;
constexpr int kEncryptAttempts = 3;
constexpr int kInfoIvLen = 41005;
constexpr int kInfoBlock = 41009;

// A cipher that may be named in a DEK-Info line. key_len must not exceed the 64 bytes of
// Crypt::key.
struct DekCipher {
    const char *name;
    int32_t alg;
    unsigned int key_len;
};
const DekCipher kDekCiphers[] = {
    {"DES-CBC", 31, 8},
    {"DES-EDE3-CBC", 44, 24},
    {"AES-256-CBC", 150, 32},
};

struct LabelPair {
    const char *requested;
    const char *accepted;
};
// Read in one direction: a caller asking for the first label also takes a block with the second.
// Asking for "PRIVATE KEY" accepts "RSA PRIVATE KEY", but not the reverse. Identical labels are
// not listed, as pem_decode compares those itself. The null pair ends the table.
const LabelPair kLabelTable[] = {
    {"PRIVATE KEY", "RSA PRIVATE KEY"},
    {"PRIVATE KEY", "DSA PRIVATE KEY"},
    {"ENCRYPTED PRIVATE KEY", "PRIVATE KEY"},
    {"CERTIFICATE", "X509 CERTIFICATE"},
    {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"},
    {"EC PRIVATE KEY", "PRIVATE KEY"},
    {nullptr, nullptr},
};

struct Pem {
    const R_PEM_METHOD *method;
    // A snapshot taken by pem_ctx_new and released by pem_ctx_free.
    R_LIB_CTX *lib;
    // Null until a passphrase is needed or pem_set_info supplies one; released with the codec.
    R_PROMPT *prompt;
    // Borrowed: it must outlive the codec, which is itself allocated from it.
    R_MEM *mem;
    uint32_t max_body; /* longest body text accepted; 0: kMaxBody */
};

Pem *pem_of(R_PEM *p)
{
    return reinterpret_cast<Pem *>(p);
}

/* A growable text owned by a memory object, wiped when released. */
class Text {
public:
    explicit Text(R_MEM *mem) : mem_(mem) {}
    ~Text()
    {
        clear();
    }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    // limit includes the NUL, so a limit of 4096 allows 4095 characters. A refused append leaves
    // the text as it was.
    int append(const char *s, size_t n, size_t limit)
    {
        if (len_ + n + 1 > limit)
            return R_ERROR_BAD_LENGTH;
        if (len_ + n + 1 > cap_) {
            size_t cap = cap_ ? cap_ : 512;
            // Doubling keeps the number of reallocations low. With 500 characters held in 512
            // bytes, adding 256 needs 757, so the buffer grows to 1024.
            while (cap < len_ + n + 1)
                cap *= 2;
            void *blk = p_;
            const int st = R_MEM_zrealloc(mem_, static_cast<unsigned int>(cap_), static_cast<unsigned int>(cap), &blk);
            if (st)
                return R_ERROR_ALLOC_FAILURE;
            // The members change only after the reallocation has succeeded, so cap_ always matches
            // the block in p_.
            p_ = static_cast<char *>(blk);
            cap_ = cap;
        }
        std::memcpy(p_ + len_, s, n);
        len_ += n;
        p_[len_] = '\0';
        return 0;
    }
    // Keeps the buffer for the next line. Older bytes stay behind the new NUL until they are
    // overwritten or clear() runs.
    void reset()
    {
        if (p_)
            p_[0] = '\0';
        len_ = 0;
    }
    void clear()
    {
        // The full capacity is passed and not the length, because a longer text may have been
        // there before a reset().
        if (p_)
            R_MEM_clear_free(mem_, p_, static_cast<unsigned int>(cap_));
        p_ = nullptr;
        len_ = cap_ = 0;
    }
    const char *c_str() const
    {
        // Lets callers compare and scan without a null check before the first append.
        return p_ ? p_ : "";
    }
    size_t size() const
    {
        return len_;
    }

private:
    R_MEM *mem_;
    char *p_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

enum LineKind { L_ERROR = -1, L_BEGIN = 0, L_HEADER = 1, L_BODY = 2, L_END = 3, L_EMPTY = 4, L_EOF = 5 };

bool starts(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

/* The same on a text of known length. */
bool starts(const char *s, size_t n, const char *prefix)
{
    const size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(s, prefix, k) == 0;
}

/* One line (its line end kept) and its kind. */
int read_line(R_BIO *bio, Text *line)
{
    // The line is gathered in pieces of up to 256 characters until one ends in a line end. A last
    // line without a line end is still classified; end of input is reported only when nothing was
    // read.
    line->reset();
    char piece[kLinePiece + 1];
    for (;;) {
        const int n = R_BIO_gets(bio, piece, sizeof(piece));
        if (n < 0 && line->size() == 0)
            return L_EOF;
        if (n <= 0)
            break;
        if (line->append(piece, static_cast<size_t>(n), kMaxLine))
            return L_ERROR;
        const char last = piece[n - 1];
        if (last == '\n' || last == '\r')
            break;
    }
    const char *s = line->c_str();
    const size_t n = line->size();
    if (n == 0)
        return L_EOF;
    if (s[0] == '\n' || s[0] == '\r')
        return L_EMPTY;
    // The closing dashes and a line end are both required. A damaged BEGIN line falls through and
    // is classed as a header line.
    if (starts(s, n, "-----BEGIN ") &&
        ((n >= 6 && std::strcmp(s + n - 6, "-----\n") == 0) || (n >= 7 && std::strcmp(s + n - 7, "-----\r\n") == 0)))
        return L_BEGIN;
    if (starts(s, n, "-----END "))
        return L_END;
    // A line is body text only if it holds nothing but base64 characters before its line end.
    // "Proc-Type: 4,ENCRYPTED" stops at the first '-', so it becomes a header line, as does any
    // line with a space.
    size_t i = 0;
    while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '/' || s[i] == '='))
        ++i;
    while (i < n && (s[i] == '\n' || s[i] == '\r'))
        ++i;
    return i == n ? L_BODY : L_HEADER;
}

size_t trim_end(const char *s, size_t n)
{
    while (n && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        --n;
    return n;
}

/* Reads one block: its label, header text and decoded body. */
int read_body(R_MEM *mem, R_BIO *bio, size_t max_body, Text *label, Text *headers, unsigned char **out,
              unsigned int *out_len)
{
    Text line(mem), body(mem);
    int kind = 0;
    // Text before the first BEGIN line is skipped. Running out of input here is also how a search
    // for a label that never appears ends, with R_ERROR_BAD_DATA.
    do {
        kind = read_line(bio, &line);
        if (kind == L_ERROR)
            return R_ERROR_ALLOC_FAILURE;
        if (kind == L_EOF)
            return R_ERROR_BAD_DATA;
    } while (kind != L_BEGIN);
    label->reset();
    headers->reset();
    {
        const char *s = line.c_str();
        const size_t n = line.size();
        // Length of the closing dashes and the line end. "-----BEGIN PUBLIC KEY-----\n" has 27
        // characters; without 11 in front and 6 behind, the 10 of the label remain.
        const size_t cut = (n >= 7 && s[n - 2] == '\r') ? 7 : 6;
        const size_t start = std::strlen("-----BEGIN ");
        if (n < start + cut)
            return R_ERROR_BAD_DATA;
        if (label->append(s + start, n - start - cut, kMaxLine))
            return R_ERROR_ALLOC_FAILURE;
    }
    kind = read_line(bio, &line);
    // Headers exist only if the line right after BEGIN looks like one. Everything up to the empty
    // line then belongs to them, even a line made of base64 characters, and all of them together
    // must fit in kMaxLine.
    if (kind == L_HEADER) {
        while (kind != L_EMPTY) {
            if (kind == L_EOF || kind == L_ERROR || kind == L_BEGIN || kind == L_END)
                return R_ERROR_BAD_DATA;
            if (headers->append(line.c_str(), line.size(), kMaxLine))
                return R_ERROR_BAD_DATA;
            kind = read_line(bio, &line);
        }
        kind = read_line(bio, &line);
    }
    while (kind != L_END && kind != L_EOF) {
        if (kind == L_ERROR || kind == L_BEGIN)
            return R_ERROR_BAD_DATA;
        // Line ends are dropped, so the limit applies to the joined base64 text. Empty lines
        // between body lines are ignored.
        if (kind == L_BODY && body.append(line.c_str(), trim_end(line.c_str(), line.size()), max_body))
            return R_ERROR_BAD_DATA;
        if (kind != L_BODY && kind != L_EMPTY)
            return R_ERROR_BAD_DATA;
        kind = read_line(bio, &line);
    }
    if (kind != L_END)
        return R_ERROR_BAD_DATA;
    {
        const char *s = line.c_str() + std::strlen("-----END ");
        const size_t n = trim_end(s, std::strlen(s));
        // The END label must equal the BEGIN label and be followed by exactly five dashes. For
        // "PUBLIC KEY" the rest of the line is 10 + 5 = 15 characters.
        if (n != label->size() + 5 || std::strncmp(s, label->c_str(), label->size()) != 0 ||
            std::strncmp(s + label->size(), "-----", 5) != 0)
            return R_ERROR_BAD_DATA;
    }
    unsigned int cap = 0;
    // A first call without an output buffer only asks for the size. cap starts at 0, so an empty
    // body is rejected before anything is allocated.
    R_BASE64_decode(static_cast<unsigned int>(body.size()), body.c_str(), nullptr, nullptr, &cap, mem);
    if (cap == 0)
        return R_ERROR_BAD_DATA;
    unsigned char *der = nullptr;
    if (R_MEM_alloc(mem, cap, reinterpret_cast<void **>(&der)))
        return R_ERROR_ALLOC_FAILURE;
    unsigned int len = cap;
    const int st = R_BASE64_decode(static_cast<unsigned int>(body.size()), body.c_str(), nullptr, der, &len, mem);
    if (st || len == 0) {
        // A failed decode may already have written key bytes, so the whole buffer is wiped.
        R_MEM_clear_free(mem, der, cap);
        return R_ERROR_BAD_DATA;
    }
    *out = der;
    *out_len = len;
    return 0;
}

// name need not end at n, so the lengths are compared first; "DES" therefore does not match
// "DES-CBC". Case matters.
const DekCipher *dek_cipher(const char *name, size_t n)
{
    for (const DekCipher &c : kDekCiphers)
        if (std::strlen(c.name) == n && std::strncmp(c.name, name, n) == 0)
            return &c;
    return nullptr;
}

// Reads exactly two digits for each byte: "A3" gives 10 * 16 + 3 = 163. The NUL at the end of a
// short text is not a digit, so reading stops there. The cursor moves only on success.
int hex_to_bytes(const char **cursor, unsigned char *out, unsigned int count)
{
    const char *s = *cursor;
    for (unsigned int i = 0; i < count; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = *s++;
            int d = 0;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return R_ERROR_BAD_DATA;
            v = v * 16 + d;
        }
        out[i] = static_cast<unsigned char>(v);
    }
    *cursor = s;
    return 0;
}

/* Objects of one encrypted block, released together. */
struct Crypt {
    R_CR_CTX *cctx = nullptr;
    R_CR *cipher = nullptr;
    R_CR *md5 = nullptr;
    R_CR *random = nullptr;
    R_SKEY *skey = nullptr;
    // Larger than the longest key in kDekCiphers, which is 32 bytes.
    unsigned char key[64] = {};
    unsigned char iv[16] = {};
    unsigned int iv_len = 0;
    char pass[kPassBuf] = {};
    ~Crypt()
    {
        // The objects made from the context go before the context itself. The key and the
        // passphrase are wiped on each way out; the IV is not, since it is written in clear in the
        // block's header.
        R_SKEY_free(skey);
        R_CR_free(cipher);
        R_CR_free(md5);
        R_CR_free(random);
        R_CR_CTX_free(cctx);
        R_MEM_cleanse(key, sizeof(key));
        R_MEM_cleanse(pass, sizeof(pass));
    }
};

int prompt_of(Pem *pem, R_PROMPT **out)
{
    // Created once and kept in the codec, so later blocks use the same prompt. The caller gets a
    // borrowed pointer.
    if (!pem->prompt) {
        const int st = R_PROMPT_new_ef(pem->lib, pem->mem, nullptr, &pem->prompt);
        if (st)
            return st;
    }
    *out = pem->prompt;
    return 0;
}

/* Opens the crypto context and the cipher of a DEK-Info name. */
int crypt_open(Pem *pem, Crypt *c, const DekCipher *dc)
{
    int st = R_CR_CTX_new_ef(pem->lib, pem->mem, &c->cctx);
    if (!st)
        st = R_CR_new_ef(c->cctx, pem->mem, R_CR_CLASS_CIPHER, dc->alg, 0, &c->cipher);
    int32_t iv_len = 0;
    if (!st)
        st = R_CR_get_info(c->cipher, kInfoIvLen, &iv_len);
    // The lower bound guarantees the 8 salt bytes, and the upper bound keeps the IV within c->iv,
    // which both the header parser and the random generator fill by this length.
    if (!st && (iv_len < static_cast<int32_t>(kSaltLen) || iv_len > static_cast<int32_t>(sizeof(c->iv))))
        st = R_ERROR_BAD_PARAMETER;
    if (!st)
        c->iv_len = static_cast<unsigned int>(iv_len);
    return st;
}

}  // namespace

extern "C" {

/* D_1 = MD5(pass || salt), D_i = MD5(D_(i-1) || pass || salt), each
 * re-hashed count - 1 more times; key bytes first, then IV bytes. */
int ri_pem_bytes_to_key(R_CR *md5, const unsigned char *salt, const unsigned char *pass, unsigned int pass_len,
                        int count, unsigned char *key, unsigned char *iv, unsigned int iv_len, unsigned int *key_len)
{
    // Without a passphrase the call succeeds and leaves key and iv untouched.
    if (!pass)
        return 0;
    unsigned char d[kMd5Len];
    unsigned int have_key = 0;
    unsigned int have_iv = 0;
    bool first = true;
    int st = 0;
    // Each round yields 16 bytes. A 24-byte key without an IV takes two rounds: all of D_1 and the
    // first 8 bytes of D_2.
    while (!st && (have_key < *key_len || (iv && have_iv < iv_len))) {
        unsigned int dl = sizeof(d);
        st = R_CR_digest_init(md5);
        // The first round has no previous digest to feed in.
        if (!st && !first)
            st = R_CR_digest_update(md5, d, kMd5Len);
        if (!st)
            st = R_CR_digest_update(md5, pass, pass_len);
        if (!st && salt)
            st = R_CR_digest_update(md5, salt, kSaltLen);
        if (!st)
            st = R_CR_digest_final(md5, d, &dl);
        // A count of 1 skips this loop, so each digest is used as first computed.
        for (int i = 1; !st && i < count; ++i) {
            dl = sizeof(d);
            st = R_CR_digest_init(md5);
            if (!st)
                st = R_CR_digest_update(md5, d, kMd5Len);
            if (!st)
                st = R_CR_digest_final(md5, d, &dl);
        }
        first = false;
        // Key bytes come first, and the IV starts with whatever is left of the same digest.
        for (unsigned int i = 0; !st && i < kMd5Len; ++i) {
            if (have_key < *key_len)
                key[have_key++] = d[i];
            else if (iv && have_iv < iv_len)
                iv[have_iv++] = d[i];
        }
    }
    // The last digest holds key bytes, so it must not stay on the stack.
    R_MEM_cleanse(d, sizeof(d));
    return st;
}

// When decrypting, c->iv must already hold the IV from the header. When encrypting, a new one is
// generated here. Either way c->skey is ready for the cipher afterwards.
static int key_from_passphrase(Pem *pem, Crypt *c, const DekCipher *dc, bool encrypting)
{
    R_PROMPT *prompt = nullptr;
    int st = prompt_of(pem, &prompt);
    if (st)
        return st;
    unsigned int pass_len = 0;
    // Writing a block allows up to three tries at the prompt and reading allows one; the status of
    // the last try is returned.
    const int attempts = encrypting ? kEncryptAttempts : 1;
    for (int i = 0; i < attempts; ++i) {
        st = R_PROMPT_get_passphrase(prompt, encrypting ? 1 : 0, sizeof(c->pass), c->pass, &pass_len);
        if (!st)
            break;
    }
    if (st)
        return st;
    if (encrypting) {
        unsigned int got = 0;
        st = R_CR_new_ef(c->cctx, pem->mem, R_CR_CLASS_RANDOM, kAlgRandom, 0, &c->random);
        if (!st)
            st = R_CR_random_seed(c->random, reinterpret_cast<unsigned char *>(c->pass), pass_len);
        // Has to run before the derivation below, which uses the first 8 bytes of this IV as salt.
        if (!st)
            st = R_CR_random_bytes(c->random, c->iv_len, c->iv, &got);
        // A short result would leave zero bytes at the end of the IV.
        if (!st && got != c->iv_len)
            st = R_ERROR_FAILED;
        if (st)
            return st;
    }
    st = R_CR_new_ef(c->cctx, pem->mem, R_CR_CLASS_DIGEST, kAlgMd5, 0, &c->md5);
    unsigned int key_len = dc->key_len;
    // Only the key is derived. The IV argument is null because the cipher takes its IV from c->iv.
    if (!st)
        st = ri_pem_bytes_to_key(c->md5, c->iv, reinterpret_cast<unsigned char *>(c->pass), pass_len, 1, c->key,
                                 nullptr, 0, &key_len);
    R_ITEM k = {key_len, c->key};
    if (!st)
        st = R_SKEY_new_ef(pem->lib, pem->mem, 1, &k, &c->skey);
    return st;
}

static int pem_ctx_new(R_LIB_CTX *lib, R_MEM *mem, R_PEM **out)
{
    if (!lib || !out)
        return R_ERROR_NULL_ARG;
    Pem *p = nullptr;
    // Zeroed memory matters: a null prompt means none has been created yet, and max_body 0 selects
    // the default limit.
    int st = R_MEM_zalloc(mem, sizeof(Pem), reinterpret_cast<void **>(&p));
    if (st)
        return st;
    p->mem = mem;
    st = R_LIB_CTX_get_snapshot(lib, &p->lib);
    if (st) {
        R_MEM_free(mem, p);
        return st;
    }
    *out = reinterpret_cast<R_PEM *>(p);
    return 0;
}

static int pem_ctx_free(R_PEM *pem)
{
    Pem *p = pem_of(pem);
    if (!p)
        return 0;
    R_PROMPT_delete(&p->prompt);
    R_LIB_CTX_delete(p->lib);
    // Last, because the memory object is read from p itself.
    R_MEM_free(p->mem, p);
    return 0;
}

// The pointers handed out are borrowed, and the prompt may be null. The body limit is reported as
// the value in effect, so an unset one reads as 1048576.
static int pem_get_info(R_PEM *pem, int id, void *out)
{
    Pem *p = pem_of(pem);
    if (!p || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_PEM_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = p->lib; return 0;
    case R_PEM_INFO_PROMPT: *static_cast<R_PROMPT **>(out) = p->prompt; return 0;
    case R_PEM_INFO_MEM: *static_cast<R_MEM **>(out) = p->mem; return 0;
    case R_PEM_INFO_MAX_BODY:
        *static_cast<uint32_t *>(out) = p->max_body != 0 ? p->max_body : static_cast<uint32_t>(kMaxBody);
        return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

static int pem_set_info(R_PEM *pem, int id, void *value)
{
    Pem *p = pem_of(pem);
    if (!p)
        return R_ERROR_NULL_ARG;
    // The library context is fixed at creation.
    if (id == R_PEM_INFO_LIB_CTX)
        return R_ERROR_DENIED;
    if (id == R_PEM_INFO_MAX_BODY) {
        if (!value)
            return R_ERROR_NULL_ARG;
        // Storing 0 brings back the default limit.
        p->max_body = *static_cast<const uint32_t *>(value);
        return 0;
    }
    if (id != R_PEM_INFO_PROMPT)
        return R_ERROR_BAD_VALUE;
    R_PROMPT *np = static_cast<R_PROMPT *>(value);
    if (np) {
        // Done before the old prompt is released, so a failure leaves the codec with the prompt it
        // had. A null value skips this and drops the prompt; the next encrypted block then creates
        // a new one.
        const int st = r_prompt_ctrl(np, 1, 0, nullptr);
        if (st)
            return st;
    }
    R_PROMPT_delete(&p->prompt);
    p->prompt = np;
    return 0;
}

// Returns 0 for a listed pair. Two equal labels are not a listed pair and give R_ERROR_NOT_FOUND.
int ri_pem_label_match(R_LIB_CTX *, const char *requested, const char *block)
{
    for (const LabelPair *p = kLabelTable; p->requested; ++p)
        if (std::strcmp(p->requested, requested) == 0 && std::strcmp(p->accepted, block) == 0)
            return 0;
    return R_ERROR_NOT_FOUND;
}

/* "Proc-Type: 4,ENCRYPTED" then a "DEK-Info: " line; *value points after it. */
int ri_pem_parse_proc_type(const char *headers, const char **value)
{
    const char *s = headers;
    if (!starts(s, "Proc-Type: "))
        return R_ERROR_BAD_DATA;
    s += std::strlen("Proc-Type: ");
    if (!starts(s, "4,"))
        return R_ERROR_BAD_DATA;
    s += 2;
    if (!starts(s, "ENCRYPTED"))
        return R_ERROR_BAD_DATA;
    // The rest of the line is skipped, so a carriage return before the line feed does no harm.
    // DEK-Info must be the very next line. *value points into headers and is valid only as long as
    // that text.
    s = std::strchr(s, '\n');
    if (!s || !starts(s + 1, "DEK-Info: "))
        return R_ERROR_BAD_DATA;
    *value = s + 1 + std::strlen("DEK-Info: ");
    return 0;
}

static int decrypt_body(Pem *pem, const char *dek, unsigned char *body, unsigned int *len)
{
    size_t n = 0;
    // The name ends at the first character outside A-Z, 0-9 and '-'. In "DES-EDE3-CBC,..." n is 12
    // and the hex digits start at index 13.
    while ((dek[n] >= 'A' && dek[n] <= 'Z') || (dek[n] >= '0' && dek[n] <= '9') || dek[n] == '-')
        ++n;
    const DekCipher *dc = dek_cipher(dek, n);
    if (!dc)
        return R_ERROR_BAD_PARAMETER;
    if (dek[n] != ',')
        return R_ERROR_BAD_DATA;
    Crypt c;
    int st = crypt_open(pem, &c, dc);
    const char *hex = dek + n + 1;
    if (!st)
        st = hex_to_bytes(&hex, c.iv, c.iv_len);
    // The IV must have exactly the cipher's length: an 8-byte IV takes 16 digits, and anything but
    // a line end after them is refused.
    if (!st && *hex != '\n' && *hex != '\r' && *hex != '\0')
        st = R_ERROR_BAD_DATA;
    if (!st)
        st = key_from_passphrase(pem, &c, dc, false);
    R_ITEM iv = {c.iv_len, c.iv};
    if (!st)
        st = R_CR_cipher_decrypt_init(c.cipher, c.skey, &iv);
    unsigned int out1 = *len;
    // Decrypts in place, so no second buffer with plain key data exists. The final call gets the
    // room that is left after out1.
    if (!st)
        st = R_CR_cipher_update(c.cipher, body, *len, body, &out1);
    unsigned int out2 = *len - out1;
    if (!st)
        st = R_CR_cipher_final(c.cipher, body + out1, &out2);
    // Changed only on success; after a failure decode_first still has the old length for wiping.
    if (!st)
        *len = out1 + out2;
    return st;
}

}  // extern "C"

/* Reads blocks until accept() takes a label, then decrypts an encrypted
 * body. */
template <typename Accept>
static int decode_first(Pem *p, R_BIO *bio, Accept accept, Text *got, unsigned char **out, unsigned int *out_len)
{
    Text headers(p->mem);
    unsigned char *der = nullptr;
    unsigned int len = 0;
    for (;;) {
        int st = read_body(p->mem, bio, p->max_body != 0 ? p->max_body : kMaxBody, got, &headers, &der, &len);
        if (st)
            return st;
        if (accept(got->c_str()))
            break;
        // A rejected block may hold a private key, so it is wiped too. It is dropped before
        // decryption, so no passphrase is asked for it.
        R_MEM_clear_free(p->mem, der, len);
        der = nullptr;
    }
    int st = 0;
    // An accepted block with headers must be an encrypted one; other headers end in
    // R_ERROR_BAD_DATA.
    if (headers.size() && headers.c_str()[0] != '\n') {
        const char *dek = nullptr;
        st = ri_pem_parse_proc_type(headers.c_str(), &dek);
        if (!st)
            st = decrypt_body(p, dek, der, &len);
    }
    if (st) {
        // The body may be partly decrypted at this point, and the caller receives nothing on
        // failure.
        R_MEM_clear_free(p->mem, der, len);
        return st;
    }
    *out = der;
    *out_len = len;
    return 0;
}

extern "C" {

// Returns the first block whose label equals the requested one or is an alias of it. The caller
// owns the buffer.
static int pem_decode(R_PEM *pem, R_BIO *bio, const char *label, unsigned char **out, unsigned int *out_len)
{
    Pem *p = pem_of(pem);
    if (!p || !bio || !label || !out || !out_len)
        return R_ERROR_NULL_ARG;
    Text got(p->mem);
    return decode_first(
        p, bio,
        [p, label](const char *l) { return std::strcmp(l, label) == 0 || ri_pem_label_match(p->lib, label, l) == 0; },
        &got, out, out_len);
}

namespace {
// part is tested as a bit mask against the parts a caller wants, and type is what the label alone
// reveals about the key.
struct KeyLabel {
    const char *label;
    int part;
    int type;
};
const KeyLabel kKeyLabels[] = {
    {"ENCRYPTED PRIVATE KEY", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY},
    {"PRIVATE KEY", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY},
    {"RSA PRIVATE KEY", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_RSA},
    {"DSA PRIVATE KEY", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_DSA},
    {"EC PRIVATE KEY", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ECC},
    {"PUBLIC KEY", R_PKEY_PART_PUBLIC, R_PKEY_TYPE_ANY},
    {"RSA PUBLIC KEY", R_PKEY_PART_PUBLIC, R_PKEY_TYPE_RSA},
    {"DH PARAMETERS", R_PKEY_PART_PARAMS, R_PKEY_TYPE_DH},
    {R_PEM_LABEL_DH_X942, R_PKEY_PART_PARAMS, R_PKEY_TYPE_DH},
    {"DSA PARAMETERS", R_PKEY_PART_PARAMS, R_PKEY_TYPE_DSA},
    {"EC PARAMETERS", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ECC},
    {nullptr, 0, 0},
};
}  // namespace

// Takes the first block whose label matches one of the wanted parts and steps over others, such as
// an "EC PARAMETERS" block ahead of a wanted private key. On success *parts_io is narrowed to the
// part found; on failure both in/out values stay as they were.
int ri_pem_read_key_block(R_PEM *pem, R_BIO *bio, int *parts_io, int *type, unsigned char **out, unsigned int *out_len)
{
    Pem *p = pem_of(pem);
    if (!p || !bio || !parts_io || !type || !out || !out_len)
        return R_ERROR_NULL_ARG;
    const int parts = *parts_io;
    Text got(p->mem);
    const KeyLabel *hit = nullptr;
    const int st = decode_first(
        p, bio,
        [parts, &hit](const char *l) {
            for (const KeyLabel *k = kKeyLabels; k->label; ++k)
                if ((k->part & parts) && std::strcmp(k->label, l) == 0) {
                    hit = k;
                    return true;
                }
            return false;
        },
        &got, out, out_len);
    // Only an open type is filled in from the label. A type named by the caller is kept and not
    // compared with the label.
    if (!st && *type == R_PKEY_TYPE_ANY && hit)
        *type = hit->type;
    if (!st && hit)
        *parts_io = hit->part;
    return st;
}

int ri_pem_write_block(R_BIO *bio, const char *label, const char *headers, const unsigned char *body, unsigned int len,
                       R_MEM *mem)
{
    unsigned int cap = 0;
    // The first call only measures the text, the second one writes it.
    int st = R_BASE64_encode(len, body, R_BASE64_LINE_LF, nullptr, &cap, mem);
    if (st)
        return st;
    char *text = nullptr;
    if (R_MEM_alloc(mem, cap, reinterpret_cast<void **>(&text)))
        return R_ERROR_ALLOC_FAILURE;
    unsigned int tl = 0;
    st = R_BASE64_encode(len, body, R_BASE64_LINE_LF, text, &tl, mem);
    const size_t ll = std::strlen(label);
    // A short write counts as a failure.
    auto put = [bio](const char *s, size_t n) {
        return R_BIO_write(bio, s, static_cast<int>(n)) == static_cast<int>(n);
    };
    if (!st && !(put("-----BEGIN ", 11) && put(label, ll) && put("-----\n", 6)))
        st = R_ERROR_BAD_DATA;
    // Each header line brings its own line end; the extra one makes the empty line at which
    // read_body stops collecting headers.
    if (!st && headers && *headers && !(put(headers, std::strlen(headers)) && put("\n", 1)))
        st = R_ERROR_IO;
    // The END line follows the encoded text directly, so that text has to finish with its own line
    // feed.
    if (!st && !(put(text, tl) && put("-----END ", 9) && put(label, ll) && put("-----\n", 6)))
        st = R_ERROR_IO;
    // Without a cipher this text is a readable form of the key, hence the wipe.
    R_MEM_clear_free(mem, text, cap);
    return st;
}

static int pem_encode(R_PEM *pem, R_BIO *bio, const char *label, const unsigned char *data, unsigned int len,
                      const char *cipher)
{
    Pem *p = pem_of(pem);
    if (!p || !bio || !label || !data)
        return R_ERROR_NULL_ARG;
    // No cipher name means a plain block, and the prompt is not touched.
    if (!cipher)
        return ri_pem_write_block(bio, label, nullptr, data, len, p->mem);
    const DekCipher *dc = dek_cipher(cipher, std::strlen(cipher));
    if (!dc)
        return R_ERROR_BAD_PARAMETER;
    Crypt c;
    int st = crypt_open(p, &c, dc);
    if (!st)
        st = key_from_passphrase(p, &c, dc, true);
    char headers[128];
    if (!st) {
        static const char kHex[] = "0123456789ABCDEF";
        // The buffer has to grow with longer cipher names or IVs. For AES-256-CBC it takes 45
        // characters, 32 hex digits, a line feed and the NUL, 79 of 128 bytes.
        size_t n = static_cast<size_t>(
            std::snprintf(headers, sizeof(headers), "Proc-Type: 4,ENCRYPTED\nDEK-Info: %s,", dc->name));
        for (unsigned int i = 0; i < c.iv_len; ++i) {
            headers[n++] = kHex[c.iv[i] >> 4];
            headers[n++] = kHex[c.iv[i] & 15];
        }
        headers[n++] = '\n';
        headers[n] = '\0';
    }
    int32_t block = 0;
    if (!st)
        st = R_CR_get_info(c.cipher, kInfoBlock, &block);
    R_ITEM iv = {c.iv_len, c.iv};
    if (!st)
        st = R_CR_cipher_encrypt_init(c.cipher, c.skey, &iv);
    unsigned char *enc = nullptr;
    // Leaves room for up to one block of padding, with 16 used if no block size is reported. For
    // 100 bytes and a block of 16, cap is 116 and the padded 112 bytes fit.
    const unsigned int cap = len + static_cast<unsigned int>(block > 0 ? block : 16);
    if (!st && R_MEM_alloc(p->mem, cap, reinterpret_cast<void **>(&enc)))
        st = R_ERROR_ALLOC_FAILURE;
    unsigned int o1 = cap;
    if (!st)
        st = R_CR_cipher_update(c.cipher, data, len, enc, &o1);
    unsigned int o2 = cap - o1;
    if (!st)
        st = R_CR_cipher_final(c.cipher, enc + o1, &o2);
    if (!st)
        st = ri_pem_write_block(bio, label, headers, enc, o1 + o2, p->mem);
    if (enc)
        R_MEM_clear_free(p->mem, enc, cap);
    return st;
}

// size counts the NUL, so "RSA PRIVATE KEY" with its 15 characters needs 16. A DH key type maps to
// the parameters label, not to a private key label.
int ri_pem_label_traditional(int type, unsigned int size, char *buf)
{
    if (!buf)
        return R_ERROR_NULL_ARG;
    const char *l = nullptr;
    switch (type) {
    case R_PKEY_TYPE_RSA: l = "RSA PRIVATE KEY"; break;
    case R_PKEY_TYPE_DH: l = "DH PARAMETERS"; break;
    case R_PKEY_TYPE_DSA: l = "DSA PRIVATE KEY"; break;
    case R_PKEY_TYPE_ECC: l = "EC PRIVATE KEY"; break;
    case R_PKEY_TYPE_DSAPARAMS: l = "DSA PARAMETERS"; break;
    case R_PKEY_TYPE_ECCPARAMS: l = "EC PARAMETERS"; break;
    default: return R_ERROR_BAD_VALUE;
    }
    return ri_label_copy(l, size, buf);
}

int ri_label_copy(const char *label, unsigned int size, char *buf)
{
    if (!buf)
        return R_ERROR_NULL_ARG;
    // Checked first because size - 1 would wrap around for 0.
    if (size == 0)
        return R_ERROR_BUFFER_TOO_SMALL;
    const size_t n = std::strlen(label);
    // A label that is too long is cut but still terminated: size 8 leaves "RSA PRI" in the buffer
    // and returns R_ERROR_BUFFER_TOO_SMALL.
    const size_t k = n < size ? n : size - 1;
    std::memcpy(buf, label, k);
    buf[k] = '\0';
    return n < size ? 0 : R_ERROR_BUFFER_TOO_SMALL;
}

// Filled by position, so the functions must stay in the order of the R_PEM_METHOD fields.
static const R_PEM_METHOD kPemMethod = {pem_ctx_new, pem_ctx_free, pem_get_info, pem_set_info, pem_decode, pem_encode};

// Both commands return the same pointer to the constant alias table, which the caller reads up to
// its null pair and must not free.
static int pem_labels_item(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    if (cmd != R_RES_CMD_GET_INFO && cmd != R_RES_CMD_GET_IMPL)
        return R_ERROR_NOT_SUPPORTED;
    *static_cast<const void **>(out) = kLabelTable;
    return 0;
}

// Uses the default item handler and carries the codec's functions as data, while the label item
// below has its own handler and no method table.
const R_RES_ITEM r_pem_item = {R_PEM_RESOURCE_TYPE,     R_PEM_RESOURCE_SUBTYPE,    0,       0,
                               &r_res_provider_default, r_res_item_method_default, nullptr, &kPemMethod};
const R_RES_ITEM r_pem_labels_item = {R_PEM_RESOURCE_TYPE,     R_PEM_RES_LABELS, 0,       0,
                                      &r_res_provider_default, pem_labels_item,  nullptr, nullptr};

}  // extern "C"
