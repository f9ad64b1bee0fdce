// The print method (kind 9) of certificates and requests: the text dump
// (format 4096) with its extension and GeneralName printers, and the C
// source export (formats 4097 to 4100).
//
// Every string taken from a certificate is written by its length and with
// control characters escaped: the text goes to terminals and into C
// comments, so a field can neither end a comment nor drive a terminal.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace r_cert_item;
using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

namespace {

// print() takes 4096 as the text dump and the closed range 4097 to 4100 as C source. The range
// test there relies on these four values staying consecutive; a new C format outside them would be
// refused before print_c sees it.
constexpr int kFormatText = R_CERT_FORMAT_TEXT;
constexpr int kFormatCFunction = 4097;
constexpr int kFormatCArrays = 4098;
constexpr int kFormatCArray = 4099;
constexpr int kFormatCBytes = 4100;
// The limit counts a terminating NUL, as a C string buffer would: a subject or issuer of 511
// characters is shown whole, one of 512 is cut to 511 and marked. See print_name_line.
constexpr size_t kNameBuffer = 512;
// Sizes the buffer given to R_CERT_NAME_to_text in print_name_der, and again, less one, the number
// of value octets its fallback shows for an attribute.
constexpr size_t kValueNameBuffer = 400; /* Names inside extension values */
constexpr size_t kDirValueBuffer = 512;  /* one value of a directoryName */
// PrintableString's universal tag number in ASN.1. The fallback in print_name_der accepts no other
// value type.
constexpr uint32_t kTagPrintable = 19;
// Requests use a shorter limit than certificates: 255 characters of subject, cut without a marker.
constexpr size_t kReqNameBuffer = 256;
constexpr size_t kHexPerLine = 16;
// The one code these printers return for DER that does not have the expected shape. Channel
// failures are kept apart from it, in Out::status.
constexpr int kBad = R_ERROR_BAD_DATA;

/* Output to a channel; the first failing write is kept. */
struct Out {
    // Borrowed: Out has no destructor and never frees the channel, so the caller keeps ownership
    // and must keep it open while the Out is in use.
    R_BIO *bio;
    // Once this is set, raw() does nothing more. That is why the printers can write line after
    // line without checking; whoever holds the Out has to look at status at the end, or a failed
    // write would be reported as success.
    int status = R_ERROR_NONE;
    void raw(const char *p, size_t n)
    {
        // The length goes to R_BIO_write as an int, so it is handed over in pieces of at most 4096
        // octets. A short write is not an error: with 5000 octets of which the first call takes
        // 3000, the loop goes on with the remaining 2000. A result of zero or less ends the output
        // for good, which also keeps the loop from spinning on a channel that accepts nothing.
        while (status == R_ERROR_NONE && n > 0) {
            const int chunk = n > 4096 ? 4096 : static_cast<int>(n);
            const int w = R_BIO_write(bio, p, chunk);
            if (w <= 0) {
                status = R_ERROR_IO;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void str(const std::string &s)
    {
        raw(s.data(), s.size());
    }
    void lit(const char *s)
    {
        raw(s, std::strlen(s));
    }
    void spaces(size_t n)
    {
        str(std::string(n, ' '));
    }
};

/* Text from outside: printable ASCII and UTF-8 octets pass; control
 * characters become \xNN; "*" before "/" is written "*\/" so that no text
 * ends a C comment. */
std::string safe(const unsigned char *p, size_t n)
{
    // Works on octets, not characters: anything from 0x80 up is passed through unchanged, so
    // multi-octet UTF-8 survives. A line feed becomes the four characters \x0a, which keeps a
    // field from starting a line of its own in the dump.
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else if (c == '/' && !out.empty() && out.back() == '*') {
            out += "\\/";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string safe(const std::string &s)
{
    return safe(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

/* Octets as "xx:" each. */
std::string hex_text(const unsigned char *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(3 * n);
    // The colon follows the last octet too: 0a ff gives "0a:ff:". hex_dump depends on this, since
    // it builds its lines one octet at a time.
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0xf];
        s += ':';
    }
    return s;
}

void hex_dump(Out &o, const unsigned char *p, size_t n, size_t indent, bool one_line = false)
{
    std::string line;
    // The indent is added when the first octet of a line arrives, and a full line is written at
    // once. For 20 octets and indent 8 that gives a line of 16 and a line of 4, both indented.
    // With 32 octets nothing is left over, so no blank line follows. With one_line set, everything
    // stays on a single line however long it is.
    for (size_t i = 0; i < n; ++i) {
        if (line.empty())
            line.assign(indent, ' ');
        line += hex_text(p + i, 1);
        if (!one_line && (i + 1) % kHexPerLine == 0) {
            o.str(line + "\n");
            line.clear();
        }
    }
    if (!line.empty())
        o.str(line + "\n");
    else if (n == 0)
        o.lit("\n");
}

std::string dotted(const unsigned char *oid, size_t n)
{
    // An identifier that cannot be written in dotted form, or not within this buffer, comes back
    // as an empty string. Callers that must show something test for that and fall back to
    // hex_text.
    char buf[256];
    if (r_oid_to_dotted(oid, static_cast<unsigned int>(n), sizeof buf, buf) != R_ERROR_NONE)
        return std::string();
    return buf;
}

/* ---- signature algorithm names -------------------------------------------- */
struct AlgName {
    int32_t alg;
    const char *name;
};
// One table serves the text dumps and r_cert_sig_alg_name, so a change of spelling shows in both.
// The families are spelled differently ("SHA224", "SHA-224", "SHA512_224") and the strings are
// printed exactly as they stand here.
const AlgName kAlgNames[] = {
    {3, "MD2 with RSA Encryption"},
    {4, "MD5 with RSA Encryption"},
    {R_CR_ID_SHA1_RSA, "SHA1 with RSA Encryption"},
    {R_CR_ID_SHA224_RSA, "SHA224 with RSA Encryption"},
    {R_CR_ID_SHA256_RSA, "SHA256 with RSA Encryption"},
    {R_CR_ID_SHA384_RSA, "SHA384 with RSA Encryption"},
    {R_CR_ID_SHA512_RSA, "SHA512 with RSA Encryption"},
    {R_CR_ID_SHA1_DSA, "SHA1 with DSA Encryption"},
    {R_CR_ID_SHA224_DSA, "SHA224 with DSA Encryption"},
    {R_CR_ID_SHA256_DSA, "SHA256 with DSA Encryption"},
    {R_CR_ID_SHA384_DSA, "SHA384 with DSA Encryption"},
    {R_CR_ID_SHA512_DSA, "SHA512 with DSA Encryption"},
    {R_CR_ID_SHA1_ECDSA, "SHA1 with ECDSA Encryption"},
    {R_CR_ID_SHA224_ECDSA, "SHA-224 with ECDSA Encryption"},
    {R_CR_ID_SHA256_ECDSA, "SHA-256 with ECDSA Encryption"},
    {R_CR_ID_SHA384_ECDSA, "SHA-384 with ECDSA Encryption"},
    {R_CR_ID_SHA512_ECDSA, "SHA-512 with ECDSA Encryption"},
    {R_CR_ID_SHA512_224_ECDSA, "SHA-512/224 with ECDSA Encryption"},
    {R_CR_ID_SHA512_256_ECDSA, "SHA-512/256 with ECDSA Encryption"},
    {R_CR_ID_SHA1_RSA_X931, "SHA1 with X9.31 RSA Encryption"},
    {R_CR_ID_SHA224_RSA_X931, "SHA224 with X9.31 RSA Encryption"},
    {R_CR_ID_SHA256_RSA_X931, "SHA256 with X9.31 RSA Encryption"},
    {R_CR_ID_SHA384_RSA_X931, "SHA384 with X9.31 RSA Encryption"},
    {R_CR_ID_SHA512_RSA_X931, "SHA512 with X9.31 RSA Encryption"},
    {R_CR_ID_SHA1_RSA_PSS, "SHA1 with RSA PSS Encryption"},
    {R_CR_ID_SHA224_RSA_PSS, "SHA224 with RSA PSS Encryption"},
    {R_CR_ID_SHA256_RSA_PSS, "SHA256 with RSA PSS Encryption"},
    {R_CR_ID_SHA384_RSA_PSS, "SHA384 with RSA PSS Encryption"},
    {R_CR_ID_SHA512_RSA_PSS, "SHA512 with RSA PSS Encryption"},
    {R_CR_ID_SHA512_224_RSA_PSS, "SHA512_224 with RSA PSS Encryption"},
    {R_CR_ID_SHA512_256_RSA_PSS, "SHA512_256 with RSA PSS Encryption"},
};

const char *alg_name(int32_t alg)
{
    // The null result is treated differently by the callers: the certificate dump and
    // r_cert_sig_alg_name fail with R_ERROR_BAD_VALUE, while the request dump writes "UNKNOWN" and
    // goes on.
    for (const AlgName &a : kAlgNames)
        if (a.alg == alg)
            return a.name;
    return nullptr;
}

/* An INTEGER of one to four octets, two's complement. */
bool small_int(const Elem &e, int32_t *out)
{
    // Longer integers are refused, not truncated, so a caller can choose another form;
    // print_crl_number falls back to hexadecimal.
    if (!e.is(kUniversal, false, r_der::kTagInteger) || e.len == 0 || e.len > 4)
        return false;
    // Starting from all ones when the sign bit is set does the sign extension. Octets ff 7f go
    // ffffffff, ffffffff, ffffff7f, which is -129; octets 00 80 start from zero and give 128. The
    // shifts are done on an unsigned type because shifting a negative signed value was not defined
    // before C++20.
    uint32_t bits = (e.body[0] & 0x80) ? UINT32_MAX : 0;
    for (size_t i = 0; i < e.len; ++i)
        bits = (bits << 8) | e.body[i];
    *out = static_cast<int32_t>(bits);
    return true;
}

/* ---- names ------------------------------------------------------------------- */
/* One AttributeTypeAndValue: its OID and its value, a universal-class
 * element. */
bool read_attribute(Cursor &c, r_cert_attr *attr)
{
    Elem atv, oid, value;
    if (c.expect(kUniversal, true, r_der::kTagSequence, &atv) != R_ERROR_NONE)
        return false;
    Cursor a(atv);
    // Exactly two elements are accepted: the OID, which may not be empty, and one value. The
    // done() test rejects anything after the value, so trailing octets cannot go unnoticed.
    if (a.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0 ||
        a.next(&value) != R_ERROR_NONE || !a.done() || value.cls != kUniversal)
        return false;
    // The octets are copied into the attribute, so it does not depend on the DER buffer
    // afterwards. "value" holds the content alone, "element" the complete encoding with tag and
    // length.
    attr->oid.assign(oid.body, oid.body + oid.len);
    attr->tag = static_cast<int32_t>(value.tag);
    attr->value.assign(value.body, value.body + value.len);
    attr->element.assign(value.start, value.start + value.total());
    return true;
}

/* The attributes of an RDN (the content of its SET) joined by "+", each as
 * short name, "=" and the value in the reverse form's conversion, a value
 * cut to what its buffer holds; at most max_attrs attributes (0: any). */
int rdn_text(const unsigned char *p, size_t len, size_t max_attrs, std::string *out)
{
    Cursor c(p, len);
    size_t count = 0;
    // The limit is tested before an attribute is added, so with max_attrs 1 a second attribute
    // makes the whole RDN bad data instead of being dropped. Text already appended to *out stays
    // there on failure; callers discard the string in that case.
    while (!c.done()) {
        r_cert_attr attr;
        std::string one;
        if (!read_attribute(c, &attr) || (max_attrs != 0 && count == max_attrs) ||
            r_cert_attr_text(attr, R_CERT_NAME_TEXT_REVERSE, &one) != R_ERROR_NONE)
            return kBad;
        // eq is the offset just after the first "=", so the cut applies to the value and never
        // shortens the name before it. A value of 600 characters keeps 511. Without an "=", npos
        // plus one wraps to 0 and the whole text counts as value.
        const size_t eq = one.find('=') + 1;
        if (one.size() - eq >= kDirValueBuffer)
            one.resize(eq + kDirValueBuffer - 1);
        *out += (count++ == 0 ? "" : "+") + one;
    }
    // An RDN must have at least one attribute, so an empty SET is reported as bad data.
    return count == 0 ? kBad : R_ERROR_NONE;
}

/* A directoryName in DER order: RDNs joined by ", ". The content is a Name
 * SEQUENCE, or a run of SETs of one attribute each. */
int directory_text(const unsigned char *p, size_t len, std::string *out)
{
    Elem first;
    // The first element decides the form. If it is a SEQUENCE it must fill the content exactly,
    // and the walk goes inside it. Otherwise the walk starts again at p and takes the content
    // itself as the run of SETs.
    if (r_der::read(p, len, &first) != R_ERROR_NONE)
        return kBad;
    const bool sequence = first.is(kUniversal, true, r_der::kTagSequence);
    if (sequence && first.total() != len)
        return kBad;
    Cursor c = sequence ? Cursor(first) : Cursor(p, len);
    bool any = false;
    while (!c.done()) {
        Elem set;
        if (c.expect(kUniversal, true, r_der::kTagSet, &set) != R_ERROR_NONE)
            return kBad;
        if (any)
            *out += ", ";
        // Inside a SEQUENCE an RDN may have several attributes (0 means no limit); in the bare run
        // of SETs one attribute is the maximum. The result is not escaped yet: print_general_name
        // passes it through safe() when writing.
        int st = rdn_text(set.body, set.len, sequence ? 0 : 1, out);
        if (st != R_ERROR_NONE)
            return st;
        any = true;
    }
    return R_ERROR_NONE;
}

/* ---- GeneralNames ------------------------------------------------------------ */

int print_general_name(Out &o, const Elem &g, size_t n)
{
    // The printers of GeneralNames call this for each element, with n as the column of the label.
    // Elements outside the context class are refused before anything is written, while an unknown
    // tag number is noticed only after the indent has gone out.
    if (g.cls != kContext)
        return kBad;
    o.spaces(n);
    switch (g.tag) {
    case 0:
        o.lit("Other Name:\n");
        hex_dump(o, g.body, g.len, n + 4);
        return R_ERROR_NONE;
    // The string forms are tagged implicitly, so the element's content is the text itself and is
    // escaped directly.
    case 1: o.str("EMAIL: " + safe(g.body, g.len) + "\n"); return R_ERROR_NONE;
    case 2: o.str("DNS: " + safe(g.body, g.len) + "\n"); return R_ERROR_NONE;
    case 3:
        o.lit("X400 Address:\n");
        hex_dump(o, g.body, g.len, n + 4);
        return R_ERROR_NONE;
    case 4: {
        std::string text;
        // A directory that cannot be decoded does not fail the extension: its octets are dumped
        // under a marker, and the names after it are still printed. The text is built completely
        // first, so no half-decoded name appears before the marker.
        if (directory_text(g.body, g.len, &text) != R_ERROR_NONE) {
            o.lit("Directory:    MALFORMED DIRECTORY:\n");
            hex_dump(o, g.body, g.len, n + 4);
        } else {
            o.str("Directory: " + safe(text) + "\n");
        }
        return R_ERROR_NONE;
    }
    case 5:
        o.lit("EDI Party Name:\n");
        hex_dump(o, g.body, g.len, n + 4);
        return R_ERROR_NONE;
    case 6: o.str("URI: " + safe(g.body, g.len) + "\n"); return R_ERROR_NONE;
    case 7: {
        o.lit("IP Address: ");
        char buf[64];
        // Four octets are written as dotted decimal, sixteen as eight groups of four hexadecimal
        // digits without shortening zeros: 20 01 0d b8 followed by zeros starts "2001:0db8:0000:".
        // Any other length is no single address of either kind and is shown as raw octets on the
        // label's line.
        if (g.len == 4) {
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u\n", g.body[0], g.body[1], g.body[2], g.body[3]);
            o.lit(buf);
        } else if (g.len == 16) {
            std::string s;
            for (size_t i = 0; i < 16; i += 2) {
                std::snprintf(buf, sizeof buf, "%s%02x%02x", i ? ":" : "", g.body[i], g.body[i + 1]);
                s += buf;
            }
            o.str(s + "\n");
        } else {
            hex_dump(o, g.body, g.len, 0, true);
        }
        return R_ERROR_NONE;
    }
    case 8:
        o.lit("OID: ");
        hex_dump(o, g.body, g.len, 0, true);
        return R_ERROR_NONE;
    default: return kBad;
    }
}

int print_general_names(Out &o, const unsigned char *p, size_t len, size_t n)
{
    // Takes the content of the SEQUENCE, without its header, so that implicitly tagged lists such
    // as the issuer in an authority key identifier can be printed by the same loop. An empty list
    // prints nothing and succeeds; after a failure, the names before it have already been written.
    Cursor c(p, len);
    while (!c.done()) {
        Elem g;
        if (c.next(&g) != R_ERROR_NONE)
            return kBad;
        int st = print_general_name(o, g, n);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

/* A Name inside a value, in the reverse text form. When that cannot be
 * made (or does not fit its buffer) the RDNs are walked directly and every
 * PrintableString attribute is written as dotted OID and value, joined by
 * "+"; a value of another type ends the walk with bad data. */
/* What the extension printers need of the object whose extensions they
 * print: a certificate context and a memory object for names. */
struct NameEnv {
    R_CERT_CTX *ctx;
    R_MEM *mem;
};

int print_name_der(Out &o, const NameEnv &env, const unsigned char *der, size_t len, size_t indent)
{
    // Two attempts: the library's own decoder and text conversion first, then a plain walk over
    // the RDNs. Nothing is written until the first attempt has succeeded, so falling back never
    // leaves part of a name behind.
    R_CERT_NAME *name = nullptr;
    unsigned int used = 0;
    if (r_cert_name_decode(env.ctx, env.mem, static_cast<unsigned int>(len), der, &used, &name) == R_ERROR_NONE) {
        // The text is cut back at the first NUL after the call, since the string was created at
        // full buffer size. The name object is released before the result is looked at, so both
        // outcomes free it.
        std::string text(kValueNameBuffer, '\0');
        const int st =
            R_CERT_NAME_to_text(name, R_CERT_NAME_TEXT_REVERSE, static_cast<unsigned int>(text.size()), &text[0]);
        R_CERT_NAME_delete(&name);
        if (st == R_ERROR_NONE) {
            text.resize(std::strlen(text.c_str()));
            o.spaces(indent);
            o.str(safe(text) + "\n");
            return R_ERROR_NONE;
        }
    }
    Elem seq;
    if (r_der::read(der, len, &seq) != R_ERROR_NONE || !seq.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    // From here output is written as the walk proceeds. If a later attribute turns out to be
    // unusable, the caller gets bad data and the start of the line is already on the channel.
    o.spaces(indent);
    Cursor c(seq);
    bool first = true;
    while (!c.done()) {
        Elem set;
        if (c.expect(kUniversal, true, r_der::kTagSet, &set) != R_ERROR_NONE)
            return kBad;
        Cursor s(set);
        while (!s.done()) {
            r_cert_attr attr;
            if (!read_attribute(s, &attr) || attr.tag != static_cast<int32_t>(kTagPrintable))
                return kBad;
            const size_t shown = attr.value.size() < kValueNameBuffer ? attr.value.size() : kValueNameBuffer - 1;
            // "first" is shared by the whole name, so "+" separates attributes across RDNs as well
            // as within one; the boundaries between RDNs are not visible in this form. A value of
            // 400 octets or more is cut to 399 before escaping, so the printed text can be longer
            // than that.
            o.str((first ? "" : "+") + dotted(attr.oid.data(), attr.oid.size()) + "=" + safe(attr.value.data(), shown));
            first = false;
        }
    }
    o.lit("\n");
    return R_ERROR_NONE;
}

/* ---- extension printers ------------------------------------------------------ */
const char *const kKeyUsageNames[] = {"DIGITAL_SIGNATURE", "NON_REPUDIATION", "KEY_ENCIPHERMENT",
                                      "DATA_ENCIPHERMENT", "KEY_AGREEMENT",   "KEY_CERT_SIGN",
                                      "CRL_SIGN",          "ENCIPHER_ONLY",   "DECIPHER_ONLY"};
// The index is the bit number in the reasons BIT STRING. The order differs from kReasons in
// print_reason, which is indexed by the value of an ENUMERATED, so the two tables cannot be
// merged.
const char *const kReasonFlagNames[] = {
    "(unused)",     "Key Compromise",         "CA Compromise",    "Affiliation Changed",
    "Superseded",   "Cessation of Operation", "Certificate Hold", "Privilege Withdrawn",
    "AA Compromise"};

bool oid_is(const Elem &oid, std::initializer_list<unsigned char> want)
{
    // The lengths must agree before the octets are compared, so a longer identifier starting with
    // the wanted one does not match, and memcmp never reads past the element.
    return oid.len == want.size() && std::memcmp(oid.body, want.begin(), want.size()) == 0;
}

/* The names of the set bits of a BIT STRING's content (its unused-bits
 * octet first), most significant bit first, joined by sep. */
template <size_t N>
std::string bit_names(const unsigned char *content, size_t len, const char *const (&names)[N], const char *sep)
{
    // For content 05 a0 the first octet is the count of unused bits and is skipped; a0 has bits 0
    // and 2 set, which gives "DIGITAL_SIGNATURE" and "KEY_ENCIPHERMENT" with kKeyUsageNames. Bit 8
    // is in content[2], so the second loop condition stops before it when the value is shorter.
    // Set bits beyond the table are ignored, and no set bits give an empty string.
    std::string s;
    for (size_t bit = 0; bit < N && 1 + bit / 8 < len; ++bit)
        if (content[1 + bit / 8] & (0x80 >> (bit % 8)))
            s += (s.empty() ? "" : sep) + std::string(names[bit]);
    return s;
}

/* n spaces, the text and a line end. */
int put_line(Out &o, size_t n, const std::string &text)
{
    // Returns success unconditionally so that a printer can end with it; a failed write stays in
    // o.status.
    o.spaces(n);
    o.str(text + "\n");
    return R_ERROR_NONE;
}

int print_key_usage(Out &o, const Elem &v, size_t n)
{
    // The smallest accepted value has four octets: tag, length, the unused-bits octet and one
    // octet of bits.
    if (v.total() < 4 || !v.is(kUniversal, false, r_der::kTagBitString) || v.len < 2)
        return kBad;
    return put_line(o, n, bit_names(v.body, v.len, kKeyUsageNames, ","));
}

/* Calls f on every element of a SEQUENCE, in order; the first failure
 * ends the walk. */
template <typename F>
int each_element(const Elem &v, F &&f)
{
    if (!v.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    // An empty SEQUENCE succeeds without a call to f. Printers that write inside f leave the
    // earlier elements on the channel when a later one fails; those that collect text and write
    // after the walk leave nothing.
    Cursor c(v);
    while (!c.done()) {
        Elem x;
        if (c.next(&x) != R_ERROR_NONE)
            return kBad;
        const int st = f(x);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

int print_basic(Out &o, const Elem &v, size_t n)
{
    // The initial values are the defaults for omitted fields: an empty SEQUENCE prints "CA:
    // FALSE". The value 30 06 01 01 ff 02 01 00 prints "CA: TRUE, Path Length: 0". The line is
    // written after the walk, so a malformed value produces no line at all.
    bool ca = false;
    int32_t length = 0;
    std::string path;
    const int st = each_element(v, [&](const Elem &x) {
        if (x.is(kUniversal, false, r_der::kTagBoolean) && x.len == 1)
            ca = x.body[0] != 0;
        else if (small_int(x, &length))
            path = ", Path Length: " + std::to_string(length);
        else
            return kBad;
        return R_ERROR_NONE;
    });
    return st != R_ERROR_NONE ? st : put_line(o, n, std::string("CA: ") + (ca ? "TRUE" : "FALSE") + path);
}

int print_aki(Out &o, const Elem &v, size_t n)
{
    return each_element(v, [&](const Elem &x) {
        // The three fields carry context tags 0 (key identifier), 1 (issuer names) and 2 (serial
        // number). They are tagged implicitly, so the content is used directly: octets for 0 and
        // 2, a list of GeneralNames for 1.
        if (x.cls != kContext || x.tag > 2)
            return kBad;
        o.spaces(n);
        if (x.tag == 1) {
            o.lit("Auth Issuer:\n");
            return print_general_names(o, x.body, x.len, n + 4);
        }
        o.lit(x.tag == 0 ? "Key Id:\n" : "Auth Serial:  ");
        // The key identifier goes below its label in lines of 16 octets; the serial number follows
        // its label on the same line, hence indent 0 and one_line for tag 2.
        hex_dump(o, x.body, x.len, x.tag == 0 ? n + 4 : 0, x.tag == 2);
        return R_ERROR_NONE;
    });
}

/* A SEQUENCE OF OBJECT IDENTIFIER as the names of its OIDs joined by sep. */
template <typename F>
int print_oid_names(Out &o, const Elem &v, size_t n, const char *sep, F &&name_of)
{
    // The names are collected first and written as a single line, so an element that is not an OID
    // fails the extension without leaving a partial list.
    std::string s;
    const int st = each_element(v, [&](const Elem &oid) {
        if (!oid.is(kUniversal, false, r_der::kTagOid))
            return kBad;
        s += (s.empty() ? "" : sep) + name_of(oid);
        return R_ERROR_NONE;
    });
    return st != R_ERROR_NONE ? st : put_line(o, n, s);
}

int print_eku(Out &o, const Elem &v, size_t n)
{
    static const char *const kPurposes[] = {"SERVER AUTH",      "CLIENT AUTH",     "CODE SIGNING",
                                            "EMAIL PROTECTION", "IPSEC ENDSYSTEM", "IPSEC TUNNEL",
                                            "IPSEC USER",       "TIME STAMPING",   "OCSP SIGNING"};
    return print_oid_names(o, v, n, ",", [](const Elem &oid) {
        // The first seven octets are compared and the eighth, from 1 to 9, selects the name: 2
        // gives kPurposes[1], "CLIENT AUTH". The range test has to stay in step with the size of
        // kPurposes.
        if (oid.len == 8 && std::memcmp(oid.body, "\x2b\x06\x01\x05\x05\x07\x03", 7) == 0 && oid.body[7] >= 1 &&
            oid.body[7] <= 9)
            return std::string(kPurposes[oid.body[7] - 1]);
        if (oid_is(oid, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05}))
            return std::string("OCSP NO CHECK");
        // Purposes without a name here are shown as dotted OIDs, or as hexadecimal when no dotted
        // form can be made, so the list has an entry for each OID.
        const std::string d = dotted(oid.body, oid.len);
        return d.empty() ? hex_text(oid.body, oid.len) : d;
    });
}

int print_aia(Out &o, const NameEnv &env, const Elem &v, size_t n)
{
    if (!v.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    // The list is walked once per access method, so OCSP entries come out before CA issuer entries
    // whatever their order in the certificate. Entries with another method are skipped silently,
    // though they still have to be well formed.
    for (unsigned char method : {0x01, 0x02}) {
        Cursor c(v);
        while (!c.done()) {
            Elem ad, oid, loc;
            if (c.expect(kUniversal, true, r_der::kTagSequence, &ad) != R_ERROR_NONE)
                return kBad;
            Cursor a(ad);
            if (a.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || a.next(&loc) != R_ERROR_NONE)
                return kBad;
            if (!oid_is(oid, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, method}))
                continue;
            const char *mname = method == 0x01 ? "OCSP" : "CA_ISSUER";
            o.spaces(n);
            if (loc.cls == kContext && loc.tag == 4) {
                o.lit("DirName:\n");
                // The directoryName choice is tagged explicitly, so the element's content is a
                // complete Name encoding, which is what print_name_der expects. Its line is always
                // indented by 16, independent of n.
                int st = print_name_der(o, env, loc.body, loc.len, 16);
                if (st != R_ERROR_NONE)
                    return st;
            } else if (loc.cls == kContext && (loc.tag == 1 || loc.tag == 6)) {
                o.str(std::string(mname) + " - " + (loc.tag == 1 ? "RFC822 Name" : "URI") + "=" +
                      safe(loc.body, loc.len) + "\n");
            } else {
                return kBad;
            }
        }
    }
    return R_ERROR_NONE;
}

int print_crl_dp(Out &o, const Elem &v, size_t n)
{
    if (!v.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    Cursor c(v);
    while (!c.done()) {
        Elem dp;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &dp) != R_ERROR_NONE)
            return kBad;
        Cursor d(dp);
        while (!d.done()) {
            Elem x;
            if (d.next(&x) != R_ERROR_NONE || x.cls != kContext)
                return kBad;
            // Field 0 holds a choice and therefore contains another context element: inner tag 0
            // is a list of full names, inner tag 1 a single RDN relative to the issuer. This is
            // why it is read once more before printing, unlike fields 1 and 2.
            if (x.tag == 0) {
                Elem name;
                if (r_der::read(x.body, x.len, &name) != R_ERROR_NONE || name.cls != kContext)
                    return kBad;
                o.spaces(n);
                if (name.tag == 0) {
                    o.lit("Name: ");
                    Cursor gn(name);
                    bool first = true;
                    while (!gn.done()) {
                        Elem g;
                        if (gn.next(&g) != R_ERROR_NONE)
                            return kBad;
                        // The first name continues the line after "Name: ", so it gets no indent;
                        // the following ones are indented by n + 6, the width of that label, and
                        // line up below it.
                        int st = print_general_name(o, g, first ? 0 : n + 6);
                        if (st != R_ERROR_NONE)
                            return st;
                        first = false;
                    }
                    // An empty list still needs its line ended, because print_general_name was
                    // never called to do so.
                    if (first)
                        o.lit("\n");
                } else if (name.tag == 1) {
                    std::string rdn;
                    if (rdn_text(name.body, name.len, 0, &rdn) != R_ERROR_NONE)
                        return kBad;
                    o.str("RDN: " + safe(rdn) + "\n");
                } else {
                    return kBad;
                }
            } else if (x.tag == 1) {
                // The field is an implicitly tagged BIT STRING, so its content already begins with
                // the unused-bits octet that bit_names expects. Empty content gives the label with
                // no names.
                put_line(o, n, "Reasons: " + bit_names(x.body, x.len, kReasonFlagNames, "|"));
            } else if (x.tag == 2) {
                o.spaces(n);
                o.lit("Issuer:\n");
                int st = print_general_names(o, x.body, x.len, n + 2);
                if (st != R_ERROR_NONE)
                    return st;
            } else {
                return kBad;
            }
        }
    }
    return R_ERROR_NONE;
}

int print_policies(Out &o, const Elem &v, size_t n)
{
    if (!v.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    Cursor c(v);
    while (!c.done()) {
        Elem info, oid;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &info) != R_ERROR_NONE)
            return kBad;
        Cursor p(info);
        if (p.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
            return kBad;
        // The identifier is written before the qualifiers are read, so a policy with malformed
        // qualifiers still shows its "Policy Id" line. A policy without qualifiers is complete
        // here. Qualifier lines use fixed columns (12 and 16) and do not move with n.
        put_line(o, n, "Policy Id: " + dotted(oid.body, oid.len));
        if (p.done())
            continue;
        Elem quals;
        if (p.expect(kUniversal, true, r_der::kTagSequence, &quals) != R_ERROR_NONE)
            return kBad;
        Cursor q(quals);
        while (!q.done()) {
            Elem qi, qid, qv;
            if (q.expect(kUniversal, true, r_der::kTagSequence, &qi) != R_ERROR_NONE)
                return kBad;
            Cursor qc(qi);
            if (qc.expect(kUniversal, false, r_der::kTagOid, &qid) != R_ERROR_NONE)
                return kBad;
            // next() is part of the condition, so this OID without a value following it drops to
            // the last branch and is shown as a bare qualifier identifier instead of failing.
            if (oid_is(qid, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}) && qc.next(&qv) == R_ERROR_NONE) {
                o.str("            CPS: " + safe(qv.body, qv.len) + "\n");
            } else if (oid_is(qid, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02})) {
                o.lit("            User Notice:\n");
                // The heading is written first; a notice with no value, or with one that is not a
                // SEQUENCE, is left as the heading alone.
                if (qc.next(&qv) == R_ERROR_NONE && qv.is(kUniversal, true, r_der::kTagSequence)) {
                    Cursor un(qv);
                    while (!un.done()) {
                        Elem part;
                        if (un.next(&part) != R_ERROR_NONE)
                            return kBad;
                        // Inside a notice, a nested SEQUENCE is the reference to an organisation
                        // with its notice numbers; any other element is taken as the explicit
                        // text. The numbers are joined by ", ", so 1 and 2 print as "Number: 1,
                        // 2", and one that small_int refuses makes the extension bad data.
                        if (part.is(kUniversal, true, r_der::kTagSequence)) {
                            Cursor ref(part);
                            Elem org, nums;
                            if (ref.next(&org) != R_ERROR_NONE || ref.next(&nums) != R_ERROR_NONE)
                                return kBad;
                            o.str("                Organization: " + safe(org.body, org.len) + "\n");
                            std::string list;
                            Cursor nc(nums);
                            while (!nc.done()) {
                                Elem num;
                                int32_t value = 0;
                                if (nc.next(&num) != R_ERROR_NONE || !small_int(num, &value))
                                    return kBad;
                                list += (list.empty() ? "" : ", ") + std::to_string(value);
                            }
                            o.str("                Number: " + list + "\n");
                        } else {
                            o.str("                " + safe(part.body, part.len) + "\n");
                        }
                    }
                }
            } else {
                o.lit("            Qualifier Id: ");
                hex_dump(o, qid.body, qid.len, 0, true);
            }
        }
    }
    return R_ERROR_NONE;
}

int print_key_period(Out &o, const Elem &v, size_t n)
{
    return each_element(v, [&](const Elem &x) {
        // Tag 0 is the start and tag 1 the end of the period. Both are implicitly tagged times, so
        // the content is the time's own characters; they are shown escaped and not reformatted,
        // unlike the validity dates in time_text.
        if (x.cls != kContext || x.tag > 1)
            return kBad;
        return put_line(o, n, std::string(x.tag == 0 ? "Not Before: " : "Not After:  ") + safe(x.body, x.len));
    });
}

int print_crl_number(Out &o, const Elem &v, size_t n, size_t value_len)
{
    if (!v.is(kUniversal, false, r_der::kTagInteger) || v.len == 0)
        return kBad;
    if (v.total() != value_len)
        return R_ERROR_BAD_FORMAT;
    o.spaces(n);
    int32_t number = 0;
    // Numbers of up to four octets are written in decimal: 01 00 prints 256. CRL numbers may be
    // much longer, and those are written as octets.
    if (!small_int(v, &number)) {
        hex_dump(o, v.body, v.len, 0);
        return R_ERROR_NONE;
    }
    o.str(std::to_string(number) + "\n");
    return R_ERROR_NONE;
}

int print_reason(Out &o, const Elem &v, size_t n)
{
    static const char *const kReasons[] = {"Unspecified",         "Key Compromise", "CA Compromise",
                                           "Affiliation Changed", "Superseded",     "Cessation of Operation",
                                           "Certificate Hold",    "(unused)",       "Remove From CRL",
                                           "Privilege Withdrawn", "AA Compromise"};
    // The code must be a single octet. Values 0 to 10 index the table, including the gap at 7; a
    // larger one, say 12, is printed as the number itself.
    if (!v.is(kUniversal, false, r_der::kTagEnumerated) || v.len != 1)
        return kBad;
    const unsigned int code = v.body[0];
    return put_line(o, n, code <= 10 ? std::string(kReasons[code]) : std::to_string(code));
}

int print_hold(Out &o, const Elem &v, size_t n)
{
    static const char *const kHolds[] = {"None", "Call Issuer", "Reject"};
    static const unsigned char kArc[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x02}; /* 1.2.840.10040.2 */
    if (!v.is(kUniversal, false, r_der::kTagOid))
        return kBad;
    o.spaces(n);
    // The identifier must be the arc in kArc plus exactly one more octet from 1 to 3, which
    // selects the entry of kHolds. The length is checked first so that the octet after the arc is
    // known to exist. Anything else is shown in hexadecimal on the same line.
    if (v.len == sizeof kArc + 1 && std::memcmp(v.body, kArc, sizeof kArc) == 0 && v.body[sizeof kArc] >= 1 &&
        v.body[sizeof kArc] <= 3) {
        o.str(std::string(kHolds[v.body[sizeof kArc] - 1]) + "\n");
        return R_ERROR_NONE;
    }
    hex_dump(o, v.body, v.len, 0, true);
    return R_ERROR_NONE;
}

int print_ns_type(Out &o, const Elem &v, size_t n)
{
    static const char *const kBits[] = {"SSL Client", "SSL Server", "S/MIME Clients", "Object Signing",
                                        "(Reserved)", "SSL CA",     "S/MIME CA",      "Object Signing CA"};
    // One octet of bits after the unused-bits octet is required, matching the eight names in
    // kBits.
    if (!v.is(kUniversal, false, r_der::kTagBitString) || v.len != 2)
        return kBad;
    return put_line(o, n, bit_names(v.body, v.len, kBits, "|"));
}

int print_ocsp_crl(Out &o, const Elem &v, size_t n)
{
    return each_element(v, [&](const Elem &x) {
        Elem inner;
        // These fields are tagged explicitly, so the context element wraps a complete inner
        // element that has to be read before its content can be used. Tag 1 is the CRL number; 0
        // and 2 are text.
        if (x.cls != kContext || x.tag > 2 || r_der::read(x.body, x.len, &inner) != R_ERROR_NONE)
            return kBad;
        if (x.tag != 1)
            return put_line(o, n, (x.tag == 0 ? "URL: " : "Issued Time: ") + safe(inner.body, inner.len));
        int32_t number = 0;
        if (!small_int(inner, &number))
            return kBad;
        return put_line(o, n, "Number: " + std::to_string(number));
    });
}

int print_ocsp_responses(Out &o, const Elem &v, size_t n)
{
    return print_oid_names(o, v, n, "|", [](const Elem &oid) {
        return oid_is(oid, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01}) ? std::string("Basic Response")
                                                                                   : hex_text(oid.body, oid.len);
    });
}

/* One extension: its header line, then its value. */
int print_extension(Out &o, const NameEnv &env, R_CERT_EXT *ext, size_t n)
{
    R_ITEM oid{0, nullptr}, value{0, nullptr};
    int32_t critical = 0, number = -1;
    int st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_OID, &oid);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &critical);
    if (st != R_ERROR_NONE)
        return st;
    // The result is not checked: if number is still negative, the header falls back to the OID.
    // The OID and the critical flag, by contrast, are required.
    r_cert_ext_get_info(ext, R_CERT_EXT_INFO_NUMBER, &number);
    // A missing value is treated as an empty one. An unknown extension then prints an empty line,
    // and a known one ends in bad data because parsed is false.
    if (r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &value) != R_ERROR_NONE)
        value = R_ITEM{0, nullptr};
    const char *long_name = nullptr;
    o.spaces(n);
    // The header is written before the value is examined. When a value is malformed, the reader of
    // the dump can thus still see which extension caused the error.
    if (number >= 0 && r_ext_name_by_number(number, &long_name) == R_ERROR_NONE && long_name != nullptr) {
        o.str(std::string(long_name) + ":");
    } else {
        const std::string d = dotted(oid.data, oid.len);
        o.str("OID: " + (d.empty() ? hex_text(oid.data, oid.len) : d) + ":");
    }
    o.lit(critical ? " critical\n" : "\n");
    const size_t m = n + 4;
    Elem v{};
    // The value must be one DER element that fills it completely; anything after the element
    // counts as malformed. The printers below may therefore use v without looking for leftover
    // octets.
    const bool parsed =
        value.len > 0 && r_der::read(value.data, value.len, &v) == R_ERROR_NONE && v.total() == value.len;
    // Many of the extensions handled here have a three-octet identifier beginning 55 1d and differ
    // in the last octet, so that octet alone names them in the tests below.
    auto is_ext = [&oid](unsigned char last) {
        return oid.len == 3 && oid.data[0] == 0x55 && oid.data[1] == 0x1d && oid.data[2] == last;
    };
    const bool aia = oid.len == 8 && std::memcmp(oid.data, "\x2b\x06\x01\x05\x05\x07\x01\x01", 8) == 0;
    auto is_oid = [&oid](std::initializer_list<unsigned char> want) {
        return oid.len == want.size() && std::memcmp(oid.data, want.begin(), want.size()) == 0;
    };
    const bool ns_type = is_oid({0x60, 0x86, 0x48, 0x01, 0x86, 0xf8, 0x42, 0x01, 0x01});
    const bool ns_comment = is_oid({0x60, 0x86, 0x48, 0x01, 0x86, 0xf8, 0x42, 0x01, 0x0d});
    const bool ocsp_crl = is_oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x03});
    const bool ocsp_resp = is_oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x04});
    const bool ocsp_nocheck = is_oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05});
    const bool ms_policies = is_oid({0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x15, 0x0a});
    // This extension carries its meaning by being present, so the header is its whole output and
    // the value is not parsed.
    if (ocsp_nocheck)
        return o.status;
    // This list and the branch chain below have to be kept in step. The chain ends in a plain else
    // that calls print_aia, so an extension added here without a branch of its own would be read
    // as authority information access; a branch added without an entry here would never be
    // reached.
    const bool known = is_ext(0x0e) || is_ext(0x0f) || is_ext(0x11) || is_ext(0x12) || is_ext(0x13) || is_ext(0x1f) ||
                       is_ext(0x2e) || is_ext(0x20) || is_ext(0x23) || is_ext(0x25) || aia || is_ext(0x10) ||
                       is_ext(0x14) || is_ext(0x15) || is_ext(0x17) || is_ext(0x18) || is_ext(0x1d) || ns_type ||
                       ns_comment || ocsp_crl || ocsp_resp || ms_policies;
    if (!known) {
        // Unknown extensions are not an error: their value is dumped as it is, whether or not it
        // is valid DER. This has to come before the test of parsed.
        hex_dump(o, value.data, value.len, m);
        return o.status;
    }
    if (!parsed)
        return kBad;
    if (is_ext(0x0e)) {
        // The key identifier is an OCTET STRING inside the extension value, so v.body is the
        // identifier without its own tag and length.
        if (!v.is(kUniversal, false, r_der::kTagOctetString))
            return kBad;
        hex_dump(o, v.body, v.len, m);
    } else if (is_ext(0x0f)) {
        st = print_key_usage(o, v, m);
    } else if (is_ext(0x11) || is_ext(0x12)) {
        // print_general_names wants the list's content, so the SEQUENCE header is checked here and
        // stripped by passing body and len.
        if (!v.is(kUniversal, true, r_der::kTagSequence))
            return kBad;
        st = print_general_names(o, v.body, v.len, m);
    } else if (is_ext(0x13)) {
        st = print_basic(o, v, m);
    } else if (is_ext(0x1f) || is_ext(0x2e)) {
        st = print_crl_dp(o, v, m);
    } else if (is_ext(0x20) || ms_policies) {
        st = print_policies(o, v, m);
    } else if (is_ext(0x10)) {
        st = print_key_period(o, v, m);
    } else if (is_ext(0x14)) {
        st = print_crl_number(o, v, m, value.len);
    } else if (is_ext(0x15)) {
        st = print_reason(o, v, m);
    } else if (is_ext(0x17)) {
        st = print_hold(o, v, m);
    } else if (is_ext(0x18)) {
        if (!v.is(kUniversal, false, r_der::kTagGeneralizedTime))
            return kBad;
        o.spaces(m);
        o.str(safe(v.body, v.len) + "\n");
    } else if (is_ext(0x1d)) {
        if (!v.is(kUniversal, true, r_der::kTagSequence))
            return kBad;
        st = print_general_names(o, v.body, v.len, m);
    } else if (ns_type) {
        st = print_ns_type(o, v, m);
    } else if (ns_comment) {
        o.spaces(m);
        o.str(safe(v.body, v.len) + "\n");
    } else if (ocsp_crl) {
        st = print_ocsp_crl(o, v, m);
    } else if (ocsp_resp) {
        st = print_ocsp_responses(o, v, m);
    } else if (is_ext(0x23)) {
        st = print_aki(o, v, m);
    } else if (is_ext(0x25)) {
        st = print_eku(o, v, m);
    } else {
        // Reached for the aia case, the one entry of "known" that has no test above. It is the
        // only printer here that needs env, for names in directory form.
        st = print_aia(o, env, v, m);
    }
    // A decoding error takes precedence over a failed write.
    return st != R_ERROR_NONE ? st : o.status;
}

