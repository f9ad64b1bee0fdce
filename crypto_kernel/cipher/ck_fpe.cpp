// Format-preserving encryption by the BPS construction: an eight-round
// Feistel cipher over at most c digits of radix s, its round function one
// block of AES (128-bit variant) or Triple-DES (64-bit variant) in ECB
// mode; longer messages are cut into chained blocks of c digits with the
// block counter in the tweak, and a last partial block is covered by a
// window that overlaps its predecessor. Symbols that are not digits of the
// radix stay where they are. The FPE cipher objects pass the whole input of
// an update to one process call.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/legacy/r_legacy.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int32_t kFpeAes128 = 20010;
constexpr int32_t kFpeAes256 = 20012;
constexpr int32_t kFpeDes3Two = 21001;
constexpr int32_t kFpeDes3Three = 21002;

constexpr uint32_t kRecordFlags = 0x800000u | R_CK_IMPL_F_NAME_SLOT;
constexpr unsigned int kTweakLen = 8;
constexpr unsigned int kNameLen = 40;
constexpr int kRounds = 8;
// Puts the block counter in the upper 16 bits of each tweak word, clear of the round index 0 to 7
// that bc XORs into the low bits.
constexpr uint32_t kCounterShift = 16;
constexpr uint32_t kWideRadixOne = 16777216;

// Implementation items of the FPE records.
enum FpeItem {
    kItemInnerRecord = 18,
    kItemAlphabet = 34,
    kItemMaxBlock = 35,
};
// Object information ids.
enum FpeObjInfo {
    kInfoPadding = 41002,
    kInfoBlock = 41009,
    kInfoPadMode = 41020,
    kInfoAlphabet = 41021,
    kInfoRadix = 41022,
};
constexpr int32_t kResAlphabet = 604;

// Kernel statuses of the converter and of this file.
constexpr int kBadValue = 10043;

// The digit buffers hold c + 1 digits for every radix from 4 up (c = 96 and
// 32 at radix 4); radix 2 and 3 have longer blocks, and their messages are
// limited to what the buffers hold.
constexpr uint32_t kDigits128 = 99;
constexpr uint32_t kDigits64 = 35;

// Lives in the context's key-schedule area. It owns inner, which ri_fpe_bps_cleanup frees, while
// alphabet and inner_rec are only referred to. converter remembers the run function of the
// alphabet that radix was settled for; null means a keying call is due. c is the longest block in
// digits, twice half_len of the radix.
struct FpeKey {
    const R_SW_ALPHABET *alphabet;
    R_CK_CIPHER_CTX *inner;
    const R_CK_CIPHER_IMPL *inner_rec;
    char name[kNameLen];
    int (*converter)(const R_SW_ALPHABET *, R_SW_ALPHABET_STATE *, int, unsigned int);
    uint32_t radix;
    uint32_t c;
};
static_assert(sizeof(FpeKey) == 80, "FPE key area");

// In Bps::run, a holds the previous ciphertext block, b the digits being worked on and w the
// overlapping window. process_variant wipes all three after each run, while direction and tweaks
// persist.
template <uint32_t N>
struct FpeState {
    uint32_t direction;
    unsigned char tweak[kTweakLen];
    unsigned char saved[kTweakLen];
    uint32_t a[N], b[N], w[N];
};
// The records give these sizes as plain numbers, so a buffer growing past them must fail the
// build: 20 + 3 * 99 * 4 = 1208 octets fit in 1216, and 20 + 3 * 35 * 4 = 440 fit in 448.
static_assert(sizeof(FpeState<kDigits128>) <= 1216, "FPE state, 128-bit variant");
static_assert(sizeof(FpeState<kDigits64>) <= 448, "FPE state, 64-bit variant");

// The parts of the state that do not depend on the variant.
struct StateHead {
    uint32_t direction;
    unsigned char tweak[kTweakLen];
    unsigned char saved[kTweakLen];
};
// The direction and tweak hooks reach both variants' states through StateHead; the equal offset of
// its last field guards that cast.
static_assert(offsetof(FpeState<kDigits128>, saved) == offsetof(StateHead, saved), "FPE state head");
static_assert(offsetof(FpeState<kDigits64>, saved) == offsetof(StateHead, saved), "FPE state head");

FpeKey *key_of(R_CK_CIPHER_CTX *ctx)
{
    return ctx ? static_cast<FpeKey *>(ctx->ks) : nullptr;
}

bool is_wide(const R_CK_CIPHER_IMPL *impl);

