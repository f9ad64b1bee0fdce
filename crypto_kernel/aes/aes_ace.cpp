// The "via ace" AES family: key schedules with their control word, the
// single-block and multi-block ECB operations and the process slots of the
// ECB, CBC, CTR, OFB and CFB128 records, all over the XCRYPT operations of
// r_aes_ace.h; and the software model of those operations.
#include <atomic>
#include <cstring>

#include "crypto_kernel/aes/r_aes.h"
#include "crypto_kernel/aes/r_aes_ace.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// Offsets into a key area, counted from its 16-byte aligned base. Round keys take up to 15 * 16 =
// 240 bytes from 32, ending at 272 where the control word starts; its 16 bytes end at 288, where
// the bounce buffer of 8 * 16 = 128 bytes follows, up to 416.
constexpr size_t kBlock = 16;
constexpr size_t kKeyOff = 32;
constexpr size_t kCwOff = 272;
constexpr size_t kBounceOff = 288;
constexpr size_t kBounceBlocks = 8;
// The software key routines are given the address base + 8. The round count is read from there,
// and the key length sits 4 bytes further on, at 12.
constexpr size_t kViewOff = 8;
constexpr size_t kKeyLenOff = 12;
// Number of values in the 16 bits of the counter that the engine steps by itself; carries beyond
// them are done in ctr_carry.
constexpr unsigned int kCounterSpan = 65536;

// ---------------------------------------------------------------------------
// The software model of the XCRYPT instructions.

std::atomic<uint32_t> g_faults{0};

bool aligned16(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// Multiplies by x in the AES field: shift left and, if the top bit falls out, reduce with 0x1b.
// For example 0x57 gives 0xae, and 0x80 gives 0x1b.
unsigned char xt(unsigned char a)
{
    return static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}
// Shift-and-add multiplication in the same field. With b = 9, binary 1001, the result is a XOR a
// doubled three times.
unsigned char gmul(unsigned char a, unsigned char b)
{
    unsigned char r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xt(a);
        b >>= 1;
    }
    return r;
}

// Round keys in application order: encryption keys for the forward cipher,
// equivalent-inverse keys for the inverse cipher.
struct ModelKey {
    int rounds = 0;
    bool decrypt = false;
    unsigned char rk[15][16] = {};
    ~ModelKey()
    {
        r_mem_cleanse(rk, sizeof rk);
    }
};

