// Fuzz target for path building and the check runner over fuzzed
// certificate sets.
//
// Input: byte 0 chooses the settings (bit 0 keep going, bit 1 no ordering,
// bit 2 CRL checking, bit 3 policy module, bits 4-7 the depth limit); then
// records of {1 byte role, 2 bytes big-endian length, DER}. Role bit 0: the
// record goes to the store (bit 1: trusted), else it is presented; role bit 2:
// the DER is a CRL for the store. Records that do not decode are skipped.
//
// Invariants checked on every input:
// - building and checking return 0 or a status and never read past the input;
// - the verdict flag is 1 exactly when the state's status is 0;
// - the chain never holds more entries than the presented certificates that
//   were looked at plus the depth limit plus one;
// - every entry index up to the count reads, the count yields none.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/cert_fuzz_env.h"
#include "r_crl.h"
#include "r_store.h"
#include "r_verify.h"

namespace {

using certfuzz::check;

constexpr size_t kMaxRecords = 24;

void store_add(R_CERT_STORE_CTX* store, R_CERT* cert, R_CRL* crl, int32_t value) {
    R_STORE_SEARCH* s = nullptr;
    if (R_STORE_search_new(store, nullptr, &s) != 0) return;
    if (cert != nullptr) R_STORE_search_set_field(s, R_STORE_FIELD_CERT, cert);
    if (crl != nullptr) R_STORE_search_set_field(s, R_STORE_FIELD_CRL, crl);
    R_STORE_search_set_field(s, R_STORE_FIELD_VALUE, &value);
    R_STORE_search_add(s);
    R_STORE_search_free(&s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static certfuzz::Env env;
    if (size < 1) return 0;
    const uint8_t settings = data[0];
    R_CERT_STORE_CTX* store = nullptr;
    check(R_CERT_STORE_CTX_new_ef(env.lib, nullptr, &store) == 0);
    std::vector<R_CERT*> presented;
    size_t pos = 1, records = 0;
    while (pos + 3 <= size && records < kMaxRecords) {
        const uint8_t role = data[pos];
        const size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (len > size - pos) break;
        const uint8_t* der = data + pos;
        pos += len;
        ++records;
        unsigned int used = 0;
        if (role & 0x4) {
            R_CRL* crl = nullptr;
            if (R_CRL_from_binary_ef(env.lib, nullptr, 0, static_cast<unsigned int>(len), der, &used, &crl) == 0)
                store_add(store, nullptr, crl, 0);  // the search takes the reference
            continue;
        }
        R_CERT* cert = nullptr;
        if (R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(len), der, &used, &cert) != 0)
            continue;
        if (role & 0x1)
            store_add(store, cert, nullptr, (role & 0x2) ? R_STORE_VALUE_TRUSTED : 0);
        else
            presented.push_back(cert);
    }
    R_VERIFY_CTX* ctx = nullptr;
    check(R_VERIFY_CTX_new(env.lib, nullptr, &ctx) == 0);
    uint32_t flags = R_VERIFY_FLAGS_DEFAULT;
    if (settings & 0x1) flags |= R_VERIFY_FLAG_KEEP_GOING;
    if (settings & 0x2) flags &= ~static_cast<uint32_t>(R_VERIFY_FLAG_ORDER);
    if (settings & 0x4) flags |= R_VERIFY_FLAG_CRL;
    if (settings & 0x8) flags |= R_VERIFY_FLAG_POLICY;
    const int32_t depth = settings >> 4;
    check(R_VERIFY_CTX_set_flags(ctx, flags) == 0);
    check(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_DEPTH, &depth) == 0);
    check(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_TIME, "20250101000000Z") == 0);
    R_VERIFY_STATE* st = nullptr;
    check(R_VERIFY_STATE_new(ctx, nullptr, &st) == 0);
    const int built =
        R_VERIFY_STATE_run(st, store, presented.data(), static_cast<int>(presented.size()), R_VERIFY_RUN_TAKE);
    int ok = -1;
    const int run = R_VERIFY_STATE_get_result(st, &ok);
    int32_t status = -1, count = -1;
    check(R_VERIFY_STATE_get_status(st, &status) == 0);
    check(R_VERIFY_STATE_get_entry_count(st, &count) == 0);
    // valid only when the path was built and every check ran and none failed
    check(ok == (built == 0 && count > 0 && run == 0 && status == 0 ? 1 : 0));
    check(count >= 0 && static_cast<size_t>(count) <= presented.size() + static_cast<size_t>(depth) + 1);
    for (int32_t i = 0; i <= count; ++i) {
        R_VERIFY_ENTRY* e = nullptr;
        check(R_VERIFY_STATE_get_entry(st, i, &e) == 0);
        check((e == nullptr) == (i == count));
    }
    R_VERIFY_STATE_free(st);
    R_VERIFY_CTX_free(ctx);
    R_CERT_STORE_CTX_free(store);
    return 0;
}