// h(s): the most digits of radix s whose numbers stay below 2^96 (wide)
// or 2^32.
uint32_t half_len(uint32_t s, bool wide)
{
    // Radix 2 has its answer directly, and 0 and 1 must not reach the loop below, where p would
    // never grow past the limit.
    if (s <= 2)
        return wide ? 96 : 32;
    if (wide && s > kWideRadixOne)
        return 1;
    const u128 limit = static_cast<u128>(1) << (wide ? 96 : 32);
    uint32_t h = 0;
    // Radix 10 gives 28 digits under 2^96 and 9 under 2^32. Equality counts, as h digits reach
    // only s^h - 1: radix 256 gives 256^12 = 2^96, so 12. p cannot wrap, being at most 2^96 before
    // it is multiplied by a factor below 2^32.
    for (u128 p = s; p <= limit; p *= s)
        ++h;
    return h ? h : 1;
}

// Number of different digits the alphabet can show: one per character of its symbol string, or,
// without a string, 65536 for width 2 and 256 otherwise.
uint32_t radix_capacity(const R_SW_ALPHABET *a)
{
    if (a->symbols)
        return static_cast<uint32_t>(std::strlen(a->symbols));
    return a->width == 2 ? 65536u : 256u;
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One BPS run: the round function, the eight-round cipher BC and the
// chaining over a whole message. U is the integer type of the variant.
template <class U, uint32_t N>
class Bps {
public:
    Bps(R_CK_CIPHER_CTX *inner, uint32_t radix, uint32_t c, bool wide, FpeState<N> *st)
        : inner_(inner), s_(radix), c_(c), wide_(wide), st_(st)
    {
    }

    // F(t, X): t * 2^96 + X (or t * 2^32 + X) through the block cipher, as a
    // little-endian number.
    int round_fn(uint32_t t, U x, U *out)
    {
        // Wide blocks hold 12 octets of x and 4 of t, narrow ones 4 and 4. The number of a half is
        // below 2^96 or 2^32, so x fits without loss.
        const unsigned int bytes = wide_ ? 16 : 8;
        const unsigned int xbytes = bytes - 4;
        unsigned char blk[16] = {0};
        for (unsigned int i = 0; i < xbytes; ++i)
            blk[i] = static_cast<unsigned char>(x >> (8 * i));
        for (unsigned int i = 0; i < 4; ++i)
            blk[xbytes + i] = static_cast<unsigned char>(t >> (8 * i));
        const int s = ri_cipher_ctx_process(inner_, blk, blk, bytes);
        U v = 0;
        for (unsigned int i = bytes; i-- > 0;)
            v = static_cast<U>(v << 8) | blk[i];
        r_mem_cleanse(blk, sizeof blk);
        *out = v;
        return s;
    }

    // BC (or its inverse) in place over b digits.
    int bc(uint32_t *x, uint32_t b, uint32_t te, uint32_t to, bool encrypt)
    {
        // The left half takes the odd digit: b = 5 splits into 3 and 2. With b = 1 the right half
        // is empty, its modulus is 1 and its number stays 0.
        const uint32_t l = (b + 1) / 2, r = b / 2;
        U ml = 1, mr = 1, L = 0, R = 0;
        for (uint32_t j = 0; j < l; ++j)
            ml *= s_;
        for (uint32_t j = 0; j < r; ++j)
            mr *= s_;
        // The first digit of each half is the least significant: the radix 10 digits 3 1 4 1 give
        // L = 13 and R = 14.
        for (uint32_t j = l; j-- > 0;)
            L = L * s_ + x[j];
        for (uint32_t j = r; j-- > 0;)
            R = R * s_ + x[l + j];
        // Even rounds change L using R, odd rounds change R using L. The inverse runs rounds 7
        // down to 0 and subtracts; the half left unchanged gives round_fn the same input both
        // ways, so each step undoes its counterpart.
        for (int k = 0; k < kRounds; ++k) {
            const int i = encrypt ? k : kRounds - 1 - k;
            const bool even = (i % 2) == 0;
            U f = 0;
            const int st = round_fn((even ? te : to) ^ static_cast<uint32_t>(i), even ? R : L, &f);
            if (st)
                return st;
            U &half = even ? L : R;
            const U m = even ? ml : mr;
            f %= m;
            // Adding m - f keeps the unsigned value from going below zero. With m = 100 and f =
            // 40, 13 encrypts to 53, and 53 + 60 = 113 comes back to 13.
            half = encrypt ? (half + f) % m : (half + (m - f)) % m;
        }
        for (uint32_t j = 0; j < l; ++j) {
            x[j] = static_cast<uint32_t>(L % s_);
            L /= s_;
        }
        for (uint32_t j = 0; j < r; ++j) {
            x[l + j] = static_cast<uint32_t>(R % s_);
            R /= s_;
        }
        return 0;
    }

    uint32_t add(uint32_t a, uint32_t b) const
    {
        return static_cast<uint32_t>((static_cast<uint64_t>(a) + b) % s_);
    }
    // Adds the radix before subtracting, so in radix 10 the difference 3 - 7 gives 6. b must be
    // below the radix.
    uint32_t sub(uint32_t a, uint32_t b) const
    {
        return static_cast<uint32_t>((static_cast<uint64_t>(a) + s_ - b) % s_);
    }

    // The whole message, walker positions starting at 0.
    int run(const R_SW_ALPHABET *alpha, const unsigned char *in, unsigned char *out, unsigned int len, bool encrypt)
    {
        // The 8-octet tweak splits into two little-endian words: t1 goes to the even rounds, t2 to
        // the odd ones.
        const uint32_t t1 = le32(st_->tweak), t2 = le32(st_->tweak + 4);
        R_SW_ALPHABET_STATE ws = {out, in, 0, 0, len, st_->b, 0, s_};
        // The number of digits decides the block structure in both
        // directions.
        uint32_t total = 0;
        {
            // A first pass over the input only counts the digits, up to N per call, with w as
            // scratch space since no window exists yet. A call that returns fewer than N has
            // reached the end; a negative result is a negated status.
            R_SW_ALPHABET_STATE cs = {out, in, 0, 0, len, st_->w, 0, s_};
            for (;;) {
                cs.count = 0;
                const int got = alpha->run(alpha, &cs, 0, N);
                if (got < 0)
                    return -got;
                total += static_cast<uint32_t>(got);
                if (static_cast<uint32_t>(got) < N)
                    break;
            }
        }
        const uint32_t c = c_;
        // A short message is one block under the plain tweak. Its digits can still outnumber the
        // buffer where c is large: radix 3 has c = 120 in the wide variant, so 99 digits pass and
        // 100 are refused.
        if (total <= c) {
            if (total > N)
                return kBadValue;
            if ((read(alpha, &ws, st_->b, total)) != 0)
                return last_;
            int s = bc(st_->b, total, t1, t2, encrypt);
            if (s == 0)
                s = write(alpha, &ws, st_->b, total);
            return s;
        }
        if (c + 1 > N)
            return kBadValue;
        // Radix 10 in the wide variant has c = 56, so 130 digits make 2 blocks and n = 18; the
        // window then covers digits 74 to 129, 38 of them already encrypted and 18 new.
        const uint32_t blocks = total / c, n = total % c;
        uint32_t *A = st_->a, *B = st_->b, *W = st_->w;
        uint32_t scratch[N];
        int s = 0;
        for (uint32_t k = 0; k < blocks && s == 0; ++k) {
            const uint32_t te = t1 ^ (k << kCounterShift), to = t2 ^ (k << kCounterShift);
            // Decrypting, only the first n digits of the block the window
            // overlaps are still in place.
            const bool overlapped = !encrypt && k + 1 == blocks && n > 0;
            if ((s = read(alpha, &ws, B, overlapped ? n : c)) != 0)
                break;
            if (encrypt) {
                if (k > 0)
                    for (uint32_t j = 0; j < c; ++j)
                        B[j] = add(A[j], B[j]);
                if ((s = bc(B, c, te, to, true)) != 0)
                    break;
                // Taken before the write moves it on, because the window step has to find the
                // start of the last full block again.
                last_block_pos_ = ws.format_pos;
                if ((s = write(alpha, &ws, B, c)) != 0)
                    break;
                std::memcpy(A, B, c * sizeof *A);
                continue;
            }
            // Decryption: the block the window overlaps gets its hidden
            // digits back from the window first.
            if (overlapped) {
                if ((s = read(alpha, &ws, scratch, c)) != 0)
                    break;
                // The window carries the counter value blocks, one past that of the last full
                // block, in both directions.
                const uint32_t tew = t1 ^ (blocks << kCounterShift), tow = t2 ^ (blocks << kCounterShift);
                if ((s = bc(scratch, c, tew, tow, false)) != 0)
                    break;
                // The decrypted window starts with the c - n ciphertext digits it had covered,
                // which complete B. Its last n digits are the plaintext tail with the first n
                // digits of B added, so subtracting those yields the tail, held in W until the
                // block before it is written.
                std::memcpy(B + n, scratch, (c - n) * sizeof *B);
                for (uint32_t j = 0; j < n; ++j)
                    W[j] = sub(scratch[c - n + j], B[j]);
            }
            // A copy is decrypted, since the ciphertext in B is needed afterwards, through A, to
            // unchain the next block.
            std::memcpy(scratch, B, c * sizeof *B);
            if ((s = bc(scratch, c, te, to, false)) != 0)
                break;
            if (k > 0)
                for (uint32_t j = 0; j < c; ++j)
                    scratch[j] = sub(scratch[j], A[j]);
            std::memcpy(A, B, c * sizeof *A);
            if ((s = write(alpha, &ws, scratch, c)) != 0)
                break;
            if (overlapped)
                s = write(alpha, &ws, W, n);
        }
        if (s == 0 && encrypt && n > 0) {
            // The window: the last n - c digits of the previous block and the
            // n new digits chained to its first n.
            if ((s = read(alpha, &ws, B, n)) == 0) {
                // For c = 56 and n = 18, W takes ciphertext digits 18 to 55 of the last block and
                // then the 18 chained new ones. Encrypting W hides those 38 digits, and decryption
                // gets them back from the window.
                std::memcpy(W, A + n, (c - n) * sizeof *W);
                for (uint32_t j = 0; j < n; ++j)
                    W[c - n + j] = add(A[j], B[j]);
                s = bc(W, c, t1 ^ (blocks << kCounterShift), t2 ^ (blocks << kCounterShift), true);
            }
            if (s == 0) {
                // Back to the digit n of the previous block, counted in
                // digits so that other symbols in between stay in place.
                R_SW_ALPHABET_STATE back = {out, in, last_block_pos_, 0, len, scratch, 0, s_};
                // Reads n digits from the start of the last block just to learn where they end;
                // that input position serves for the output too, since symbols keep their places.
                const int got = alpha->run(alpha, &back, 0, n);
                if (got < 0)
                    s = -got;
                else
                    ws.format_pos = back.parse_pos;
            }
            if (s == 0)
                s = write(alpha, &ws, W, c);
        }
        // Errors after scratch comes into use leave the loop with break and do not return, so this
        // wipe is reached.
        r_mem_cleanse(scratch, sizeof scratch);
        return s;
    }

private:
    int read(const R_SW_ALPHABET *alpha, R_SW_ALPHABET_STATE *ws, uint32_t *dst, uint32_t count)
    {
        ws->numerals = dst;
        ws->count = 0;
        const int got = alpha->run(alpha, ws, 0, count);
        // The digits were counted beforehand, so any number other than count is an internal error
        // and not bad input.
        last_ = got < 0 ? -got : (static_cast<uint32_t>(got) == count ? 0 : R_CK_E_INTERNAL);
        return last_;
    }
    int write(const R_SW_ALPHABET *alpha, R_SW_ALPHABET_STATE *ws, uint32_t *src, uint32_t count)
    {
        ws->numerals = src;
        ws->count = 0;
        const int put = alpha->run(alpha, ws, 1, count);
        if (put < 0)
            return -put;
        return static_cast<uint32_t>(put) == count ? 0 : R_CK_E_INTERNAL;
    }

    R_CK_CIPHER_CTX *inner_;
    uint32_t s_, c_;
    bool wide_;
    FpeState<N> *st_;
    unsigned int last_block_pos_ = 0;
    int last_ = 0;
};

// Checks the context and runs one message. A null converter means no keying call has followed the
// last change of alphabet, so radix and c may not match it and the message is refused.
template <class U, uint32_t N>
int process_variant(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len, void *state,
                    bool wide)
{
    if (len < 2)
        return R_CK_E_BUF_SMALL;
    FpeKey *k = key_of(ctx);
    if (!k || !k->converter || !k->alphabet || !k->inner)
        return R_CK_E_BAD_DATA;
    if (!in || !out || !state)
        return R_CK_E_NULL;
    if (k->c == 0)
        return R_CK_E_INTERNAL;
    auto *st = static_cast<FpeState<N> *>(state);
    Bps<U, N> bps(k->inner, k->radix, k->c, wide, st);
    const int s = bps.run(k->alphabet, in, out, len, (st->direction & 1) != 0);
    r_mem_cleanse(st->a, sizeof st->a);
    r_mem_cleanse(st->b, sizeof st->b);
    r_mem_cleanse(st->w, sizeof st->w);
    return s;
}

const R_CK_CIPHER_IMPL *aes_ecb_select()
{
    return ri_aes_cipher_info(R_AES_MODE_ECB, 16)->select();
}

}  // namespace

