/*
 * The algorithm parameter object, resource (606, 80): class, algorithm and
 * bound parameter handler; AlgorithmIdentifier decoding and encoding; the
 * pass-through rows; loading from and storing into operation objects.
 */
#include "crypto_kernel/r_ck_seam.h"
#include "source/common/crypto/r_alg_params_int.h"

#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_ber.h"

#include <cstring>
#include "source/common/oid/r_oid_int.h"

extern "C" {
// Turns a DER AlgorithmIdentifier into a reference-counted object and back, leaving the
// algorithm-specific parameters to a handler chosen by algorithm number. The public calls at the
// end dispatch through the method table declared here. Setting an algorithm id, loading from an
// operation and decoding DER each go through ri_cr_bind_handler, which must succeed before the
// object can be encoded afresh or stored into an operation. One item list per object holds both
// its values and a cached copy of its encoding; rebinding, changing the NULL flag or setting a
// handler value drops that copy, so the next DER request builds a new one.
struct R_ALG_PARAMS_METHOD {
    uint32_t version;
    int (*new_obj)(const R_RES_ITEM *item, R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids,
                   R_ALG_PARAMS **out);
    int (*free_obj)(R_ALG_PARAMS *obj);
    int (*get_info)(R_ALG_PARAMS *obj, int id, void *out);
    int (*set_info)(R_ALG_PARAMS *obj, int id, int flags, const void *value);
    int (*ctrl)(R_ALG_PARAMS *obj, int cmd, int arg, void *ptr);
    // A null map makes the bind step ask the context for its own map. On success consumed receives
    // the size of the whole outer SEQUENCE, header included.
    int (*decode)(R_ALG_PARAMS *obj, const R_ALG_HANDLER_MAP *map, int flags, unsigned int len,
                  const unsigned char *der, unsigned int *consumed);
    // Meant to be called twice: a null buf yields the needed size in len, then a buffer of that
    // size receives the bytes.
    int (*encode)(R_ALG_PARAMS *obj, int flags, unsigned int size, unsigned char *buf, unsigned int *len);
};
}