// InvMixColumns over the four columns, in place. The four bytes are saved first because each
// output byte depends on the whole input column. It serves both the inverse rounds and the
// conversion of encryption round keys.
void inv_mix(unsigned char *s)
{
    for (int c = 0; c < 4; ++c) {
        unsigned char *a = s + 4 * c;
        const unsigned char a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        a[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
        a[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
        a[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
        a[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
    }
}

// FIPS 197 key expansion of a 16-byte key, as the engine does it itself.
void model_expand128(const unsigned char *key, unsigned char rk[11][16])
{
    const unsigned char *sbox = ri_aes_sbox();
    std::memcpy(rk[0], key, 16);
    unsigned char rcon = 1;
    for (int r = 1; r <= 10; ++r) {
        const unsigned char *p = rk[r - 1];
        // The last word of the previous round key, rotated by one byte and passed through the
        // S-box.
        unsigned char t[4] = {sbox[p[13]], sbox[p[14]], sbox[p[15]], sbox[p[12]]};
        t[0] ^= rcon;
        // Doubling in the field yields 1, 2, 4 up to 0x80, then 0x1b and 0x36 for rounds 9 and 10.
        rcon = xt(rcon);
        for (int i = 0; i < 16; ++i) {
            rk[r][i] = static_cast<unsigned char>(p[i] ^ t[i % 4]);
            // t now holds the word just produced, so bytes 4 to 15 are XORed with their left
            // neighbour word, while bytes 0 to 3 used the transformed word.
            t[i % 4] = rk[r][i];
        }
    }
}

// Reads the key material as the control word describes it; false on a
// control word the engine refuses.
bool model_key(const unsigned char *key, uint32_t cw, bool cfb_like, ModelKey *k)
{
    // Size codes 0, 1 and 2 give 10, 12 and 14 rounds. The round count is also stored in the word,
    // and a mismatch between the two is refused.
    const uint32_t size = (cw & R_ACE_CW_KEY_SIZE) >> R_ACE_CW_KEY_SIZE_SHIFT;
    if (size > 2)
        return false;
    const int rounds = 10 + 2 * static_cast<int>(size);
    if (static_cast<int>(cw & R_ACE_CW_ROUNDS) != rounds)
        return false;
    k->rounds = rounds;
    // CFB, OFB and CTR use the forward cipher in both directions, so for them the decrypt bit does
    // not select the inverse key form. model_run reads the bit again for CFB's feedback.
    k->decrypt = !cfb_like && (cw & R_ACE_CW_DECRYPT) != 0;
    if (cw & R_ACE_CW_SOFT_KEY) {
        // A software schedule is taken as it stands, so it must already be in the order and form
        // the direction needs. It is (rounds + 1) * 16 bytes long, 240 for 14 rounds.
        std::memcpy(k->rk, key, static_cast<size_t>(rounds + 1) * 16);
        return true;
    }
    // The engine expands only 128-bit keys itself.
    if (size != 0)
        return false;
    unsigned char enc[11][16];
    model_expand128(key, enc);
    if (!k->decrypt) {
        std::memcpy(k->rk, enc, sizeof enc);
    } else {
        // The equivalent inverse cipher applies the round keys backwards, with InvMixColumns on
        // the nine middle ones; the first and last are used unchanged.
        std::memcpy(k->rk[0], enc[10], 16);
        for (int r = 1; r < 10; ++r) {
            std::memcpy(k->rk[r], enc[10 - r], 16);
            inv_mix(k->rk[r]);
        }
        std::memcpy(k->rk[10], enc[0], 16);
    }
    r_mem_cleanse(enc, sizeof enc);
    return true;
}

// One block in either direction; the key form and k.decrypt have to agree. The work is done in
// local buffers, so in and out may be the same, which the OFB case relies on.
void model_block(const ModelKey &k, const unsigned char *in, unsigned char *out)
{
    const unsigned char *box = k.decrypt ? ri_aes_inv_sbox() : ri_aes_sbox();
    unsigned char s[16], t[16];
    for (int i = 0; i < 16; ++i)
        s[i] = static_cast<unsigned char>(in[i] ^ k.rk[0][i]);
    for (int r = 1; r <= k.rounds; ++r) {
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row) {
                // ShiftRows expressed as the source column. In row 1 the forward cipher fills
                // column 3 from column 0, and the inverse fills column 0 from column 3.
                const int from = k.decrypt ? (c - row + 4) % 4 : (c + row) % 4;
                t[4 * c + row] = box[s[4 * from + row]];
            }
        // The last round has no column mixing.
        if (r < k.rounds) {
            if (k.decrypt) {
                inv_mix(t);
            } else {
                for (int c = 0; c < 4; ++c) {
                    unsigned char *a = t + 4 * c;
                    const unsigned char a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
                    const unsigned char all = a0 ^ a1 ^ a2 ^ a3;
                    // MixColumns with few doublings: all ^ xt(a0 ^ a1) XORed into a0 leaves 2*a0 ^
                    // 3*a1 ^ a2 ^ a3. The saved copies are needed because a[0] has changed by the
                    // time a[3] is computed.
                    a[0] ^= all ^ xt(a0 ^ a1);
                    a[1] ^= all ^ xt(a1 ^ a2);
                    a[2] ^= all ^ xt(a2 ^ a3);
                    a[3] ^= all ^ xt(a3 ^ a0);
                }
            }
        }
        for (int i = 0; i < 16; ++i)
            s[i] = static_cast<unsigned char>(t[i] ^ k.rk[r][i]);
    }
    std::memcpy(out, s, 16);
    r_mem_cleanse(s, sizeof s);
    r_mem_cleanse(t, sizeof t);
}

enum class Mode { kEcb, kCbc, kCfb, kOfb, kCtr };

// One XCRYPT instruction: operand checks, then the blocks.
void model_run(Mode mode, unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
               unsigned char *iv)
{
    // A rejected operand adds to the fault counter and returns with out and iv untouched, so
    // callers see no status and tests have to read ri_ace_model_faults. ECB passes a null iv and
    // is exempt from that check.
    if (!aligned16(key) || !aligned16(cword) || (mode != Mode::kEcb && !aligned16(iv))) {
        ++g_faults;
        return;
    }
    uint32_t cw;
    std::memcpy(&cw, cword, 4);
    // Unaligned data is accepted only with the unaligned bit set in the control word. Key, control
    // word and iv have to be aligned in any case.
    if ((!aligned16(in) || !aligned16(out)) && !(cw & R_ACE_CW_UNALIGNED)) {
        ++g_faults;
        return;
    }
    const bool stream = mode == Mode::kCfb || mode == Mode::kOfb || mode == Mode::kCtr;
    ModelKey k;
    if (!model_key(static_cast<const unsigned char *>(key), cw, stream, &k)) {
        ++g_faults;
        return;
    }
    const bool decrypt = (cw & R_ACE_CW_DECRYPT) != 0;
    unsigned char chain[16] = {0}, x[16], y[16];
    if (iv)
        std::memcpy(chain, iv, 16);
    for (size_t b = 0; b < count; ++b) {
        const unsigned char *src = in + b * kBlock;
        unsigned char *dst = out + b * kBlock;
        // The input block is copied before the output is written, so exact in-place operation
        // works. CBC and CFB decryption also need this copy as the next chaining value.
        std::memcpy(x, src, 16);
        switch (mode) {
        case Mode::kEcb: model_block(k, x, y); break;
        case Mode::kCbc:
            if (decrypt) {
                model_block(k, x, y);
                for (int i = 0; i < 16; ++i)
                    y[i] ^= chain[i];
                std::memcpy(chain, x, 16);
            } else {
                for (int i = 0; i < 16; ++i)
                    x[i] ^= chain[i];
                model_block(k, x, y);
                std::memcpy(chain, y, 16);
            }
            break;
        case Mode::kCfb:
            model_block(k, chain, y);
            for (int i = 0; i < 16; ++i)
                y[i] ^= x[i];
            // The feedback is the ciphertext in both directions: the input when decrypting, the
            // output when encrypting.
            std::memcpy(chain, decrypt ? x : y, 16);
            break;
        case Mode::kOfb:
            model_block(k, chain, chain);
            for (int i = 0; i < 16; ++i)
                y[i] = static_cast<unsigned char>(x[i] ^ chain[i]);
            break;
        case Mode::kCtr: {
            model_block(k, chain, y);
            for (int i = 0; i < 16; ++i)
                y[i] ^= x[i];
            // Only the low 16 bits count.
            const unsigned int g = (static_cast<unsigned int>(chain[14]) << 8 | chain[15]) + 1;
            chain[14] = static_cast<unsigned char>(g >> 8);
            chain[15] = static_cast<unsigned char>(g);
            break;
        }
        }
        std::memcpy(dst, y, 16);
    }
    // Hands the chaining value back, so that a following call continues the same stream.
    if (iv)
        std::memcpy(iv, chain, 16);
    r_mem_cleanse(chain, sizeof chain);
    r_mem_cleanse(x, sizeof x);
    r_mem_cleanse(y, sizeof y);
}

void model_ecb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword)
{
    model_run(Mode::kEcb, out, in, key, count, cword, nullptr);
}
template <Mode M>
void model_with_iv(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                   unsigned char *iv)
{
    model_run(M, out, in, key, count, cword, iv);
}

const R_ACE_XCRYPT_OPS kModel = {model_ecb, model_with_iv<Mode::kCbc>, model_with_iv<Mode::kCfb>,
                                 model_with_iv<Mode::kOfb>, model_with_iv<Mode::kCtr>};
// The table every ri_ace_xcrypt_* call goes through. It starts as the model, so the operations
// work before anything is installed.
std::atomic<const R_ACE_XCRYPT_OPS *> g_ops{&kModel};

// ---------------------------------------------------------------------------
// Schedules.

unsigned char *base_of(void *area)
{
    return reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(area) + 15) & ~static_cast<uintptr_t>(15));
}
const unsigned char *base_of(const void *area)
{
    return base_of(const_cast<void *>(area));
}

