// Key derivation: the bit generators ("TLS PRF fast", "NIST PBKDF", X9.63,
// "scrypt") against OpenSSL's KDFs with odd lengths and split outputs, the
// PBKDF1/PBKDF2 and scrypt objects against Wycheproof and RFC vectors, and
// their parameter checks.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "support/wycheproof.h"
#include "toolkit/digest/digest_test_util.h"

using namespace digest_test;

namespace {

rapidjson::Document load_json(const std::string& name) { return halvtest::loadWycheproof(name); }

// The list is taken by value so that the end marker can be added without touching the caller's
// copy. Its entries point to the caller's buffers, which must live until the derivation is done. A
// failure returns an empty vector, so callers check the size before comparing.
Bytes ossl_kdf(const char* name, std::vector<OSSL_PARAM> params, size_t len) {
    params.push_back(OSSL_PARAM_construct_end());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes out(len);
    const int ok = EVP_KDF_derive(ctx, out.data(), len, params.data());
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok == 1 ? out : Bytes{};
}

// Stores only a pointer to the bytes, so b must outlive the OSSL_PARAM. The cast is needed by the
// signature; the KDF only reads the value.
OSSL_PARAM octets(const char* key, const Bytes& b) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(b.data()), b.size());
}
// A length of 0 tells OpenSSL to measure the string itself.
OSSL_PARAM text(const char* key, const char* v) {
    return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(v), 0);
}

// Generator output split into pieces of the given lengths, concatenated.
Bytes generate(R_CK_RBG* rbg, const std::vector<uint32_t>& lens) {
    // The total is added up first so that the buffer gets its full size once; growing it later
    // would leave the pieces pointing to freed memory. Lengths {1, 15, 17} give a 33-byte buffer
    // with pieces at offsets 0, 1 and 16.
    size_t total = 0;
    for (uint32_t l : lens) total += l;
    Bytes out(total);
    std::vector<R_CK_RBG_PIECE> pieces;
    size_t off = 0;
    for (uint32_t l : lens) {
        // A length of 0 is passed on as a piece of its own that starts where the next one does,
        // which tests that the generator steps over it.
        pieces.push_back({out.data() + off, l});
        off += l;
    }
    // All pieces go into one call. An error becomes an empty result, which run_scrypt passes on as
    // its sign of refusal.
    if (r_ck_rbg_generate(rbg, pieces.data(), (unsigned)pieces.size()) != 0) return {};
    return out;
}

// Frees the generator when it goes out of scope, also when a failed ASSERT leaves the test early.
struct Rbg {
    R_CK_RBG* rbg = nullptr;
    ~Rbg() { r_ck_rbg_free(rbg); }
};

// Supplies the mem that generators and objects are made with. Both are locals of the test body, so
// they are gone before the fixture is torn down.
class Kdf : public ::testing::Test, public MemHolder {};

// ------------------------------------------------------------- TLS PRF

