/*
 * The XTS loop over wide registers, written once for the 256-bit and the
 * 512-bit forms: aes_xts_vaes.cpp includes it once per form with the
 * vocabulary of r_vaes_wide.h, V_LOW128 and a namespace (VNS) defined.
 * Sixteen blocks are in flight; lane j of register i carries the tweak of
 * block VL*i + j, and every lane steps by alpha^16 per group.
 */
namespace VNS {

constexpr int kRegs = 16 / VL;

// Each lane times alpha^16: a two-byte shift left, the two bytes shifted
// out reduced by x^128 = x^7 + x^2 + x + 1 (their product with 0x87 has at
// most 23 bits and lands in the low bytes).
VTARGET inline VT times_alpha16(VT t, VT poly)
{
    return V_XOR(V_BSLLI(t, 2), V_CLMUL(V_BSRLI(t, 14), poly, 0x00));
}

template <int NR, bool Dec>
VTARGET size_t groups(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                      unsigned char *tweak)
{
    size_t n = len / 16;
    if (n < 16)
        return 0;
    const __m128i *rk = ri_aes_ni_round_keys(schedule);
    VT k[NR + 1];
    for (int r = 0; r <= NR; ++r)
        k[r] = V_BCAST(_mm_loadu_si128(rk + r));
    unsigned char first[16 * 16];
    first_tweaks(tweak, first);
    VT tw[kRegs];
    for (int i = 0; i < kRegs; ++i)
        tw[i] = V_LOADU(first + 16 * VL * i);
    const VT poly = V_BCAST(_mm_set_epi64x(0, 0x87));
    const auto *pi = reinterpret_cast<const __m128i *>(in);
    auto *po = reinterpret_cast<__m128i *>(out);
    size_t done = 0;
    for (; n >= 16; n -= 16, pi += 16, po += 16, done += 256) {
        VT b[kRegs];
        for (int i = 0; i < kRegs; ++i)
            b[i] = V_XOR(V_XOR(V_LOADU(pi + VL * i), tw[i]), k[0]);
        for (int r = 1; r < NR; ++r) {
            const VT kr = k[r];
            for (int i = 0; i < kRegs; ++i)
                b[i] = Dec ? V_DEC(b[i], kr) : V_ENC(b[i], kr);
        }
        // The last round's key operand carries the output whitening.
        for (int i = 0; i < kRegs; ++i) {
            const VT kl = V_XOR(k[NR], tw[i]);
            V_STOREU(po + VL * i, Dec ? V_DECLAST(b[i], kl) : V_ENCLAST(b[i], kl));
            tw[i] = times_alpha16(tw[i], poly);
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(tweak), V_LOW128(tw[0]));
    r_mem_cleanse(first, sizeof first);
    r_mem_cleanse(k, sizeof k);
    return done;
}

template <bool Dec>
__attribute__((noinline)) void by_rounds(const unsigned char *in, unsigned char *out, size_t len, const void *schedule,
                                         unsigned char *tweak)
{
    size_t done = 0;
    switch (ri_aes_ni_rounds(schedule)) {
    case 10: done = groups<10, Dec>(in, out, len, schedule, tweak); break;
    case 12: done = groups<12, Dec>(in, out, len, schedule, tweak); break;
    default: done = groups<14, Dec>(in, out, len, schedule, tweak); break;
    }
    if (len - done >= 16) {
        if (Dec)
            ri_xts_aesni_decrypt(in + done, out + done, len - done, schedule, tweak);
        else
            ri_xts_aesni_encrypt(in + done, out + done, len - done, schedule, tweak);
    }
}

}  // namespace VNS
