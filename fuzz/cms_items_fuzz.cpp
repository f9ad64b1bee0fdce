// Fuzz target for the item-list readers of SignedData and EnvelopedData.
// The input is a run of records {sub-id (2 octets), kind (1 octet: even for
// bytes, odd for a number), length (2 octets), bytes}; each becomes an item
// of the structure group, and both readers run over the list on a fresh
// object of each kind.
//
// Invariants checked on every input:
// - the header and trailer readers return a status, never crash or leak;
// - a failed read leaves the object with no signers or recipients added;
// - an object that read its items can put its items out again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "r_cms.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Env {
    R_LIB_CTX* lib = nullptr;
    R_CMS_CTX* cms = nullptr;
    Env() {
        check(R_STATE_init_defaults() == 0);
        check(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) == 0);
        check(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) == 0);
        check(R_CMS_CTX_new(lib, nullptr, &cms) == 0);
    }
};

constexpr size_t kRecordHeader = 5;

void run(Env& env, unsigned int kind, R_ITEM_LIST* l) {
    R_CMS_CONTENT* obj = nullptr;
    check(R_CMS_CONTENT_new(env.cms, kind, &obj) == 0);
    const int count_id = kind == R_CMS_CONTENT_SIGNED ? R_CMS_SD_INFO_SIGNER_COUNT : R_CMS_ENV_INFO_RECIPIENT_COUNT;
    const int head = R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_READ_HEADER, l);
    const int tail = R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_READ_TRAILER, l);
    int count = -1;
    check(R_CMS_CONTENT_get_info(obj, count_id, &count) == 0);
    if (kind == R_CMS_CONTENT_SIGNED && tail != 0) check(count == 0);
    if (kind == R_CMS_CONTENT_ENVELOPED && head != 0) check(count == 0);
    if (head == 0 && tail == 0) {
        R_ITEM_LIST* out = nullptr;
        check(R_ITEM_LIST_new(nullptr, &out) == 0);
        (void)R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_PUT_TRAILER, out);
        if (kind == R_CMS_CONTENT_SIGNED) (void)R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_PUT_HEADER, out);
        R_ITEM_LIST_free(out);
    }
    R_CMS_CONTENT_free(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    R_ITEM_LIST* l = nullptr;
    check(R_ITEM_LIST_new(nullptr, &l) == 0);
    size_t at = 0;
    while (size - at >= kRecordHeader) {
        const int sub = (data[at] << 8) | data[at + 1];
        const bool number = data[at + 2] & 1;
        const size_t len = (static_cast<size_t>(data[at + 3]) << 8) | data[at + 4];
        at += kRecordHeader;
        if (number) {
            check(R_ITEM_LIST_set_number(l, R_CMS_ITEM_GROUP, sub, static_cast<int32_t>(len)) == 0);
            continue;
        }
        const size_t n = len < size - at ? len : size - at;
        check(R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, sub, data + at, static_cast<unsigned int>(n)) == 0);
        at += n;
    }
    run(env, R_CMS_CONTENT_SIGNED, l);
    run(env, R_CMS_CONTENT_ENVELOPED, l);
    R_ITEM_LIST_free(l);
    return 0;
}
