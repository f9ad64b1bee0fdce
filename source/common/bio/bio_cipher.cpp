// "R_CR cipher": a filter that encrypts what is written through it and
// decrypts what is read through it, one message at a time, with cipher
// objects made from algorithm parameters and a key.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

enum CipherState : int32_t { kIdle = 0, kRunning = 1, kFinished = 2 };

// Creation modes of the cipher objects.
constexpr int kModeEncrypt = 0x8;
constexpr int kModeDecrypt = 0x10;

// Information of the cipher objects.
constexpr int kInfoKeyLen = 30002;
constexpr int kInfoPadding = 41002;
constexpr int kInfoBlockSize = 41009;

// Which optional settings were given.
constexpr uint32_t kHaveKeyLen = 1u << 2;
constexpr uint32_t kHavePadding = 1u << 7;

// Direction of the message in progress.
constexpr uint32_t kEncryptStarted = 0x1;
constexpr uint32_t kDecryptStarted = 0x2;

// Reads from the next stream are at most this long; reading less than the
// caller asked for is normal for a stream.
constexpr uint32_t kReadChunk = 4096;

struct CipherFilter {
    R_BIO_FILTER base;
    int32_t state;
    R_CR *cipher;
    R_SKEY *key;
    unsigned char *work;  // output waiting for the next stream or the caller
    uint32_t work_size;
    int32_t pending;   // writing: output of a taken write is still in work
    uint32_t out_pos;  // first byte of work not yet handed on
    uint32_t carry;    // bytes of work from out_pos not yet handed on
    int32_t block;
    int32_t key_len;
    int32_t padding;
    uint32_t settings;
    uint32_t direction;
    R_ALG_PARAMS *source;  // one reference held by the filter
};

CipherFilter *cf(R_BIO *bio)
{
    return reinterpret_cast<CipherFilter *>(bio);
}

// Room a cipher step may produce beyond its input: a buffered block or two
// from earlier input and the padding.
uint32_t slack(const CipherFilter *f)
{
    const uint32_t b = f->block > 0 ? static_cast<uint32_t>(f->block) : 1u;
    return 4 * b + 64;
}

void free_work(CipherFilter *f)
{
    if (f->work != nullptr)
        R_MEM_clear_free(f->base.bio.mem, f->work, f->work_size);
    f->work = nullptr;
    f->work_size = 0;
    f->out_pos = 0;
    f->carry = 0;
    f->pending = 0;
}

// A zero-filled work buffer of at least size bytes; what it held is gone.
int reserve_work(CipherFilter *f, uint32_t size)
{
    if (f->work != nullptr && f->work_size >= size) {
        std::memset(f->work, 0, f->work_size);
        f->out_pos = 0;
        f->carry = 0;
        return R_ERROR_NONE;
    }
    free_work(f);
    void *p = nullptr;
    int st = R_MEM_zalloc(f->base.bio.mem, size, &p);
    if (st != R_ERROR_NONE)
        return st;
    f->work = static_cast<unsigned char *>(p);
    f->work_size = size;
    return R_ERROR_NONE;
}

// Ends the message in progress: its cipher object and its output go.
void drop_cipher(CipherFilter *f)
{
    R_CR_delete(&f->cipher);
    free_work(f);
    f->direction = 0;
    f->state = kIdle;
}

// A keyed cipher object for a new message in the given mode.
int start(CipherFilter *f, int mode)
{
    drop_cipher(f);
    R_CR *cr = nullptr;
    R_ALG_PARAMS_NEW_OP req = {nullptr, f->base.bio.mem, mode, 0, &cr};
    int st = R_ALG_PARAMS_ctrl(f->source, R_ALG_PARAMS_CTRL_NEW_OP, 0, &req);
    if (st != R_ERROR_NONE)
        return st;
    if ((f->settings & kHaveKeyLen) != 0)
        st = R_CR_set_info(cr, kInfoKeyLen, &f->key_len);
    if (st == R_ERROR_NONE && (f->settings & kHavePadding) != 0)
        st = R_CR_set_info(cr, kInfoPadding, &f->padding);
    int32_t block = 0;
    if (st == R_ERROR_NONE)
        st = R_CR_get_info(cr, kInfoBlockSize, &block);
    if (st == R_ERROR_NONE)
        st = mode == kModeEncrypt ? R_CR_cipher_encrypt_init(cr, f->key, nullptr)
                                  : R_CR_cipher_decrypt_init(cr, f->key, nullptr);
    if (st != R_ERROR_NONE) {
        R_CR_free(cr);
        return st;
    }
    f->cipher = cr;
    f->block = block > 0 ? block : 1;
    f->direction = mode == kModeEncrypt ? kEncryptStarted : kDecryptStarted;
    f->state = kRunning;
    return R_ERROR_NONE;
}

