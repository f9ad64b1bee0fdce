// The key object: a bag of typed items answering key information by number,
// with one method table per key type over a generic table. Every field lives
// in the item list; secret fields are copied with wiping.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

#include <climits>
#include <cstring>

namespace {

/* Item-list add flags of the storage classes. */
constexpr int kSecret = R_ITEM_REPLACE | R_ITEM_COPY_WIPE | R_ITEM_COPY; /* 0x32 */
// Bytes are copied into the list without the wiping that kSecret asks for, so this is the class
// for values that need not be erased.
constexpr int kCopy = R_ITEM_REPLACE | R_ITEM_COPY;                      /* 0x12 */
// Nothing is copied here: the list keeps the caller's pointer, which must stay valid for as long
// as the item is held. Numbers use these flags too, because they carry no bytes to copy.
constexpr int kRef = R_ITEM_REPLACE;                                     /* 0x10 */

// The class fixes both the storage flags and the type behind the caller's void pointer. SECRET and
// COPY exchange an R_ITEM, REF exchanges a plain pointer, and NUM exchanges an int32_t kept in the
// length field of the record.
enum Cls { SECRET, COPY, REF, NUM };

// Maps an information id to the item that holds it. Several ids may share one item: 2055 leads to
// item 17 for RSA, 3 for DH, 35 for DSA and 2027 for EC, so a caller can ask for it without
// knowing the key type. The same goes for 2056, with items 18, 4, 36 and 2030.
struct FieldRow {
    int32_t id;
    int32_t item;
    Cls cls;
};

// For REF the pointer passed in is itself the value to store, while the other classes read an
// R_ITEM through it. This differs from set_field, where a REF value arrives as a pointer to the
// pointer.
int add_bytes(R_PKEY *key, int group, int id, const void *in, Cls cls)
{
    const R_ITEM *v = static_cast<const R_ITEM *>(in);
    if (cls == REF)
        return r_item_list_add(key->items, group, id, 0, in, 0, kRef);
    // Null data is accepted when the length is zero, which stores an empty item. Null data with a
    // length is refused, since there would be nothing to copy from.
    if (!v->data && v->len)
        return R_ERROR_NULL_ARG;
    return r_item_list_add(key->items, group, id, 0, v->data, static_cast<int>(v->len),
                           cls == SECRET ? kSecret : kCopy);
}

// The number travels in the length argument with null data, so a record of value 7 looks like a
// 7-byte item without bytes. Readers must know from the row class or the id that it is a number.
int add_number(R_PKEY *key, int group, int id, int32_t value, int flags = kRef)
{
    return r_item_list_add(key->items, group, id, 0, nullptr, value, flags);
}

// Hands out the record's own data pointer without copying, so the bytes still belong to the key's
// list and the caller must neither free them nor hold them past a change of that item. The output
// is untouched when the item is not found.
int get_field(R_PKEY *key, int group, const FieldRow &row, void *out)
{
    R_ITEM_RECORD *rec = nullptr;
    const int st = r_item_list_find(key->items, group, row.item, nullptr, &rec, 0);
    if (st)
        return st;
    switch (row.cls) {
    case NUM: *static_cast<int32_t *>(out) = rec->len; return 0;
    case REF: *static_cast<const void **>(out) = rec->data; return 0;
    default:
        static_cast<R_ITEM *>(out)->data = rec->data;
        static_cast<R_ITEM *>(out)->len = static_cast<unsigned int>(rec->len);
        return 0;
    }
}

// Mirrors get_field, so a value read through a row can be passed back through the same row. In
// particular a REF value is read through one extra level of pointer.
int set_field(R_PKEY *key, int group, const FieldRow &row, const void *in)
{
    if (row.cls == NUM)
        return add_number(key, group, row.item, *static_cast<const int32_t *>(in));
    if (row.cls == REF)
        return r_item_list_add(key->items, group, row.item, 0, *static_cast<const void *const *>(in), 0, kRef);
    return add_bytes(key, group, row.item, in, row.cls);
}

const FieldRow *find_row(const FieldRow *rows, size_t n, int id)
{
    for (size_t i = 0; i < n; ++i)
        if (rows[i].id == id)
            return &rows[i];
    return nullptr;
}

/* ---- generic ids ---- */

const FieldRow kEncRows[] = {
    {R_PKEY_INFO_ID_P8_ALG_OID, 1, COPY},   {R_PKEY_INFO_ID_P8_ALG_PARAMS, 2, SECRET},
    {R_PKEY_INFO_ID_P8_KEY, 3, SECRET},     {R_PKEY_INFO_ID_P8_ATTRIBUTES, 16, SECRET},
    {R_PKEY_INFO_ID_P8_PLAIN, 31, SECRET},  {R_PKEY_INFO_ID_PBE_PARAMS, 53, SECRET},
    {R_PKEY_INFO_ID_PBE_ALG_OID, 49, COPY}, {R_PKEY_INFO_ID_PBE_PASSWORD, 55, SECRET},
};
// These rows live in a group of their own, R_PKEY_GROUP_ENC2, so lookups, updates and
// R_PKEY_CTRL_DROP_ENC must handle them apart from kEncRows. The iteration count is kept as bytes
// here, not as a NUM item.
const FieldRow kEnc2Rows[] = {
    {R_PKEY_INFO_ID_PBE_DATA, 50, SECRET},     {R_PKEY_INFO_ID_PBE_SALT, 66, SECRET},
    {R_PKEY_INFO_ID_PBE_ITERATIONS, 67, COPY}, {R_PKEY_INFO_ID_PBE_CIPHER, 69, COPY},
    {R_PKEY_INFO_ID_PBE_PRF, 71, COPY},
};

// The attached object is freed through its own slot table, as its type is not known here. Clearing
// the pointer afterwards makes a second call do nothing, which matters because both a control
// command and the final free come through here.
void release_attached(R_PKEY *key)
{
    if (key->attached) {
        using Rel = int (*)(void *);
        R_OBJ_SLOT fn = r_obj_slot(key->attached, R_OBJ_ATTACHED_SLOT_FREE);
        if (fn)
            reinterpret_cast<Rel>(fn)(key->attached);
        key->attached = nullptr;
    }
}

// Finds the parameter set by id in the key's context and adds its rows to the item group of the
// key type. With only_rows set it stops there; otherwise it also records the strength and the id
// of the set. A failure part way leaves the rows already added in place.
int named_params_load(R_PKEY *key, int id, bool only_rows)
{
    const int type = key->method->type;
    int res_type = 0;
    int group = 0;
    if (type == R_PKEY_TYPE_DH) {
        res_type = R_PKEY_RES_DH_GROUPS;
        group = R_PKEY_GROUP_DH;
    } else if (type == R_PKEY_TYPE_DSA || type == R_PKEY_TYPE_DSAPARAMS) {
        res_type = R_PKEY_RES_DSA_PARAMS;
        group = R_PKEY_GROUP_DSA;
    } else {
        return R_ERROR_BAD_TYPE;
    }
    const R_RES_ITEM *item = nullptr;
    int st = ri_pkey_ctx_find_item(key->ctx, res_type, id, 0, &item);
    if (st)
        return st;
    const R_PKEY_PARAM_ROW *block = nullptr;
    st = r_res_item_ctrl(item, R_NAMED_PARAMS_CMD_BLOCK, &block);
    if (st)
        return st;
    // A row with id 0 ends the block, and a null block simply adds nothing. The rows are added by
    // reference, so the key points into the resource's own table and that table has to outlive the
    // key.
    for (const R_PKEY_PARAM_ROW *r = block; r && r->id; ++r) {
        st = r_item_list_add(key->items, group, r->id, 0, r->data, r->len, kRef);
        if (st)
            return st;
    }
    if (only_rows)
        return 0;
    int32_t strength = 0;
    st = r_res_item_ctrl(item, R_NAMED_PARAMS_CMD_STRENGTH, &strength);
    if (st) {
        r_item_list_remove(key->items, group, R_PKEY_INFO_ID_STRENGTH);
        return st;
    }
    // The strength goes into the group shared by all types, where ff_strength looks before it
    // computes anything, while the id of the set goes into the group of the key type.
    st = add_number(key, R_PKEY_GROUP_ANY, R_PKEY_INFO_ID_STRENGTH, strength);
    return st ? st : add_number(key, group, R_PKEY_INFO_ID_NAMED_PARAMS, id);
}

/* ---- numbers ---- */

void strip(R_ITEM *v)
{
    // Only the view moves; the stored bytes are left alone. For example 00 00 05 becomes 05 with
    // length 1, and a value made of zeros alone ends with length 0, which the callers take as the
    // number zero.
    while (v->len && v->data && v->data[0] == 0) {
        ++v->data;
        --v->len;
    }
}

/* Unsigned big-endian order after dropping leading zeros: shorter first, then
 * bytes. */
int number_cmp(R_ITEM a, R_ITEM b)
{
    // Both items were passed by value, so stripping them here does not disturb the caller's views.
    strip(&a);
    strip(&b);
    // Without leading zeros the longer number is the larger one. Thus 00 FF against 01 00 compares
    // lengths 1 and 2 and gives -1, although the inputs were equally long.
    if (a.len != b.len)
        return a.len < b.len ? -1 : 1;
    // Two zeros both have length 0 at this point and count as equal, without handing memcmp a
    // pointer that may be null.
    const int c = a.len ? std::memcmp(a.data, b.data, a.len) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

/* Public value check rows: kind 1 reference (odd), 0 range 1 < v < ref - 1,
 * 2 odd only. */
struct CheckRow {
    int32_t id;
    // An absent optional value is skipped, while an absent required one makes the check end with
    // R_ERROR_BAD_DATA.
    bool optional;
    int kind;
};

// The verdict is written to out as 1 or 0, and the return value reports only whether the check
// could be carried out. A value out of range is therefore a successful call with out 0. The
// reference row has to come before the range rows that are measured against it.
int public_check(R_PKEY *key, const CheckRow *rows, size_t n, int32_t *out)
{
    *out = 0;
    // Working copy of the reference, from which 2 is subtracted. A stripped reference longer than
    // these 2048 bytes gets the verdict 0 as soon as a range row needs it.
    unsigned char limit[2048];
    R_ITEM ref = {0, nullptr};
    for (size_t i = 0; i < n; ++i) {
        R_ITEM v = {0, nullptr};
        // Reading through the method table lets the type's own rows and aliases apply, so the ids
        // in the check rows are information ids and not raw item numbers.
        int st = key->method->get_info(key, rows[i].id, &v, 0);
        if (st == R_ERROR_NOT_FOUND) {
            if (rows[i].optional)
                continue;
            return R_ERROR_BAD_DATA;
        }
        if (st)
            return st;
        if (!v.data)
            return R_ERROR_BAD_DATA;
        strip(&v);
        if (rows[i].kind == 1 || rows[i].kind == 2) {
            // The last byte is the lowest one in big-endian order, so its low bit tells odd from
            // even. Zero has length 0 after stripping and is turned down in the same test.
            if (v.len == 0 || !(v.data[v.len - 1] & 1))
                return 0;
            // A kind 2 row must leave the reference alone. In the DSA rows item 33 only has to be
            // odd, while the ranges are still measured against item 32.
            if (rows[i].kind == 1)
                ref = v;
            continue;
        }
        /* Range: 2 <= v <= ref - 2, compared as numbers. */
        if (v.len == 0 || (v.len == 1 && v.data[0] == 1) || !ref.data || ref.len > sizeof(limit))
            return 0;
        std::memcpy(limit, ref.data, ref.len);
        // Schoolbook subtraction of 2 from the last byte upwards, with the borrow dropping to 1
        // after the first byte. For a reference of 01 01, which is 257, the last byte becomes FF
        // with borrow 1 and the first becomes 00, giving 00 FF or 255. number_cmp drops the new
        // leading zero.
        unsigned borrow = 2;
        for (size_t k = ref.len; k-- > 0 && borrow;) {
            const unsigned cur = limit[k];
            limit[k] = static_cast<unsigned char>(cur - borrow);
            borrow = cur < borrow ? 1 : 0;
        }
        // A borrow left after the top byte means that the subtraction went below zero. As the
        // reference is odd, this happens for the value 1.
        if (borrow)
            return 0; /* the reference is below 2 */
        if (number_cmp(v, R_ITEM{static_cast<unsigned int>(ref.len), limit}) > 0)
            return 0;
    }
    *out = 1;
    return 0;
}

/* ---- comparison ---- */

struct CmpRow {
    // Flag 0x2 skips the row unless the caller passes 0x2. Flag 0x1 forgives an absent value
    // unless the caller passes 0x1, 0x80 always forgives it, and 0x100 never does, even when both
    // keys lack it. Flag 0x200 ends the comparison as equal on a match. Flag 0x10000 reads a
    // number and 0x20000 compares exact bytes; with neither, the bytes are compared as big-endian
    // numbers.
    int32_t id;
    uint32_t flags;
};

// The rows are tried in order and the first difference decides the sign, so the order of a table
// is part of its meaning. Zero is returned when no row found a difference or a row with 0x200
// matched.
int compare_rows(R_PKEY *key, R_PKEY *other, int flags, const CmpRow *rows, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t rf = rows[i].flags;
        if ((rf & 0x2) && !(flags & 0x2))
            continue;
        // Bit 1 records that key has the value and bit 2 that other has it, so 3 means that both
        // can be compared.
        int presence = 0;
        int32_t ia = 0;
        int32_t ib = 0;
        R_ITEM a = {0, nullptr};
        R_ITEM b = {0, nullptr};
        // get_info writes an int32_t or an R_ITEM depending on the id, so the target must have the
        // matching type. A row for a number that lacks 0x10000 would read its value into the wrong
        // kind of variable.
        void *pa = (rf & 0x10000) ? static_cast<void *>(&ia) : static_cast<void *>(&a);
        void *pb = (rf & 0x10000) ? static_cast<void *>(&ib) : static_cast<void *>(&b);
        // Every failure counts as absence here, not only R_ERROR_NOT_FOUND, and no error code
        // reaches the caller of the comparison.
        if (key->method->get_info(key, rows[i].id, pa, 0) == 0)
            presence |= 1;
        if (other->method->get_info(other, rows[i].id, pb, 0) == 0)
            presence |= 2;
        if (presence == 3) {
            int c = 0;
            if (rf & 0x10000)
                c = ia < ib ? -1 : (ia > ib ? 1 : 0);
            else if (rf & 0x20000)
                c = a.len != b.len ? (a.len < b.len ? -1 : 1) : (a.len ? std::memcmp(a.data, b.data, a.len) : 0);
            else
                c = number_cmp(a, b);
            if (c)
                return c < 0 ? -1 : 1;
            if (rf & 0x200)
                return 0;
            continue;
        }
        // The caller's 0x1 governs only absent values. When both keys hold the value of a 0x1 row,
        // it has been compared above whatever the caller asked for.
        if ((rf & 0x80) || ((rf & 0x1) && !(flags & 0x1)))
            continue;
        // With the value only in key the result is 1, and with it only in other it is -1. When
        // both lack it, a 0x100 row still gives -1, while a plain row moves on to the next.
        if ((rf & 0x100) || presence)
            return presence == 1 ? 1 : -1;
    }
    return 0;
}

// Settles the cases that need no key values. The return value says whether result is final; 0
// means that the type's rows still have to be compared. The same pointer on both sides, including
// null twice, is equal, null sorts before a key, and different types sort by their type number.
int compare_prefix(R_PKEY *key, R_PKEY *other, int *result)
{
    if (key == other) {
        *result = 0;
        return 1;
    }
    if (!key) {
        *result = -1;
        return 1;
    }
    if (!other) {
        *result = 1;
        return 1;
    }
    if (key->method->type != other->method->type) {
        *result = key->method->type < other->method->type ? -1 : 1;
        return 1;
    }
    return 0;
}

/* ---- RSA ---- */

const FieldRow kRsaRows[] = {
    {16, 16, SECRET},     {17, 17, SECRET},  {18, 18, SECRET},   {22, 22, SECRET},   {19, 19, SECRET},
    {23, 23, SECRET},     {20, 20, SECRET},  {24, 24, SECRET},   {280, 280, SECRET}, {281, 281, SECRET},
    {4097, 4097, SECRET}, {4098, 4098, NUM}, {2055, 17, SECRET}, {2056, 18, SECRET}, {2057, 2057, REF},
};

// The two id ranges are not listed in the table, so a row for them is built in the caller's
// scratch. The returned pointer may refer to that scratch, which therefore has to stay in scope
// while the row is used.
const FieldRow *rsa_row(int id, FieldRow *scratch)
{
    if (const FieldRow *r = find_row(kRsaRows, sizeof(kRsaRows) / sizeof(kRsaRows[0]), id))
        return r;
    if ((id >= 25 && id <= 51) || (id >= 282 && id <= 299)) {
        *scratch = {id, id, COPY};
        return scratch;
    }
    return nullptr;
}

// The bit count is set to 0 on failure, so a caller for whom the value is optional can ignore the
// status and go on with 0, as ff_strength does for its second value.
int item_bits_of(R_PKEY *key, int group, int id, int32_t *bits)
{
    R_ITEM v = {0, nullptr};
    const int st = ri_pkey_get_bytes(key, group, id, &v);
    *bits = st ? 0 : ri_pkey_item_bits(&v);
    return st;
}

// Stored fields are tried first, then values computed from them, and what is left goes to the
// generic reader. An id present in rsa_row never reaches the switch.
int rsa_get(R_PKEY *key, int id, void *out, int aux)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    FieldRow scratch;
    if (const FieldRow *r = rsa_row(id, &scratch))
        return get_field(key, R_PKEY_GROUP_RSA, *r, out);
    int32_t bits = 0;
    int st = 0;
    switch (id) {
    case 21: return R_ERROR_NOT_SUPPORTED;
    case R_PKEY_INFO_ID_SIZE:
        st = item_bits_of(key, R_PKEY_GROUP_RSA, 16, &bits);
        if (!st)
            *static_cast<int32_t *>(out) = bits;
        return st;
    case R_PKEY_INFO_ID_NUM_PRIMES: {
        // The count starts at 2 and grows by one for each item found among 25, 28, 31 and so on up
        // to 49. A key holding items 25 and 28 thus answers 4, and with all nine present the
        // answer is 11.
        int32_t n = 2;
        for (int p = 25; p <= 49; p += 3) {
            R_ITEM_RECORD *rec = nullptr;
            if (r_item_list_find(key->items, R_PKEY_GROUP_RSA, p, nullptr, &rec, 0) == 0)
                ++n;
        }
        *static_cast<int32_t *>(out) = n;
        return 0;
    }
    case R_PKEY_INFO_ID_EXP_BITS:
        st = item_bits_of(key, R_PKEY_GROUP_RSA, 17, &bits);
        if (!st)
            *static_cast<int32_t *>(out) = bits;
        return st;
    case R_PKEY_INFO_ID_PUBLIC_CHECK: {
        // Item 16 comes first because it is the reference: it must be odd, and item 17 must then
        // lie between 2 and that number minus 2.
        static const CheckRow rows[] = {{16, false, 1}, {17, false, 0}};
        return public_check(key, rows, 2, static_cast<int32_t *>(out));
    }
    case R_PKEY_INFO_ID_STRENGTH:
        st = item_bits_of(key, R_PKEY_GROUP_RSA, 16, &bits);
        // The strength is derived from the bit length of item 16 on each read, so it follows any
        // change of that item.
        if (!st)
            *static_cast<int32_t *>(out) = ri_strength_for_rsa_bits(bits);
        return st;
    default: return ri_pkey_get_info(key, id, out, aux);
    }
}