uint32_t get_cw(const unsigned char *A)
{
    uint32_t v;
    std::memcpy(&v, A + kCwOff, 4);
    return v;
}
// Rewrites the 16-byte operand as the word followed by twelve zero bytes.
void put_cw(unsigned char *A, uint32_t v)
{
    std::memcpy(A + kCwOff, &v, 4);
    std::memset(A + kCwOff + 4, 0, 12);
}
void set_cw_bit(unsigned char *A, uint32_t bit, bool on)
{
    const uint32_t v = get_cw(A);
    put_cw(A, on ? (v | bit) : (v & ~bit));
}

int32_t key_len_field(const unsigned char *A)
{
    int32_t v;
    std::memcpy(&v, A + kKeyLenOff, 4);
    return v;
}

// A 16-byte key is handed to the engine raw, while longer keys come with a schedule expanded in
// software, so the base words differ by more than the size. Lengths other than 16 and 24 get the
// 32-byte word; the callers check the length beforehand.
uint32_t control_word(unsigned int key_len, bool decrypt)
{
    const uint32_t base = key_len == 16 ? 0x00Au : key_len == 24 ? 0x48Cu : 0x88Eu;
    return decrypt ? (base | R_ACE_CW_DECRYPT) : base;
}

// The encryption form of a key in the area at A.
void fill_encrypt(unsigned char *A, const unsigned char *key, unsigned int key_len)
{
    const int32_t kl = static_cast<int32_t>(key_len);
    std::memcpy(A + kKeyLenOff, &kl, 4);
    if (key_len == 16)
        std::memcpy(A + kKeyOff, key, 16);
    else
        ri_aes_expand_key(A + kViewOff, key, key_len);
    put_cw(A, control_word(key_len, false));
}

unsigned int key_len_of(const unsigned char *A)
{
    const int32_t f = key_len_field(A);
    // The length field is checked first because fill_encrypt writes no round count for a 16-byte
    // key. Otherwise 12 rounds mean 24 bytes, and anything else is taken as 32.
    if (f == 16)
        return 16;
    int32_t rounds;
    std::memcpy(&rounds, A + kViewOff, 4);
    return rounds == 12 ? 24 : 32;
}

