// Fuzz target for the ASN.1 program machine on a certificate-shaped program
// pair, and the toolkit's own structure programs, over input a peer sends.
//
// Invariants checked on every input:
// - a certificate that decodes encodes again, the encoding decodes, and
//   encoding that once more gives the same bytes (a fixed point);
// - every structure decoder either fails cleanly or fills its items;
// - the streaming decoder, fed the input in pieces, reaches the same result
//   as the one-call decoder for a certificate, and the content it delivers
//   in pieces through a small buffer is the element's content;
// - the OP filter reading the input from a memory stream ends, with the
//   content or a failure, within a bounded number of reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/bio/r_bio_int.h"
#include "tests/toolkit/asn1/cert_program.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

R_MEM* memory() {
    static R_MEM* mem = [] {
        R_MEM* m = nullptr;
        check(R_MEM_new_default(&m) == 0);
        return m;
    }();
    return mem;
}

bool encode(const uint32_t* program, R_ITEM_LIST* list, std::vector<unsigned char>& out) {
    size_t len = 0;
    if (r_asn1_encode_items(program, list, nullptr, &len, 0, memory()) != 0) return false;
    out.assign(len, 0);
    size_t got = len;
    if (r_asn1_encode_items(program, list, out.data(), &got, out.size(), memory()) != 0) return false;
    check(got == len);
    return true;
}

void decode_only(const uint32_t* program, const uint8_t* data, size_t size) {
    R_ITEM_LIST* list = r_item_list_new(memory());
    check(list != nullptr);
    size_t consumed = 0;
    if (r_asn1_decode_items(program, list, data, size, &consumed, memory()) == 0) check(consumed <= size);
    r_item_list_free(list);
}

// Feeds the input in pieces of 1 to 16 bytes (chosen by a seed).
int streamed(const uint32_t* program, R_ITEM_LIST* list, const uint8_t* data, size_t size, unsigned seed) {
    R_ASN1_CODER* ctx = r_asn1_stream_new(memory());
    check(ctx != nullptr);
    r_asn1_coder_set_node_cb(ctx, r_asn1_default_node_cb());
    size_t pos = 0;
    int st = R_ERROR_IO;
    const uint32_t* p = program;
    while (st == R_ERROR_IO && pos < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 16;
        if (n > size - pos) n = size - pos;
        size_t consumed = 0;
        st = r_asn1_stream_decode(&ctx, p, list, data + pos, n, &consumed, memory());
        p = nullptr;
        check(consumed <= n);
        pos += consumed;
        if (consumed == 0) break;  // the element is complete; the program waits on its tree
    }
    r_asn1_coder_free(ctx);
    return st;
}

// Delivers the content of the first element's first primitive child (or of
// the element itself) through a 7-byte buffer.
void deliver(const uint8_t* data, size_t size) {
    static const uint32_t program[] = {
        RA_DOWN_R(1, 1),
        RA_CALL(R_ASN1_CB_DELIVER, 100, 1),
        RA_STOP(),
        0,
    };
    R_ITEM_LIST* list = r_item_list_new(memory());
    check(list != nullptr);
    R_ASN1_CODER* ctx = r_asn1_stream_new(memory());
    check(ctx != nullptr);
    r_asn1_coder_set_node_cb(ctx, r_asn1_default_node_cb());
    unsigned char buf[7];
    std::vector<unsigned char> got;
    size_t consumed = 0;
    check(r_item_list_add(list, 1, 16, 0, buf, 0, R_ITEM_REPLACE) == 0);
    check(r_item_list_add(list, 1, 17, 0, nullptr, (int)sizeof buf, R_ITEM_REPLACE) == 0);
    int st = r_asn1_stream_decode(&ctx, program, list, data, size, &consumed, memory());
    for (int rounds = 0; rounds < 100000; rounds++) {
        R_ITEM_RECORD* rec = nullptr;
        check(r_item_list_find(list, 1, 16, nullptr, &rec, 0) == 0);
        check(rec->len >= 0 && rec->len <= (int)sizeof buf);
        got.insert(got.end(), buf, buf + rec->len);
        if (st != R_ERROR_BUFFER_TOO_SMALL) break;
        check(r_item_list_add(list, 1, 16, 0, buf, 0, R_ITEM_REPLACE) == 0);
        st = r_asn1_stream_decode(&ctx, nullptr, list, nullptr, 0, &consumed, memory());
    }
    if (st == 0) {
        R_BER_NODE* n = r_asn1_coder_current(ctx);
        check(n != nullptr);
        check(got.size() == n->length);
        check(n->length == 0 || memcmp(got.data(), n->content, n->length) == 0);
    }
    r_asn1_coder_free(ctx);
    r_item_list_free(list);
}