int rsa_set(R_PKEY *key, int id, const void *in)
{
    if (!in)
        return R_ERROR_NULL_ARG;
    FieldRow scratch;
    if (const FieldRow *r = rsa_row(id, &scratch))
        return set_field(key, R_PKEY_GROUP_RSA, *r, in);
    switch (id) {
    case 21:
    // The size cannot be set because rsa_get works it out from item 16; storing it apart could let
    // the two disagree.
    case R_PKEY_INFO_ID_SIZE: return R_ERROR_NOT_SUPPORTED;
    case R_PKEY_INFO_ID_NUM_PRIMES: return add_number(key, R_PKEY_GROUP_RSA, 1, *static_cast<const int32_t *>(in));
    default: return ri_pkey_set_info(key, id, in);
    }
}

// Item 16 must be present in both keys, 17 may be absent unless the caller passes 0x1, and 18 is
// looked at only with the caller's 0x2. The other items can prove a difference only when both keys
// carry them, so a key with fewer derived values can still equal a fuller one.
const CmpRow kRsaCmp[] = {
    {16, 0x100}, {17, 0x1},  {18, 0x2},  {22, 0x80}, {19, 0x80}, {23, 0x80}, {20, 0x80}, {24, 0x80}, {25, 0x80},
    {26, 0x80},  {27, 0x80}, {28, 0x80}, {29, 0x80}, {30, 0x80}, {31, 0x80}, {32, 0x80}, {33, 0x80}, {34, 0x80},
    {35, 0x80},  {36, 0x80}, {37, 0x80}, {38, 0x80}, {39, 0x80}, {40, 0x80}, {41, 0x80}, {42, 0x80}, {43, 0x80},
    {44, 0x80},  {45, 0x80}, {46, 0x80}, {47, 0x80}, {48, 0x80}, {49, 0x80}, {50, 0x80}, {51, 0x80},
};