int print_extensions(Out &o, R_CERT *cert, size_t n)
{
    int32_t count = 0;
    // When no count can be obtained there is nothing to print, and this is treated as success.
    if (R_CERT_get_info(cert, R_CERT_INFO_EXT_COUNT, &count) != R_ERROR_NONE)
        return R_ERROR_NONE;
    R_CERT_EXT *ext = nullptr;
    int st = r_cert_ext_new(cert->ctx->lib, cert->mem, 0, &ext);
    if (st != R_ERROR_NONE)
        return st;
    // One extension object is reused for the whole list: the index is set on it, then
    // R_CERT_get_info fills it for that position. The first failure ends the loop, and the object
    // is deleted on that path as well.
    for (int32_t i = 0; i < count && st == R_ERROR_NONE; ++i) {
        r_cert_ext_set_index(ext, i);
        st = R_CERT_get_info(cert, R_CERT_INFO_EXT_BY_INDEX, ext);
        if (st == R_ERROR_NONE)
            st = print_extension(o, NameEnv{cert->ctx, cert->mem}, ext, n);
    }
    r_cert_ext_delete(&ext);
    return st;
}

/* ---- the certificate text ---------------------------------------------------- */
/* "YYYY:MM:DD:hh:mm:ss" from UTCTime or GeneralizedTime text. */
int time_text(const R_CERT_INFO_TYPED &t, std::string *out)
{
    // UTCTime has a two-digit year and needs 12 digits, any other type is read with four and needs
    // 14. What follows the digits, such as "Z", is not looked at. The digits are checked for being
    // digits, not for making a valid date.
    const size_t year_digits = t.type == r_der::kTagUtcTime ? 2 : 4;
    const size_t need = year_digits + 10;
    if (t.len < need)
        return kBad;
    for (size_t i = 0; i < need; ++i)
        if (t.data[i] < '0' || t.data[i] > '9')
            return kBad;
    std::string digits(reinterpret_cast<const char *>(t.data), need);
    std::string year = digits.substr(0, year_digits);
    // Two-digit years below 50 belong to 2000 and the rest to 1900: "491231235959Z" gives
    // 2049:12:31:23:59:59, while "50" at the start gives 1950. Comparing as strings works because
    // both sides have two digits.
    if (year_digits == 2)
        year = (year < "50" ? "20" : "19") + year;
    const std::string rest = digits.substr(year_digits);
    *out = year + ":" + rest.substr(0, 2) + ":" + rest.substr(2, 2) + ":" + rest.substr(4, 2) + ":" +
           rest.substr(6, 2) + ":" + rest.substr(8, 2);
    return R_ERROR_NONE;
}