// Converts the encryption form at A into its decryption form in place.
void to_decrypt_in_place(unsigned char *A)
{
    const unsigned int kl = key_len_of(A);
    if (kl != 16)
        ri_aes_decrypt_schedule(A + kViewOff, A + kViewOff);
    put_cw(A, control_word(kl, true));
}

// Fills the separate decryption area at B from the encryption form at A.
void fill_decrypt_from(unsigned char *B, const unsigned char *A)
{
    const unsigned int kl = key_len_of(A);
    std::memcpy(B + kKeyLenOff, A + kKeyLenOff, 4);
    if (kl == 16)
        std::memcpy(B + kKeyOff, A + kKeyOff, 16);
    else
        ri_aes_decrypt_schedule(B + kViewOff, A + kViewOff);
    put_cw(B, control_word(kl, true));
}

// Gives the context a second area of its own for decryption. On failure the context is unchanged;
// the flag and the pointer are set only once the allocation has succeeded.
int make_separate(R_CK_CIPHER_CTX *ctx)
{
    void *p = nullptr;
    const int st = r_mem_alloc(&p, ctx->impl->key_schedule_size, ctx->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    ctx->ctx_flags |= R_CK_CTX_F_KS2_APART;
    ctx->ks2 = p;
    return 0;
}

// True only when both directions have an area of their own. After a single-direction keying one of
// the two pointers is null.
bool has_separate(const R_CK_CIPHER_CTX *ctx)
{
    return ctx->ks && ctx->ks2 && ctx->ks2 != ctx->ks;
}

// ---------------------------------------------------------------------------
// Data paths.

void ecb_run(unsigned char *A, const unsigned char *in, unsigned char *out, size_t len)
{
    const size_t blocks = len / kBlock;
    if (blocks == 0)
        return;
    if (aligned16(in) && aligned16(out)) {
        ri_ace_xcrypt_ecb(out, in, A + kKeyOff, blocks, A + kCwOff);
        return;
    }
    unsigned char *bounce = A + kBounceOff;
    for (size_t done = 0; done < blocks;) {
        // At most 8 blocks at a time, the size of the bounce buffer; 20 blocks go as 8, 8 and 4.
        const size_t n = blocks - done < kBounceBlocks ? blocks - done : kBounceBlocks;
        const unsigned char *src = in + done * kBlock;
        unsigned char *dst = out + done * kBlock;
        const unsigned char *from = src;
        if (!aligned16(src)) {
            std::memcpy(bounce, src, n * kBlock);
            from = bounce;
        }
        // Each side bounces only if it is unaligned itself. When both are, the operation runs in
        // place within the bounce buffer.
        unsigned char *to = aligned16(dst) ? dst : bounce;
        ri_ace_xcrypt_ecb(to, from, A + kKeyOff, n, A + kCwOff);
        if (to != dst)
            std::memcpy(dst, bounce, n * kBlock);
        done += n;
    }
    // The buffer may hold plaintext and would otherwise stay in the schedule for as long as the
    // key does.
    r_mem_cleanse(bounce, kBounceBlocks * kBlock);
}

inline uint16_t ld16(const unsigned char *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void st16(unsigned char *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}

// A 16-byte register of the state used in place when aligned, else through
// an aligned copy written back when the call ends.
class Register {
public:
    explicit Register(unsigned char *where) : where_(where)
    {
        if (!aligned16(where)) {
            std::memcpy(copy_, where, 16);
            use_ = copy_;
        } else {
            use_ = where;
        }
    }
    ~Register()
    {
        if (use_ == copy_) {
            std::memcpy(where_, copy_, 16);
            r_mem_cleanse(copy_, sizeof copy_);
        }
    }
    Register(const Register &) = delete;
    Register &operator=(const Register &) = delete;
    unsigned char *get()
    {
        return use_;
    }

private:
    unsigned char *where_;
    unsigned char *use_;
    alignas(16) unsigned char copy_[16];
};

// Carries into the bytes above the 16 bits the engine counts, within a counter of w bytes at the
// end of the block. With w = 4 only bytes 13 and 12 can change; byte 12 is reached only if byte 13
// wraps to zero, and a carry out of byte 12 is dropped.
void ctr_carry(unsigned char *ctr, unsigned int w)
{
    for (int i = 13; i >= static_cast<int>(16 - w); --i)
        if (++ctr[i] != 0)
            break;
}

#define E_(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))
// One function fills both slots of each pair because the direction lies in the schedule's control
// word, not in the function.
const R_CK_CORE_ENTRY kCoreAce[4] = {E_(ri_aes_ace_encrypt_blocks), E_(ri_aes_ace_encrypt_blocks),
                                     E_(ri_aes_ace_ecb_multi), E_(ri_aes_ace_ecb_multi)};
#undef E_

constexpr uint32_t kReqAce = R_CK_CAP_ACE2;

// A positional initialiser, so its order must follow the fields of R_CK_CIPHER_IMPL exactly. The
// state sizes passed below fit the offsets used in the process functions: the direction at 32 ends
// CBC's 34 bytes, and the position at 34 ends the 36 bytes of OFB and CFB.
#define ACE_REC(name, gran, iv, state, dir, setiv, setkey, ivctrl, proc, info, flags, layout)                     \
    {                                                                                                             \
        name, {nullptr, nullptr}, 32, 16, 16, gran, iv, R_AES_ACE_SCHEDULE_SIZE, state, 1, 0, dir, setiv, setkey, \
            ivctrl, proc, nullptr, info, nullptr, flags, kReqAce, kCoreAce, layout, nullptr                       \
    }

const R_CK_CIPHER_IMPL kEcbAce =
    ACE_REC("aes-ecb via ace", 16, 0, 2, ri_mode_ecb_direction, nullptr, ri_aes_ace_set_key_ecb_cbc, nullptr,
            ri_aes_ecb_via_ace_process, ri_mode_ecb_get_info, 0x10001, ri_state_layout_ecb);
const R_CK_CIPHER_IMPL kCbcAce =
    ACE_REC("aes-cbc via ace", 16, 16, 34, ri_mode_cbc_direction, ri_mode_cbc_set_iv, ri_aes_ace_set_key_ecb_cbc,
            ri_mode_cbc_iv_ctrl, ri_aes_cbc_via_ace_process, ri_mode_cbc_get_info, 0x20001, ri_state_layout_cbc128);
const R_CK_CIPHER_IMPL kCtrAce =
    ACE_REC("aes-ctr via ace", 1, 16, 54, ri_mode_ctr_direction, ri_mode_ctr_set_iv, ri_aes_ace_set_key,
            ri_mode_ctr_iv_ctrl, ri_aes_ctr_via_ace_process, ri_mode_ctr_get_info, 0x40001, ri_state_layout_ctr);
const R_CK_CIPHER_IMPL kOfbAce =
    ACE_REC("aes-ofb128 via ace", 1, 16, 36, ri_mode128_cfb_ofb_direction, ri_mode128_cfb_ofb_set_iv,
            ri_aes_ace_set_key, ri_mode128_cfb_ofb_iv_ctrl, ri_aes_ofb128_via_ace_process, ri_mode128_cfb_ofb_get_info,
            0x1, ri_state_layout_cfb128);
const R_CK_CIPHER_IMPL kCfbAce =
    ACE_REC("aes-cfb128 via ace", 1, 16, 36, ri_mode128_cfb_ofb_direction, ri_mode128_cfb_ofb_set_iv,
            ri_aes_ace_set_key, ri_mode128_cfb_ofb_iv_ctrl, ri_aes_cfb128_via_ace_process, ri_mode128_cfb_ofb_get_info,
            0x1, ri_state_layout_cfb128);
// Differs from the previous record only in its name and its process function.
const R_CK_CIPHER_IMPL kCfb64Ace = ACE_REC(
    "aes-cfb64-128 via ace", 1, 16, 36, ri_mode128_cfb_ofb_direction, ri_mode128_cfb_ofb_set_iv, ri_aes_ace_set_key,
    ri_mode128_cfb_ofb_iv_ctrl, ri_aes_cfb64_128_process, ri_mode128_cfb_ofb_get_info, 0x1, ri_state_layout_cfb128);
#undef ACE_REC

}  // namespace

extern "C" {

const R_ACE_XCRYPT_OPS *ri_ace_xcrypt_model(void)
{
    return &kModel;
}
// Swaps the table and returns the previous one, so a caller can restore it later. Null brings back
// the model. The pointer is kept, not the contents, so the table must outlive its use.
const R_ACE_XCRYPT_OPS *ri_ace_xcrypt_install(const R_ACE_XCRYPT_OPS *ops)
{
    return g_ops.exchange(ops ? ops : &kModel);
}
uint32_t ri_ace_model_faults(void)
{
    return g_faults.load();
}
void ri_ace_model_reset_faults(void)
{
    g_faults.store(0);
}

void ri_ace_xcrypt_ecb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword)
{
    g_ops.load()->ecb(out, in, key, count, cword);
}
void ri_ace_xcrypt_cbc(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv)
{
    g_ops.load()->cbc(out, in, key, count, cword, iv);
}
void ri_ace_xcrypt_cfb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv)
{
    g_ops.load()->cfb(out, in, key, count, cword, iv);
}
void ri_ace_xcrypt_ofb(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv)
{
    g_ops.load()->ofb(out, in, key, count, cword, iv);
}
void ri_ace_xcrypt_ctr(unsigned char *out, const unsigned char *in, const void *key, size_t count, const void *cword,
                       unsigned char *iv)
{
    g_ops.load()->ctr(out, in, key, count, cword, iv);
}