namespace {

// Reports a missing context or an empty method slot as an error code, so callers need no null
// checks of their own.
int cctx_get(R_CR_CTX *c, int id, void *out)
{
    if (!c || !c->method || !c->method->get_info)
        return R_ERROR_NOT_SUPPORTED;
    return c->method->get_info(c, id, out);
}
int cctx_ctrl(R_CR_CTX *c, int cmd, int flag, void *arg)
{
    if (!c || !c->method || !c->method->ctrl)
        return R_ERROR_NOT_SUPPORTED;
    return c->method->ctrl(c, cmd, flag, arg);
}

/* ---- pass-through rows ---- */
constexpr int kPassIds[3] = {R_ALG_PARAMS_INFO_PASS_1, R_ALG_PARAMS_INFO_PASS_2, R_ALG_PARAMS_INFO_PASS_3};
// Pass-through ids are kept in the object's own item list and bypass the handler, so they can be
// read and set even when no handler is bound.
bool is_pass(int id)
{
    return id == kPassIds[0] || id == kPassIds[1] || id == kPassIds[2];
}

// Copies the pass-through values from an operation into the object. Passing flags 0 makes
// r_ap_set_bytes copy the bytes, so the object does not depend on the operation's storage
// afterwards. The first real error stops the loop and leaves the earlier rows already copied.
int rows_from_op(R_ALG_PARAMS *obj, R_CR *op)
{
    for (int id : kPassIds) {
        R_ITEM v = {0, nullptr};
        int st = R_CR_get_info(op, id, &v);
        if (st == R_ERROR_NOT_FOUND)
            continue; /* row flag 1: a missing value is no error */
        if (!st)
            st = r_ap_set_bytes(obj, id, &v, 0);
        if (st)
            return st;
    }
    return 0;
}

// Mirror of rows_from_op: rows the object does not hold are skipped, so the operation's own
// setting for them is not touched.
int rows_to_op(R_ALG_PARAMS *obj, R_CR *op)
{
    for (int id : kPassIds) {
        R_ITEM v = {0, nullptr};
        int st = r_ap_get(obj, id, &v);
        if (st == R_ERROR_NOT_FOUND)
            continue;
        if (!st)
            st = R_CR_set_info(op, id, &v);
        if (st)
            return st;
    }
    return 0;
}

// Maps an algorithm number to a handler subtype, with the first matching pair deciding. An
// explicit pair with subtype 0 blocks the default: with the pair (5, 0) and default 7, algorithm 5
// is not found while algorithm 6 gets 7. On a miss through the default path subtype is left
// unwritten.
int handler_map_find(const R_ALG_HANDLER_MAP *map, int32_t alg, int32_t *subtype)
{
    for (int32_t i = 0; i < map->count; ++i)
        if (map->pairs[i].alg_id == alg) {
            /* subtype 0: the algorithm's parameters are not offered */
            *subtype = map->pairs[i].subtype;
            return *subtype ? 0 : R_ERROR_NOT_FOUND;
        }
    if (map->default_subtype == 0)
        return R_ERROR_NOT_FOUND;
    *subtype = map->default_subtype;
    return 0;
}

// The handler's detach hook runs while handler_data is still set, so it can reach its state; both
// pointers are cleared afterwards, which makes a second call do nothing.
void detach(R_ALG_PARAMS *obj)
{
    if (obj->handler) {
        if (obj->handler->detach)
            obj->handler->detach(obj);
        obj->handler = nullptr;
        obj->handler_data = nullptr;
    }
}

// Replaces the object's handler with the one for obj->alg_id, so alg_id must be set first. The old
// handler and the cached encoding go before the lookup starts, hence a failed lookup leaves the
// object unbound rather than tied to the previous algorithm. The status reason tells the failures
// apart: 4 for no map, 2 for an algorithm the map does not offer, 3 for a handler resource that
// cannot be obtained.
int ri_cr_bind_handler(R_ALG_PARAMS *obj, const R_ALG_HANDLER_MAP *map)
{
    r_ap_drop_cache(obj);
    detach(obj);
    if (!map) {
        // The context writes its map for this class through &map. Success with a null map counts
        // as not found, because handler_map_find dereferences the pointer.
        const int st = cctx_ctrl(obj->cctx, R_CR_CTX_CTRL_HANDLER_MAP, obj->cr_class, &map);
        if (st == R_ERROR_NOT_FOUND || (st == 0 && !map)) {
            ri_cr_add_status(obj, 6, 4);
            return R_ERROR_NOT_FOUND;
        }
        if (st)
            return st;
    }
    int32_t subtype = 0;
    if (handler_map_find(map, obj->alg_id, &subtype)) {
        ri_cr_add_status(obj, 6, 2);
        return R_ERROR_NOT_FOUND;
    }
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(obj->cctx, obj->mem, R_ALG_PARAMS_RES_TYPE, subtype, 0, nullptr, 0, nullptr, &item);
    const void *table = nullptr;
    if (!st)
        st = R_RES_ITEM_get_impl(item, &table);
    // An item without an implementation table is turned into an error here, since h is
    // dereferenced right below.
    if (!st && !table)
        st = R_ERROR_NOT_SUPPORTED;
    if (st) {
        ri_cr_add_status(obj, 6, 3);
        return st;
    }
    const auto *h = static_cast<const R_ALG_PARAMS_HANDLER *>(table);
    // The attach hook runs before obj->handler is set. If it fails, the object stays unbound and
    // detach will not be called for that attempt.
    if (h->attach && (st = h->attach(obj, item)) != 0)
        return st;
    obj->handler = h;
    // The decoder has already set oid from the encoded bytes, so the search by number is for
    // callers that cleared it, namely setting the algorithm id and loading from an operation.
    if (!obj->oid)
        return r_item_list_find_id(obj->oids, obj->alg_id, &obj->oid);
    return 0;
}

// Gives null when the context cannot supply a lock set; that null is then passed on to r_lock_add.
R_LOCK_SET *lock_set(R_ALG_PARAMS *obj)
{
    R_LOCK_SET *set = nullptr;
    return cctx_get(obj->cctx, R_CR_CTX_INFO_LOCK_SET, &set) == 0 ? set : nullptr;
}

}  // namespace

