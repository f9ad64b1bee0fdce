/*
 * The one-pass GCM loop over wide registers, written once for the 256-bit
 * and the 512-bit forms: gcm_vaes.cpp includes it once per form with the
 * vocabulary of r_vaes_wide.h, a lane-folding hxor and a namespace (VNS)
 * defined. Sixteen
 * counter blocks are in flight; the sixteen GHASH products beside them are
 * four carry-less multiplications per register (no Karatsuba: the middle
 * term costs two products, which wide registers pay more cheaply than the
 * shuffles) with one reduction per group.
 */
namespace VNS {

constexpr int kRegs = 16 / VL;

VTARGET inline void mul_acc_wide(VT a, VT b, VT &lo, VT &hi, VT &mid)
{
    lo = V_XOR(lo, V_CLMUL(a, b, 0x00));
    hi = V_XOR(hi, V_CLMUL(a, b, 0x11));
    mid = V_XOR(mid, V_XOR(V_CLMUL(a, b, 0x01), V_CLMUL(a, b, 0x10)));
}

VTARGET inline __m128i reduce_wide(VT lo, VT hi, VT mid)
{
    return ghash_clmul::fold_true_mid(hxor(lo), hxor(hi), hxor(mid));
}

template <int NR, bool Enc>
VTARGET size_t stitch(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                      unsigned char *counter, unsigned char *X, const void *powers)
{
    const __m128i *rk = ri_aes_ni_round_keys(schedule);
    VT k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = V_BCAST(_mm_loadu_si128(rk + r));
    // Lane j of register i holds block VL*i + j of a group, multiplied by
    // x.H^(16 - VL*i - j): the powers area's order.
    const __m128i *p = static_cast<const __m128i *>(powers);
    VT h[kRegs];
    for (int i = 0; i < kRegs; ++i)
        h[i] = V_LOADU(p + VL * i);
    const VT rev = V_BCAST(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    // Byte-reversed counters: the 32-bit counting field is each lane's low
    // 32 bits, and lane additions wrap it without carry.
    __m128i ctr = ghash_clmul::bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(counter)));
    __m128i x = ghash_clmul::bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(X)));
    VT base = V_ADD32(V_BCAST(ctr), V_LANE_INDEX);
    VT step[kRegs];
    for (int i = 0; i < kRegs; ++i)
        step[i] = V_BCAST(_mm_set_epi32(0, 0, 0, VL * i));
    const VT group_step = V_BCAST(_mm_set_epi32(0, 0, 0, 16));
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    size_t n = len / 16;
    const size_t groups = n / 16;
    VT g[kRegs];
    for (VT &v : g)
        v = V_ZERO();
    bool pending = false;
    for (; n >= 16; n -= 16, pi += 16, po += 16) {
        VT b[kRegs];
        for (int i = 0; i < kRegs; ++i)
            b[i] = V_XOR(V_SHUF(V_ADD32(base, step[i]), rev), k[0]);
        base = V_ADD32(base, group_step);
        if (!Enc) {
            for (int i = 0; i < kRegs; ++i)
                g[i] = V_SHUF(V_LOADU(pi + VL * i), rev);
        }
        const bool hash = !Enc || pending;
        if (hash)
            g[0] = V_XOR(g[0], V_ZEXT(x));
        VT lo = V_ZERO(), hi = V_ZERO(), mid = V_ZERO();
        // Round r also takes the products of register r - 1 (NR - 1 >= 9
        // rounds cover at most eight registers).
        for (int r = 1; r < NR; ++r) {
            const VT kr = k[r];
            for (int i = 0; i < kRegs; ++i)
                b[i] = V_ENC(b[i], kr);
            if (hash && r <= kRegs)
                mul_acc_wide(g[r - 1], h[r - 1], lo, hi, mid);
        }
        if (hash)
            x = reduce_wide(lo, hi, mid);
        for (int i = 0; i < kRegs; ++i) {
            const VT c = V_ENCLAST(b[i], V_XOR(k[NR], V_LOADU(pi + VL * i)));
            V_STOREU(po + VL * i, c);
            if (Enc)
                g[i] = V_SHUF(c, rev);
        }
        pending = Enc;
    }
    if (pending) {
        g[0] = V_XOR(g[0], V_ZEXT(x));
        VT lo = V_ZERO(), hi = V_ZERO(), mid = V_ZERO();
        for (int i = 0; i < kRegs; ++i)
            mul_acc_wide(g[i], h[i], lo, hi, mid);
        x = reduce_wide(lo, hi, mid);
    }
    ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, static_cast<int>(static_cast<uint32_t>(groups * 16))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(X), ghash_clmul::bswap128(x));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counter), ghash_clmul::bswap128(ctr));
    r_mem_cleanse(k, sizeof k);
    return groups * 256;
}

// Whole groups here, the rest (fewer than sixteen blocks) through the
// AES-NI kernel.
template <bool Enc>
__attribute__((noinline)) void by_rounds(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *counter, unsigned char *X, const void *powers)
{
    size_t done = 0;
    switch (ri_aes_ni_rounds(schedule)) {
    case 10: done = stitch<10, Enc>(in, out, len, schedule, counter, X, powers); break;
    case 12: done = stitch<12, Enc>(in, out, len, schedule, counter, X, powers); break;
    default: done = stitch<14, Enc>(in, out, len, schedule, counter, X, powers); break;
    }
    if (len - done >= 16) {
        if (Enc)
            ri_gcm_stitch_aesni_encrypt(in + done, out + done, len - done, schedule, counter, X, powers);
        else
            ri_gcm_stitch_aesni_decrypt(in + done, out + done, len - done, schedule, counter, X, powers);
    }
}

}  // namespace VNS
