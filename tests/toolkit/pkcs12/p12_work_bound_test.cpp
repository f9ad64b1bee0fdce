// The bound on the key derivation one decode may spend: every derived output
// (a key, an IV, a MAC key) is charged ceil(output length / digest length)
// times its iteration count before it is derived, and that is what the
// derivations run; files made by the openssl tool at the bound open and
// those one iteration over it are refused before the first round.
#include "p12_test_util.h"
#include "source/common/module/pkcs12/r_p12_int.h"

namespace p12test {
namespace {

// OID content octets of the algorithms below (each made an OID by oid()).
const Bytes kRsadsi = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d};          // 1.2.840.113549
const Bytes kNistAlgs = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04};  // 2.16.840.1.101.3.4
Bytes oid(const Bytes& prefix, std::initializer_list<unsigned char> rest) {
    Bytes content = prefix;
    content.insert(content.end(), rest);
    return tlv(0x06, content);
}
const Bytes kSalt = tlv(0x04, Bytes(8, 0x5a));

// {salt, iterations}: the parameters of the PKCS#12 scheme (1.2.840.113549.1.12.1.n) and of PBES1
// (1.2.840.113549.1.5.n).
Bytes salted(const Bytes& alg_oid, uint32_t iter) {
    return tlv(0x30, cat({alg_oid, tlv(0x30, cat({kSalt, integer(iter)}))}));
}
Bytes p12_scheme(unsigned char n, uint32_t iter) { return salted(oid(kRsadsi, {0x01, 0x0c, 0x01, n}), iter); }
Bytes pbes1(unsigned char n, uint32_t iter) { return salted(oid(kRsadsi, {0x01, 0x05, n}), iter); }

// PBES2 with PBKDF2 {salt, iterations, keyLength when not 0, the HMAC PRF 1.2.840.113549.2.n when not 0 (absent:
// HMAC-SHA-1)} and an encryption scheme.
Bytes pbes2(unsigned char prf, uint32_t key_len, const Bytes& scheme, uint32_t iter) {
    Bytes params = cat({kSalt, integer(iter)});
    if (key_len) params = cat({params, integer(key_len)});
    if (prf) params = cat({params, tlv(0x30, cat({oid(kRsadsi, {0x02, prf}), tlv(0x05, {})}))});
    const Bytes kdf = tlv(0x30, cat({oid(kRsadsi, {0x01, 0x05, 0x0c}), tlv(0x30, params)}));
    return tlv(0x30, cat({oid(kRsadsi, {0x01, 0x05, 0x0d}), tlv(0x30, cat({kdf, scheme}))}));
}
Bytes cbc(const Bytes& cipher_oid, size_t iv_len) { return tlv(0x30, cat({cipher_oid, tlv(0x04, Bytes(iv_len, 7))})); }
Bytes aes_cbc(unsigned char n) { return cbc(oid(kNistAlgs, {0x01, n}), 16); }
Bytes des3_cbc() { return cbc(oid(kRsadsi, {0x03, 0x07}), 8); }
Bytes des_cbc() { return cbc(tlv(0x06, {0x2b, 0x0e, 0x03, 0x02, 0x07}), 8); }
// RC2-CBC-Parameter {version 58 (128 effective bits), IV}; RC5-CBC-Parameters {version 16, 16 rounds, 64-bit
// blocks, IV}.
Bytes rc2() {
    return tlv(0x30, cat({oid(kRsadsi, {0x03, 0x02}), tlv(0x30, cat({integer(58), tlv(0x04, Bytes(8, 7))}))}));
}
Bytes rc5() {
    return tlv(0x30, cat({oid(kRsadsi, {0x03, 0x09}),
                          tlv(0x30, cat({integer(16), integer(16), integer(64), tlv(0x04, Bytes(8, 7))}))}));
}