extern "C" {

// Stores the low bit of direction, 1 for encryption. A query returns the stored bit in place of a
// status, so a result of 1 is then not an error.
int ri_fpe_bps_direction(R_CK_CIPHER_CTX *, void *state, const unsigned char *, unsigned int, int direction,
                         unsigned int flags)
{
    auto *st = static_cast<StateHead *>(state);
    if (!st)
        return R_CK_E_NULL;
    if (flags & R_CK_SK_QUERY)
        return static_cast<int>(st->direction & 1);
    st->direction = static_cast<uint32_t>(direction) & 1;
    return 0;
}

// Sets the current and the saved tweak alike, so a later restore in ri_fpe_bps_iv_ctrl returns to
// this value. A null tweak leaves both unchanged with success; otherwise exactly 8 octets are
// required.
int ri_fpe_bps_set_iv(R_CK_CIPHER_CTX *, void *state, const unsigned char *tweak, unsigned int len)
{
    if (!tweak)
        return 0;
    if (len != kTweakLen)
        return R_CK_E_BAD_LEN;
    auto *st = static_cast<StateHead *>(state);
    if (!st)
        return R_CK_E_NULL;
    std::memcpy(st->tweak, tweak, kTweakLen);
    std::memcpy(st->saved, tweak, kTweakLen);
    return 0;
}

// Bit 0x2 wins and changes nothing; bit 0x1 saves the current tweak; with neither, the saved tweak
// is restored, which is what ri_cipher_ctx_rekey asks for with flags 0.
int ri_fpe_bps_iv_ctrl(R_CK_CIPHER_CTX *, void *state, unsigned int flags)
{
    auto *st = static_cast<StateHead *>(state);
    if (!st)
        return R_CK_E_NULL;
    if (flags & 0x2u)
        return 0;
    if (flags & 0x1u)
        std::memcpy(st->saved, st->tweak, kTweakLen);
    else
        std::memcpy(st->tweak, st->saved, kTweakLen);
    return 0;
}

// Settles alphabet, radix and block length, then keys the inner block cipher. A null key only
// refreshes these settings and leaves the inner key as it is.
int ri_fpe_bps_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int)
{
    FpeKey *k = key_of(ctx);
    if (!k)
        return R_CK_E_INTERNAL;
    if (!k->alphabet)
        k->alphabet = r_sw_default_alphabet();
    uint32_t radix = k->radix;
    const uint32_t param = static_cast<uint32_t>(ctx->alg_param);
    // A differing run function means a new alphabet, whose own radix applies unless alg_param
    // gives one. With the alphabet unchanged, the radix in use stays unless alg_param names
    // another.
    if (k->alphabet->run != k->converter) {
        radix = param ? param : k->alphabet->radix;
    } else if (param && param != radix) {
        radix = param;
    }
    // A digit must have a symbol: the radix cannot exceed the alphabet.
    if (radix > radix_capacity(k->alphabet))
        return kBadValue;
    // Reached only with an accepted radix, so a refused one leaves the earlier converter, radix
    // and c in place. Filling alg_param lets a query report the radix taken from the alphabet.
    if (k->alphabet->run != k->converter) {
        k->converter = k->alphabet->run;
        if (!param)
            ctx->alg_param = static_cast<int32_t>(radix);
    }
    k->radix = radix;
    k->c = 2 * half_len(radix, is_wide(ctx->impl));
    if (!k->inner_rec) {
        // core holds the address of a function that picks the ECB record, not a record; the pick
        // then stays in inner_rec.
        const auto select = reinterpret_cast<const R_CK_CIPHER_IMPL *(*)(void)>(const_cast<void *>(ctx->impl->core));
        k->inner_rec = select ? select() : nullptr;
        if (!k->inner_rec)
            return R_CK_E_NO_METHOD;
    }
    if (!k->inner) {
        const int s = ri_cipher_ctx_new(&k->inner, k->inner_rec, ctx->mem);
        if (s)
            return s;
    }
    // The inner cipher is keyed with direction 1, encryption, whatever the message's direction,
    // because the Feistel rounds run the block cipher forwards both ways.
    if (key)
        return ri_cipher_ctx_set_key(k->inner, nullptr, key, key_len, 1, 0);
    return 0;
}