int rsa_compare(R_PKEY *key, R_PKEY *other, int flags)
{
    int r = 0;
    if (compare_prefix(key, other, &r))
        return r;
    return compare_rows(key, other, flags, kRsaCmp, sizeof(kRsaCmp) / sizeof(kRsaCmp[0]));
}

/* ---- DH ---- */

const FieldRow kDhRows[] = {
    {1, 1, SECRET}, {2, 2, SECRET}, {3, 3, COPY},  {4, 4, SECRET},  {6, 6, SECRET},    {7, 7, SECRET},
    {8, 8, SECRET}, {10, 10, NUM},  {11, 11, NUM}, {2055, 3, COPY}, {2056, 4, SECRET},
};

// A strength recorded with named parameters wins over one computed from the sizes. Otherwise the
// value under p_id is required, while an absent value under q_id enters the calculation as 0 bits.
int ff_strength(R_PKEY *key, int group, int p_id, int q_id, int32_t *out)
{
    int32_t s = 0;
    if (ri_pkey_get_number(key, R_PKEY_GROUP_ANY, R_PKEY_INFO_ID_STRENGTH, &s) == 0) {
        *out = s;
        return 0;
    }
    int32_t pbits = 0;
    int32_t qbits = 0;
    const int st = item_bits_of(key, group, p_id, &pbits);
    if (st)
        return st;
    item_bits_of(key, group, q_id, &qbits);
    *out = ri_key_strength_bits(pbits, qbits);
    return 0;
}

int dh_get(R_PKEY *key, int id, void *out, int aux)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    if (const FieldRow *r = find_row(kDhRows, sizeof(kDhRows) / sizeof(kDhRows[0]), id))
        return get_field(key, R_PKEY_GROUP_DH, *r, out);
    int32_t bits = 0;
    int st = 0;
    switch (id) {
    case 5: return R_ERROR_NOT_SUPPORTED;
    case R_PKEY_INFO_ID_SIZE:
        st = item_bits_of(key, R_PKEY_GROUP_DH, 1, &bits);
        if (!st)
            *static_cast<int32_t *>(out) = bits;
        return st;
    case R_PKEY_INFO_ID_PUBLIC_CHECK: {
        // Item 3 is optional, so a key holding only the parameters 1 and 2 can pass. If item 3 is
        // there, it must lie in the same range, measured against item 1.
        static const CheckRow rows[] = {{1, false, 1}, {2, false, 0}, {3, true, 0}};
        return public_check(key, rows, 3, static_cast<int32_t *>(out));
    }
    case R_PKEY_INFO_ID_STRENGTH: return ff_strength(key, R_PKEY_GROUP_DH, 1, 6, static_cast<int32_t *>(out));
    default: return ri_pkey_get_info(key, id, out, aux);
    }
}

int dh_set(R_PKEY *key, int id, const void *in)
{
    if (!in)
        return R_ERROR_NULL_ARG;
    if (const FieldRow *r = find_row(kDhRows, sizeof(kDhRows) / sizeof(kDhRows[0]), id))
        return set_field(key, R_PKEY_GROUP_DH, *r, in);
    if (id == 5 || id == R_PKEY_INFO_ID_SIZE)
        return R_ERROR_NOT_SUPPORTED;
    // Setting R_PKEY_INFO_ID_NAMED_PARAMS goes this way for DH and ends in named_params_load with
    // the rows, the strength and the id all recorded. dsa_set takes that id itself and loads the
    // rows alone.
    return ri_pkey_set_info(key, id, in);
}

/* The DH groups a key is matched against, in search order. */
const int32_t kDhNamed[] = {256, 257, 258, 259, 260, 2, 5, 14, 15, 16, 17, 18, 0};

// Only the matching command is handled here. It writes the id of the first group in kDhNamed whose
// rows agree with the key, and it does not change the key.
int dh_ctrl(R_PKEY *key, int cmd, int num, void *ptr)
{
    if (cmd != R_PKEY_CTRL_MATCH_NAMED)
        return ri_pkey_ctrl(key, cmd, num, ptr);
    if (!key || !ptr)
        return R_ERROR_NULL_ARG;
    for (const int32_t *g = kDhNamed; *g; ++g) {
        const R_RES_ITEM *item = nullptr;
        const R_PKEY_PARAM_ROW *block = nullptr;
        // A group that the key's context cannot supply is passed over, so the result depends on
        // which resources that context holds.
        if (ri_pkey_ctx_find_item(key->ctx, R_PKEY_RES_DH_GROUPS, *g, 0, &item) ||
            r_res_item_ctrl(item, R_NAMED_PARAMS_CMD_BLOCK, &block) || !block)
            continue;
        bool match = true;
        for (const R_PKEY_PARAM_ROW *r = block; r->id && match; ++r) {
            R_ITEM v = {0, nullptr};
            if (ri_pkey_get_bytes(key, R_PKEY_GROUP_DH, r->id, &v)) {
                // A key may lack items 2 and 6 and still match, since parameters are often carried
                // without them. Any other absent item clears match, and the loop condition then
                // ends the walk over this block.
                match = r->id == 2 || r->id == 6;
                continue;
            }
            // One leading zero byte, as a signed encoding adds when the top bit is set, is dropped
            // before comparing. A 257-byte value starting with 00 can thus match a 256-byte row;
            // two padding bytes would not match.
            if (v.len == static_cast<unsigned int>(r->len) + 1 && v.data[0] == 0) {
                ++v.data;
                --v.len;
            }
            match = v.len == static_cast<unsigned int>(r->len) && std::memcmp(v.data, r->data, v.len) == 0;
        }
        if (match) {
            *static_cast<int32_t *>(ptr) = *g;
            return 0;
        }
    }
    return R_ERROR_NOT_FOUND;
}

// Only item 1 must be there on both sides. Items 2, 6 and 7 count when both keys have them, 3 may
// be absent without the caller's 0x1, and 4 is compared only with the caller's 0x2.
const CmpRow kDhCmp[] = {{1, 0x100}, {2, 0x80}, {6, 0x80}, {7, 0x80}, {3, 0x1}, {4, 0x2}};

int dh_compare(R_PKEY *key, R_PKEY *other, int flags)
{
    int r = 0;
    if (compare_prefix(key, other, &r))
        return r;
    return compare_rows(key, other, flags, kDhCmp, sizeof(kDhCmp) / sizeof(kDhCmp[0]));
}

/* ---- DSA ---- */