// A MacData naming the digest; the MAC value is wrong.
Bytes mac_data(const Bytes& digest_oid, uint32_t iter) {
    const Bytes digest_info = tlv(0x30, cat({tlv(0x30, cat({digest_oid, tlv(0x05, {})})), tlv(0x04, Bytes(20, 1))}));
    return tlv(0x30, cat({digest_info, kSalt, integer(iter)}));
}
// A shrouded key bag, or an encrypted safe, under the algorithm (with the MacData when one is given); the
// ciphertext is no key and no SafeContents.
const Bytes kCiphertext(16, 0xa5);
Bytes shrouded_key_file(const Bytes& alg, const Bytes& mac = {}) {
    const Bytes shrouded_oid = oid(kRsadsi, {0x01, 0x0c, 0x0a, 0x01, 0x02});
    return pfx(tlv(0x30, cat({shrouded_oid, tlv(0xa0, tlv(0x30, cat({alg, tlv(0x04, kCiphertext)})))})), mac);
}
Bytes encrypted_safe_file(const Bytes& alg, const Bytes& mac = {}) {
    const Bytes content_info = cat({kDataOid, alg, tlv(0x80, kCiphertext)});
    const Bytes encrypted_data = tlv(0x30, cat({integer(0), tlv(0x30, content_info)}));
    return pfx_of_safes(tlv(0x30, cat({oid(kRsadsi, {0x01, 0x07, 0x06}), tlv(0xa0, encrypted_data)})), mac);
}
// A file whose MacData names the digest; the MAC value is wrong.
Bytes mac_file(const Bytes& digest_oid, uint32_t iter) { return pfx({}, mac_data(digest_oid, iter)); }

// Lowers the decode bound for one test and puts the public one back.
class LoweredBound {
public:
    explicit LoweredBound(uint64_t rounds) : old_(p12::set_decode_round_limit(rounds)) {}
    ~LoweredBound() { p12::set_decode_round_limit(old_); }
    LoweredBound(const LoweredBound&) = delete;
    LoweredBound& operator=(const LoweredBound&) = delete;

private:
    uint64_t old_;
};

class P12WorkBound : public P12Base {
protected:
    // Decodes bytes with the password "pw" as raw bytes (a single password form is tried); the work it did is in
    // p12::work().
    int decode_counted(const Bytes& b, int flags) {
        R_PKCS12_STORE* ks = nullptr;
        unsigned int used = 0;
        int st = R_PKCS12_STORE_from_binary(ctx, nullptr, static_cast<unsigned int>(b.size()), b.data(), &used, &ks);
        static unsigned char pw[] = {'p', 'w'};
        R_PKCS12_PASSWORD p{R_PKCS12_PASSWORD_BYTES, sizeof pw, pw};
        if (st == 0) st = r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD, &p);
        p12::work() = p12::Work();
        if (st == 0) st = R_PKCS12_STORE_decode(ks, flags);
        r_p12_store_free_call(ks);
        return st;
    }
    // Decodes a file with the password "bound" (as a user gives it) and checks the key signs for its certificate
    // when it opens.
    int decode_file(const std::string& path, int flags, const Bytes& cert_der) {
        R_PKCS12_STORE* ks = nullptr;
        p12::work() = p12::Work();
        int st = open(path, "bound", flags, &ks);
        if (st == 0) {
            R_PKCS12_ENTRY* e = nullptr;
            EXPECT_EQ(R_PKCS12_STORE_get_entry(ks, 0, &e), 0);
            if (e) {
                EXPECT_EQ(e->kind, R_PKCS12_ENTRY_KEY_CERT);
                EXPECT_EQ(der_of(e->cert), cert_der);
                sign_and_verify(e->key, cert_der);
                R_PKEY_free(e->key);
            }
        }
        r_p12_store_free_call(ks);
        return st;
    }
    static constexpr int kTlsFlags = R_PKCS12_DECODE_DECRYPT_KEYS | R_PKCS12_DECODE_RAW_SAFE_PASSWORD;
};

