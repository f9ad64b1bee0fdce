// RC4: the key scheduling over word and byte cells, four keystream
// functions for different processor families (one keystream), the key slots
// and the records with the processor-family selector.
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/legacy/r_legacy.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace {

// Key scheduling takes 256 steps and reads one key byte in each, so bytes beyond the 256th would
// have no effect.
constexpr unsigned int kMaxKey = 256;

// i and j stay within 0..255 although the cells are 32 bits wide, so every index is masked by
// hand. ByteState gets the same wrap from its cell type.
struct WordState {
    uint32_t i, j;
    uint32_t s[256];
    uint32_t keyed;
};
struct ByteState {
    uint8_t i, j;
    uint8_t s[256];
    uint8_t keyed;
};
// The records give these sizes as the schedule size, so a padded or changed struct must fail to
// compile.
static_assert(sizeof(WordState) == R_RC4_WORD_STATE, "RC4 word state");
static_assert(sizeof(ByteState) == R_RC4_BYTE_STATE, "RC4 byte state");

// Shared by both cell widths. It does not touch the keyed marker, which set_key writes.
template <class St>
int key_init(St *st, unsigned int key_len, const unsigned char *key)
{
    st->i = 0;
    st->j = 0;
    // decltype of an array element is a reference type, so the reference is removed to get the
    // plain cell type for the cast.
    for (unsigned int k = 0; k < 256; ++k)
        st->s[k] = static_cast<std::remove_reference_t<decltype(st->s[0])>>(k);
    // The check comes after the reset, so a refused key leaves i and j at 0 and S in identity
    // order instead of the previous stream. It also keeps key_len = 0 out of the modulo below.
    if (key_len == 0 || !key)
        return R_CK_E_BAD_LEN;
    unsigned int j = 0;
    for (unsigned int k = 0; k < 256; ++k) {
        const auto t = st->s[k];
        // A short key repeats through k % key_len. With key bytes 1, 2, 3 the first steps give j =
        // 0+0+1 = 1, which swaps S[0] and S[1], then j = 1+0+2 = 3, then j = 3+2+3 = 8.
        j = (j + t + key[k % key_len]) & 0xffu;
        st->s[k] = st->s[j];
        st->s[j] = t;
    }
    return 0;
}

// One keystream byte of a word state.
inline unsigned char next(uint32_t &i, uint32_t &j, uint32_t *s)
{
    i = (i + 1) & 0xff;
    const uint32_t a = s[i];
    j = (j + a) & 0xff;
    const uint32_t b = s[j];
    s[i] = b;
    s[j] = a;
    // The output cell is read after the swap, because a + b may point at one of the two cells just
    // exchanged.
    return static_cast<unsigned char>(s[(a + b) & 0xff]);
}

template <class St>
int set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, unsigned int flags)
{
    // A redirected call reports success and leaves the state as it is, whatever the key arguments
    // hold.
    if (flags & R_CK_SK_REDIRECT)
        return 0;
    // Unlike the RC2 key slot, a null key is refused even on a keyed context. The running state
    // has moved on from the key, so there is no schedule to restart from.
    if (!key || key_len == 0 || key_len > kMaxKey)
        return R_CK_E_BAD_LEN;
    auto *st = static_cast<St *>(ctx->ks);
    if (!st)
        return R_CK_E_INTERNAL;
    ctx->ks2 = ctx->ks;
    // key_init cannot fail after the checks above, so the marker may be set first.
    st->keyed = 1;
    return key_init(st, key_len, key);
}

// The running state travels as i, j, the keyed marker and S, one octet
// each, whichever cell width the record keeps: a stream moves between the
// word-cell and byte-cell records.
const uint32_t kLayoutWords[] = {R_CK_SL(R_CK_SL_KEY_LEN, 0, 0),
                                 R_CK_SL(R_CK_SL_KEY, 0, 0),
                                 R_CK_SL(R_CK_SL_KFLAGS, 0, 0),
                                 R_CK_SL(R_CK_SL_KS_WORD_BYTES, offsetof(WordState, i), 2),
                                 R_CK_SL(R_CK_SL_KS_WORD_BYTES, offsetof(WordState, keyed), 1),
                                 R_CK_SL(R_CK_SL_KS_WORD_BYTES, offsetof(WordState, s), 256),
                                 0};
// The entries must keep the order of kLayoutWords, with the marker before S although both structs
// store it last. Only the offsets and the entry kind differ: the marker sits at 1032 in the word
// state and at 258 in the byte state.
const uint32_t kLayoutBytes[] = {R_CK_SL(R_CK_SL_KEY_LEN, 0, 0),
                                 R_CK_SL(R_CK_SL_KEY, 0, 0),
                                 R_CK_SL(R_CK_SL_KFLAGS, 0, 0),
                                 R_CK_SL(R_CK_SL_KS_BYTES, offsetof(ByteState, i), 2),
                                 R_CK_SL(R_CK_SL_KS_BYTES, offsetof(ByteState, keyed), 1),
                                 R_CK_SL(R_CK_SL_KS_BYTES, offsetof(ByteState, s), 256),
                                 0};