const FieldRow kDsaRows[] = {
    {32, 32, SECRET},   {33, 33, SECRET},   {34, 34, SECRET},  {35, 35, SECRET}, {36, 36, SECRET},
    {37, 37, SECRET},   {38, 38, NUM},      {39, 39, SECRET},  {40, 40, NUM},    {4098, 4098, NUM},
    {2055, 35, SECRET}, {2056, 36, SECRET}, {2057, 2057, REF},
};

int dsa_get(R_PKEY *key, int id, void *out, int aux)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    if (const FieldRow *r = find_row(kDsaRows, sizeof(kDsaRows) / sizeof(kDsaRows[0]), id))
        return get_field(key, R_PKEY_GROUP_DSA, *r, out);
    int32_t bits = 0;
    int st = 0;
    switch (id) {
    case R_PKEY_INFO_ID_SIZE:
        st = item_bits_of(key, R_PKEY_GROUP_DSA, 32, &bits);
        if (!st)
            *static_cast<int32_t *>(out) = bits;
        return st;
    case R_PKEY_INFO_ID_PUBLIC_CHECK: {
        // Item 32 must stay first because 34 and 35 are measured against it. Item 33 is tested
        // only for being odd, so its place does not matter, and 35 is optional so that bare
        // parameters can pass.
        static const CheckRow rows[] = {{32, false, 1}, {34, false, 0}, {35, true, 0}, {33, false, 2}};
        return public_check(key, rows, 4, static_cast<int32_t *>(out));
    }
    case R_PKEY_INFO_ID_STRENGTH: return ff_strength(key, R_PKEY_GROUP_DSA, 32, 33, static_cast<int32_t *>(out));
    default: return ri_pkey_get_info(key, id, out, aux);
    }
}

int dsa_set(R_PKEY *key, int id, const void *in)
{
    if (!in)
        return R_ERROR_NULL_ARG;
    if (const FieldRow *r = find_row(kDsaRows, sizeof(kDsaRows) / sizeof(kDsaRows[0]), id))
        return set_field(key, R_PKEY_GROUP_DSA, *r, in);
    // This has to be caught before the generic setter, which would go on to record the strength
    // and the id as well. For DSA only the parameter values themselves are taken over.
    if (id == R_PKEY_INFO_ID_NAMED_PARAMS)
        return named_params_load(key, *static_cast<const int32_t *>(in), true);
    if (id == R_PKEY_INFO_ID_SIZE)
        return R_ERROR_NOT_SUPPORTED;
    return ri_pkey_set_info(key, id, in);
}

// Runs for a new key and again after a copy or a change of type. The replace flag makes the repeat
// harmless, and item 4098 is 1 after each of them.
int dsa_init(R_PKEY *key)
{
    return add_number(key, R_PKEY_GROUP_DSA, 4098, 1);
}

// All three parameters are required on both sides, so two keys that both lack item 33 still come
// out as different. Only 35 and 36 depend on the flags of the caller.
const CmpRow kDsaCmp[] = {{32, 0x100}, {33, 0x100}, {34, 0x100}, {35, 0x1}, {36, 0x2}};

int dsa_compare(R_PKEY *key, R_PKEY *other, int flags)
{
    int r = 0;
    if (compare_prefix(key, other, &r))
        return r;
    return compare_rows(key, other, flags, kDsaCmp, sizeof(kDsaCmp) / sizeof(kDsaCmp[0]));
}

/* ---- EC ---- */

const FieldRow kEcRows[] = {
    {2007, 2007, NUM},    {2020, 2020, NUM},    {4098, 4098, NUM},    {2021, 2021, SECRET},
    {2022, 2022, SECRET}, {2023, 2023, SECRET}, {2024, 2024, SECRET}, {2025, 2025, SECRET},
    {2026, 2026, SECRET}, {2027, 2027, SECRET}, {2030, 2030, SECRET}, {54, 54, SECRET},
    {56, 56, SECRET},     {2055, 2027, SECRET}, {2056, 2030, SECRET}, {2057, 2057, REF},
};
// The items that describe the curve, as opposed to the point 2027 and the secret 2030. They are
// dropped together so that values of two curves cannot mix in one key.
const int32_t kEcDerived[] = {2007, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2045};

// Does nothing for a key that is not marked as naming its curve, which is what lets explicit
// parameters be set one after another. A caller that wants the items gone in any case has to set
// the flag first, as ec_set does.
void ec_drop_named(R_PKEY *key)
{
    if (!(key->flags & R_PKEY_FLAG_NAMED_CURVE))
        return;
    key->flags &= ~R_PKEY_FLAG_NAMED_CURVE;
    key->curve = nullptr;
    for (int32_t id : kEcDerived)
        r_item_list_remove(key->items, R_PKEY_GROUP_EC, id);
}

/* The named curves a key is matched against, in search order. */
const int32_t kEcNamed[] = {4116, 4123, 4122, 4124, 4125, 4128, 4126, 4130, 4132, 4134, 4136, 4138, 4140,
                            4142, 4144, 4150, 4151, 4152, 4153, 4154, 4155, 4146, 4147, 4148, 4149, 0};

/* The curve record (603) of a curve id through the key's context. */
int ec_curve_record(R_PKEY *key, int32_t curve, const R_RES_ITEM **out)
{
    return ri_pkey_ctx_find_item(key->ctx, R_RES_TYPE_CURVE, curve, R_PKEY_CURVE_CAPABILITY, out);
}

// The test relies on the field type to cofactor ids being consecutive. Only these ids may be
// answered from a curve record in ec_get.
bool ec_is_curve_value(int id)
{
    return id == R_PKEY_INFO_ID_SIZE || (id >= R_PKEY_INFO_ID_EC_FIELD_TYPE && id <= R_PKEY_INFO_ID_EC_COFACTOR);
}

/* The key's own curve value as a number item (2007 and 2020 as numbers);
 * a missing size of a prime field is the size of its prime. */
int ec_own_number(R_PKEY *key, int id, int32_t *out)
{
    int st = ri_pkey_get_number(key, R_PKEY_GROUP_EC, id, out);
    // Only an absent size has a substitute. Other errors, and other absent ids, go back unchanged.
    if (st != R_ERROR_NOT_FOUND || id != R_PKEY_INFO_ID_SIZE)
        return st;
    int32_t field = -1;
    R_ITEM prime = {0, nullptr};
    if (ri_pkey_get_number(key, R_PKEY_GROUP_EC, R_PKEY_INFO_ID_EC_FIELD_TYPE, &field) != 0 ||
        field != R_PKEY_EC_FIELD_PRIME || ri_pkey_get_bytes(key, R_PKEY_GROUP_EC, 2021, &prime) != 0)
        return R_ERROR_NOT_FOUND;
    *out = ri_pkey_item_bits(&prime);
    return 0;
}

/* True when the key's explicit curve is the record's: field kind and size
 * as numbers, the base point as bytes, the other values as numbers (an
 * encoder may pad them); explicit parameters may leave out the cofactor. */
bool ec_record_matches(R_PKEY *key, const R_RES_ITEM *rec)
{
    // The two numbers are compared before any bytes. They are read with ec_own_number and not with
    // ec_get, because ec_get may itself search for a matching curve and would lead back here.
    for (int id : {R_PKEY_INFO_ID_EC_FIELD_TYPE, R_PKEY_INFO_ID_SIZE}) {
        int32_t own = 0;
        uint32_t theirs = 0;
        if (ec_own_number(key, id, &own) != 0 || r_res_item_ctrl(rec, id, &theirs) != 0 ||
            static_cast<uint32_t>(own) != theirs)
            return false;
    }
    for (int id = R_PKEY_INFO_ID_EC_FIELD_INFO; id <= R_PKEY_INFO_ID_EC_COFACTOR; ++id) {
        R_ITEM own = {0, nullptr};
        R_ITEM theirs = {0, nullptr};
        if (ri_pkey_get_bytes(key, R_PKEY_GROUP_EC, id, &own) != 0) {
            if (id == R_PKEY_INFO_ID_EC_COFACTOR)
                continue;
            return false;
        }
        if (r_res_item_ctrl(rec, id, &theirs) != 0 || !own.data || !theirs.data)
            return false;
        // The base point is an encoded point and not a number, so stripping zeros would be wrong
        // for it. As its bytes must agree exactly, the same point written in another encoding does
        // not match.
        const bool same = id == R_PKEY_INFO_ID_EC_BASE
                              ? own.len == theirs.len && std::memcmp(own.data, theirs.data, own.len) == 0
                              : number_cmp(own, theirs) == 0;
        if (!same)
            return false;
    }
    return true;
}

/* The named curve a key's explicit parameters equal (the curve of a key
 * that names one); 10008 when none does. */
int ec_find_named(R_PKEY *key, int32_t *curve, const R_RES_ITEM **record)
{
    // A key that names its curve is answered from the stored id without a search. The record is
    // fetched only when the caller passed somewhere to put it.
    if (key->flags & R_PKEY_FLAG_NAMED_CURVE) {
        const int st = ri_pkey_get_number(key, R_PKEY_GROUP_EC, R_PKEY_INFO_ID_NAMED_PARAMS, curve);
        if (!st && record)
            return ec_curve_record(key, *curve, record);
        return st;
    }
    for (const int32_t *c = kEcNamed; *c; ++c) {
        const R_RES_ITEM *rec = nullptr;
        // Curves unknown to the key's context are skipped just like those that differ, and the
        // first match in the order of kEcNamed wins. The scan can visit the whole table, so it
        // costs far more than reading a stored item.
        if (ec_curve_record(key, *c, &rec) != 0 || !ec_record_matches(key, rec))
            continue;
        *curve = *c;
        if (record)
            *record = rec;
        return 0;
    }
    return R_ERROR_NOT_FOUND;
}