// Each derivation a file can ask for, by scheme, cipher, PRF and key length: the rounds charged to the bound
// before the file is read further, the rounds charged before the derivation and the rounds it ran are each
// ceil(output / digest) x iterations summed over the outputs derived.
TEST_F(P12WorkBound, ChargeIsWhatTheDerivationsRun) {
    const uint32_t iter = 1000;
    const size_t md5 = 16, sha1 = 20, sha224 = 28, sha256 = 32, sha384 = 48, sha512 = 64;
    struct Row {
        const char* name;
        Bytes alg;
        size_t digest;  // the output length of the derivation's digest (PBES2: of its PRF)
        size_t key;     // the bytes of the first output: the key (PBES1: the key and the IV together)
        size_t iv;      // the bytes of an IV derived apart (the PKCS#12 scheme), 0 for none
    } const rows[] = {
        {"PKCS#12 3DES", p12_scheme(3, iter), sha1, 24, 8},
        {"PKCS#12 2DES", p12_scheme(4, iter), sha1, 16, 8},
        {"PKCS#12 RC2-128", p12_scheme(5, iter), sha1, 16, 8},
        {"PKCS#12 RC2-40", p12_scheme(6, iter), sha1, 5, 8},
        {"PKCS#12 RC4-128", p12_scheme(1, iter), sha1, 16, 0},
        {"PKCS#12 RC4-40", p12_scheme(2, iter), sha1, 5, 0},
        {"PBES1 MD5 DES", pbes1(3, iter), md5, 16, 0},
        {"PBES1 SHA-1 RC2", pbes1(11, iter), sha1, 16, 0},
        {"PBES2 AES-128, PRF absent", pbes2(0, 0, aes_cbc(2), iter), sha1, 16, 0},
        {"PBES2 AES-256 HMAC-SHA-1", pbes2(7, 0, aes_cbc(42), iter), sha1, 32, 0},
        {"PBES2 AES-256 HMAC-SHA-1 keyLength 32", pbes2(7, 32, aes_cbc(42), iter), sha1, 32, 0},
        {"PBES2 AES-256 HMAC-SHA-256", pbes2(9, 0, aes_cbc(42), iter), sha256, 32, 0},
        {"PBES2 AES-256 HMAC-SHA-384", pbes2(10, 0, aes_cbc(42), iter), sha384, 32, 0},
        {"PBES2 AES-192 HMAC-SHA-224", pbes2(8, 0, aes_cbc(22), iter), sha224, 24, 0},
        {"PBES2 3DES HMAC-SHA-1", pbes2(7, 0, des3_cbc(), iter), sha1, 24, 0},
        {"PBES2 3DES HMAC-SHA-512", pbes2(11, 0, des3_cbc(), iter), sha512, 24, 0},
        {"PBES2 DES HMAC-SHA-256", pbes2(9, 0, des_cbc(), iter), sha256, 8, 0},
        {"PBES2 RC2 HMAC-SHA-1 keyLength 64", pbes2(7, 64, rc2(), iter), sha1, 64, 0},
        {"PBES2 RC2 HMAC-SHA-256 keyLength 64", pbes2(9, 64, rc2(), iter), sha256, 64, 0},
        {"PBES2 RC2 HMAC-SHA-1 keyLength 5", pbes2(7, 5, rc2(), iter), sha1, 5, 0},
        {"PBES2 RC5 HMAC-SHA-1 keyLength 40", pbes2(7, 40, rc5(), iter), sha1, 40, 0},
        {"PBES2 RC5 HMAC-SHA-512, the cipher's key length", pbes2(11, 0, rc5(), iter), sha512, 16, 0},
    };
    auto blocks = [](size_t out, size_t digest) { return (out + digest - 1) / digest; };
    for (const Row& r : rows) {
        const uint64_t want = (blocks(r.key, r.digest) + (r.iv ? blocks(r.iv, r.digest) : 0)) * iter;
        for (const bool safe : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (safe ? " encrypting a safe" : " encrypting a key"));
            const Bytes file = safe ? encrypted_safe_file(r.alg) : shrouded_key_file(r.alg);
            // The derivation ran whole: the ciphertext then fails to decrypt to anything.
            EXPECT_EQ(decode_counted(file, R_PKCS12_DECODE_NO_MAC | R_PKCS12_DECODE_DECRYPT_KEYS),
                      R_PKCS12_STATUS_BAD_PASSWORD);
            EXPECT_EQ(p12::work().kdf_rounds, want);
            EXPECT_EQ(p12::work().kdf_charged, want);
            EXPECT_EQ(p12::work().kdf_declared, want);
        }
    }

    // The MAC key: one block of its digest's length.
    const struct {
        const char* name;
        Bytes digest_oid;
    } macs[] = {
        {"MD5", oid(kRsadsi, {0x02, 0x05})},
        {"SHA-1", tlv(0x06, {0x2b, 0x0e, 0x03, 0x02, 0x1a})},
        {"SHA-256", oid(kNistAlgs, {0x02, 0x01})},
        {"SHA-512", oid(kNistAlgs, {0x02, 0x03})},
    };
    for (const auto& m : macs) {
        SCOPED_TRACE(std::string("MAC ") + m.name);
        EXPECT_EQ(decode_counted(mac_file(m.digest_oid, iter), 0), R_PKCS12_STATUS_MAC_MISMATCH);
        EXPECT_EQ(p12::work().kdf_rounds, iter);
        EXPECT_EQ(p12::work().kdf_charged, iter);
        EXPECT_EQ(p12::work().kdf_declared, iter);
    }
}

