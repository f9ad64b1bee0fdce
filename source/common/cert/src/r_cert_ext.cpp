// Extension lists (the item layout in which certificates keep their X.509
// extensions), extension objects with the typed fields read out of their
// values, and the OID text conversions of the certificate family.
#include "source/common/cert/src/r_cert_cdp.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/cert/src/r_gen_names.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

#include <cstring>
#include <new>
#include <string>

namespace {

using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

// A list is flat: sub id 1 holds the entry count, and entry i owns three consecutive sub ids from
// 2 + 3 * i, for OID, critical byte and value. Entry 0 uses 2, 3 and 4, entry 1 uses 5, 6 and 7.
// The three helpers below must keep agreeing with the modulo test in find_index and the shift by 3
// in r_ext_list_remove.
constexpr int32_t kCountSub = 1;
constexpr int32_t kCriticalByte = 0xff;
int32_t oid_sub(int32_t i)
{
    return 2 + 3 * i;
}
int32_t crit_sub(int32_t i)
{
    return 3 + 3 * i;
}
int32_t value_sub(int32_t i)
{
    return 4 + 3 * i;
}

int find_item(R_ITEM_LIST *list, int32_t sub, R_ITEM_RECORD **out)
{
    return r_item_list_find(list, R_EXT_LIST_ID, sub, nullptr, out, 0);
}

// Copies the bytes into the list and replaces an item already under that sub id, so callers may
// pass temporaries. An empty input is stored as an item with null data and length 0, which readers
// have to expect.
int store(R_ITEM_LIST *list, int32_t sub, const unsigned char *data, size_t len)
{
    // The item length is a signed int, so a larger size would turn negative in the cast below.
    if (len > INT32_MAX)
        return R_ERROR_BAD_LENGTH;
    return r_item_list_add(list, R_EXT_LIST_ID, sub, 0, len == 0 ? nullptr : data, static_cast<int>(len),
                           R_ITEM_COPY | R_ITEM_REPLACE);
}

// The count travels in the length field of an item with null data. R_ITEM_COPY is left out because
// there are no bytes behind that length.
int set_count(R_ITEM_LIST *list, int32_t count)
{
    return r_item_list_add(list, R_EXT_LIST_ID, kCountSub, 0, nullptr, count, R_ITEM_REPLACE);
}

// Linear search by encoded OID. The result is the entry number, not the position in list->items,
// so it can be fed to oid_sub, crit_sub and value_sub.
int find_index(R_ITEM_LIST *list, const unsigned char *der, int32_t len, int32_t *index)
{
    for (int32_t i = 0; i < list->count; ++i) {
        const R_ITEM_RECORD *it = list->items[i];
        // Skips the count (sub id 1) and the critical and value items: only 2, 5, 8 and so on
        // leave remainder 0. Without this, a value with the same bytes as an OID would match.
        if (it->id != R_EXT_LIST_ID || it->sub_id < 2 || (it->sub_id - 2) % 3 != 0)
            continue;
        // With length 0 the data pointer may be null, so memcmp is not reached.
        if (it->len == len && (len == 0 || std::memcmp(it->data, der, static_cast<size_t>(len)) == 0)) {
            *index = (it->sub_id - 2) / 3;
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NOT_FOUND;
}

// Drops what was parsed from the value or built by a handler. It has to run whenever the value or
// the extension's identity changes, or getters would answer from the old contents.
void ext_clear_decoded(R_CERT_EXT *ext)
{
    ext->aki_done = false;
    for (int i = 0; i < 3; ++i) {
        ext->aki[i].clear();
        ext->aki_has[i] = false;
    }
    ext->cdp_done = false;
    ext->cdp.clear();
}

/* Binds the handler of the object number: crlDistributionPoints is the only
 * extension with one, found as a resource of the object's library context. */
void bind_handler(R_CERT_EXT *ext)
{
    // Reset first, so an object that changes to another number, or has no library context, does
    // not keep the previous handler.
    ext->handler = nullptr;
    if (ext->number != R_CERT_EXT_CRL_DIST_POINTS || ext->lib == nullptr)
        return;
    const R_RES_ITEM *item = nullptr;
    const void *impl = nullptr;
    if (r_cert_find_resource(ext->lib, R_CERT_EXT_HANDLER_RES_TYPE, R_CERT_EXT_HANDLER_CDP, 0, &item, &impl) ==
            R_ERROR_NONE &&
        impl != nullptr)
        ext->handler = static_cast<const R_CERT_EXT_HANDLER *>(impl);
}

/* ---- typed fields --------------------------------------------------------- */

int value_sequence(const R_CERT_EXT *ext, Elem *seq)
{
    // Requires one SEQUENCE that fills the value exactly, so trailing bytes are rejected. The
    // element points into ext->value and lasts only until that value is changed.
    if (!ext->has_value || r_der::read(ext->value.data(), ext->value.size(), seq) != R_ERROR_NONE ||
        !seq->is(kUniversal, true, r_der::kTagSequence) || seq->total() != ext->value.size())
        return R_ERROR_BAD_DATA;
    return R_ERROR_NONE;
}

// Reads the BIT STRING by fixed offsets: tag, length, unused-bit count, then one or two octets.
// The first octet lands in bits 0-7 and the second in bits 8-15, so 03 02 01 06 gives 0x06 and 03
// 03 07 00 80 gives 0x8000.
int key_usage_bits(const R_CERT_EXT *ext, int32_t *out)
{
    constexpr size_t kShort = 4;
    constexpr size_t kLong = 5;
    const r_bytes_vec &v = ext->value;
    if (!ext->has_value || (v.size() != kShort && v.size() != kLong))
        return R_ERROR_BAD_LENGTH;
    // The size is already known to be 4 or 5, so the length octet must be 2 or 3, and an
    // unused-bit count above 7 is invalid.
    if (v[0] != r_der::kTagBitString || v[1] != v.size() - 2 || v[2] > 7)
        return R_ERROR_BAD_DATA;
    int32_t bits = v[3];
    if (v.size() == kLong)
        bits |= static_cast<int32_t>(v[4]) << 8;
    *out = bits;
    return R_ERROR_NONE;
}

// Returns the first name with the given context tag as a view into ext->value, without copying. A
// missing name gives the same R_ERROR_BAD_DATA as a malformed one, and names after the match are
// not examined.
int general_name(const R_CERT_EXT *ext, uint32_t tag, R_ITEM *out)
{
    Elem seq;
    if (value_sequence(ext, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem e;
        if (c.next(&e) != R_ERROR_NONE || e.cls != kContext)
            return R_ERROR_BAD_DATA;
        if (e.tag == tag) {
            // The body excludes the context tag and length, so for a constructed choice it begins
            // with the inner element's own header.
            out->data = const_cast<unsigned char *>(e.body);
            out->len = static_cast<unsigned int>(e.len);
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_BAD_DATA;
}

/* Hands the whole SEQUENCE OF GeneralName to a names list, marked as
 * filled from an extension. */
int all_general_names(const R_CERT_EXT *ext, R_GEN_NAMES *names)
{
    Elem seq;
    if (value_sequence(ext, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    // Passes the content without the outer SEQUENCE header. The item only borrows memory from
    // ext->value.
    R_ITEM der{static_cast<unsigned int>(seq.len), const_cast<unsigned char *>(seq.body)};
    int st = r_gen_names_set_info(names, R_GEN_NAMES_INFO_DER, &der);
    if (st != R_ERROR_NONE)
        return st;
    int32_t from_extension = 1;
    return r_gen_names_set_info(names, R_GEN_NAMES_INFO_FLAGS, &from_extension);
}

// Reads the CA flag or the path length, depending on want_path. For 30 06 01 01 ff 02 01 00 the
// flag is 255 and the path length 0. An empty SEQUENCE gives flag 0 and no path length.
int basic_constraints(const R_CERT_EXT *ext, bool want_path, int32_t *out)
{
    Elem seq;
    if (value_sequence(ext, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    Elem e;
    int32_t ca = 0;
    if (!c.done()) {
        // Only peeks, because the BOOLEAN may be left out; an INTEGER found here must stay unread
        // for the path length step.
        if (c.peek(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (e.is(kUniversal, false, r_der::kTagBoolean)) {
            // DER permits just 0x00 and 0xff as BOOLEAN contents.
            if (e.len != 1 || (e.body[0] != 0 && e.body[0] != 0xff))
                return R_ERROR_BAD_DATA;
            // The raw octet is handed out, so true is 255 and not 1; callers should test for
            // nonzero.
            ca = e.body[0];
            c.next(&e);
        }
    }
    // A query for the flag ends here and does not look at what follows the BOOLEAN.
    if (!want_path) {
        *out = ca;
        return R_ERROR_NONE;
    }
    // An absent path length has its own status, so it can be told from a path length of 0 and from
    // bad data.
    if (c.done())
        return R_ERROR_NOT_AVAILABLE;
    // The INTEGER must be the last element. Four octets are accepted only with a leading zero
    // octet, so the value cannot exceed 0xffffff.
    if (c.expect(kUniversal, false, r_der::kTagInteger, &e) != R_ERROR_NONE || !c.done() ||
        !r_der::non_negative_integer(e) || e.len > 4 || (e.len == 4 && e.body[0] != 0))
        return R_ERROR_BAD_DATA;
    uint32_t v = 0;
    for (size_t i = 0; i < e.len; ++i)
        v = (v << 8) | e.body[i];
    if (v > INT32_MAX)
        return R_ERROR_BAD_DATA;
    *out = static_cast<int32_t>(v);
    return R_ERROR_NONE;
}

// Parses the authority key identifier once and caches it in ext->aki, indexed by context tag 0 to
// 2. aki_done is set only after the whole value has parsed, so a malformed value fails again on
// the next call instead of being served half read.
int decode_aki(R_CERT_EXT *ext)
{
    if (ext->aki_done)
        return R_ERROR_NONE;
    Elem seq;
    if (value_sequence(ext, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    uint32_t next_allowed = 0;
    while (!c.done()) {
        Elem e;
        // Tags must strictly rise: after tag 1 next_allowed is 2, so a second 1 or a late 0 is
        // refused. The upper limit of 2 also keeps e.tag within the three-slot arrays.
        if (c.next(&e) != R_ERROR_NONE || e.cls != kContext || e.tag < next_allowed || e.tag > 2)
            return R_ERROR_BAD_DATA;
        next_allowed = e.tag + 1;
        if (e.tag == 1) {
            /* GeneralNames: the directoryName [4] holds a Name. */
            if (!e.constructed)
                return R_ERROR_BAD_DATA;
            Cursor g(e);
            while (!g.done()) {
                Elem n;
                if (g.next(&n) != R_ERROR_NONE || n.cls != kContext)
                    return R_ERROR_BAD_DATA;
                // Only the first directoryName is kept; other kinds of name are passed over.
                if (n.tag == 4 && n.constructed && !ext->aki_has[1]) {
                    Cursor d(n);
                    Elem name;
                    if (d.expect(kUniversal, true, r_der::kTagSequence, &name) != R_ERROR_NONE || !d.done())
                        return R_ERROR_BAD_DATA;
                    // Copies from name.start, so the stored bytes include the Name's own SEQUENCE
                    // header, unlike slots 0 and 2, which hold contents only.
                    ext->aki[1].assign(name.start, name.start + name.total());
                    ext->aki_has[1] = true;
                }
            }
            continue;
        }
        // Key identifier and serial are implicitly tagged primitives, so a constructed encoding is
        // wrong here.
        if (e.constructed)
            return R_ERROR_BAD_DATA;
        ext->aki[e.tag].assign(e.body, e.body + e.len);
        ext->aki_has[e.tag] = true;
    }
    ext->aki_done = true;
    return R_ERROR_NONE;
}

// OID contents without tag and length, the form in which Elem.body is compared and the encoder
// inserts them.
const unsigned char kOcspBasic[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
constexpr int32_t kOcspBasicBit = 0x1;

// Collects the listed response types as bits. An OID that is not recognised is skipped, so a valid
// list of unknown types gives 0, while an element that is not an OID is an error.
int ocsp_types(const R_CERT_EXT *ext, int32_t *out)
{
    Elem seq;
    if (value_sequence(ext, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    int32_t bits = 0;
    while (!c.done()) {
        Elem e;
        if (c.expect(kUniversal, false, r_der::kTagOid, &e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (e.len == sizeof kOcspBasic && std::memcmp(e.body, kOcspBasic, e.len) == 0)
            bits |= kOcspBasicBit;
    }
    *out = bits;
    return R_ERROR_NONE;
}

// Lends the vector's storage to the caller through an R_ITEM. The pointer becomes stale once the
// extension changes that vector or is freed, and the caller must not free it.
int give_bytes(const r_bytes_vec &v, void *out)
{
    R_ITEM *item = static_cast<R_ITEM *>(out);
    item->data = const_cast<unsigned char *>(v.data());
    item->len = static_cast<unsigned int>(v.size());
    return R_ERROR_NONE;
}

// The common path by which the setters here replace the value. Clearing the decoded fields
// afterwards makes the next getter parse the new bytes.
int set_value_bytes(R_CERT_EXT *ext, const unsigned char *data, size_t len)
{
    try {
        ext->value.assign(data, data + len);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    ext->has_value = true;
    ext_clear_decoded(ext);
    return R_ERROR_NONE;
}

}  // namespace

/* ---- extension lists -------------------------------------------------------- */

int r_ext_list_init(R_ITEM_LIST *list, R_MEM *mem)
{
    int st = r_item_list_init(list, mem);
    if (st != R_ERROR_NONE)
        return st;
    // An empty list still carries a count item of 0, because r_ext_list_count treats a missing one
    // as an error.
    return set_count(list, 0) == R_ERROR_NONE ? R_ERROR_NONE : R_ERROR_FAILED;
}

int r_ext_list_count(R_ITEM_LIST *list, int32_t *out)
{
    if (list == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_ITEM_RECORD *rec = nullptr;
    int st = find_item(list, kCountSub, &rec);
    if (st != R_ERROR_NONE)
        return st;
    *out = rec->len;
    // The number is read from the item's length; set_count stores no data bytes.
    return R_ERROR_NONE;
}

// Number and oid exclude each other: a known extension has a number and takes its bytes from the
// table, an unknown one has -1 and its own bytes in ext->oid. In the second case the returned
// pointer lasts only until ext changes its OID or is freed. An object with neither gives
// R_ERROR_NOT_FOUND.
int r_cert_ext_oid_bytes(R_CERT_EXT *ext, const unsigned char **der, int32_t *len)
{
    if (ext->number != -1)
        return r_oid_table_der_by_number(r_oid_table_extensions(), ext->number, der, len);
    if (ext->oid.empty())
        return R_ERROR_NOT_FOUND;
    *der = ext->oid.data();
    *len = static_cast<int32_t>(ext->oid.size());
    return R_ERROR_NONE;
}

// Adds the extension, or overwrites the entry that has the same OID, so adding twice leaves one
// entry. With two entries present, a new OID becomes entry 2 and takes sub ids 8 to 10.
int r_ext_list_add(R_ITEM_LIST *list, int share, R_CERT_EXT *ext)
{
    (void)share; /* the list always keeps copies */
    if (list == nullptr || ext == nullptr)
        return R_ERROR_NULL_ARG;
    const unsigned char *der = nullptr;
    int32_t der_len = 0;
    int st = r_cert_ext_oid_bytes(ext, &der, &der_len);
    if (st != R_ERROR_NONE)
        return st;
    int32_t count = 0;
    // A list without a count item is treated as empty; set_count below then creates the item.
    if (r_ext_list_count(list, &count) != R_ERROR_NONE)
        count = 0;
    // The default is the slot after the last entry; find_index changes it only when the OID is
    // already there.
    int32_t index = count;
    const bool found = find_index(list, der, der_len, &index) == R_ERROR_NONE;
    st = store(list, value_sub(index), ext->value.data(), ext->value.size());
    if (st == R_ERROR_NONE)
        st = store(list, oid_sub(index), der, static_cast<size_t>(der_len));
    if (st != R_ERROR_NONE)
        return st;
    if (ext->critical) {
        const unsigned char ff = kCriticalByte;
        st = store(list, crit_sub(index), &ff, 1);
    } else {
        // A missing critical item means not critical. When an entry is replaced, its old critical
        // byte has to go; the result is ignored since there may have been none.
        r_item_list_remove(list, R_EXT_LIST_ID, crit_sub(index));
    }
    // The count grows only for a new entry, and only after its items were stored.
    if (st == R_ERROR_NONE && !found)
        st = set_count(list, index + 1);
    return st;
}

// Loads the entry chosen by ext->index, which the caller sets through r_cert_ext_set_index or
// r_ext_list_find; a new object starts at 0. OID and value are copied, so ext does not depend on
// the list afterwards.
int r_ext_list_get(R_ITEM_LIST *list, int share, R_CERT_EXT *ext)
{
    (void)share;
    if (list == nullptr || ext == nullptr)
        return R_ERROR_NULL_ARG;
    if (ext->index < 0)
        return R_ERROR_NOT_FOUND;
    R_ITEM_RECORD *oid = nullptr;
    R_ITEM_RECORD *value = nullptr;
    R_ITEM_RECORD *crit = nullptr;
    if (find_item(list, oid_sub(ext->index), &oid) != R_ERROR_NONE ||
        find_item(list, value_sub(ext->index), &value) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    // The OID goes first because it settles the number and the handler; the value set next then
    // belongs to the right kind of extension.
    int st = r_cert_ext_set_oid(ext, oid->data, static_cast<unsigned int>(oid->len));
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_value(ext, value->data, static_cast<unsigned int>(value->len));
    if (st != R_ERROR_NONE)
        return st;
    ext->critical = 0;
    // No critical item leaves the flag 0. If there is one, only a single zero octet reads as
    // false.
    if (find_item(list, crit_sub(ext->index), &crit) == R_ERROR_NONE)
        ext->critical = !(crit->len == 1 && crit->data != nullptr && crit->data[0] == 0);
    return R_ERROR_NONE;
}

// Takes the OID from ext as the search key, then fills the same object from the entry found. The
// index stays in ext, so later calls can refer to that entry.
int r_ext_list_find(R_ITEM_LIST *list, int share, R_CERT_EXT *ext)
{
    if (list == nullptr || ext == nullptr)
        return R_ERROR_NULL_ARG;
    const unsigned char *der = nullptr;
    int32_t der_len = 0;
    if (r_cert_ext_oid_bytes(ext, &der, &der_len) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    int32_t index = 0;
    int st = find_index(list, der, der_len, &index);
    if (st != R_ERROR_NONE)
        return st;
    ext->index = index;
    return r_ext_list_get(list, share, ext);
}

int r_ext_list_get_by_number(R_ITEM_LIST *list, int number, int share, R_CERT_EXT *ext)
{
    if (list == nullptr || ext == nullptr)
        return R_ERROR_NULL_ARG;
    // Setting the number makes ext the search key. It is not undone when the search fails, so ext
    // then keeps the new number.
    int st = r_cert_ext_set_number(ext, number);
    if (st != R_ERROR_NONE)
        return st;
    return r_ext_list_find(list, share, ext);
}

// Deletes the entry with the OID of ext and closes the gap, because entries must stay numbered
// from 0 to count - 1 without holes.
int r_ext_list_remove(R_ITEM_LIST *list, R_CERT_EXT *ext)
{
    if (list == nullptr || ext == nullptr)
        return R_ERROR_NULL_ARG;
    const unsigned char *der = nullptr;
    int32_t der_len = 0;
    int32_t index = 0;
    int32_t count = 0;
    if (r_cert_ext_oid_bytes(ext, &der, &der_len) != R_ERROR_NONE ||
        find_index(list, der, der_len, &index) != R_ERROR_NONE || r_ext_list_count(list, &count) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    // The critical item may not exist, so the results of the removals are not checked.
    for (int32_t sub : {oid_sub(index), crit_sub(index), value_sub(index)})
        r_item_list_remove(list, R_EXT_LIST_ID, sub);
    for (int32_t i = 0; i < list->count; ++i) {
        R_ITEM_RECORD *it = list->items[i];
        // The value has the highest sub id of an entry, so all later entries lie above it.
        // Removing entry 1 (5, 6, 7) moves 8, 9, 10 to 5, 6, 7; the count at sub id 1 is
        // untouched.
        if (it->id == R_EXT_LIST_ID && it->sub_id > value_sub(index))
            it->sub_id -= 3;
    }
    return set_count(list, count - 1);
}

// Replaces the list's contents with a DER SEQUENCE of extensions. A null der just leaves an empty
// list. The old contents are gone before parsing starts, and after an error the entries read so
// far remain, with a matching count.
int r_ext_list_load(R_ITEM_LIST *list, const unsigned char *der, size_t len)
{
    if (list == nullptr)
        return R_ERROR_NULL_ARG;
    // Saved before the list is freed, since the new initialisation needs the same allocator.
    R_MEM *mem = list->mem;
    /* empty the list, not free it: a list made by r_item_list_new owns
     * itself and keeps doing so */
    const int32_t self = list->flags & R_ITEM_LIST_FLAG_OWNS_SELF;
    // With this flag set, freeing would release the list structure itself, which is still used
    // below.
    list->flags &= ~R_ITEM_LIST_FLAG_OWNS_SELF;
    r_item_list_free(list);
    int st = r_ext_list_init(list, mem);
    // Restored before the status is checked, so a failing return keeps the ownership mark too.
    list->flags |= self;
    if (st != R_ERROR_NONE || der == nullptr)
        return st;
    Elem seq;
    if (r_der::read(der, len, &seq) != R_ERROR_NONE || !seq.is(kUniversal, true, r_der::kTagSequence) ||
        seq.total() != len)
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    int32_t index = 0;
    while (!c.done()) {
        Elem ext, oid, crit, value;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &ext) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor e(ext);
        // The element after the OID is read without knowing its type: it is either the optional
        // critical BOOLEAN or already the value.
        if (e.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0 ||
            e.next(&value) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        bool has_crit = false;
        if (value.is(kUniversal, false, r_der::kTagBoolean)) {
            crit = value;
            if (crit.len != 1 || e.next(&value) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            // The BOOLEAN's octet is kept as it came, even 0, so that encoding the list again
            // reproduces an explicit false.
            has_crit = true;
        }
        if (!value.is(kUniversal, false, r_der::kTagOctetString) || !e.done())
            return R_ERROR_BAD_DATA;
        st = store(list, oid_sub(index), oid.body, oid.len);
        if (st == R_ERROR_NONE && has_crit)
            st = store(list, crit_sub(index), crit.body, 1);
        if (st == R_ERROR_NONE)
            st = store(list, value_sub(index), value.body, value.len);
        // Raised after each stored entry, so the count covers complete entries. Entries are
        // appended in input order without a search for repeated OIDs.
        if (st == R_ERROR_NONE)
            st = set_count(list, ++index);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

// Builds the DER SEQUENCE in entry order; an empty list gives 30 00. DER lengths come before
// contents, so each extension is gathered in its own buffer and wrapped once its size is known.
int r_ext_list_encode(R_ITEM_LIST *list, r_bytes_vec *out)
{
    if (list == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    int32_t count = 0;
    int st = r_ext_list_count(list, &count);
    if (st != R_ERROR_NONE)
        return st;
    r_bytes_vec body;
    for (int32_t i = 0; i < count; ++i) {
        R_ITEM_RECORD *oid = nullptr;
        R_ITEM_RECORD *value = nullptr;
        R_ITEM_RECORD *crit = nullptr;
        if (find_item(list, oid_sub(i), &oid) != R_ERROR_NONE || find_item(list, value_sub(i), &value) != R_ERROR_NONE)
            return R_ERROR_NOT_FOUND;
        r_bytes_vec one;
        r_der::put_header(one, r_der::kTagOid, static_cast<size_t>(oid->len));
        one.insert(one.end(), oid->data, oid->data + oid->len);
        // The BOOLEAN is written whenever a critical item exists and is left out otherwise, which
        // is how a default of false is encoded.
        if (find_item(list, crit_sub(i), &crit) == R_ERROR_NONE && crit->len == 1) {
            r_der::put_header(one, r_der::kTagBoolean, 1);
            one.push_back(crit->data[0]);
        }
        r_der::put_header(one, r_der::kTagOctetString, static_cast<size_t>(value->len));
        if (value->len > 0)
            one.insert(one.end(), value->data, value->data + value->len);
        r_der::put_header(body, 0x30, one.size());
        body.insert(body.end(), one.begin(), one.end());
    }
    // The output is touched only now, so an earlier error return leaves the caller's bytes as they
    // were.
    out->clear();
    r_der::put_header(*out, 0x30, body.size());
    out->insert(out->end(), body.begin(), body.end());
    return R_ERROR_NONE;
}

/* ---- extension objects ------------------------------------------------------- */

extern "C" {

// Creates an object with no identity: number -1 and an empty OID. Without an explicit allocator,
// the library context is asked for its own. Release the object with r_cert_ext_free or
// r_cert_ext_delete.
int r_cert_ext_new(R_LIB_CTX *lib_ctx, R_MEM *mem, int reserved, R_CERT_EXT **out)
{
    (void)reserved;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr && lib_ctx != nullptr)
        r_lib_ctx_get_info(lib_ctx, R_LIB_CTX_INFO_MEM, &mem);
    R_CERT_EXT *ext = new (std::nothrow) r_cert_ext_st();
    if (ext == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    ext->lib = lib_ctx;
    ext->flags = 0x1;
    ext->critical = 0;
    ext->aux = 0;
    // -1 means that no table number applies; r_cert_ext_oid_bytes then looks at ext->oid.
    ext->number = -1;
    ext->index = 0;
    ext->has_value = false;
    ext->mem = mem;
    ext->handler = nullptr;
    ext_clear_decoded(ext);
    *out = ext;
    return R_ERROR_NONE;
}

void r_cert_ext_free(R_CERT_EXT *ext)
{
    delete ext;
}

// Clears the caller's pointer after freeing; a pointer that is already null is fine, since delete
// accepts null.
void r_cert_ext_delete(R_CERT_EXT **ext)
{
    if (ext == nullptr)
        return;
    r_cert_ext_free(*ext);
    *ext = nullptr;
}

// Changes the identity only. The value bytes stay, while cached fields and the handler are renewed
// because they depend on the number. Setting the current number again does nothing and keeps the
// cache.
int r_cert_ext_set_number(R_CERT_EXT *ext, int number)
{
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    if (ext->number != number) {
        ext->number = number;
        ext->oid.clear();
        ext_clear_decoded(ext);
        bind_handler(ext);
    }
    return R_ERROR_NONE;
}

int r_cert_ext_set_index(R_CERT_EXT *ext, int index)
{
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    ext->index = index;
    return R_ERROR_NONE;
}

// Looks the OID up in the extension table. A known one is kept as its number with ext->oid empty,
// an unknown one as -1 with a copy of the bytes. The value is not touched.
int r_cert_ext_set_oid(R_CERT_EXT *ext, const unsigned char *der, unsigned int len)
{
    if (ext == nullptr || der == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *entry = nullptr;
    int32_t number = -1;
    if (r_oid_table_find(r_oid_table_extensions(), der, static_cast<int32_t>(len), &entry) == R_ERROR_NONE &&
        entry != nullptr)
        number = entry->number;
    ext_clear_decoded(ext);
    // The handler depends on the number, so it is looked up again only when that changes; going
    // from one unknown OID to another keeps -1 and no handler.
    if (ext->number != number) {
        ext->number = number;
        bind_handler(ext);
    }
    try {
        if (number == -1)
            ext->oid.assign(der, der + len);
        else
            ext->oid.clear();
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

int r_cert_ext_set_critical(R_CERT_EXT *ext, int critical)
{
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    // Normalised to 0 or 1, whatever nonzero value is passed.
    ext->critical = critical != 0;
    return R_ERROR_NONE;
}

int r_cert_ext_set_value(R_CERT_EXT *ext, const unsigned char *data, unsigned int len)
{
    if (ext == nullptr || (data == nullptr && len != 0))
        return R_ERROR_NULL_ARG;
    return set_value_bytes(ext, data, len);
}

// Turns the object into a key usage extension and encodes the bits in the layout key_usage_bits
// reads. The handler is set to null directly, since this number has none. Bits above 15 are not
// encoded.
int r_cert_ext_set_key_usage(R_CERT_EXT *ext, unsigned int bits)
{
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    ext->number = R_CERT_EXT_KEY_USAGE;
    ext->oid.clear();
    ext->handler = nullptr;
    constexpr unsigned int kOneOctet = 0xff;
    if (bits <= kOneOctet) {
        const unsigned char v[] = {r_der::kTagBitString, 2, 0, static_cast<unsigned char>(bits)};
        return set_value_bytes(ext, v, sizeof v);
    }
    const unsigned char high = static_cast<unsigned char>((bits >> 8) & 0xff);
    unsigned char unused = 0;
    // Counts the trailing zero bits of the second octet, which a BIT STRING declares as unused.
    // For bits = 0x8000, high is 0x80 and unused ends at 7, giving 03 03 07 00 80.
    while (high != 0 && unused < 7 && (high & (1u << unused)) == 0)
        ++unused;
    const unsigned char v[] = {r_der::kTagBitString, 3, unused, static_cast<unsigned char>(bits & 0xff), high};
    return set_value_bytes(ext, v, sizeof v);
}

// Turns the object into an OCSP responses extension. The value is an empty SEQUENCE unless the
// basic bit is set; other bits are ignored.
int r_cert_ext_set_ocsp_responses(R_CERT_EXT *ext, unsigned int bits)
{
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    ext->number = R_CERT_EXT_OCSP_RESPONSES;
    ext->oid.clear();
    ext->handler = nullptr;
    if ((bits & kOcspBasicBit) == 0) {
        const unsigned char v[] = {0x30, 0x00};
        return set_value_bytes(ext, v, sizeof v);
    }
    r_bytes_vec v;
    // The outer length counts the OID's two header octets as well: 9 + 2 = 11.
    r_der::put_header(v, 0x30, sizeof kOcspBasic + 2);
    r_der::put_header(v, r_der::kTagOid, sizeof kOcspBasic);
    v.insert(v.end(), kOcspBasic, kOcspBasic + sizeof kOcspBasic);
    return set_value_bytes(ext, v.data(), v.size());
}

// Central getter; id decides what out must point to: an int32_t, an R_ITEM, a names list or a
// pointer. R_ITEM results are views into the extension or the OID table, not copies. Ids for typed
// fields first check the extension's number and give R_ERROR_BAD_VALUE on a mismatch.
int r_cert_ext_get_info(R_CERT_EXT *ext, int id, void *out)
{
    if (ext == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    int32_t *num = static_cast<int32_t *>(out);
    if (id >= R_CERT_EXT_INFO_AKI_KEY_ID && id <= R_CERT_EXT_INFO_AKI_SERIAL) {
        if (ext->number != R_CERT_EXT_AUTHORITY_KEY_ID)
            return R_ERROR_BAD_VALUE;
        // Must come before aki_has is read, as the flags are filled by the decoding.
        int st = decode_aki(ext);
        if (st != R_ERROR_NONE)
            return st;
        // The ids are used as 1 to 3 for slots 0 to 2, so id - 1 is the context tag.
        if (!ext->aki_has[id - 1])
            return R_ERROR_NOT_FOUND;
        return give_bytes(ext->aki[id - 1], out);
    }
    if (id == R_CERT_EXT_INFO_SAN_ALL || id == R_CERT_EXT_INFO_IAN_ALL) {
        const int32_t want = id == R_CERT_EXT_INFO_SAN_ALL ? R_CERT_EXT_SUBJECT_ALT_NAME : R_CERT_EXT_ISSUER_ALT_NAME;
        if (ext->number != want)
            return R_ERROR_BAD_VALUE;
        return all_general_names(ext, static_cast<R_GEN_NAMES *>(out));
    }
    // The nine ids from here match the GeneralName context tags 0 to 8, so the distance from the
    // first id is the tag to look for.
    if (id >= R_CERT_EXT_INFO_SAN_FIRST && id <= R_CERT_EXT_INFO_SAN_FIRST + 8) {
        if (ext->number != R_CERT_EXT_SUBJECT_ALT_NAME)
            return R_ERROR_BAD_VALUE;
        return general_name(ext, static_cast<uint32_t>(id - R_CERT_EXT_INFO_SAN_FIRST), static_cast<R_ITEM *>(out));
    }
    if (id >= R_CERT_EXT_INFO_IAN_FIRST && id <= R_CERT_EXT_INFO_IAN_FIRST + 8) {
        if (ext->number != R_CERT_EXT_ISSUER_ALT_NAME)
            return R_ERROR_BAD_VALUE;
        return general_name(ext, static_cast<uint32_t>(id - R_CERT_EXT_INFO_IAN_FIRST), static_cast<R_ITEM *>(out));
    }
    switch (id) {
    case R_CERT_EXT_INFO_KEY_USAGE_BITS: return key_usage_bits(ext, num);
    case R_CERT_EXT_INFO_AUX: *num = ext->aux; return R_ERROR_NONE;
    case R_CERT_EXT_INFO_VALUE:
        // An extension filled through its handler may have no bytes yet, so they are built on
        // first request. R_ERROR_NOT_SUPPORTED is let through and ends as R_ERROR_NOT_FOUND if
        // there is still no value.
        if (!ext->has_value && ext->handler != nullptr && ext->handler->encode != nullptr) {
            const int st = ext->handler->encode(ext, 1, 0, 0);
            if (st != R_ERROR_NONE && st != R_ERROR_NOT_SUPPORTED)
                return st;
        }
        if (!ext->has_value)
            return R_ERROR_NOT_FOUND;
        return give_bytes(ext->value, out);
    case R_CERT_EXT_INFO_OID: {
        const unsigned char *der = nullptr;
        int32_t len = 0;
        int st = r_cert_ext_oid_bytes(ext, &der, &len);
        if (st != R_ERROR_NONE)
            return R_ERROR_NOT_FOUND;
        R_ITEM *item = static_cast<R_ITEM *>(out);
        item->data = const_cast<unsigned char *>(der);
        item->len = static_cast<unsigned int>(len);
        return R_ERROR_NONE;
    }
    case R_CERT_EXT_INFO_NUMBER: *num = ext->number; return R_ERROR_NONE;
    case R_CERT_EXT_INFO_NAME: return r_ext_name_by_number(ext->number, static_cast<const char **>(out));
    case R_CERT_EXT_INFO_CRITICAL: *num = ext->critical; return R_ERROR_NONE;
    case R_CERT_EXT_INFO_CA:
    case R_CERT_EXT_INFO_PATH_LEN:
        if (ext->number != R_CERT_EXT_BASIC_CONSTRAINTS)
            return R_ERROR_BAD_VALUE;
        return basic_constraints(ext, id == R_CERT_EXT_INFO_PATH_LEN, num);
    case R_CERT_EXT_INFO_SKI: {
        if (ext->number != R_CERT_EXT_SUBJECT_KEY_ID)
            return R_ERROR_BAD_VALUE;
        Elem e;
        // The subject key identifier is an OCTET STRING within the value; it must fill the value
        // exactly, and only its contents are returned.
        if (!ext->has_value || r_der::read(ext->value.data(), ext->value.size(), &e) != R_ERROR_NONE ||
            !e.is(kUniversal, false, r_der::kTagOctetString) || e.total() != ext->value.size())
            return R_ERROR_BAD_DATA;
        R_ITEM *item = static_cast<R_ITEM *>(out);
        item->data = const_cast<unsigned char *>(e.body);
        item->len = static_cast<unsigned int>(e.len);
        return R_ERROR_NONE;
    }
    case R_CERT_EXT_INFO_OCSP_TYPES:
        if (ext->number != R_CERT_EXT_OCSP_RESPONSES)
            return R_ERROR_BAD_VALUE;
        return ocsp_types(ext, num);
    case R_CERT_EXT_INFO_ENUMERATED: {
        Elem e;
        // Does not depend on the extension number. Only the first content octet is returned, and
        // an empty ENUMERATED is refused because it has none.
        if (!ext->has_value || r_der::read(ext->value.data(), ext->value.size(), &e) != R_ERROR_NONE ||
            !e.is(kUniversal, false, r_der::kTagEnumerated) || e.len == 0)
            return R_ERROR_FAILED;
        *num = e.body[0];
        return R_ERROR_NONE;
    }
    case R_CERT_EXT_INFO_MEM: *static_cast<R_MEM **>(out) = ext->mem; return R_ERROR_NONE;
    default:
        // Ids not handled above belong to the handler, if one is bound.
        if (ext->handler != nullptr && ext->handler->get_info != nullptr)
            return ext->handler->get_info(ext, id, out);
        return R_ERROR_BAD_VALUE;
    }
}

// Setting by id exists only for extensions with a handler; the common fields have setters of their
// own.
int r_cert_ext_set_info(R_CERT_EXT *ext, int id, void *value)
{
    if (ext == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    if (ext->handler == nullptr || ext->handler->set_info == nullptr)
        return R_ERROR_BAD_VALUE;
    return ext->handler->set_info(ext, id, value);
}

// Fetches the subject key identifier through a temporary extension object. Pass a null buffer to
// learn the length first, then call again with enough room.
int r_cert_get_ski(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (cert == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_CTX *ctx = nullptr;
    int st = R_CERT_get_info(cert, R_CERT_INFO_CTX, &ctx);
    if (st != R_ERROR_NONE)
        return st;
    R_LIB_CTX *lib = nullptr;
    R_CERT_CTX_get_info(ctx, R_CERT_CTX_INFO_LIB_CTX, &lib);
    R_CERT_EXT *ext = nullptr;
    st = r_cert_ext_new(lib, nullptr, 0, &ext);
    if (st != R_ERROR_NONE)
        return st;
    st = R_CERT_get_info(cert, R_CERT_EXT_SUBJECT_KEY_ID, ext);
    R_ITEM ski{0, nullptr};
    if (st == R_ERROR_NONE)
        st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_SKI, &ski);
    if (st == R_ERROR_NONE) {
        *out_len = ski.len;
        // The length was written before this check, so a caller who gets R_ERROR_BUFFER_TOO_SMALL
        // knows the size needed.
        if (buffer != nullptr) {
            if (size < ski.len)
                st = R_ERROR_BUFFER_TOO_SMALL;
            else if (ski.len > 0)
                std::memcpy(buffer, ski.data, ski.len);
        }
    }
    // The identifier points into this object's value, so it may be freed only after the copy.
    r_cert_ext_delete(&ext);
    return st;
}

/* ---- OID text ------------------------------------------------------------------ */

int r_oid_to_dotted(const unsigned char *der, unsigned int len, unsigned int size, char *buffer)
{
    if (buffer == nullptr)
        return R_ERROR_NULL_ARG;
    if (len == 0)
        return R_ERROR_BAD_DATA;
    if (der == nullptr)
        return R_ERROR_NULL_ARG;
    constexpr uint64_t kTop7 = 0xfe00000000000000ull;
    constexpr uint64_t kFirstArcSpan = 40;
    constexpr uint64_t kJointStart = 80;
    std::string text;
    uint64_t v = 0;
    bool first = true;
    bool pending = false;
    for (unsigned int i = 0; i < len; ++i) {
        // Tests the top seven bits before the shift, which would push them out.
        if (v & kTop7)
            return R_ERROR_BAD_DATA; /* would overflow 64 bits */
        // Each octet adds seven bits, high part first, and the top bit says that more follow: 88
        // 37 gives 8 * 128 + 55 = 1079.
        v = (v << 7) | (der[i] & 0x7f);
        pending = true;
        if (der[i] & 0x80)
            continue;
        if (first) {
            // The first sub-identifier packs two arcs as 40 * a + b. Since b stays below 40 when a
            // is 0 or 1, everything from 80 up belongs to a = 2: 42 becomes 1.2 and 1079 becomes
            // 2.999.
            const uint64_t a = v < kJointStart ? v / kFirstArcSpan : 2;
            const uint64_t b = v < kJointStart ? v % kFirstArcSpan : v - kJointStart;
            text += std::to_string(a) + "." + std::to_string(b);
            first = false;
        } else {
            text += "." + std::to_string(v);
        }
        v = 0;
        pending = false;
    }
    if (pending)
        return R_ERROR_BAD_DATA; /* the last sub-identifier runs past the end */
    if (text.size() + 1 > size)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return R_ERROR_NONE;
}

// Parses dotted text into OID contents without tag and length. The text needs no terminator, as
// len bounds it. On success the caller owns the block, which comes from mem or from the default
// allocator.
int r_oid_from_dotted(const char *text, unsigned int len, unsigned char **out, unsigned int *out_len, R_MEM *mem)
{
    if (text == nullptr || out == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    constexpr uint64_t kMaxArc = (1ull << 35) - 1; /* five base-128 groups */
    std::vector<uint64_t> arcs;
    uint64_t v = 0;
    bool digits = false;
    // Runs one step past the text so that its end closes the last arc just as a dot would;
    // text[len] is not read.
    for (unsigned int i = 0; i <= len; ++i) {
        if (i == len || text[i] == '.') {
            // Catches empty text, a leading or trailing dot and two dots in a row.
            if (!digits)
                return R_ERROR_BAD_DATA;
            arcs.push_back(v);
            v = 0;
            digits = false;
            continue;
        }
        if (text[i] < '0' || text[i] > '9')
            return R_ERROR_BAD_DATA;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after every digit, so v stays below 2^35 and the next multiplication by 10
        // cannot overflow 64 bits.
        if (v > kMaxArc)
            return R_ERROR_BAD_DATA;
        digits = true;
    }
    // The second arc is limited to 39 under 0 and 1 because both are merged into 40 * a + b. That
    // sum must itself fit in five groups, or put_arc would overrun its array.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[0] * 40 + arcs[1] > kMaxArc)
        return R_ERROR_BAD_DATA;
    r_bytes_vec der;
    auto put_arc = [&der](uint64_t arc) {
        unsigned char groups[5];
        int n = 0;
        // The groups come out lowest first and are written in reverse, with the top bit on all but
        // the last: 1079 yields 0x37 and 0x08 and is written as 88 37. The do loop gives arc 0 its
        // one octet.
        do {
            groups[n++] = static_cast<unsigned char>(arc & 0x7f);
            arc >>= 7;
        } while (arc != 0);
        while (n > 1)
            der.push_back(static_cast<unsigned char>(groups[--n] | 0x80));
        der.push_back(groups[0]);
    };
    put_arc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        put_arc(arcs[i]);
    if (mem == nullptr) {
        int st = r_mem_get_default(&mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    void *block = nullptr;
    int st = R_MEM_dup(mem, der.data(), static_cast<unsigned int>(der.size()), &block);
    if (st != R_ERROR_NONE)
        return st;
    *out = static_cast<unsigned char *>(block);
    *out_len = static_cast<unsigned int>(der.size());
    return R_ERROR_NONE;
}

// Size in bytes including the terminator: kind 1 is char text, kind 2 is 16-bit units, so "ab"
// takes 3 or 6. Null counts as empty text, and an unknown kind gives 0.
unsigned int r_text_size(const void *text, int kind)
{
    if (kind == 1)
        return text == nullptr ? 1u : static_cast<unsigned int>(std::strlen(static_cast<const char *>(text)) + 1);
    if (kind == 2) {
        if (text == nullptr)
            return 2u;
        const uint16_t *w = static_cast<const uint16_t *>(text);
        size_t n = 0;
        while (w[n] != 0)
            ++n;
        return static_cast<unsigned int>(2 * n + 2);
    }
    return 0;
}

}  // extern "C"

namespace {

// Resetting pointer and length makes a second clear harmless.
void certid_free_bytes(R_MEM *mem, R_ITEM *item)
{
    if (item->data != nullptr)
        R_MEM_free(mem, item->data);
    item->data = nullptr;
    item->len = 0;
}

// An empty source leaves the target unchanged, so the target must have been cleared before.
int certid_copy_bytes(R_MEM *mem, const R_ITEM &from, R_ITEM *to)
{
    if (from.len == 0 || from.data == nullptr)
        return R_ERROR_NONE;
    void *block = nullptr;
    if (R_MEM_alloc(mem, from.len, &block) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    std::memcpy(block, from.data, from.len);
    to->data = static_cast<unsigned char *>(block);
    to->len = from.len;
    return R_ERROR_NONE;
}

}  // namespace

// Frees the three byte fields and zeroes the algorithm, but keeps rec->mem, so the record can be
// filled again. The fields must come from that allocator, or from the default one when rec->mem is
// null.
void r_certid_clear(R_CERT_ID *rec)
{
    if (rec == nullptr)
        return;
    R_MEM *mem = rec->mem;
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return;
    certid_free_bytes(mem, &rec->issuer_name_hash);
    certid_free_bytes(mem, &rec->issuer_key_hash);
    certid_free_bytes(mem, &rec->serial);
    rec->digest_alg = 0;
}

// Makes rec a deep copy of src, using the allocator of rec. The old contents are dropped first, so
// a failure leaves rec empty and not with its former values.
int r_certid_set(R_CERT_ID *rec, const R_CERT_ID *src)
{
    if (rec == nullptr || src == nullptr)
        return R_ERROR_NULL_ARG;
    // Without this, the clearing below would free the very bytes to be copied.
    if (rec == src)
        return R_ERROR_NONE;
    R_MEM *mem = rec->mem;
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return R_ERROR_NO_MEMORY_ALLOCATOR;
    r_certid_clear(rec);
    int st = certid_copy_bytes(mem, src->issuer_name_hash, &rec->issuer_name_hash);
    if (st == R_ERROR_NONE)
        st = certid_copy_bytes(mem, src->issuer_key_hash, &rec->issuer_key_hash);
    if (st == R_ERROR_NONE)
        st = certid_copy_bytes(mem, src->serial, &rec->serial);
    if (st != R_ERROR_NONE) {
        // Releases the fields copied before the failure, so no partly filled record remains.
        r_certid_clear(rec);
        return st;
    }
    rec->digest_alg = src->digest_alg;
    return R_ERROR_NONE;
}
