// The status_request payload: status type, a list of responder identifiers
// and a list of request extensions, read with every length checked against
// what holds it. Entries point into the payload; only the records are made.

#include "source/tlsk/ssl/tls_ext/r_tls_ext_status_req.h"

#include <new>
#include <vector>

#include "crypto_kernel/r_ck_seam.h"
#include "r_error.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

// Reads a status_request payload into two lists of entries, gives access to them by index, decodes
// single responder identifiers and builds the extension a client offers. The parser does all the
// length checks; the getters then only test indexes. The functions that take an extension object
// fetch its payload, parse it, read one result and free the record again. That works because
// entries point into the payload and not into the record, so the payload has to outlive whatever
// was read from it.
struct TLS_STATUS_REQ {
    struct Entry {
        // 0 for responders, which have no type of their own; for request extensions, the number
        // read from the payload.
        unsigned int type;
        const unsigned char *data;
        size_t len;
    };
    std::vector<Entry> responders;
    std::vector<Entry> exts;
};

namespace {

constexpr unsigned char kStatusOcsp = 1;
// One status type byte and two 2-byte list lengths, both of which may be 0: 1 + 2 + 2 = 5.
constexpr size_t kMinPayload = 5;
constexpr size_t kMaxIndex = 0xFFFF;
constexpr unsigned char kTagByName = 0xA1;
constexpr unsigned char kTagByKey = 0xA2;
// The fixed start of a byKey entry: the outer length 0x16 (22) covers the inner tag and length
// bytes plus the 0x14 (20) bytes of the hash.
constexpr unsigned char kKeyHashForm[] = {0xA2, 0x16, 0x04, 0x14};
/* A byName identifier's length may take up to four octets in any form: peers
 * write long forms with leading zero octets. */
constexpr r_der::Rules kByNameRules = r_der::kStrict.with_length_octets(4).with_non_minimal_lengths();

// Reads two bytes, high byte first: 01 2C gives 300. The caller must have checked that both are
// there.
size_t u16(const unsigned char *p)
{
    return static_cast<size_t>(p[0]) << 8 | p[1];
}

}  // namespace

