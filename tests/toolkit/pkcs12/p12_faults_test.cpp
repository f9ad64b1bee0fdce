// Keystore faults that must not come back: keys landing in the clear, a
// failed write destroying the old file, keys freed under their holder, and
// hostile files (bad counts, truncation, deep nesting, many bags).
#include <sys/stat.h>

#include <filesystem>

#include "p12_test_util.h"
#include "source/common/module/pkcs12/r_p12_int.h"

namespace p12test {
namespace {

const Bytes kSecretOid = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x05};
const Bytes kSafeBagOid = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x06};
const Bytes kLocalKeyIdOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x15};
const Bytes kSha1Oid = {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a};
// The identifier and length octets of an element of len content octets.
Bytes header(unsigned char tag, size_t len) {
    Bytes h{tag};
    if (len < 0x80) {
        h.push_back(static_cast<unsigned char>(len));
        return h;
    }
    Bytes n;
    for (size_t v = len; v; v >>= 8) n.insert(n.begin(), static_cast<unsigned char>(v));
    h.push_back(static_cast<unsigned char>(0x80 | n.size()));
    h.insert(h.end(), n.begin(), n.end());
    return h;
}
Bytes secret_bag(uint32_t id) {
    Bytes lk = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    const Bytes attrs = tlv(0x31, tlv(0x30, cat({kLocalKeyIdOid, tlv(0x31, tlv(0x04, lk))})));
    const Bytes value = tlv(0x30, cat({kDataOid, tlv(0xa0, tlv(0x04, lk))}));
    return tlv(0x30, cat({kSecretOid, tlv(0xa0, value), attrs}));
}

class P12Faults : public P12Base {
protected:
    int decode_bytes(const Bytes& b, int flags, R_PKCS12_STORE** out) {
        *out = nullptr;
        unsigned int used = 0;
        int st = R_PKCS12_STORE_from_binary(ctx, nullptr, static_cast<unsigned int>(b.size()), b.data(), &used, out);
        if (st) return st;
        set_password(*out, R_PKCS12_INFO_PASSWORD, "pw");
        return R_PKCS12_STORE_decode(*out, flags);
    }
    // A keystore holding the RSA key with its certificate, read from an openssl file.
    R_PKCS12_STORE* rsa_store(const char* pass) {
        const std::string path = dir->file(std::string("rsa_src_") + pass + ".p12");
        EXPECT_TRUE(halvtest::openssl("pkcs12 -export -inkey " + key("rsa") + " -in " + cert("rsa") + " -out " + path +
                                      " -passout pass:" + pass));
        R_PKCS12_STORE* ks = nullptr;
        EXPECT_EQ(open(path, pass, R_PKCS12_DECODE_DECRYPT_KEYS, &ks), 0);
        return ks;
    }
};

// Encode options hold for one call; a key password always shrouds keys; a
// key in the clear in an unencrypted safe only when asked for.
TEST_F(P12Faults, EncodeNeverLeavesAKeyInTheClearUnasked) {
    struct Case {
        const char* name;
        const char* general;  // null: none
        const char* key_pw;
        int flags;
        int want;
        bool shrouded;
    } cases[] = {
        {"key password, flags 0", "pw", "keypw", 0, 0, true},
        {"key password only, flags 0", nullptr, "keypw", 0, 0, true},
        {"general password, shroud", "pw", nullptr, R_PKCS12_ENCODE_SHROUD_KEYS, 0, true},
        {"general password, flags 0: key inside the encrypted safe", "pw", nullptr, 0, 0, false},
        {"no password, flags 0", nullptr, nullptr, 0, R_ERROR_BAD_VALUE, false},
        {"no password, asked for", nullptr, nullptr, R_PKCS12_ENCODE_ALLOW_PLAIN_KEYS, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_PKCS12_STORE* src = rsa_store("pw");
        R_PKCS12_STORE* ks = copy_of_first(src);
        ASSERT_NE(ks, nullptr);
        int iter = 1000;
        ASSERT_EQ(r_p12_store_set_info_call(ks, R_PKCS12_INFO_ITERATIONS, &iter), 0);
        if (c.general) {
            ASSERT_EQ(set_password(ks, R_PKCS12_INFO_PASSWORD, c.general), 0);
        }
        if (c.key_pw) {
            ASSERT_EQ(set_password(ks, R_PKCS12_INFO_KEY_PASSWORD, c.key_pw), 0);
        }
        // A first encode that asks for plain keys must not change the next one.
        R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_ALLOW_PLAIN_KEYS);
        ASSERT_EQ(R_PKCS12_STORE_encode(ks, c.flags), c.want);
        if (c.want == 0) {
            // openssl names the bags it finds inside the safes.
            const Bytes out = encoded(ks);
            const std::string file = dir->file("enc.p12"), info = dir->file("enc.txt");
            { std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size()); }
            const std::string pass = c.general ? c.general : c.key_pw ? c.key_pw : "";
            std::system(
                ("openssl pkcs12 -info -noout -nomacver -in " + file + " -passin pass:" + pass + " >" + info + " 2>&1")
                    .c_str());
            const std::string text = halvtest::read_file(info);
            EXPECT_NE(text.find(c.shrouded ? "Shrouded Keybag" : "Key bag"), std::string::npos) << text;
            EXPECT_EQ(text.find(c.shrouded ? "Key bag" : "Shrouded Keybag"), std::string::npos) << text;
        }
        r_p12_store_free_call(ks);
        r_p12_store_free_call(src);
    }
}