// Clearing inner makes a second call harmless, as happens when ri_cipher_ctx_new runs the hook and
// then frees a block that is too small.
int ri_fpe_bps_cleanup(R_CK_CIPHER_CTX *ctx)
{
    FpeKey *k = key_of(ctx);
    if (k && k->inner) {
        ri_cipher_ctx_free(k->inner);
        k->inner = nullptr;
    }
    return 0;
}

int ri_fpe_bps128_aes_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                   void *state)
{
    return process_variant<u128, kDigits128>(ctx, out, in, len, state, true);
}

int ri_fpe_bps64_des3_fast_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                   void *state)
{
    return process_variant<uint64_t, kDigits64>(ctx, out, in, len, state, false);
}

static int fpe_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                        void **out, bool wide)
{
    auto *st = static_cast<StateHead *>(state);
    FpeKey *k = key_of(ctx);
    // This first switch answers the items that need only the state, and gives zero and null for
    // unknown ones; the four that use the key area go on to the second.
    switch (id) {
    case R_CK_II_CUR_IV:
    case R_CK_II_SAVED_IV:
        if (out)
            *out = st ? (id == R_CK_II_CUR_IV ? st->tweak : st->saved) : nullptr;
        if (io)
            *io = st ? static_cast<int32_t>(kTweakLen) : 0;
        return 0;
    case R_CK_II_DIRECTION:
        if (io)
            *io = st ? static_cast<int32_t>(st->direction & 1) : 0;
        return 0;
    case R_CK_II_NAME:
    case kItemInnerRecord:
    case kItemAlphabet:
    case kItemMaxBlock: break;
    default:
        if (io)
            *io = 0;
        if (out)
            *out = nullptr;
        return 0;
    }
    if (!k)
        return R_CK_E_NULL;
    switch (id) {
    case R_CK_II_NAME:
        if (!out)
            return R_CK_E_NULL;
        // Composed on each request into the key area, so the pointer lasts no longer than that
        // area. Until an inner record is chosen, the record's own name is given.
        if (k->inner_rec)
            ri_str_concat(k->name, sizeof k->name, wide ? "fpe_bps128(" : "fpe_bps64(", k->inner_rec->name, ")",
                          static_cast<const char *>(nullptr));
        else
            ri_str_concat(k->name, sizeof k->name, impl->name ? impl->name : "", static_cast<const char *>(nullptr));
        *out = k->name;
        return 0;
    case kItemInnerRecord: {
        const auto *rec = out ? static_cast<const R_CK_CIPHER_IMPL *>(*out) : nullptr;
        if (!rec)
            return R_CK_E_NULL;
        // round_fn passes exactly one block of 16 or 8 octets, so a replacement must be an ECB
        // record of that block size.
        if (!(rec->flags & R_CK_IMPL_F_ECB) || rec->granularity != (wide ? 16 : 8))
            return R_CK_E_BAD_MODE;
        // This leaves the inner context unkeyed, so the cipher has to be keyed again after the
        // item.
        const int s = ri_cipher_ctx_new(&k->inner, rec, ctx->mem);
        if (s)
            return s;
        k->inner_rec = rec;
        return 0;
    }
    case kItemAlphabet: {
        const auto *a = out ? static_cast<const R_SW_ALPHABET *>(*out) : nullptr;
        if (!a)
            return R_CK_E_NULL;
        // The alphabet is kept by pointer and must outlive its use here. Clearing converter makes
        // process_variant refuse messages until ri_fpe_bps_set_key has settled radix and c anew,
        // even when the old and new alphabets share a run function.
        k->alphabet = a;
        k->converter = nullptr;
        return 0;
    }
    default:
        if (io)
            *io = static_cast<int32_t>(2 * half_len(k->radix, wide));
        return 0;
    }
}

