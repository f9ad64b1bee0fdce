// Small routines the certificate family shares: the extension-list holder
// handed out by certificate-type methods, the slot-2 call of an object's
// table, the indirect item data pointer and the BER node table reset.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_ber.h"

#include <cstring>

namespace {
/* The owner's information id that names its memory object. */
constexpr int kOwnerMemId = 32775;
// Marks a record whose data holds the bytes of a pointer and not the content itself.
constexpr int32_t kIndirect = 0x2;
constexpr uint8_t kOwnsSelf = 0x1;
}  // namespace

// Calls the information routine found in the object's slot. The cast fixes its signature, so the
// function in that slot must take exactly these arguments.
int r_obj_call_method2(void *object, int id, void *out)
{
    if (object == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    using GetFn = int (*)(void *, int, void *);
    R_OBJ_SLOT slot = r_obj_slot(object, R_CERT_OWNER_SLOT_GET_INFO);
    if (slot == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return reinterpret_cast<GetFn>(slot)(object, id, out);
}

// Creates an empty holder. Without a memory object it asks the owner for one, and on failure *out
// is not written.
int r_ext_list_holder_new(void *owner, R_MEM *mem, R_EXT_LIST_HOLDER **out, size_t size)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr && owner != nullptr)
        r_obj_call_method2(owner, kOwnerMemId, &mem);
    // A larger size leaves room for a caller's structure that begins with the holder; a smaller
    // one is raised.
    if (size < sizeof(R_EXT_LIST_HOLDER))
        size = sizeof(R_EXT_LIST_HOLDER);
    void *block = nullptr;
    int st = R_MEM_zalloc(mem, static_cast<unsigned int>(size), &block);
    if (st != R_ERROR_NONE)
        return st;
    R_EXT_LIST_HOLDER *h = static_cast<R_EXT_LIST_HOLDER *>(block);
    h->owner = owner;
    h->mem = mem;
    // The list lies inside the block, so it is released before the block is.
    if (r_ext_list_init(&h->list, mem) != R_ERROR_NONE) {
        r_item_list_free(&h->list);
        R_MEM_free(mem, block);
        return R_ERROR_FAILED;
    }
    *out = h;
    return R_ERROR_NONE;
}

void r_ext_list_holder_free(R_EXT_LIST_HOLDER *holder)
{
    if (holder == nullptr)
        return;
    r_item_list_free(&holder->list);
    R_MEM_free(holder->mem, holder);
}

int r_ext_list_holder_load(R_EXT_LIST_HOLDER *holder, const unsigned char *der, unsigned int len)
{
    if (holder == nullptr || der == nullptr)
        return R_ERROR_NULL_ARG;
    r_der::Elem e;
    // The SEQUENCE must fill the input exactly: a total of 40 with len 41 is refused before the
    // list is touched.
    if (r_der::read(der, len, &e) != R_ERROR_NONE || !e.is(r_der::kUniversal, true, r_der::kTagSequence) ||
        e.total() != len)
        return R_ERROR_BAD_DATA;
    // Set before loading, so a failed load also counts as a change; r_ext_list_holder_add sets it
    // only on success.
    holder->modified = 1;
    int st = r_ext_list_load(&holder->list, der, len);
    return st == R_ERROR_NONE ? R_ERROR_NONE : R_ERROR_FAILED;
}

int r_ext_list_holder_add(R_EXT_LIST_HOLDER *holder, R_CERT_EXT *ext)
{
    if (holder == nullptr || ext == nullptr)
        return R_ERROR_NULL_ARG;
    int st = r_ext_list_add(&holder->list, 0, ext);
    if (st == R_ERROR_NONE)
        holder->modified = 1;
    return st;
}

int r_item_data_ptr(const R_ITEM_RECORD *record, void **out)
{
    if (record == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // With 8-byte pointers, a flagged record of length 8 yields the stored pointer, while one of
    // length 4 yields data itself. memcpy is used because data need not be aligned.
    if ((record->flags & kIndirect) && record->data != nullptr && static_cast<size_t>(record->len) >= sizeof(void *)) {
        std::memcpy(out, record->data, sizeof(void *));
        return R_ERROR_NONE;
    }
    *out = record->data;
    return R_ERROR_NONE;
}

int r_ber_nodes_reset(R_BER_NODES *nodes)
{
    if (nodes == nullptr)
        return R_ERROR_NULL_ARG;
    // The memory object and the ownership flag are saved first, because the memset below wipes
    // both.
    R_MEM *mem = nodes->mem;
    const uint8_t self = nodes->flags & kOwnsSelf;
    nodes->flags &= static_cast<uint8_t>(~kOwnsSelf); /* free the table and its contents, not the holder */
    r_ber_nodes_free(nodes);
    std::memset(nodes, 0, sizeof *nodes);
    int st = r_ber_nodes_init(mem, nodes, nullptr, 0, 0);
    // The flag returns even if the initialisation failed, so a later free still releases the
    // holder.
    nodes->flags |= self;
    return st;
}
