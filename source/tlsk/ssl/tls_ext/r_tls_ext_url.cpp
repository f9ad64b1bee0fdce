// The client's certificate URL list: the body of a CertificateURL message
// read into entries that point into it. Every length is checked against what
// is left of the list before the field it counts is read.

#include "source/tlsk/ssl/tls_ext/r_tls_ext_url.h"

#include <new>
#include <vector>

#include "r_error.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_int.h"

// Turns a CertificateURL body into a list of entries and gives read access to its count, chain
// type and entries. The body can come directly or from an extension's payload; both ways end in
// the same parser, which returns a complete list or none. Entries refer to the body's bytes, so
// the body must stay in place until the list is no longer used.
struct TLS_URL_LIST {
    int chain_type = 0;
    std::vector<TLS_URL_ENTRY> entries;
};

namespace {

constexpr size_t kHeader = 3;  // chain type and list length

// Reports the one reason shared by all malformed bodies and hands the status back, so a caller can
// return or store it in the same step.
int bad(int status)
{
    ssl_put_error(nullptr, R_ERR_LIB_TLS_EXT, R_TLS_EXT_F_EXT_GET_DATA_LIST, R_TLS_EXT_R_INVALID_TLS_EXT_DATA, __FILE__,
                  __LINE__);
    return status;
}

}  // namespace

extern "C" {

int tls_ext_url_list_parse(const unsigned char *body, size_t len, TLS_URL_LIST **out)
{
    if (out == nullptr || (body == nullptr && len > 0)) {
        ssl_put_error(nullptr, R_ERR_LIB_TLS_EXT, R_TLS_EXT_F_EXT_GET_DATA_LIST, R_ERR_R_PASSED_A_NULL_PARAMETER,
                      __FILE__, __LINE__);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    if (len < kHeader)
        return bad(R_ERROR_BAD_DATA);
    int type = body[0];
    if (type != TLS_URL_CHAIN_INDIVIDUAL && type != TLS_URL_CHAIN_PKIPATH)
        return bad(R_ERROR_BAD_TYPE);
    size_t list_len = static_cast<size_t>(body[1]) << 8 | body[2];
    if (list_len != len - kHeader)
        return bad(R_ERROR_BAD_DATA);
    auto *list = new (std::nothrow) TLS_URL_LIST;
    if (list == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    list->chain_type = type;
    // at counts from the start of the body. As the list length was found equal to len - 3, len is
    // also the end of the list.
    size_t at = kHeader;
    int st = R_ERROR_NONE;
    // A body of just the 3 header bytes skips the loop and gives a list without entries.
    while (at < len) {
        if (len - at < 2) {
            st = bad(R_ERROR_BAD_DATA);
            break;
        }
        size_t url_len = static_cast<size_t>(body[at]) << 8 | body[at + 1];
        at += 2;
        // With len 31 and at now 5, 26 bytes are left. A URL of 5 needs 5 + 1 + 20 = 26 and fits,
        // one of 10 fails the next test with R_ERROR_BAD_DATA, and one of 40 is refused here as
        // longer than the body.
        if (url_len > len) {
            st = bad(R_ERROR_BAD_RANGE);
            break;
        }
        // The URL, the padding byte and the hash must all lie inside the list.
        if (len - at < url_len + 1 + TLS_URL_HASH_LEN || body[at + url_len] != TLS_URL_HASH_PRESENT) {
            st = bad(R_ERROR_BAD_DATA);
            break;
        }
        TLS_URL_ENTRY e;
        e.url_len = static_cast<uint32_t>(url_len);
        e.url = body + at;
        e.padding = body[at + url_len];
        e.hash = body + at + url_len + 1;
        // The vector reports lack of memory by throwing; it is turned into a status so that the
        // list is freed below.
        try {
            list->entries.push_back(e);
        } catch (const std::bad_alloc &) {
            st = R_ERROR_ALLOC_FAILURE;
            break;
        }
        at += url_len + 1 + TLS_URL_HASH_LEN;
    }
    if (st != R_ERROR_NONE) {
        delete list;
        return st;
    }
    *out = list;
    return R_ERROR_NONE;
}

int tls_ext_url_list_from_ext(const TLS_EXT *ext, TLS_URL_LIST **out)
{
    TLS_EXT_DATA d = {0, nullptr};
    if (ext == nullptr || out == nullptr || TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_DATA, &d) != R_ERROR_NONE) {
        ssl_put_error(nullptr, R_ERR_LIB_TLS_EXT, R_TLS_EXT_F_EXT_GET_DATA_LIST, R_ERR_R_PASSED_A_NULL_PARAMETER,
                      __FILE__, __LINE__);
        return R_ERROR_NULL_ARG;
    }
    // The entries point into the extension's payload, which must therefore outlive the list.
    return tls_ext_url_list_parse(d.data, d.len, out);
}

void tls_ext_url_list_free(TLS_URL_LIST *list)
{
    delete list;
}

size_t tls_ext_url_list_count(const TLS_URL_LIST *list)
{
    return list != nullptr ? list->entries.size() : 0;
}

int tls_ext_url_list_chain_type(const TLS_URL_LIST *list)
{
    // -1 cannot be mistaken for a chain type, as the parser accepts only 0 and 1.
    return list != nullptr ? list->chain_type : -1;
}

const TLS_URL_ENTRY *tls_ext_url_list_entry(const TLS_URL_LIST *list, size_t index)
{
    if (list == nullptr || index >= list->entries.size())
        return nullptr;
    // The entry belongs to the list and is gone once the list is freed.
    return &list->entries[index];
}

}  // extern "C"