int ri_fpe_bps128_aes_fast_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id,
                                    int32_t *io, void **out)
{
    return fpe_get_info(impl, ctx, state, id, io, out, true);
}

int ri_fpe_bps64_des3_fast_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id,
                                    int32_t *io, void **out)
{
    return fpe_get_info(impl, ctx, state, id, io, out, false);
}

}  // extern "C"

namespace {

// The 1216 octets of state hold the 128-bit FpeState and the schedule area holds an FpeKey. The
// AES selector is stored as a function address, so the AES record is picked at the first keying
// and not when this constant is built.
const R_CK_CIPHER_IMPL kBps128 = {"fpe-bps128 aes fast",
                                  {nullptr, nullptr},
                                  32,
                                  16,
                                  16,
                                  1,
                                  kTweakLen,
                                  sizeof(FpeKey),
                                  1216,
                                  0,
                                  0,
                                  ri_fpe_bps_direction,
                                  ri_fpe_bps_set_iv,
                                  ri_fpe_bps_set_key,
                                  ri_fpe_bps_iv_ctrl,
                                  ri_fpe_bps128_aes_fast_process,
                                  ri_fpe_bps_cleanup,
                                  ri_fpe_bps128_aes_fast_get_info,
                                  nullptr,
                                  kRecordFlags,
                                  0,
                                  reinterpret_cast<const void *>(&aes_ecb_select),
                                  nullptr,
                                  nullptr};

const R_CK_CIPHER_IMPL kBps64 = {"fpe-bps64 des3 fast",
                                 {nullptr, nullptr},
                                 24,
                                 24,
                                 24,
                                 1,
                                 kTweakLen,
                                 sizeof(FpeKey),
                                 448,
                                 0,
                                 0,
                                 ri_fpe_bps_direction,
                                 ri_fpe_bps_set_iv,
                                 ri_fpe_bps_set_key,
                                 ri_fpe_bps_iv_ctrl,
                                 ri_fpe_bps64_des3_fast_process,
                                 ri_fpe_bps_cleanup,
                                 ri_fpe_bps64_des3_fast_get_info,
                                 nullptr,
                                 kRecordFlags,
                                 0,
                                 reinterpret_cast<const void *>(&ri_des3_ecb_select),
                                 nullptr,
                                 nullptr};

// The variant is told by the record's address, so a context must refer to kBps128 itself; a copy
// of it would count as narrow.
bool is_wide(const R_CK_CIPHER_IMPL *impl)
{
    return impl == &kBps128;
}

bool is_des(int32_t alg)
{
    return alg == kFpeDes3Two || alg == kFpeDes3Three;
}

R_CK_CIPHER_STATE *fpe_state(R_KALG *obj)
{
    return r_ck_cipher_state(obj);
}

// Turns buffering off on the base object, so that an update reaches the cipher whole: the digit
// count and the window depend on the entire message. Once the base exists, a failed padding call
// has to free it.
int fpe_new(R_KALG *obj, const R_RES_ITEM *item)
{
    int s = r_ck_cipher_new_base(obj, item);
    if (s)
        return s;
    R_CK_CIPHER_STATE *st = fpe_state(obj);
    st->flags &= ~R_CK_CF_BUFFERING;
    st->flags |= R_CK_CF_ANY_LENGTH;
    if ((s = r_ck_cipher_set_padding(obj, R_CK_PAD_NONE)) != 0)
        r_ck_cipher_free(obj);
    return s;
}

// Looks the alphabet up as a resource by id and hands it to the record through kItemAlphabet. It
// takes effect at the next keying, and messages are refused until then.
int fpe_set_alphabet(R_KALG *obj, int32_t id)
{
    R_CK_CIPHER_STATE *st = fpe_state(obj);
    if (!st || !st->ctx)
        return R_ERROR_BAD_VALUE;
    const R_RES_ITEM *res = nullptr;
    int s = obj->cctx ? r_res_find_filtered(obj->cctx, obj->mem, kResAlphabet, id, 0, nullptr, 0, nullptr, &res)
                      : R_ERROR_NOT_FOUND;
    if (s)
        return s;
    if (!res || !res->method)
        return R_ERROR_NOT_FOUND;
    const R_SW_ALPHABET *a = nullptr;
    if ((s = res->method(res, R_SW_ALPHABET_CMD, &a)) != 0)
        return s;
    if (!a)
        return R_ERROR_NOT_FOUND;
    void *p = const_cast<R_SW_ALPHABET *>(a);
    s = ri_cipher_ctx_ctrl(st->ctx, kItemAlphabet, nullptr, &p, nullptr);
    return s ? r_mem_error_to_status(s) : 0;
}

int fpe_set_info(R_KALG *obj, int id, const void *value)
{
    R_CK_CIPHER_STATE *st = fpe_state(obj);
    switch (id) {
    case kInfoPadding:
    case kInfoPadMode: return R_ERROR_NOT_SUPPORTED;
    case kInfoAlphabet:
    case kInfoRadix: break;
    default: return r_ck_cipher_set_info(obj, id, value);
    }
    if (!value)
        return 0;
    if (!st || !st->ctx)
        return R_ERROR_BAD_VALUE;
    const int32_t v = *static_cast<const int32_t *>(value);
    if (id == kInfoAlphabet)
        return fpe_set_alphabet(obj, v);
    // The radix is only recorded as the parameter here; ri_fpe_bps_set_key checks it against the
    // alphabet and applies it. The control call takes a writable pointer, hence the local copy.
    int32_t radix = v;
    const int s = ri_cipher_ctx_ctrl(st->ctx, R_CK_II_SET_PARAM, &radix, nullptr, nullptr);
    return s ? r_mem_error_to_status(s) : 0;
}

int fpe_get_info(R_KALG *obj, int id, void *out)
{
    R_CK_CIPHER_STATE *st = fpe_state(obj);
    switch (id) {
    case kInfoPadding:
    case kInfoPadMode: return R_ERROR_NOT_SUPPORTED;
    case kInfoBlock:
    case kInfoRadix: break;
    default: return r_ck_cipher_get_info(obj, id, out);
    }
    if (!out)
        return R_ERROR_NULL_ARG;
    if (!st || !st->ctx)
        return R_ERROR_BAD_VALUE;
    if (id == kInfoBlock) {
        *static_cast<int32_t *>(out) = static_cast<int32_t>(st->block);
        return 0;
    }
    int32_t radix = 0;
    const int s = ri_cipher_ctx_ctrl(st->ctx, R_CK_II_ALG_PARAM, &radix, nullptr, nullptr);
    if (s)
        return r_mem_error_to_status(s);
    *static_cast<int32_t *>(out) = radix;
    return 0;
}

// Fetches the key octets from the key object, if one is given, and runs the DES or the general
// initialiser by algorithm id. The longest block is asked for afterwards, as the radix is settled
// only by keying.
int fpe_init(R_KALG *obj, const void *args)
{
    const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
    if (!a)
        return R_ERROR_NULL_ARG;
    R_ITEM key{0, nullptr};
    if (a->key) {
        const int s = r_ctx_get_info(a->key, R_CK_KEY_INFO_BYTES, &key);
        if (s)
            return s;
    }
    int s = is_des(obj->alg_id) ? r_ck_cipher_init_des(obj, a->key ? &key : nullptr, a->iv, a->mode)
                                : r_ck_cipher_init(obj, a->key ? &key : nullptr, a->iv, a->mode);
    if (s)
        return s;
    R_CK_CIPHER_STATE *st = fpe_state(obj);
    int32_t c = 0;
    s = ri_cipher_ctx_ctrl(st->ctx, kItemMaxBlock, &c, nullptr, nullptr);
    if (s) {
        st->flags &= ~R_CK_CF_INIT;
        return r_mem_error_to_status(s);
    }
    // Counted in digits, not octets: 56 for radix 10 over AES and 18 over Triple-DES.
    st->block = static_cast<uint32_t>(c);
    return 0;
}

const void *fpe_aes_impl()
{
    return &kBps128;
}
const void *fpe_des_impl()
{
    return &kBps64;
}

R_SW_IMPL_GETTER fpe_aes_impl_for(int32_t alg)
{
    return alg >= kFpeAes128 && alg <= kFpeAes256 ? fpe_aes_impl : nullptr;
}
R_SW_IMPL_GETTER fpe_des_impl_for(int32_t alg)
{
    return is_des(alg) ? fpe_des_impl : nullptr;
}

}  // namespace