// Keeps ctx->ks as the encryption area and ctx->ks2 as the decryption area. Keying for one
// direction leaves a single area, which moves between the two pointers; R_CK_SK_BOTH gives each
// direction its own. A null key changes the direction of a context that is already keyed.
int ri_aes_ace_set_key_ecb_cbc(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                               unsigned int flags)
{
    const bool both = (flags & R_CK_SK_BOTH) != 0;
    const bool enc = (direction & 1) != 0;
    if (key) {
        if (key_len != 16 && key_len != 24 && key_len != 32)
            return R_CK_E_BAD_LEN;
        if (!ctx->ks) {
            // The area was in decryption form.
            if (!ctx->ks2)
                return R_CK_E_INTERNAL;
            // Moves the single area back to the encryption slot, since a new key is always written
            // in encryption form first.
            ctx->ks = ctx->ks2;
            ctx->ks2 = nullptr;
        }
        unsigned char *A = base_of(ctx->ks);
        fill_encrypt(A, key, key_len);
        if (has_separate(ctx)) {
            // A separate decryption block follows the new key.
            fill_decrypt_from(base_of(ctx->ks2), A);
            return 0;
        }
        if (enc && !both)
            return 0;
        if (both) {
            // If this allocation fails, the new encryption key is already in ks, but no decryption
            // area exists.
            const int st = make_separate(ctx);
            if (st)
                return st;
            fill_decrypt_from(base_of(ctx->ks2), A);
            return 0;
        }
        // Decryption alone reuses the one area. Clearing ks afterwards makes a process call in the
        // encrypt direction fail with R_CK_E_BAD_DATA instead of running on decryption keys.
        to_decrypt_in_place(A);
        ctx->ks2 = ctx->ks;
        ctx->ks = nullptr;
        return 0;
    }
    if (!(ctx->keying_flags & R_CK_CTX_KEYED))
        return R_CK_E_NOT_KEYED;
    if (enc) {
        if (ctx->ks)
            return 0;
        if (!ctx->ks2)
            return R_CK_E_INTERNAL;
        unsigned char *A = base_of(ctx->ks2);
        // Round keys of 24- and 32-byte keys cannot be rebuilt without the
        // key; the engine expands 16-byte keys itself in either direction.
        if (key_len_field(A) != 16)
            return R_CK_E_UNSUPPORTED;
        // The raw 16-byte key is still in the area, so clearing one bit turns it into an
        // encryption key.
        set_cw_bit(A, R_ACE_CW_DECRYPT, false);
        ctx->ks = ctx->ks2;
        ctx->ks2 = nullptr;
        return 0;
    }
    // An existing decryption area, shared or separate, is already in the right form.
    if (ctx->ks2)
        return 0;
    if (!ctx->ks)
        return R_CK_E_INTERNAL;
    if (both) {
        const int st = make_separate(ctx);
        if (st)
            return st;
        fill_decrypt_from(base_of(ctx->ks2), base_of(ctx->ks));
        return 0;
    }
    // From here on ks is gone. Going back to encryption without the key works for 16-byte keys and
    // returns R_CK_E_UNSUPPORTED for longer ones.
    to_decrypt_in_place(base_of(ctx->ks));
    ctx->ks2 = ctx->ks;
    ctx->ks = nullptr;
    return 0;
}

