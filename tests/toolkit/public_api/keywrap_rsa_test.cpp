// RSA key transport through the key wrap objects of the public route:
// PKCS #1 v1.5 and OAEP, checked against Wycheproof's decryption vectors and
// against OpenSSL both ways; and private keys wrapped with AES key wrap with
// padding, read back by OpenSSL's AES-KWP and by us.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "../../support/wycheproof.h"
#include "public_fixture.h"
#include "r_pkey.h"
#include "r_skey.h"
#include "rsa_oracle.h"

namespace {

using rsaoracle::Bytes;
using rsaoracle::digest_id;
using rsaoracle::evp_md;
using rsaoracle::pkcs8_of;
using rsaoracle::spki_of;
using rsaoracle::unhex;
using Evp = rsaoracle::EvpKey;
using pubtest::hex;

class KeyTransport : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), R_ERROR_NONE);
    }
    void TearDown() override {
        for (R_SKEY* k : skeys) R_SKEY_free(k);
        for (R_PKEY* k : pkeys) R_PKEY_free(k);
        for (R_CR* c : objs) R_CR_free(c);
        R_PKEY_CTX_delete(&pctx);
        PublicContext::TearDown();
    }

    R_PKEY* key_from_der(const Bytes& der, int type = R_PKEY_TYPE_RSA) {
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_PKEY_from_binary_ef(pctx, nullptr, 0, type, static_cast<unsigned int>(der.size()), der.data(), &used, &k),
            R_ERROR_NONE);
        if (k) pkeys.push_back(k);
        return k;
    }
    R_PKEY* empty_key(int type) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_PKEY_new_ef(pctx, nullptr, type, &k), R_ERROR_NONE);
        if (k) pkeys.push_back(k);
        return k;
    }
    R_SKEY* skey(const Bytes& b) {
        static const unsigned char kNone = 0;
        R_ITEM it{static_cast<unsigned int>(b.size()),
                  b.empty() ? const_cast<unsigned char*>(&kNone) : const_cast<unsigned char*>(b.data())};
        R_SKEY* k = nullptr;
        EXPECT_EQ(R_SKEY_new_ef(lib, nullptr, 0, &it, &k), R_ERROR_NONE);
        skeys.push_back(k);
        return k;
    }
    static Bytes skey_bytes(R_SKEY* k) {
        R_ITEM got{0, nullptr};
        if (R_SKEY_get_info(k, R_SKEY_INFO_ID_BYTES, &got) != 0) return {};
        return Bytes(got.data, got.data + got.len);
    }

    // A key wrap object of the algorithm prepared for one direction with the
    // key; the OAEP digests and label set first when given.
    int object(int alg, bool wrap, void* key, R_CR** out, int hash = 0, int mgf = 0, const Bytes* label = nullptr) {
        R_CR* cr = nullptr;
        int st = R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, alg, wrap ? R_CR_KW_FLAG_WRAP : R_CR_KW_FLAG_UNWRAP, &cr);
        if (st) return st;
        objs.push_back(cr);
        *out = cr;
        st = wrap ? R_CR_keywrap_init_wrap(cr, key, 0) : R_CR_keywrap_init_unwrap(cr, key, 0);
        if (st) return st;
        int32_t h = hash, m = mgf;
        if (hash && (st = R_CR_set_info(cr, R_CR_INFO_ID_RSA_OAEP_DIGEST, &h)) != 0) return st;
        if (mgf && (st = R_CR_set_info(cr, R_CR_INFO_ID_RSA_MGF1_DIGEST, &m)) != 0) return st;
        if (label) {
            R_ITEM l{static_cast<unsigned int>(label->size()), const_cast<unsigned char*>(label->data())};
            if ((st = R_CR_set_info(cr, R_CR_INFO_ID_RSA_OAEP_LABEL, &l)) != 0) return st;
        }
        return 0;
    }

    static int wrap_with(R_CR* cr, void* key, Bytes* out) {
        unsigned int n = 0;
        int st = R_CR_keywrap_wrap(cr, key, nullptr, &n);
        if (st) return st;
        out->assign(n, 0);
        st = R_CR_keywrap_wrap(cr, key, out->data(), &n);
        out->resize(st ? 0 : n);
        return st;
    }

    R_PKEY_CTX* pctx = nullptr;
    std::vector<R_SKEY*> skeys;
    std::vector<R_PKEY*> pkeys;
    std::vector<R_CR*> objs;
};