/* "    Issuer: %s\n", cut to 511 characters with the partial-dump marker. */
int print_name_line(Out &o, R_CERT *cert, bool issuer, const char *label, size_t limit)
{
    // The conversion gets 64 KiB, far more than is shown, so that a long name can be cut here with
    // a marker instead of failing for lack of room. A name that does not fit even this fails the
    // dump.
    std::string text(1 << 16, '\0');
    int st = issuer ? R_CERT_issuer_to_string(cert, static_cast<unsigned int>(text.size()), &text[0])
                    : R_CERT_subject_to_string(cert, static_cast<unsigned int>(text.size()), &text[0]);
    if (st != R_ERROR_NONE)
        return st;
    text.resize(std::strlen(text.c_str()));
    if (text.size() >= limit) {
        // The limit applies to the raw name and escaping comes after the cut, so no \xNN sequence
        // is split; the printed line may be longer than limit.
        o.str(std::string(label) + safe(text.substr(0, limit - 1)) + "  ...... (partial dump)\n");
        return R_ERROR_NONE;
    }
    o.str(std::string(label) + safe(text) + "\n");
    return R_ERROR_NONE;
}

int print_alg_line(Out &o, R_CERT *cert, int id)
{
    int32_t alg = 0;
    // No stored algorithm and algorithm 0 are handled alike and print UNKNOWN. A non-zero
    // identifier missing from kAlgNames is an error instead, and it ends the certificate dump at
    // this point.
    if (R_CERT_get_info(cert, id, &alg) != R_ERROR_NONE)
        alg = 0;
    if (alg == 0) {
        o.lit("    Signature Type: UNKNOWN\n");
        return R_ERROR_NONE;
    }
    const char *name = alg_name(alg);
    if (name == nullptr)
        return R_ERROR_BAD_VALUE;
    o.str(std::string("    Signature Type: ") + name + "\n");
    return R_ERROR_NONE;
}