/* A curve value (2007, 2020-2026, and the curve's name and form) from the
 * record of the key's named curve
 * (looked up on each read: a key may be read from several threads at once);
 * for a key with explicit parameters, from the record of the named curve
 * they equal. */
int ec_record_value(R_PKEY *key, int id, void *out)
{
    // A record already held by the key is used directly. Otherwise it is looked up into a local
    // variable and key->curve stays as it is, so reading does not write to the key.
    const R_RES_ITEM *rec = static_cast<const R_RES_ITEM *>(key->curve);
    if (!rec) {
        int32_t curve = 0;
        const int st = ec_find_named(key, &curve, &rec);
        if (st)
            return st;
    }
    if (id == R_PKEY_INFO_ID_SIZE || id == R_PKEY_INFO_ID_EC_FIELD_TYPE || id == R_PKEY_INFO_ID_EC_CURVE_FORM) {
        // The record answers these ids as an unsigned number. Going through a local variable means
        // that out is written only on success; the other ids are written straight to the caller's
        // target.
        uint32_t v = 0;
        const int st = r_res_item_ctrl(rec, id, &v);
        if (!st)
            *static_cast<int32_t *>(out) = static_cast<int32_t>(v);
        return st;
    }
    return r_res_item_ctrl(rec, id, out);
}

int ec_get(R_PKEY *key, int id, void *out, int aux)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    switch (id) {
    case R_PKEY_INFO_ID_EC_PUBLIC_X:
    case R_PKEY_INFO_ID_EC_PUBLIC_Y: {
        R_ITEM pt = {0, nullptr};
        int32_t bits = 0;
        st = ri_pkey_get_bytes(key, R_PKEY_GROUP_EC, 2027, &pt);
        // The size is asked for through ec_get so that it can come from the named curve as well as
        // from the key's own items.
        if (!st)
            st = ec_get(key, R_PKEY_INFO_ID_SIZE, &bits, 0);
        if (st)
            return st;
        // Rounded up to whole bytes: a 521-bit field gives 66, so the point must be 133 bytes
        // long, one form byte followed by two coordinates.
        const unsigned int n = static_cast<unsigned int>(bits + 7) / 8;
        // Only points whose form byte is 4 or 7 are split. A shorter form has just one coordinate,
        // and finding the other would take curve arithmetic that is not done here.
        if (!pt.len || (pt.data[0] != 4 && pt.data[0] != 7))
            return R_ERROR_NOT_SUPPORTED;
        if (pt.len != 2 * n + 1)
            return R_ERROR_BAD_DATA;
        R_ITEM *o = static_cast<R_ITEM *>(out);
        // The answer is a view into the stored point. With 32-byte coordinates X starts at offset
        // 1 and Y at offset 33; leading zeros are kept, so both always have the full length.
        o->data = pt.data + 1 + (id == R_PKEY_INFO_ID_EC_PUBLIC_Y ? n : 0);
        o->len = n;
        return 0;
    }
    // Read from the key's own items alone. A key with explicit parameters gets R_ERROR_NOT_FOUND
    // even if they equal a named curve; R_PKEY_CTRL_MATCH_NAMED is the way to ask for that.
    case R_PKEY_INFO_ID_NAMED_PARAMS: return ri_pkey_get_number(key, R_PKEY_GROUP_EC, id, static_cast<int32_t *>(out));
    case R_PKEY_INFO_ID_EC_CURVE_OID: {
        int32_t curve = 0;
        const unsigned char *der = nullptr;
        int32_t len = 0;
        st = ri_pkey_get_number(key, R_PKEY_GROUP_EC, R_PKEY_INFO_ID_NAMED_PARAMS, &curve);
        if (!st)
            st = r_oid_table_der_by_number(r_oid_table_curves(), curve, &der, &len);
        if (st)
            return st;
        // The bytes belong to the OID table. The cast only fits them into an R_ITEM, and the
        // caller must not write through it.
        static_cast<R_ITEM *>(out)->data = const_cast<unsigned char *>(der);
        static_cast<R_ITEM *>(out)->len = static_cast<unsigned int>(len);
        return 0;
    }
    case 2032:
    // These two answers are bits in the key's flags and not items, so they are always available.
    // ri_pkey_copy carries both bits over to the new key.
    case 2044: *static_cast<int32_t *>(out) = (key->flags & (id == 2032 ? 0x10u : 0x20u)) ? 1 : 0; return 0;
    case R_PKEY_INFO_ID_EC_CURVE_NAME:
    case R_PKEY_INFO_ID_EC_CURVE_FORM:
        /* Attributes of a named curve alone: the key keeps no item of them. */
        if (!(key->flags & R_PKEY_FLAG_NAMED_CURVE))
            return R_ERROR_NOT_FOUND;
        return ec_record_value(key, id, out);
    case R_PKEY_INFO_ID_STRENGTH: {
        int32_t bits = 0;
        st = ec_get(key, R_PKEY_INFO_ID_SIZE, &bits, 0);
        if (!st)
            *static_cast<int32_t *>(out) = ri_strength_for_ec_bits(bits);
        return st;
    }
    default: break;
    }
    // For a named curve the record takes precedence over any item. If the record cannot answer,
    // the code goes on to the stored items instead of failing here.
    if (ec_is_curve_value(id) && (key->flags & R_PKEY_FLAG_NAMED_CURVE) && ec_record_value(key, id, out) == 0)
        return 0;
    if (const FieldRow *r = find_row(kEcRows, sizeof(kEcRows) / sizeof(kEcRows[0]), id)) {
        st = get_field(key, R_PKEY_GROUP_EC, *r, out);
        /* explicit parameters may leave out a value their named curve has */
        if (st == R_ERROR_NOT_FOUND && ec_is_curve_value(id) && !(key->flags & R_PKEY_FLAG_NAMED_CURVE))
            st = ec_record_value(key, id, out);
        // Last resort for the size alone, reached when neither an item nor a matching curve record
        // gave one.
        if (st && id == R_PKEY_INFO_ID_SIZE)
            st = ri_pkey_ec_curve_bits(key, static_cast<int32_t *>(out));
        return st;
    }
    return ri_pkey_get_info(key, id, out, aux);
}

int ec_set(R_PKEY *key, int id, const void *in)
{
    if (!in)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case 2032:
    case 2033:
    case 2035:
    case R_PKEY_INFO_ID_EC_CURVE_NAME:
    case R_PKEY_INFO_ID_EC_CURVE_FORM:
    // These ids are accepted and ignored, so a caller copying every value from one key to another
    // does not fail on them.
    case 2044: return 0;
    case R_PKEY_INFO_ID_NAMED_PARAMS: {
        const int32_t curve = *static_cast<const int32_t *>(in);
        // Both ids are refused before anything is touched, so the key keeps the curve it had.
        if (curve == 0 || curve == 12203)
            return R_ERROR_BAD_DATA;
        // The flag is raised first only so that ec_drop_named does not return early: explicit
        // values have to go as well when a name is set. That call clears the flag, and it is
        // raised again once the id is stored. If storing fails, the key is left with no curve.
        key->flags |= R_PKEY_FLAG_NAMED_CURVE;
        ec_drop_named(key);
        const int st = add_number(key, R_PKEY_GROUP_EC, id, curve, kSecret);
        if (!st)
            key->flags |= R_PKEY_FLAG_NAMED_CURVE;
        return st;
    }
    default: break;
    }
    if (const FieldRow *r = find_row(kEcRows, sizeof(kEcRows) / sizeof(kEcRows[0]), id)) {
        // The first explicit value set on a named key clears the name and all values of the old
        // curve. Later ones find the flag already down and are simply added, so setting 2021 and
        // then 2022 keeps both. The point and the secret do not trigger this.
        if ((id >= 2020 && id <= 2026) || id == 2007 || id == 54 || id == 56)
            ec_drop_named(key);
        // Numbers skip set_field here because it would store them with the kRef flags, while EC
        // numbers are stored with kSecret.
        if (r->cls == NUM)
            return add_number(key, R_PKEY_GROUP_EC, r->item, *static_cast<const int32_t *>(in), kSecret);
        return set_field(key, R_PKEY_GROUP_EC, *r, in);
    }
    return ri_pkey_set_info(key, id, in);
}

/* Control 10002 answers the named curve the key's parameters equal; a key
 * read with explicit parameters keeps them (it is written back as read). */
int ec_ctrl(R_PKEY *key, int cmd, int num, void *ptr)
{
    if (cmd != R_PKEY_CTRL_MATCH_NAMED)
        return ri_pkey_ctrl(key, cmd, num, ptr);
    if (!key || !ptr)
        return R_ERROR_NULL_ARG;
    return ec_find_named(key, static_cast<int32_t *>(ptr), nullptr);
}

int ec_init(R_PKEY *key)
{
    return add_number(key, R_PKEY_GROUP_EC, 4098, 1, kSecret);
}

int ec_cleanup(R_PKEY *key)
{
    // The range takes in the point 2027 and the secret 2030 along with the curve values. Results
    // are ignored, since an item that was never set is no error here.
    for (int32_t id = 2020; id <= 2030; ++id)
        r_item_list_remove(key->items, R_PKEY_GROUP_EC, id);
    r_item_list_remove(key->items, R_PKEY_GROUP_EC, R_PKEY_INFO_ID_NAMED_PARAMS);
    key->curve = nullptr;
    return 0;
}

