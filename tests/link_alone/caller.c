/* A caller outside the build: C code that includes the public headers and
 * links libtoolkit.a alone (with the system's threads, loader and C++
 * runtime), then hashes "abc" with SHA-256 through the public objects. */
#include <stdio.h>
#include <string.h>

#include "r_cr.h"
#include "r_error.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_state.h"

int main(void) {
    /* FIPS 180-2, appendix B.1 */
    static const unsigned char expected[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    R_LIB_CTX* lib = NULL;
    R_CR_CTX* cctx = NULL;
    R_CR* cr = NULL;
    unsigned char digest[32];
    unsigned int n = sizeof digest;
    int ok = R_STATE_init_defaults() == R_ERROR_NONE &&
             R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib) == R_ERROR_NONE &&
             R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()) == R_ERROR_NONE &&
             R_CR_CTX_new_ef(lib, NULL, &cctx) == R_ERROR_NONE &&
             R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &cr) == R_ERROR_NONE &&
             R_CR_digest_init(cr) == R_ERROR_NONE &&
             R_CR_digest_update(cr, (const unsigned char*)"abc", 3) == R_ERROR_NONE &&
             R_CR_digest_final(cr, digest, &n) == R_ERROR_NONE && n == sizeof expected &&
             memcmp(digest, expected, sizeof expected) == 0;
    R_CR_free(cr);
    R_CR_CTX_free(cctx);
    R_LIB_CTX_delete(lib);
    puts(ok ? "SHA-256 of \"abc\" through libtoolkit.a alone: correct" : "SHA-256 through libtoolkit.a alone failed");
    return ok ? 0 : 1;
}
