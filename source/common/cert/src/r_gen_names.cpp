// The GeneralNames list object. Entries are decoded from the cached DER on
// first use and the DER is rebuilt from the entries when it was dropped, so
// either form can be set and the other read.
#include "source/common/cert/src/r_gen_names.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_int.h"

#include <new>
#include <vector>

namespace {

using r_der::Cursor;
using r_der::Elem;

// Holds one list of names in two forms, a DER byte string marked valid by has_der and a vector of
// typed entries, and converts between them on demand. A read that needs the entries calls decode
// when the vector is empty, and a read of the DER calls encode when has_der is false. Replacing
// the DER clears the entries; appending an entry decodes first and then drops the DER, so neither
// form is left stale beside the other. Pointers handed out by reads lead into the list's own
// buffers and hold only until the list is next changed or freed.
constexpr uint32_t kLastTag = 8; /* registeredID [8] */
constexpr uint8_t kConstructedBit = 0x20;
constexpr uint8_t kContextClass = 0x80;

struct Entry {
    int32_t type;
    r_bytes_vec bytes;
};

/* otherName, x400Address, directoryName and ediPartyName are constructed. */
bool constructed_tag(uint32_t tag)
{
    return tag == 0 || tag == 3 || tag == 4 || tag == 5;
}

}  // namespace

struct r_gen_names_st {
    R_LIB_CTX *lib;
    R_MEM *mem;
    int32_t flags;
    bool has_der;
    r_bytes_vec der;
    std::vector<Entry> entries;
};