// The layouts give only the offset of i with a count of 2, so j is reached as the cell that
// follows it.
static_assert(offsetof(WordState, j) == offsetof(WordState, i) + 4, "RC4 word state: i and j are adjacent cells");
static_assert(offsetof(ByteState, j) == offsetof(ByteState, i) + 1, "RC4 byte state: i and j are adjacent");

// The state size, key slot, stream function and layout of a record must all belong to the same
// cell width, since the state is passed between them as an untyped pointer. The stream function
// goes in the core slot.
#define REC(name, ks, setkey, stream, layout)                                                              \
    {                                                                                                      \
        name, {nullptr, nullptr}, kMaxKey, 16, 1, 1, 0, ks, 0, 1, 0, ri_stream_direction, nullptr, setkey, \
            ri_stream_iv_ctrl, ri_stream_process, nullptr, nullptr, nullptr, 0x1, 0,                       \
            reinterpret_cast<const void *>(&(stream)), layout, nullptr                                     \
    }
const R_CK_CIPHER_IMPL kCFast = REC("rc4 C fast", R_RC4_WORD_STATE, ri_rc4_set_key, ri_rc4_c_fast_stream, kLayoutWords);
const R_CK_CIPHER_IMPL kK8 = REC("rc4 k8 64", R_RC4_WORD_STATE, ri_rc4_set_key, ri_rc4_k8_64_stream, kLayoutWords);
// The only byte-cell record. Pairing its stream with the word key slot would make it read a
// WordState as a ByteState.
const R_CK_CIPHER_IMPL k786 =
    REC("rc4 786 64", R_RC4_BYTE_STATE, ri_rc4_786_64_set_key, ri_rc4_786_64_stream, kLayoutBytes);
const R_CK_CIPHER_IMPL kCore2 =
    REC("rc4 core2 64", R_RC4_WORD_STATE, ri_rc4_set_key, ri_rc4_core2_64_stream, kLayoutWords);
#undef REC

}  // namespace

extern "C" {

int ri_rc4_key_init_words(void *state, unsigned int key_len, const unsigned char *key)
{
    return key_init(static_cast<WordState *>(state), key_len, key);
}
int ri_rc4_key_init_bytes(void *state, unsigned int key_len, const unsigned char *key)
{
    return key_init(static_cast<ByteState *>(state), key_len, key);
}

// The direction is ignored: the stream is xored in, so encrypting and decrypting are the same
// operation.
int ri_rc4_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int flags)
{
    return set_key<WordState>(ctx, key, key_len, flags);
}
int ri_rc4_786_64_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int flags)
{
    return set_key<ByteState>(ctx, key, key_len, flags);
}

// Bytes up to an 8-byte boundary singly, then a 64-bit keystream word per
// step when input and output share their alignment, else byte by byte.
void ri_rc4_c_fast_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out)
{
    auto *st = static_cast<WordState *>(state);
    uint32_t i = st->i, j = st->j;
    uint32_t *s = st->s;
    // Equal low three address bits mean that aligning out aligns in as well. If out is 5 past a
    // boundary and len is 20, the code does 3 single bytes, 16 in two steps, and 1 at the end.
    const bool aligned = ((reinterpret_cast<uintptr_t>(in) ^ reinterpret_cast<uintptr_t>(out)) & 7) == 0;
    while (len && (reinterpret_cast<uintptr_t>(out) & 7) != 0) {
        *out++ = static_cast<unsigned char>(*in++ ^ next(i, j, s));
        --len;
    }
    while (len >= 8) {
        if (aligned) {
            unsigned char k[8];
            for (auto &c : k)
                c = next(i, j, s);
            uint64_t x, y;
            // Eight input bytes are loaded before any output is stored, so working in place is
            // fine. memcpy avoids reading the byte buffers through a 64-bit pointer.
            std::memcpy(&x, in, 8);
            std::memcpy(&y, k, 8);
            x ^= y;
            std::memcpy(out, &x, 8);
        } else {
            for (int b = 0; b < 8; ++b)
                out[b] = static_cast<unsigned char>(in[b] ^ next(i, j, s));
        }
        in += 8;
        out += 8;
        len -= 8;
    }
    while (len--)
        *out++ = static_cast<unsigned char>(*in++ ^ next(i, j, s));
    // i and j were kept in locals; writing them back lets the next call continue at the following
    // byte, so data may be split at any length.
    st->i = i;
    st->j = j;
}