// The bytes of a PKCS #1 v1.5 encryption block before the zero that ends
// its padding: 00, 02 and at least eight non-zero bytes.
constexpr size_t kPkcs1Overhead = 10;

// Whether the private key's raw RSA decryption of ct (OpenSSL's, without
// padding) is a well-padded PKCS #1 v1.5 encryption block.
bool opens_to_pkcs1_block(EVP_PKEY* key, const Bytes& ct) {
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> x(EVP_PKEY_CTX_new(key, nullptr),
                                                                        EVP_PKEY_CTX_free);
    Bytes em(ct.size());
    size_t n = em.size();
    if (EVP_PKEY_decrypt_init(x.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(x.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(x.get(), em.data(), &n, ct.data(), ct.size()) != 1 || n != em.size())
        return false;
    if (em[0] != 0 || em[1] != 2) return false;
    const auto zero = std::find(em.begin() + 2, em.end(), 0);
    return zero != em.end() && static_cast<size_t>(zero - em.begin()) >= kPkcs1Overhead;
}

// Wycheproof's PKCS #1 v1.5 and OAEP decryption vectors through the unwrap
// objects: a valid ciphertext gives its message as the secret key; every
// invalid one gives the one status R_ERROR_BAD_DATA and the target key keeps
// what it held.
TEST_F(KeyTransport, WycheproofUnwrap) {
    struct File {
        const char* name;
        int alg;  // the key transport algorithm with the file's digests
    } files[] = {
        {"rsa_pkcs1_2048_test.json", R_CR_ID_RSA_PKCS1},
        {"rsa_oaep_2048_sha1_mgf1sha1_test.json", R_CR_ID_RSA_PKCS1_OAEP_SHA1},
        {"rsa_oaep_2048_sha256_mgf1sha256_test.json", R_CR_ID_RSA_PKCS1_OAEP_SHA256},
        // the digests chosen by the caller
        {"rsa_oaep_2048_sha1_mgf1sha1_test.json", R_CR_ID_RSA_PKCS1_OAEP},
        {"rsa_oaep_2048_sha256_mgf1sha256_test.json", R_CR_ID_RSA_PKCS1_OAEP},
    };
    for (const File& f : files) {
        SCOPED_TRACE(std::string(f.name) + " alg " + std::to_string(f.alg));
        rapidjson::Document doc = halvtest::loadWycheproof(f.name);
        ASSERT_FALSE(doc.HasParseError());
        int valid = 0, invalid = 0;
        for (const auto& g : doc["testGroups"].GetArray()) {
            R_PKEY* key = key_from_der(unhex(g["privateKeyPkcs8"].GetString()));
            ASSERT_NE(key, nullptr);
            const bool oaep = f.alg != R_CR_ID_RSA_PKCS1;
            const int hash = oaep && f.alg == R_CR_ID_RSA_PKCS1_OAEP ? digest_id(g["sha"].GetString()) : 0;
            const int mgf = oaep && f.alg == R_CR_ID_RSA_PKCS1_OAEP ? digest_id(g["mgfSha"].GetString()) : 0;
            for (const auto& t : g["tests"].GetArray()) {
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].GetInt()));
                const Bytes label = oaep ? unhex(t["label"].GetString()) : Bytes();
                R_CR* cr = nullptr;
                ASSERT_EQ(object(f.alg, false, key, &cr, hash, mgf, oaep ? &label : nullptr), R_ERROR_NONE);
                const Bytes ct = unhex(t["ct"].GetString());
                const Bytes msg = unhex(t["msg"].GetString());
                R_SKEY* target = skey(Bytes{0x55});
                void* tp = target;
                static const unsigned char kNone = 0;
                const int st =
                    R_CR_keywrap_unwrap(cr, ct.empty() ? &kNone : ct.data(), static_cast<unsigned int>(ct.size()), &tp);
                if (ct.empty()) {
                    // no data at all is an argument error, before any padding
                    ++invalid;
                    EXPECT_EQ(st, R_ERROR_NULL_ARG);
                    EXPECT_EQ(hex(skey_bytes(target)), "55");
                } else if (std::string(t["result"].GetString()) == "valid") {
                    ++valid;
                    ASSERT_EQ(st, R_ERROR_NONE);
                    // an empty message leaves an empty key
                    EXPECT_EQ(hex(skey_bytes(target)), hex(msg));
                } else {
                    ++invalid;
                    EXPECT_EQ(st, R_ERROR_BAD_DATA);
                    EXPECT_EQ(hex(skey_bytes(target)), "55");
                }
            }
        }
        EXPECT_GT(valid, 0);
        EXPECT_GT(invalid, 0);
    }
}