TEST_F(Kdf, TlsPrfMatchesOpenSslForOddSecretsAndSplitOutput) {
    // The TLS 1.0 PRF keys MD5 and SHA-1 with the two halves of the secret, which share the middle
    // byte when the length is odd: 13 bytes give two halves of 7 and 49 give two of 25. With 1
    // byte both halves are that same byte, and 48 is the plain even case.
    for (size_t secret_len : {1u, 13u, 48u, 49u}) {
        const Bytes secret = pattern(secret_len, 3);
        const Bytes seed = pattern(45, 4);
        const Bytes want = ossl_kdf("TLS1-PRF",
                                    {text(OSSL_KDF_PARAM_DIGEST, "MD5-SHA1"), octets(OSSL_KDF_PARAM_SECRET, secret),
                                     octets(OSSL_KDF_PARAM_SEED, seed)},
                                    107);
        ASSERT_EQ(want.size(), 107u);
        Rbg g;
        ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_impl_tls_prf_fast(), mem), 0);
        ASSERT_EQ(
            r_ck_rbg_instantiate(g.rbg, secret.data(), (unsigned)secret.size(), seed.data(), (unsigned)seed.size(), 0),
            0);
        // Pieces within a call and across calls continue one stream.
        Bytes got = generate(g.rbg, {1, 15, 17});
        // The first call gave 33 bytes and this one gives 74, together the 107 of the reference.
        // The cuts fall at 1, 16, 33 and 66, so they lie both on the edge of a 16-byte MD5 block
        // and inside blocks of both digests.
        const Bytes rest = generate(g.rbg, {33, 41});
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(hex(got), hex(want)) << "secret length " << secret_len;

        // Instantiating again restarts the stream with the re-keyed halves.
        ASSERT_EQ(
            r_ck_rbg_instantiate(g.rbg, secret.data(), (unsigned)secret.size(), seed.data(), (unsigned)seed.size(), 0),
            0);
        // 107 bytes had already been drawn, so a generator that merely carried on would give
        // different bytes here.
        EXPECT_EQ(hex(generate(g.rbg, {107})), hex(want));
    }
}

// P_hash of RFC 2246 with OpenSSL's HMAC.
Bytes ossl_p_hash(const EVP_MD* md, const Bytes& secret, const Bytes& seed, size_t len) {
    // The variable a starts as the seed and is replaced in each round by its own HMAC; the output
    // block is the HMAC of the new a followed by the seed. For 70 bytes MD5 takes five rounds and
    // SHA-1 four, each making 80 bytes, and the surplus is cut off at the end.
    Bytes out, a = seed;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    while (out.size() < len) {
        HMAC(md, secret.data(), (int)secret.size(), a.data(), a.size(), buf, &n);
        // Must come before the second HMAC, which overwrites buf.
        a.assign(buf, buf + n);
        Bytes in = a;
        in.insert(in.end(), seed.begin(), seed.end());
        HMAC(md, secret.data(), (int)secret.size(), in.data(), in.size(), buf, &n);
        out.insert(out.end(), buf, buf + n);
    }
    out.resize(len);
    return out;
}

// Both halves of an empty secret are empty, so the expected stream is the XOR of the two P_hash
// streams under empty keys. It is built here from plain HMAC calls, and the generator gets a null
// pointer with length 0.
TEST_F(Kdf, TlsPrfWithAnEmptySecretUsesEmptyKeys) {
    const Bytes seed = pattern(30, 11);
    Bytes want = ossl_p_hash(EVP_md5(), {}, seed, 70);
    const Bytes sha = ossl_p_hash(EVP_sha1(), {}, seed, 70);
    for (size_t i = 0; i < want.size(); i++) want[i] ^= sha[i];
    Rbg g;
    ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_impl_tls_prf_fast(), mem), 0);
    ASSERT_EQ(r_ck_rbg_instantiate(g.rbg, nullptr, 0, seed.data(), (unsigned)seed.size(), 0), 0);
    EXPECT_EQ(hex(generate(g.rbg, {70})), hex(want));
}

// R_CK_RBG_F_BITS, given when instantiating, makes the piece lengths count bits, while the secret
// and seed lengths stay in bytes, as the equal arguments for both generators show.
TEST_F(Kdf, PieceLengthsInBitsRoundUp) {
    const Bytes secret = pattern(20, 1), seed = pattern(10, 2);
    Rbg a, b;
    ASSERT_EQ(r_ck_rbg_new(&a.rbg, ri_impl_tls_prf_fast(), mem), 0);
    ASSERT_EQ(r_ck_rbg_new(&b.rbg, ri_impl_tls_prf_fast(), mem), 0);
    ASSERT_EQ(r_ck_rbg_instantiate(a.rbg, secret.data(), 20, seed.data(), 10, R_CK_RBG_F_BITS), 0);
    ASSERT_EQ(r_ck_rbg_instantiate(b.rbg, secret.data(), 20, seed.data(), 10, 0), 0);
    Bytes out(17, 0xAA);
    // 129 bits are 16 bytes and one bit, so 17 bytes are written. The last byte is compared whole,
    // which means its 7 spare bits must hold stream bits and not be cleared.
    R_CK_RBG_PIECE piece = {out.data(), 129};
    ASSERT_EQ(r_ck_rbg_generate(a.rbg, &piece, 1), 0);
    EXPECT_EQ(hex(out), hex(generate(b.rbg, {17})));
}

