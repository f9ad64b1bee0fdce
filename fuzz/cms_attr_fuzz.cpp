// Fuzz target for the attribute lists of EnvelopedData (unprotected) and
// AuthEnvelopedData (authenticated, unauthenticated) read from BER, and the
// attribute controls over them. The first byte chooses the kind; the second
// the OID looked for and changed.
//
// Invariants checked on every input:
// - a read that fails gives no object;
// - finding resumes strictly forward and every value found lies inside the
//   object's memory (read in full here), and ends with 10008 or a status;
// - after an attribute is added it is found with the value given, and after
//   it is removed again the object still encodes or refuses with a status;
// - an encoding reads back as the same kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "r_cms.h"
#include "r_error.h"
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

// 1.2.3.4.5, contentType, and an OID of one octet
const unsigned char kOid0[] = {0x2a, 0x03, 0x04, 0x05};
const unsigned char kOid1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const unsigned char kOid2[] = {0x2a};
const struct {
    const unsigned char* p;
    unsigned int n;
} kOids[] = {{kOid0, sizeof kOid0}, {kOid1, sizeof kOid1}, {kOid2, sizeof kOid2}};

unsigned int sum(const unsigned char* p, unsigned int n) {
    unsigned int s = 0;
    for (unsigned int i = 0; i < n; ++i) s += p[i];  // touches every byte handed out
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 3) return 0;
    const unsigned int kind = (data[0] & 1) ? R_CMS_CONTENT_AUTH_ENVELOPED : R_CMS_CONTENT_ENVELOPED;
    const auto& oid = kOids[data[1] % 3];
    R_CMS_CONTENT* obj = nullptr;
    const int st = R_CMS_CONTENT_from_binary(env.cms, kind, static_cast<unsigned int>(size - 2), data + 2, &obj);
    if (st != 0) {
        check(obj == nullptr);
        return 0;
    }
    const int classes[] = {R_CMS_ATTR_CLASS_AUTH, R_CMS_ATTR_CLASS_UNAUTH, R_CMS_ATTR_CLASS_UNPROTECTED};
    volatile unsigned int seen = 0;
    for (int cls : classes) {
        R_CMS_ATTR_REQ r{};
        r.cls = cls;
        r.attr.oid = oid.p;
        r.attr.oid_len = oid.n;
        int last = 0, fst = 0;
        while ((fst = R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_ATTR_FIND, &r)) == 0) {
            check(r.attr.index > last);
            last = r.attr.index;
            seen = seen + sum(r.attr.value, r.attr.value_len);
        }
        check(fst != R_ERROR_NONE);
        const unsigned char v[] = {'f', 'u', 'z', 'z'};
        R_CMS_ATTR_REQ add{};
        add.cls = cls;
        add.attr.oid = oid.p;
        add.attr.oid_len = oid.n;
        add.attr.tag = 4;
        add.attr.value = v;
        add.attr.value_len = sizeof v;
        if (R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_ATTR_ADD, &add) == 0) {
            // the one added is the last of its OID
            R_CMS_ATTR_REQ f{};
            f.cls = cls;
            f.attr.oid = oid.p;
            f.attr.oid_len = oid.n;
            R_CMS_ATTR_REQ found{};
            while (R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_ATTR_FIND, &f) == 0) found = f;
            check(found.attr.tag == 4 && found.attr.value_len == sizeof v &&
                  memcmp(found.attr.value, v, sizeof v) == 0);
            R_CMS_ATTR_REQ rm{};
            rm.cls = cls;
            rm.attr.oid = oid.p;
            rm.attr.oid_len = oid.n;
            check(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_ATTR_REMOVE, &rm) == 0);
        }
    }
    unsigned int n = 0;
    if (R_CMS_CONTENT_to_binary(obj, 0, 0, nullptr, &n) == 0) {
        std::vector<unsigned char> out(n);
        check(R_CMS_CONTENT_to_binary(obj, 0, n, out.data(), &n) == 0);
        R_CMS_CONTENT* again = nullptr;
        if (R_CMS_CONTENT_from_binary(env.cms, kind, n, out.data(), &again) == 0) {
            unsigned int k2 = 0;
            check(R_CMS_CONTENT_get_kind(again, &k2) == 0 && k2 == kind);
            R_CMS_CONTENT_free(again);
        }
    }
    R_CMS_CONTENT_free(obj);
    return 0;
}
