// Hello extensions: the extension object, the ordered list a connection offers
// and writes into its hello, the runner of the negotiated entries' callbacks,
// and the two extensions of the framework itself (renegotiation_info and
// signature_algorithms).

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

#include "r_cert.h"
#include "r_error.h"
#include "r_pkey.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_srvr.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_ecc.h"

// Turns a peer's extension block into work for callbacks, and a connection's own list into bytes
// for its hello. A received block is checked and matched against the connection's list; on a full
// handshake, copies of the matching entries carrying the peer's payloads replace that list, and a
// separate run then calls their callbacks in order until one fails or suspends. On a resumed
// handshake the own list stays and just its renegotiation_info is exchanged. Callbacks steer the
// run through their status and the entry's mode and alert. Adding and duplicating copy payloads
// deeply, but callback arguments stay shared, as do values without a duplicate function.
struct TLS_EXT {
    // The payload alone; the type and length header is put in front of it when the list is
    // serialized.
    TLS_EXT_DATA data;
    unsigned type;
    uint32_t flags;
    // Read by TLS_EXT_PROC_EXTN: a DONE entry is skipped, and SUSPEND together with a failing
    // status parks the run at this entry.
    int mode;
    // Looked at after a callback fails: 0 leaves the choice to the runner, -1 ends the run without
    // an alert, and another value is the alert to send.
    int alert;
    TLS_EXT_CB_INFO cb;
    TLS_EXT_CB_INFO cb2;
    // The wrapper is owned by the entry; the values inside are released only if the wrapper
    // carries a free function.
    TLS_EXT_VALUE_LIST *values;
    // Allocator of the entry and its payloads. A payload handed straight to data.data must come
    // from it, because TLS_EXT_free gives it back there.
    R_MEM *mem;
    // A second payload. A server's negotiation stores the received server name here as well, so
    // that copy survives when data is replaced.
    TLS_EXT_DATA data2;
};

// Owns its entries and the array. ADD_TLS_EXT keeps types unique, and the order of the array is
// both the order on the wire and the order in which callbacks run.
struct TLS_EXT_LIST {
    TLS_EXT **items;
    int count;
    int room;
    int resume; /* index of a suspended entry, -1 when none */
    R_MEM *mem;
};

namespace {

// Without the s3 state there is nothing to send an alert through, so the call does nothing then.
// The connection itself must not be null.
void send_fatal(R_SSL *s, int alert)
{
    if (s->s3 != nullptr)
        ssl3_send_alert(s, SSL3_AL_FATAL, alert);
}

constexpr uint32_t kFlagsAll = TLS_EXT_FLAG_MANDATORY | TLS_EXT_FLAG_NOT_SENT | TLS_EXT_FLAG_CARRIED;
// Limit for the whole serialized block, with its own two length bytes counted in.
constexpr size_t kMaxBlock = 0xFFFF;
// 32766 pairs take 65532 bytes, which still fits the two-byte length in front of the pairs.
constexpr size_t kMaxSigAlgs = 32766;
// As an entry's alert this means that the callback's failure is returned without sending anything.
constexpr int kAlertNone = -1;

// The file and line recorded are those of this helper, since both macros expand here; the function
// code is what tells the callers apart.
void put_err(const R_SSL *s, int func, int reason)
{
    ssl_put_error(s, R_ERR_LIB_TLS_EXT, func, reason, __FILE__, __LINE__);
}

// The allocator is made once, on first use, and shared from then on. A failure is remembered too:
// later calls return the same null, and callers have to handle it.
R_MEM *default_mem()
{
    static R_MEM *const mem = [] {
        R_MEM *m = nullptr;
        return R_MEM_new_default(&m) == R_ERROR_NONE ? m : nullptr;
    }();
    return mem;
}

// The explicit allocator wins, then the connection's, then the shared default. The result can be
// null if the default could not be made.
R_MEM *pick_mem(R_MEM *mem, const R_SSL *s)
{
    if (mem != nullptr)
        return mem;
    if (s != nullptr && s->mem != nullptr)
        return s->mem;
    return default_mem();
}

// Replaces a payload by a private copy. The copy is made before the old bytes are freed, so a
// failure leaves d as it was. A null or zero-length source clears the payload to null and 0.
int set_data(R_MEM *mem, TLS_EXT_DATA *d, const TLS_EXT_DATA *from)
{
    unsigned char *copy = nullptr;
    if (from != nullptr && from->len > 0) {
        void *p = nullptr;
        if (from->data == nullptr)
            return R_ERROR_NULL_ARG;
        if (R_MEM_dup(mem, from->data, from->len, &p) != R_ERROR_NONE)
            return R_ERROR_ALLOC_FAILURE;
        copy = static_cast<unsigned char *>(p);
    }
    R_MEM_free(mem, d->data);
    d->data = copy;
    d->len = copy != nullptr ? from->len : 0;
    return R_ERROR_NONE;
}

// The values go back to the allocator noted in their wrapper, the wrapper to the one passed in.
// Values without a free function are left alone as somebody else's.
void free_values(TLS_EXT_VALUE_LIST *v, R_MEM *mem)
{
    if (v == nullptr)
        return;
    if (v->free != nullptr && v->values != nullptr)
        v->free(v->values, v->mem);
    R_MEM_free(mem, v);
}

int dup_values(const TLS_EXT_VALUE_LIST *from, R_MEM *mem, TLS_EXT_VALUE_LIST **out)
{
    *out = nullptr;
    if (from == nullptr)
        return R_ERROR_NONE;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(TLS_EXT_VALUE_LIST), &p) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    auto *v = static_cast<TLS_EXT_VALUE_LIST *>(p);
    *v = *from;
    // The values duplicated below come from mem, so the allocator copied over from the source
    // would be the wrong one to free them with.
    v->mem = mem;
    // Without a duplicate function the values are shared (a static or caller-owned array).
    if (from->values != nullptr && from->dup != nullptr) {
        v->values = from->dup(from->values, mem);
        if (v->values == nullptr) {
            // A plain free of the wrapper, not free_values: no values were made, so there is
            // nothing for the free function to release.
            R_MEM_free(mem, v);
            return R_ERROR_ALLOC_FAILURE;
        }
    }
    *out = v;
    return R_ERROR_NONE;
}

// Takes over ext only on success; after a failure the caller still has to free it. The array grows
// from 0 to 4 and then doubles, to 8 and 16. The type is not checked here, so callers must see to
// it that it stays unique.
int list_append(TLS_EXT_LIST *list, TLS_EXT *ext)
{
    if (list->count == list->room) {
        int room = list->room == 0 ? 4 : 2 * list->room;
        // The reallocation works on a local pointer, so items and room stay valid and in step if
        // it fails.
        void *p = list->items;
        if (R_MEM_realloc(list->mem, static_cast<unsigned>(list->room * sizeof(TLS_EXT *)),
                          static_cast<unsigned>(room * sizeof(TLS_EXT *)), &p) != R_ERROR_NONE)
            return R_ERROR_ALLOC_FAILURE;
        list->items = static_cast<TLS_EXT **>(p);
        list->room = room;
    }
    list->items[list->count++] = ext;
    return R_ERROR_NONE;
}

// Reads a big-endian value, the byte order of TLS: bytes 01 02 give 258. The caller has checked
// that two bytes are there.
unsigned get16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Keeps the low 16 bits of v, so callers bound the value before they write it.
void put16(unsigned char *p, size_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

}  // namespace