// Byte by byte with the next S[i] loaded one step ahead.
void ri_rc4_k8_64_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out)
{
    auto *st = static_cast<WordState *>(state);
    uint32_t i = st->i, j = st->j;
    uint32_t *s = st->s;
    // An empty call must skip the early load, which would otherwise advance i without producing a
    // byte.
    if (len) {
        i = (i + 1) & 0xff;
        uint32_t a = s[i];
        for (;;) {
            j = (j + a) & 0xff;
            const uint32_t b = s[j];
            s[i] = b;
            s[j] = a;
            *out++ = static_cast<unsigned char>(*in++ ^ s[(a + b) & 0xff]);
            // Leaves before i moves on, so the saved i belongs to the last byte produced and the
            // other word-cell functions can continue from it.
            if (--len == 0)
                break;
            i = (i + 1) & 0xff;
            // Loaded only after both swap stores. If the new i equals the old j, this must see the
            // exchanged value.
            a = s[i];
        }
    }
    st->i = i;
    st->j = j;
}

// Byte cells: the input is copied to the output, then eight keystream bytes
// at a time are xored in as one 64-bit word.
void ri_rc4_786_64_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out)
{
    auto *st = static_cast<ByteState *>(state);
    uint8_t i = st->i, j = st->j;
    uint8_t *s = st->s;
    // memmove allows the buffers to overlap. From here on in is not read, and the keystream is
    // applied to out alone.
    if (out != in && len)
        std::memmove(out, in, len);
    auto byte = [&] {
        // The casts to uint8_t wrap modulo 256, replacing the masks of the word version: 255 + 1
        // becomes 0.
        i = static_cast<uint8_t>(i + 1);
        const uint8_t a = s[i];
        j = static_cast<uint8_t>(j + a);
        const uint8_t b = s[j];
        s[i] = b;
        s[j] = a;
        return s[static_cast<uint8_t>(a + b)];
    };
    while (len >= 8) {
        unsigned char k[8];
        for (auto &c : k)
            c = byte();
        uint64_t x, y;
        std::memcpy(&x, out, 8);
        std::memcpy(&y, k, 8);
        x ^= y;
        std::memcpy(out, &x, 8);
        out += 8;
        len -= 8;
    }
    while (len--)
        *out++ ^= byte();
    st->i = i;
    st->j = j;
}

void ri_rc4_core2_64_stream(void *state, unsigned int len, const unsigned char *in, unsigned char *out)
{
    auto *st = static_cast<WordState *>(state);
    uint32_t i = st->i, j = st->j;
    // Gives the same bytes and final state as the other word-cell functions, without alignment
    // steps or early loads.
    for (unsigned int n = 0; n < len; ++n)
        out[n] = static_cast<unsigned char>(in[n] ^ next(i, j, st->s));
    st->i = i;
    st->j = j;
}

const R_CK_CIPHER_IMPL *ri_impl_rc4_c_fast(void)
{
    return &kCFast;
}
const R_CK_CIPHER_IMPL *ri_impl_rc4_k8_64(void)
{
    return &kK8;
}
const R_CK_CIPHER_IMPL *ri_impl_rc4_786_64(void)
{
    return &k786;
}
const R_CK_CIPHER_IMPL *ri_impl_rc4_core2_64(void)
{
    return &kCore2;
}

// By the processor family code: older Intel families take the byte-cell
// record, AMD K8 its own, every other processor the Core 2 record.
const R_CK_CIPHER_IMPL *ri_rc4_select(void)
{
    const uint32_t fam = r_cpu_features_get(nullptr, 0, 0);
    if (fam == 4103 || fam == 4104)
        return &k786;
    if (fam == 12296 || fam == 12297)
        return &kK8;
    // The plain C record is not chosen for any family; it is reached through ri_impl_rc4_c_fast or
    // the candidate list.
    return &kCore2;
}

const R_CK_CIPHER_IMPL *const *ri_list_rc4(int *all_usable)
{
    // Room for the four records and the closing null. The array is static and is filled again on
    // each call.
    static const R_CK_CIPHER_IMPL *list[5];
    const R_CK_CIPHER_IMPL *first = ri_rc4_select();
    int n = 0;
    list[n++] = first;
    // The preferred record is already in front, so it is skipped here to avoid listing it twice.
    // If kK8 is selected, the list is kK8, kCore2, k786, kCFast, null.
    for (const R_CK_CIPHER_IMPL *r : {&kCore2, &k786, &kK8, &kCFast})
        if (r != first)
            list[n++] = r;
    list[n] = nullptr;
    if (all_usable)
        *all_usable = 1;
    return list;
}

}  // extern "C"
