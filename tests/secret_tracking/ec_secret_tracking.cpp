// Secret tracking of the scalar multiplication for secret scalars: on every
// curve it serves, the scalar's words are marked undefined for memcheck
// before the product is formed and defined again after it. Run under
// `valgrind --tool=memcheck --error-exitcode=1`, any branch or table address
// that follows the scalar is reported and fails the run. Each product is
// also checked against the window routine of the general field code, so the
// tracked run is a real one. k * G through the generator tables of every
// kind is tracked the same way, and so are P-521's and P-256's fixed
// routines (which r_ec_point_mul takes for those curves), the latter also
// for scalars blinded with a multiple of the order. P-256's inverses by division steps
// (the signing nonce's modulo the order, the field's for Z) follow secret
// inputs the same way and are checked against their exponentiation twins,
// and so does the nonce's inverse modulo the orders of P-384 and P-521.
// "portable" as the argument masks PCLMULQDQ,
// BMI2 and ADX first, so the binary fields run their portable products and
// the prime fields their products without MULX.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <valgrind/memcheck.h>

#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/ec/ec_fixed_base.h"
#include "crypto_kernel/ec/ec_local.h"
#include "crypto_kernel/ec/ec_modinv.h"
#include "crypto_kernel/ec/ec_p256.h"
#include "crypto_kernel/ec/ec_p521.h"

