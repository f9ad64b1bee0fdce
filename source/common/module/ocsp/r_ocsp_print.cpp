// OCSP requests and responses as readable text. The layout (labels,
// indents, section order, value names, hex dumps) is an output format that
// callers parse, so it is kept exactly, including the "Request Extensions:"
// label over a response's own extensions.
#include "source/common/module/ocsp/r_ocsp_int.h"

#include "r_error.h"
#include "source/common/cert/src/r_cert_int.h"

#include <cstdio>
#include <cstring>
#include <string>

using r_der::Cursor;
using r_der::Elem;
using r_der::kUniversal;

namespace {

// Renders parsed OCSP messages as text on a BIO, section by section. The two entry points,
// r_ocsp_req_print and r_ocsp_resp_print, walk their message in a fixed order and share the
// helpers for certificate IDs, extension blocks and certificates. Their own text goes through Out,
// which keeps the first write failure and then drops later output, so most steps need no check and
// the status is returned at the end. Extensions and certificates are written straight to the same
// BIO by other modules, so Out's status is tested before the BIO is handed over. Text written
// before an error stays in the BIO.
constexpr size_t kHexPerLine = 16;
constexpr int kHashIndent = 12;
constexpr int kSignatureIndent = 8;
constexpr int kExtIndent = 12;
constexpr unsigned int kNameText = 256; /* a responder name prints at most 255 characters */
constexpr unsigned int kAlgName = 128;

// Indexed by the status value itself, so the "<unused>" at 4 must stay: it keeps sigRequired at 5
// and unauthorized at 6.
const char *const kRespStatus[] = {"successful", "malformedRequest", "internalError", "tryLater",
                                   "<unused>",   "sigRequired",      "unauthorized"};
const char *const kCertStatus[] = {"good", "revoked", "unknown"};
// Indexed by the CRL reason code. The gap at 7 keeps removeFromCRL at 8.
const char *const kReasons[] = {"unspecified",   "keyCompromise",        "cACompromise",    "affiliationChanged",
                                "superseded",    "cessationOfOperation", "certificateHold", "<unused>",
                                "removeFromCRL", "privilegeWithdrawn",   "aACompromise"};

// N is deduced from the table, so the bound follows when a name is added.
template <size_t N>
const char *name_of(const char *const (&table)[N], int32_t v)
{
    // With the eleven entries of kReasons, 10 gives "aACompromise", while 11 and -1 both give
    // "<bad data>" instead of reading outside the table.
    return v >= 0 && static_cast<size_t>(v) < N ? table[v] : "<bad data>";
}

/* Output to a BIO; the first failing write is kept. */
struct Out {
    // Borrowed from the caller; nothing here frees it.
    R_BIO *bio;
    // Sticky: once it is set, raw writes nothing more, so a later success cannot hide an earlier
    // failure.
    int status = R_ERROR_NONE;
    void raw(const char *p, size_t n)
    {
        // Loops because a write may take fewer bytes than offered. Chunks of at most 4096 keep the
        // length within an int: 10000 bytes are offered as 4096, 4096 and 1808 when each write is
        // complete.
        while (status == R_ERROR_NONE && n > 0) {
            const int chunk = n > 4096 ? 4096 : static_cast<int>(n);
            const int w = R_BIO_write(bio, p, chunk);
            // Zero counts as a failure too; otherwise a BIO that accepts nothing would keep this
            // loop running forever.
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
    // For formats with a single conversion; the extra 0 is evaluated and ignored by snprintf.
    void fmt1(const char *format, long a)
    {
        fmt(format, a, 0);
    }
    void fmt(const char *format, long a, long b)
    {
        char line[96];
        const int n = std::snprintf(line, sizeof(line), format, a, b);
        // snprintf returns the length it wanted, not what it stored, so the count is cut to the 95
        // characters that line can hold before the terminator.
        if (n > 0)
            raw(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
    }
};

// Every byte is followed by a colon, the last one of a line included. A 20-byte hash gives one
// line of 16 bytes and one of 4; empty input prints no line at all.
void hex_dump(Out &o, const unsigned char *p, size_t n, int indent)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i += kHexPerLine) {
        std::string line(static_cast<size_t>(indent), ' ');
        for (size_t j = i; j < n && j < i + kHexPerLine; ++j) {
            line += kDigits[p[j] >> 4];
            line += kDigits[p[j] & 0xf];
            line += ':';
        }
        o.str(line + "\n");
    }
}

/* "YYYY:MM:DD:hh:mm:ss" from "YYYYMMDDhhmmssZ". */
std::string colon_time(const std::string &t)
{
    // Shorter text is returned unchanged; substr would throw out_of_range for a start position
    // past the end.
    if (t.size() < 14)
        return t;
    // "20240131120000Z" becomes "2024:01:31:12:00:00"; whatever follows the fourteenth character
    // is dropped.
    return t.substr(0, 4) + ":" + t.substr(4, 2) + ":" + t.substr(6, 2) + ":" + t.substr(8, 2) + ":" + t.substr(10, 2) +
           ":" + t.substr(12, 2);
}

// Tries the known name for the id first, then the dotted form of the OID that opens the
// AlgorithmIdentifier, and settles for "UNKNOWN" when neither can be had, so the caller has a
// printable name either way.
std::string digest_name(int32_t id, const r_ocsp_bytes &alg_der)
{
    const char *name = nullptr;
    if (r_cert_digest_name_by_id(id, &name) == R_ERROR_NONE && name != nullptr)
        return name;
    Elem alg, oid;
    char dotted[kAlgName];
    if (r_der::read(alg_der.data(), alg_der.size(), &alg) == R_ERROR_NONE) {
        Cursor c(alg);
        if (c.expect(kUniversal, false, r_der::kTagOid, &oid) == R_ERROR_NONE &&
            r_oid_to_dotted(oid.body, static_cast<unsigned int>(oid.len), sizeof(dotted), dotted) == R_ERROR_NONE)
            return dotted;
    }
    return "UNKNOWN";
}

void version_line(Out &o)
{
    // Both values are constants, so the line reads "Version: 1 (0x0)" for requests and responses
    // alike; nothing is read from the message.
    o.fmt("    Version: %ld (0x%lx)\n", 1, 0);
}

int print_certs(Out &o, R_OCSP_REQ *m)
{
    // Tests the sticky status before each certificate, because R_CERT_write_bio bypasses Out and
    // would go on writing after an earlier failure.
    for (size_t i = 0; i < m->certs.size() && o.status == R_ERROR_NONE; ++i) {
        R_OCSP_CERT_AT at{static_cast<int32_t>(i), nullptr};
        // Both message kinds use the same structure, so the response flag decides which getter is
        // valid for m.
        const int got = m->response ? R_OCSP_RESP_get_info(m, R_OCSP_RESP_INFO_CERT, &at)
                                    : R_OCSP_REQ_get_info(m, R_OCSP_REQ_INFO_CERT, &at);
        if (got != R_ERROR_NONE || at.cert == nullptr)
            continue; /* a certificate that cannot be read is passed over */
        const int st = R_CERT_write_bio(at.cert, o.bio, R_CERT_FORMAT_TEXT, nullptr);
        if (st != R_ERROR_NONE)
            return st;
    }
    return o.status;
}

// The indent moves only the labels: requests pass 12 spaces and responses 10, while the dumps stay
// at kHashIndent for both.
void cert_id_lines(Out &o, const r_ocsp_single &s, const char *indent)
{
    o.str(std::string(indent) + "Hash Algorithm: " + digest_name(s.id.hash_alg, s.id.alg_der) + "\n");
    o.str(std::string(indent) + "Issuer Name Hash:\n");
    hex_dump(o, s.id.name_hash.data(), s.id.name_hash.size(), kHashIndent);
    o.str(std::string(indent) + "Issuer Key Hash:\n");
    hex_dump(o, s.id.key_hash.data(), s.id.key_hash.size(), kHashIndent);
    o.str(std::string(indent) + "Serial Number:\n");
    hex_dump(o, s.id.serial.data(), s.id.serial.size(), kHashIndent);
}

int print_ext_block(Out &o, R_OCSP_CTX *ctx, const r_ocsp_bytes &der, const char *label)
{
    // Absent extensions are no error here and print no label. Without this test
    // ri_ocsp_print_extensions would return R_ERROR_NOT_FOUND and end the whole print.
    if (der.empty())
        return R_ERROR_NONE;
    o.str(label);
    if (o.status != R_ERROR_NONE)
        return o.status;
    return ri_ocsp_print_extensions(ctx, der.data(), der.size(), o.bio, R_CERT_FORMAT_TEXT, kExtIndent);
}

}  // namespace

// Walks a SEQUENCE of extensions, each an OID, an optional BOOLEAN and an OCTET STRING, and prints
// each one as soon as it is parsed. A malformed extension therefore returns R_ERROR_BAD_DATA after
// the ones before it have been written.
int ri_ocsp_print_extensions(R_OCSP_CTX *ctx, const unsigned char *der, size_t len, R_BIO *bio, int format, int indent)
{
    if (ctx == nullptr || bio == nullptr)
        return R_ERROR_NULL_ARG;
    if (format != R_CERT_FORMAT_TEXT)
        return R_ERROR_NOT_SUPPORTED;
    if (der == nullptr || len == 0)
        return R_ERROR_NOT_FOUND;
    Elem seq;
    if (r_der::read(der, len, &seq) != R_ERROR_NONE || !seq.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem ext, oid, v;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &ext) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor x(ext);
        int critical = 0;
        // The element after the OID is read without demanding a tag, since it may be the critical
        // flag or already the value.
        if (x.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || x.next(&v) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (v.is(kUniversal, false, r_der::kTagBoolean)) {
            // A single octet 0xff gives 1 and 0x00 gives 0; without the BOOLEAN, critical keeps
            // its default of 0.
            critical = v.len == 1 && v.body[0] != 0 ? 1 : 0;
            // v is reused, so from here on it holds the element after the flag, which must be the
            // OCTET STRING.
            if (x.next(&v) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
        }
        if (!v.is(kUniversal, false, r_der::kTagOctetString))
            return R_ERROR_BAD_DATA;
        const int st = r_cert_print_extension_text(ctx->cert_ctx, bio, oid.body, static_cast<unsigned int>(oid.len),
                                                   critical, v.body, static_cast<unsigned int>(v.len), indent);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

int r_ocsp_req_print(R_OCSP_REQ *m, R_BIO *bio)
{
    if (m == nullptr || bio == nullptr)
        return R_ERROR_NULL_ARG;
    // Runs before the first line is printed, so a request that fails this rule leaves the BIO
    // untouched.
    int st = r_ocsp_nonce_rule(m);
    if (st != R_ERROR_NONE)
        return st;
    Out o{bio};
    try {
        o.str("OCSP Request Data:\n");
        version_line(o);
        if (!m->singles.empty())
            o.str("    Request List:\n");
        for (const r_ocsp_single &s : m->singles) {
            o.str("        Certificate ID:\n");
            cert_id_lines(o, s, "            ");
            if ((st = print_ext_block(o, m->ctx, s.exts, "            Single Extensions:\n")) != R_ERROR_NONE)
                return st;
        }
        if (!m->exts.empty()) {
            R_ITEM der{0, nullptr};
            if ((st = R_OCSP_REQ_get_info(m, R_OCSP_REQ_INFO_EXTENSIONS, &der)) != R_ERROR_NONE)
                return st;
            // print_ext_block takes a byte vector, so the item's pointer and length are copied
            // into one.
            const r_ocsp_bytes copy(der.data, der.data + der.len);
            if ((st = print_ext_block(o, m->ctx, copy, "    Request Extensions:\n")) != R_ERROR_NONE)
                return st;
        }
        int32_t alg = 0;
        st = R_OCSP_REQ_get_info(m, R_OCSP_REQ_INFO_SIG_ALG, &alg);
        // Three outcomes: a signature algorithm is printed, R_ERROR_NOT_FOUND leaves the section
        // out, and any other status ends the print.
        if (st == R_ERROR_NONE) {
            char name[kAlgName];
            if (r_cert_sig_alg_name(alg, sizeof(name), name) == R_ERROR_NONE) {
                o.str(std::string("    Signature Algorithm: ") + name + "\n");
            } else {
                // There is no digest id to offer, so -1 is passed and digest_name can fall back on
                // the OID inside sig_alg.
                o.str("    Signature Algorithm: " + digest_name(-1, m->sig_alg) + " (Bad Alg)\n");
            }
            hex_dump(o, m->signature.data(), m->signature.size(), kSignatureIndent);
        } else if (st != R_ERROR_NOT_FOUND) {
            return st;
        }
        st = print_certs(o, m);
    } catch (const std::bad_alloc &) {
        // Building the strings and vectors can throw; the exception is turned into a status here
        // so that it does not reach the caller.
        return R_ERROR_ALLOC_FAILURE;
    }
    // An error from print_certs comes first; otherwise a write failure that Out has kept is
    // reported.
    return st != R_ERROR_NONE ? st : o.status;
}

int r_ocsp_resp_print(R_OCSP_RESP *m, R_BIO *bio)
{
    if (m == nullptr || bio == nullptr)
        return R_ERROR_NULL_ARG;
    Out o{bio};
    int st = R_ERROR_NONE;
    try {
        o.str("OCSP Response Data:\n");
        // A negative status prints no line; 6 prints "unauthorized (0x6)".
        if (m->status >= 0) {
            o.str(std::string("    OCSP Response Status: ") + name_of(kRespStatus, m->status));
            o.fmt1(" (0x%lx)\n", m->status);
        }
        if (m->has_type) {
            o.str("    Response Type: ");
            // The sizes are compared first so that memcmp never reads past a shorter OID.
            if (m->type_oid.size() != sizeof(r_ocsp_basic_oid) ||
                std::memcmp(m->type_oid.data(), r_ocsp_basic_oid, sizeof(r_ocsp_basic_oid)) != 0) {
                o.str("<unsupported>\n");
                // The type line has been printed by now. A failed write takes precedence over
                // R_ERROR_NOT_SUPPORTED.
                return o.status != R_ERROR_NONE ? o.status : R_ERROR_NOT_SUPPORTED;
            }
            o.str("Basic OCSP Response\n");
        }
        version_line(o);
        // Kind 1 prints the responder bytes as uppercase hex without colons, so 0x0a gives "0A";
        // kind 0 decodes them as a name. Other values print no responder line.
        if (m->responder_kind == 1) {
            std::string hex;
            static const char kDigits[] = "0123456789ABCDEF";
            for (unsigned char b : m->responder) {
                hex += kDigits[b >> 4];
                hex += kDigits[b & 0xf];
            }
            o.str("    Responder Id: " + hex + "\n");
        } else if (m->responder_kind == 0) {
            R_CERT_NAME *name = nullptr;
            unsigned int used = 0;
            st = r_cert_name_decode(m->ctx->cert_ctx, m->ctx->mem, static_cast<unsigned int>(m->responder.size()),
                                    m->responder.data(), &used, &name);
            char text[kNameText] = {0};
            if (st == R_ERROR_NONE) {
                st = R_CERT_NAME_to_text(name, R_CERT_NAME_TEXT_ONELINE, sizeof(text), text);
                if (st == R_ERROR_BUFFER_TOO_SMALL)
                    st = R_ERROR_NONE; /* cut at 255 characters */
            }
            // Comes before the status test so that a decoded name is released even when its
            // conversion to text failed.
            R_CERT_NAME_delete(&name);
            if (st != R_ERROR_NONE)
                return st;
            o.str(std::string("    Responder Id: ") + text + "\n");
        }
        if (!m->produced_at.empty())
            o.str("    Produced At: " + colon_time(m->produced_at) + "\n");
        if (!m->singles.empty())
            o.str("    Response List:\n");
        for (const r_ocsp_single &s : m->singles) {
            o.str("        Certificate ID:\n");
            cert_id_lines(o, s, "          ");
            o.str(std::string("          Cert Status: ") + name_of(kCertStatus, s.status));
            o.fmt1(" (0x%lx)\n", s.status);
            // The time and reason lines need both a revoked status and a stored time; reason 1
            // then prints "keyCompromise (0x1)".
            if (s.status == R_OCSP_CERT_REVOKED && !s.revocation_time.empty()) {
                o.str("              Revocation Time: " + colon_time(s.revocation_time) + "\n");
                o.str(std::string("              Revocation Reason: ") + name_of(kReasons, s.reason));
                o.fmt1(" (0x%lx)\n", s.reason);
            }
            o.str("          This Update: " + colon_time(s.this_update) + "\n");
            if (!s.next_update.empty())
                o.str("          Next Update: " + colon_time(s.next_update) + "\n");
            if ((st = print_ext_block(o, m->ctx, s.exts, "        Single Extensions:\n")) != R_ERROR_NONE)
                return st;
        }
        if (!m->exts.empty()) {
            R_ITEM der{0, nullptr};
            if ((st = R_OCSP_RESP_get_info(m, R_OCSP_RESP_INFO_EXTENSIONS, &der)) != R_ERROR_NONE)
                return st;
            const r_ocsp_bytes copy(der.data, der.data + der.len);
            /* the label is part of the format: responses use the request's wording */
            if ((st = print_ext_block(o, m->ctx, copy, "    Request Extensions:\n")) != R_ERROR_NONE)
                return st;
        }
        if (!m->sig_alg.empty()) {
            // An algorithm without signature bytes ends the print with R_ERROR_NOT_FOUND, whereas
            // a response with no algorithm just skips this section.
            if (m->signature.empty())
                return R_ERROR_NOT_FOUND;
            int32_t alg = 0;
            if ((st = R_OCSP_RESP_get_info(m, R_OCSP_RESP_INFO_SIG_ALG, &alg)) != R_ERROR_NONE)
                return st;
            char name[kAlgName];
            // Stricter than the request side: an algorithm without a name ends the print here
            // instead of giving a "(Bad Alg)" line.
            if ((st = r_cert_sig_alg_name(alg, sizeof(name), name)) != R_ERROR_NONE)
                return st;
            o.str(std::string("    Signature Algorithm: ") + name + "\n");
            hex_dump(o, m->signature.data(), m->signature.size(), kSignatureIndent);
        }
        st = print_certs(o, m);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return st != R_ERROR_NONE ? st : o.status;
}