// ---------------------------------------------------------- NIST PBKDF

struct PbkdfCase {
    int mac_alg;
    const char* ossl;
};
// Each row pairs the MAC algorithm number that ri_hmac_digest_choice looks up with OpenSSL's name
// for the same digest. A wrong pair would show up as a mismatch in the output.
const PbkdfCase kPbkdfCases[] = {{243, "SHA1"},   {285, "SHA224"},     {246, "SHA256"},     {286, "SHA384"},
                                 {287, "SHA512"}, {288, "SHA512-224"}, {289, "SHA512-256"}, {245, "MD5"}};

TEST_F(Kdf, NistPbkdfMatchesOpenSslWithOddLengthsAndPieces) {
    const Bytes pw = pattern(11, 5), salt = pattern(9, 6);
    for (const PbkdfCase& c : kPbkdfCases) {
        const EVP_MD* md = EVP_get_digestbyname(c.ossl);
        ASSERT_NE(md, nullptr) << c.ossl;
        Bytes want(150);
        // The count of 3 here must equal the one set through control 10 below.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), (int)pw.size(), salt.data(),
                                    (int)salt.size(), 3, md, (int)want.size(), want.data()),
                  1);
        Rbg g;
        ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_impl_nist_pbkdf(), mem), 0);
        ASSERT_EQ(r_ck_rbg_instantiate(g.rbg, pw.data(), (unsigned)pw.size(), salt.data(), (unsigned)salt.size(), 0),
                  0);
        const R_CK_DIGEST_CHOICE* choice = ri_hmac_digest_choice(c.mac_alg);
        ASSERT_NE(choice, nullptr);
        int count = 3;
        // Control 1 takes the digest implementation, so select() is called on the choice first.
        // The X9.63 generator takes the choice itself under the same number.
        ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL*>(choice->select())), 0);
        ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 10, &count, nullptr), 0);
        EXPECT_EQ(hex(generate(g.rbg, {150})), hex(want)) << c.ossl;
        // The second call has to give the same bytes without a new instantiation, so this
        // generator starts from the first block in each call, whereas the TLS PRF carries on. The
        // lengths add up to 150 and include an empty piece.
        EXPECT_EQ(hex(generate(g.rbg, {1, 0, 20, 63, 66})), hex(want)) << c.ossl << " in pieces";
    }
}

// --------------------------------------------------------------- X9.63

TEST_F(Kdf, X963MatchesOpenSslAndPiecesEqualOneRun) {
    const Bytes z = pattern(33, 7), info = pattern(21, 8);
    struct Case {
        int alg;
        const char* ossl;
    } cases[] = {{64, "SHA1"}, {165, "SHA224"}, {162, "SHA256"}, {163, "SHA384"}, {164, "SHA512"}};
    for (const Case& c : cases) {
        // 131 is not a multiple of any of the digest sizes, so the last block is cut short: with
        // SHA-1 it is six full blocks and 11 bytes.
        const Bytes want = ossl_kdf(
            "X963KDF",
            {text(OSSL_KDF_PARAM_DIGEST, c.ossl), octets(OSSL_KDF_PARAM_KEY, z), octets(OSSL_KDF_PARAM_INFO, info)},
            131);
        ASSERT_EQ(want.size(), 131u);
        Rbg g;
        ASSERT_EQ(r_ck_rbg_new(&g.rbg, ri_x963_kdf_record(), mem), 0);
        // The shared info goes in where the other generators take their seed or salt.
        ASSERT_EQ(r_ck_rbg_instantiate(g.rbg, z.data(), (unsigned)z.size(), info.data(), (unsigned)info.size(), 0), 0);
        // The digest is chosen after instantiating and before the first output. This control
        // expects the choice object, not the implementation that select() would return.
        ASSERT_EQ(r_ck_rbg_ctrl(g.rbg, 1, nullptr, const_cast<R_CK_DIGEST_CHOICE*>(ri_digest_choice_by_alg(c.alg))), 0);
        EXPECT_EQ(hex(generate(g.rbg, {131})), hex(want)) << c.ossl;
        // Each call starts again from counter 1; pieces continue the stream.
        EXPECT_EQ(hex(generate(g.rbg, {10, 30, 1, 90})), hex(want)) << c.ossl;
    }
}