int print_bit_string(Out &o, const R_CERT_INFO_TYPED &t)
{
    if (t.len < 2)
        return kBad;
    // The first octet is the number of unused bits in the last one. Whole octets (0 unused), and
    // counts above 7, are shown in hexadecimal; the remaining cases are written bit by bit.
    const unsigned int unused = t.data[0];
    if (unused == 0 || unused > 7) {
        hex_dump(o, t.data + 1, t.len - 1, 0, true);
        return R_ERROR_NONE;
    }
    std::string s = "'";
    for (unsigned int i = 1; i < t.len; ++i) {
        // Only the last octet is shortened. Content 04 b0 has 8 - 4 = 4 bits and prints '1011'B.
        const unsigned int bits = i + 1 == t.len ? 8 - unused : 8;
        for (unsigned int b = 0; b < bits; ++b)
            s += (t.data[i] & (0x80 >> b)) ? '1' : '0';
    }
    o.str(s + "'B\n");
    return R_ERROR_NONE;
}

/* An algorithm's name: a digest's short name, else the name of the OID
 * tables, else the dotted OID. */
std::string algorithm_name(const Elem &algid)
{
    // The caller passes the whole AlgorithmIdentifier; its first element must be the OID,
    // otherwise the name is empty.
    Cursor c(algid);
    Elem oid;
    if (c.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
        return std::string();
    int32_t id = 0;
    const char *name = nullptr;
    if (r_cert_digest_id_by_oid(oid.body, static_cast<unsigned int>(oid.len), &id) == R_ERROR_NONE &&
        r_cert_digest_name_by_id(id, &name) == R_ERROR_NONE)
        return name;
    const R_OID_ENTRY *entry = nullptr;
    if (r_oid_table_find(r_oid_table_master(), oid.body, static_cast<int32_t>(oid.len), &entry) == R_ERROR_NONE &&
        entry != nullptr && entry->short_name != nullptr)
        return entry->short_name;
    return dotted(oid.body, oid.len);
}

/* The RSASSA-PSS parameters of the outer algorithm, element by element. */
int print_pss_params(Out &o, R_CERT *cert)
{
    static const unsigned char kPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
    R_CERT_INFO_TYPED t{};
    // Adds lines only when the signature algorithm is the one in kPss. A missing algorithm,
    // another OID, or no parameters after it are ordinary cases and return success without output;
    // parameters that are not a SEQUENCE are bad data.
    if (R_CERT_get_info(cert, R_CERT_INFO_OUTER_SIG_ALG, &t) != R_ERROR_NONE)
        return R_ERROR_NONE;
    Elem alg, oid, params;
    if (r_der::read(t.data, t.len, &alg) != R_ERROR_NONE || !alg.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    Cursor c(alg);
    if (c.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
        return kBad;
    if (oid.len != sizeof kPss || std::memcmp(oid.body, kPss, sizeof kPss) != 0 || c.done())
        return R_ERROR_NONE;
    if (c.next(&params) != R_ERROR_NONE || !params.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    Cursor p(params);
    while (!p.done()) {
        Elem x, inner;
        // Each parameter is an explicitly tagged field, 0 to 3, so the real element is read from
        // inside it. Omitted fields have defaults in the standard, but these are not printed: the
        // dump shows what is encoded.
        if (p.next(&x) != R_ERROR_NONE || x.cls != kContext || x.tag > 3 ||
            r_der::read(x.body, x.len, &inner) != R_ERROR_NONE)
            return R_ERROR_NONE; /* a malformed element ends the list */
        if (x.tag <= 1) {
            if (!inner.is(kUniversal, true, r_der::kTagSequence))
                return R_ERROR_NONE;
            std::string line = std::string("        ") + (x.tag == 0 ? "hash algorithm" : "mask generation algorithm") +
                               ": " + algorithm_name(inner);
            // The mask generation function takes a hash algorithm as its own parameter. When that
            // is present its name is appended after " with "; when it is not, the line is written
            // without it.
            if (x.tag == 1) {
                Cursor m(inner);
                Elem moid, mhash;
                if (m.next(&moid) == R_ERROR_NONE && m.next(&mhash) == R_ERROR_NONE &&
                    mhash.is(kUniversal, true, r_der::kTagSequence))
                    line += " with " + algorithm_name(mhash);
            }
            o.str(line + "\n");
        } else {
            int32_t value = 0;
            if (!small_int(inner, &value))
                return R_ERROR_NONE;
            o.str(std::string("        ") + (x.tag == 2 ? "salt length" : "trailer field") + ": " +
                  std::to_string(value) + "\n");
        }
    }
    return R_ERROR_NONE;
}

int print_cert_text(Out &o, R_CERT *cert)
{
    // Writes the parts in a fixed order straight to the channel, so on an error everything before
    // the failing part has already been written. Version, serial number, names, dates and
    // signature are required; unique identifiers, the digest name and the algorithm parameters are
    // left out when they cannot be had.
    o.lit("Certificate\n");
    if (cert->type != R_CERT_TYPE_X509)
        return R_ERROR_BAD_VALUE;
    o.lit("    Type: X509\n");
    int32_t version = 0;
    const char *vtext = nullptr;
    int st = R_CERT_get_info(cert, R_CERT_INFO_VERSION, &version);
    if (st == R_ERROR_NONE)
        st = R_CERT_get_info(cert, R_CERT_INFO_VERSION_TEXT, &vtext);
    if (st != R_ERROR_NONE)
        return st;
    o.str("    Version: " + std::to_string(version) + " (" + vtext + ")\n");
    R_ITEM serial{0, nullptr};
    if ((st = R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial)) != R_ERROR_NONE)
        return st;
    o.lit("    Serial Number:\n");
    hex_dump(o, serial.data, serial.len, 8);
    if ((st = print_alg_line(o, cert, R_CERT_INFO_INNER_ALG_ID)) != R_ERROR_NONE)
        return st;
    if ((st = print_name_line(o, cert, true, "    Issuer: ", kNameBuffer)) != R_ERROR_NONE)
        return st;
    o.lit("    Validity:\n");
    for (int id : {R_CERT_INFO_NOT_BEFORE, R_CERT_INFO_NOT_AFTER}) {
        R_CERT_INFO_TYPED t{};
        std::string text;
        if ((st = R_CERT_get_info(cert, id, &t)) != R_ERROR_NONE || (st = time_text(t, &text)) != R_ERROR_NONE)
            return st;
        o.str(std::string(id == R_CERT_INFO_NOT_BEFORE ? "        Not Before:\n" : "        Not After:\n") +
              "            " + text + "\n");
    }
    if ((st = print_name_line(o, cert, false, "    Subject: ", kNameBuffer)) != R_ERROR_NONE)
        return st;
    o.lit("    Subject Public Key Info:\n");
    R_PKEY *key = nullptr;
    bool key_printed = false;
    if (R_CERT_get_pkey(cert, 0, &key) == R_ERROR_NONE) {
        // R_PKEY_print writes to the channel itself, bypassing Out, so an earlier write failure
        // has to be checked here or output would resume after a gap. The key object is deleted
        // whether or not it was printed.
        key_printed = o.status == R_ERROR_NONE && R_PKEY_print(o.bio, key, R_PKEY_PRINT_TEXT, "        ") == 0;
        R_PKEY_delete(&key);
    }
    // If the key cannot be decoded or printed, the encoded public key info is dumped instead, so
    // an unsupported key type does not stop the dump.
    if (!key_printed) {
        R_CERT_INFO_TYPED spki{};
        if ((st = R_CERT_get_info(cert, R_CERT_INFO_SPKI, &spki)) != R_ERROR_NONE)
            return st;
        hex_dump(o, spki.data, spki.len, 8);
    }
    if ((st = print_alg_line(o, cert, R_CERT_INFO_OUTER_ALG_ID)) != R_ERROR_NONE)
        return st;
    int32_t digest = 0;
    const char *digest_name = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_OUTER_DIGEST_ID, &digest) == R_ERROR_NONE &&
        r_cert_digest_name_by_id(digest, &digest_name) == R_ERROR_NONE)
        o.str(std::string("    Signature Digest Type: ") + digest_name + "\n");
    R_ALG_PARAMS *params = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_OUTER_ALG_PARAMS, &params) == R_ERROR_NONE) {
        int32_t salt = 0;
        // The salt length comes from the library's parameter object, while print_pss_params below
        // reads the encoded parameters; a PSS certificate can therefore show it twice. The
        // parameter object has to be freed here whether or not it has a salt length.
        if (R_ALG_PARAMS_get_info(params, R_CR_INFO_ID_RSA_SALT_LEN, &salt) == R_ERROR_NONE)
            o.str("        RSA PSS Salt length: " + std::to_string(salt) + "\n");
        R_ALG_PARAMS_free(params);
    }
    if ((st = print_pss_params(o, cert)) != R_ERROR_NONE)
        return st;
    R_CERT_INFO_TYPED sig{};
    if ((st = R_CERT_get_info(cert, R_CERT_INFO_SIGNATURE, &sig)) != R_ERROR_NONE)
        return st;
    o.lit("    Signature:\n");
    hex_dump(o, sig.data, sig.len, 8);
    for (int id : {R_CERT_INFO_ISSUER_UID, R_CERT_INFO_SUBJECT_UID}) {
        R_CERT_INFO_TYPED uid{};
        // Unique identifiers are optional: an absent or empty one gets no heading. One that is
        // present but too short for print_bit_string ends the dump.
        if (R_CERT_get_info(cert, id, &uid) != R_ERROR_NONE || uid.len == 0)
            continue;
        o.lit(id == R_CERT_INFO_ISSUER_UID ? "    Issuer Unique ID:\n        " : "    Subject Unique ID:\n        ");
        if ((st = print_bit_string(o, uid)) != R_ERROR_NONE)
            return st;
    }
    int32_t count = 0;
    // The heading depends on a positive count, so a certificate without extensions does not end in
    // an empty section.
    if (R_CERT_get_info(cert, R_CERT_INFO_EXT_COUNT, &count) == R_ERROR_NONE && count > 0) {
        o.lit("    Certificate extensions:\n");
        if ((st = print_extensions(o, cert, 8)) != R_ERROR_NONE)
            return st;
    }
    return o.status;
}

