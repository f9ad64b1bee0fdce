// The MD2 and MD4 method records, their selectors and candidate lists, and
// the software provider's digest items (601, 3 and 9).
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/digest/r_ck_digest_legacy.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

unsigned char kOidMd2[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02};
unsigned char kOidMd4[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04};

// MD2 travels as its checksum and chaining block as they lie; MD4 as four
// big-endian words.
const uint32_t kLayoutMd2[] = {R_CK_LAYOUT(1, 4, 4, 0, 8), 0};
// A zero entry ends a layout list. The last two arguments are a byte offset and a number of items,
// so MD4's four 4-byte words cover bytes 0 to 15 of the state.
const uint32_t kLayoutMd4[] = {R_CK_LAYOUT(2, 4, 4, 0, 4), 0};

const R_CK_DIGEST_CORE kCoreMd2 = {
    ri_md2_c_small_init, ri_md2_c_small_block, ri_md2_c_small_final, nullptr, nullptr, nullptr, R_MD2_STATE_SIZE,
    kLayoutMd2};
// MD4 starts from the same four chaining words as MD5 and writes them out in the same
// little-endian way, so it borrows MD5's init and final and only the block function differs.
const R_CK_DIGEST_CORE kCoreMd4 = {ri_md5_init, ri_md4_c_fast_block, ri_md5_final, nullptr, nullptr,
                                   nullptr,     R_MD4_STATE_SIZE,    kLayoutMd4};

constexpr uint32_t kClassMd = 1;
constexpr uint32_t kDigestFlags = R_CK_DIGEST_F_STATE | R_CK_DIGEST_F_RAW;

const R_CK_DIGEST_IMPL kMd2 = {
    "md2 C small", {sizeof kOidMd2, kOidMd2}, 16, 0, 16, &ri_drv_md16, &kCoreMd2, nullptr, kClassMd, kDigestFlags, 0,
    nullptr};
const R_CK_DIGEST_IMPL kMd4 = {
    "md4 C fast", {sizeof kOidMd4, kOidMd4}, 16, 0, 64, &ri_drv_md64_le, &kCoreMd4, nullptr, kClassMd, kDigestFlags, 0,
    nullptr};

// Returns storage itself, so the array must have room for two pointers and outlive the call; the
// callers pass static arrays. A null count is allowed.
const R_CK_DIGEST_IMPL *const *one(const R_CK_DIGEST_IMPL *impl, const R_CK_DIGEST_IMPL **storage, int *count)
{
    storage[0] = impl;
    storage[1] = nullptr;
    if (count)
        *count = 1;
    return storage;
}

// With a single record there is nothing to choose, so the accessor serves as the selector. The
// null third member means r_ck_digest_new sets no default parameter.
const R_CK_DIGEST_CHOICE kChoiceMd2 = {ri_impl_md2_c_small, ri_digest_list_md2, nullptr};
const R_CK_DIGEST_CHOICE kChoiceMd4 = {ri_impl_md4_c_fast, ri_digest_list_md4, nullptr};

constexpr int32_t kIdMd2 = 3;
constexpr int32_t kIdMd4 = 9;
constexpr uint32_t kDigestItemId = 0x80000000u;

}  // namespace

extern "C" {

const R_CK_DIGEST_IMPL *ri_impl_md2_c_small(void)
{
    return &kMd2;
}
const R_CK_DIGEST_IMPL *ri_impl_md4_c_fast(void)
{
    return &kMd4;
}

const R_CK_DIGEST_IMPL *const *ri_digest_list_md2(int *count)
{
    static const R_CK_DIGEST_IMPL *storage[2];
    return one(&kMd2, storage, count);
}
const R_CK_DIGEST_IMPL *const *ri_digest_list_md4(int *count)
{
    static const R_CK_DIGEST_IMPL *storage[2];
    return one(&kMd4, storage, count);
}

// The last member of an item must be an R_CK_DIGEST_CHOICE, not a method record:
// ri_digest_res_method casts item->impl to that type and calls its selector.
const R_RES_ITEM *const *r_ck_digest_legacy_res_items(void)
{
    static const R_RES_ITEM items[] = {
        {R_RES_TYPE_ALG_IMPL, kIdMd2, kDigestItemId, 0, &r_res_provider_software, ri_digest_res_method, nullptr,
         &kChoiceMd2},
        {R_RES_TYPE_ALG_IMPL, kIdMd4, kDigestItemId, 0, &r_res_provider_software, ri_digest_res_method, nullptr,
         &kChoiceMd4},
    };
    static const R_RES_ITEM *const list[] = {&items[0], &items[1], nullptr};
    return list;
}

}  // extern "C"
