// Hand-made chains for the chain-check tests: DER assembly with lengths of
// any size, names, extensions, and certificates decoded by the toolkit
// (the checks here read names, keys and extensions, not signatures, so the
// signature bits are filler).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto_kernel/core/r_state_int.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_res.h"

namespace chaintest {

using Bytes = std::vector<unsigned char>;

// Definite-length DER element: a body under 128 bytes gets one length byte; a longer one gets a
// byte of 0x80 plus the count of length bytes, then the length itself.
inline Bytes tlv(unsigned char tag, const Bytes& body) {
    Bytes out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        // Inserting at the front puts the most significant byte first. A 300-byte body gives 2c,
        // then 01 before it, so the header after the tag is 82 01 2c. The loop runs at least once
        // here because n is 128 or more, and it leaves no leading zero byte, as DER demands.
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Joins the parts in the order given, with no sorting and no tag of its own; an empty part adds
// nothing, which ext uses to leave out a field.
inline Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes seq(const std::vector<Bytes>& parts) { return tlv(0x30, cat(parts)); }
inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes text(unsigned char tag, const std::string& s) { return tlv(tag, str(s)); }
inline Bytes oid(const Bytes& content) { return tlv(0x06, content); }

// The constants hold only the content bytes of an identifier; oid() adds the tag and length, so
// they must not be put into a sequence bare.
const Bytes kOidCn = {0x55, 0x04, 0x03};
const Bytes kOidC = {0x55, 0x04, 0x06};
const Bytes kOidO = {0x55, 0x04, 0x0a};
const Bytes kOidDc = {0x09, 0x92, 0x26, 0x89, 0x93, 0xf2, 0x2c, 0x64, 0x01, 0x19};
const Bytes kOidEmail = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01};
const Bytes kOidAnyPolicy = {0x55, 0x1d, 0x20, 0x00};
const Bytes kOidCertPolicies = {0x55, 0x1d, 0x20};
const Bytes kOidPolicyMappings = {0x55, 0x1d, 0x21};
const Bytes kOidPolicyConstraints = {0x55, 0x1d, 0x24};
const Bytes kOidInhibitAny = {0x55, 0x1d, 0x36};
const Bytes kOidNameConstraints = {0x55, 0x1d, 0x1e};
const Bytes kOidSan = {0x55, 0x1d, 0x11};
const Bytes kOidKeyUsage = {0x55, 0x1d, 0x0f};
const Bytes kOidBasicConstraints = {0x55, 0x1d, 0x13};
const Bytes kOidSki = {0x55, 0x1d, 0x0e};
const Bytes kOidAki = {0x55, 0x1d, 0x23};
const Bytes kOidEcdsaSha256 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const Bytes kOidEcdsaSha384 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
const Bytes kOidSha256Rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
const Bytes kOidP256 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kOidP384 = {0x2b, 0x81, 0x04, 0x00, 0x22};
const Bytes kOidP521 = {0x2b, 0x81, 0x04, 0x00, 0x23};

/* One attribute: type and the value's whole element. */
using Atv = std::pair<Bytes, Bytes>;
/* A Name from RDNs, each a set of attributes. */
inline Bytes name(const std::vector<std::vector<Atv>>& rdns) {
    std::vector<Bytes> sets;
    for (const auto& rdn : rdns) {
        std::vector<Bytes> atvs;
        // The value goes in unchanged, so the caller picks its string type and must pass a
        // finished element, such as one from text().
        for (const auto& a : rdn) atvs.push_back(seq({oid(a.first), a.second}));
        sets.push_back(tlv(0x31, cat(atvs)));
    }
    return seq(sets);
}
inline Bytes cn(const std::string& s) { return name({{{kOidCn, text(0x0c, s)}}}); }

inline Bytes ext(const Bytes& o, bool critical, const Bytes& value) {
    // DER omits a field that equals its default, so a non-critical extension carries no BOOLEAN at
    // all. The value is the extension's own DER, wrapped here in an OCTET STRING.
    return seq({oid(o), critical ? Bytes{0x01, 0x01, 0xff} : Bytes{}, tlv(0x04, value)});
}

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

/* Extensions as a certificate carries them. */
inline Bytes bc(bool ca, int pathlen = -1, bool critical = true) {
    // Both fields are optional: ca false is the default and is left out, and a negative pathlen
    // means no limit. bc(false) therefore encodes an empty SEQUENCE.
    std::vector<Bytes> parts;
    if (ca) parts.push_back({0x01, 0x01, 0xff});
    // One content byte, so pathlen must stay within 0 to 127; 128 would set the top bit and read
    // as a negative INTEGER.
    if (pathlen >= 0) parts.push_back(tlv(0x02, {static_cast<unsigned char>(pathlen)}));
    return ext(kOidBasicConstraints, critical, seq(parts));
}
/* keyUsage with the unused-bits count left at zero. */
inline Bytes ku(unsigned char bits) { return ext(kOidKeyUsage, true, tlv(0x03, {0x00, bits})); }
inline Bytes san(const std::vector<Bytes>& names) { return ext(kOidSan, false, seq(names)); }
inline Bytes subtrees(unsigned char tag, const std::vector<Bytes>& bases) {
    std::vector<Bytes> subs;
    // Each base is a whole GeneralName in a SEQUENCE of its own, without minimum or maximum. The
    // list's tag, 0xa0 or 0xa1, then stands in place of the SEQUENCE tag.
    for (const Bytes& b : bases) subs.push_back(seq({b}));
    return tlv(tag, cat(subs));
}
inline Bytes nc(const std::vector<Bytes>& permitted, const std::vector<Bytes>& excluded) {
    std::vector<Bytes> parts;
    // An empty list is left out rather than encoded as an empty element.
    if (!permitted.empty()) parts.push_back(subtrees(0xa0, permitted));
    if (!excluded.empty()) parts.push_back(subtrees(0xa1, excluded));
    return ext(kOidNameConstraints, true, seq(parts));
}
/* certificatePolicies, each policy with the same qualifiers (or none). */
inline Bytes policies(const std::vector<Bytes>& oids, const Bytes& quals = {}) {
    std::vector<Bytes> infos;
    for (const Bytes& o : oids) infos.push_back(quals.empty() ? seq({oid(o)}) : seq({oid(o), quals}));
    return ext(kOidCertPolicies, false, seq(infos));
}
inline Bytes inhibit_any(int v) { return ext(kOidInhibitAny, true, tlv(0x02, {static_cast<unsigned char>(v)})); }

/* An EC key on a named curve (the point is filler) or an RSA key. */
inline Bytes ec_spki(const Bytes& curve) {
    // 0x04 marks an uncompressed point and 64 filler bytes follow, the size of a P-256 point; the
    // length stays the same whatever curve is passed. The 0x00 put in front is the BIT STRING's
    // count of unused bits.
    Bytes point(65, 0x11);
    point[0] = 0x04;
    point.insert(point.begin(), 0x00);
    return seq({seq({oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}), oid(curve)}), tlv(0x03, point)});
}
inline Bytes rsa_spki() {
    // 128 bytes of modulus, so a 1024-bit key. The leading zero keeps the INTEGER positive, since
    // 0xc3 has its top bit set.
    Bytes n(129, 0xc3);
    n[0] = 0x00;
    Bytes key = seq({tlv(0x02, n), tlv(0x02, {0x01, 0x00, 0x01})});
    key.insert(key.begin(), 0x00);
    return seq({seq({oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}), Bytes{0x05, 0x00}}), tlv(0x03, key)});
}

