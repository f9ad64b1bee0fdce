// The CRL's text dump and the reads of one revoked entry's fields and
// extensions. Extensions print through the certificate dump's printer.
#include "source/common/module/crl/src/r_crl_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/time/r_time_int.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Builds a decoded CRL's whole text dump in a string before any of it reaches the output, and
// answers questions about one revoked entry. Values are read through offset and length spans into
// the CRL's buffer, so the helpers need crl->base in place and get pointers rather than copies.
// Names, times and extensions go through temporary certificate, time and memory BIO objects that
// are freed before their text is used. The entry reader serves plain fields straight from the
// packed record and parses the entry's extensions when a request needs them.
constexpr size_t kHexPerLine = 16;
constexpr size_t kNameText = 257; /* 256 characters and the NUL */
constexpr size_t kTimeText = 256;
constexpr size_t kAlgText = 128;
constexpr int kExtIndent = 8;
constexpr unsigned kFirstPrintable = 0x20;
constexpr unsigned kDelete = 0x7f;

/* Text from the CRL: control characters become \xNN. */
std::string safe(const unsigned char *p, size_t n)
{
    // Bytes of 0x80 and above pass through unchanged, so UTF-8 text survives. An escape is four
    // characters, which with the NUL fills buf exactly: a newline byte 0x0A becomes \x0A and
    // cannot break the dump's line structure.
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < kFirstPrintable || c == kDelete) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

/* ":"-separated lowercase hex, per_line bytes a line, each line indented. */
void hex_lines(std::string &out, const unsigned char *p, size_t n, size_t indent)
{
    // The colon depends on bytes left overall, not on the line: 20 bytes give a line of 16 ending
    // in a colon, then a line of 4 without one. With n at 0 nothing is appended, not even a
    // newline.
    for (size_t i = 0; i < n; i += kHexPerLine) {
        out.append(indent, ' ');
        for (size_t j = i; j < n && j < i + kHexPerLine; ++j) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x", p[j]);
            out += buf;
            if (j + 1 < n)
                out += ':';
        }
        out += '\n';
    }
}

// Tries the known algorithm name first, then the dotted form of the OID, then UNKNOWN, so an
// unfamiliar algorithm does not stop the dump. The present test comes before the span is turned
// into a pointer.
std::string alg_text(const R_CRL *crl, const r_crl_span &oid)
{
    if (!oid.present)
        return "UNKNOWN";
    int32_t id = 0;
    char name[kAlgText];
    if (r_cert_sig_alg_id_by_oid(crl->base + oid.off, oid.len, &id) == R_ERROR_NONE &&
        r_cert_sig_alg_name(id, sizeof name, name) == R_ERROR_NONE)
        return name;
    if (r_oid_to_dotted(crl->base + oid.off, oid.len, sizeof name, name) == R_ERROR_NONE)
        return name;
    return "UNKNOWN";
}

// The escaped raw text is the starting value, and it stays the answer if the context, the time
// object, the parse or the formatting fails. A malformed date is therefore shown as it stands in
// the CRL.
std::string time_text(const R_CRL *crl, int tag, const unsigned char *p, uint32_t n)
{
    R_TIME *t = nullptr;
    R_LIB_CTX *time_ctx = nullptr;
    std::string out = safe(p, n);
    if (R_TIME_CTX_new(crl->lib, 0, &time_ctx) != R_ERROR_NONE)
        return out;
    if (R_TIME_new_ef(time_ctx, crl->mem, 0, &t) != R_ERROR_NONE) {
        R_LIB_CTX_release(time_ctx);
        return out;
    }
    const int fmt = tag == static_cast<int>(r_der::kTagUtcTime) ? R_TIME_FMT_UTCTIME : R_TIME_FMT_GENERALIZEDTIME;
    char buf[kTimeText] = {}; /* the text is written with its NUL, one byte short of the end at most */
    uint32_t len = 0;
    if (r_time_from_string(t, fmt, p, n) == R_ERROR_NONE &&
        r_time_to_string(t, R_TIME_FMT_COLON, buf, &len, sizeof buf - 1) == R_ERROR_NONE)
        out.assign(buf, std::strlen(buf));
    // The time object was made in time_ctx, so it goes first and its context second.
    R_TIME_delete(t);
    R_LIB_CTX_release(time_ctx);
    return out;
}