// Our wraps are opened by OpenSSL's RSA decryption and OpenSSL's encryptions
// are opened by our unwraps, for PKCS #1 v1.5 and OAEP with fixed and with
// caller-chosen digests and labels; the wrapping key may be a public key or
// a private key.
TEST_F(KeyTransport, InteropWithOpenSslBothWays) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    const Bytes label = {'k', 'e', 'k', ' ', 'l', 'a', 'b', 'e', 'l'};
    struct Case {
        const char* name;
        int alg, hash, mgf;  // hash 0: PKCS #1 v1.5
        bool set_digests;    // the caller sets them (algorithm 155)
        bool with_label;
    } cases[] = {
        {"pkcs1", R_CR_ID_RSA_PKCS1, 0, 0, false, false},
        {"oaep sha1", R_CR_ID_RSA_PKCS1_OAEP_SHA1, R_CR_ID_SHA1, R_CR_ID_SHA1, false, false},
        {"oaep sha256", R_CR_ID_RSA_PKCS1_OAEP_SHA256, R_CR_ID_SHA256, R_CR_ID_SHA256, false, false},
        {"oaep sha384 mgf1 sha256", R_CR_ID_RSA_PKCS1_OAEP, R_CR_ID_SHA384, R_CR_ID_SHA256, true, false},
        {"oaep sha512 labelled", R_CR_ID_RSA_PKCS1_OAEP, R_CR_ID_SHA512, R_CR_ID_SHA512, true, true},
    };
    auto evp_ctx = [&](const Case& c, bool encrypt) {
        EVP_PKEY_CTX* x = EVP_PKEY_CTX_new(k.k, nullptr);
        EXPECT_EQ(encrypt ? EVP_PKEY_encrypt_init(x) : EVP_PKEY_decrypt_init(x), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(x, c.hash ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING), 1);
        if (c.hash) {
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(x, evp_md(c.hash)), 1);
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(x, evp_md(c.mgf)), 1);
        }
        if (c.with_label) {
            unsigned char* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(x, l, static_cast<int>(label.size())), 1);
        }
        return x;
    };
    for (const Case& c : cases) {
        for (R_PKEY* wrapping : {pub, priv}) {
            SCOPED_TRACE(std::string(c.name) + (wrapping == pub ? " public key" : " private key"));
            const Bytes cek = unhex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f");
            // ours -> OpenSSL
            R_CR* w = nullptr;
            ASSERT_EQ(object(c.alg, true, wrapping, &w, c.set_digests ? c.hash : 0, c.set_digests ? c.mgf : 0,
                             c.with_label ? &label : nullptr),
                      R_ERROR_NONE);
            Bytes wrapped;
            ASSERT_EQ(wrap_with(w, skey(cek), &wrapped), R_ERROR_NONE);
            ASSERT_EQ(wrapped.size(), 256u);
            Bytes again;
            ASSERT_EQ(wrap_with(w, skey(cek), &again), R_ERROR_NONE);
            EXPECT_NE(hex(again), hex(wrapped)) << "the padding is random";
            EVP_PKEY_CTX* d = evp_ctx(c, false);
            Bytes plain(256);
            size_t n = plain.size();
            ASSERT_EQ(EVP_PKEY_decrypt(d, plain.data(), &n, wrapped.data(), wrapped.size()), 1);
            EVP_PKEY_CTX_free(d);
            plain.resize(n);
            EXPECT_EQ(hex(plain), hex(cek));

            // OpenSSL -> ours
            EVP_PKEY_CTX* e = evp_ctx(c, true);
            Bytes ct(256);
            size_t m = ct.size();
            ASSERT_EQ(EVP_PKEY_encrypt(e, ct.data(), &m, cek.data(), cek.size()), 1);
            EVP_PKEY_CTX_free(e);
            R_CR* u = nullptr;
            ASSERT_EQ(object(c.alg, false, priv, &u, c.set_digests ? c.hash : 0, c.set_digests ? c.mgf : 0,
                             c.with_label ? &label : nullptr),
                      R_ERROR_NONE);
            R_SKEY* target = skey(Bytes{0x55});
            void* tp = target;
            ASSERT_EQ(R_CR_keywrap_unwrap(u, ct.data(), static_cast<unsigned int>(m), &tp), R_ERROR_NONE);
            EXPECT_EQ(hex(skey_bytes(target)), hex(cek));
            // one flipped byte: the one status, nothing written. The PKCS #1
            // v1.5 block a changed ciphertext opens to is still well padded
            // about once in 10^5, so for that padding the byte flipped is the
            // first, from the middle on, whose block OpenSSL's raw decryption
            // shows badly padded.
            size_t at = m / 2;
            for (size_t tried = 0; c.hash == 0 && tried < m; ++tried, at = (at + 1) % m) {
                Bytes changed(ct.begin(), ct.begin() + static_cast<long>(m));
                changed[at] ^= 0x40;
                if (!opens_to_pkcs1_block(k.k, changed)) break;
            }
            ct[at] ^= 0x40;
            R_SKEY* kept = skey(Bytes{0x55});
            tp = kept;
            EXPECT_EQ(R_CR_keywrap_unwrap(u, ct.data(), static_cast<unsigned int>(m), &tp), R_ERROR_BAD_DATA);
            EXPECT_EQ(hex(skey_bytes(kept)), "55");
        }
    }
}