// Hands the held output to the next stream: 1 when all of it went, 0 when
// the next stream holds back (retry flags copied), -1 on its failure.
int push_out(CipherFilter *f)
{
    R_BIO *bio = &f->base.bio;
    R_BIO *next = f->base.next;
    while (f->carry > 0) {
        int n = R_BIO_write(next, f->work + f->out_pos, static_cast<int>(f->carry));
        r_bio_copy_retry(bio, next);
        if (n <= 0)
            return (R_BIO_get_flags(next) & R_BIO_FLAGS_SHOULD_RETRY) != 0 ? 0 : -1;
        f->out_pos += static_cast<uint32_t>(n);
        f->carry -= static_cast<uint32_t>(n);
    }
    return 1;
}

/* ---- writing: encryption ---- */

long cipher_finish(R_BIO *bio, int cmd, long num, void *ptr);

int cipher_write(R_BIO *bio, const void *data, int len)
{
    CipherFilter *f = cf(bio);
    if (data == nullptr || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    if ((f->direction & kDecryptStarted) != 0)
        drop_cipher(f);
    if (f->state == kFinished) {
        // The end of the last message is still held back by the next
        // stream: it goes out before a new message begins.
        if (cipher_finish(bio, R_BIO_CTRL_FLUSH, 0, nullptr) <= 0)
            return -1;
        r_bio_clear_retry(bio);
    }
    if (f->cipher == nullptr && start(f, kModeEncrypt) != R_ERROR_NONE)
        return -1;
    if (f->pending == 0) {
        const uint32_t n = static_cast<uint32_t>(len);
        if (reserve_work(f, n + slack(f)) != R_ERROR_NONE)
            return -1;
        unsigned int produced = f->work_size;
        if (R_CR_cipher_update(f->cipher, static_cast<const unsigned char *>(data), n, f->work, &produced) !=
            R_ERROR_NONE) {
            free_work(f);
            return -1;
        }
        f->out_pos = 0;
        f->carry = produced;
        f->pending = 1;
    }
    // With output pending this call repeats the one that took the bytes.
    const int done = push_out(f);
    if (done == 0)
        return -1;
    free_work(f);
    return done > 0 ? len : -1;
}

// Ends the message being written: its output, the last block, then the
// next stream's flush. The next write starts a new message.
long cipher_finish(R_BIO *bio, int cmd, long num, void *ptr)
{
    CipherFilter *f = cf(bio);
    R_BIO *next = f->base.next;
    r_bio_clear_retry(bio);
    if (f->cipher == nullptr || (f->direction & kEncryptStarted) == 0)
        return r_bio_ctrl_common(bio, cmd, num, ptr, next);
    if (f->pending != 0) {
        const int done = push_out(f);
        if (done <= 0) {
            if (done < 0)
                drop_cipher(f);
            return done;
        }
        free_work(f);
    }
    if (f->state != kFinished) {
        if (reserve_work(f, slack(f)) != R_ERROR_NONE)
            return -1;
        unsigned int produced = f->work_size;
        if (R_CR_cipher_final(f->cipher, f->work, &produced) != R_ERROR_NONE) {
            drop_cipher(f);
            return -1;
        }
        f->out_pos = 0;
        f->carry = produced;
        f->state = kFinished;
    }
    const int done = push_out(f);
    if (done <= 0) {
        if (done < 0)
            drop_cipher(f);
        return done;
    }
    drop_cipher(f);
    // Finishing the message flushes the next stream; ending what lies below
    // is the business of whoever owns the chain.
    long ret = R_BIO_ctrl(next, R_BIO_CTRL_FLUSH, 0, nullptr);
    r_bio_copy_retry(bio, next);
    return ret;
}

/* ---- reading: decryption ---- */

// Hands held plaintext to the caller.
int serve(CipherFilter *f, unsigned char *buf, int len)
{
    const uint32_t n = f->carry < static_cast<uint32_t>(len) ? f->carry : static_cast<uint32_t>(len);
    std::memcpy(buf, f->work + f->out_pos, n);
    f->out_pos += n;
    f->carry -= n;
    if (f->carry == 0) {
        std::memset(f->work, 0, f->work_size);
        f->out_pos = 0;
    }
    return static_cast<int>(n);
}

int fail_read(CipherFilter *f)
{
    // The message cannot go on; a later read starts a new one.
    drop_cipher(f);
    return -1;
}

int cipher_read(R_BIO *bio, void *buf, int len)
{
    CipherFilter *f = cf(bio);
    R_BIO *next = f->base.next;
    if (buf == nullptr || len < 0)
        return -1;
    r_bio_clear_retry(bio);
    if (len == 0)
        return 0;
    unsigned char *dst = static_cast<unsigned char *>(buf);
    if ((f->direction & kEncryptStarted) != 0)
        drop_cipher(f);
    if (f->cipher == nullptr && start(f, kModeDecrypt) != R_ERROR_NONE)
        return -1;
    if (f->carry > 0)
        return serve(f, dst, len);
    if (f->state == kFinished) {
        // The message is over; the next read starts a new one.
        drop_cipher(f);
        return 0;
    }
    // A caller's buffer below one block still reads two blocks, so that
    // small reads make progress.
    const uint32_t block = static_cast<uint32_t>(f->block);
    uint32_t want = static_cast<uint32_t>(len) >= block ? static_cast<uint32_t>(len) : 2 * block;
    if (want > kReadChunk)
        want = kReadChunk > block ? kReadChunk : block;
    const uint32_t out_room = want + slack(f);
    if (reserve_work(f, want + out_room) != R_ERROR_NONE)
        return fail_read(f);
    unsigned char *in = f->work + out_room;
    int n = R_BIO_read(next, in, static_cast<int>(want));
    unsigned int produced = out_room;
    if (n > 0) {
        const int st = R_CR_cipher_update(f->cipher, in, static_cast<unsigned int>(n), f->work, &produced);
        std::memset(in, 0, want);
        if (st != R_ERROR_NONE)
            return fail_read(f);
    } else if (n == 0 || (R_BIO_get_flags(next) & (R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_EOC)) == R_BIO_FLAGS_EOC) {
        // The end of the ciphertext: the last block (and its padding).
        if (R_CR_cipher_final(f->cipher, f->work, &produced) != R_ERROR_NONE)
            return fail_read(f);
        f->state = kFinished;
    } else {
        r_bio_copy_retry(bio, next);
        if ((R_BIO_get_flags(next) & R_BIO_FLAGS_SHOULD_RETRY) == 0)
            return fail_read(f);
        return -1;
    }
    f->out_pos = 0;
    f->carry = produced;
    if (produced == 0) {
        if (f->state == kFinished) {
            drop_cipher(f);
            return 0;
        }
        // Ciphertext is held inside the cipher until more arrives.
        bio->flags |= R_BIO_FLAGS_READ | R_BIO_FLAGS_SHOULD_RETRY;
        return -1;
    }
    return serve(f, dst, len);
}

/* ---- the rest ---- */

int cipher_free(R_BIO *bio)
{
    if (!r_bio_filter_release(bio))
        return 1;
    CipherFilter *f = cf(bio);
    drop_cipher(f);
    R_ALG_PARAMS_free(f->source);
    f->source = nullptr;
    r_bio_filter_destroy(bio, sizeof(CipherFilter));
    return 1;
}

long cipher_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    CipherFilter *f = cf(bio);
    switch (cmd) {
    case R_BIO_CTRL_RESET: drop_cipher(f); return r_bio_ctrl_common(bio, cmd, num, ptr, f->base.next);
    case R_BIO_CTRL_FLUSH:
    case R_BIO_CTRL_FINISH: return cipher_finish(bio, cmd, num, ptr);
    case 147:
    case R_BIO_CTRL_RESTART: return -1;
    case R_BIO_CTRL_CIPHER_PADDING:
        f->padding = static_cast<int32_t>(num);
        f->settings |= kHavePadding;
        drop_cipher(f);
        return 1;
    case R_BIO_CTRL_CIPHER_KEY_LEN:
        f->key_len = static_cast<int32_t>(num);
        f->settings |= kHaveKeyLen;
        drop_cipher(f);
        return 1;
    default: return r_bio_ctrl_common(bio, cmd, num, ptr, f->base.next);
    }
}