extern "C" {

// Walks the responder list and then the extension list, stopping at the first length that does not
// fit. *out is written only on success, so a failed call leaves the caller's pointer as it was.
int tls_ext_status_req_parse(const unsigned char *p, size_t a, TLS_STATUS_REQ **out)
{
    if (out == nullptr || (p == nullptr && a > 0))
        return R_ERROR_NULL_ARG;
    auto *req = new (std::nothrow) TLS_STATUS_REQ;
    if (req == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    int st = 0;
    if (a > 0) {
        // The list length is read only when its bytes are there; the 0 used otherwise does no
        // harm, as the minimum size check refuses such a payload.
        size_t d = a >= 3 ? u16(p + 1) : 0;
        if (a < kMinPayload || p[0] != kStatusOcsp || a < d + 3) {
            st = R_ERROR_BAD_DATA;
        } else {
            const unsigned char *list = p + 3;
            for (size_t off = 0; st == 0 && off < d;) {
                // The first test proves that the length field is inside the list before the second
                // reads it. With d = 6, an entry of length 4 at offset 0 ends at 6 and fits; a
                // length of 5 would end at 7 and fails.
                if (off + 2 > d || off + 2 + u16(list + off) > d) {
                    st = R_ERROR_FAILED;
                    break;
                }
                size_t n = u16(list + off);
                // An entry of length 0 is kept here; it is tls_ext_status_req_responder_id that
                // refuses anything under 2 bytes.
                req->responders.push_back({0, list + off + 2, n});
                off += 2 + n;
            }
            // The extension list's length field follows the 3 leading bytes and the d bytes of
            // responders: with d = 2 it is at 5, and a list of 2 bytes then needs a payload of at
            // least 9.
            size_t at = 3 + d;
            if (st == 0 && (at + 2 > a || at + 2 + u16(p + at) > a))
                st = R_ERROR_BAD_DATA;
            if (st == 0) {
                size_t g = u16(p + at);
                const unsigned char *ext = p + at + 2;
                for (size_t off = 0; off < g;) {
                    // An extension starts with a 2-byte type and a 2-byte length, so 4 bytes must
                    // be left before the length at off + 2 is read.
                    if (off + 4 > g || off + 4 + u16(ext + off + 2) > g) {
                        st = R_ERROR_FAILED;
                        break;
                    }
                    size_t n = u16(ext + off + 2);
                    req->exts.push_back({static_cast<unsigned int>(u16(ext + off)), ext + off + 4, n});
                    off += 4 + n;
                }
            }
        }
    }
    if (st != 0) {
        // Entries gathered before the error go with the record; no partial result reaches the
        // caller.
        delete req;
        return st;
    }
    *out = req;
    return 0;
}

void tls_ext_status_req_free(TLS_STATUS_REQ *req)
{
    delete req;
}

size_t tls_ext_status_req_responder_count(const TLS_STATUS_REQ *req)
{
    return req != nullptr ? req->responders.size() : 0;
}

size_t tls_ext_status_req_ext_count(const TLS_STATUS_REQ *req)
{
    return req != nullptr ? req->exts.size() : 0;
}

int tls_ext_status_req_get_responder(const TLS_STATUS_REQ *req, size_t index, const unsigned char **data, size_t *len)
{
    if (req == nullptr || data == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    // With 3 entries, index 3 is R_ERROR_BAD_RANGE but 65536 is R_ERROR_BAD_VALUE.
    if (index > kMaxIndex)
        return R_ERROR_BAD_VALUE;
    if (index >= req->responders.size())
        return R_ERROR_BAD_RANGE;
    *data = req->responders[index].data;
    *len = req->responders[index].len;
    return 0;
}

int tls_ext_status_req_get_ext(const TLS_STATUS_REQ *req, size_t index, unsigned int *type, const unsigned char **data,
                               size_t *len)
{
    if (req == nullptr || type == nullptr || data == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    // There is no separate upper limit as for responders: an index past the list gives the same
    // status however large it is.
    if (index >= req->exts.size())
        return R_ERROR_BAD_RANGE;
    *type = req->exts[index].type;
    *data = req->exts[index].data;
    *len = req->exts[index].len;
    return 0;
}

int tls_ext_status_req_responder_id(const unsigned char *e, size_t len, int *kind, const unsigned char **data,
                                    size_t *data_len)
{
    if (e == nullptr || kind == nullptr || data == nullptr || data_len == nullptr)
        return R_ERROR_NULL_ARG;
    if (len < 2)
        return R_ERROR_BAD_DATA;
    if (e[0] == kTagByKey) {
        // 4 fixed bytes and the 20 of the hash: 24 exactly, which also makes the comparison below
        // stay inside the entry.
        if (len != sizeof kKeyHashForm + TLS_RESPONDER_KEY_HASH_LEN)
            return R_ERROR_BAD_DATA;
        for (size_t i = 0; i < sizeof kKeyHashForm; ++i)
            if (e[i] != kKeyHashForm[i])
                return R_ERROR_BAD_DATA;
        *kind = TLS_RESPONDER_BY_KEY;
        *data = e + sizeof kKeyHashForm;
        *data_len = TLS_RESPONDER_KEY_HASH_LEN;
        return 0;
    }
    r_der::Elem name;
    // The element must fill the whole entry, so bytes after the name are refused. A1 05 with 5
    // content bytes is 7 long and passes only when len is 7.
    if (e[0] != kTagByName || r_der::read_elem(e, len, kByNameRules, &name) != r_der::Status::kOk ||
        name.total() != len)
        return R_ERROR_BAD_DATA;
    *kind = TLS_RESPONDER_BY_NAME;
    *data = name.body;
    *data_len = name.len;
    return 0;
}

// ---- the same reads over a status_request extension object ----

namespace {

// Parses the payload of ext, which must be a status_request.
int parse_ext(const TLS_EXT *ext, TLS_STATUS_REQ **req)
{
    unsigned type = 0;
    TLS_EXT_DATA d = {0, nullptr};
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    if (TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_TYPE, &type) != R_ERROR_NONE || type != TLS_EXT_TYPE_STATUS_REQUEST)
        return R_ERROR_BAD_TYPE;
    int st = TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_DATA, &d);
    return st != R_ERROR_NONE ? st : tls_ext_status_req_parse(d.data, d.len, req);
}

}  // namespace

int tls_ext_status_req_ext_responder_count(const TLS_EXT *ext, size_t *count)
{
    if (count == nullptr)
        return R_ERROR_NULL_ARG;
    // Starts as null so that the free below is harmless when parsing fails.
    TLS_STATUS_REQ *req = nullptr;
    int st = parse_ext(ext, &req);
    if (st == R_ERROR_NONE) {
        *count = tls_ext_status_req_responder_count(req);
        if (*count > kMaxIndex)
            st = R_ERROR_BAD_RANGE;
    }
    tls_ext_status_req_free(req);
    return st;
}

namespace {

// Checks ext's type and index, parses its payload and finds responder entry index (pointing into the payload).
int ext_responder(const TLS_EXT *ext, size_t index, const unsigned char **entry, size_t *len)
{
    unsigned type = 0;
    if (ext == nullptr || entry == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    // Checked here as well as in parse_ext so that an object of another type gives
    // R_ERROR_BAD_TYPE even when the index is too large.
    if (TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_TYPE, &type) != R_ERROR_NONE || type != TLS_EXT_TYPE_STATUS_REQUEST)
        return R_ERROR_BAD_TYPE;
    if (index > kMaxIndex)
        return R_ERROR_BAD_VALUE;
    TLS_STATUS_REQ *req = nullptr;
    int st = parse_ext(ext, &req);
    if (st == R_ERROR_NONE)
        st = tls_ext_status_req_get_responder(req, index, entry, len);
    // *entry stays usable after this, since it points into the extension's payload.
    tls_ext_status_req_free(req);
    return st;
}

}  // namespace

int tls_ext_status_req_ext_get_responder(const TLS_EXT *ext, size_t index, const unsigned char **data, size_t *len)
{
    return ext_responder(ext, index, data, len);
}

int tls_ext_status_req_ext_responder_id(const TLS_EXT *ext, size_t index, int *kind, const unsigned char **value,
                                        size_t *len)
{
    // The entry is found into locals, so the caller's outputs are not touched when the lookup
    // fails.
    const unsigned char *entry = nullptr;
    size_t entry_len = 0;
    if (kind == nullptr || value == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    int st = ext_responder(ext, index, &entry, &entry_len);
    return st != R_ERROR_NONE ? st : tls_ext_status_req_responder_id(entry, entry_len, kind, value, len);
}

}  // extern "C"

namespace {

// The server's answer to status_request is empty and carries nothing to keep.
int status_req_answered(TLS_EXT * /*ext*/, R_SSL * /*s*/, void * /*arg*/)
{
    return 0;
}

}  // namespace

extern "C" int tls_ext_status_req_new(const unsigned char *payload, size_t len, R_MEM *mem, TLS_EXT **out)
{
    if (out == nullptr || (payload == nullptr && len != 0))
        return R_ERROR_NULL_ARG;
    TLS_STATUS_REQ *req = nullptr;
    // Parsed only to validate: the record is dropped at once and the extension gets the payload
    // bytes as they were given.
    int st = tls_ext_status_req_parse(payload, len, &req);
    if (st != 0)
        return st;
    tls_ext_status_req_free(req);
    TLS_EXT *ext = nullptr;
    st = TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, mem, nullptr, &ext);
    TLS_EXT_DATA data = {static_cast<uint32_t>(len), const_cast<unsigned char *>(payload)};
    TLS_EXT_CB_INFO cb = {status_req_answered, nullptr, nullptr};
    if (st == 0)
        st = TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_DATA, &data);
    if (st == 0)
        st = TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_CB, &cb);
    if (st != 0) {
        TLS_EXT_free(ext);
        return st;
    }
    *out = ext;
    return 0;
}