namespace {

// Scalar bytes of the full order length from a fixed seed (xorshift).
void scalar_bytes(unsigned char* out, unsigned int len, uint64_t seed) {
    for (unsigned int i = 0; i < len; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        out[i] = static_cast<unsigned char>(seed);
    }
}

// The generator tables of each kind on curves that use them: the
// precomputed tables the curves carry (kind 21 on P-384 and P-521, kind 4
// on P-256 and B-283), run-time kind 8 on a prime (projective entries) and a
// binary curve (affine entries).
struct TableCurve {
    const char* name;
    int kind;
};
const TableCurve kTableCurves[] = {{"p384v1", R_EC_TABLE_KIND_21}, {"p521v1", R_EC_TABLE_KIND_21},
                                   {"p256v1", R_EC_TABLE_KIND_4},  {"bp283", R_EC_TABLE_KIND_4},
                                   {"p256k1", R_EC_TABLE_KIND_8},  {"bp163r1", R_EC_TABLE_KIND_8}};

int radix_of(int kind) { return kind == R_EC_TABLE_KIND_21 ? 128 : kind == R_EC_TABLE_KIND_4 ? 64 : 16; }

R_EC_MUL_ROUTINE sum_of(int kind) {
    return kind == R_EC_TABLE_KIND_21  ? ri_ec_bucket_sum_21
           : kind == R_EC_TABLE_KIND_4 ? ri_ec_bucket_sum_4
                                       : ri_ec_bucket_sum_8;
}

// Gives the group a table of the kind: the precomputed one the loaded curve
// carries, or one built from the public G as the lazy routine would; 1 when
// the branch-free table product serves it.
int attach_table(R_EC_GROUP* g, const R_EC_POINT* G, int kind) {
    const int binary = g->method->field_type == R_EC_FIELD_BINARY;
    const R_EC_FIXED_BASE* fb = g->fixed_base;
    if (kind != R_EC_TABLE_KIND_8)
        return fb != nullptr && fb->data != nullptr && fb->kind == kind && !(fb->owned & R_EC_FIXED_BASE_OWNED) &&
               ri_ec_ct_table_serves(g);
    return r_ec_group_set_fixed_base(g, radix_of(kind), kind, binary, sum_of(kind)) == 0 &&
           ri_ec_fixed_base_build(g->fixed_base, radix_of(kind), kind, kind == R_EC_TABLE_KIND_8 && !binary, G, g) ==
               0 &&
           ri_ec_ct_table_serves(g);
}

// k * G of the curve, tracked: through the variable-base routine for secret
// scalars (table_kind 0; *served counts the curves it serves) or through a
// table of the kind. 0 when the product equals the general routine's.
int check_curve(const R_EC_CURVE_DESC* desc, R_MEM* mem, uint64_t seed, int table_kind, int* served,
                bool fixed521 = false) {
    R_EC_GROUP* g = nullptr;
    if (desc == nullptr || r_ec_group_new(&g, mem) != 0 || r_ec_group_set_curve(g, desc) != 0 || g->status != 0)
        return 1;
    R_EC_POINT G, W;
    r_ec_point_init(&G, mem);
    r_ec_point_init(&W, mem);
    R_BN k;
    r_bn_init(&k, mem);
    int failed = 0;
    const R_EC_CONST* gen = r_ec_curve_get_generator(desc);
    const R_EC_CONST* order = r_ec_curve_get_order(desc);
    unsigned char bytes[80];
    const unsigned int len = order->len;
    scalar_bytes(bytes, len, seed);
    bytes[0] &= static_cast<unsigned char>(order->data[0] >> 1);  // below the order
    if (r_ec_point_from_octets(&G, gen->data, gen->len, g) != 0 || r_bn_from_bytes(&k, bytes, len, &g->work) != 0 ||
        (table_kind != 0 && !attach_table(g, &G, table_kind))) {
        failed = 1;
    } else if (fixed521 || table_kind != 0 || ri_ec_ct_applies(&G, g)) {
        ++*served;
        RI_EC_CT_RESULT out;
        VALGRIND_MAKE_MEM_UNDEFINED(k.d, sizeof(R_BN_WORD) * static_cast<size_t>(k.top));
        const int rc = fixed521          ? ri_ec_p521_mul_words(&out, &k, &G, g)
                       : table_kind != 0 ? ri_ec_ct_table_mul_words(&out, &k, g)
                                         : ri_ec_ct_mul_words(&out, &k, &G, g);
        VALGRIND_MAKE_MEM_DEFINED(k.d, sizeof(R_BN_WORD) * static_cast<size_t>(k.top));
        VALGRIND_MAKE_MEM_DEFINED(&out, sizeof out);
        const int n = g->method->field_type == R_EC_FIELD_BINARY ? g->words : (r_ec_group_get_bits(g) + 63) / 64;
        if (rc != 0 || ri_ec_mul_wnaf(&W, &k, &G, g) != 0 || g->method->point_make_affine(&W, g) != 0 ||
            out.infinity != 0 || out.broken != 0 || W.infinity) {
            failed = 1;
        } else {
            for (int i = 0; i < n; i++) {
                const R_BN_WORD wx = i < W.x.top ? W.x.d[i] : 0, wy = i < W.y.top ? W.y.d[i] : 0;
                if (wx != out.x[i] || wy != out.y[i]) failed = 1;
            }
        }
    }
    if (failed) std::printf("%s (table kind %d): product differs from the general routine\n", desc->name, table_kind);
    r_bn_free(&k, R_BN_FREE_WIPE);
    r_ec_point_free(&W, 0);
    r_ec_point_free(&G, 0);
    r_ec_group_free(g);
    return failed;
}

// P-256's order and field inverses of seeded secret values, tracked; 0
// when every result equals the exponentiation twin's.
int check_p256_inverses() {
    static const R_BN_WORD kN[4] = {0xF3B9CAC2FC632551ULL, 0xBCE6FAADA7179E84ULL, 0xFFFFFFFFFFFFFFFFULL,
                                    0xFFFFFFFF00000000ULL};
    RI_MODINV_MODULUS order;
    ri_modinv_modulus_init(&order, kN);
    int failed = 0;
    for (uint64_t i = 0; i < 4; i++) {
        unsigned char bytes[32];
        scalar_bytes(bytes, sizeof bytes, 0xBF58476D1CE4E5B9ull + i);
        RI_P256_FE a, got, want;
        std::memcpy(a, bytes, sizeof a);
        a[3] &= 0x7FFFFFFFFFFFFFFFULL;  // below n and p
        VALGRIND_MAKE_MEM_UNDEFINED(a, sizeof a);
        ri_modinv256(got, a, &order);
        VALGRIND_MAKE_MEM_DEFINED(got, sizeof got);
        VALGRIND_MAKE_MEM_DEFINED(a, sizeof a);
        ri_p256_order_inv_pow(want, a);
        if (std::memcmp(got, want, sizeof got) != 0) failed = 1;
        VALGRIND_MAKE_MEM_UNDEFINED(a, sizeof a);
        ri_p256_inv(got, a);
        VALGRIND_MAKE_MEM_DEFINED(got, sizeof got);
        VALGRIND_MAKE_MEM_DEFINED(a, sizeof a);
        ri_p256_inv_pow(want, a);
        if (std::memcmp(got, want, sizeof got) != 0) failed = 1;
    }
    if (failed) std::printf("P-256 inverses differ from the exponentiation\n");
    return failed;
}

// P-256's fixed field, which r_ec_point_mul takes for that curve: k * G on
// the generator table and k * P on the window for a secret k of four
// words, and for k blinded as k + m n with a secret m (five words, on G
// and P alike), the blinding and its undoing tracked as well; 0 when every
// product equals the general routine's for k and k comes back.
int check_p256_fixed(R_MEM* mem) {
    R_EC_GROUP* g = nullptr;
    if (r_ec_group_new(&g, mem) != 0 || r_ec_group_set_curve(g, ri_ec_curve_find("p256v1")) != 0 ||
        r_ec_group_set_param(g, 7, 0, reinterpret_cast<const void*>(ri_ec_mul_wnaf)) != 0 || g->status != 0)
        return 1;
    const R_EC_CONST* gen = r_ec_curve_get_generator(ri_ec_curve_find("p256v1"));
    R_EC_POINT G, P, W;
    for (R_EC_POINT* pt : {&G, &P, &W}) r_ec_point_init(pt, mem);
    R_BN k, kb, two;
    for (R_BN* b : {&k, &kb, &two}) r_bn_init(b, mem);
    int failed = r_ec_point_from_octets(&G, gen->data, gen->len, g) != 0 || r_bn_set_word(&two, 2, &g->work) != 0 ||
                 ri_ec_mul_wnaf(&P, &two, &G, g) != 0 || g->method->point_make_affine(&P, g) != 0 ||
                 r_bn_expand(&kb, 5, &g->work) != 0;
    for (uint64_t i = 0; i < 3 && !failed; i++) {
        unsigned char bytes[32];
        scalar_bytes(bytes, sizeof bytes, 0x2545F4914F6CDD1Dull + i);
        bytes[0] &= 0x7F;  // below the order
        RI_P256_FE kw;
        R_BN_WORD m = 0;
        std::memcpy(&m, bytes + 8, sizeof m);
        m |= 2;
        if (r_bn_from_bytes(&k, bytes, sizeof bytes, &g->work) != 0) {
            failed = 1;
            break;
        }
        for (int w = 0; w < 4; w++) kw[w] = w < k.top ? k.d[w] : 0;
        R_BN_WORD blinded[5];
        VALGRIND_MAKE_MEM_UNDEFINED(kw, sizeof kw);
        VALGRIND_MAKE_MEM_UNDEFINED(&m, sizeof m);
        ri_p256_scalar_blind_words(blinded, kw, m);
        std::memcpy(kb.d, blinded, sizeof blinded);
        kb.top = 5;
        for (const R_EC_POINT* base : {&G, &P}) {
            for (R_BN* scalar : {&k, &kb}) {
                RI_EC_CT_RESULT out;
                VALGRIND_MAKE_MEM_UNDEFINED(scalar->d, sizeof(R_BN_WORD) * static_cast<size_t>(scalar->top));
                const int rc = ri_ec_p256_mul_words(&out, scalar, base, g);
                VALGRIND_MAKE_MEM_DEFINED(scalar->d, sizeof(R_BN_WORD) * static_cast<size_t>(scalar->top));
                VALGRIND_MAKE_MEM_DEFINED(&out, sizeof out);
                if (rc != 0 || ri_ec_mul_wnaf(&W, &k, base, g) != 0 || g->method->point_make_affine(&W, g) != 0 ||
                    out.infinity != 0 || W.infinity) {
                    failed = 1;
                    continue;
                }
                for (int w = 0; w < 4; w++)
                    if ((w < W.x.top ? W.x.d[w] : 0) != out.x[w] || (w < W.y.top ? W.y.d[w] : 0) != out.y[w])
                        failed = 1;
            }
        }
        RI_P256_FE back;
        VALGRIND_MAKE_MEM_UNDEFINED(blinded, sizeof blinded);
        ri_p256_scalar_unblind_words(back, blinded, m);
        VALGRIND_MAKE_MEM_DEFINED(back, sizeof back);
        VALGRIND_MAKE_MEM_DEFINED(kw, sizeof kw);
        VALGRIND_MAKE_MEM_DEFINED(&m, sizeof m);
        if (std::memcmp(back, kw, sizeof back) != 0) failed = 1;
    }
    if (failed) std::printf("P-256's fixed field: product or blinded scalar differs from the general routine\n");
    for (R_BN* b : {&k, &kb, &two}) r_bn_free(b, R_BN_FREE_WIPE);
    for (R_EC_POINT* pt : {&G, &P, &W}) r_ec_point_free(pt, 0);
    r_ec_group_free(g);
    return failed;
}

// The signing nonce's inverse modulo the orders of P-384 and P-521 (the
// wide division steps the signing code takes, and their twin, the
// exponentiation a^(n-2) with its check that a times the result is 1),
// tracked for seeded secret values; 0 when every result equals the general
// inverse's.
int check_long_order_inverses(R_MEM* mem) {
    int failed = 0;
    for (const char* name : {"p384v1", "p521v1"}) {
        const R_EC_CURVE_DESC* desc = ri_ec_curve_find(name);
        R_EC_GROUP* g = nullptr;
        if (desc == nullptr || r_ec_group_new(&g, mem) != 0 || r_ec_group_set_curve(g, desc) != 0) {
            r_ec_group_free(g);
            return 1;
        }
        const R_EC_CONST* order = r_ec_curve_get_order(desc);
        R_BN n, a, got, want;
        for (R_BN* b : {&n, &a, &got, &want}) r_bn_init(b, mem);
        R_BN_CTX* ctx = &g->work;
        if (r_bn_from_bytes(&n, order->data, order->len, ctx) != 0) failed = 1;
        for (uint64_t i = 0; i < 3 && failed == 0; i++) {
            unsigned char bytes[80];
            scalar_bytes(bytes, order->len, 0x2545F4914F6CDD1Dull + i);
            bytes[0] &= static_cast<unsigned char>(order->data[0] >> 1);  // below the order
            bytes[order->len - 1] |= 1;                                   // not zero
            if (r_bn_from_bytes(&a, bytes, order->len, ctx) != 0 || a.top != n.top) {
                failed = 1;
                break;
            }
            RI_ORDER_POW op;
            R_BN_WORD aw[RI_EC_MAX_WORDS] = {}, inv[RI_EC_MAX_WORDS] = {};
            std::memcpy(aw, a.d, sizeof(R_BN_WORD) * static_cast<size_t>(a.top));
            if (ri_order_pow_init(&op, &n, ctx) != 0) {
                failed = 1;
                break;
            }
            VALGRIND_MAKE_MEM_UNDEFINED(aw, sizeof aw);
            R_BN_WORD ok = ri_order_pow_inverse(inv, aw, &op);
            VALGRIND_MAKE_MEM_DEFINED(aw, sizeof aw);
            VALGRIND_MAKE_MEM_DEFINED(inv, sizeof inv);
            VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
            RI_MODINV_WIDE_MODULUS mod;
            R_BN_WORD nw[RI_MODINV_WIDE_WORDS] = {}, wide[RI_MODINV_WIDE_WORDS] = {};
            std::memcpy(nw, n.d, sizeof(R_BN_WORD) * static_cast<size_t>(n.top));
            ri_modinv_wide_modulus_init(&mod, nw);
            VALGRIND_MAKE_MEM_UNDEFINED(aw, sizeof aw);
            R_BN_WORD unit = ri_modinv_wide(wide, aw, &mod);
            VALGRIND_MAKE_MEM_DEFINED(aw, sizeof aw);
            VALGRIND_MAKE_MEM_DEFINED(wide, sizeof wide);
            VALGRIND_MAKE_MEM_DEFINED(&unit, sizeof unit);
            if (unit != ~static_cast<R_BN_WORD>(0) || std::memcmp(wide, inv, sizeof wide) != 0) failed = 1;
            // the R_BN entry the signing code calls gives the same words
            if (ok != ~static_cast<R_BN_WORD>(0) || ri_ec_order_inverse(&got, &a, &n, ctx, n.top) != 0 ||
                r_bn_mod_inverse(&want, &a, &n, ctx) != 0 || r_bn_compare(&got, &want, ctx) != 0) {
                failed = 1;
                break;
            }
            for (int w = 0; w < op.words; w++)
                if (inv[w] != (w < want.top ? want.d[w] : 0)) failed = 1;
        }
        if (failed) std::printf("%s: the order inverse differs from the general inverse\n", name);
        for (R_BN* b : {&n, &a, &got, &want}) r_bn_free(b, R_BN_FREE_WIPE);
        r_ec_group_free(g);
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "portable") == 0) {
        uint32_t mask[R_CPU_FEATURE_WORDS] = {};
        for (uint32_t bit : {R_CPU_FEATURE_PCLMULQDQ, R_CPU_FEATURE_BMI2, R_CPU_FEATURE_ADX})
            mask[bit / 32] |= 1u << (bit % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
    }
    R_MEM* mem = nullptr;
    if (R_MEM_new_default(&mem) != 0) return 2;
    int failures = 0, served = 0, tables = 0;
    for (int i = 0; i < ri_ec_named_curve_count; i++)
        failures +=
            check_curve(ri_ec_named_curves[i], mem, 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i), 0, &served);
    int i = 0;
    for (const TableCurve& t : kTableCurves)
        failures += check_curve(ri_ec_curve_find(t.name), mem, 0xD1B54A32D192ED03ull + static_cast<uint64_t>(i++),
                                t.kind, &tables);
    // P-521's own field code, which r_ec_point_mul takes for it
    int fixed = 0;
    failures += check_curve(ri_ec_curve_find("p521v1"), mem, 0x94D049BB133111EBull, 0, &fixed, true);
    failures += check_p256_inverses();
    failures += check_p256_fixed(mem);
    failures += check_long_order_inverses(mem);
    R_MEM_delete(&mem);
    std::printf(
        "%d curves, P-521's and P-256's fixed routines, the order and field inverses and %d generator tables tracked, "
        "%d failed%s\n",
        served, tables, failures, RUNNING_ON_VALGRIND ? "" : " (not under valgrind: nothing was tracked)");
    return failures == 0 && served > 0 && tables > 0 && fixed == 1 ? 0 : 1;
}
