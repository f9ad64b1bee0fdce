// Fuzz target for the chain checks that read certificate extensions: policy
// processing, name constraints, Suite B pairing and profile, and the EV
// rules, over a three-certificate chain (leaf, CA, anchor) whose extension
// values come from the input.
//
// Input: byte 0 holds the policy inputs (bit 0 explicit policy, bit 1
// mapping inhibit, bit 2 any-policy inhibit, bit 3 a user set of one
// policy); then records {certificate 0..2, extension kind, critical, length
// (two octets, big-endian), value}, until the input ends.
//
// Invariants checked on every input:
// - every run ends with a known verification status or an operational one;
// - an exported policy tree is given only without a failure, its leaves
//   reach the root through their parents, and every child names its parent;
// - name-constraint comparisons never pass the bound by more than one;
// - the pairing check without strict mode never fails a chain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "r_error.h"
#include "source/common/verify/stat_ev.h"
#include "source/common/verify/stat_name_constraints.h"
#include "source/common/verify/stat_pkix_policy.h"
#include "source/common/verify/stat_suite_b.h"

namespace {

using certfuzz::check;
using Bytes = std::vector<unsigned char>;

// Index 0 is the leaf, 1 the CA and 2 the root. The name table, the issuer choice and the
// self-signed flags in the entry point all rely on this order.
constexpr size_t kCerts = 3;

/* OIDs of the extension kinds an input can set. */
const Bytes kOids[] = {
    {0x55, 0x1d, 0x20},                               /* certificatePolicies */
    {0x55, 0x1d, 0x21},                               /* policyMappings */
    {0x55, 0x1d, 0x24},                               /* policyConstraints */
    {0x55, 0x1d, 0x36},                               /* inhibitAnyPolicy */
    {0x55, 0x1d, 0x1e},                               /* nameConstraints */
    {0x55, 0x1d, 0x11},                               /* subjectAltName */
    {0x55, 0x1d, 0x0f},                               /* keyUsage */
    {0x55, 0x1d, 0x13},                               /* basicConstraints */
    {0x55, 0x1d, 0x0e},                               /* subjectKeyIdentifier */
    {0x55, 0x1d, 0x23},                               /* authorityKeyIdentifier */
    {0x55, 0x1d, 0x1f},                               /* cRLDistributionPoints */
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01}, /* authorityInfoAccess */
};
// The kind octet of a record is reduced modulo this count, so adding or reordering OIDs changes
// what existing inputs mean. With 12 entries, a kind octet of 14 selects entry 2,
// policyConstraints.
constexpr size_t kKinds = sizeof kOids / sizeof kOids[0];

// Bodies under 128 octets get a one-octet length. Longer ones get 0x80 plus the number of length
// octets, then the length in big-endian order without leading zeros: 300 octets give 82 01 2c.
Bytes tlv(unsigned char tag, const Bytes& body) {
    Bytes out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// An empty part adds nothing, which is how an optional field is left out of a sequence.
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes seq(const std::vector<Bytes>& parts) { return tlv(0x30, cat(parts)); }
// Builds a Name of one RDN holding one commonName as a UTF8String.
Bytes cn(const char* s) {
    const std::string t(s);
    return seq({tlv(0x31, seq({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0c, Bytes(t.begin(), t.end()))}))});
}