int ri_aes_ace_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int, unsigned int flags)
{
    // The direction argument is ignored and fixed at 1, because the stream modes run the forward
    // cipher for decryption too and read ctx->ks.
    return ri_aes_ace_set_key_ecb_cbc(ctx, key, key_len, 1, flags);
}

// Transforms one block in place. There is no bounce copy here, so block has to satisfy the
// engine's own alignment rule.
void ri_aes_ace_encrypt_blocks(unsigned char *block, const void *schedule)
{
    const unsigned char *A = base_of(schedule);
    ri_ace_xcrypt_ecb(block, block, A + kKeyOff, 1, A + kCwOff);
}

// The block function argument is unused. The const is cast away because ecb_run may write to the
// bounce buffer inside the schedule.
void ri_aes_ace_ecb_multi(const unsigned char *in, unsigned char *out, size_t len, const void *schedule, R_CK_BLOCK_FN)
{
    ecb_run(base_of(const_cast<void *>(schedule)), in, out, len);
}

int ri_aes_ecb_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state)
{
    if (len == 0)
        return 0;
    // The ECB state is just the 2-byte direction flag, nonzero for encryption; it selects which of
    // the two areas is used.
    const bool enc = ld16(static_cast<unsigned char *>(state)) != 0;
    void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    ecb_run(base_of(ks), in, out, len);
    return 0;
}