const R_BIO_METHOD kCipherMethod = {
    R_BIO_TYPE_CIPHER, "R_CR cipher", cipher_free, cipher_write, cipher_read, nullptr, nullptr, cipher_ctrl,
};

}  // namespace

extern "C" int r_bio_new_cipher_filter(R_ALG_PARAMS *source, R_MEM *mem, uint32_t flags, R_SKEY *key, R_BIO *next,
                                       R_BIO **out)
{
    if (source == nullptr || next == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_BIO *bio = nullptr;
    int st = r_bio_filter_new(mem, sizeof(CipherFilter), &kCipherMethod, 0, next, &bio);
    if (st != R_ERROR_NONE)
        return st;
    st = R_ALG_PARAMS_ctrl(source, R_ALG_PARAMS_CTRL_ADD_REF, 0, nullptr);
    if (st != R_ERROR_NONE) {
        // Nothing of the failed filter is kept; the next stream is untouched.
        r_bio_filter_destroy(bio, sizeof(CipherFilter));
        return st;
    }
    CipherFilter *f = cf(bio);
    f->source = source;
    f->key = key;
    f->state = kIdle;
    if ((flags & R_BIO_FILTER_REF_NEXT) != 0)
        r_bio_up_ref(next);
    *out = bio;
    return R_ERROR_NONE;
}