// Fields of a certificate, with defaults that make a leaf. The names, the key and each extension
// are finished elements, while sig_alg is bare identifier content. Tests change fields freely, as
// nothing is encoded until der() is called.
struct Spec {
    Bytes issuer = cn("CA");
    Bytes subject = cn("leaf");
    std::vector<Bytes> exts;
    Bytes sig_alg = kOidEcdsaSha256;
    Bytes spki = ec_spki(kOidP256);
    int version = 3;
    std::string not_before = "200101000000Z";
    std::string not_after = "400101000000Z";
    Bytes der() const {
        // Used twice below, inside the signed part and beside the signature, because X.509
        // requires the two to be the same.
        const Bytes alg = seq({oid(sig_alg)});
        std::vector<Bytes> tbs;
        // The encoded number is one less than the version, so 3 is written as 2; version 1 is the
        // default and must be absent.
        if (version > 1) tbs.push_back(tlv(0xa0, tlv(0x02, {static_cast<unsigned char>(version - 1)})));
        tbs.push_back(tlv(0x02, {0x01, 0x23}));
        tbs.push_back(alg);
        tbs.push_back(issuer);
        // UTCTime has two-digit years, and X.509 reads 00 to 49 as 20xx and 50 to 99 as 19xx, so a
        // date from 2050 on can't be given this way.
        tbs.push_back(seq({text(0x17, not_before), text(0x17, not_after)}));
        tbs.push_back(subject);
        tbs.push_back(spki);
        if (!exts.empty()) tbs.push_back(tlv(0xa3, seq(exts)));
        return seq({seq(tbs), alg, tlv(0x03, {0x00, 0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01})});
    }
};

struct Env {
    R_LIB_CTX* lib = nullptr;
    R_CERT_CTX* ctx = nullptr;
    Env() {
        // EXPECT rather than ASSERT, because ASSERT returns from the function, which a constructor
        // doesn't allow. A failed step is reported and the next ones still run.
        EXPECT_EQ(R_STATE_init_defaults(), 0);
        EXPECT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        EXPECT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        EXPECT_EQ(R_CERT_CTX_new(lib, 0, 0, &ctx), 0);
    }
    ~Env() {
        // The certificate context was made from the library context, so it goes first. The null
        // checks cover a constructor step that failed.
        if (ctx != nullptr) R_CERT_CTX_delete(ctx);
        if (lib != nullptr) R_LIB_CTX_delete(lib);
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
};

/* Certificates of one chain, leaf first, anchor last. */
class Chain {
public:
    // Keeps a reference, so the Env must outlive the Chain; declaring the Env first in a test
    // gives that order.
    explicit Chain(Env& env) : env_(env) {}
    ~Chain() {
        for (R_CERT* c : certs_) R_CERT_delete(c);
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    /* Appends the next certificate up the chain. */
    void add(const Spec& s) {
        const Bytes d = s.der();
        R_CERT* c = nullptr;
        unsigned int used = 0;
        // A failed ASSERT leaves add() but not the calling test, which then goes on with a chain
        // one certificate short.
        ASSERT_EQ(
            R_CERT_from_binary(env_.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(d.size()), d.data(), &used, &c),
            0);
        certs_.push_back(c);
    }
    // The pointer is good until the next add(), which may move the array.
    R_CERT* const* data() const { return certs_.data(); }
    size_t size() const { return certs_.size(); }

private:
    Env& env_;
    std::vector<R_CERT*> certs_;
};

}  // namespace chaintest