int print_req_text(Out &o, R_CERT *cert)
{
    o.lit("Certificate Request\n");
    o.lit("    Type: X509_REQ\n");
    // More lenient than print_cert_text: the version number is required, but other items that
    // cannot be read are simply left out. An algorithm without a name is shown by number with
    // "UNKNOWN". The key is always dumped as octets and never decoded.
    int32_t version = 0;
    const char *vtext = nullptr;
    int st = R_CERT_get_info(cert, R_CERT_INFO_VERSION, &version);
    if (st != R_ERROR_NONE)
        return st;
    if (R_CERT_get_info(cert, R_CERT_INFO_VERSION_TEXT, &vtext) == R_ERROR_NONE)
        o.str("    Version: " + std::to_string(version) + " (" + vtext + ")\n");
    {
        std::string text(1 << 16, '\0');
        if (R_CERT_subject_to_string(cert, static_cast<unsigned int>(text.size()), &text[0]) == R_ERROR_NONE) {
            text.resize(std::strlen(text.c_str()));
            if (text.size() >= kReqNameBuffer)
                text = text.substr(0, kReqNameBuffer - 1);
            o.str("    Subject: " + safe(text) + "\n");
        }
    }
    R_CERT_INFO_TYPED spki{};
    if (R_CERT_get_info(cert, R_CERT_INFO_SPKI, &spki) == R_ERROR_NONE) {
        o.lit("    Public Key Info:\n");
        hex_dump(o, spki.data, spki.len, 8);
    }
    int32_t alg = 0, digest = 0;
    if (R_CERT_get_info(cert, R_CERT_INFO_INNER_ALG_ID, &alg) == R_ERROR_NONE) {
        const char *name = alg_name(alg);
        o.str("    Signature Type: " + std::to_string(alg) + " (" + (name ? name : "UNKNOWN") + ")\n");
    }
    const char *digest_name = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_INNER_DIGEST_ID, &digest) == R_ERROR_NONE &&
        r_cert_digest_name_by_id(digest, &digest_name) == R_ERROR_NONE)
        o.str("    Signature Digest Type: " + std::to_string(digest) + " (" + digest_name + ")\n");
    R_CERT_INFO_TYPED sig{};
    if (R_CERT_get_info(cert, R_CERT_INFO_SIGNATURE, &sig) == R_ERROR_NONE) {
        o.lit("    Signature:\n");
        hex_dump(o, sig.data, sig.len, 8);
    }
    int32_t count = 0;
    if (R_CERT_get_info(cert, R_CERT_INFO_EXT_COUNT, &count) == R_ERROR_NONE && count > 0) {
        o.lit("    Certificate extensions:\n");
        if ((st = print_extensions(o, cert, 8)) != R_ERROR_NONE)
            return st;
    }
    return o.status;
}