extern "C" {

int TLS_EXT_NEW(unsigned type, R_MEM *mem, R_SSL *s, TLS_EXT **out)
{
    if (out == nullptr) {
        put_err(s, R_TLS_EXT_F_NEW, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    R_MEM *m = pick_mem(mem, s);
    void *p = nullptr;
    // The memory comes zeroed, which a new entry counts on: empty payloads, no callbacks, no
    // values, no flags, alert 0.
    if (m == nullptr || R_MEM_zalloc(m, sizeof(TLS_EXT), &p) != R_ERROR_NONE) {
        put_err(s, R_TLS_EXT_F_NEW, R_ERR_R_MALLOC_FAILURE);
        return R_ERROR_ALLOC_FAILURE;
    }
    auto *e = static_cast<TLS_EXT *>(p);
    // A type is two bytes on the wire. Masking here keeps the stored value equal to what a parsed
    // hello gives.
    e->type = type & 0xFFFF;
    e->mem = m;
    *out = e;
    return R_ERROR_NONE;
}

void TLS_EXT_free(TLS_EXT *ext)
{
    if (ext == nullptr)
        return;
    // The allocator is taken out first because the entry that holds it is the last thing freed.
    R_MEM *m = ext->mem;
    R_MEM_free(m, ext->data.data);
    R_MEM_free(m, ext->data2.data);
    free_values(ext->values, m);
    R_MEM_free(m, ext);
}

int TLS_EXT_SET_INFO(TLS_EXT *ext, int id, void *value)
{
    // Null is a real value for four ids: it clears either payload or the value list, and for TYPE
    // the number itself travels in the pointer, so type 0 looks like null. The other ids read
    // through the pointer.
    if (ext == nullptr || (value == nullptr && id != TLS_EXT_INFO_DATA && id != TLS_EXT_INFO_DATA2 &&
                           id != TLS_EXT_INFO_VALUES && id != TLS_EXT_INFO_TYPE)) {
        put_err(nullptr, R_TLS_EXT_F_SET_INFO, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    int st = R_ERROR_NONE;
    switch (id) {
    case TLS_EXT_INFO_TYPE: ext->type = static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)) & 0xFFFF; break;
    case TLS_EXT_INFO_DATA:
    case TLS_EXT_INFO_DATA2:
        // A payload with a length but a null pointer comes back as a null-argument status, without
        // an error being put here.
        st = set_data(ext->mem, id == TLS_EXT_INFO_DATA ? &ext->data : &ext->data2,
                      static_cast<const TLS_EXT_DATA *>(value));
        if (st == R_ERROR_ALLOC_FAILURE)
            put_err(nullptr, R_TLS_EXT_F_SET_INFO, R_ERR_R_MALLOC_FAILURE);
        break;
    case TLS_EXT_INFO_FLAGS: {
        uint32_t f = *static_cast<const uint32_t *>(value);
        // Zero clears the flags. Any other value must contain at least one of the three known
        // bits.
        if (f != 0 && (f & kFlagsAll) == 0) {
            put_err(nullptr, R_TLS_EXT_F_SET_INFO, R_TLS_EXT_R_BAD_FLAG_VALUE);
            return R_ERROR_BAD_VALUE;
        }
        ext->flags = f;
        break;
    }
    case TLS_EXT_INFO_MODE: ext->mode = *static_cast<const int *>(value); break;
    case TLS_EXT_INFO_ALERT: ext->alert = *static_cast<const int *>(value); break;
    // The callback record is copied flat, so whatever its arguments point to has to outlive this
    // entry and its duplicates.
    case TLS_EXT_INFO_CB: ext->cb = *static_cast<const TLS_EXT_CB_INFO *>(value); break;
    case TLS_EXT_INFO_CB2: ext->cb2 = *static_cast<const TLS_EXT_CB_INFO *>(value); break;
    case TLS_EXT_INFO_VALUES: {
        TLS_EXT_VALUE_LIST *copy = nullptr;
        st = dup_values(static_cast<const TLS_EXT_VALUE_LIST *>(value), ext->mem, &copy);
        if (st != R_ERROR_NONE) {
            put_err(nullptr, R_TLS_EXT_F_SET_INFO, R_ERR_R_MALLOC_FAILURE);
            break;
        }
        // The old values go only once the new copy exists, so a failure keeps them, and a source
        // sharing the old values is still readable while it is copied.
        free_values(ext->values, ext->mem);
        ext->values = copy;
        break;
    }
    default: put_err(nullptr, R_TLS_EXT_F_SET_INFO, R_ERR_R_NOT_SUPPORTED); return R_ERROR_NOT_SUPPORTED;
    }
    return st;
}

int TLS_EXT_GET_INFO(const TLS_EXT *ext, int id, void *out)
{
    if (ext == nullptr || out == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_GET_INFO, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    switch (id) {
    case TLS_EXT_INFO_TYPE: *static_cast<unsigned *>(out) = ext->type; break;
    // This hands out the entry's own pointer, not a copy. It holds until the payload is replaced
    // or the entry is freed, and the caller must not free it.
    case TLS_EXT_INFO_DATA: *static_cast<TLS_EXT_DATA *>(out) = ext->data; break;
    case TLS_EXT_INFO_DATA2: *static_cast<TLS_EXT_DATA *>(out) = ext->data2; break;
    case TLS_EXT_INFO_FLAGS: *static_cast<uint32_t *>(out) = ext->flags; break;
    case TLS_EXT_INFO_MODE: *static_cast<int *>(out) = ext->mode; break;
    case TLS_EXT_INFO_ALERT: *static_cast<int *>(out) = ext->alert; break;
    case TLS_EXT_INFO_CB: *static_cast<TLS_EXT_CB_INFO *>(out) = ext->cb; break;
    case TLS_EXT_INFO_CB2: *static_cast<TLS_EXT_CB_INFO *>(out) = ext->cb2; break;
    case TLS_EXT_INFO_MEM: *static_cast<R_MEM **>(out) = ext->mem; break;
    case TLS_EXT_INFO_VALUES: *static_cast<const TLS_EXT_VALUE_LIST **>(out) = ext->values; break;
    default: put_err(nullptr, R_TLS_EXT_F_GET_INFO, R_ERR_R_NOT_SUPPORTED); return R_ERROR_NOT_SUPPORTED;
    }
    return R_ERROR_NONE;
}

// Builds an independent entry in mem, or in the source's allocator if mem is null. Payloads are
// copied, values follow their duplicate function, and callback arguments are shared.
int TLS_EXT_DUP(const TLS_EXT *ext, R_MEM *mem, TLS_EXT **out)
{
    if (ext == nullptr || out == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_DUP, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    TLS_EXT *e = nullptr;
    int st = TLS_EXT_NEW(ext->type, mem != nullptr ? mem : ext->mem, nullptr, &e);
    if (st == R_ERROR_NONE)
        st = set_data(e->mem, &e->data, &ext->data);
    if (st == R_ERROR_NONE)
        st = set_data(e->mem, &e->data2, &ext->data2);
    if (st == R_ERROR_NONE)
        st = dup_values(ext->values, e->mem, &e->values);
    if (st != R_ERROR_NONE) {
        put_err(nullptr, R_TLS_EXT_F_DUP, R_ERR_R_MALLOC_FAILURE);
        // The half-built entry is freed with whatever it already holds; e is still null if the
        // first step failed.
        TLS_EXT_free(e);
        return st;
    }
    e->flags = ext->flags;
    // The mode goes along, so a copy of an entry marked DONE is skipped by the runner too.
    // Negotiation copies own entries this way.
    e->mode = ext->mode;
    e->alert = ext->alert;
    if (ext->cb.cb != nullptr)
        e->cb = ext->cb;
    if (ext->cb2.cb != nullptr)
        e->cb2 = ext->cb2;
    *out = e;
    return R_ERROR_NONE;
}

int TLS_EXT_F_EXT_LIST_NEW(R_MEM *mem, R_SSL *s, TLS_EXT_LIST **out)
{
    if (out == nullptr) {
        put_err(s, R_TLS_EXT_F_EXT_LIST_NEW, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    R_MEM *m = pick_mem(mem, s);
    void *p = nullptr;
    if (m == nullptr || R_MEM_zalloc(m, sizeof(TLS_EXT_LIST), &p) != R_ERROR_NONE) {
        put_err(s, R_TLS_EXT_F_EXT_LIST_NEW, R_ERR_R_MALLOC_FAILURE);
        return R_ERROR_ALLOC_FAILURE;
    }
    auto *l = static_cast<TLS_EXT_LIST *>(p);
    l->mem = m;
    // The zeroed memory would mean suspended at entry 0, so the idle value has to be set
    // explicitly.
    l->resume = -1;
    *out = l;
    return R_ERROR_NONE;
}

void TLS_EXT_F_EXT_LIST_free(TLS_EXT_LIST *list)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < list->count; ++i)
        TLS_EXT_free(list->items[i]);
    R_MEM_free(list->mem, list->items);
    R_MEM_free(list->mem, list);
}

// Stores a duplicate, so the caller keeps ext and must free it, and later changes to it do not
// reach the list. An entry without a callback is refused here because the runner treats one as a
// fatal error.
int TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(TLS_EXT_LIST *list, const TLS_EXT *ext)
{
    const int f = R_TLS_EXT_F_EXT_LIST_ADD_TLS_EXT;
    if (list == nullptr || ext == nullptr) {
        put_err(nullptr, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    if (ext->cb.cb == nullptr) {
        put_err(nullptr, f, R_TLS_EXT_R_NULL_CALLBACK);
        return R_ERROR_BAD_DATA;
    }
    if (TLS_EXT_F_EXT_LIST_CHECK_TYPE(list, ext->type) == R_ERROR_NONE) {
        put_err(nullptr, f, R_TLS_EXT_R_TLS_EXT_ALREADY_EXISTS);
        return R_ERROR_BAD_DATA;
    }
    TLS_EXT *copy = nullptr;
    int st = TLS_EXT_DUP(ext, list->mem, &copy);
    if (st != R_ERROR_NONE)
        return st;
    if (list_append(list, copy) != R_ERROR_NONE) {
        TLS_EXT_free(copy);
        put_err(nullptr, f, R_TLS_EXT_R_INSERT_TLS_EXT_FAILED);
        return R_ERROR_FAILED;
    }
    return R_ERROR_NONE;
}

// Frees the first entry of the type and closes the gap, keeping the others in order. A type that
// is not in the list counts as success, so callers can remove before adding without looking first.
int TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(TLS_EXT_LIST *list, unsigned type)
{
    if (list == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    for (int i = 0; i < list->count; ++i) {
        if (list->items[i] == nullptr) {
            put_err(nullptr, R_TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT, R_TLS_EXT_R_NULL_TLS_EXT_VALUE);
            return R_ERROR_FAILED;
        }
        if (list->items[i]->type != type)
            continue;
        TLS_EXT_free(list->items[i]);
        for (int j = i + 1; j < list->count; ++j)
            list->items[j - 1] = list->items[j];
        --list->count;
        // The suspended index must keep naming the same entry. With resume 3, removing entry 1
        // makes it 2, while removing entry 3 itself ends the suspension with -1.
        if (list->resume > i)
            --list->resume;
        else if (list->resume == i)
            list->resume = -1;
        return R_ERROR_NONE;
    }
    return R_ERROR_NONE;
}

// The entry returned still belongs to the list. A missing type gives NOT_FOUND without putting an
// error, since callers use this as a plain test; out and index are then left untouched and may be
// null.
int TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(const TLS_EXT_LIST *list, unsigned type, TLS_EXT **out, int *index)
{
    if (list == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    for (int i = 0; i < list->count; ++i) {
        if (list->items[i] != nullptr && list->items[i]->type == type) {
            if (out != nullptr)
                *out = list->items[i];
            if (index != nullptr)
                *index = i;
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NOT_FOUND;
}

int TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX(const TLS_EXT_LIST *list, int index, TLS_EXT **out)
{
    if (list == nullptr || out == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    if (index < 0 || index >= list->count) {
        put_err(nullptr, R_TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_INDEX, R_TLS_EXT_R_INVALID_INDEX);
        return R_ERROR_BAD_RANGE;
    }
    *out = list->items[index];
    return R_ERROR_NONE;
}

// R_ERROR_NONE means the type is present, so a caller that wants it absent has to treat NONE as
// the bad case.
int TLS_EXT_F_EXT_LIST_CHECK_TYPE(const TLS_EXT_LIST *list, unsigned type)
{
    return TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(list, type, nullptr, nullptr);
}

int TLS_EXT_F_EXT_LIST_GET_INFO(const TLS_EXT_LIST *list, int id, void *out)
{
    if (list == nullptr || out == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_EXT_LIST_GET_INFO, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    // Id 0 gives the number of entries as an int, id 1 the allocator pointer; out must point to
    // the matching type.
    if (id == 0)
        *static_cast<int *>(out) = list->count;
    else if (id == 1)
        *static_cast<R_MEM **>(out) = list->mem;
    else
        return R_ERROR_NOT_SUPPORTED;
    return R_ERROR_NONE;
}

int TLS_EXT_F_EXT_LIST_DUP(const TLS_EXT_LIST *list, R_MEM *mem, TLS_EXT_LIST **out)
{
    if (list == nullptr || out == nullptr) {
        put_err(nullptr, R_TLS_EXT_F_EXT_LIST_DUP, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    TLS_EXT_LIST *l = nullptr;
    int st = TLS_EXT_F_EXT_LIST_NEW(mem != nullptr ? mem : list->mem, nullptr, &l);
    for (int i = 0; st == R_ERROR_NONE && i < list->count; ++i) {
        TLS_EXT *copy = nullptr;
        st = TLS_EXT_DUP(list->items[i], l->mem, &copy);
        // A copy that could not be appended is in neither list, so it is freed here; the ones
        // already appended go with l below.
        if (st == R_ERROR_NONE && (st = list_append(l, copy)) != R_ERROR_NONE)
            TLS_EXT_free(copy);
    }
    if (st != R_ERROR_NONE) {
        TLS_EXT_F_EXT_LIST_free(l);
        return st;
    }
    // The copy has the same entries at the same indexes, so a suspended run can go on from either
    // list.
    l->resume = list->resume;
    *out = l;
    return R_ERROR_NONE;
}

// Works in two passes, first the size and then the bytes. With a null buf only the size is
// reported, and it is also set when the buffer proves too small. An entry with 3 payload bytes and
// an empty one give 2 + 7 + 4 = 13 bytes, with 11 in the length field.
int TLS_EXT_F_EXT_LIST_TO_BINARY(const TLS_EXT_LIST *list, size_t size, unsigned char *buf, size_t *out_len)
{
    const int f = R_TLS_EXT_F_EXT_LIST_TO_BINARY;
    if (list == nullptr || out_len == nullptr) {
        put_err(nullptr, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    // The size first, so nothing is written into a buffer that cannot hold it all.
    size_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        const TLS_EXT *e = list->items[i];
        if (e->flags & TLS_EXT_FLAG_NOT_SENT)
            continue;
        // The two length bytes are counted with the first entry that is sent. If nothing is sent
        // the total stays 0 and no block is written at all, not even an empty one.
        if (total == 0)
            total = 2;
        // CLIENT_CERT_URL goes out with an empty body whatever the entry stores. The writing pass
        // below must use the same rule, or it would run past the size checked here.
        total += 4 + (e->type == TLS_EXT_TYPE_CLIENT_CERT_URL ? 0 : e->data.len);
        if (total > kMaxBlock) {
            put_err(nullptr, f, R_TLS_EXT_R_BAD_LENGTH);
            return R_ERROR_BAD_LENGTH;
        }
    }
    *out_len = total;
    if (buf == nullptr || total == 0)
        return R_ERROR_NONE;
    if (size < total) {
        put_err(nullptr, f, R_TLS_EXT_R_BUFFER_TOO_SMALL);
        return R_ERROR_BUFFER_TOO_SMALL;
    }
    put16(buf, total - 2);
    size_t at = 2;
    for (int i = 0; i < list->count; ++i) {
        const TLS_EXT *e = list->items[i];
        if (e->flags & TLS_EXT_FLAG_NOT_SENT)
            continue;
        size_t len = e->type == TLS_EXT_TYPE_CLIENT_CERT_URL ? 0 : e->data.len;
        put16(buf + at, e->type);
        put16(buf + at + 2, len);
        at += 4;
        if (len > 0)
            R_MEM_copy(buf + at, e->data.data, static_cast<unsigned>(len));
        at += len;
    }
    return R_ERROR_NONE;
}

// Fails at the first mandatory own entry whose type was not received. A null received list counts
// as nothing received, which still passes if no own entry is mandatory.
int TLS_EXT_F_EXT_VERIFY_MANDATORY(const TLS_EXT_LIST *own, const TLS_EXT_LIST *received)
{
    if (own == nullptr)
        return R_ERROR_NONE;
    for (int i = 0; i < own->count; ++i) {
        const TLS_EXT *e = own->items[i];
        if (!(e->flags & TLS_EXT_FLAG_MANDATORY))
            continue;
        if (received == nullptr || TLS_EXT_F_EXT_LIST_CHECK_TYPE(received, e->type) != R_ERROR_NONE) {
            put_err(nullptr, R_TLS_EXT_F_EXT_VERIFY_MANDATORY, R_TLS_EXT_R_UNSUPPORTED_EXTENSION);
            return R_ERROR_NOT_FOUND;
        }
    }
    return R_ERROR_NONE;
}

TLS_EXT_LIST *tls_ext_conn_list(const R_SSL *s)
{
    return s != nullptr ? s->ext_list : nullptr;
}

// The connection takes ownership of list and frees the one it had, so pointers into the old list
// are dead afterwards. Passing the current list again changes nothing, and null drops it.
void tls_ext_conn_set_list(R_SSL *s, TLS_EXT_LIST *list)
{
    if (s == nullptr)
        return;
    if (s->ext_list != list)
        TLS_EXT_F_EXT_LIST_free(s->ext_list);
    s->ext_list = list;
}

// Runs the callbacks of the connection's list in order, skipping entries already DONE. If entry 2
// suspends, its index is stored and its status returned; the next call starts at entry 2 and calls
// that callback again.
int TLS_EXT_PROC_EXTN(R_SSL *s)
{
    const int f = R_TLS_EXT_F_EXT_LIST_PROCESS_EXTN;
    if (s == nullptr) {
        put_err(nullptr, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    TLS_EXT_LIST *list = s->ext_list;
    if (list == nullptr)
        return R_ERROR_NONE;
    int start = list->resume >= 0 ? list->resume : 0;
    // Cleared before the run, so an ordinary failure leaves no old index behind and only a new
    // suspension sets it.
    list->resume = -1;
    for (int i = start; i < list->count; ++i) {
        TLS_EXT *e = list->items[i];
        if (e->mode == TLS_EXT_MODE_DONE)
            continue;
        if (e->cb.cb == nullptr) {
            put_err(s, f, R_TLS_EXT_R_NULL_CALLBACK);
            send_fatal(s, TLS_EXT_DEFAULT_ALERT);
            return R_ERROR_FAILED;
        }
        int st = e->cb.cb(e, s, e->cb.arg1);
        if (st == R_ERROR_NONE)
            continue;
        // The alert is tested before the mode. A callback that wants to suspend therefore has to
        // leave alert at 0, or its status is taken as a failure.
        if (e->alert != 0) {
            if (e->alert != kAlertNone)
                send_fatal(s, e->alert);
            return st;
        }
        if (e->mode == TLS_EXT_MODE_SUSPEND) {
            list->resume = i;
            return st;
        }
        put_err(s, f, R_TLS_EXT_R_ERROR_IN_EXTENSION_PROCESSING_CALLBACK);
        send_fatal(s, TLS_EXT_DEFAULT_ALERT);
        return st;
    }
    return R_ERROR_NONE;
}

// Stops at the first callback that fails and returns its status. It sends no alert and stores no
// suspended index, so both are left to the caller.
int TLS_EXT_F_EXT_LIST_RESUME(TLS_EXT_LIST *list, R_SSL *s)
{
    if (list == nullptr || s == nullptr) {
        put_err(s, R_TLS_EXT_F_EXT_LIST_RESUME, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    // A resumed session's entries were negotiated before: each callback runs again, whatever its mode.
    for (int i = 0; i < list->count; ++i) {
        TLS_EXT *e = list->items[i];
        if (e->cb.cb == nullptr) {
            put_err(s, R_TLS_EXT_F_EXT_LIST_RESUME, R_TLS_EXT_R_NULL_CALLBACK);
            return R_ERROR_FAILED;
        }
        int st = e->cb.cb(e, s, e->cb.arg1);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

// Searches a raw block for one type without needing a list. A type that is absent gives
// R_ERROR_NONE with *out null, so callers must test both. The entry returned holds a copy of the
// payload, has no callback and belongs to the caller.
int tls_ext_find_in_hello(const unsigned char *block, size_t avail, R_SSL *s, unsigned type, TLS_EXT **out)
{
    const int f = R_TLS_EXT_F_EXT_GET_DATA_LIST;
    if (block == nullptr || out == nullptr) {
        put_err(s, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    size_t total = avail >= 2 ? get16(block) : 0;
    // With fewer than two bytes total is 0 and the first test ends it, so avail - 2 cannot wrap.
    // Bytes after the block are allowed here.
    if (total == 0 || total > avail - 2) {
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return R_ERROR_BAD_DATA;
    }
    const unsigned char *p = block + 2;
    size_t left = total;
    while (left > 0) {
        // The four header bytes are checked first, which keeps left - 4 from wrapping and the
        // length read inside the block.
        if (left < 4 || get16(p + 2) > left - 4) {
            put_err(s, f, R_TLS_EXT_R_INVALID_DATA_LENGTH);
            return R_ERROR_BAD_DATA;
        }
        unsigned t = get16(p);
        size_t len = get16(p + 2);
        if (t == type) {
            TLS_EXT *e = nullptr;
            int st = TLS_EXT_NEW(type, nullptr, s, &e);
            // The cast only fits the struct's type; set_data reads these bytes and does not write
            // to them.
            TLS_EXT_DATA d = {static_cast<uint32_t>(len), const_cast<unsigned char *>(p + 4)};
            if (st == R_ERROR_NONE)
                st = set_data(e->mem, &e->data, &d);
            if (st != R_ERROR_NONE) {
                TLS_EXT_free(e);
                return st;
            }
            *out = e;
            return R_ERROR_NONE;
        }
        p += 4 + len;
        left -= 4 + len;
    }
    return R_ERROR_NONE;
}

int tls_ext_renegotiation_info_new(R_MEM *mem, const unsigned char *verify, uint32_t len, TLS_EXT **out)
{
    // The payload starts with a one-byte length, so 255 bytes of verify data are the most it can
    // describe.
    if (out == nullptr || (len > 0 && verify == nullptr) || len > 0xFF) {
        put_err(nullptr, R_TLS_EXT_F_NEW, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    unsigned char payload[1 + 0xFF];
    payload[0] = static_cast<unsigned char>(len);
    if (len > 0)
        R_MEM_copy(payload + 1, verify, len);
    TLS_EXT *e = nullptr;
    int st = TLS_EXT_NEW(TLS_EXT_TYPE_RENEGOTIATION_INFO, mem, nullptr, &e);
    // Payload is a local buffer, which is fine because setting DATA copies it. Twelve verify bytes
    // make a 13-byte payload starting with 12; none make the single byte 0.
    TLS_EXT_DATA d = {len + 1, payload};
    TLS_EXT_CB_INFO cb = {TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO, nullptr, nullptr};
    if (st == R_ERROR_NONE)
        st = TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d);
    if (st == R_ERROR_NONE)
        st = TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb);
    if (st != R_ERROR_NONE) {
        TLS_EXT_free(e);
        return st;
    }
    *out = e;
    return R_ERROR_NONE;
}

// Returns 1 or 0, not an R_ERROR status. The old entry is removed before the new one is built, so
// after a failure the list may have no renegotiation_info left.
int tls_ext_add_renegotiation_info(R_SSL *s, const unsigned char *own_verify, uint32_t own_len, int done)
{
    if (s == nullptr)
        return 0;
    if (s->ext_list == nullptr) {
        TLS_EXT_LIST *l = nullptr;
        if (TLS_EXT_F_EXT_LIST_NEW(nullptr, s, &l) != R_ERROR_NONE)
            return 0;
        s->ext_list = l;
    }
    // Removed first because adding a type that is already in the list is refused.
    if (TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(s->ext_list, TLS_EXT_TYPE_RENEGOTIATION_INFO) != R_ERROR_NONE)
        return 0;
    TLS_EXT *e = nullptr;
    if (tls_ext_renegotiation_info_new(s->mem, own_verify, own_len, &e) != R_ERROR_NONE)
        return 0;
    // A DONE entry is still written into the hello, but the runner passes over it.
    if (done)
        e->mode = TLS_EXT_MODE_DONE;
    int st = TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(s->ext_list, e);
    // The list holds its own duplicate, so this one is freed whether or not adding worked.
    TLS_EXT_free(e);
    return st == R_ERROR_NONE ? 1 : 0;
}

}  // extern "C"

namespace {

// Whether a received renegotiation_info payload is what this side expects: {0} without a handshake before,
// else a length byte n and the first n bytes of prev, compared in constant time. A mismatch is put as an error.
bool renegotiation_payload_matches(const TLS_EXT *ext, R_SSL *s, int f, const TLS_EXT_DATA *prev, uint32_t n)
{
    if (n == 0) {
        if (ext->data.len == 1 && ext->data.data[0] == 0)
            return true;
        put_err(s, f, R_TLS_EXT_R_INVALID_EXTENSION);
        return false;
    }
    // The length is tested before the first byte is read. As that byte is at most 255, a larger n
    // cannot match.
    if (ext->data.len != n + 1 || ext->data.data[0] != n) {
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return false;
    }
    unsigned char diff = 0;
    for (uint32_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(ext->data.data[1 + i] ^ prev->data[i]);
    if (diff == 0)
        return true;
    put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
    return false;
}

}  // namespace

extern "C" {

int TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO(TLS_EXT *ext, R_SSL *s, void *arg)
{
    // arg: the previous handshake's verify data, this side's then the peer's, as one TLS_EXT_DATA; null or
    // empty on a first handshake.
    const int f = R_TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO;
    const auto *prev = static_cast<const TLS_EXT_DATA *>(arg);
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    // Set before the check so that a mismatch makes the runner send this alert; success resets it
    // to 0 below.
    ext->alert = TLS_EXT_DEFAULT_ALERT;
    if (!renegotiation_payload_matches(ext, s, f, prev, prev != nullptr ? prev->len : 0))
        return R_ERROR_FAILED;
    ext->alert = 0;
    ext->mode = TLS_EXT_MODE_DONE;
    return R_ERROR_NONE;
}

// The server's counterpart to the callback above. The peer's payload has to match the first half
// of prev, and the entry's payload then becomes the answer with both halves. With 24 bytes in
// prev, n is 12: 13 bytes starting with 12 are expected, and 25 bytes starting with 24 are the
// answer.
int tls_ext_server_renegotiation_info(TLS_EXT *ext, R_SSL *s, const TLS_EXT_DATA *prev)
{
    const int f = R_TLS_EXT_F_EXT_PROCESS_RENEGOTIATION_INFO;
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    // A client whose renegotiation_info does not match is refused as a failed handshake.
    ext->alert = SSL_ALERT_HANDSHAKE_FAILURE;
    const uint32_t n = prev != nullptr ? prev->len / 2 : 0;
    // The answer's length byte must hold 2 * n, which also keeps the copy below inside the
    // 256-byte buffer.
    if (2 * n > 0xFF) {
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return R_ERROR_FAILED;
    }
    if (!renegotiation_payload_matches(ext, s, f, prev, n))
        return R_ERROR_FAILED;
    // On a first handshake the matched payload is the single byte 0, which already serves as the
    // answer, so it stays.
    if (n > 0) {
        // The answer: both sides' verify data of the handshake before.
        unsigned char answer[1 + 0xFF];
        answer[0] = static_cast<unsigned char>(2 * n);
        R_MEM_copy(answer + 1, prev->data, 2 * n);
        TLS_EXT_DATA d = {2 * n + 1, answer};
        int st = set_data(ext->mem, &ext->data, &d);
        // The stack copy of the verify data is wiped before either way out.
        R_MEM_cleanse(answer, sizeof answer);
        if (st != R_ERROR_NONE) {
            ext->alert = TLS_EXT_DEFAULT_ALERT;
            put_err(s, f, R_ERR_R_MALLOC_FAILURE);
            return st;
        }
    }
    ext->alert = 0;
    ext->mode = TLS_EXT_MODE_DONE;
    return R_ERROR_NONE;
}

namespace {
// The (hash, signature) pairs the library knows, MD5 with RSA included: a client's list keeps these, and what the
// server signs with or accepts is decided against its own list, which has no MD5.
const unsigned char kKnownSigAlgs[][2] = {{6, 1}, {6, 2}, {6, 3}, {5, 1}, {5, 2}, {5, 3}, {4, 1}, {4, 2},
                                          {4, 3}, {3, 1}, {3, 2}, {3, 3}, {2, 1}, {2, 2}, {2, 3}, {1, 1}};
constexpr size_t kKnownCount = sizeof kKnownSigAlgs / sizeof kKnownSigAlgs[0];

constexpr unsigned char kHashMd5 = 1;

bool known_sigalg(unsigned char hash, unsigned char sig)
{
    for (const auto &k : kKnownSigAlgs)
        if (k[0] == hash && k[1] == sig)
            return true;
    return false;
}
}  // namespace

// Filters the client's list down to known pairs, keeping the client's order and dropping repeats,
// and hands the result to the server side. The payload 00 06 01 01 04 03 04 03 passes the length
// check as 6 + 2 = 8 and leaves 01 01 04 03, which can be signed with because of the second pair.
int tls_ext_process_signature_algorithms(TLS_EXT *ext, R_SSL *s, void *)
{
    const int f = R_TLS_EXT_F_EXT_LIST_PROCESS_DATA;
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    // A client's own offer needs no processing: a server never answers signature_algorithms.
    if (s == nullptr || !s->server)
        return R_ERROR_NONE;
    const unsigned char *p = ext->data.data;
    const size_t len = ext->data.len;
    // The list holds at least one pair and fills the payload exactly.
    if (len < 4 || get16(p) + 2u != len || (get16(p) & 1u)) {
        ext->mode = TLS_EXT_MODE_RUN;
        ext->alert = SSL_ALERT_DECODE_ERROR;
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return R_ERROR_BAD_DATA;
    }
    // Large enough for any input, because each kept pair is known and kept once: at most 16 pairs,
    // 32 bytes.
    unsigned char kept[2 * kKnownCount];
    size_t n = 0;
    for (size_t i = 2; i + 1 < len; i += 2) {
        if (!known_sigalg(p[i], p[i + 1]))
            continue;
        bool dup = false;
        for (size_t j = 0; j < n && !dup; j += 2)
            dup = kept[j] == p[i] && kept[j + 1] == p[i + 1];
        if (!dup) {
            kept[n] = p[i];
            kept[n + 1] = p[i + 1];
            n += 2;
        }
    }
    // MD5 is kept for what a client asks, but the server signs with none of it: a list of nothing else leaves
    // nothing to sign with.
    bool signable = false;
    for (size_t j = 0; j < n && !signable; j += 2)
        signable = kept[j] != kHashMd5;
    // This also catches a list in which no pair was known, since n is then 0 and the loop above
    // does not run.
    if (!signable) {
        ext->alert = SSL_ALERT_HANDSHAKE_FAILURE;
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return R_ERROR_NOT_FOUND;
    }
    if (ssl_srvr_set_peer_sigalgs(s, kept, n) != R_ERROR_NONE) {
        ext->mode = TLS_EXT_MODE_RUN;
        ext->alert = TLS_EXT_DEFAULT_ALERT;
        put_err(s, f, R_ERR_R_MALLOC_FAILURE);
        return R_ERROR_ALLOC_FAILURE;
    }
    ext->alert = 0;
    ext->mode = TLS_EXT_MODE_DONE;
    return R_ERROR_NONE;
}

// Writes a two-byte length followed by the pairs in the order given. Two pairs make a 6-byte
// payload with 4 in the length.
int tls_ext_signature_algorithms_new(const TLS_EXT_SIG_ALG *pairs, size_t count, R_MEM *mem, TLS_EXT **out)
{
    if (out == nullptr || (pairs == nullptr && count > 0)) {
        put_err(nullptr, R_TLS_EXT_F_NEW, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    if (count > kMaxSigAlgs) {
        put_err(nullptr, R_TLS_EXT_F_NEW, R_TLS_EXT_R_BAD_LENGTH);
        return R_ERROR_BAD_LENGTH;
    }
    TLS_EXT *e = nullptr;
    int st = TLS_EXT_NEW(TLS_EXT_TYPE_SIG_ALGS, mem, nullptr, &e);
    if (st != R_ERROR_NONE)
        return st;
    uint32_t len = static_cast<uint32_t>(2 + 2 * count);
    void *p = nullptr;
    if (R_MEM_alloc(e->mem, len, &p) != R_ERROR_NONE) {
        TLS_EXT_free(e);
        put_err(nullptr, R_TLS_EXT_F_NEW, R_ERR_R_MALLOC_FAILURE);
        return R_ERROR_ALLOC_FAILURE;
    }
    auto *b = static_cast<unsigned char *>(p);
    put16(b, 2 * count);
    for (size_t i = 0; i < count; ++i) {
        b[2 + 2 * i] = pairs[i].hash;
        b[3 + 2 * i] = pairs[i].sig;
    }
    // The buffer came from the entry's own allocator, so the entry can take it over without
    // another copy and frees it with itself.
    e->data.data = b;
    e->data.len = len;
    e->cb.cb = tls_ext_process_signature_algorithms;
    *out = e;
    return R_ERROR_NONE;
}

}  // extern "C"

// ---- the supported-curves extension over the framework ----

namespace {

// Curve lists end with a 0, which is not counted. A list without that terminator would be read
// past its end.
size_t curve_count(const uint32_t *list)
{
    size_t n = 0;
    while (list[n] != 0)
        ++n;
    return n;
}

void *curves_dup(const void *values, R_MEM *mem)
{
    const auto *from = static_cast<const uint32_t *>(values);
    void *p = nullptr;
    // One more than the count, so that the terminating 0 is copied along.
    if (R_MEM_dup(mem, from, static_cast<unsigned>((curve_count(from) + 1) * sizeof(uint32_t)), &p) != R_ERROR_NONE)
        return nullptr;
    return p;
}

void curves_free(void *values, R_MEM *mem)
{
    R_MEM_free(mem, values);
}

}  // namespace

extern "C" {

// Builds the curves entry with the encoded payload and the list itself as its values. The list is
// not copied, so it has to outlive the entry and its duplicates until ECC_PROCESS puts a list of
// its own in place.
int TLS_EXT_F_ECC_CREATE(const uint32_t *list, int not_sent, R_MEM *mem, TLS_EXT **out)
{
    const int f = R_TLS_EXT_F_ECC_CREATE;
    if (list == nullptr || out == nullptr) {
        put_err(nullptr, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *out = nullptr;
    if (tls_ext_ecc_check_list(list) != R_ERROR_NONE) {
        put_err(nullptr, f, R_TLS_EXT_R_UNSUPPORTED_NAMED_CURVE);
        return R_ERROR_BAD_DATA;
    }
    TLS_EXT *e = nullptr;
    int st = TLS_EXT_NEW(TLS_EXT_TYPE_CURVES, mem, nullptr, &e);
    if (st != R_ERROR_NONE)
        return st;
    size_t len = 0;
    void *p = nullptr;
    TLS_EXT_VALUE_LIST v = {const_cast<uint32_t *>(list), nullptr, nullptr, e->mem};
    // The first encoding only asks for the size, the second fills the buffer. The order matters: p
    // is handed to the entry after all four steps have worked, so the failure path frees it
    // separately without a double free.
    if (tls_ext_ecc_encode(list, nullptr, 0, &len) != R_ERROR_NONE ||
        R_MEM_alloc(e->mem, static_cast<unsigned>(len), &p) != R_ERROR_NONE ||
        tls_ext_ecc_encode(list, static_cast<unsigned char *>(p), len, &len) != R_ERROR_NONE ||
        TLS_EXT_SET_INFO(e, TLS_EXT_INFO_VALUES, &v) != R_ERROR_NONE) {
        R_MEM_free(e->mem, p);
        TLS_EXT_free(e);
        put_err(nullptr, f, R_TLS_EXT_R_AN_INTERNAL_ERROR_HAS_OCCURRED);
        return R_ERROR_FAILED;
    }
    e->data.data = static_cast<unsigned char *>(p);
    e->data.len = static_cast<uint32_t>(len);
    e->cb.cb = TLS_EXT_F_ECC_PROCESS;
    // The entry can then still be matched against a received extension, but it is left out of the
    // hello.
    if (not_sent)
        e->flags = TLS_EXT_FLAG_NOT_SENT;
    *out = e;
    return R_ERROR_NONE;
}

// Reduces the peer's curves in the payload to those also in the entry's values, then stores the
// result as the new values. On a server the cipher suites are fitted to the shared curves as well,
// and the handshake is refused if none fits.
int TLS_EXT_F_ECC_PROCESS(TLS_EXT *ext, R_SSL *s, void *)
{
    const int f = R_TLS_EXT_F_ECC_PROCESS;
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    if (ext->values == nullptr || ext->values->values == nullptr) {
        put_err(s, f, R_TLS_EXT_R_AN_INTERNAL_ERROR_HAS_OCCURRED);
        return R_ERROR_FAILED;
    }
    const auto *own = static_cast<const uint32_t *>(ext->values->values);
    // In the worst case every own curve is shared; the extra zeroed slot is there to end the list.
    size_t room = curve_count(own) + 1;
    void *p = nullptr;
    if (R_MEM_zalloc(ext->mem, static_cast<unsigned>(room * sizeof(uint32_t)), &p) != R_ERROR_NONE) {
        put_err(s, f, R_ERR_R_MALLOC_FAILURE);
        return R_ERROR_ALLOC_FAILURE;
    }
    auto *common = static_cast<uint32_t *>(p);
    size_t count = 0;
    int st = tls_ext_ecc_decode(ext->data.data, ext->data.len, own, common, room, &count);
    if (st != R_ERROR_NONE) {
        R_MEM_free(ext->mem, common);
        ext->alert = SSL_ALERT_DECODE_ERROR;
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return st;
    }
    // A server whose chosen suite needs no curve goes on without one in common, as it would without the extension.
    if (count == 0 && !(s != nullptr && s->server && ssl_srvr_fit_suite_to_curves(s, common))) {
        R_MEM_free(ext->mem, common);
        ext->alert = SSL_ALERT_HANDSHAKE_FAILURE;
        put_err(s, f, R_TLS_EXT_R_UNSUPPORTED_NAMED_CURVE);
        return R_ERROR_NOT_FOUND;
    }
    // A server drops the suites its ECDSA certificates cannot serve on these curves.
    if (s != nullptr && s->server && !ssl_srvr_fit_suite_to_curves(s, common)) {
        R_MEM_free(ext->mem, common);
        ext->alert = SSL_ALERT_HANDSHAKE_FAILURE;
        put_err(s, f, R_TLS_EXT_R_TLS_EXTENSION_REJECTS_USE_OF_AVAILABLE_CIPHERS);
        return R_ERROR_FAILED;
    }
    // The negotiated curves become the entry's own, freed with it.
    TLS_EXT_VALUE_LIST *v = ext->values;
    // Released only now, since own points into these values and was needed for decoding. Without a
    // free function they belong to the caller and are just let go.
    if (v->free != nullptr)
        v->free(v->values, v->mem);
    // From here common belongs to the entry. The failure path further down therefore must not free
    // it, unlike the earlier ones.
    v->values = common;
    v->dup = curves_dup;
    v->free = curves_free;
    // The new values came from the entry's allocator, so the wrapper has to name that one for
    // curves_free.
    v->mem = ext->mem;
    // The connection's own entry of the type now stands for the curves both sides share.
    if (s != nullptr && s->ext_list != nullptr &&
        TLS_EXT_F_EXT_LIST_CHECK_TYPE(s->ext_list, TLS_EXT_TYPE_CURVES) == R_ERROR_NONE &&
        tls_ext_ecc_set_list_payload(s->ext_list, common) != R_ERROR_NONE) {
        ext->alert = TLS_EXT_DEFAULT_ALERT;
        put_err(s, f, R_TLS_EXT_R_AN_INTERNAL_ERROR_HAS_OCCURRED);
        return R_ERROR_FAILED;
    }
    ext->mode = TLS_EXT_MODE_DONE;
    return R_ERROR_NONE;
}

// Replaces the payload of the list's curves entry by the encoding of curves, leaving its values
// alone. The new buffer is complete before the old one is freed, so any failure keeps the old
// payload.
int tls_ext_ecc_set_list_payload(TLS_EXT_LIST *list, const uint32_t *curves)
{
    if (list == nullptr || curves == nullptr)
        return R_ERROR_NULL_ARG;
    TLS_EXT *e = nullptr;
    if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(list, TLS_EXT_TYPE_CURVES, &e, nullptr) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    size_t len = 0;
    int st = tls_ext_ecc_encode(curves, nullptr, 0, &len);
    if (st != R_ERROR_NONE)
        return st;
    void *p = nullptr;
    if (R_MEM_alloc(e->mem, static_cast<unsigned>(len), &p) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    if ((st = tls_ext_ecc_encode(curves, static_cast<unsigned char *>(p), len, &len)) != R_ERROR_NONE) {
        R_MEM_free(e->mem, p);
        return st;
    }
    R_MEM_free(e->mem, e->data.data);
    e->data.data = static_cast<unsigned char *>(p);
    e->data.len = static_cast<uint32_t>(len);
    return R_ERROR_NONE;
}

// Returns 1 if the suite needs an ECDSA certificate and no usable one has its key on a curve in
// the zero-terminated peer list. Suites other than ECDHE with ECDSA give 0. No certificates, or a
// null peer, give 1.
int ssl_ecdsa_cert_curve_mismatch(const R_SSL *s, const R_SSL_CIPHER *suite, const uint32_t *peer)
{
    if (s == nullptr || suite == nullptr || suite->kx != SSL_KX_ECDHE || suite->auth != SSL_AUTH_ECDSA)
        return 0;
    // A certificate set on the connection replaces the context's set; the two are not searched
    // together.
    const R_SSL_CERT *set = s->cert != nullptr ? s->cert : (s->ctx != nullptr ? s->ctx->cert : nullptr);
    for (int i = 0; set != nullptr && peer != nullptr && i < set->count; ++i) {
        const SSL_CERT_PKEY &e = set->entries[i];
        if (e.cert == nullptr || (e.kind != SSL_PKEY_ECDSA && e.kind != SSL_PKEY_EC))
            continue;
        R_PKEY *key = nullptr;
        int32_t named = 0;
        // A certificate whose key or curve cannot be read is passed over, so it cannot make the
        // suite usable.
        if (R_CERT_get_info(e.cert, R_CERT_INFO_PKEY, &key) != R_ERROR_NONE || key == nullptr ||
            R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &named) != R_ERROR_NONE)
            continue;
        uint32_t curve = tls_ext_ecc_curve_from_kernel(named);
        // A curve of 0 means no known one. It skips the search, as 0 is also the mark that ends
        // the peer's list.
        for (const uint32_t *l = peer; curve != 0 && *l != 0; ++l)
            if (*l == curve)
                return 0;
    }
    return 1;
}

}  // extern "C"

// ---- negotiation of a received block ----

namespace {

// Frees the list of received entries on every early return of the negotiation. Setting l to null
// gives the list up to another owner.
struct ListGuard {
    TLS_EXT_LIST *l = nullptr;
    ~ListGuard()
    {
        TLS_EXT_F_EXT_LIST_free(l);
    }
};

}  // namespace

// Checks a received block and matches it with the connection's list, without running callbacks.
// The block must fill len exactly. After a failure past the argument check, *alert holds the alert
// for the caller to send; success sets it to -1. On a full handshake the connection's list is
// replaced, possibly by null, so pointers into it must not be kept.
extern "C" int TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN(const unsigned char *block, size_t len, R_SSL *s, int resumed,
                                                 int *alert, size_t *used)
{
    const int f = R_TLS_EXT_F_EXT_LIST_NEGOTIATE_EXTN;
    // A suspended run still needs the present list and its index, so a full handshake may not
    // replace the list at that point.
    if (block == nullptr || alert == nullptr || s == nullptr || s->ext_list == nullptr ||
        (s->ext_list->resume >= 0 && !resumed)) {
        put_err(s, f, R_ERR_R_PASSED_A_NULL_PARAMETER);
        return R_ERROR_NULL_ARG;
    }
    *alert = TLS_EXT_DEFAULT_ALERT;
    if (len < 2) {
        *alert = SSL_ALERT_DECODE_ERROR;
        put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
        return R_ERROR_BAD_DATA;
    }
    size_t total = get16(block);
    if (total + 2 != len) {
        *alert = SSL_ALERT_DECODE_ERROR;
        put_err(s, f, R_TLS_EXT_R_INVALID_DATA_LENGTH);
        return R_ERROR_BAD_DATA;
    }
    TLS_EXT_LIST *own = s->ext_list;
    ListGuard got;
    if (TLS_EXT_F_EXT_LIST_NEW(own->mem, s, &got.l) != R_ERROR_NONE)
        return R_ERROR_INTERNAL_ERROR;
    // Types seen so far, so a repeated one is refused even when it is skipped.
    unsigned char seen[0x10000 / 8] = {};
    size_t at = 2;
    // The test leaves at most three bytes over. They are too short for a header and are refused
    // after the loop, where at must equal len.
    while (len - at >= 4) {
        unsigned type = get16(block + at);
        size_t elen = get16(block + at + 2);
        at += 4;
        if (elen > len - at) {
            *alert = SSL_ALERT_DECODE_ERROR;
            put_err(s, f, R_TLS_EXT_R_INVALID_DATA_LENGTH);
            return R_ERROR_BAD_DATA;
        }
        const unsigned char *payload = block + at;
        at += elen;
        unsigned char bit = static_cast<unsigned char>(1u << (type & 7));
        if (seen[type >> 3] & bit) {
            *alert = SSL_ALERT_DECODE_ERROR;
            put_err(s, f, R_TLS_EXT_R_INVALID_TLS_EXT_DATA);
            return R_ERROR_BAD_DATA;
        }
        seen[type >> 3] |= bit;
        // Skipped after the length and repeat checks, so a resumed handshake still refuses a
        // malformed block. Coming before the lookup, it also means that a client does not refuse
        // unknown types here.
        if (resumed && type != TLS_EXT_TYPE_RENEGOTIATION_INFO)
            continue;
        TLS_EXT *mine = nullptr;
        if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(own, type, &mine, nullptr) != R_ERROR_NONE) {
            // A server ignores what it does not support, but a client may only be answered with
            // types it offered, so there the same case is an error.
            if (s->server)
                continue;
            *alert = SSL_ALERT_UNSUPPORTED_EXTENSION;
            put_err(s, f, R_TLS_EXT_R_UNSUPPORTED_EXTENSION);
            return R_ERROR_FAILED;
        }
        TLS_EXT *copy = nullptr;
        // The copy starts from the own entry to bring along its callback, values, flags and mode;
        // the peer's payload is then put over the own one.
        if (TLS_EXT_DUP(mine, got.l->mem, &copy) != R_ERROR_NONE)
            return R_ERROR_INTERNAL_ERROR;
        TLS_EXT_DATA d = {static_cast<uint32_t>(elen), const_cast<unsigned char *>(payload)};
        int st = R_ERROR_NONE;
        // For these two cases the copy keeps the own entry's payload, and what the peer sent is
        // not stored.
        if (type != TLS_EXT_TYPE_CLIENT_CERT_URL && !(type == TLS_EXT_TYPE_STATUS_REQUEST && !s->server))
            st = set_data(copy->mem, &copy->data, &d);
        if (st == R_ERROR_NONE && s->server && type == TLS_EXT_TYPE_SERVER_NAME)
            st = set_data(copy->mem, &copy->data2, &d);
        if (st == R_ERROR_NONE)
            st = list_append(got.l, copy);
        if (st != R_ERROR_NONE) {
            // The copy is not in the list yet, so the guard would not free it.
            TLS_EXT_free(copy);
            return R_ERROR_INTERNAL_ERROR;
        }
    }
    if (at != len) {
        *alert = SSL_ALERT_DECODE_ERROR;
        put_err(s, f, R_TLS_EXT_R_INVALID_DATA_LENGTH);
        return R_ERROR_BAD_DATA;
    }
    // Received types are unique and each matched an own entry, so with unique own types equal
    // counts mean that all of them arrived and the mandatory check can be left out.
    if (!resumed && got.l->count != own->count) {
        if (TLS_EXT_F_EXT_VERIFY_MANDATORY(own, got.l) != R_ERROR_NONE) {
            *alert = SSL_ALERT_DECODE_ERROR;
            return R_ERROR_INTERNAL_ERROR;
        }
    }
    if (!resumed) {
        TLS_EXT_LIST *l = got.l;
        // Taken from the guard before the connection becomes the owner; otherwise the list would
        // be freed on return while still in use.
        got.l = nullptr;
        // Nothing in common is stored as no list, and the runner then has nothing to do and
        // succeeds.
        if (l->count == 0) {
            TLS_EXT_F_EXT_LIST_free(l);
            l = nullptr;
        }
        // This frees the old list, so own must not be used after it.
        tls_ext_conn_set_list(s, l);
    } else if (got.l->count > 0) {
        TLS_EXT *reneg = nullptr;
        if (!s->server && s->version >= R_TLS1_2_VERSION)
            TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(own, TLS_EXT_TYPE_SIG_ALGS);
        if (TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(got.l, TLS_EXT_TYPE_RENEGOTIATION_INFO, &reneg, nullptr) ==
            R_ERROR_NONE) {
            // The own entry goes first because adding refuses a type already present. The received
            // one lives in the other list, so it survives this, and adding copies it before the
            // guard frees that list.
            TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(own, TLS_EXT_TYPE_RENEGOTIATION_INFO);
            if (TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(own, reneg) != R_ERROR_NONE)
                return R_ERROR_INTERNAL_ERROR;
        }
    }
    if (used != nullptr)
        *used = len;
    *alert = -1;
    return R_ERROR_NONE;
}