// A write that fails leaves the old keystore and no temporary file.
TEST_F(P12Faults, FailedWriteKeepsTheOldFile) {
    R_PKCS12_STORE* ks = rsa_store("pw");
    ASSERT_EQ(R_PKCS12_STORE_encode(ks, R_PKCS12_ENCODE_SHROUD_KEYS), 0);
    // The target is a folder holding the old file: the rename over it fails.
    const std::string target = dir->file("target_dir");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const std::string old = target + "/old.p12";
    ASSERT_TRUE(halvtest::openssl("rand -out " + old + " 64"));
    const std::string before = halvtest::read_file(old);
    EXPECT_EQ(R_PKCS12_STORE_write_file(ks, target.c_str()), R_ERROR_FAILED);
    EXPECT_EQ(halvtest::read_file(old), before);
    int temps = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir->file("")))
        temps += f.path().filename().string().rfind("target_dir.", 0) == 0;
    EXPECT_EQ(temps, 0) << "the temporary file is removed";
    // A target in a folder that does not exist: nothing is created.
    EXPECT_EQ(R_PKCS12_STORE_write_file(ks, dir->file("nofolder/x.p12").c_str()), R_ERROR_FAILED);
    // A good write replaces the old file whole, mode 0600.
    const std::string file = dir->file("replace.p12");
    ASSERT_TRUE(halvtest::openssl("rand -out " + file + " 64"));
    chmod(file.c_str(), 0644);
    ASSERT_EQ(R_PKCS12_STORE_write_file(ks, file.c_str()), 0);
    EXPECT_EQ(bytes(halvtest::read_file(file)), encoded(ks));
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    r_p12_store_free_call(ks);
}

// The TLS backend's load sequence: read, empty password, decode flags 5, one
// get-entry per index, free; the keys it kept must still sign (ASan watches).
TEST_F(P12Faults, KeysHandedOutOutliveTheKeystore) {
    const std::string path = dir->file("tls_load.p12");
    const std::string ca_crt = dir->file("tls_ca.crt"), ca_key = dir->file("tls_ca.key");
    ASSERT_TRUE(halvtest::openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                  ca_key + " -subj /CN=tlsca -days 2 -out " + ca_crt));
    ASSERT_TRUE(halvtest::openssl("pkcs12 -export -inkey " + key("rsa") + " -in " + cert("rsa") + " -certfile " +
                                  ca_crt + " -out " + path + " -passout pass:"));
    R_PKCS12_STORE* ks = nullptr;
    ASSERT_EQ(R_PKCS12_STORE_read_file(ctx, nullptr, path.c_str(), 0, &ks), 0);
    static char empty[] = "";
    R_PKCS12_PASSWORD pw{R_PKCS12_PASSWORD_TEXT, 0, reinterpret_cast<unsigned char*>(empty)};
    ASSERT_EQ(r_p12_store_set_info_call(ks, R_PKCS12_INFO_PASSWORD, &pw), 0);
    ASSERT_EQ(R_PKCS12_STORE_decode(ks, 5), 0);
    int count = 0;
    ASSERT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
    ASSERT_EQ(count, 2);
    std::vector<R_PKEY*> kept;
    std::vector<Bytes> certs;
    for (int i = 0; i < count; ++i) {
        R_PKCS12_ENTRY* e = nullptr;
        ASSERT_EQ(R_PKCS12_STORE_get_entry(ks, i, &e), 0);
        if (e->key) {
            kept.push_back(e->key);
            certs.push_back(der_of(e->cert));
        }
    }
    r_p12_store_free_call(ks);
    R_PKCS12_STORE_CTX_free(ctx);
    ctx = nullptr;
    ASSERT_EQ(kept.size(), 1u);
    sign_and_verify(kept[0], certs[0]);
    R_PKEY_free(kept[0]);
    ASSERT_EQ(R_PKCS12_STORE_CTX_new(lib, nullptr, 0, &ctx), 0);
}