/* ---- C source ---------------------------------------------------------------- */
void c_dump(Out &o, const unsigned char *p, size_t n, size_t indent, size_t per_line)
{
    std::string line;
    for (size_t i = 0; i < n; ++i) {
        if (line.empty())
            line.assign(indent, ' ');
        char b[8];
        std::snprintf(b, sizeof b, "0x%02x,", p[i]);
        line += b;
        // A line is written when it is full or when the last octet has been added, so nothing has
        // to be flushed after the loop: 25 octets at 10 per line give lines of 10, 10 and 5. Each
        // octet is followed by a comma, the last one too, which C allows in an initializer. No
        // octets give no output.
        if ((i + 1) % per_line == 0 || i + 1 == n) {
            o.str(line + "\n");
            line.clear();
        }
    }
}

int whole_der(R_CERT *cert, r_bytes_vec *out)
{
    // The first call, without a buffer, asks for the length; the second fills a buffer of exactly
    // that size. print_c uses the vector's size for the array bounds it writes, so the bounds and
    // the number of octets dumped agree.
    unsigned int len = 0;
    int st = r_cert_common_to_binary(cert, 0, nullptr, &len);
    if (st != R_ERROR_NONE)
        return st;
    out->resize(len);
    return r_cert_common_to_binary(cert, len, out->data(), &len);
}