namespace {

// Needs has_der to be true. Parsing goes into a local vector that replaces the entries only after
// the last element, so bad DER leaves the entries empty and the next read tries, and fails, again.
int decode(R_GEN_NAMES *names)
{
    std::vector<Entry> parsed;
    Cursor c(names->der.data(), names->der.size());
    while (!c.done()) {
        Elem e;
        if (c.next(&e) != R_ERROR_NONE || e.cls != r_der::kContext || e.tag > kLastTag ||
            e.constructed != constructed_tag(e.tag))
            return R_ERROR_BAD_DATA;
        // Tag [n] is stored as type n + 1: the octets 82 01 61 have tag 2 and become type 3 with
        // the single byte 61.
        parsed.push_back(Entry{static_cast<int32_t>(e.tag) + 1, r_bytes_vec(e.body, e.body + e.len)});
    }
    names->entries = std::move(parsed);
    return R_ERROR_NONE;
}

int encode(R_GEN_NAMES *names)
{
    r_bytes_vec out;
    // Type 10 has no GeneralName tag, so a lone RDN is written as it stands, without a header.
    // Next to other entries it takes the else branch, where the range test rejects it.
    if (names->entries.size() == 1 && names->entries[0].type == R_GEN_NAME_RDN) {
        out = names->entries[0].bytes;
    } else {
        for (const Entry &e : names->entries) {
            if (e.type < R_GEN_NAME_OTHER || e.type > R_GEN_NAME_REGISTERED_ID)
                return R_ERROR_BAD_DATA;
            const uint32_t tag = static_cast<uint32_t>(e.type - 1);
            // Type 3 gives tag 2, a primitive, and so 0x82; type 5 gives tag 4, which is
            // constructed, and so 0xA4.
            const uint8_t id = static_cast<uint8_t>(kContextClass | (constructed_tag(tag) ? kConstructedBit : 0) | tag);
            r_der::put_header(out, id, e.bytes.size());
            out.insert(out.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    names->der = std::move(out);
    names->has_der = true;
    return R_ERROR_NONE;
}

}  // namespace

int r_gen_names_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_GEN_NAMES **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    // A mem given by the caller wins; the library context is asked only without one.
    if (mem == nullptr && lib_ctx != nullptr)
        r_lib_ctx_get_info(lib_ctx, R_LIB_CTX_INFO_MEM, &mem);
    R_GEN_NAMES *names = new (std::nothrow) r_gen_names_st();
    if (names == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    names->lib = lib_ctx;
    names->mem = mem;
    names->flags = 0;
    names->has_der = false;
    *out = names;
    return R_ERROR_NONE;
}

void r_gen_names_free(R_GEN_NAMES *names)
{
    delete names;
}

int r_gen_names_get_info(R_GEN_NAMES *names, int id, void *record)
{
    if (names == nullptr || record == nullptr)
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_GEN_NAMES_INFO_COUNT: {
            // An empty vector also means not yet decoded, so DER without elements is parsed again
            // at each call and counts as 0.
            if (names->entries.empty()) {
                if (!names->has_der)
                    return R_ERROR_NOT_AVAILABLE;
                int st = decode(names);
                if (st != R_ERROR_NONE)
                    return st;
            }
            *static_cast<int32_t *>(record) = static_cast<int32_t>(names->entries.size());
            return R_ERROR_NONE;
        }
        case R_GEN_NAMES_INFO_FLAGS: *static_cast<int32_t *>(record) = names->flags; return R_ERROR_NONE;
        case R_GEN_NAMES_INFO_DER: {
            if (!names->has_der) {
                int st = encode(names);
                if (st != R_ERROR_NONE)
                    return st;
            }
            R_ITEM *item = static_cast<R_ITEM *>(record);
            item->data = names->der.data();
            item->len = static_cast<unsigned int>(names->der.size());
            return R_ERROR_NONE;
        }
        case R_GEN_NAMES_INFO_ENTRY: {
            // A new list does not fail here as it does for the count; with no entries, the range
            // test below turns down every index.
            if (names->entries.empty() && names->has_der) {
                int st = decode(names);
                if (st != R_ERROR_NONE)
                    return st;
            }
            R_GEN_NAME_ENTRY *entry = static_cast<R_GEN_NAME_ENTRY *>(record);
            if (entry->index < 0 || static_cast<size_t>(entry->index) >= names->entries.size())
                return R_ERROR_BAD_RANGE;
            const Entry &e = names->entries[static_cast<size_t>(entry->index)];
            entry->type = e.type;
            entry->data = e.bytes.data();
            entry->len = static_cast<uint32_t>(e.bytes.size());
            return R_ERROR_NONE;
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int r_gen_names_set_info(R_GEN_NAMES *names, int id, void *record)
{
    if (names == nullptr || record == nullptr)
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_GEN_NAMES_INFO_FLAGS: names->flags = *static_cast<const int32_t *>(record); return R_ERROR_NONE;
        case R_GEN_NAMES_INFO_DER: {
            const R_ITEM *item = static_cast<const R_ITEM *>(record);
            if (item->data == nullptr && item->len != 0)
                return R_ERROR_NULL_ARG;
            names->der.assign(item->data, item->data + item->len);
            // The bytes are not parsed here: malformed DER is accepted now and reported by the
            // first read that needs the entries.
            names->has_der = true;
            names->entries.clear();
            return R_ERROR_NONE;
        }
        case R_GEN_NAMES_INFO_ENTRY: {
            R_GEN_NAME_ENTRY *entry = static_cast<R_GEN_NAME_ENTRY *>(record);
            if (entry->type < R_GEN_NAME_OTHER || entry->type > R_GEN_NAME_RDN)
                return R_ERROR_BAD_VALUE;
            if (entry->data == nullptr && entry->len != 0)
                return R_ERROR_NULL_ARG;
            /* Entries first, so that appending to a list set as DER keeps
             * the names it already held. */
            if (names->entries.empty() && names->has_der) {
                int st = decode(names);
                if (st != R_ERROR_NONE)
                    return st;
            }
            // Appended before the DER is dropped: if the allocation throws, the cached DER is
            // still there and still matches the entries.
            names->entries.push_back(Entry{entry->type, r_bytes_vec(entry->data, entry->data + entry->len)});
            names->der.clear();
            names->has_der = false;
            entry->index = static_cast<int32_t>(names->entries.size() - 1);
            return R_ERROR_NONE;
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}