// Only the names and extensions vary; serial, validity, key and signature octets are the same in
// each certificate.
Bytes cert_der(const Bytes& subject, const Bytes& issuer, const std::vector<Bytes>& exts) {
    Bytes point(65, 0x11);
    point[0] = 0x04;
    // A BIT STRING body starts with its count of unused bits, so the zero goes in front of the
    // 65-octet uncompressed point, and 0x04 ends up at index 1.
    point.insert(point.begin(), 0x00);
    const Bytes spki = seq({seq({tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}),
                                 tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})}),
                            tlv(0x03, point)});
    // The same identifier goes into the signed part and the outer certificate, since X.509
    // requires the two to be equal.
    const Bytes alg = seq({tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02})});
    // The INTEGER 2 under tag [0] means version 3, the version that may carry extensions.
    std::vector<Bytes> tbs = {tlv(0xa0, tlv(0x02, {0x02})),
                              tlv(0x02, {0x01}),
                              alg,
                              issuer,
                              seq({tlv(0x17, {'2', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                   tlv(0x17, {'4', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}),
                              subject,
                              spki};
    // X.509 does not allow an empty Extensions sequence, so the whole [3] field is dropped when
    // there are none.
    if (!exts.empty()) tbs.push_back(tlv(0xa3, seq(exts)));
    return seq({seq(tbs), alg, tlv(0x03, {0x00, 0x01})});
}

void check_tree(R_POLICY_TREE_EXPORT* tree) {
    R_POLICY_NODE_EXPORT* root = nullptr;
    check(r_policy_tree_get_info(tree, R_POLICY_TREE_INFO_ROOT, &root) == 0 && root != nullptr);
    int32_t leaves = 0;
    check(r_policy_tree_get_info(tree, R_POLICY_TREE_INFO_LEAF_COUNT, &leaves) == 0 && leaves >= 0);
    for (int32_t i = 0; i < leaves; ++i) {
        R_POLICY_INDEXED at{i, nullptr};
        check(r_policy_tree_get_info(tree, R_POLICY_TREE_INFO_LEAF, &at) == 0);
        auto* n = static_cast<R_POLICY_NODE_EXPORT*>(at.out);
        // Climbs from the leaf to the root. The depth limit makes a cycle in the parent links
        // abort instead of looping forever.
        for (int depth = 0; n != root; ++depth) {
            check(n != nullptr && depth < 16);
            R_POLICY_NODE_EXPORT* parent = nullptr;
            check(r_policy_node_get_info(n, R_POLICY_NODE_INFO_PARENT, &parent) == 0);
            int32_t children = 0;
            check(r_policy_node_get_info(parent, R_POLICY_NODE_INFO_CHILD_COUNT, &children) == 0);
            bool found = false;
            // The parent link alone is not enough: the parent must also list this very node among
            // its children, compared by address.
            for (int32_t c = 0; c < children && !found; ++c) {
                R_POLICY_INDEXED child{c, nullptr};
                check(r_policy_node_get_info(parent, R_POLICY_NODE_INFO_CHILD, &child) == 0);
                found = child.out == n;
            }
            check(found);
            n = parent;
        }
    }
    // Valid leaf indexes run from 0 to leaves - 1, so this one is just past the end. In a tree
    // with no leaves, index 0 itself must be refused.
    R_POLICY_INDEXED beyond{leaves, nullptr};
    check(r_policy_tree_get_info(tree, R_POLICY_TREE_INFO_LEAF, &beyond) == R_ERROR_BAD_VALUE);
}

// Statuses a check may return on malformed extensions or lack of resources; any other value aborts
// the run.
bool operational(int st) {
    return st == 0 || st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_LENGTH || st == R_ERROR_NOT_IMPLEMENTED ||
           st == R_ERROR_NOT_FOUND || st == R_ERROR_FAILED || st == R_ERROR_ALLOC_FAILURE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static certfuzz::Env env;
    if (size < 1) return 0;
    const uint8_t inputs = data[0];
    std::vector<Bytes> exts[kCerts];
    bool used[kCerts][kKinds] = {};
    size_t pos = 1;
    // A record header takes five octets; a shorter remainder at the end is ignored.
    while (pos + 5 <= size) {
        const size_t which = data[pos] % kCerts, kind = data[pos + 1] % kKinds;
        const bool critical = (data[pos + 2] & 1) != 0;
        size_t len = static_cast<size_t>(data[pos + 3]) << 8 | data[pos + 4];
        pos += 5;
        // A length that runs past the input is cut to what is left, so the last record still
        // yields an extension and pos never exceeds size.
        if (len > size - pos) len = size - pos;
        const Bytes value(data + pos, data + pos + len);
        pos += len;
        // The first record of a kind wins. The test comes after pos has moved past the value, so
        // the next record is still read from its proper start.
        if (used[which][kind]) continue; /* one extension of a kind per certificate */
        used[which][kind] = true;
        // DER omits critical when it is FALSE, the default. The input's octets sit inside the
        // OCTET STRING, so a malformed value leaves the certificate's outer framing intact.
        exts[which].push_back(
            seq({tlv(0x06, kOids[kind]), critical ? Bytes{0x01, 0x01, 0xff} : Bytes{}, tlv(0x04, value)}));
    }
    const Bytes names[kCerts] = {cn("leaf"), cn("CA"), cn("root")};
    R_CERT* certs[kCerts] = {};
    bool ok = true;
    for (size_t i = 0; i < kCerts && ok; ++i) {
        // The leaf is issued by the CA, and the CA and the root by the root, which makes the last
        // one self-issued.
        const Bytes der = cert_der(names[i], names[i == 0 ? 1 : 2], exts[i]);
        unsigned int used_len = 0;
        ok = R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                &used_len, &certs[i]) == 0;
    }
    if (ok) {
        r_vfy::PolicyInputs in;
        in.explicit_policy = (inputs & 1) != 0;
        in.inhibit_mapping = (inputs & 2) != 0;
        in.inhibit_any = (inputs & 4) != 0;
        if (inputs & 8) in.user_set.push_back(std::string("\x2a\x03\x01", 3));
        r_vfy::PolicyResult pr;
        const int pst = r_vfy::policy_process(certs, kCerts, in, env.lib, nullptr, &pr);
        check(operational(pst));
        check(pr.status == 0 || pr.status == R_VFY_STATUS_INVALID_CERT || pr.status == R_VFY_STATUS_NO_POLICIES ||
              pr.status == R_VFY_STATUS_NO_VALID_POLICY);
        // A tree may come only with a zero return value and a zero verification status.
        check(pr.tree == nullptr || (pst == 0 && pr.status == 0));
        if (pr.tree != nullptr) check_tree(pr.tree);
        r_policy_tree_export_free(pr.tree);

        r_vfy::NameConstraintsResult nr;
        const int nst = r_vfy::name_constraints_process(certs, kCerts, &nr);
        check(operational(nst));
        check(nr.status == 0 || nr.status == R_VFY_STATUS_NAME_CONSTRAINTS);
        check(nr.comparisons <= static_cast<size_t>(R_VFY_NC_MAX_COMPARISONS) + 1);

        r_vfy::SuiteBResult sr;
        // Without strict mode the result must be clean whatever the extensions hold; with it, only
        // the return value is checked.
        check(r_vfy::suite_b_pairing(certs, kCerts, false, &sr) == 0 && sr.status == 0);
        check(operational(r_vfy::suite_b_pairing(certs, kCerts, true, &sr)));
        const bool self_signed[kCerts] = {false, false, true};
        check(operational(r_vfy::suite_b_profile_chain(certs, self_signed, kCerts, &sr)));

        r_vfy::EvInputs ev;
        ev.ev_policies.push_back(std::string("\x2a\x03\x01", 3));
        // These bits overlap the policy inputs: 0x0c shifts to 3 here and also turns on the
        // any-policy inhibit and the user set.
        ev.relax = inputs >> 2;
        for (size_t i = 0; i < kCerts; ++i) {
            int meets = 0, evaluated = 0;
            check(r_vfy::ev_cert_meets(certs[i], i, i == 2, ev, &meets, &evaluated) == 0);
            // A certificate cannot meet the EV rules without having been evaluated.
            check(meets == 0 || evaluated == 1);
        }
    }
    // Also runs when a decode failed, where the entries after the failing one are still null.
    for (R_CERT* c : certs)
        if (c != nullptr) R_CERT_delete(c);
    return 0;
}