/* The name text for a comment: it must fit in a buffer of the DER's size. */
int comment_text(R_CERT *cert, bool issuer, size_t limit, std::string *out)
{
    // The extra octet is for the terminating NUL. The name is escaped after conversion, so the
    // result can be longer than limit, and it can be put between comment marks as it is.
    std::string text(limit + 1, '\0');
    int st = issuer ? R_CERT_issuer_to_string(cert, static_cast<unsigned int>(text.size()), &text[0])
                    : R_CERT_subject_to_string(cert, static_cast<unsigned int>(text.size()), &text[0]);
    if (st != R_ERROR_NONE)
        return st;
    text.resize(std::strlen(text.c_str()));
    *out = safe(text);
    return R_ERROR_NONE;
}

int print_c(Out &o, R_CERT *cert, int format, const char *name)
{
    const bool req = cert->type == R_CERT_TYPE_REQUEST;
    r_bytes_vec der;
    int st = whole_der(cert, &der);
    if (st != R_ERROR_NONE)
        return st;
    const std::string size = std::to_string(der.size());
    // The two simplest formats are handled before the names are converted, so a certificate whose
    // subject cannot be turned into text can still be exported this way. This one writes the
    // octets alone, with no declaration around them, and ignores name.
    if (format == kFormatCBytes) {
        c_dump(o, der.data(), der.size(), 8, 10);
        return o.status;
    }
    if (format == kFormatCArray) {
        // A request uses "req_data" even when a name is given; for certificates the caller's name
        // replaces the default.
        const std::string id = req ? "req_data" : (name != nullptr ? name : "cert_data");
        o.str("static unsigned char " + id + "[" + size + "]={\n");
        c_dump(o, der.data(), der.size(), 8, 10);
        o.lit("\t};\n");
        return o.status;
    }
    // Both names are converted before the first write, so a failure here leaves the channel
    // untouched. A request has no issuer, and that line is skipped throughout.
    std::string subject, issuer;
    if ((st = comment_text(cert, false, der.size(), &subject)) != R_ERROR_NONE)
        return st;
    if (!req && (st = comment_text(cert, true, der.size(), &issuer)) != R_ERROR_NONE)
        return st;
    if (format == kFormatCFunction) {
        o.str("/* subject: " + subject + " */\n");
        if (!req)
            o.str("/* issuer: " + issuer + " */\n");
        // In this format name is the name of the generated C function. The array inside it has a
        // fixed name, which the lines written further down refer to.
        const std::string fn = name != nullptr ? name : (req ? "get_cert_req" : "get_certificate");
        if (req) {
            o.str("int " + fn + "(R_CERT_CTX *ctx, R_CERT_REQ **req)\n\t{\n");
            o.str("\tstatic unsigned char req_data[" + size + "]={\n");
        } else {
            o.str("int " + fn + "(R_CERT_CTX *ctx, R_CERT **cert)\n\t{\n");
            o.str("\tstatic unsigned char cert_data[" + size + "]={\n");
        }
        c_dump(o, der.data(), der.size(), 16, 12);
        o.lit("\t\t};\n\tconst unsigned char *p;\n\tunsigned int consumed_len;\n\n");
        if (req) {
            o.lit("\tp= (const unsigned char *)req_data;\n");
            o.lit(
                "\treturn(R_CERT_REQ_from_binary(ctx,\n\t\tR_CERT_REQ_FLAG_DEFAULT,sizeof(req_data),p,"
                "&consumed_len,req));\n");
        } else {
            o.lit("\tp= (const unsigned char *)cert_data;\n");
            o.lit(
                "\treturn(R_CERT_from_binary(ctx,R_FLAG_SHARE_DATA,R_CERT_TYPE_X509,\n\t\tsizeof(cert_data),p,"
                "&consumed_len,cert));\n");
        }
        o.lit("\t};\n");
        return o.status;
    }
    if (format != kFormatCArrays)
        return R_ERROR_NOT_IMPLEMENTED;
    // In this format name is the common prefix of three arrays. With the default for a certificate
    // they are cert_subject_name, cert_public_key and cert_certificate.
    const std::string base = name != nullptr ? name : (req ? "req" : "cert");
    o.str("/* subject: " + subject + " */\n");
    if (!req)
        o.str("/* issuer: " + issuer + " */\n");
    R_CERT_INFO_TYPED subj{}, spki{};
    // Subject and key come from the parsed certificate and are emitted as separate arrays, each
    // with its own length, although their octets also occur in the complete encoding.
    if ((st = R_CERT_get_info(cert, R_CERT_INFO_SUBJECT, &subj)) != R_ERROR_NONE ||
        (st = R_CERT_get_info(cert, R_CERT_INFO_SPKI, &spki)) != R_ERROR_NONE)
        return st;
    o.str("\nunsigned char " + base + "_subject_name[" + std::to_string(subj.len) + "]={\n");
    c_dump(o, subj.data, subj.len, 0, 16);
    o.str("};\n\nunsigned char " + base + "_public_key[" + std::to_string(spki.len) + "]={\n");
    c_dump(o, spki.data, spki.len, 0, 16);
    o.str("};\n\nunsigned char " + base + (req ? "_cert_req[" : "_certificate[") + size + "]={\n");
    c_dump(o, der.data(), der.size(), 0, 16);
    o.lit("};\n");
    return o.status;
}

