// The host name check of a peer's leaf certificate. The certificate's names
// come from outside: every element is read with its length checked against
// what encloses it, and a name that cannot be read matches nothing.

#include "source/tlsk/ssl/ssl_host_check.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagSet = 0x31;
constexpr unsigned char kTagOid = 0x06;
constexpr unsigned char kTagBoolean = 0x01;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagUtf8String = 0x0c;
constexpr unsigned char kTagPrintableString = 0x13;
constexpr unsigned char kTagIa5String = 0x16;
constexpr unsigned char kTagSanDns = 0x82;                         /* [2] IMPLICIT IA5String */
constexpr unsigned char kTagSanIp = 0x87;                          /* [7] IMPLICIT OCTET STRING */
constexpr unsigned char kOidSubjectAltName[] = {0x55, 0x1d, 0x11}; /* 2.5.29.17 */
constexpr unsigned char kOidCommonName[] = {0x55, 0x04, 0x03};     /* 2.5.4.3 */
constexpr size_t kMaxLengthOctets = 4;
constexpr size_t kIpv4Len = 4;
constexpr size_t kIpv6Len = 16;
constexpr size_t kMinWildcardLabels = 3; /* "*.example.com": never "*.com" */

struct Der {
    unsigned char tag = 0;
    const unsigned char *body = nullptr;
    size_t len = 0;
};

// Reads one element (low tag numbers, definite lengths) from [*p, end) and moves *p past it; false when the
// bytes do not hold a whole element.
bool next(const unsigned char **p, const unsigned char *end, Der *out)
{
    const unsigned char *q = *p;
    if (end - q < 2 || (q[0] & 0x1f) == 0x1f)
        return false;
    out->tag = q[0];
    size_t len = q[1];
    q += 2;
    if (len & 0x80) {
        const size_t n = len & 0x7f;
        if (n == 0 || n > kMaxLengthOctets || static_cast<size_t>(end - q) < n)
            return false;
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | *q++;
    }
    if (static_cast<size_t>(end - q) < len)
        return false;
    out->body = q;
    out->len = len;
    *p = q + len;
    return true;
}

bool same(const Der &d, const unsigned char *oid, size_t n)
{
    return d.tag == kTagOid && d.len == n && std::memcmp(d.body, oid, n) == 0;
}

unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool equal_nocase(const unsigned char *a, const unsigned char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The expected host as an address (4 or 16 bytes in addr, *len set) or, with *len 0, a DNS name.
void parse_host(const char *host, unsigned char addr[kIpv6Len], size_t *len)
{
    *len = 0;
    if (inet_pton(AF_INET, host, addr) == 1)
        *len = kIpv4Len;
    else if (inet_pton(AF_INET6, host, addr) == 1)
        *len = kIpv6Len;
}

// The extnValue content of subjectAltName in the Extensions DER; -1 when the DER is malformed, 0 when absent.
int find_san(const unsigned char *der, size_t n, Der *value)
{
    const unsigned char *p = der;
    const unsigned char *end = der + n;
    Der seq;
    if (n == 0)
        return 0;
    if (!next(&p, end, &seq) || seq.tag != kTagSequence)
        return -1;
    const unsigned char *q = seq.body;
    const unsigned char *qend = seq.body + seq.len;
    while (q < qend) {
        Der ext, oid, v;
        if (!next(&q, qend, &ext) || ext.tag != kTagSequence)
            return -1;
        const unsigned char *e = ext.body;
        const unsigned char *eend = ext.body + ext.len;
        if (!next(&e, eend, &oid) || oid.tag != kTagOid || !next(&e, eend, &v))
            return -1;
        if (v.tag == kTagBoolean && !next(&e, eend, &v))
            return -1;
        if (v.tag != kTagOctetString)
            return -1;
        if (same(oid, kOidSubjectAltName, sizeof kOidSubjectAltName)) {
            *value = v;
            return 1;
        }
    }
    return 0;
}

// 1 when a GeneralNames entry names the host, 0 when none does, -1 when malformed.
int match_san(const Der &value, const char *host, const unsigned char *addr, size_t addr_len)
{
    const unsigned char *p = value.body;
    const unsigned char *end = value.body + value.len;
    Der names;
    if (!next(&p, end, &names) || names.tag != kTagSequence || p != end)
        return -1;
    const unsigned char *q = names.body;
    const unsigned char *qend = names.body + names.len;
    int found = 0;
    while (q < qend) {
        Der gn;
        if (!next(&q, qend, &gn))
            return -1;
        if (addr_len == 0 && gn.tag == kTagSanDns && ssl_host_dns_match(gn.body, gn.len, host))
            found = 1;
        if (addr_len != 0 && gn.tag == kTagSanIp && gn.len == addr_len && std::memcmp(gn.body, addr, addr_len) == 0)
            found = 1;
    }
    return found;
}

// 1 when a common name of the subject Name DER names the host, 0 when none does, -1 when malformed.
int match_cn(const unsigned char *der, size_t n, const char *host)
{
    const unsigned char *p = der;
    const unsigned char *end = der + n;
    Der name;
    if (!next(&p, end, &name) || name.tag != kTagSequence)
        return -1;
    const unsigned char *q = name.body;
    const unsigned char *qend = name.body + name.len;
    int found = 0;
    while (q < qend) {
        Der rdn;
        if (!next(&q, qend, &rdn) || rdn.tag != kTagSet)
            return -1;
        const unsigned char *r = rdn.body;
        const unsigned char *rend = rdn.body + rdn.len;
        while (r < rend) {
            Der atv, type, value;
            if (!next(&r, rend, &atv) || atv.tag != kTagSequence)
                return -1;
            const unsigned char *a = atv.body;
            const unsigned char *aend = atv.body + atv.len;
            if (!next(&a, aend, &type) || !next(&a, aend, &value))
                return -1;
            if (!same(type, kOidCommonName, sizeof kOidCommonName))
                continue;
            if ((value.tag == kTagUtf8String || value.tag == kTagPrintableString || value.tag == kTagIa5String) &&
                ssl_host_dns_match(value.body, value.len, host))
                found = 1;
        }
    }
    return found;
}

}  // namespace