// -------------------------------------------------------------- scrypt

Bytes run_scrypt(R_MEM* mem, const Bytes& pw, const Bytes& salt, int N, int r, int p, uint32_t len) {
    // Refusal at any step, whether in setting a parameter or in generating, comes back as an empty
    // result, so the callers need not know which step objects. The generator is freed on the early
    // returns too.
    Rbg g;
    if (r_ck_rbg_new(&g.rbg, ri_scrypt_record(), mem) != 0 ||
        r_ck_rbg_instantiate(g.rbg, pw.data(), (unsigned)pw.size(), salt.data(), (unsigned)salt.size(), 0) != 0)
        return {};
    if (r_ck_rbg_ctrl(g.rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL*>(ri_digest_select_sha256())) != 0 ||
        r_ck_rbg_ctrl(g.rbg, 12, &p, nullptr) != 0 || r_ck_rbg_ctrl(g.rbg, 11, &r, nullptr) != 0 ||
        r_ck_rbg_ctrl(g.rbg, 10, &N, nullptr) != 0)
        return {};
    return generate(g.rbg, {len});
}

TEST_F(Kdf, ScryptMatchesOpenSsl) {
    // The first case has the smallest N, an empty password and salt, and a single output byte. The
    // lengths 77 and 33 end inside a 32-byte SHA-256 block, 33 just one byte into the second.
    struct Case {
        int N, r, p;
        size_t pw, salt;
        uint32_t len;
    } cases[] = {{2, 1, 1, 0, 0, 1}, {16, 1, 1, 8, 4, 64}, {64, 3, 2, 13, 17, 77}, {1024, 8, 1, 5, 16, 33}};
    for (const Case& c : cases) {
        const Bytes pw = pattern(c.pw, 9), salt = pattern(c.salt, 10);
        Bytes want(c.len);
        // The 0 after p selects OpenSSL's default memory limit. The largest case needs 128 * 8 *
        // 1024 bytes, 1 MiB, and stays well below it.
        ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(pw.data()), pw.size(), salt.data(), salt.size(),
                                 (uint64_t)c.N, (uint64_t)c.r, (uint64_t)c.p, 0, want.data(), want.size()),
                  1);
        EXPECT_EQ(hex(run_scrypt(mem, pw, salt, c.N, c.r, c.p, c.len)), hex(want)) << "N=" << c.N << " r=" << c.r;
    }
}

TEST_F(Kdf, ScryptRefusesParametersItCannotRun) {
    // The other values are ones scrypt accepts, so an empty result comes from the one named in the
    // message.
    EXPECT_TRUE(run_scrypt(mem, pattern(4), pattern(4), 3, 1, 1, 16).empty()) << "N not a power of two";
    EXPECT_TRUE(run_scrypt(mem, pattern(4), pattern(4), 16, 0, 1, 16).empty()) << "r of 0";
    // 128 * r * N past what a 32-bit length can count is refused, never wrapped.
    EXPECT_TRUE(run_scrypt(mem, pattern(4), pattern(4), 1 << 24, 1 << 10, 1, 16).empty());
}

// ------------------------------------------------------------- objects