int ec_copy(R_PKEY *src, R_PKEY *dst, int flags)
{
    const int st = ri_pkey_copy(src, dst, flags);
    // ri_pkey_copy clears the whole target structure, so the curve pointer can be set only
    // afterwards. Both keys then point to the same record; it is not duplicated.
    if (!st)
        dst->curve = src->curve;
    return st;
}

// The point and the secret stand before 2045 on purpose: equal curve ids end the comparison there,
// and rows behind it are skipped. With 2045 in front, two different keys on one named curve would
// compare as equal. The explicit curve values count only when neither key has an id.
const CmpRow kEcCmp[] = {{2027, 0x1}, {2030, 0x2}, {2045, 0x10200}, {2021, 0}, {2022, 0},
                         {2023, 0},   {2024, 0},   {2025, 0},       {2026, 0}};

int ec_compare(R_PKEY *key, R_PKEY *other, int flags)
{
    int r = 0;
    if (compare_prefix(key, other, &r))
        return r;
    return compare_rows(key, other, flags, kEcCmp, sizeof(kEcCmp) / sizeof(kEcCmp[0]));
}

// There are no rows for the generic type, so two different keys of this type answer 0. Only null
// and the type number can make a difference.
int any_compare(R_PKEY *key, R_PKEY *other, int)
{
    int r = 0;
    return compare_prefix(key, other, &r) ? r : 0;
}

// The callback gets the item number but not the group, and a view of the stored bytes. A number
// item shows up as null data with the number in the length. Any non-zero answer stops the walk and
// is returned as it is.
int generic_for_each(R_PKEY *key, int (*cb)(void *, int, const R_ITEM *), void *data)
{
    if (!key || !cb)
        return R_ERROR_NULL_ARG;
    for (int32_t i = 0; i < key->items->count; ++i) {
        const R_ITEM_RECORD *rec = key->items->items[i];
        const R_ITEM v = {static_cast<unsigned int>(rec->len), rec->data};
        const int st = cb(data, rec->sub_id, &v);
        if (st)
            return st;
    }
    return 0;
}

// Fills the table slot so that ri_pkey_new, ri_pkey_copy and ri_pkey_retype can call init without
// testing for null; no_cleanup does the same for the release paths.
int no_init(R_PKEY *)
{
    return 0;
}
int no_cleanup(R_PKEY *)
{
    return 0;
}

}  // namespace