extern "C" {

/* ---- values and status ---- */

int r_ap_set_bytes(R_ALG_PARAMS *obj, int id, const R_ITEM *value, int flags)
{
    // Null data is accepted with length 0 only; a null pointer with a non-zero length is refused
    // before the list sees it.
    if (!value)
        return R_ERROR_NULL_ARG;
    if (!value->data && value->len)
        return R_ERROR_NULL_ARG;
    // With the REF flag the list keeps the caller's pointer, so the caller's bytes must outlive
    // the entry. Without it the list takes a copy.
    const int copy = (flags & R_ALG_PARAMS_FLAG_REF) ? 0 : R_ITEM_COPY;
    /* A zero-length value keeps a non-null data pointer so that it reads
     * back as bytes, not as a bare number. */
    static const unsigned char kEmpty[1] = {0};
    const unsigned char *data = value->len ? value->data : kEmpty;
    // The empty placeholder is static, so it is stored by reference and needs no copy.
    // R_ITEM_REPLACE keeps one entry per id.
    return r_item_list_add(&obj->items, R_AP_GROUP_VALUES, id, 0, data, static_cast<int>(value->len),
                           (value->len ? copy : 0) | R_ITEM_REPLACE);
}

// A number is stored in the length field with a null data pointer. Reading it through r_ap_get
// therefore gives data null and len equal to the value.
int r_ap_set_num(R_ALG_PARAMS *obj, int id, int value)
{
    return r_item_list_add(&obj->items, R_AP_GROUP_VALUES, id, 0, nullptr, value, R_ITEM_REPLACE);
}

// Hands out a view of the stored entry, not a copy: the pointer belongs to the item list and must
// not be used after the entry is replaced or removed. On failure out is not written.
int r_ap_get(R_ALG_PARAMS *obj, int id, R_ITEM *out)
{
    R_ITEM_RECORD *it = nullptr;
    const int st = r_item_list_find(&obj->items, R_AP_GROUP_VALUES, id, nullptr, &it, 0);
    if (st)
        return st;
    out->data = it->data;
    out->len = static_cast<unsigned int>(it->len);
    return 0;
}

void r_ap_remove(R_ALG_PARAMS *obj, int id)
{
    r_item_list_remove(&obj->items, R_AP_GROUP_VALUES, id);
}

// Must be called after a change that alters the encoding, otherwise GET_DER would go on returning
// the old bytes. The cache is the single entry with id 1 in its group.
void r_ap_drop_cache(R_ALG_PARAMS *obj)
{
    r_item_list_remove(&obj->items, R_AP_GROUP_CACHE, 1);
}

// Best effort: the status list is created on first use, and a failure to allocate is swallowed so
// that the caller's own error code still gets through.
void ri_cr_add_status(R_ALG_PARAMS *obj, int func, int reason)
{
    if (!obj->status && r_status_list_new(obj->mem, &obj->status) != 0)
        return;
    R_STATUS *s = r_status_new(obj->mem, 46, func, reason, nullptr, 0);
    // An entry the list did not accept still belongs to this function and has to be freed here.
    if (s && r_status_list_add(obj->status, s) != 0)
        r_status_free(s);
}

// Records the reason and returns the error code in one step, so a decoder can end with a single
// return statement.
int ri_cr_bad_decode(R_ALG_PARAMS *obj, int reason)
{
    ri_cr_add_status(obj, 8, reason);
    return R_ERROR_BAD_DATA;
}

int r_ap_der_take(R_ITEM *cursor, uint32_t tag, R_ITEM *out)
{
    return r_ber_item_take(cursor, tag, out);
}

// Returns the header's size. A null out is used by the encoder to measure the header without
// writing it.
unsigned int r_ap_der_header(unsigned char id, unsigned int len, unsigned char *out)
{
    return static_cast<unsigned int>(r_der::encode_header(id, id & r_der::kTagNumberBits, len, false, out));
}

// Writes the content bytes of a DER INTEGER, without tag or length, and returns their count. The
// out buffer needs room for up to 5 bytes.
unsigned int r_ap_der_uint(uint32_t value, unsigned char *out)
{
    // Four value bytes plus one sign byte is the longest case: 0xFFFFFFFF becomes 00 FF FF FF FF.
    unsigned char tmp[5];
    unsigned int n = 0;
    // The bytes are collected lowest first. A do loop is needed so that value 0 still yields one
    // byte.
    do {
        tmp[n++] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    } while (value);
    // DER integers are signed, so a set top bit would read as negative. 128 gives 80 and gains a
    // zero byte, ending as 00 80, while 127 stays 7F.
    if (tmp[n - 1] & 0x80)
        tmp[n++] = 0;
    for (unsigned int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

int r_ap_der_read_uint(const R_ITEM *c, uint32_t *out)
{
    if (!c || c->len > 5 || !r_der::non_negative_integer(c->data, c->len))
        return R_ERROR_BAD_DATA;
    // Five bytes fit into 32 bits only if the first is the zero sign byte: 00 FF FF FF FF is
    // accepted, 01 00 00 00 00 is refused. Without this the shift below would silently lose the
    // top byte.
    if (c->len == 5 && c->data[0] != 0)
        return R_ERROR_BAD_DATA;
    uint32_t v = 0;
    for (unsigned int i = 0; i < c->len; ++i)
        v = (v << 8) | c->data[i];
    *out = v;
    return 0;
}

/* ---- object slots ---- */

static int ri_cr_new(const R_RES_ITEM *item, R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids,
                     R_ALG_PARAMS **out);
static int ri_cr_free(R_ALG_PARAMS *obj);
static int ri_cr_get_info(R_ALG_PARAMS *obj, int id, void *out);
static int ri_cr_set_info(R_ALG_PARAMS *obj, int id, int flags, const void *value);
static int ri_cr_ctrl(R_ALG_PARAMS *obj, int cmd, int arg, void *ptr);
static int ri_cr_alg_id_decode(R_ALG_PARAMS *obj, const R_ALG_HANDLER_MAP *map, int flags, unsigned int len,
                               const unsigned char *der, unsigned int *consumed);
static int ri_cr_alg_id_encode(R_ALG_PARAMS *obj, int flags, unsigned int size, unsigned char *buf, unsigned int *len);

static const R_ALG_PARAMS_METHOD kMethod = {
    1, ri_cr_new, ri_cr_free, ri_cr_get_info, ri_cr_set_info, ri_cr_ctrl, ri_cr_alg_id_decode, ri_cr_alg_id_encode};

static int ri_cr_new(const R_RES_ITEM *item, R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids,
                     R_ALG_PARAMS **out)
{
    // A null item is allowed and selects the built-in method table; ctx and out are required.
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    // The allocator must be settled before the first allocation, because the object remembers it
    // and is later freed with it.
    if (!mem && (st = cctx_get(ctx, R_CR_CTX_INFO_MEM, &mem)) != 0)
        return st;
    void *p = nullptr;
    if ((st = R_MEM_zalloc(mem, sizeof(R_ALG_PARAMS), &p)) != 0)
        return st;
    auto *obj = static_cast<R_ALG_PARAMS *>(p);
    const void *table = nullptr;
    // Later calls on the object go through this table, so an item with its own implementation
    // replaces the whole set of slots.
    obj->method = (item && R_RES_ITEM_get_impl(item, &table) == 0 && table)
                      ? static_cast<const R_ALG_PARAMS_METHOD *>(table)
                      : &kMethod;
    obj->mem = mem;
    obj->refs = 1;
    obj->oids = oids;
    obj->cr_class = cr_class;
    st = r_item_list_init(&obj->items, mem);
    // The object holds its own reference on the context, released in ri_cr_free.
    if (!st)
        st = cctx_ctrl(ctx, R_CR_CTX_CTRL_ADD_REF, 0, nullptr);
    if (st) {
        // Undone by hand, since obj->cctx is not set yet and no context reference was gained that
        // would need releasing.
        r_item_list_free(&obj->items);
        R_MEM_free(mem, obj);
        return st;
    }
    obj->cctx = ctx;
    *out = obj;
    return 0;
}

static int ri_cr_free(R_ALG_PARAMS *obj)
{
    if (!obj)
        return 0;
    // The result is taken as the count that remains, so teardown goes on when it reaches zero. The
    // lock set comes from the context, which is why the context is released later.
    if (r_lock_add(lock_set(obj), 1, &obj->refs, -1) > 0)
        return 0;
    // The handler goes first, while context, item list and allocator are still usable by its
    // detach hook. The object's own memory goes last because obj->mem is read from it.
    detach(obj);
    if (obj->cctx && obj->cctx->method && obj->cctx->method->free)
        obj->cctx->method->free(obj->cctx);
    r_item_list_free(&obj->items);
    r_status_list_free(obj->status);
    R_MEM_free(obj->mem, obj);
    return 0;
}

// Common ids are answered from the object's fields, pass-through ids from the item list, and the
// rest by the bound handler. The type behind out depends on id: int, entry pointer, list pointer
// or R_ITEM. The pointers handed out are not copies, so the caller must not free them.
static int ri_cr_get_info(R_ALG_PARAMS *obj, int id, void *out)
{
    if (!obj || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_ALG_PARAMS_INFO_CLASS: *static_cast<int *>(out) = obj->cr_class; return 0;
    case R_ALG_PARAMS_INFO_ALG_ID: *static_cast<int *>(out) = obj->alg_id; return 0;
    case R_ALG_PARAMS_INFO_OID: *static_cast<const R_OID_ENTRY **>(out) = obj->oid; return 0;
    case R_ALG_PARAMS_INFO_STATUS_LIST: *static_cast<R_STATUS_LIST **>(out) = obj->status; return 0;
    case R_ALG_PARAMS_INFO_NULL_PARAMS: *static_cast<int *>(out) = (obj->flags & R_ALG_PARAMS_F_NULL) ? 1 : 0; return 0;
    default:
        if (is_pass(id))
            return r_ap_get(obj, id, static_cast<R_ITEM *>(out));
        if (!obj->handler || !obj->handler->get)
            return R_ERROR_NOT_SUPPORTED;
        return obj->handler->get(obj, id, 0, out);
    }
}

static int ri_cr_set_info(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    // Each call starts with a clean status list, so entries found afterwards stem from this call.
    r_status_list_clear(obj->status);
    switch (id) {
    case R_ALG_PARAMS_INFO_ALG_ID:
        if (!value)
            return R_ERROR_NULL_ARG;
        std::memcpy(&obj->alg_id, value, sizeof(int32_t));
        // The old entry belongs to the previous algorithm; clearing it makes the bind step look up
        // the one for the new id.
        obj->oid = nullptr;
        return ri_cr_bind_handler(obj, nullptr);
    case R_ALG_PARAMS_INFO_NULL_PARAMS: {
        if (!value)
            return R_ERROR_NULL_ARG;
        int v;
        std::memcpy(&v, value, sizeof v);
        // A change of this flag makes a cached encoding out of date, hence the drop that follows.
        obj->flags = v ? (obj->flags | R_ALG_PARAMS_F_NULL) : (obj->flags & ~R_ALG_PARAMS_F_NULL);
        r_ap_drop_cache(obj);
        return 0;
    }
    // Stores the bytes as the cached encoding without parsing them: algorithm id, handler and
    // values stay as they are. GET_DER then returns exactly these bytes until the cache is
    // dropped.
    case R_ALG_PARAMS_INFO_DER: {
        const auto *v = static_cast<const R_ITEM *>(value);
        if (!v || (!v->data && v->len))
            return R_ERROR_NULL_ARG;
        return r_item_list_add(&obj->items, R_AP_GROUP_CACHE, 1, 0, v->data, static_cast<int>(v->len),
                               ((flags & R_ALG_PARAMS_FLAG_REF) ? 0 : R_ITEM_COPY) | R_ITEM_REPLACE);
    }
    default:
        if (is_pass(id)) {
            // A null value deletes the row, unlike an empty R_ITEM, which stores a zero-length
            // value.
            if (!value) {
                r_ap_remove(obj, id);
                return 0;
            }
            return r_ap_set_bytes(obj, id, static_cast<const R_ITEM *>(value), flags);
        }
        if (!obj->handler || !obj->handler->set)
            return R_ERROR_NOT_SUPPORTED;
        const int st = obj->handler->set(obj, id, flags, value);
        // The cache is kept if the handler refuses the value.
        if (!st)
            r_ap_drop_cache(obj);
        return st;
    }
}

static int ri_cr_ctrl(R_ALG_PARAMS *obj, int cmd, int arg, void *ptr)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    // Taking a reference leaves the status list alone, so another holder can still read the result
    // of an earlier call.
    if (cmd != R_ALG_PARAMS_CTRL_ADD_REF)
        r_status_list_clear(obj->status);
    switch (cmd) {
    case R_ALG_PARAMS_CTRL_ADD_REF: r_lock_add(lock_set(obj), 1, &obj->refs, 1); return 0;
    // Takes over the algorithm and its parameters from an operation. Binding comes first because
    // the handler's control hook reads the rest; the common rows are in place by the time it runs.
    case R_ALG_PARAMS_CTRL_LOAD: {
        auto *op = static_cast<R_CR *>(ptr);
        if (!op)
            return R_ERROR_NULL_ARG;
        int alg = 0;
        int st = R_CR_get_info(op, R_CR_INFO_ID_ALG_ID, &alg);
        if (st)
            return st;
        obj->alg_id = alg;
        obj->oid = nullptr;
        if ((st = ri_cr_bind_handler(obj, nullptr)) != 0)
            return st;
        if ((st = rows_from_op(obj, op)) != 0)
            return st;
        // No null check on the handler is needed: a bind that returned 0 has set it.
        return obj->handler->control ? obj->handler->control(obj, cmd, arg, op) : 0;
    }
    // The reverse direction of LOAD. It needs a bound handler, and the common rows are written to
    // the operation before the handler adds its own parameters.
    case R_ALG_PARAMS_CTRL_STORE: {
        auto *op = static_cast<R_CR *>(ptr);
        if (!obj->handler) {
            ri_cr_add_status(obj, 7, 7);
            return R_ERROR_INVALID_STATE;
        }
        if (!op)
            return R_ERROR_NULL_ARG;
        int st = rows_to_op(obj, op);
        if (st)
            return st;
        return obj->handler->control ? obj->handler->control(obj, cmd, arg, op) : 0;
    }
    // Creates an operation for the object's class and algorithm and fills it through the STORE
    // command. Context and allocator fall back to the object's own when the request leaves them
    // null. The caller receives the operation only after both steps succeed.
    case R_ALG_PARAMS_CTRL_NEW_OP: {
        auto *req = static_cast<R_ALG_PARAMS_NEW_OP *>(ptr);
        if (!req || !req->out)
            return R_ERROR_NULL_ARG;
        R_CR *op = nullptr;
        int st = R_CR_new_ef(req->ctx ? req->ctx : obj->cctx, req->mem ? req->mem : obj->mem, obj->cr_class,
                             obj->alg_id, req->create_flags, &op);
        if (!st)
            st = ri_cr_ctrl(obj, R_ALG_PARAMS_CTRL_STORE, req->store_flags, op);
        if (st) {
            R_CR_free(op);
            return st;
        }
        *req->out = op;
        return 0;
    }
    // Returns the encoding as a view owned by the object, valid until the cache is dropped or
    // replaced. A cached entry is returned whatever arg says; otherwise the encoder runs once for
    // the size and once for the bytes.
    case R_ALG_PARAMS_CTRL_GET_DER: {
        auto *out = static_cast<R_ITEM *>(ptr);
        if (!out)
            return R_ERROR_NULL_ARG;
        R_ITEM_RECORD *it = nullptr;
        if (r_item_list_find(&obj->items, R_AP_GROUP_CACHE, 1, nullptr, &it, 0) == 0) {
            out->data = it->data;
            out->len = static_cast<unsigned int>(it->len);
            return 0;
        }
        unsigned int len = 0;
        int st = ri_cr_alg_id_encode(obj, arg, 0, nullptr, &len);
        if (st)
            return st;
        void *buf = nullptr;
        if ((st = R_MEM_alloc(obj->mem, len, &buf)) != 0)
            return st;
        st = ri_cr_alg_id_encode(obj, arg, len, static_cast<unsigned char *>(buf), &len);
        // With R_ITEM_TAKE_OVER the list becomes owner of buf on success, so it is freed here only
        // when encoding or adding failed.
        if (!st)
            st = r_item_list_add(&obj->items, R_AP_GROUP_CACHE, 1, 0, buf, static_cast<int>(len),
                                 R_ITEM_TAKE_OVER | R_ITEM_REPLACE);
        if (st) {
            R_MEM_free(obj->mem, buf);
            return st;
        }
        out->data = static_cast<unsigned char *>(buf);
        out->len = len;
        return 0;
    }
    // Unknown commands go to the handler, which gets ptr typed as an operation pointer whatever it
    // really points to.
    default:
        if (!obj->handler || !obj->handler->control)
            return R_ERROR_NOT_SUPPORTED;
        return obj->handler->control(obj, cmd, arg, static_cast<R_CR *>(ptr));
    }
}

/* AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
 *                                    parameters ANY OPTIONAL } */
static int ri_cr_alg_id_decode(R_ALG_PARAMS *obj, const R_ALG_HANDLER_MAP *map, int flags, unsigned int len,
                               const unsigned char *der, unsigned int *consumed)
{
    if (!obj || !der)
        return R_ERROR_NULL_ARG;
    r_status_list_clear(obj->status);
    // Cleared up front so that a NULL seen in an earlier decode does not carry over to input
    // without one.
    obj->flags &= ~R_ALG_PARAMS_F_NULL;
    R_ITEM cursor = {len, const_cast<unsigned char *>(der)};
    R_ITEM seq = {0, nullptr}, oid = {0, nullptr};
    // The first bytes are compared as whole identifiers, 0x30 and 0x06, because the numbers 16 and
    // 6 passed to the reader hold neither the class nor the constructed bit. The length tests come
    // before each data[0] so that empty input is never read.
    if (len == 0 || der[0] != 0x30 || r_ap_der_take(&cursor, 16, &seq) != 0 || seq.len == 0 || seq.data[0] != 0x06 ||
        r_ap_der_take(&seq, 6, &oid) != 0 || oid.len == 0) {
        ri_cr_add_status(obj, 4, 1);
        return R_ERROR_BAD_DATA;
    }
    // The cursor now stands behind the SEQUENCE, so the difference is its full size. With 20 input
    // bytes starting 30 0D, the element takes 2 + 13 = 15 and 5 remain.
    const unsigned int used = len - cursor.len;
    R_ITEM params = {0, nullptr};
    bool null_params = false;
    if (seq.len) {
        /* The parameters element; what the handler does not consume is
         * reported, not refused. */
        R_ITEM probe = seq, content = {0, nullptr};
        // Reading from a copy checks that the element is well formed while seq still starts at its
        // header, since the handler is given the complete element and not just its content.
        if (r_ap_der_take(&probe, seq.data[0] & 0x1f, &content) != 0) {
            ri_cr_add_status(obj, 4, 1);
            return R_ERROR_BAD_DATA;
        }
        // Exactly 05 00 with nothing behind it counts as NULL parameters. The handler then gets
        // length 0, just as for absent parameters, and the flag is what tells the two apart.
        if (seq.len == 2 && seq.data[0] == 0x05 && content.len == 0)
            null_params = true;
        else
            params = seq;
    }
    const R_OID_ENTRY *entry = nullptr;
    int st = r_oid_table_find(obj->oids, oid.data, static_cast<int32_t>(oid.len), &entry);
    if (st) {
        ri_cr_add_status(obj, 4, 2);
        return st;
    }
    // Setting oid before binding keeps the entry matched from the input and spares the bind step
    // its search by number.
    obj->oid = entry;
    obj->alg_id = entry->number;
    if ((st = ri_cr_bind_handler(obj, map)) != 0)
        return st;
    // Set after binding but before the handler decodes, so its decode hook can already see the
    // flag.
    if (null_params)
        obj->flags |= R_ALG_PARAMS_F_NULL;
    unsigned int took = 0;
    st = obj->handler->decode ? obj->handler->decode(obj, flags, params.len, params.data, &took) : 0;
    if (st)
        return st;
    // The original bytes are cached only if the handler used every parameter byte. Otherwise a
    // status entry notes the rest and decoding still succeeds, but later encodings are built from
    // what the handler kept.
    if (took == params.len)
        st = r_item_list_add(&obj->items, R_AP_GROUP_CACHE, 1, 0, der, static_cast<int>(used),
                             ((flags & R_ALG_PARAMS_FLAG_REF) ? 0 : R_ITEM_COPY) | R_ITEM_REPLACE);
    else
        ri_cr_add_status(obj, 4, 6);
    if (consumed)
        *consumed = used;
    return st;
}

static int ri_cr_alg_id_encode(R_ALG_PARAMS *obj, int flags, unsigned int size, unsigned char *buf, unsigned int *len)
{
    if (!obj || !len)
        return R_ERROR_NULL_ARG;
    r_status_list_clear(obj->status);
    if (!obj->handler)
        return R_ERROR_INVALID_STATE;
    R_ITEM_RECORD *cached = nullptr;
    // The cache is used here on request only. In this branch a size of 0 asks for the length even
    // if buf is given.
    if ((flags & R_ALG_PARAMS_FLAG_CACHED) &&
        r_item_list_find(&obj->items, R_AP_GROUP_CACHE, 1, nullptr, &cached, 0) == 0) {
        *len = static_cast<unsigned int>(cached->len);
        if (buf && size) {
            if (size < *len)
                return R_ERROR_BUFFER_TOO_SMALL;
            std::memcpy(buf, cached->data, *len);
        }
        return 0;
    }
    if (!obj->oid)
        return R_ERROR_NOT_FOUND;
    unsigned int plen = 0;
    // First handler call, with a null buffer, to learn the parameter length. A handler without an
    // encode hook contributes no bytes, so plen stays 0.
    int st = obj->handler->encode ? obj->handler->encode(obj, flags, 0, nullptr, &plen) : 0;
    if (st)
        return st;
    const unsigned int olen = static_cast<unsigned int>(obj->oid->der_len);
    // Lengths are worked out from the inside out, as each header's size depends on what it
    // encloses. A 9-byte OID with 2 parameter bytes gives inner = 2 + 9 + 2 = 13 and total = 2 +
    // 13 = 15.
    const unsigned int inner = r_ap_der_header(0x06, olen, nullptr) + olen + plen;
    const unsigned int total = r_ap_der_header(0x30, inner, nullptr) + inner;
    *len = total;
    if (!buf)
        return 0;
    // The needed size is already in len at this point, so a caller with too small a buffer can
    // retry with the right one.
    if (size < total)
        return R_ERROR_BUFFER_TOO_SMALL;
    unsigned int pos = r_ap_der_header(0x30, inner, buf);
    pos += r_ap_der_header(0x06, olen, buf + pos);
    std::memcpy(buf + pos, obj->oid->der, olen);
    pos += olen;
    if (plen) {
        unsigned int wrote = 0;
        // The room offered is exactly plen, so the handler must produce the same length as in its
        // sizing call. A non-zero plen also proves that the encode hook exists.
        if ((st = obj->handler->encode(obj, flags, total - pos, buf + pos, &wrote)) != 0)
            return st;
    }
    return 0;
}

// Publishes kMethod as the implementation of the object resource, so that r_cr_new_by_class can
// find it through the resource search and reach ri_cr_new.
const R_RES_ITEM r_alg_params_item = {R_ALG_PARAMS_RES_TYPE,   R_ALG_PARAMS_RES_OBJECT,   0,       0,
                                      &r_res_provider_default, r_res_item_method_default, nullptr, &kMethod};

/* ---- the classes' algorithm-identifier tables ---- */

/* The kernel's class implementations answer their tables from this layer's
 * OID tables; handed in when this layer is loaded. */
static const R_OID_TABLE *class_oid_table(int cr_class)
{
    switch (cr_class) {
    case R_CR_CLASS_ASYM_CIPHER: return r_oid_table_asym_enc();
    case R_CR_CLASS_CIPHER: return r_oid_table_ciphers();
    case R_CR_CLASS_DIGEST: return r_oid_table_digests();
    case R_CR_CLASS_SIGNATURE: return r_oid_table_signatures();
    case R_CR_CLASS_MAC: return r_oid_table_macs();
    case R_CR_CLASS_KDF: return r_oid_table_kdfs();
    case R_CR_CLASS_KEY_WRAP: return r_oid_table_key_transport();
    default: return nullptr;
    }
}
// The initializer exists for its side effect: the comma expression registers the callback during
// static initialization and then yields true.
[[maybe_unused]] static const bool g_class_oids_handed_in = (r_cr_class_set_oid_tables(class_oid_table), true);

/* ---- entry points ---- */

int r_cr_new_by_class(R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids, R_ALG_PARAMS **out)
{
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    int st =
        r_res_find_filtered(ctx, mem, R_ALG_PARAMS_RES_TYPE, R_ALG_PARAMS_RES_OBJECT, 0, nullptr, 0, nullptr, &item);
    if (st)
        return st;
    const void *table = nullptr;
    if ((st = R_RES_ITEM_get_impl(item, &table)) != 0)
        return st;
    return static_cast<const R_ALG_PARAMS_METHOD *>(table)->new_obj(item, ctx, mem, cr_class, oids, out);
}

// Builds an object already bound to alg_id, using the OID table its class implementation answers.
// Any failure on the way frees the partly built object and leaves out unwritten.
int R_CR_new_from_impl(R_CR_CTX *ctx, R_MEM *mem, int alg_id, int cr_class, R_ALG_PARAMS **out)
{
    // The range test also keeps the shift below within bounds, where the class number becomes a
    // single bit: class 3 would search with mask 8.
    if (cr_class < R_CR_CLASS_ASYM_CIPHER || cr_class > R_CR_CLASS_KEY_VALIDATE)
        return R_ERROR_BAD_VALUE;
    if (!ctx || !out)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *cls = nullptr;
    int st = r_res_find_filtered(ctx, mem, R_RES_TYPE_ALG_TEMPLATE, 100001, 1u << cr_class, nullptr, 0, nullptr, &cls);
    const R_OID_TABLE *oids = nullptr;
    if (!st)
        st = r_res_item_ctrl(cls, R_CR_CLASS_CMD_OIDS, &oids);
    R_ALG_PARAMS *obj = nullptr;
    if (!st)
        st = r_cr_new_by_class(ctx, mem, cr_class, oids, &obj);
    if (!st)
        st = obj->method->set_info(obj, R_ALG_PARAMS_INFO_ALG_ID, 0, &alg_id);
    if (st) {
        if (obj)
            obj->method->free_obj(obj);
        return st;
    }
    *out = obj;
    return 0;
}

// Creates and decodes in one step. Passing a null consumed means the input must be exactly one
// element: 20 bytes of which 15 are used fail with R_ERROR_BAD_DATA. With consumed given, trailing
// bytes are allowed and the caller continues from there.
int r_alg_params_new_from_der(R_CR_CTX *ctx, R_MEM *mem, int cr_class, const R_OID_TABLE *oids,
                              const R_ALG_HANDLER_MAP *map, int flags, unsigned int len, const unsigned char *der,
                              unsigned int *consumed, R_ALG_PARAMS **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    R_ALG_PARAMS *obj = nullptr;
    int st = r_cr_new_by_class(ctx, mem, cr_class, oids, &obj);
    if (st)
        return st;
    // A local count is needed because the length test applies precisely when the caller passed no
    // place for it.
    unsigned int used = 0;
    st = obj->method->decode(obj, map, flags, len, der, &used);
    if (!st && !consumed && used != len)
        st = R_ERROR_BAD_DATA;
    if (st) {
        obj->method->free_obj(obj);
        return st;
    }
    if (consumed)
        *consumed = used;
    *out = obj;
    return 0;
}

// Lets a caller confirm an object's class before using it; a mismatch is R_ERROR_BAD_TYPE,
// distinct from a null object.
int r_cr_check_class(R_ALG_PARAMS *obj, int cr_class)
{
    int c = 0;
    if (!obj)
        return R_ERROR_NULL_ARG;
    const int st = obj->method->get_info(obj, R_ALG_PARAMS_INFO_CLASS, &c);
    if (st)
        return st;
    return c == cr_class ? 0 : R_ERROR_BAD_TYPE;
}

// Drops one reference; the memory goes with the last one. Null is accepted and counts as success,
// whereas the other wrappers below report it as an error.
int R_ALG_PARAMS_free(R_ALG_PARAMS *obj)
{
    return obj ? obj->method->free_obj(obj) : 0;
}
int R_ALG_PARAMS_get_info(R_ALG_PARAMS *obj, int id, void *out)
{
    return obj ? obj->method->get_info(obj, id, out) : R_ERROR_NULL_ARG;
}
int R_ALG_PARAMS_set_info(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    return obj ? obj->method->set_info(obj, id, flags, value) : R_ERROR_NULL_ARG;
}
int R_ALG_PARAMS_ctrl(R_ALG_PARAMS *obj, int cmd, int arg, void *ptr)
{
    return obj ? obj->method->ctrl(obj, cmd, arg, ptr) : R_ERROR_NULL_ARG;
}
int R_ALG_PARAMS_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *der,
                        unsigned int *consumed)
{
    // The null map selects the context's own handler map; a caller with a special map uses
    // r_alg_params_new_from_der instead.
    return obj ? obj->method->decode(obj, nullptr, flags, len, der, consumed) : R_ERROR_NULL_ARG;
}
int R_ALG_PARAMS_encode(R_ALG_PARAMS *obj, int flags, unsigned int size, unsigned char *buf, unsigned int *len)
{
    return obj ? obj->method->encode(obj, flags, size, buf, len) : R_ERROR_NULL_ARG;
}

}  // extern "C"