int ri_aes_cbc_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state)
{
    if (len == 0)
        return 0;
    unsigned char *st = static_cast<unsigned char *>(state);
    const bool enc = ld16(st + 32) != 0;
    void *ks = enc ? ctx->ks : ctx->ks2;
    if (!ks)
        return R_CK_E_BAD_DATA;
    unsigned char *A = base_of(ks);
    // The chaining value is the first 16 bytes of the state and is written back when chain goes
    // out of scope, so the next call continues the chain.
    Register chain(st);
    // CBC lets the engine handle unaligned data through this bit instead of bouncing. The word
    // lives in the shared schedule, so the bit is cleared again after the run and two calls must
    // not use one schedule at the same time.
    set_cw_bit(A, R_ACE_CW_UNALIGNED, !aligned16(in) || !aligned16(out));
    ri_ace_xcrypt_cbc(out, in, A + kKeyOff, len / kBlock, A + kCwOff, chain.get());
    set_cw_bit(A, R_ACE_CW_UNALIGNED, false);
    return 0;
}

int ri_aes_ctr_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                               void *state)
{
    if (len == 0)
        return 0;
    if (!ctx->ks)
        return R_CK_E_BAD_DATA;
    auto *st = static_cast<R_CK_CTR_STATE *>(state);
    // The counter is at least 4 bytes wide: the engine steps the last two, and ctr_carry the ones
    // above.
    unsigned int w = st->width < 4 ? 4 : st->width;
    unsigned int u = st->position;
    // Uses up keystream left by the previous call. At position 5 with 20 bytes of input, 11 come
    // from the stored block and 9 remain for the code below.
    if (u != 0) {
        while (u < 16 && len) {
            *out++ = static_cast<unsigned char>(*in++ ^ st->keystream[u]);
            ++u;
            --len;
        }
        if (len == 0) {
            // The mask turns 16 into 0, which means that no stored keystream is left.
            st->position = static_cast<uint16_t>(u & 15);
            return 0;
        }
    }
    unsigned char *A = base_of(ctx->ks);
    alignas(16) unsigned char ctr[16];
    std::memcpy(ctr, st->counter, 16);
    // Alignment is judged only now, since the loop above may have moved both pointers.
    set_cw_bit(A, R_ACE_CW_UNALIGNED, !aligned16(in) || !aligned16(out));
    while (len >= kBlock) {
        const unsigned int g = static_cast<unsigned int>(ctr[14]) << 8 | ctr[15];
        const size_t n = len / kBlock;
        // Stops a run exactly where the low 16 bits wrap. With g = 65530 and n = 10 the first run
        // takes 6 blocks and leaves those bits at zero, ctr_carry adds the carry, and the next
        // pass does the other 4 blocks.
        if (g + n > kCounterSpan - 1) {
            const size_t m = kCounterSpan - g;
            ri_ace_xcrypt_ctr(out, in, A + kKeyOff, m, A + kCwOff, ctr);
            ctr_carry(ctr, w);
            in += m * kBlock;
            out += m * kBlock;
            len -= static_cast<unsigned int>(m * kBlock);
        } else {
            ri_ace_xcrypt_ctr(out, in, A + kKeyOff, n, A + kCwOff, ctr);
            in += n * kBlock;
            out += n * kBlock;
            len -= static_cast<unsigned int>(n * kBlock);
        }
    }
    set_cw_bit(A, R_ACE_CW_UNALIGNED, false);
    if (len) {
        alignas(16) unsigned char z[16] = {0};
        // Encrypting a zero block yields the bare keystream, which is kept in the state for the
        // next call. The buffers are aligned, so the unaligned bit can already be off.
        ri_ace_xcrypt_ctr(z, z, A + kKeyOff, 1, A + kCwOff, ctr);
        // The low 16 bits read zero after one step only if they have just wrapped, so the carry is
        // due here as well.
        if (ctr[14] == 0 && ctr[15] == 0)
            ctr_carry(ctr, w);
        for (unsigned int k = 0; k < len; ++k)
            out[k] = static_cast<unsigned char>(in[k] ^ z[k]);
        std::memcpy(st->keystream, z, 16);
        r_mem_cleanse(z, sizeof z);
    }
    st->position = static_cast<uint16_t>(len);
    // The saved counter is that of the next unused block, because the engine has already stepped
    // past the partial one.
    std::memcpy(st->counter, ctr, 16);
    return 0;
}

