/*
 * Name constraints: the permitted subtrees narrow from the anchor down (an
 * empty intersection means nothing of that type is permitted, which is not
 * the same as no constraint), the excluded subtrees accumulate, and every
 * subjectAltName entry, every emailAddress of the subject and the subject
 * name itself are checked against them. Host and domain parts compare
 * without regard to ASCII case, names compare by length (an embedded NUL
 * is an ordinary octet), and directory names compare RDN by RDN.
 */
#include "source/common/verify/stat_name_constraints.h"

#include "r_error.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_cert_view.h"

#include <array>
#include <new>
#include <vector>

namespace r_vfy {
namespace {

using r_der::Cursor;
using r_der::Elem;

// GeneralName has the context tags 0 to 8, and the tag serves directly as the index into the
// per-type arrays. read_general_name refuses larger tags, which keeps those accesses in range.
constexpr int kTypes = 9;
// Address lengths in octets. A constraint is twice as long, address followed by mask.
constexpr size_t kIpv4 = 4, kIpv6 = 16;
constexpr unsigned char kOidCommonName[] = {0x55, 0x04, 0x03}; /* 2.5.4.3 */
constexpr uint32_t kTagPrintableString = 19, kTagIa5String = 22;
// Longest host name in text form that DNS permits.
constexpr size_t kMaxHostName = 253;

// Folds ASCII letters only and does not depend on the locale, so octets above 0x7f and embedded
// NULs pass through unchanged.
std::string lower(const std::string &s)
{
    std::string out(s);
    for (char &ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// The size test comes first because the subtraction would wrap around for a suffix longer than s.
bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* ---- directory names ---------------------------------------------------- */

struct Attr {
    std::string oid;
    // 0xffffffff marks a value that is not a primitive universal type. Then value holds the whole
    // element with its header, otherwise the content only.
    uint32_t tag = 0;
    std::string value;
};
using Rdns = std::vector<std::vector<Attr>>;

// Strict reading of a Name into attributes: trailing octets, an empty RDN or extra elements in an
// attribute are all bad data. Results are appended to out, which may be partly filled after a
// failure.
int parse_name(const std::string &der, Rdns *out)
{
    Elem seq;
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    if (r_der::read(p, der.size(), &seq) != R_ERROR_NONE || seq.total() != der.size() ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem set;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSet, &set) != R_ERROR_NONE || set.len == 0)
            return R_ERROR_BAD_DATA;
        std::vector<Attr> rdn;
        Cursor sc(set);
        while (!sc.done()) {
            Elem atv, o, v;
            if (sc.expect(r_der::kUniversal, true, r_der::kTagSequence, &atv) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            Cursor ac(atv);
            if (ac.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE ||
                ac.next(&v) != R_ERROR_NONE || !ac.done())
                return R_ERROR_BAD_DATA;
            Attr a;
            a.oid.assign(reinterpret_cast<const char *>(o.body), o.len);
            // Without the marker a context-tagged value could share a number with a string type
            // and be taken for text, for instance by cn_is_host_name.
            a.tag = v.cls == r_der::kUniversal && !v.constructed ? v.tag : 0xffffffffu;
            a.value.assign(reinterpret_cast<const char *>(v.start), v.total());
            if (a.tag != 0xffffffffu)
                a.value.assign(reinterpret_cast<const char *>(v.body), v.len);
            rdn.push_back(std::move(a));
        }
        out->push_back(std::move(rdn));
    }
    return R_ERROR_NONE;
}

/* The RDN SET elements of a Name DER. */
int rdn_spans(const std::string &der, std::vector<std::pair<const unsigned char *, size_t>> *out)
{
    Elem seq;
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    if (r_der::read(p, der.size(), &seq) != R_ERROR_NONE || seq.total() != der.size() ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem set;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSet, &set) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // The span points into der and includes the SET header, so der must outlive the list and
        // the spans can be joined again unchanged.
        out->emplace_back(set.start, set.total());
    }
    return R_ERROR_NONE;
}

/* name lies within the subtree of base when base's RDNs are name's first
 * RDNs, compared as distinguished names compare (case, spaces and string
 * types of text values aside). */
int dirname_within(const std::string &base, const std::string &name, bool *match)
{
    // Only the RDN boundaries are needed here, since the comparison itself is left to the
    // certificate library.
    std::vector<std::pair<const unsigned char *, size_t>> b, x;
    int st = rdn_spans(base, &b);
    if (st == R_ERROR_NONE)
        st = rdn_spans(name, &x);
    if (st != R_ERROR_NONE)
        return st;
    *match = false;
    // A base with more RDNs than the name cannot be a prefix of it. The test also keeps the index
    // into x in range below.
    if (b.size() > x.size())
        return R_ERROR_NONE;
    r_bytes_vec body;
    // Takes as many leading RDNs from the name as the base has. With a base of two RDNs and a name
    // of four, the first two are joined and compared.
    for (size_t i = 0; i < b.size(); ++i)
        body.insert(body.end(), x[i].first, x[i].first + x[i].second);
    r_bytes_vec prefix;
    // The comparison expects a complete Name, so the joined RDNs get a SEQUENCE header of their
    // own.
    r_der::put_header(prefix, 0x30, body.size());
    prefix.insert(prefix.end(), body.begin(), body.end());
    *match = r_cert_name_der_equal(reinterpret_cast<const unsigned char *>(base.data()), base.size(), prefix.data(),
                                   prefix.size()) == 1;
    return R_ERROR_NONE;
}

/* ---- host-like names ----------------------------------------------------- */

bool dns_within(const std::string &c, const std::string &x)
{
    const std::string cl = lower(c), xl = lower(x);
    // An empty constraint covers every host name.
    if (cl.empty())
        return true;
    // The dot is put in front so that only whole labels match: constraint b.test covers b.test and
    // a.b.test but not ab.test.
    return xl == cl || ends_with(xl, "." + cl);
}

/* A wildcard dNSName "*.D" stands for every name one label below D: it
 * meets an excluded subtree when one of those names lies in it. */
bool dns_wildcard_meets(const std::string &c, const std::string &x)
{
    // The shortest wildcard is an asterisk, a dot and one character. Other names are left to the
    // plain comparison.
    if (x.size() < 3 || x[0] != '*' || x[1] != '.')
        return false;
    const std::string base = lower(x.substr(2)), cl = lower(c);
    // If the constraint covers D itself it covers all names below D as well, so the wildcard meets
    // it.
    if (dns_within(cl, base))
        return true;
    // Otherwise the constraint must lie below D to be touched at all; the dot again keeps the
    // match on a label boundary.
    if (!ends_with(cl, "." + base))
        return false;
    // Exactly one label may stand in front of D. For *.b.test the constraint a.b.test leaves the
    // label a and is met; x.a.b.test leaves x.a, which no single label can stand for.
    const std::string label = cl.substr(0, cl.size() - base.size() - 1);
    return !label.empty() && label.find('.') == std::string::npos;
}

// Reads the mask from the highest bit of the first octet on and refuses a one after a zero: ff f0
// passes, ff 0f does not. Masks of all zeros or all ones pass.
bool contiguous_mask(const std::string &mask)
{
    bool zero_seen = false;
    for (char ch : mask)
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = ((static_cast<unsigned char>(ch) >> bit) & 1) != 0;
            if (one && zero_seen)
                return false;
            zero_seen = zero_seen || !one;
        }
    return true;
}

/* Forms a constraint base must have: a dNSName is a host name (no leading
 * dot, no empty label), an iPAddress an address with a CIDR mask. */
bool constraint_well_formed(int type, const std::string &c)
{
    // The empty test comes first since back() needs at least one character. An empty base is well
    // formed and means every name.
    if (type == R_VFY_GN_DNS)
        return c.empty() || (c[0] != '.' && c.back() != '.' && c.find("..") == std::string::npos);
    // The length must be checked before the mask is cut off, as the second half is a mask only for
    // 8 or 32 octets.
    if (type == R_VFY_GN_IP)
        return (c.size() == 2 * kIpv4 || c.size() == 2 * kIpv6) && contiguous_mask(c.substr(c.size() / 2));
    // The remaining types have no form check at this point.
    return true;
}

/* Forms a name must have to be compared with a constraint of its type. */
bool name_well_formed(int type, const std::string &x)
{
    switch (type) {
    // Unlike a constraint, a name may not be empty.
    case R_VFY_GN_DNS: return !x.empty() && x[0] != '.' && x.back() != '.' && x.find("..") == std::string::npos;
    // A name is a single address, so there is no mask part.
    case R_VFY_GN_IP: return x.size() == kIpv4 || x.size() == kIpv6;
    case R_VFY_GN_RFC822: {
        const size_t at = x.find('@');
        // Needs exactly one separator with text on both sides. rfc822_within splits at the last
        // one, which is thereby also the first.
        return at != std::string::npos && at > 0 && at + 1 < x.size() && x.find('@', at + 1) == std::string::npos;
    }
    default: return true;
    }
}

// A constraint takes one of three forms: a full mailbox, a domain with a leading dot, or a host. x
// is a mailbox when names are checked, but may have any of these forms when combine() compares two
// subtrees.
bool rfc822_within(const std::string &c, const std::string &x)
{
    const size_t xat = x.rfind('@');
    const size_t cat = c.rfind('@');
    if (cat != std::string::npos) {
        // A whole host or domain is wider than a single mailbox and cannot lie within it.
        if (xat == std::string::npos)
            return false;
        // The local part compares exactly, the host part without regard to case.
        return x.compare(0, xat, c, 0, cat) == 0 && xat == cat && lower(x.substr(xat + 1)) == lower(c.substr(cat + 1));
    }
    const std::string host = lower(xat == std::string::npos ? x : x.substr(xat + 1));
    const std::string cl = lower(c);
    // The leading dot means hosts below the domain: .b.test covers mailboxes at a.b.test but not
    // those at b.test itself.
    if (!cl.empty() && cl[0] == '.')
        return ends_with(host, cl) || (xat == std::string::npos && host == cl);
    /* A domain constraint: mailboxes at that host (a bare domain in a
     * subtree counts as the same domain). */
    return host == cl && (xat != std::string::npos || x.empty() || x[0] != '.');
}

// Returns -1 for anything that is not a hexadecimal digit, which uri_host treats as a broken
// escape.
int hexval(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* The host of a URI: after "//" and any userinfo, up to ":" or "/",
 * percent escapes decoded; false when there is none. */
bool uri_host(const std::string &uri, std::string *host)
{
    // Without the double slash there is no authority part and hence no host.
    size_t p = uri.find("//");
    if (p == std::string::npos)
        return false;
    p += 2;
    // The authority ends at the first slash, question mark or hash sign, or at the end of the
    // string. All later searches are held within this limit, so such characters in the path have
    // no effect.
    size_t end = uri.find_first_of("/?#", p);
    if (end == std::string::npos)
        end = uri.size();
    // Takes the last at sign before the end, so one inside the userinfo does not cut the host
    // short.
    size_t at = uri.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= p && at < end)
        p = at + 1;
    size_t colon = uri.find(':', p);
    if (colon != std::string::npos && colon < end)
        end = colon;
    std::string out;
    // Escapes are decoded only after the parts have been separated, so an escaped slash, colon or
    // at sign stays part of the host and cannot move its limits.
    for (size_t i = p; i < end; ++i) {
        if (uri[i] != '%') {
            out.push_back(uri[i]);
            continue;
        }
        // Both digits must lie before the end of the host, not merely before the end of the
        // string.
        if (i + 2 >= end)
            return false;
        int hi = hexval(uri[i + 1]), lo = hexval(uri[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        // For the escape 41 the digits give 4 * 16 + 1 = 65, the letter A. The lowering at the end
        // then applies to decoded letters too.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // An empty host counts as none, and *host is left untouched on every failure.
    if (out.empty())
        return false;
    *host = lower(out);
    return true;
}

bool uri_within(const std::string &c, const std::string &x, bool x_is_subtree)
{
    std::string host;
    // A subtree from another constraint is already a bare host or domain, while a name is a full
    // URI from which the host must be taken first.
    if (x_is_subtree)
        host = lower(x);
    else if (!uri_host(x, &host))
        return false;
    const std::string cl = lower(c);
    if (!cl.empty() && cl[0] == '.')
        return host.size() > cl.size() && ends_with(host, cl);
    return host == cl;
}

// c is an address with its mask. x is a plain address when names are checked and an address with
// mask when combine() compares two subtrees.
bool ip_within(const std::string &c, const std::string &x)
{
    // Identical subtrees contain each other, so combine() keeps one of them.
    if (c == x)
        return true;
    const size_t half = c.size() / 2;
    if (c.size() != 2 * kIpv4 && c.size() != 2 * kIpv6)
        return false;
    const bool x_range = x.size() == c.size();
    // This also separates the families: an IPv4 name never matches an IPv6 constraint, nor the
    // reverse.
    if (x.size() != half && !x_range)
        return false;
    for (size_t i = 0; i < half; ++i) {
        const auto m = static_cast<unsigned char>(c[half + i]);
        // Only the bits under the mask count. With mask octet f0 and address octet 20 (hex), 2f is
        // inside and 30 is outside.
        if ((static_cast<unsigned char>(x[i]) & m) != (static_cast<unsigned char>(c[i]) & m))
            return false;
        // A range lies inside only if it fixes at least the bits that c fixes: a 24-bit prefix can
        // lie within a 16-bit one, not the other way round.
        if (x_range && (static_cast<unsigned char>(x[half + i]) & m) != m)
            return false;
    }
    return true;
}

// Dispatches by GeneralName type. x_is_subtree changes the result for URIs only, as the other
// comparisons tell the two forms apart themselves or treat them alike.
int within(int type, const std::string &c, const std::string &x, bool x_is_subtree, bool *match)
{
    *match = false;
    switch (type) {
    case R_VFY_GN_RFC822: *match = rfc822_within(c, x); return R_ERROR_NONE;
    case R_VFY_GN_DNS: *match = dns_within(c, x); return R_ERROR_NONE;
    case R_VFY_GN_DIRNAME: return dirname_within(c, x, match);
    case R_VFY_GN_URI: *match = uri_within(c, x, x_is_subtree); return R_ERROR_NONE;
    case R_VFY_GN_IP: *match = ip_within(c, x); return R_ERROR_NONE;
    // Callers must handle this code: combine() keeps both subtrees, and check_name() turns such
    // types away before it gets here.
    default: return R_ERROR_NOT_IMPLEMENTED;
    }
}

/* ---- GeneralName lists --------------------------------------------------- */

using Names = std::array<std::vector<std::string>, kTypes>;

// Appends one entry under its tag. On success the new value is the last of its list, which
// read_constraints relies on.
int read_general_name(const Elem &e, Names *out)
{
    // Also guards the index into out further down.
    if (e.cls != r_der::kContext || e.tag >= kTypes)
        return R_ERROR_BAD_DATA;
    // These four types are structures and must be constructed; the others are implicitly tagged
    // strings, addresses or identifiers and must be primitive.
    const bool want_constructed = e.tag == 0 || e.tag == 3 || e.tag == 4 || e.tag == 5;
    if (e.constructed != want_constructed)
        return R_ERROR_BAD_DATA;
    // Keeps the content without the context tag and length, so names and constraints of one type
    // compare directly.
    std::string v(reinterpret_cast<const char *>(e.body), e.len);
    // A directory name is tagged explicitly, so the content is a complete Name with its own
    // SEQUENCE header, the form parse_name and dirname_within expect. Exactly one such SEQUENCE
    // must be inside.
    if (e.tag == R_VFY_GN_DIRNAME) {
        Cursor c(e);
        Elem name;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &name) != R_ERROR_NONE || !c.done())
            return R_ERROR_BAD_DATA;
    }
    (*out)[e.tag].push_back(std::move(v));
    return R_ERROR_NONE;
}

int read_san(const CertView &v, Names *out)
{
    const Extension *x = v.find(oid::kSubjectAltName);
    // An absent extension is not an error; out simply gains nothing.
    if (x == nullptr)
        return R_ERROR_NONE;
    Elem seq;
    if (r_der::read(x->value.p, x->value.n, &seq) != R_ERROR_NONE || seq.total() != x->value.n ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem e;
        int st = c.next(&e);
        if (st == R_ERROR_NONE)
            st = read_general_name(e, out);
        // Whatever went wrong within the list is reported as bad data.
        if (st != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    return R_ERROR_NONE;
}

/* Subtrees of a nameConstraints extension: [0] permitted, [1] excluded. */
int read_constraints(const CertView &v, bool *present, Names *permitted, Names *excluded)
{
    *present = false;
    const Extension *x = v.find(oid::kNameConstraints);
    if (x == nullptr)
        return R_ERROR_NONE;
    *present = true;
    Elem seq;
    if (r_der::read(x->value.p, x->value.n, &seq) != R_ERROR_NONE || seq.total() != x->value.n ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    /* at least one of the two parts */
    if (seq.len == 0)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    // The lowest tag still allowed. It enforces the order permitted before excluded and refuses a
    // repeated part: after tag 0 it is 1, after tag 1 it is 2, which no valid part reaches.
    uint32_t next_tag = 0;
    while (!c.done()) {
        Elem part;
        // A part that is present must hold at least one subtree, hence the length test.
        if (c.next(&part) != R_ERROR_NONE || part.cls != r_der::kContext || !part.constructed || part.tag > 1 ||
            part.tag < next_tag || part.len == 0)
            return R_ERROR_BAD_DATA;
        next_tag = part.tag + 1;
        Names *into = part.tag == 0 ? permitted : excluded;
        Cursor pc(part);
        while (!pc.done()) {
            Elem sub, base;
            if (pc.expect(r_der::kUniversal, true, r_der::kTagSequence, &sub) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            Cursor sc(sub);
            // The order of the three tests matters: read_general_name bounds the tag and appends
            // the base, and only then may the list be indexed and its last element be checked.
            if (sc.next(&base) != R_ERROR_NONE || read_general_name(base, into) != R_ERROR_NONE ||
                !constraint_well_formed(static_cast<int>(base.tag), (*into)[base.tag].back()))
                return R_ERROR_BAD_DATA;
            /* minimum and maximum are read and not used */
            while (!sc.done()) {
                Elem skip;
                if (sc.next(&skip) != R_ERROR_NONE || skip.cls != r_der::kContext || skip.tag > 1)
                    return R_ERROR_BAD_DATA;
            }
        }
    }
    return R_ERROR_NONE;
}

/* ---- the run ----------------------------------------------------------- */

class Run {
public:
    // The result is borrowed, not owned. It must be non-null, outlive the run and be reset
    // beforehand, because the comparison counter lives in it.
    explicit Run(NameConstraintsResult *out) : out_(out) {}
    int go(R_CERT *const *certs, size_t n);

private:
    /* Counts one comparison; false once the bound is crossed. */
    bool count()
    {
        // The counter covers the whole run, over all certificates and types. The comparison that
        // reaches the bound is still made; the next one is refused.
        return ++out_->comparisons <= R_VFY_NC_MAX_COMPARISONS;
    }
    int check_name(int type, const std::string &x, bool *ok);
    int combine(const Names &perm, const Names &excl, bool *capped);

    NameConstraintsResult *out_;
    // Set once a type first gets a permitted subtree and never cleared, so a list that has become
    // empty still counts as a constraint.
    std::array<bool, kTypes> constrained_{};
    Names permitted_;
    Names excluded_;
};

// *ok carries the verdict on the name, the return value only operational errors. A name is
// accepted if one permitted subtree holds it, where the type is constrained, and no excluded one
// touches it.
int Run::check_name(int type, const std::string &x, bool *ok)
{
    *ok = true;
    // Types without any constraint are accepted before their form is looked at, so a malformed
    // name matters only where it would have to be compared.
    if (!constrained_[type] && excluded_[type].empty())
        return R_ERROR_NONE;
    // A constraint exists for a type that cannot be compared, so the run stops with an error
    // instead of accepting the name.
    if (type == R_VFY_GN_OTHER || type == R_VFY_GN_X400 || type == R_VFY_GN_EDI || type == R_VFY_GN_RID)
        return R_ERROR_NOT_IMPLEMENTED;
    if (!name_well_formed(type, x)) {
        *ok = false;
        return R_ERROR_NONE;
    }
    if (constrained_[type]) {
        bool hit = false;
        for (const std::string &c : permitted_[type]) {
            // Running out of comparisons refuses the name; the search is not treated as finished.
            if (!count()) {
                *ok = false;
                return R_ERROR_NONE;
            }
            int st = within(type, c, x, false, &hit);
            if (st != R_ERROR_NONE)
                return st;
            if (hit)
                break;
        }
        // An empty permitted list ends up here as well, because the loop never ran and hit is
        // still false.
        if (!hit) {
            *ok = false;
            return R_ERROR_NONE;
        }
    }
    for (const std::string &c : excluded_[type]) {
        bool hit = false;
        if (!count()) {
            *ok = false;
            return R_ERROR_NONE;
        }
        int st = within(type, c, x, false, &hit);
        if (st != R_ERROR_NONE)
            return st;
        // The plain test treats a wildcard as literal text and finds only subtrees that hold D or
        // a parent of it. The second test adds subtrees one label below D, which the wildcard
        // could stand for.
        if (hit || (type == R_VFY_GN_DNS && dns_wildcard_meets(c, x))) {
            *ok = false;
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NONE;
}

// Folds the constraints of one certificate into the state of the run. When *capped comes back true
// some types may already be updated and others not, so the run must end there.
int Run::combine(const Names &perm, const Names &excl, bool *capped)
{
    *capped = false;
    for (int t = 0; t < kTypes; ++t) {
        if (!perm[t].empty()) {
            // The first permitted list for a type is taken over whole, as there is nothing yet to
            // intersect it with.
            if (!constrained_[t]) {
                constrained_[t] = true;
                permitted_[t] = perm[t];
            } else {
                /* The intersection: of two nested subtrees the narrower
                 * stays; disjoint ones leave nothing. */
                std::vector<std::string> kept;
                // Every new subtree is paired with every one in force, since each pair may
                // contribute its own intersection.
                for (const std::string &s : perm[t])
                    for (const std::string &p : permitted_[t]) {
                        if (!count()) {
                            *capped = true;
                            return R_ERROR_NONE;
                        }
                        bool in = false, out = false;
                        int st = within(t, p, s, true, &in);
                        // The reverse direction is tried only when the first found no containment.
                        // The pair counts as one comparison even if both are made.
                        if (st == R_ERROR_NONE && !in)
                            st = within(t, s, p, true, &out);
                        if (st == R_ERROR_NOT_IMPLEMENTED) {
                            /* Unsupported types keep both: a name of that
                             * type is refused when it is checked. */
                            kept.push_back(s);
                            kept.push_back(p);
                            continue;
                        }
                        if (st != R_ERROR_NONE)
                            return st;
                        // With b.test in force and a.b.test new, the new one lies inside and is
                        // kept. The other way round, the one already in force is kept, so a CA
                        // cannot widen what its issuer allowed.
                        const std::string *narrow = in ? &s : out ? &p : nullptr;
                        if (narrow == nullptr)
                            continue;
                        // Several pairs can yield the same subtree; dropping repeats keeps the
                        // list, and with it the number of later comparisons, small.
                        bool dup = false;
                        for (const std::string &k : kept)
                            dup = dup || k == *narrow;
                        if (!dup)
                            kept.push_back(*narrow);
                    }
                // Replaces the list only after all pairs are done, because the loops above still
                // read the old one. kept may be empty here, and then no name of this type passes
                // any more.
                permitted_[t].swap(kept);
            }
        }
        // Exclusions are only ever added, never removed, and identical ones are stored once.
        for (const std::string &e : excl[t]) {
            bool dup = false;
            for (const std::string &k : excluded_[t])
                dup = dup || k == e;
            if (!dup)
                excluded_[t].push_back(e);
        }
    }
    return R_ERROR_NONE;
}

int Run::go(R_CERT *const *certs, size_t n)
{
    // A violation is a verdict: status and index go into the result while the call itself
    // succeeds.
    auto fail = [this](size_t i) {
        out_->status = R_VFY_STATUS_NAME_CONSTRAINTS;
        out_->index = static_cast<int>(i);
        return R_ERROR_NONE;
    };
    {
        // The anchor is the last certificate. It contributes its constraints, but its own names
        // are not checked.
        CertView anchor;
        int st = anchor.load(certs[n - 1]);
        bool present = false;
        Names perm, excl;
        if (st == R_ERROR_NONE)
            st = read_constraints(anchor, &present, &perm, &excl);
        if (st != R_ERROR_NONE)
            return st;
        bool capped = false;
        if ((st = combine(perm, excl, &capped)) != R_ERROR_NONE)
            return st;
        if (capped)
            return fail(n - 1);
    }
    // Walks from the certificate below the anchor to the leaf. The decrement inside the condition
    // lets the unsigned counter reach index 0 and stop: for n = 3 the body sees 1, then 0.
    for (size_t k = n - 1; k-- > 0;) {
        const size_t i = k;
        CertView v;
        int st = v.load(certs[i]);
        if (st != R_ERROR_NONE)
            return st;
        // Self-issued intermediates are exempt from the name check, but their constraints are
        // still taken up below. The leaf is checked even when it is self-issued.
        if (i == 0 || !v.self_issued()) {
            Names names;
            if ((st = read_san(v, &names)) != R_ERROR_NONE)
                return st;
            /* The subject: every emailAddress attribute and the name. */
            if (!v.subject_empty()) {
                Rdns rdns;
                if ((st = parse_name(v.subject().str(), &rdns)) != R_ERROR_NONE)
                    return st;
                const std::string email(reinterpret_cast<const char *>(oid::kEmailAddress), sizeof oid::kEmailAddress);
                const std::string cn(reinterpret_cast<const char *>(kOidCommonName), sizeof kOidCommonName);
                /* Callers that still name a leaf without subjectAltName by
                 * its common names would take those that read as host
                 * names, so those are held to the dNSName constraints as
                 * well. */
                const bool cn_names_host = i == 0 && v.find(oid::kSubjectAltName) == nullptr;
                for (const auto &rdn : rdns)
                    for (const Attr &a : rdn) {
                        // Addresses from the subject join those of the subjectAltName, so they
                        // undergo the same form check and comparisons.
                        if (a.oid == email)
                            names[R_VFY_GN_RFC822].push_back(a.value);
                        if (cn_names_host && a.oid == cn && cn_is_host_name(a.tag, a.value))
                            names[R_VFY_GN_DNS].push_back(a.value);
                    }
                // The whole subject is checked as a directory name, in the same DER form that a
                // constraint of this type has.
                names[R_VFY_GN_DIRNAME].push_back(v.subject().str());
            }
            for (int t = 0; t < kTypes; ++t)
                for (const std::string &x : names[t]) {
                    bool ok = true;
                    // An error ends the run with its code, whereas a refused name below ends it
                    // with a verdict naming this certificate.
                    if ((st = check_name(t, x, &ok)) != R_ERROR_NONE)
                        return st;
                    if (!ok)
                        return fail(i);
                }
        }
        // Comes after the name check because a certificate's constraints bind those below it, not
        // itself. The leaf has none below it, so its extension is not read.
        if (i > 0) {
            bool present = false, capped = false;
            Names perm, excl;
            if ((st = read_constraints(v, &present, &perm, &excl)) != R_ERROR_NONE)
                return st;
            if (present && (st = combine(perm, excl, &capped)) != R_ERROR_NONE)
                return st;
            if (capped)
                return fail(i);
        }
    }
    return R_ERROR_NONE;
}

}  // namespace

int name_constraints_process(R_CERT *const *certs, size_t n, NameConstraintsResult *out)
{
    if (certs == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = NameConstraintsResult{};
    // A single certificate has nothing below it to constrain, so the freshly reset result stands.
    if (n < 2)
        return R_ERROR_NONE;
    // The run builds many strings and vectors; an allocation failure in any of them becomes an
    // error code here instead of leaving the function as an exception.
    try {
        Run run(out);
        return run.go(certs, n);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

bool cn_is_host_name(uint32_t tag, const std::string &value)
{
    // Only these three string types are read octet by octet as text. The marker parse_name gives
    // to other kinds of value fails here too.
    if (tag != r_der::kTagUtf8String && tag != kTagPrintableString && tag != kTagIa5String)
        return false;
    if (value.empty() || value.size() > kMaxHostName)
        return false;
    // Spaces, NULs and non-ASCII octets rule a value out, so a personal or company name with a
    // space is not held to host constraints. The asterisk is allowed so that wildcard names are
    // checked as well.
    for (char ch : value) {
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum && ch != '-' && ch != '_' && ch != '.' && ch != '*')
            return false;
    }
    return true;
}

// Compares one name with one constraint outside a run: nothing is counted and neither argument is
// checked for its form, which the caller has to do if it matters.
int name_constraint_match(int type, const std::string &c, const std::string &name, bool *match)
{
    if (match == nullptr)
        return R_ERROR_NULL_ARG;
    return within(type, c, name, false, match);
}

}  // namespace r_vfy