// Files the openssl tool writes, under a bound lowered to what each asks for at a small count: at the bound
// they open, having run exactly the rounds charged; one iteration more and they are refused before any
// derivation. Legacy files derive 6 x the count (MAC 1, RC2-40 certificates 1 + 1, 3DES key 2 + 1 SHA-1
// blocks), modern ones 3 x (MAC, certificates and key one SHA-256 block each), mixed ones 5 x (a modern key and
// MAC with 3DES certificates). Read without the raw safe password, a modern file's certificates are tried in
// the UCS-2 form of the password and then in the raw form the tool wrote: 4 x, declared before the first.
TEST_F(P12WorkBound, OpensslFilesOpenAtTheBoundAndNotOneIterationOver) {
    const uint64_t bound = 6000;
    LoweredBound lowered(bound);
    ASSERT_EQ(p12::decode_round_limit(), bound);
    const Bytes cert_der = pem_cert_der(cert("p256"));
    const struct {
        const char* name;
        const char* tag;  // of the file's name
        const char* args;
        uint32_t per_iteration;
        int flags;
    } kinds[] = {
        {"legacy", "legacy", "-legacy", 6, R_PKCS12_DECODE_DECRYPT_KEYS},
        {"modern", "modern", "", 3, kTlsFlags},
        {"modern, safe password form unknown", "modern_ucs2", "", 4, R_PKCS12_DECODE_DECRYPT_KEYS},
        {"mixed", "mixed", "-certpbe PBE-SHA1-3DES", 5, kTlsFlags},
    };
    for (const auto& k : kinds) {
        const uint32_t at = static_cast<uint32_t>(bound / k.per_iteration);
        for (const uint32_t iter : {at, at + 1}) {
            SCOPED_TRACE(std::string(k.name) + " -iter " + std::to_string(iter));
            const std::string path = dir->file(std::string(k.tag) + std::to_string(iter) + ".p12");
            ASSERT_TRUE(halvtest::openssl("pkcs12 -export -inkey " + key("p256") + " -in " + cert("p256") +
                                          " -passout pass:bound -out " + path + " -iter " + std::to_string(iter) + " " +
                                          k.args));
            const uint64_t asked = uint64_t{k.per_iteration} * iter;
            if (iter == at) {
                ASSERT_EQ(asked, bound);
                EXPECT_EQ(decode_file(path, k.flags, cert_der), 0);
                EXPECT_EQ(p12::work().kdf_rounds, bound);
                EXPECT_EQ(p12::work().kdf_charged, bound);
            } else {
                EXPECT_EQ(decode_file(path, k.flags, cert_der), R_PKCS12_STATUS_WORK_LIMIT);
                EXPECT_EQ(p12::work().kdf_rounds, 0u);
            }
            EXPECT_EQ(p12::work().kdf_declared, asked);
        }
    }
    // The limit can only be lowered: asking for more gives the public bound.
    LoweredBound raised(uint64_t{R_PKCS12_MAX_DECODE_ROUNDS} * 2);
    EXPECT_EQ(p12::decode_round_limit(), uint64_t{R_PKCS12_MAX_DECODE_ROUNDS});
}