int ri_aes_ofb128_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                  void *state)
{
    if (len == 0)
        return 0;
    if (!ctx->ks)
        return R_CK_E_BAD_DATA;
    unsigned char *st = static_cast<unsigned char *>(state);
    unsigned int u = ld16(st + 34);
    // The register itself holds the current keystream block, and the position at offset 34 tells
    // how much is used. Zero means the next byte needs a fresh block.
    while (u != 0) {
        *out++ = static_cast<unsigned char>(*in++ ^ st[u]);
        u = (u + 1) % 16;
        if (--len == 0) {
            st16(st + 34, static_cast<uint16_t>(u));
            return 0;
        }
    }
    unsigned char *A = base_of(ctx->ks);
    Register reg(st);
    set_cw_bit(A, R_ACE_CW_UNALIGNED, !aligned16(in) || !aligned16(out));
    if (len >= kBlock) {
        const size_t n = len / kBlock;
        ri_ace_xcrypt_ofb(out, in, A + kKeyOff, n, A + kCwOff, reg.get());
        in += n * kBlock;
        out += n * kBlock;
        len -= static_cast<unsigned int>(n * kBlock);
    }
    set_cw_bit(A, R_ACE_CW_UNALIGNED, false);
    if (len) {
        alignas(16) unsigned char z[16] = {0};
        // The engine advances the register to the next keystream block, which is then read from
        // the register rather than from z. Its unused end serves the next call.
        ri_ace_xcrypt_ofb(z, z, A + kKeyOff, 1, A + kCwOff, reg.get());
        for (unsigned int k = 0; k < len; ++k)
            out[k] = static_cast<unsigned char>(in[k] ^ reg.get()[k]);
        r_mem_cleanse(z, sizeof z);
    }
    // With 37 bytes from position 0, two whole blocks are done and 5 is stored; the next call
    // starts at byte 5 of the register.
    st16(st + 34, static_cast<uint16_t>(len));
    return 0;
}

int ri_aes_cfb128_via_ace_process(R_CK_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int len,
                                  void *state)
{
    if (len == 0)
        return 0;
    if (!ctx->ks)
        return R_CK_E_BAD_DATA;
    unsigned char *st = static_cast<unsigned char *>(state);
    const bool enc = ld16(st + 32) != 0;
    unsigned int u = ld16(st + 34);
    while (u != 0) {
        const unsigned char x = *in++;
        const unsigned char y = static_cast<unsigned char>(x ^ st[u]);
        // Each used keystream byte is replaced with the ciphertext byte, so after byte 15 the
        // register is the full ciphertext block that the next encryption needs.
        st[u] = enc ? y : x;
        *out++ = y;
        u = (u + 1) % 16;
        if (--len == 0) {
            st16(st + 34, static_cast<uint16_t>(u));
            return 0;
        }
    }
    unsigned char *A = base_of(ctx->ks);
    Register reg(st);
    // The encryption schedule serves both directions of CFB.
    set_cw_bit(A, R_ACE_CW_UNALIGNED, !aligned16(in) || !aligned16(out));
    // For CFB the bit selects only which side is fed back, input or output. It is cleared again
    // before returning, because the area is an encryption schedule that other users expect to find
    // unmarked.
    set_cw_bit(A, R_ACE_CW_DECRYPT, !enc);
    if (len >= kBlock) {
        const size_t n = len / kBlock;
        ri_ace_xcrypt_cfb(out, in, A + kKeyOff, n, A + kCwOff, reg.get());
        in += n * kBlock;
        out += n * kBlock;
        len -= static_cast<unsigned int>(n * kBlock);
    }
    set_cw_bit(A, R_ACE_CW_UNALIGNED, false);
    if (len) {
        alignas(16) unsigned char z[16] = {0};
        // The engine would replace its iv operand with feedback from the zero block, so it gets a
        // copy.
        alignas(16) unsigned char iv[16];
        alignas(16) unsigned char ks[16];
        std::memcpy(iv, reg.get(), 16);
        // With a zero block the engine's output is E(register) in either
        // direction; the register then takes the ciphertext bytes.
        ri_ace_xcrypt_cfb(ks, z, A + kKeyOff, 1, A + kCwOff, iv);
        for (unsigned int k = 0; k < len; ++k) {
            const unsigned char x = in[k];
            const unsigned char y = static_cast<unsigned char>(x ^ ks[k]);
            out[k] = y;
            // The first len bytes become ciphertext and the rest stay keystream. After a 5-byte
            // tail, bytes 5 to 15 are what the loop at the top uses in the next call.
            ks[k] = enc ? y : x;
        }
        std::memcpy(reg.get(), ks, 16);
        r_mem_cleanse(ks, sizeof ks);
        r_mem_cleanse(iv, sizeof iv);
    }
    set_cw_bit(A, R_ACE_CW_DECRYPT, false);
    st16(st + 34, static_cast<uint16_t>(len));
    return 0;
}

const R_CK_CIPHER_IMPL *ri_impl_aes_ecb_via_ace(void)
{
    return &kEcbAce;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cbc_via_ace(void)
{
    return &kCbcAce;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ctr_via_ace(void)
{
    return &kCtrAce;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_ofb128_via_ace(void)
{
    return &kOfbAce;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb128_via_ace(void)
{
    return &kCfbAce;
}
const R_CK_CIPHER_IMPL *ri_impl_aes_cfb64_128_via_ace(void)
{
    return &kCfb64Ace;
}

}  // extern "C"