// The openssl tool's output for args with in as its input file, or an
// empty result when it fails.
Bytes openssl_tool(const std::string& args, const Bytes& in) {
    char path[] = "/tmp/kw_rsa_in_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    const bool written = f && fwrite(in.data(), 1, in.size(), f) == in.size();
    if (f) fclose(f);
    Bytes out;
    if (written) {
        FILE* p = popen(("openssl " + args + " -in " + path + " 2>/dev/null").c_str(), "r");
        if (p) {
            unsigned char buf[512];
            size_t n = 0;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
            if (pclose(p) != 0) out.clear();
        }
    }
    unlink(path);
    return out;
}

std::string hex_of(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

// Keys the openssl tool wrapped with OAEP (SHA-1 and SHA-256, with and
// without a label) open through the OAEP unwrap; the statuses of the
// decoding layer show through the route: no digests (or only one) is an
// internal error, a ciphertext longer than the modulus, a wrong label or a
// wrong digest is the one bad-data status, and an unwrap object does not
// wrap.
TEST_F(KeyTransport, OaepUnwrapOfKeysTheOpensslToolWrapped) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    const halvtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string pem_path = dir.file("pub.pem");
    {
        const std::unique_ptr<FILE, int (*)(FILE*)> pem(std::fopen(pem_path.c_str(), "w"), std::fclose);
        ASSERT_NE(pem, nullptr);
        ASSERT_EQ(PEM_write_PUBKEY(pem.get(), k.k), 1);
    }
    const Bytes cek = unhex("000102030405060708090a0b0c0d0e0f1011121314151617");
    const Bytes label = {'w', 'r', 'a', 'p', ' ', 'l', 'a', 'b', 'e', 'l'};
    struct Case {
        const char* name;
        int alg;
        const char* md;
        int hash;  // set by the caller when the algorithm leaves it open
        bool with_label;
    } cases[] = {
        {"sha1", R_CR_ID_RSA_PKCS1_OAEP_SHA1, "sha1", 0, false},
        {"sha1 labelled", R_CR_ID_RSA_PKCS1_OAEP_SHA1, "sha1", 0, true},
        {"sha256", R_CR_ID_RSA_PKCS1_OAEP_SHA256, "sha256", 0, false},
        {"sha256 labelled", R_CR_ID_RSA_PKCS1_OAEP_SHA256, "sha256", 0, true},
        {"caller's sha256 labelled", R_CR_ID_RSA_PKCS1_OAEP, "sha256", R_CR_ID_SHA256, true},
        {"caller's sha1", R_CR_ID_RSA_PKCS1_OAEP, "sha1", R_CR_ID_SHA1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = std::string("pkeyutl -encrypt -pubin -inkey ") + pem_path +
                           " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + c.md +
                           " -pkeyopt rsa_mgf1_md:" + c.md;
        if (c.with_label) args += " -pkeyopt rsa_oaep_label:" + hex_of(label);
        const Bytes ct = openssl_tool(args, cek);
        ASSERT_EQ(ct.size(), 256u);
        R_CR* u = nullptr;
        ASSERT_EQ(object(c.alg, false, k.priv, &u, c.hash, c.hash, c.with_label ? &label : nullptr), R_ERROR_NONE);
        R_SKEY* target = skey(Bytes{0x55});
        void* tp = target;
        ASSERT_EQ(R_CR_keywrap_unwrap(u, ct.data(), static_cast<unsigned int>(ct.size()), &tp), R_ERROR_NONE);
        EXPECT_EQ(hex(skey_bytes(target)), hex(cek));

        // a label other than the one wrapped with
        const Bytes other = {'o', 't', 'h', 'e', 'r'};
        R_CR* wrong = nullptr;
        ASSERT_EQ(object(c.alg, false, k.priv, &wrong, c.hash, c.hash, c.with_label ? nullptr : &other), R_ERROR_NONE);
        R_SKEY* kept = skey(Bytes{0x55});
        tp = kept;
        EXPECT_EQ(R_CR_keywrap_unwrap(wrong, ct.data(), static_cast<unsigned int>(ct.size()), &tp), R_ERROR_BAD_DATA);
        EXPECT_EQ(hex(skey_bytes(kept)), "55");
        // a ciphertext one byte longer than the modulus
        Bytes longer = ct;
        longer.insert(longer.begin(), 0);
        tp = kept;
        EXPECT_EQ(R_CR_keywrap_unwrap(u, longer.data(), static_cast<unsigned int>(longer.size()), &tp),
                  R_ERROR_BAD_DATA);
        EXPECT_EQ(hex(skey_bytes(kept)), "55");
    }

    // the digests the algorithm leaves open must both be set
    R_CR* open = nullptr;
    ASSERT_EQ(object(R_CR_ID_RSA_PKCS1_OAEP, false, k.priv, &open), R_ERROR_NONE);
    const Bytes block(256, 0x01);
    R_SKEY* kept = skey(Bytes{0x55});
    void* tp = kept;
    EXPECT_EQ(R_CR_keywrap_unwrap(open, block.data(), 256, &tp), R_ERROR_INTERNAL_ERROR);
    int32_t sha256 = R_CR_ID_SHA256;
    ASSERT_EQ(R_CR_set_info(open, R_CR_INFO_ID_RSA_OAEP_DIGEST, &sha256), R_ERROR_NONE);
    EXPECT_EQ(R_CR_keywrap_unwrap(open, block.data(), 256, &tp), R_ERROR_INTERNAL_ERROR);
    ASSERT_EQ(R_CR_set_info(open, R_CR_INFO_ID_RSA_MGF1_DIGEST, &sha256), R_ERROR_NONE);
    EXPECT_EQ(R_CR_keywrap_unwrap(open, block.data(), 256, &tp), R_ERROR_BAD_DATA);
    EXPECT_EQ(hex(skey_bytes(kept)), "55");
    // an unwrap object has no wrap operation
    Bytes out;
    EXPECT_EQ(wrap_with(open, skey(cek), &out), R_ERROR_NOT_AVAILABLE);
}

// What the objects refuse: an unwrap without the private key, OAEP without
// its digests, a key of another type, the key-encoding formats a secret key
// does not have, and ciphertexts of the wrong length (the one bad-data
// status, as bad padding).
TEST_F(KeyTransport, Refusals) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    R_CR* cr = nullptr;
    // an RSA key transport object has one direction
    EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_RSA_PKCS1, 0, &cr), R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(cr, nullptr);
    // the unwrap direction needs the private exponent
    EXPECT_NE(object(R_CR_ID_RSA_PKCS1, false, pub, &cr), R_ERROR_NONE);
    // algorithm 155 leaves the digests to the caller
    ASSERT_EQ(object(R_CR_ID_RSA_PKCS1_OAEP, true, pub, &cr), R_ERROR_NONE);
    Bytes out;
    EXPECT_EQ(wrap_with(cr, skey(Bytes(16, 1)), &out), R_ERROR_INTERNAL_ERROR);
    int32_t sha256 = R_CR_ID_SHA256;
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RSA_OAEP_DIGEST, &sha256), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(cr, skey(Bytes(16, 1)), &out), R_ERROR_INTERNAL_ERROR);
    ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RSA_MGF1_DIGEST, &sha256), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(cr, skey(Bytes(16, 1)), &out), R_ERROR_NONE);
    EXPECT_EQ(out.size(), 256u);
    // a secret key has only the raw format 0; a private key not format 2
    R_CR* raw = nullptr;
    ASSERT_EQ(object(R_CR_ID_RSA_PKCS1, true, pub, &raw), R_ERROR_NONE);
    int32_t format = 1;
    ASSERT_EQ(R_CR_set_info(raw, R_CR_INFO_ID_KW_FORMAT, &format), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(raw, skey(Bytes(16, 1)), &out), R_ERROR_BAD_TYPE);
    format = 2;
    ASSERT_EQ(R_CR_set_info(raw, R_CR_INFO_ID_KW_FORMAT, &format), R_ERROR_NONE);
    EXPECT_EQ(wrap_with(raw, priv, &out), R_ERROR_NOT_SUPPORTED);
    // ciphertexts of every wrong length give the one status
    R_CR* un = nullptr;
    ASSERT_EQ(object(R_CR_ID_RSA_PKCS1, false, priv, &un), R_ERROR_NONE);
    for (size_t len : {1u, 255u, 257u, 512u}) {
        SCOPED_TRACE(len);
        const Bytes ct(len, 0x01);
        R_SKEY* target = skey(Bytes{0x55});
        void* tp = target;
        EXPECT_EQ(R_CR_keywrap_unwrap(un, ct.data(), static_cast<unsigned int>(ct.size()), &tp), R_ERROR_BAD_DATA);
        EXPECT_EQ(hex(skey_bytes(target)), "55");
    }
    // a ciphertext not below the modulus
    const Bytes high(256, 0xff);
    R_SKEY* target = skey(Bytes{0x55});
    void* tp = target;
    EXPECT_EQ(R_CR_keywrap_unwrap(un, high.data(), 256, &tp), R_ERROR_BAD_DATA);
}