void op_read(const uint8_t* data, size_t size) {
    static const uint32_t program[] = {
        RA_SIGNAL(0x1000), RA_DOWN_R(1, 1), RA_CALL(R_ASN1_CB_DELIVER, 100, 1), RA_SIGNAL(0x1000), RA_STOP(), 0,
    };
    // memory streams take the process default memory object
    static const bool defaults = R_STATE_init_defaults() == R_ERROR_NONE;
    check(defaults);
    R_ITEM_LIST* list = r_item_list_new(memory());
    check(list != nullptr);
    R_BIO* src = R_BIO_new_mem();
    check(src != nullptr);
    check(R_BIO_write(src, data, (int)size) == (int)size);
    R_BIO_ctrl(src, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_BIO* op = nullptr;
    check(r_bio_new_op(nullptr, 0, list, program, src, &op) == 0);
    unsigned char buf[5];
    size_t total = 0;
    int rounds = 0;
    for (; rounds < 100000; rounds++) {
        int n = R_BIO_read(op, buf, sizeof buf);
        if (n > 0) {
            check(n <= (int)sizeof buf);
            total += (size_t)n;
            continue;
        }
        if (n == 0 || (R_BIO_get_flags(op) & R_BIO_FLAGS_SHOULD_RETRY) == 0) break;
    }
    check(rounds < 100000);
    check(total <= size);
    R_BIO_free(op);
    r_item_list_free(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    R_ITEM_LIST* list = r_item_list_new(memory());
    check(list != nullptr);
    size_t whole = 0;
    const int one_call = r_asn1_decode_items(asn1test::kCertDecode, list, data, size, &whole, memory());
    R_ITEM_LIST* pieces = r_item_list_new(memory());
    check(pieces != nullptr);
    const int in_pieces = streamed(asn1test::kCertDecode, pieces, data, size, data[0]);
    if (one_call == 0) check(in_pieces == 0);
    r_item_list_free(pieces);
    deliver(data, size);
    op_read(data, size);
    if (one_call == 0) {
        std::vector<unsigned char> first, second;
        check(encode(asn1test::kCertEncode, list, first));
        R_ITEM_LIST* again = r_item_list_new(memory());
        check(r_asn1_decode_items(asn1test::kCertDecode, again, first.data(), first.size(), nullptr, memory()) == 0);
        check(encode(asn1test::kCertEncode, again, second));
        check(first == second);
        r_item_list_free(again);
    }
    r_item_list_free(list);

    const uint32_t* programs[] = {
        r_cms_ktri_decode_program(),
        r_cms_kekri_decode_program(),
        r_cms_aed_decode_program(),
    };
    for (const uint32_t* p : programs) decode_only(p, data, size);

    // the fixed decoders: basicConstraints as the path checks read it (strict
    // DER, never past the element), the Data reader in one call and in pieces
    const uint32_t* basic = r_asn1_program_get(R_ASN1_PROGRAM_BASIC_CONSTRAINTS);
    R_ITEM_LIST* bc = r_item_list_new(memory());
    check(bc != nullptr);
    size_t bc_used = 0;
    if (r_asn1_decode_items_der(basic, bc, data, size, &bc_used, memory()) == 0) check(bc_used <= size);
    r_item_list_free(bc);
    const uint32_t* data_read = r_asn1_program_get(R_ASN1_PROGRAM_CMS_DATA_READ);
    decode_only(data_read, data, size);
    R_ITEM_LIST* dl = r_item_list_new(memory());
    check(dl != nullptr);
    streamed(data_read, dl, data, size, data[0] ^ 0x5au);
    r_item_list_free(dl);

    R_ITEM_LIST* attr = r_item_list_new(memory());
    r_attr_decode(attr, data, size, nullptr);
    r_item_list_free(attr);
    R_ITEM_LIST* aki = r_item_list_new(memory());
    r_aki_decode(aki, data, size, nullptr);
    r_item_list_free(aki);
    R_PTR_STACK* attrs = nullptr;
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