struct KdfObj {
    R_KALG obj{};
    // Also tells whether the object is usable: it stays null when no item has the algorithm and
    // goes back to null when the state cannot be made. The tests check it before they call set or
    // derive, which use it unchecked.
    const R_CK_KIND_TABLE* kind = nullptr;
    explicit KdfObj(R_MEM* mem, int32_t alg) {
        obj.mem = mem;
        obj.alg_id = alg;
        // The list is an array of item pointers that ends with a null. The item whose subtype is
        // the algorithm is asked for its function table, and that table then makes the state
        // inside obj.
        for (const R_RES_ITEM* const* it = r_ck_kdf_res_items(); *it != nullptr; ++it)
            if ((*it)->subtype == alg) {
                const void* table = nullptr;
                (*it)->method(*it, R_CK_ITEM_CMD_KIND_TABLE, &table);
                kind = static_cast<const R_CK_KIND_TABLE*>(table);
                obj.impl_item = *it;
                // Clearing kind after a failure keeps the destructor from freeing a state that was
                // never made.
                if (kind->new_state(&obj, *it) != 0) kind = nullptr;
            }
    }
    ~KdfObj() {
        if (kind != nullptr) kind->free_state(&obj);
    }
    int set(int id, const void* v) { return kind->set_info(&obj, id, v); }
    // init does the whole derivation and writes straight to out, so out must have room for the
    // length set with R_CR_INFO_ID_KDF_OUT_LEN.
    int derive(unsigned char* out) { return kind->init(&obj, out); }
};

TEST_F(Kdf, Pbkdf2ObjectReproducesWycheproof) {
    struct File {
        const char* name;
        int32_t alg;
    } files[] = {{"pbkdf2_hmacsha1_test.json", 60004}, {"pbkdf2_hmacsha256_test.json", 60006}};
    for (const File& f : files) {
        const rapidjson::Document d = load_json(f.name);
        ASSERT_TRUE(d.IsObject()) << f.name;
        int run = 0;
        for (const auto& g : d["testGroups"].GetArray())
            for (const auto& t : g["tests"].GetArray()) {
                // The largest counts take seconds under the sanitizers; the
                // same code path runs for every count.
                if (t["iterationCount"].GetUint() > 5000) continue;
                // A new object for each vector, so that a value left from an earlier one cannot
                // hide a setter that failed to store.
                KdfObj k(mem, f.alg);
                ASSERT_NE(k.kind, nullptr);
                Bytes pw = unhex(t["password"].GetString()), salt = unhex(t["salt"].GetString());
                const Bytes dk = unhex(t["dk"].GetString());
                // An empty vector may have a null data pointer, which could be taken for a missing
                // password. The address of run serves as a non-null pointer for an item of length
                // 0.
                R_ITEM pwi = {(unsigned)pw.size(), pw.empty() ? reinterpret_cast<unsigned char*>(&run) : pw.data()};
                R_ITEM si = {(unsigned)salt.size(), salt.data()};
                const uint32_t count = t["iterationCount"].GetUint(), len = t["dkLen"].GetUint();
                ASSERT_EQ(k.set(R_CK_KDF_INFO_PASSWORD, &pwi), 0);
                // The result is kept and not asserted at once, because the right answer depends on
                // whether the vector's salt is empty.
                const int salt_rc = k.set(R_CK_KDF_INFO_SALT, &si);
                if (salt.empty()) {
                    EXPECT_EQ(salt_rc, R_ERROR_BAD_VALUE) << "an empty salt is refused";
                    continue;
                }
                ASSERT_EQ(salt_rc, 0);
                ASSERT_EQ(k.set(R_CK_KDF_INFO_ITER, &count), 0);
                ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_OUT_LEN, &len), 0);
                Bytes out(len);
                ASSERT_EQ(k.derive(out.data()), 0);
                EXPECT_EQ(hex(out), hex(dk)) << f.name << " tcId " << t["tcId"].GetInt();
                // Reached only after a full derivation; vectors skipped for their count or their
                // empty salt are not included.
                run++;
            }
        // Guards against passing with little tested, should the file hold few vectors or the skips
        // above drop too many.
        EXPECT_GT(run, 30) << f.name;
    }
}

