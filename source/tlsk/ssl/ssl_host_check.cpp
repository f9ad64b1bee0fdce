// The host name check of a peer's leaf certificate. The certificate's names
// come from outside: every element is read with its length checked against
// what encloses it, and a name that cannot be read matches nothing.

#include "source/tlsk/ssl/ssl_host_check.h"

#include <arpa/inet.h>

#include <cstring>

#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_int.h"

namespace {

using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

constexpr uint32_t kSanDns = 2;              /* [2] IMPLICIT IA5String */
constexpr uint32_t kSanIp = 7;               /* [7] IMPLICIT OCTET STRING */
constexpr unsigned int kSubjectAltName = 17; /* 2.5.29.17 */
constexpr size_t kIpv4Len = 4;
constexpr size_t kIpv6Len = 16;
constexpr size_t kMinWildcardLabels = 3; /* "*.example.com": never "*.com" */

unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A DNS name of a certificate names a host only in the preferred name syntax (letters, digits, hyphens and the
// dots between labels), a wildcard label aside: an underscore, a space or any other byte does not make a host name.
bool preferred_name_syntax(const unsigned char *name, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = lower(name[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '*'))
            return false;
    }
    return true;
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

// 1 when a GeneralNames entry (the extnValue content of subjectAltName) names the host, 0 when none does, -1
// when malformed.
int match_san(const unsigned char *value, size_t len, const char *host, const unsigned char *addr, size_t addr_len)
{
    Elem names;
    if (r_der::read(value, len, &names) != R_ERROR_NONE || !names.is(kUniversal, true, r_der::kTagSequence) ||
        names.total() != len)
        return -1;
    int found = 0;
    for (Cursor c(names); !c.done();) {
        Elem gn;
        if (c.next(&gn) != R_ERROR_NONE)
            return -1;
        if (addr_len == 0 && gn.is(kContext, false, kSanDns) && ssl_host_dns_match(gn.body, gn.len, host))
            found = 1;
        if (addr_len != 0 && gn.is(kContext, false, kSanIp) && gn.len == addr_len &&
            std::memcmp(gn.body, addr, addr_len) == 0)
            found = 1;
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
    if (len == 0 || hlen == 0 || !preferred_name_syntax(pattern, len))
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
    // Only subjectAltName names the host: a subject's common name never does, with or without subjectAltName, so
    // a leaf without that extension names no host.
    VfyExt san;
    if (r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(kSubjectAltName), 3, &san) != R_ERROR_NONE || !san.present)
        return 0;
    return match_san(san.value, san.len, host, addr, addr_len) == 1 ? 1 : 0;
}

}  // extern "C"