// Private keys through AES key wrap with padding (RFC 5649): our wraps of a
// key's traditional form (format 0) and of its PKCS #8 form (format 1) are
// opened by OpenSSL's id-aes256-wrap-pad and read as the same key; a PKCS #8
// key that OpenSSL wraps is unwrapped by us into a key equal to it.
TEST_F(KeyTransport, PrivateKeysThroughAesKeyWrapWithPadding) {
    const Bytes kek = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    R_SKEY* kek_key = skey(kek);
    struct Case {
        const char* name;
        int type;
        int32_t format;
    } cases[] = {
        {"rsa traditional", R_PKEY_TYPE_RSA, 0},
        {"rsa pkcs8", R_PKEY_TYPE_RSA, 1},
        {"ec pkcs8", R_PKEY_TYPE_ECC, 1},
    };
    auto evp_wrap = [&](bool encrypt, const Bytes& in, Bytes* out) {
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX_set_flags(x, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        int ok = EVP_CipherInit_ex(x, EVP_aes_256_wrap_pad(), nullptr, kek.data(), nullptr, encrypt ? 1 : 0);
        out->assign(in.size() + 16, 0);
        int n = 0, m = 0;
        ok = ok && EVP_CipherUpdate(x, out->data(), &n, in.data(), static_cast<int>(in.size()));
        ok = ok && EVP_CipherFinal_ex(x, out->data() + n, &m);
        EVP_CIPHER_CTX_free(x);
        out->resize(ok ? static_cast<size_t>(n + m) : 0);
        return ok == 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Evp k;
        k.k = c.type == R_PKEY_TYPE_RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        ASSERT_NE(k.k, nullptr);
        const Bytes p8 = pkcs8_of(k.k);
        R_PKEY* key = key_from_der(p8, c.type);
        ASSERT_NE(key, nullptr);

        // ours -> OpenSSL
        R_CR* w = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_PAD_AES_256, 0, &w), R_ERROR_NONE);
        objs.push_back(w);
        ASSERT_EQ(R_CR_keywrap_init_wrap(w, kek_key, 0), R_ERROR_NONE);
        int32_t format = c.format;
        ASSERT_EQ(R_CR_set_info(w, R_CR_INFO_ID_KW_FORMAT, &format), R_ERROR_NONE);
        Bytes wrapped;
        ASSERT_EQ(wrap_with(w, key, &wrapped), R_ERROR_NONE);
        Bytes der;
        ASSERT_TRUE(evp_wrap(false, wrapped, &der));
        const unsigned char* p = der.data();
        EVP_PKEY* back = c.format == 1 ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))
                                       : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(p, der.data() + der.size());
        EXPECT_EQ(EVP_PKEY_eq(back, k.k), 1);
        EVP_PKEY_free(back);
        EXPECT_EQ(der.front(), 0x30);

        // OpenSSL -> ours
        Bytes theirs;
        ASSERT_TRUE(evp_wrap(true, p8, &theirs));
        R_CR* u = nullptr;
        ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, R_CR_ID_KW_PAD_AES_256, 0, &u), R_ERROR_NONE);
        objs.push_back(u);
        ASSERT_EQ(R_CR_keywrap_init_unwrap(u, kek_key, 0), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(u, R_CR_INFO_ID_KW_FORMAT, &format), R_ERROR_NONE);
        R_PKEY* target = empty_key(c.type);
        void* tp = target;
        ASSERT_EQ(R_CR_keywrap_unwrap(u, theirs.data(), static_cast<unsigned int>(theirs.size()), &tp), R_ERROR_NONE);
        EXPECT_EQ(R_PKEY_cmp(target, key, R_PKEY_CMP_PUBLIC | R_PKEY_CMP_PRIVATE), 0);

        // a changed byte: refused, and the target stays empty
        theirs[theirs.size() / 2] ^= 1;
        R_PKEY* untouched = empty_key(c.type);
        tp = untouched;
        EXPECT_EQ(R_CR_keywrap_unwrap(u, theirs.data(), static_cast<unsigned int>(theirs.size()), &tp),
                  R_ERROR_BAD_DATA);
        unsigned int len = 0;
        EXPECT_NE(R_PKEY_to_binary(untouched, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE, 0, nullptr, &len),
                  R_ERROR_NONE);
    }
}