extern "C" {

// The five tables list their slots in the same order: type, create, free, get, set, control, copy,
// compare, walk, init and cleanup. A type replaces the slots it needs and leaves the generic
// function in the others, and its replacements fall back to the generic ones for ids and commands
// they do not know.
const R_PKEY_METHOD r_pkey_method_any = {2,
                                         R_PKEY_TYPE_ANY,
                                         ri_pkey_new,
                                         ri_pkey_free,
                                         ri_pkey_get_info,
                                         ri_pkey_set_info,
                                         ri_pkey_ctrl,
                                         ri_pkey_copy,
                                         any_compare,
                                         generic_for_each,
                                         no_init,
                                         no_cleanup};
const R_PKEY_METHOD r_pkey_method_rsa = {2,           R_PKEY_TYPE_RSA,  ri_pkey_new,  ri_pkey_free,
                                         rsa_get,     rsa_set,          ri_pkey_ctrl, ri_pkey_copy,
                                         rsa_compare, generic_for_each, no_init,      no_cleanup};
const R_PKEY_METHOD r_pkey_method_dh = {2,       R_PKEY_TYPE_DH, ri_pkey_new, ri_pkey_free,     dh_get,  dh_set,
                                        dh_ctrl, ri_pkey_copy,   dh_compare,  generic_for_each, no_init, no_cleanup};
const R_PKEY_METHOD r_pkey_method_dsa = {2,           R_PKEY_TYPE_DSA,  ri_pkey_new,  ri_pkey_free,
                                         dsa_get,     dsa_set,          ri_pkey_ctrl, ri_pkey_copy,
                                         dsa_compare, generic_for_each, dsa_init,     no_cleanup};
// EC replaces more slots than the others, because a key may hold a pointer to its curve record
// that the generic copy and free do not handle.
const R_PKEY_METHOD r_pkey_method_ec = {2,       R_PKEY_TYPE_ECC, ri_pkey_new, ri_pkey_free,     ec_get,  ec_set,
                                        ec_ctrl, ec_copy,         ec_compare,  generic_for_each, ec_init, ec_cleanup};

// The bit is used as a search key for resources. Parameter types share the bit of their key type
// and so find the same resources; for an unknown type bits is left unwritten.
int ri_pkey_type_bits(int type, uint32_t *bits)
{
    switch (type) {
    case R_PKEY_TYPE_ANY: *bits = R_PKEY_BIT_ANY; return 0;
    case R_PKEY_TYPE_RSA: *bits = R_PKEY_BIT_RSA; return 0;
    case R_PKEY_TYPE_DH: *bits = R_PKEY_BIT_DH; return 0;
    case R_PKEY_TYPE_DSA:
    case R_PKEY_TYPE_DSAPARAMS: *bits = R_PKEY_BIT_DSA; return 0;
    case R_PKEY_TYPE_ECC:
    case R_PKEY_TYPE_ECCPARAMS: *bits = R_PKEY_BIT_EC; return 0;
    case 1010: *bits = R_PKEY_BIT_80; return 0;
    default: return R_ERROR_BAD_TYPE;
    }
}

// The error code comes back in place of a group, and callers test for exactly R_ERROR_BAD_VALUE,
// so no group number may ever equal it.
int ri_pkey_key_group(int type)
{
    switch (type) {
    case R_PKEY_TYPE_ANY: return R_PKEY_GROUP_ANY;
    case R_PKEY_TYPE_RSA: return R_PKEY_GROUP_RSA;
    case R_PKEY_TYPE_DH: return R_PKEY_GROUP_DH;
    case R_PKEY_TYPE_DSA:
    case R_PKEY_TYPE_DSAPARAMS: return R_PKEY_GROUP_DSA;
    case R_PKEY_TYPE_ECC:
    case R_PKEY_TYPE_ECCPARAMS: return R_PKEY_GROUP_EC;
    default: return R_ERROR_BAD_VALUE;
    }
}

// Unlike ri_pkey_key_group this cannot fail, and the two parameter types fall into the generic
// group here. Items written under this group must be read and removed under it too, so getter,
// setter and removal have to use the same function.
int ri_pkey_key_group_any(int type)
{
    switch (type) {
    case R_PKEY_TYPE_RSA: return R_PKEY_GROUP_RSA;
    case R_PKEY_TYPE_DH: return R_PKEY_GROUP_DH;
    case R_PKEY_TYPE_DSA: return R_PKEY_GROUP_DSA;
    case R_PKEY_TYPE_ECC: return R_PKEY_GROUP_EC;
    default: return R_PKEY_GROUP_ANY;
    }
}

const char *ri_pkey_type_name(int type)
{
    switch (type) {
    case R_PKEY_TYPE_RSA: return "RSA";
    case R_PKEY_TYPE_DH: return "DH";
    case R_PKEY_TYPE_DSA: return "DSA";
    case R_PKEY_TYPE_ECC: return "ECC";
    case R_PKEY_TYPE_DSAPARAMS: return "DSAPARAMS";
    case R_PKEY_TYPE_ECCPARAMS: return "ECCPARAMS";
    default: return "UNKNOWN";
    }
}

int ri_pkey_item_bits(const R_ITEM *item)
{
    R_ITEM v = *item;
    strip(&v);
    if (!v.len)
        return 0;
    int bits = static_cast<int>(v.len) * 8;
    // strip has removed leading zeros, so the top byte has a bit set and the loop ends. For 00 01
    // FF two bytes remain, giving 16, and the top byte 01 needs seven shifts, which leaves 9 bits.
    for (unsigned char top = v.data[0]; !(top & 0x80); top <<= 1)
        --bits;
    return bits;
}

int ri_pkey_get_number(R_PKEY *key, int group, int id, int32_t *out)
{
    R_ITEM_RECORD *rec = nullptr;
    const int st = r_item_list_find(key->items, group, id, nullptr, &rec, 0);
    if (!st)
        *out = rec->len;
    return st;
}

// The output is a view of the list's own bytes. On failure it is left as it was, which is why
// callers set it to empty first.
int ri_pkey_get_bytes(R_PKEY *key, int group, int id, R_ITEM *out)
{
    R_ITEM_RECORD *rec = nullptr;
    const int st = r_item_list_find(key->items, group, id, nullptr, &rec, 0);
    if (st)
        return st;
    out->data = rec->data;
    out->len = static_cast<unsigned int>(rec->len);
    return 0;
}

// The resource item decides the type of the key, since its implementation is the method table. out
// is written only once the key is complete.
int ri_pkey_new(R_PKEY_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, int, R_PKEY **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = R_RES_ITEM_get_impl(item, &impl);
    if (st)
        return st;
    R_LOCK_SET *locks = nullptr;
    st = R_PKEY_CTX_get_info(ctx, R_PKEY_CTX_INFO_ID_LOCKS, &locks);
    if (st)
        return st;
    R_PKEY *key = nullptr;
    st = R_MEM_zalloc(mem, sizeof(R_PKEY), reinterpret_cast<void **>(&key));
    if (st)
        return st;
    key->method = static_cast<const R_PKEY_METHOD *>(impl);
    key->mem = mem;
    key->locks = locks;
    // The creator holds this one reference. It is set before anything that can fail, so the error
    // path below can use ri_pkey_free and have the count reach zero.
    key->refs = 1;
    ri_pkey_ctx_add_ref(ctx);
    key->ctx = ctx;
    key->items = r_item_list_new(mem);
    // The list must exist before init runs, because init may add items to it.
    st = key->items ? key->method->init(key) : R_ERROR_ALLOC_FAILURE;
    if (st) {
        ri_pkey_free(key);
        return st;
    }
    *out = key;
    return 0;
}

int ri_pkey_free(R_PKEY *key)
{
    if (!key)
        return 0;
    // r_lock_add gives back the new count, so only the caller that brings it to zero goes on to
    // tear the key down.
    if (r_lock_add(key->locks, R_LOCK_OBJ_REFS, &key->refs, -1) != 0)
        return 0;
    // Cleanup removes items and so needs the list, which must not be freed yet. The list is null
    // when creation failed while making it.
    if (key->items)
        key->method->cleanup(key);
    R_PKEY_CTX *ctx = key->ctx;
    R_PKEY_CTX_delete(&ctx);
    release_attached(key);
    r_item_list_free(key->items);
    // A copied key shares the extra data of its source and must not free it. The flag tells the
    // two cases apart.
    if (key->ext && !(key->flags & R_PKEY_FLAG_SHARED_EXT))
        R_MEM_free(key->mem, key->ext);
    R_MEM_free(key->mem, key);
    return 0;
}

// The type-specific readers end here for ids they do not handle. The id fixes the type that out
// must point to, and pointers handed out, such as the context or the item list, gain no reference.
int ri_pkey_get_info(R_PKEY *key, int id, void *out, int)
{
    if (!key || !out)
        return R_ERROR_NULL_ARG;
    const int group = ri_pkey_key_group(key->method->type);
    if (group == R_ERROR_BAD_VALUE)
        return group;
    switch (id) {
    case R_PKEY_INFO_ID_PKEY_CTX: *static_cast<R_PKEY_CTX **>(out) = key->ctx; return 0;
    case R_PKEY_INFO_ID_ITEMS: *static_cast<R_ITEM_LIST **>(out) = key->items; return 0;
    case R_PKEY_INFO_ID_FLAGS: *static_cast<int32_t *>(out) = static_cast<int32_t>(key->flags); return 0;
    case R_PKEY_INFO_ID_EXT_DATA: *static_cast<void **>(out) = key->ext; return 0;
    case R_PKEY_INFO_ID_PBE_SETTINGS: return ri_pkey_encset_get(key, static_cast<R_PKEY_ENC_SETTINGS *>(out));
    case R_PKEY_INFO_ID_REFS:
        *static_cast<int32_t *>(out) = r_lock_add(key->locks, R_LOCK_OBJ_REFS, &key->refs, 0);
        return 0;
    case R_PKEY_INFO_ID_TYPE: *static_cast<int32_t *>(out) = key->method->type; return 0;
    case R_PKEY_INFO_ID_MEM: *static_cast<R_MEM **>(out) = key->mem; return 0;
    case R_PKEY_INFO_ID_PROVIDER:
    case 2040:
    case 2041: return get_field(key, ri_pkey_key_group_any(key->method->type), FieldRow{id, id, COPY}, out);
    case R_PKEY_INFO_ID_RES_FILTER:
    case 2043: return get_field(key, R_PKEY_GROUP_ANY, FieldRow{id, id, REF}, out);
    case R_PKEY_INFO_ID_NAMED_PARAMS:
    case R_PKEY_INFO_ID_DIGEST: return get_field(key, group, FieldRow{id, id, NUM}, out);
    case R_PKEY_INFO_ID_FORMAT: return get_field(key, R_PKEY_GROUP_ANY, FieldRow{id, id, NUM}, out);
    case R_PKEY_INFO_ID_PBE_ENCRYPTED: {
        R_ITEM_RECORD *rec = nullptr;
        // Whether the key counts as encrypted is derived from the presence of item 53. The answer
        // is a length of 1 without data, following the convention for numbers.
        if (r_item_list_find(key->items, R_PKEY_GROUP_ENC, 53, nullptr, &rec, 0))
            return R_ERROR_NOT_FOUND;
        *static_cast<R_ITEM *>(out) = R_ITEM{1, nullptr};
        return 0;
    }
    case R_PKEY_INFO_ID_ATTACHED: *static_cast<void **>(out) = key->attached; return 0;
    default: break;
    }
    if (const FieldRow *r = find_row(kEncRows, sizeof(kEncRows) / sizeof(kEncRows[0]), id))
        return get_field(key, R_PKEY_GROUP_ENC, *r, out);
    if (const FieldRow *r = find_row(kEnc2Rows, sizeof(kEnc2Rows) / sizeof(kEnc2Rows[0]), id))
        return get_field(key, R_PKEY_GROUP_ENC2, *r, out);
    // Numbers stored in this id range come back through the same R_ITEM, with null data and the
    // number as the length, just as they were passed to ri_pkey_set_info.
    if (id >= 0x4700 && id <= 0x480F)
        return get_field(key, R_PKEY_GROUP_EXT, FieldRow{id, id, SECRET}, out);
    return R_ERROR_NOT_SUPPORTED;
}

int ri_pkey_set_info(R_PKEY *key, int id, const void *in)
{
    if (!key || !in)
        return R_ERROR_NULL_ARG;
    const int group = ri_pkey_key_group(key->method->type);
    if (group == R_ERROR_BAD_VALUE)
        return group;
    switch (id) {
    case R_PKEY_INFO_ID_PBE_SETTINGS: return ri_pkey_encset_set(key, static_cast<const R_PKEY_ENC_SETTINGS *>(in));
    case R_PKEY_INFO_ID_PROVIDER: {
        /* Resource searches for this key prefer the provider named here. */
        const int st = add_bytes(key, ri_pkey_key_group_any(key->method->type), id, in, COPY);
        return st ? st
                  : r_item_list_add(key->items, R_PKEY_GROUP_ANY, R_PKEY_INFO_ID_RES_FILTER, 0,
                                    &r_res_filter_pkey_provider, 0, kRef);
    }
    case 2040:
    case 2041: return add_bytes(key, ri_pkey_key_group_any(key->method->type), id, in, COPY);
    case R_PKEY_INFO_ID_RES_FILTER:
    // The pointer passed in is the value itself and is not copied, so what it points to must live
    // as long as the item.
    case 2043: return r_item_list_add(key->items, R_PKEY_GROUP_ANY, id, 0, in, 0, kRef);
    case R_PKEY_INFO_ID_NAMED_PARAMS: return named_params_load(key, *static_cast<const int32_t *>(in), false);
    case R_PKEY_INFO_ID_FORMAT: return add_number(key, R_PKEY_GROUP_ANY, id, *static_cast<const int32_t *>(in));
    case R_PKEY_INFO_ID_STRENGTH:
    case R_PKEY_INFO_ID_DIGEST: return add_number(key, group, id, *static_cast<const int32_t *>(in));
    // Accepted without effect, because the getter works this out from item 53.
    case R_PKEY_INFO_ID_PBE_ENCRYPTED: return 0;
    case R_PKEY_INFO_ID_ATTACHED: {
        void *obj = const_cast<void *>(in);
        using Ref = int (*)(void *, int, int, void *);
        R_OBJ_SLOT fn = r_obj_slot(obj, R_OBJ_ATTACHED_SLOT_CTRL);
        // The new object has to agree through its control slot before the old one is let go, so a
        // refusal leaves the present attachment as it was.
        if (!fn || reinterpret_cast<Ref>(fn)(obj, 1, 0, nullptr) != 0)
            return R_ERROR_NOT_SUPPORTED;
        release_attached(key);
        key->attached = obj;
        return 0;
    }
    case R_PKEY_INFO_ID_REMOVE: {
        const int st =
            r_item_list_remove(key->items, ri_pkey_key_group_any(key->method->type), *static_cast<const int32_t *>(in));
        return st == R_ERROR_NOT_FOUND ? 0 : st;
    }
    default: break;
    }
    if (const FieldRow *r = find_row(kEncRows, sizeof(kEncRows) / sizeof(kEncRows[0]), id))
        return set_field(key, R_PKEY_GROUP_ENC, *r, in);
    if (const FieldRow *r = find_row(kEnc2Rows, sizeof(kEnc2Rows) / sizeof(kEnc2Rows[0]), id))
        return set_field(key, R_PKEY_GROUP_ENC2, *r, in);
    if (id >= 0x4700 && id <= 0x480F) {
        /* A number travels as a length without data. */
        const R_ITEM *v = static_cast<const R_ITEM *>(in);
        // Item lengths are signed 32-bit numbers, so a larger value would turn negative in the
        // cast below.
        if (!v->data && v->len > INT32_MAX)
            return R_ERROR_BAD_LENGTH;
        // Null data with length 7 stores the number 7, and with length 0 the number 0. An empty
        // byte string therefore needs a pointer that is not null.
        if (!v->data)
            return add_number(key, R_PKEY_GROUP_EXT, id, static_cast<int32_t>(v->len));
        return add_bytes(key, R_PKEY_GROUP_EXT, id, in, SECRET);
    }
    return R_ERROR_NOT_SUPPORTED;
}

int ri_pkey_ctrl(R_PKEY *key, int cmd, int, void *)
{
    if (!key)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    // Each reference taken here has to be given back by one call of ri_pkey_free.
    case R_PKEY_CTRL_ADD_REF: r_lock_add(key->locks, R_LOCK_OBJ_REFS, &key->refs, 1); return 0;
    case R_PKEY_CTRL_DROP_ATTACH: release_attached(key); return 0;
    case R_PKEY_CTRL_DROP_ENC: {
        // These are item numbers and not information ids. Taking out item 53 also makes
        // R_PKEY_INFO_ID_PBE_ENCRYPTED answer R_ERROR_NOT_FOUND from then on. Removal results are
        // ignored, as most keys hold only some of the items.
        static const int32_t enc[] = {54, 31, 49, 53, 56, 1, 2, 3};
        for (int32_t id : enc)
            r_item_list_remove(key->items, R_PKEY_GROUP_ENC, id);
        for (int32_t id : {50, 66, 67})
            r_item_list_remove(key->items, R_PKEY_GROUP_ENC2, id);
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Rebuilds dst in place as a copy of src. dst keeps its own reference count, locks and memory,
// since others may hold it, and everything else is released first. The two must be different keys,
// because the items of dst are gone before those of src are read. After a failure the old contents
// of dst are lost.
int ri_pkey_copy(R_PKEY *src, R_PKEY *dst, int flags)
{
    if (!src || !dst)
        return R_ERROR_NULL_ARG;
    const int32_t refs = dst->refs;
    R_LOCK_SET *locks = dst->locks;
    R_MEM *mem = dst->mem;
    // Has to run while dst still has its old method table and item list, since both are replaced
    // below.
    dst->method->cleanup(dst);
    r_item_list_free(dst->items);
    release_attached(dst);
    if (dst->ext && !(dst->flags & R_PKEY_FLAG_SHARED_EXT))
        R_MEM_free(mem, dst->ext);
    R_PKEY_CTX *old_ctx = dst->ctx;
    std::memset(dst, 0, sizeof(*dst));
    // The new context gains its reference before the old one loses its own. If both keys use the
    // same context, its count cannot drop to zero in between.
    ri_pkey_ctx_add_ref(src->ctx);
    R_PKEY_CTX_delete(&old_ctx);
    dst->method = src->method;
    dst->ctx = src->ctx;
    dst->refs = refs;
    dst->locks = locks;
    dst->mem = mem;
    /* Attached objects are duplicated through their slot 3. */
    if (src->attached) {
        using Dup = int (*)(void *, void **);
        // An object without this slot is not carried over, and the copy then has no attachment.
        R_OBJ_SLOT fn = r_obj_slot(src->attached, R_OBJ_ATTACHED_SLOT_DUP);
        if (fn)
            reinterpret_cast<Dup>(fn)(src->attached, &dst->attached);
    }
    (void)flags; /* item data is copied item by item; secret items keep their wiping */
    dst->items = r_item_list_merge(nullptr, src->items, mem, 0);
    if (!dst->items)
        return R_ERROR_ALLOC_FAILURE;
    // Runs on the merged list, so the items that init sets replace the ones copied from src.
    const int st = dst->method->init(dst);
    if (st)
        return st;
    // Only these flag bits describe the key in a way that holds for the copy. The shared flag is
    // added because ext is taken over as a pointer, which leaves the source key as its owner; the
    // data must outlive its use through the copy.
    dst->flags = (src->flags & (0x10u | 0x20u | 0xFFFF0000u)) | R_PKEY_FLAG_SHARED_EXT;
    dst->ext = src->ext;
    return 0;
}

// Returns an order and not a status. Without a key, or without a compare slot, only null and the
// type number are looked at, so other may also be null.
int ri_pkey_compare(R_PKEY *key, R_PKEY *other, int flags)
{
    if (key && key->method && key->method->compare)
        return key->method->compare(key, other, flags);
    int r = 0;
    return compare_prefix(key, other, &r) ? r : 0;
}

/* Through the public key match of the key's type, found like its other
 * codecs: a type without one cannot be matched. */
int r_pkey_compare(R_PKEY *key, R_PKEY *other, int *out)
{
    if (!key || !other || !out)
        return R_ERROR_NULL_ARG;
    // Returns a status and leaves the verdict in out to the matcher, unlike ri_pkey_compare. The
    // exact types must agree, so a DSA key and DSA parameters are not matched although they share
    // a search bit.
    const int type = R_PKEY_get_type(key);
    if (type != R_PKEY_get_type(other))
        return R_ERROR_BAD_DATA;
    uint32_t type_bit = 0;
    if (ri_pkey_type_bits(type, &type_bit))
        return R_ERROR_NOT_SUPPORTED;
    const void *impl = nullptr;
    const int st =
        ri_pkey_find_codec_filtered(key, R_PKEY_RES_COMPARE, R_PKEY_CODEC_TRADITIONAL | type_bit, &impl, nullptr);
    if (st == R_ERROR_NOT_FOUND)
        return R_ERROR_NOT_SUPPORTED;
    if (st)
        return st;
    const R_PKEY_MATCHER *matcher = static_cast<const R_PKEY_MATCHER *>(impl);
    return matcher->compare ? matcher->compare(key, other, out) : R_ERROR_NOT_SUPPORTED;
}

// Records the strength and the id of a DH group without loading its rows, for a key whose values
// are already in place. named_params_load would replace those values with references into the
// resource.
int ri_pkey_note_named_params(R_PKEY *key, int id)
{
    if (!key || key->method->type != R_PKEY_TYPE_DH)
        return R_ERROR_BAD_TYPE;
    const R_RES_ITEM *item = nullptr;
    int32_t strength = 0;
    int st = ri_pkey_ctx_find_item(key->ctx, R_PKEY_RES_DH_GROUPS, id, 0, &item);
    if (!st)
        st = r_res_item_ctrl(item, R_NAMED_PARAMS_CMD_STRENGTH, &strength);
    if (!st)
        st = add_number(key, R_PKEY_GROUP_ANY, R_PKEY_INFO_ID_STRENGTH, strength);
    return st ? st : add_number(key, R_PKEY_GROUP_DH, R_PKEY_INFO_ID_NAMED_PARAMS, id);
}

/* Moves the candidates of the provider the key names (information 2039)
 * before the others, keeping the order within each group. */
int ri_res_filter_pkey_provider_fn(const R_RES_FILTER *, const R_RES_REQUEST *, void *filter_data, const void *,
                                   R_RES_CAND_LIST *list)
{
    R_PKEY *key = static_cast<R_PKEY *>(filter_data);
    if (!key || !list)
        return 0;
    R_ITEM id = {0, nullptr};
    // Read through the method table, so the name is found in the group in which ri_pkey_set_info
    // stored it for this key type. A key that names no provider leaves the candidates in their
    // order.
    const int st = key->method->get_info(key, R_PKEY_INFO_ID_PROVIDER, &id, 0);
    if (st == R_ERROR_NOT_FOUND)
        return 0;
    if (st)
        return st;
    r_res_cand_prefer_provider(list, id.data, id.len);
    return 0;
}

// ri_pkey_set_info stores the address of this object in keys by reference, so it has to exist for
// the whole run of the program.
const R_RES_FILTER r_res_filter_pkey_provider = {1, "R_RES_FILTER_pkey_provider", ri_res_filter_pkey_provider_fn,
                                                 nullptr};

int R_PKEY_cmp(R_PKEY *key, R_PKEY *other, int parts)
{
    return ri_pkey_compare(key, other, parts);
}

int R_PKEY_delete(R_PKEY **key)
{
    if (!key)
        return R_ERROR_NULL_ARG;
    R_PKEY_free(*key);
    *key = nullptr;
    return 0;
}

// Gives a generic key its real type while keeping its items and references. A key that already
// fits is left alone, and a parameter type is satisfied by the full key type. A key of any other
// type is refused, since its items belong to a different group.
int ri_pkey_retype(R_PKEY_CTX *ctx, R_PKEY *key, int type)
{
    if (!key)
        return R_ERROR_NULL_ARG;
    const int have = key->method->type;
    if (have == type || (type == R_PKEY_TYPE_DSAPARAMS && have == R_PKEY_TYPE_DSA) ||
        (type == R_PKEY_TYPE_ECCPARAMS && have == R_PKEY_TYPE_ECC))
        return 0;
    if (have != R_PKEY_TYPE_ANY)
        return R_ERROR_NOT_SUPPORTED;
    uint32_t bits = 0;
    int st = ri_pkey_type_bits(type, &bits);
    const R_RES_ITEM *item = nullptr;
    if (!st)
        st = ri_pkey_ctx_find_item(ctx ? ctx : key->ctx, R_PKEY_RES_TYPE, R_PKEY_RES_KEY, bits, &item);
    const void *impl = nullptr;
    if (!st)
        st = R_RES_ITEM_get_impl(item, &impl);
    if (st)
        return st;
    if (!impl)
        return R_ERROR_NOT_SUPPORTED;
    key->method = static_cast<const R_PKEY_METHOD *>(impl);
    if (ctx && ctx != key->ctx) {
        // The new context is referenced before the old one is released, and the key points to the
        // new one by the time the old one may disappear.
        ri_pkey_ctx_add_ref(ctx);
        R_PKEY_CTX *old = key->ctx;
        key->ctx = ctx;
        R_PKEY_CTX_delete(&old);
    }
    return key->method->init(key);
}

}  // extern "C"