// Iteration counts outside 1..10,000,000 are refused before any derivation: those above it for the work they
// ask, those below it as malformed.
TEST_F(P12Faults, IterationCountsAreBounded) {
    struct Case {
        const char* name;
        Bytes iter;
        int want;
    } cases[] = {
        {"2^31-1", integer(0x7fffffff), R_PKCS12_STATUS_WORK_LIMIT},
        {"10,000,001", integer(10000001), R_PKCS12_STATUS_WORK_LIMIT},
        {"zero", integer(0), R_ERROR_BAD_FORMAT},
        {"negative", tlv(0x02, {0xff}), R_ERROR_BAD_FORMAT},
        {"one", integer(1), R_PKCS12_STATUS_MAC_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes digest_info = tlv(0x30, cat({tlv(0x30, cat({kSha1Oid, tlv(0x05, {})})), tlv(0x04, Bytes(20, 1))}));
        const Bytes mac = tlv(0x30, cat({digest_info, tlv(0x04, Bytes(8, 2)), c.iter}));
        R_PKCS12_STORE* ks = nullptr;
        p12::work() = p12::Work();
        EXPECT_EQ(decode_bytes(pfx(secret_bag(1), mac), 0, &ks), c.want);
        // A refused count derives nothing; one round per derived block and password form otherwise.
        if (c.want != R_PKCS12_STATUS_MAC_MISMATCH) {
            EXPECT_EQ(p12::work().kdf_rounds, 0u);
        } else {
            EXPECT_GE(p12::work().kdf_rounds, 1u);
            EXPECT_LE(p12::work().kdf_rounds, 16u);
        }
        r_p12_store_free_call(ks);
    }
}

TEST_F(P12Faults, TruncatedAndTrailingBytesAreBadFormat) {
    R_PKCS12_STORE* ks = rsa_store("pw");
    const Bytes good = encoded(ks);
    r_p12_store_free_call(ks);
    for (size_t cut : {size_t{1}, size_t{2}, size_t{10}, good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(cut);
        Bytes b(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(decode_bytes(b, R_PKCS12_DECODE_DECRYPT_KEYS, &ks), R_ERROR_BAD_FORMAT);
        r_p12_store_free_call(ks);
    }
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(decode_bytes(trailing, R_PKCS12_DECODE_DECRYPT_KEYS, &ks), R_ERROR_BAD_FORMAT);
    r_p12_store_free_call(ks);
    // A trailing byte in a file read from disk as well.
    const std::string path = dir->file("trailing.p12");
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(trailing.data()), trailing.size()); }
    EXPECT_EQ(open(path, "pw", R_PKCS12_DECODE_DECRYPT_KEYS, &ks), R_ERROR_BAD_FORMAT);
    r_p12_store_free_call(ks);
    // The good bytes still open.
    EXPECT_EQ(decode_bytes(good, R_PKCS12_DECODE_DECRYPT_KEYS, &ks), 0);
    r_p12_store_free_call(ks);
}

// 10,000 nested safeContentsBags: refused, without a deep recursion.
TEST_F(P12Faults, DeepNestingIsRefused) {
    for (int depth : {3, 10000}) {
        SCOPED_TRACE(depth);
        // Built outside in from each layer's headers, so that making it stays linear.
        const Bytes core = secret_bag(7);
        std::vector<Bytes> prefixes;
        size_t len = core.size();
        for (int i = 0; i < depth; ++i) {
            const Bytes seq = header(0x30, len);
            const Bytes ctx0 = header(0xa0, seq.size() + len);
            const size_t bag_len = kSafeBagOid.size() + ctx0.size() + seq.size() + len;
            prefixes.push_back(cat({header(0x30, bag_len), kSafeBagOid, ctx0, seq}));
            len = prefixes.back().size() + len;
        }
        Bytes inner;
        for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it)
            inner.insert(inner.end(), it->begin(), it->end());
        inner.insert(inner.end(), core.begin(), core.end());
        R_PKCS12_STORE* ks = nullptr;
        EXPECT_EQ(decode_bytes(pfx(inner), R_PKCS12_DECODE_NO_MAC, &ks), depth == 3 ? 0 : R_ERROR_BAD_FORMAT);
        int count = -1;
        EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
        EXPECT_EQ(count, depth == 3 ? 1 : 0);
        r_p12_store_free_call(ks);
    }
}