// Gives an empty string when the issuer cannot be parsed, which leaves the Issuer line blank while
// the dump goes on.
std::string issuer_text(R_CERT_CTX *ctx, const R_CRL *crl)
{
    const R_ITEM der = r_crl_item_of(crl, crl->issuer);
    R_CERT_NAME *name = nullptr;
    unsigned int used = 0;
    std::string out;
    if (R_CERT_NAME_from_binary(ctx, crl->mem, der.len, der.data, &used, &name) != R_ERROR_NONE)
        return out;
    std::vector<char> buf(kNameText, '\0');
    const int st = R_CERT_NAME_to_string(name, static_cast<unsigned int>(buf.size()), buf.data());
    // A name too long for the buffer is still printed, cut to what fits. The buffer starts
    // zero-filled, so it reads as an empty string if nothing was written.
    if (st == R_ERROR_NONE || st == R_ERROR_BUFFER_TOO_SMALL)
        out = buf.data();
    R_CERT_NAME_delete(&name);
    return out;
}

/* Prints an Extensions SEQUENCE of the CRL into out. */
int ext_text(R_CERT_CTX *ctx, const R_CRL *crl, const unsigned char *der, size_t len, std::string &out)
{
    // The certificate printer writes to a BIO, so a memory BIO collects its output and the loop
    // drains it into out. Text printed before a failure is appended too, but ri_crl_print throws
    // the whole dump away on a bad status.
    R_BIO *mem = R_BIO_new_mem();
    if (mem == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    const int st = r_cert_print_ext_der(mem, ctx, crl->mem, der, len, kExtIndent);
    char buf[4096];
    int n;
    while ((n = R_BIO_read(mem, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    R_BIO_free(mem);
    return st;
}

// Appends to out in print order and stops at the first extension that fails to print. Unreadable
// names, times and algorithms have fallback texts and do not stop it.
int dump(R_CERT_CTX *ctx, const R_CRL *crl, std::string &out)
{
    char line[64];
    // The version is held as encoded, one below its usual name: a v2 CRL holds 1 and prints as 2
    // (0x1).
    std::snprintf(line, sizeof line, "    Version: %d (0x%x)\n", crl->version + 1, static_cast<unsigned>(crl->version));
    out += "Certificate Revocation List (CRL):\n";
    out += line;
    out += "    Signature algorithm: " + alg_text(crl, crl->sig_oid) + "\n";
    out += "    Issuer: " + issuer_text(ctx, crl) + "\n";
    out += "    Last Update: " + time_text(crl, crl->this_tag, crl->base + crl->this_update.off, crl->this_update.len) +
           "\n";
    if (crl->next_update.present)
        out += "    Next Update: " +
               time_text(crl, crl->next_tag, crl->base + crl->next_update.off, crl->next_update.len) + "\n";
    else
        out += "    Next Update: N/A\n";
    int st = R_ERROR_NONE;
    // The parsed list decides whether there is a section, while the printing works from the raw
    // SEQUENCE in the exts span.
    if (!crl->ext_list.empty()) {
        out += "    CRL extensions:\n";
        st = ext_text(ctx, crl, crl->base + crl->exts.off, crl->exts.len, out);
        if (st != R_ERROR_NONE)
            return st;
    }
    out += "\n";
    if (crl->entries.empty()) {
        out += "No Revoked Certificates\n";
    } else {
        out += "Revoked Certificates:\n";
        for (const r_crl_entry_rec &e : crl->entries) {
            out += "    Serial Number:";
            hex_lines(out, crl->base + e.serial_off, e.serial_len, 1);
            out += "        Revocation Date: " + time_text(crl, e.date_tag, crl->base + e.date_off, e.date_len) + "\n";
            if (e.ext_len != 0 && (st = ext_text(ctx, crl, crl->base + e.ext_off, e.ext_len, out)) != R_ERROR_NONE)
                return st;
        }
    }
    // This is the algorithm next to the signature, from outer_oid; the one printed near the top is
    // sig_oid. Both are shown, so a difference between them is visible.
    out += "    Signature algorithm: " + alg_text(crl, crl->outer_oid) + "\n";
    hex_lines(out, crl->base + crl->signature.off, crl->signature.len, 8);
    return R_ERROR_NONE;
}

/* The OID content of an extension number. */
int number_oid(const R_CRL *crl, int number, r_bytes_vec *oid)
{
    // A scratch extension does the translation: set it by number, then read back its OID bytes.
    // They are copied into oid before the scratch object is deleted.
    R_CERT_EXT *probe = nullptr;
    int st = r_cert_ext_new(crl->lib, crl->mem, 0, &probe);
    if (st != R_ERROR_NONE)
        return st;
    const unsigned char *der = nullptr;
    int32_t len = 0;
    st = r_cert_ext_set_number(probe, number);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_oid_bytes(probe, &der, &len);
    if (st == R_ERROR_NONE)
        oid->assign(der, der + len);
    r_cert_ext_delete(&probe);
    return st;
}

// Stops at the first setter that fails, so after an error ext may hold the new OID with older
// other parts.
int fill_ext(const R_CRL *crl, const r_crl_ext_rec &x, R_CERT_EXT *ext)
{
    int st = r_cert_ext_set_oid(ext, crl->base + x.oid.off, x.oid.len);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_critical(ext, x.critical);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_value(ext, crl->base + x.value.off, x.value.len);
    return st;
}

}  // namespace

// The format argument is ignored. Nothing is written to bio until the full text, prefixes
// included, exists, so a failure while building leaves the output untouched.
int ri_crl_print(R_CRL *crl, R_BIO *bio, int /*format*/, const char *prefix)
{
    if (crl == nullptr || bio == nullptr)
        return R_ERROR_NULL_ARG;
    if (!crl->decoded)
        return R_ERROR_NOT_FOUND;
    R_CERT_CTX *ctx = nullptr;
    int st = R_CERT_CTX_new_ef(crl->lib, crl->mem, 0, 0, &ctx);
    if (st != R_ERROR_NONE)
        return st;
    std::string text;
    // dump grows strings and vectors, which can throw. Catching here lets the context below be
    // deleted on both paths and turns the exception into a status.
    try {
        st = dump(ctx, crl, text);
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    R_CERT_CTX_delete(ctx);
    if (st != R_ERROR_NONE)
        return st;
    std::string out;
    try {
        // Each slice keeps its newline, so the prefix lands at the start of each line, blank ones
        // included. A last line without a newline would be taken up to the end of the text.
        for (size_t pos = 0; pos < text.size();) {
            const size_t end = text.find('\n', pos);
            const size_t stop = end == std::string::npos ? text.size() : end + 1;
            if (prefix != nullptr)
                out += prefix;
            out.append(text, pos, stop - pos);
            pos = stop;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // A short write is accepted and the loop goes on from where it stopped. A result of 0 or less
    // ends with an I/O error, possibly after part of the text has gone out.
    for (size_t done = 0; done < out.size();) {
        const size_t chunk = out.size() - done < 4096 ? out.size() - done : 4096;
        const int w = R_BIO_write(bio, out.data() + done, static_cast<int>(chunk));
        if (w <= 0)
            return R_ERROR_IO;
        done += static_cast<size_t>(w);
    }
    return R_ERROR_NONE;
}

int ri_crl_entry_get_info(R_CRL *crl, R_CRL_ENTRY *entry, int id, void *out)
{
    if (crl == nullptr || entry == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Here out is an input: it holds the index to move to, and R_CRL_get_entry is then called for
    // that index.
    if (id == R_CRL_ENTRY_INFO_SET_INDEX) {
        entry->index = *static_cast<int *>(out);
        return R_CRL_get_entry(crl, entry->index, entry);
    }
    if (id == R_CRL_ENTRY_INFO_MEM) {
        *static_cast<R_MEM **>(out) = crl->mem;
        return R_ERROR_NONE;
    }
    // The negative test must come before the cast to size_t. The two requests above do not need a
    // valid index, so they are answered before this point.
    if (!crl->decoded || entry->index < 0 || static_cast<size_t>(entry->index) >= crl->entries.size())
        return R_ERROR_NOT_FOUND;
    const r_crl_entry_rec &e = crl->entries[static_cast<size_t>(entry->index)];
    switch (id) {
    // The item points into the CRL's buffer, as the date below does, so it must not be used after
    // that buffer goes.
    case R_CRL_ENTRY_INFO_SERIAL: *static_cast<R_ITEM *>(out) = r_crl_item_of(crl, e.serial()); return R_ERROR_NONE;
    case R_CRL_ENTRY_INFO_DATE: {
        R_CRL_TIME *t = static_cast<R_CRL_TIME *>(out);
        t->tag = e.date_tag;
        t->len = e.date_len;
        t->data = crl->base + e.date_off;
        return R_ERROR_NONE;
    }
    case R_CRL_ENTRY_INFO_DATE_TIME: {
        const int fmt = e.date_tag == r_der::kTagUtcTime ? R_TIME_FMT_UTCTIME : R_TIME_FMT_GENERALIZEDTIME;
        return r_time_from_string(static_cast<R_TIME *>(out), fmt, crl->base + e.date_off, e.date_len);
    }
    default: break;
    }
    // From here on the answer depends on extensions, which are parsed anew on each call. An entry
    // without any leaves the list empty, giving a count of 0.
    std::vector<r_crl_ext_rec> exts;
    if (e.ext_len != 0) {
        const int st = r_crl_parse_extensions(crl, e.ext_off, e.ext_len, &exts);
        if (st != R_ERROR_NONE)
            return st;
    }
    switch (id) {
    case R_CRL_ENTRY_INFO_EXT_COUNT: *static_cast<int *>(out) = static_cast<int>(exts.size()); return R_ERROR_NONE;
    case R_CRL_ENTRY_INFO_EXT_BY_INDEX: {
        // The caller's extension object carries the wanted index in and the result out.
        R_CERT_EXT *ext = static_cast<R_CERT_EXT *>(out);
        if (ext->index < 0 || static_cast<size_t>(ext->index) >= exts.size())
            return R_ERROR_NOT_FOUND;
        return fill_ext(crl, exts[static_cast<size_t>(ext->index)], static_cast<R_CERT_EXT *>(out));
    }
    // These ids double as extension numbers, so number_oid can turn the id into the OID to look
    // for. If an OID occurs twice, the first one is given.
    case R_CRL_ENTRY_INFO_REASON:
    case R_CRL_ENTRY_INFO_HOLD:
    case R_CRL_ENTRY_INFO_INVALIDITY:
    case R_CRL_ENTRY_INFO_CERT_ISSUER: {
        r_bytes_vec oid;
        const int st = number_oid(crl, id, &oid);
        if (st != R_ERROR_NONE)
            return st;
        for (const r_crl_ext_rec &x : exts)
            if (x.oid.len == oid.size() && std::memcmp(crl->base + x.oid.off, oid.data(), oid.size()) == 0)
                return fill_ext(crl, x, static_cast<R_CERT_EXT *>(out));
        return R_ERROR_NOT_FOUND;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}