extern "C" {

const R_CK_CIPHER_IMPL *ri_impl_fpe_bps128_aes_fast(void)
{
    return &kBps128;
}
const R_CK_CIPHER_IMPL *ri_impl_fpe_bps64_des3_fast(void)
{
    return &kBps64;
}

// The null entry after r_ck_cipher_free is the duplicate operation. FpeKey owns its inner context,
// so a plain copy of the key area would leave two owners for one block.
const R_CK_KIND_TABLE r_ck_cipher_fpe_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_CIPHER,
    fpe_new,
    r_ck_cipher_free,
    nullptr,
    fpe_get_info,
    fpe_set_info,
    fpe_init,
    {reinterpret_cast<R_CK_OP>(&r_ck_cipher_oneshot), reinterpret_cast<R_CK_OP>(&r_ck_cipher_update),
     reinterpret_cast<R_CK_OP>(&r_ck_cipher_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

const R_RES_ITEM *const *r_ck_fpe_res_items(void)
{
    // Joins the AES and Triple-DES lists into one, once, on the first call. The array is static
    // because its address outlives the lambda, and it holds up to 7 items plus the ending null;
    // further ones would be left out.
    static const R_RES_ITEM *const *items = [] {
        static const R_RES_ITEM *all[8];
        unsigned int n = 0;
        for (const R_RES_ITEM *const *l :
             {r_sw_cipher_items(R_SW_CIPHER_FPE_AES, &r_ck_cipher_fpe_kind_table, fpe_aes_impl_for),
              r_sw_cipher_items(R_SW_CIPHER_FPE_DES, &r_ck_cipher_fpe_kind_table, fpe_des_impl_for)})
            for (; l && *l && n + 1 < sizeof all / sizeof all[0]; ++l)
                all[n++] = *l;
        all[n] = nullptr;
        return all;
    }();
    return items;
}

}  // extern "C"
