// Fuzz target for the BER layer that reads what a network peer sends: the
// header reader, the node-table parser, the BER-to-DER conversion with the
// writer, the element reader and the item cursor.
//
// Invariants checked on every input:
// - a header that reads fits the header copy of a node;
// - a parse that succeeds has consumed the whole input;
// - the DER conversion writes exactly the length it computed, the result
//   parses again, and converting it once more changes nothing;
// - the reader's walk reports encodings that lie inside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_ber.h"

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

std::vector<unsigned char> convert(const unsigned char* data, size_t size, bool* ok) {
    std::vector<unsigned char> copy(data, data + size);
    R_BER_NODES t;
    memset(&t, 0, sizeof(t));
    r_ber_nodes_init(memory(), &t, nullptr, 0, 0);
    size_t consumed = 0;
    std::vector<unsigned char> out;
    *ok = false;
    if (r_ber_parse_nodes(&t, copy.data(), copy.size(), &consumed) == 0 && t.count > 0) {
        check(consumed == size);
        uint32_t total = 0;
        check(r_ber_nodes_to_der(&t, &total) == 0);
        out.resize(total);
        uint32_t written = 0;
        check(r_ber_nodes_write(&t.nodes[0], out.data(), &written, total) == 0);
        check(written == total);
        *ok = true;
    }
    r_ber_nodes_free(&t);
    return out;
}

void walk(R_BER_READER* r, const unsigned char* data, size_t size, int depth) {
    size_t len = 0;
    if (r_ber_reader_get_encoding(r, 0, nullptr, &len) == 0) check(len <= size);
    R_BER_VALUE* v = nullptr;
    if (r_ber_elem_new(memory(), &v) == 0) {
        if (r_ber_reader_get_value(r, v) == 0) {
            uint32_t clen = 0, u = 0;
            const unsigned char* content = nullptr;
            check(r_ber_elem_get_content(v, &clen, &content) == 0);
            check(clen == 0 || (content >= data && content + clen <= data + size));
            r_ber_value_get_uint(v, &u);
        }
        r_ber_value_free(v);
    }
    uint32_t count = 0;
    if (depth > 200 || r_ber_reader_count(r, &count) != 0 || count == 0) return;
    check(r_ber_reader_down(r, 1) == 0);
    for (uint32_t i = 0; i < count; i++) {
        walk(r, data, size, depth + 1);
        if (i + 1 < count) check(r_ber_reader_next(r, 1) == 0);
    }
    check(r_ber_reader_next(r, 1) != 0);
    check(r_ber_reader_up(r, 1) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    R_BER_NODE header;
    memset(&header, 0, sizeof(header));
    if (r_ber_read_header(&header, data, size) == 0) {
        // the copy of the header octets has room for R_BER_HDR_MAX of them
        check(header.hdr_len <= R_BER_HDR_MAX);
        unsigned char again[R_BER_HDR_MAX];
        // a definite header re-encodes in at most as many octets
        if ((header.form & R_BER_FORM_INDEFINITE) == 0) check(r_ber_header_encode(&header, again) <= header.hdr_len);
    }

    bool ok = false;
    std::vector<unsigned char> der = convert(data, size, &ok);
    if (ok) {
        bool ok2 = false;
        std::vector<unsigned char> der2 = convert(der.data(), der.size(), &ok2);
        check(ok2);
        check(der2 == der);
    }

    R_BER_READER* r = nullptr;
    if (r_ber_reader_new(memory(), &r) == 0) {
        size_t consumed = 0;
        if (r_ber_reader_parse(r, size, data, &consumed) == 0) {
            check(consumed == size);
            walk(r, data, size, 0);
        }
        r_ber_reader_free(r);
    }

    R_ITEM cursor = {(unsigned int)size, const_cast<unsigned char*>(data)};
    R_ITEM out = {0, nullptr};
    while (cursor.len > 0) {
        if (r_ber_item_take(&cursor, cursor.data[0] & 0x1f, &out) != 0) break;
        check(out.data >= data && out.data + out.len <= data + size);
    }
    return 0;
}