TEST_F(Kdf, PbkdfObjectParameterChecks) {
    unsigned char s7[7] = {1}, s8[8] = {2}, s9[9] = {3}, pw[4] = {'p', 'a', 's', 's'};
    // salt1 and salt0 share the bytes of s8 and differ only in length, so a refusal of salt0 is
    // about its length and not about a null pointer.
    R_ITEM salt7 = {7, s7}, salt8 = {8, s8}, salt9 = {9, s9}, salt1 = {1, s8}, salt0 = {0, s8};
    R_ITEM pwi = {4, pw};
    {
        KdfObj k(mem, 60003);  // PBKDF1-SHA1
        ASSERT_NE(k.kind, nullptr);
        // PBKDF1 takes a salt of exactly 8 bytes, so one less and one more are both refused.
        EXPECT_EQ(k.set(R_CK_KDF_INFO_SALT, &salt7), R_ERROR_BAD_VALUE);
        EXPECT_EQ(k.set(R_CK_KDF_INFO_SALT, &salt9), R_ERROR_BAD_VALUE);
        EXPECT_EQ(k.set(R_CK_KDF_INFO_SALT, &salt8), 0);
        // PBKDF1 cannot give more than one digest, which is 20 bytes for SHA-1; 21 is therefore
        // the first length refused.
        const uint32_t l21 = 21, l20 = 20, zero = 0, c2 = 2;
        EXPECT_EQ(k.set(R_CR_INFO_ID_KDF_OUT_LEN, &l21), R_ERROR_BAD_VALUE);
        EXPECT_EQ(k.set(R_CR_INFO_ID_KDF_OUT_LEN, &zero), R_ERROR_BAD_VALUE);
        EXPECT_EQ(k.set(R_CK_KDF_INFO_ITER, &zero), R_ERROR_BAD_VALUE);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_OUT_LEN, &l20), 0);
        unsigned char out[20];
        // The values are filled in one at a time to show the order of the checks: the missing
        // password is reported first, and the missing count only once a password is there. The
        // refused zero above must not have counted as a count.
        EXPECT_EQ(k.derive(out), R_ERROR_NULL_ARG) << "no password";
        ASSERT_EQ(k.set(R_CK_KDF_INFO_PASSWORD, &pwi), 0);
        EXPECT_EQ(k.derive(out), R_ERROR_BAD_VALUE) << "no count";
        ASSERT_EQ(k.set(R_CK_KDF_INFO_ITER, &c2), 0);
        ASSERT_EQ(k.derive(out), 0);
        // PBKDF1: T1 = SHA1(P || S), T2 = SHA1(T1), with OpenSSL's SHA-1.
        unsigned char t[20];
        unsigned int n = 0;
        Bytes ps(pw, pw + 4);
        ps.insert(ps.end(), s8, s8 + 8);
        EVP_Digest(ps.data(), ps.size(), t, &n, EVP_sha1(), nullptr);
        // Hashes t in place as the second of the two iterations set through c2.
        EVP_Digest(t, 20, t, &n, EVP_sha1(), nullptr);
        EXPECT_EQ(hex(out, 20), hex(t, 20));
    }
    {
        KdfObj k(mem, 60006);  // PBKDF2-HMAC-SHA256
        ASSERT_NE(k.kind, nullptr);
        EXPECT_EQ(k.set(R_CK_KDF_INFO_SALT, &salt1), 0);
        EXPECT_EQ(k.set(R_CK_KDF_INFO_SALT, &salt0), R_ERROR_BAD_VALUE);
        // Only the count of 0 is wrong. The block carries an 8-byte salt, so if its fields were
        // stored before the check, the salt read back below would have length 8 and not the 1 set
        // before.
        R_CK_PBKDF_PARAMS bad = {pwi, salt8, 0, 16};
        EXPECT_EQ(k.set(R_CK_KDF_INFO_PARAMS, &bad), R_ERROR_BAD_VALUE);
        R_ITEM kept = {0, nullptr};
        ASSERT_EQ(k.kind->get_info(&k.obj, R_CK_KDF_INFO_SALT, &kept), 0);
        EXPECT_EQ(kept.len, 1u) << "a refused parameter block changes nothing";
        // 7 iterations and 45 bytes of output, which is one whole SHA-256 block and 13 bytes of a
        // second. This block also replaces the 1-byte salt.
        R_CK_PBKDF_PARAMS good = {pwi, salt8, 7, 45};
        ASSERT_EQ(k.set(R_CK_KDF_INFO_PARAMS, &good), 0);
        Bytes out(45), want(45);
        ASSERT_EQ(k.derive(out.data()), 0);
        PKCS5_PBKDF2_HMAC("pass", 4, s8, 8, 7, EVP_sha256(), 45, want.data());
        EXPECT_EQ(hex(out), hex(want));
    }
}

