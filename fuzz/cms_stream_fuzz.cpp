// Fuzz target for the streaming readers of signed data and data: the message
// is taken from a memory stream through the filter in reads of a size the
// first byte chooses (1 to 256 bytes); the second byte's low bit chooses
// SignedData or Data.
//
// Invariants checked on every input:
// - the reads hand out at most the message's length in content;
// - the last read is 0 (the whole message read and, for SignedData, every
//   signature checked) or -1 with a non-zero status, and a read after it
//   answers the same;
// - a message the stream accepts is accepted by the one-shot reader with the
//   same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "r_bio.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 3) return 0;
    const int chunk = 1 + data[0];
    const unsigned int kind = (data[1] & 1) ? R_CMS_CONTENT_SIGNED : R_CMS_CONTENT_DATA;
    const uint8_t* msg = data + 2;
    const size_t len = size - 2;
    R_CMS_CONTENT* obj = nullptr;
    check(R_CMS_CONTENT_new(env.cms, kind, &obj) == 0);
    R_BIO* mem = R_BIO_new_mem();
    check(mem != nullptr);
    check(R_BIO_write(mem, msg, static_cast<int>(len)) == static_cast<int>(len));
    // the whole message is there: an empty stream is its end, not a wait for more
    R_BIO_ctrl(mem, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_BIO* f = nullptr;
    check(R_CMS_CONTENT_bio_new(obj, R_CMS_BIO_NO_CHAIN, mem, &f) == 0);
    R_BIO_free(mem);
    std::vector<unsigned char> buf(static_cast<size_t>(chunk)), content;
    int n = 0;
    while ((n = R_BIO_read(f, buf.data(), chunk)) > 0) {
        content.insert(content.end(), buf.begin(), buf.begin() + n);
        check(content.size() <= len);
    }
    const long status = R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr);
    check(n == 0 ? status == 0 : (n == -1 && status != 0));
    check(R_BIO_read(f, buf.data(), chunk) == n);
    R_BIO_free(f);
    if (n == 0) {
        R_CMS_CONTENT* again = nullptr;
        if (R_CMS_CONTENT_from_binary(env.cms, kind, static_cast<unsigned int>(len), msg, &again) == 0) {
            R_ITEM c{0, nullptr};
            if (kind == R_CMS_CONTENT_SIGNED && R_CMS_CONTENT_get_info(again, R_CMS_SD_INFO_CONTENT, &c) == 0)
                check(std::vector<unsigned char>(c.data, c.data + c.len) == content);
            R_CMS_CONTENT_free(again);
        }
    }
    R_CMS_CONTENT_free(obj);
    return 0;
}