// The public bound itself, on files the openssl tool wrote once (tests/data/pkcs12/make_data.sh): one iteration
// over it is refused before any derivation, and a legacy file at it opens. The modern file at it, whose 30,000,000
// rounds of PBKDF2 over HMAC-SHA-256 would cost three times the legacy file's SHA-1 in the sanitizer tree, is shown
// to ask for exactly the bound by a bound one round lower, which refuses it before any derivation. Read without
// the raw safe password it asks for 4 x its count of 10,000,000 (its certificates in both password forms), over
// the bound, and is refused before any derivation too.
TEST_F(P12WorkBound, OpensslFilesAtThePublicBound) {
    const uint64_t bound = R_PKCS12_MAX_DECODE_ROUNDS;
    ASSERT_EQ(p12::decode_round_limit(), bound);
    const std::string data = std::string(HALV_TESTDATA_DIR) + "/pkcs12/";
    const Bytes cert_der = bytes(halvtest::read_file(data + "bound_cert.der"));
    ASSERT_FALSE(cert_der.empty());
    const struct {
        const char* file;
        uint64_t asked;
        int flags;
        uint64_t limit;
        int want;
    } cases[] = {
        {"legacy_over_bound.p12", 6 * 5000001ull, R_PKCS12_DECODE_DECRYPT_KEYS, bound, R_PKCS12_STATUS_WORK_LIMIT},
        {"mixed_over_bound.p12", 5 * 6000001ull, kTlsFlags, bound, R_PKCS12_STATUS_WORK_LIMIT},
        {"modern_at_bound.p12", bound, kTlsFlags, bound - 1, R_PKCS12_STATUS_WORK_LIMIT},
        {"modern_at_bound.p12", 4 * 10000000ull, R_PKCS12_DECODE_DECRYPT_KEYS, bound, R_PKCS12_STATUS_WORK_LIMIT},
        {"legacy_at_bound.p12", bound, R_PKCS12_DECODE_DECRYPT_KEYS, bound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LoweredBound limit(c.limit);
        EXPECT_EQ(decode_file(data + c.file, c.flags, cert_der), c.want);
        EXPECT_EQ(p12::work().kdf_declared, c.asked);
        EXPECT_EQ(p12::work().kdf_rounds, c.want == 0 ? c.asked : 0);
        EXPECT_EQ(p12::work().kdf_charged, c.want == 0 ? c.asked : 0);
    }
}

// A count above the largest accepted asks for more work than a decode allows, wherever it sits: the file is
// refused for work, not as malformed, and before any derivation, also one that a MAC under a small count would
// run first.
TEST_F(P12WorkBound, CountOverTheLargestIsRefusedForWorkBeforeAnyDerivation) {
    const uint32_t over = 10000001;
    const Bytes sha1 = tlv(0x06, {0x2b, 0x0e, 0x03, 0x02, 0x1a});
    const Bytes small_mac = mac_data(sha1, 1000);
    const int keys = R_PKCS12_DECODE_DECRYPT_KEYS;
    const struct {
        const char* name;
        Bytes file;
        int flags;
    } cases[] = {
        {"MAC", mac_file(sha1, over), 0},
        {"PBES2 safe after a MAC", encrypted_safe_file(pbes2(9, 0, aes_cbc(42), over), small_mac), 0},
        {"PKCS#12 3DES safe after a MAC", encrypted_safe_file(p12_scheme(3, over), small_mac), 0},
        {"PKCS#12 3DES key after a MAC", shrouded_key_file(p12_scheme(3, over), small_mac), keys},
        {"PBES1 key after a MAC", shrouded_key_file(pbes1(3, over), small_mac), keys},
        {"PBES2 key without a MAC", shrouded_key_file(pbes2(9, 0, aes_cbc(42), over)), keys | R_PKCS12_DECODE_NO_MAC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_counted(c.file, c.flags), R_PKCS12_STATUS_WORK_LIMIT);
        EXPECT_EQ(p12::work().kdf_rounds, 0u);
        EXPECT_EQ(p12::work().kdf_charged, 0u);
    }
}

}  // namespace
}  // namespace p12test