extern "C" {

int ssl_host_dns_match(const unsigned char *pattern, size_t len, const char *host)
{
    if (pattern == nullptr || host == nullptr)
        return 0;
    size_t hlen = std::strlen(host);
    // One trailing dot names the same (absolute) host on either side.
    if (hlen > 1 && host[hlen - 1] == '.')
        --hlen;
    if (len > 1 && pattern[len - 1] == '.')
        --len;
    if (len == 0 || hlen == 0)
        return 0;
    const auto *h = reinterpret_cast<const unsigned char *>(host);
    if (std::memchr(pattern, '*', len) == nullptr)
        return len == hlen && equal_nocase(pattern, h, len);
    // A wildcard: the whole left-most label, followed by at least two labels, and no other '*'.
    if (len < 3 || pattern[0] != '*' || pattern[1] != '.' || std::memchr(pattern + 1, '*', len - 1) != nullptr)
        return 0;
    size_t labels = 1;
    for (size_t i = 1; i < len; ++i) {
        if (pattern[i] == '.') {
            if (i + 1 == len || pattern[i + 1] == '.')
                return 0;  // an empty label
            ++labels;
        }
    }
    if (labels < kMinWildcardLabels)
        return 0;
    const unsigned char *dot = static_cast<const unsigned char *>(std::memchr(h, '.', hlen));
    if (dot == nullptr || dot == h)
        return 0;  // the '*' stands for exactly one non-empty label
    const size_t rest = hlen - static_cast<size_t>(dot - h);
    return rest == len - 1 && equal_nocase(dot, pattern + 1, rest);
}

int ssl_host_check(R_CERT *cert, const char *host)
{
    if (cert == nullptr || host == nullptr || *host == '\0')
        return 0;
    unsigned char addr[kIpv6Len] = {0};
    size_t addr_len = 0;
    parse_host(host, addr, &addr_len);
    R_CERT_INFO_TYPED exts = {0, 0, nullptr};
    if (R_CERT_get_info(cert, R_CERT_INFO_EXTENSIONS, &exts) != 0)
        return 0;
    Der san;
    const int has_san = find_san(exts.data, exts.len, &san);
    if (has_san < 0)
        return 0;
    if (has_san > 0)
        return match_san(san, host, addr, addr_len) == 1 ? 1 : 0;
    // Only a certificate without subjectAltName is named by its subject, and only with a DNS name.
    if (addr_len != 0)
        return 0;
    R_CERT_INFO_TYPED subject = {0, 0, nullptr};
    if (R_CERT_get_info(cert, R_CERT_INFO_SUBJECT, &subject) != 0)
        return 0;
    return match_cn(subject.data, subject.len, host) == 1 ? 1 : 0;
}

}  // extern "C"
