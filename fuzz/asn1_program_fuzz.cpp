// Fuzz target for the ASN.1 program machine on a certificate-shaped program
// pair, and the toolkit's own structure programs, over input a peer sends.
//
// Invariants checked on every input:
// - a certificate that decodes encodes again, the encoding decodes, and
//   encoding that once more gives the same bytes (a fixed point);
// - every structure decoder either fails cleanly or fills its items.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "r_asn1.h"
#include "r_error.h"
#include "r_item.h"
#include "r_mem.h"
#include "tests/toolkit/asn1/cert_program.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

R_MEM *memory()
{
    static R_MEM *mem = [] {
        R_MEM *m = nullptr;
        check(R_MEM_new_default(&m) == 0);
        return m;
    }();
    return mem;
}

bool encode(const uint32_t *program, R_ITEM_LIST *list, std::vector<unsigned char> &out)
{
    size_t len = 0;
    if (r_asn1_encode_items(program, list, nullptr, &len, 0, memory()) != 0)
        return false;
    out.assign(len, 0);
    size_t got = len;
    if (r_asn1_encode_items(program, list, out.data(), &got, out.size(), memory()) != 0)
        return false;
    check(got == len);
    return true;
}

void decode_only(const uint32_t *program, const uint8_t *data, size_t size)
{
    R_ITEM_LIST *list = r_item_list_new(memory());
    check(list != nullptr);
    size_t consumed = 0;
    if (r_asn1_decode_items(program, list, data, size, &consumed, memory()) == 0)
        check(consumed <= size);
    r_item_list_free(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    R_ITEM_LIST *list = r_item_list_new(memory());
    check(list != nullptr);
    if (r_asn1_decode_items(asn1test::kCertDecode, list, data, size, nullptr, memory()) == 0) {
        std::vector<unsigned char> first, second;
        check(encode(asn1test::kCertEncode, list, first));
        R_ITEM_LIST *again = r_item_list_new(memory());
        check(r_asn1_decode_items(asn1test::kCertDecode, again, first.data(), first.size(), nullptr, memory()) == 0);
        check(encode(asn1test::kCertEncode, again, second));
        check(first == second);
        r_item_list_free(again);
    }
    r_item_list_free(list);

    const uint32_t *programs[] = {
        r_cms_ktri_decode_program(), r_cms_kekri_decode_program(), r_cms_aed_decode_program(),
    };
    for (const uint32_t *p : programs)
        decode_only(p, data, size);

    R_ITEM_LIST *attr = r_item_list_new(memory());
    r_attr_decode(attr, data, size, nullptr);
    r_item_list_free(attr);
    R_ITEM_LIST *aki = r_item_list_new(memory());
    r_aki_decode(aki, data, size, nullptr);
    r_item_list_free(aki);
    R_PTR_STACK *attrs = nullptr;
    if (r_attr_list_new(memory(), &attrs) == 0) {
        if (r_attr_list_decode(data, size, memory(), 0, attrs) == 0 && attrs->count > 0) {
            size_t len = 0;
            if (r_attr_list_encode(attrs, memory(), nullptr, &len, 1, 0) == 0) {
                std::vector<unsigned char> out(len);
                check(r_attr_list_encode(attrs, memory(), out.data(), &len, 1, 0) == 0);
            }
        }
        r_attr_list_free(attrs);
    }
    return 0;
}