// The settings of the RSA key transport objects may be made before init: the
// caller's OAEP digests and label, and a random object. A one-time pad as
// the random object makes the PKCS #1 v1.5 padding the pad's, so two objects
// given the same pad wrap alike; OpenSSL opens every wrap. Before init there
// is no length to report.
TEST_F(KeyTransport, SettingsBeforeInit) {
    rsaoracle::KeyPair k;
    ASSERT_EQ(rsaoracle::make_key_pair(pctx, 2048, &k), R_ERROR_NONE);
    R_PKEY *pub = k.pub, *priv = k.priv;
    const Bytes cek = unhex("000102030405060708090a0b0c0d0e0f");
    auto fresh = [&](int alg, bool wrap) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(cctx, R_CR_CLASS_KEY_WRAP, alg, wrap ? R_CR_KW_FLAG_WRAP : R_CR_KW_FLAG_UNWRAP, &cr),
                  R_ERROR_NONE);
        objs.push_back(cr);
        return cr;
    };
    auto open_with_openssl = [&](const Bytes& ct, int hash, int mgf, const Bytes& label) {
        EVP_PKEY_CTX* x = EVP_PKEY_CTX_new(k.k, nullptr);
        EXPECT_EQ(EVP_PKEY_decrypt_init(x), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(x, hash ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING), 1);
        if (hash) {
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(x, evp_md(hash)), 1);
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(x, evp_md(mgf)), 1);
            unsigned char* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(x, l, static_cast<int>(label.size())), 1);
        }
        Bytes plain(256);
        size_t n = plain.size();
        const bool ok = EVP_PKEY_decrypt(x, plain.data(), &n, ct.data(), ct.size()) == 1;
        EVP_PKEY_CTX_free(x);
        plain.resize(ok ? n : 0);
        return plain;
    };

    // PKCS #1 v1.5: no length before init
    R_CR* early = fresh(R_CR_ID_RSA_PKCS1, true);
    unsigned int len = 0;
    EXPECT_EQ(R_CR_keywrap_wrap(early, skey(cek), nullptr, &len), R_ERROR_INIT_NOT_CALLED);

    // OAEP with the caller's digests and label, set before init
    const Bytes label{'b', 'e', 'f', 'o', 'r', 'e'};
    int32_t sha384 = R_CR_ID_SHA384, sha256 = R_CR_ID_SHA256;
    R_ITEM l{static_cast<unsigned int>(label.size()), const_cast<unsigned char*>(label.data())};
    Bytes wrapped;
    for (bool wrap : {true, false}) {
        SCOPED_TRACE(wrap ? "oaep wrap" : "oaep unwrap");
        R_CR* cr = fresh(R_CR_ID_RSA_PKCS1_OAEP, wrap);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RSA_OAEP_DIGEST, &sha384), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RSA_MGF1_DIGEST, &sha256), R_ERROR_NONE);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RSA_OAEP_LABEL, &l), R_ERROR_NONE);
        if (wrap) {
            ASSERT_EQ(R_CR_keywrap_init_wrap(cr, pub, 0), R_ERROR_NONE);
            ASSERT_EQ(wrap_with(cr, skey(cek), &wrapped), R_ERROR_NONE);
            EXPECT_EQ(hex(open_with_openssl(wrapped, R_CR_ID_SHA384, R_CR_ID_SHA256, label)), hex(cek));
        } else {
            ASSERT_EQ(R_CR_keywrap_init_unwrap(cr, priv, 0), R_ERROR_NONE);
            R_SKEY* target = skey(Bytes{0x55});
            void* tp = target;
            ASSERT_EQ(R_CR_keywrap_unwrap(cr, wrapped.data(), static_cast<unsigned int>(wrapped.size()), &tp),
                      R_ERROR_NONE);
            EXPECT_EQ(hex(skey_bytes(target)), hex(cek));
        }
    }

    // PKCS #1 v1.5 with a one-time pad set before init
    Bytes pad(1024);
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<unsigned char>(i % 255 + 1);
    std::vector<Bytes> outs;
    for (int round = 0; round < 2; ++round) {
        R_CR* rnd = nullptr;
        ASSERT_EQ(rsaoracle::one_time_pad(cctx, pad, &rnd), R_ERROR_NONE);
        objs.push_back(rnd);
        R_CR* cr = fresh(R_CR_ID_RSA_PKCS1, true);
        ASSERT_EQ(R_CR_set_info(cr, R_CR_INFO_ID_RANDOM, rnd), R_ERROR_NONE);
        ASSERT_EQ(R_CR_keywrap_init_wrap(cr, pub, 0), R_ERROR_NONE);
        Bytes out;
        ASSERT_EQ(wrap_with(cr, skey(cek), &out), R_ERROR_NONE);
        EXPECT_EQ(hex(open_with_openssl(out, 0, 0, {})), hex(cek));
        outs.push_back(out);
    }
    EXPECT_EQ(hex(outs[0]), hex(outs[1]));
    // what the RSA objects do not take is refused before init
    int32_t cipher = R_CR_ID_AES_128_CBC;
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_RSA_PKCS1, true), R_CR_INFO_ID_KW_CIPHER, &cipher), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_RSA_PKCS1, true), R_CR_INFO_ID_RSA_OAEP_DIGEST, &sha256), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_set_info(fresh(R_CR_ID_RSA_PKCS1_OAEP, true), R_CR_INFO_ID_KW_KEM_KDF_ALG, &sha256),
              R_ERROR_BAD_TYPE);
    // a random object that is not one, before and after init
    R_CR* digest = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest), R_ERROR_NONE);
    objs.push_back(digest);
    R_CR* inited = fresh(R_CR_ID_RSA_PKCS1, true);
    EXPECT_EQ(R_CR_set_info(inited, R_CR_INFO_ID_RANDOM, digest), R_ERROR_BAD_TYPE);
    ASSERT_EQ(R_CR_keywrap_init_wrap(inited, pub, 0), R_ERROR_NONE);
    EXPECT_EQ(R_CR_set_info(inited, R_CR_INFO_ID_RANDOM, digest), R_ERROR_BAD_TYPE);
    ASSERT_EQ(wrap_with(inited, skey(cek), &wrapped), R_ERROR_NONE);
    EXPECT_EQ(hex(open_with_openssl(wrapped, 0, 0, {})), hex(cek));
}

}  // namespace