// Reading and pairing by local key id take linear work: four times the bags,
// four times the steps, a few steps per bag.
TEST_F(P12Faults, ManyBagsPairInLinearTime) {
    auto run = [&](uint32_t n) {
        Bytes bags;
        for (uint32_t i = 0; i < n; ++i) {
            const Bytes b = secret_bag(i);
            bags.insert(bags.end(), b.begin(), b.end());
        }
        const Bytes file = pfx(bags);
        R_PKCS12_STORE* ks = nullptr;
        p12::work() = p12::Work();
        EXPECT_EQ(decode_bytes(file, R_PKCS12_DECODE_NO_MAC, &ks), 0);
        const uint64_t steps = p12::work().bag_steps;
        int count = 0;
        EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
        EXPECT_EQ(count, static_cast<int>(n));
        r_p12_store_free_call(ks);
        return steps;
    };
    const uint64_t small = run(25000), large = run(100000);
    EXPECT_GE(small, 25000u);
    EXPECT_LE(small, 8u * 25000u);
    EXPECT_LE(large, 4 * small) << small << " steps for 25,000 bags, " << large << " for 100,000";
}

// A shrouded key bag whose key is encrypted with pbeWithSHAAnd3-KeyTripleDES-CBC
// at `rounds` iterations (the ciphertext is no key).
Bytes shrouded_bag(uint32_t rounds) {
    const Bytes kShroudedOid = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x02};
    const Bytes k3DesOid = {0x06, 0x0a, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x03};
    const Bytes alg = tlv(0x30, cat({k3DesOid, tlv(0x30, cat({tlv(0x04, Bytes(8, 0x5a)), integer(rounds)}))}));
    const Bytes info = tlv(0x30, cat({alg, tlv(0x04, Bytes(16, 0xa5))}));
    return tlv(0x30, cat({kShroudedOid, tlv(0xa0, info)}));
}

// The key derivation a whole file asks for is bounded, not only each count:
// forty keys at the largest count each are refused before the first round,
// and so is a file just over the bound; a small one is derived (and found to
// hold no key under this password).
TEST_F(P12Faults, KeyDerivationPerFileIsBounded) {
    struct Case {
        const char* name;
        uint32_t bags;
        uint32_t rounds;
        int want;
    } const cases[] = {
        {"40 bags at 10,000,000", 40, 10000000, R_PKCS12_STATUS_WORK_LIMIT},
        // each 3DES bag derives a key of two SHA-1 blocks and an IV of one: 2 x 3 x 5,000,001 rounds
        {"just over the bound", 2, R_PKCS12_MAX_DECODE_ROUNDS / 6 + 1, R_PKCS12_STATUS_WORK_LIMIT},
        {"3 bags at 1", 3, 1, R_PKCS12_STATUS_BAD_PASSWORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bags;
        for (uint32_t i = 0; i < c.bags; ++i) {
            const Bytes b = shrouded_bag(c.rounds);
            bags.insert(bags.end(), b.begin(), b.end());
        }
        R_PKCS12_STORE* ks = nullptr;
        EXPECT_EQ(decode_bytes(pfx(bags), R_PKCS12_DECODE_NO_MAC | R_PKCS12_DECODE_DECRYPT_KEYS, &ks), c.want);
        int count = -1;
        EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
        EXPECT_EQ(count, 0);
        r_p12_store_free_call(ks);
    }
}

// Two keys with one local key id are a conflict; a decode that fails adds nothing.
TEST_F(P12Faults, SharedIdOfTwoSecretsIsAConflict) {
    R_PKCS12_STORE* ks = nullptr;
    EXPECT_EQ(decode_bytes(pfx(cat({secret_bag(5), secret_bag(5)})), R_PKCS12_DECODE_NO_MAC, &ks), R_ERROR_BAD_FORMAT);
    int count = -1;
    EXPECT_EQ(r_p12_store_get_info_call(ks, R_PKCS12_INFO_COUNT, &count), 0);
    EXPECT_EQ(count, 0);
    r_p12_store_free_call(ks);
}

}  // namespace
}  // namespace p12test