int print(R_BIO *bio, R_CERT *cert, int format, const char *name)
{
    if (bio == nullptr || cert == nullptr)
        return R_ERROR_NULL_ARG;
    Out o{bio};
    int st;
    if (format == kFormatText) {
        // The meaning of name depends on the format: here it is a prefix for the lines of a
        // certificate dump, in the C formats it is an identifier. A request ignores it in the text
        // format.
        const bool prefixed = name != nullptr && *name != '\0' && cert->type != R_CERT_TYPE_REQUEST;
        if (!prefixed) {
            st = cert->type == R_CERT_TYPE_REQUEST ? print_req_text(o, cert) : print_cert_text(o, cert);
            return st != R_ERROR_NONE ? st : o.status;
        }
        /* Every line starts with the prefix: the dump is made in memory,
         * then written line by line. */
        R_BIO *mem = R_BIO_new_mem();
        if (mem == nullptr)
            return R_ERROR_ALLOC_FAILURE;
        // A second Out over the memory channel receives the dump, while o still stands for the
        // caller's channel. Their write failures are recorded separately, so the status of m has
        // to be taken over into st.
        Out m{mem};
        st = print_cert_text(m, cert);
        if (st == R_ERROR_NONE)
            st = m.status;
        // The text is fetched and written even when the dump failed, so the caller sees the same
        // partial output as without a prefix; the error is still returned at the end.
        std::string text;
        char buf[4096];
        int n;
        while ((n = R_BIO_read(mem, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        R_BIO_free(mem);
        size_t pos = 0;
        while (pos < text.size()) {
            // The newline stays with its line, so the prefix "> " turns "Certificate\n    Type:
            // X509\n" into "> Certificate\n>     Type: X509\n". A partial dump may end without a
            // newline, and then its remainder is written as the last line.
            const size_t end = text.find('\n', pos);
            const size_t stop = end == std::string::npos ? text.size() : end + 1;
            o.lit(name);
            o.raw(text.data() + pos, stop - pos);
            pos = stop;
        }
    } else if (format >= kFormatCFunction && format <= kFormatCBytes) {
        st = print_c(o, cert, format, name);
    } else {
        return R_ERROR_NOT_IMPLEMENTED;
    }
    return st != R_ERROR_NONE ? st : o.status;
}

}  // namespace

// The way into this printer for code outside: print itself is local to the file and is reached
// through this table.
const R_CERT_PRINT_METHOD r_cert_print_method = {1, print};

int r_cert_sig_alg_name(int alg, unsigned int size, char *buffer)
{
    if (buffer == nullptr)
        return R_ERROR_NULL_ARG;
    const char *name = alg_name(alg);
    if (name == nullptr)
        return R_ERROR_BAD_VALUE;
    if (size == 0)
        return R_ERROR_BUFFER_TOO_SMALL;
    // A buffer that is too small still receives as much as fits, always terminated, along with the
    // error. "MD2 with RSA Encryption" has 23 characters and needs a size of 24; with 8 the buffer
    // holds "MD2 wit". Size 0 is refused earlier because not even the terminator would fit.
    const size_t n = std::strlen(name);
    const size_t copy = n < size ? n : size - 1;
    std::memcpy(buffer, name, copy);
    buffer[copy] = '\0';
    return n < size ? R_ERROR_NONE : R_ERROR_BUFFER_TOO_SMALL;
}

int r_cert_print_ext_der(R_BIO *bio, R_CERT_CTX *ctx, R_MEM *mem, const unsigned char *der, size_t len, int indent)
{
    if (bio == nullptr || ctx == nullptr || der == nullptr)
        return R_ERROR_NULL_ARG;
    Elem list;
    // Expects one complete SEQUENCE of extensions with nothing after it. An empty list is valid
    // and prints nothing.
    if (r_der::read(der, len, &list) != R_ERROR_NONE || list.total() != len ||
        !list.is(kUniversal, true, r_der::kTagSequence))
        return kBad;
    R_CERT_EXT *ext = nullptr;
    int st = r_cert_ext_new(ctx->lib, mem, 0, &ext);
    if (st != R_ERROR_NONE)
        return st;
    Out o{bio};
    const NameEnv env{ctx, mem};
    Cursor c(list);
    // Works through the list one extension at a time, decoding and printing in turn, so the
    // extensions before a malformed one have already been written. Errors leave by break and not
    // by return, because ext must still be deleted below.
    while (st == R_ERROR_NONE && !c.done()) {
        Elem one, oid, value;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &one) != R_ERROR_NONE) {
            st = kBad;
            break;
        }
        Cursor x(one);
        bool critical = false;
        // An identifier of no bytes names no extension: the list is malformed.
        if (x.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0 ||
            x.next(&value) != R_ERROR_NONE) {
            st = kBad;
            break;
        }
        // The critical flag is optional and stands between the OID and the value. If the second
        // element is a BOOLEAN, the value must be the element after it; if not, that second
        // element is already the value and the extension is not critical.
        if (value.is(kUniversal, false, r_der::kTagBoolean)) {
            critical = value.len == 1 && value.body[0] != 0;
            if (x.next(&value) != R_ERROR_NONE) {
                st = kBad;
                break;
            }
        }
        if (!value.is(kUniversal, false, r_der::kTagOctetString) || !x.done()) {
            st = kBad;
            break;
        }
        st = r_cert_ext_set_oid(ext, oid.body, static_cast<unsigned int>(oid.len));
        // The flag is set even when it is 0: the same object serves each extension in turn, and a
        // critical one would otherwise pass its flag on to the next.
        if (st == R_ERROR_NONE)
            st = r_cert_ext_set_critical(ext, critical ? 1 : 0);
        if (st == R_ERROR_NONE)
            st = r_cert_ext_set_value(ext, value.body, static_cast<unsigned int>(value.len));
        // A negative indent is taken as 0, since converting it to size_t would ask for an enormous
        // run of spaces.
        if (st == R_ERROR_NONE)
            st = print_extension(o, env, ext, indent < 0 ? 0 : static_cast<size_t>(indent));
    }
    r_cert_ext_delete(&ext);
    return st != R_ERROR_NONE ? st : o.status;
}

int R_CERT_print_extensions(R_CERT *cert, int indent, R_BIO *bio, int format)
{
    if (cert == nullptr || bio == nullptr)
        return R_ERROR_NULL_ARG;
    // Extensions have no C source form, so the formats 4097 to 4100 are refused here before
    // anything is written.
    if (format != kFormatText)
        return R_ERROR_BAD_VALUE;
    Out o{bio};
    const int st = print_extensions(o, cert, indent < 0 ? 0 : static_cast<size_t>(indent));
    return st != R_ERROR_NONE ? st : o.status;
}

int r_cert_print_extension_text(R_CERT_CTX *ctx, R_BIO *bio, const unsigned char *oid, unsigned int oid_len,
                                int critical, const unsigned char *value, unsigned int value_len, int indent)
{
    if (ctx == nullptr || bio == nullptr || oid == nullptr)
        return R_ERROR_NULL_ARG;
    /* an empty certificate lends its memory to the extension being printed */
    R_CERT *holder = nullptr;
    R_CERT_EXT *ext = nullptr;
    int st = R_CERT_new(ctx, R_CERT_TYPE_X509, &holder);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_new(ctx->lib, holder->mem, 0, &ext);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_oid(ext, oid, oid_len);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_critical(ext, critical);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_value(ext, value, value_len);
    if (st == R_ERROR_NONE) {
        Out o{bio};
        // The extension is built from the caller's parts and goes through the same printer as
        // those of a real certificate, so both print alike. st then takes in a failed write, since
        // print_extension can return its own result before o.status is consulted.
        st = print_extension(o, NameEnv{ctx, holder->mem}, ext, indent < 0 ? 0 : static_cast<size_t>(indent));
        if (st == R_ERROR_NONE)
            st = o.status;
    }
    // The extension was created with the holder's memory object, so it has to be deleted before
    // the holder is.
    r_cert_ext_delete(&ext);
    if (holder != nullptr)
        R_CERT_delete(holder);
    return st;
}