TEST_F(Kdf, ScryptObjectChecksAndRfcVectors) {
    KdfObj k(mem, 307);
    ASSERT_NE(k.kind, nullptr);
    // 1 and 0 are too small and 1000 is not a power of two. The same bad N gives a different error
    // by route: R_ERROR_BAD_DATA in a parameter block, R_ERROR_BAD_VALUE when set alone.
    for (uint32_t n : {1u, 0u, 1000u}) {
        R_CK_SCRYPT_PARAMS p = {n, 8, 16};
        EXPECT_EQ(k.set(R_CK_KDF_INFO_PARAMS, &p), R_ERROR_BAD_DATA) << n;
        EXPECT_EQ(k.set(R_CK_KDF_INFO_SCRYPT_N, &n), R_ERROR_BAD_VALUE) << n;
    }
    R_CK_SCRYPT_PARAMS bad_r = {16, 0, 1}, bad_p = {16, 1, 0};
    EXPECT_EQ(k.set(R_CK_KDF_INFO_PARAMS, &bad_r), R_ERROR_BAD_DATA);
    EXPECT_EQ(k.set(R_CK_KDF_INFO_PARAMS, &bad_p), R_ERROR_BAD_DATA);
    unsigned char out[64];
    // Must run before the first valid block is set, since it shows that the refused ones left the
    // object without parameters.
    EXPECT_EQ(k.derive(out), R_ERROR_INVALID_STATE) << "no parameters set";

    // RFC 7914 section 12, second and third vectors.
    struct Vec {
        const char *pw, *salt;
        uint32_t N, r, p;
        const char* dk;
    } vecs[] = {
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83e"
         "e6d8360cbdfa2cc0640"},
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3"
         "628cf35e20c38d18906"},
    };
    // Both vectors run on the same object, so the second also shows that new values replace the
    // old ones. Its password and salt are empty but not null, and here the empty salt is accepted,
    // unlike in the PBKDF2 object.
    for (const Vec& v : vecs) {
        R_ITEM pw = {(unsigned)strlen(v.pw), (unsigned char*)v.pw},
               salt = {(unsigned)strlen(v.salt), (unsigned char*)v.salt};
        R_CK_SCRYPT_PARAMS p = {v.N, v.r, v.p};
        const uint32_t len = 64;
        ASSERT_EQ(k.set(R_CK_KDF_INFO_PASSWORD, &pw), 0);
        ASSERT_EQ(k.set(R_CK_KDF_INFO_SALT, &salt), 0);
        ASSERT_EQ(k.set(R_CK_KDF_INFO_PARAMS, &p), 0);
        ASSERT_EQ(k.set(R_CR_INFO_ID_KDF_OUT_LEN, &len), 0);
        ASSERT_EQ(k.derive(out), 0);
        EXPECT_EQ(hex(out, 64), v.dk) << v.pw;
    }
}

}  // namespace
