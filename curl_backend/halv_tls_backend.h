/*
 * The TLS backend libcurl is linked with: its record is Curl_ssl_external.
 */
#ifndef HALV_CURL_BACKEND_HALV_TLS_BACKEND_H
#define HALV_CURL_BACKEND_HALV_TLS_BACKEND_H

/* The backend's identifier in libcurl's list of TLS backends. */
#define HALV_TLS_BACKEND_ID 13

/* The TLS option word (R_SSL_OP_* bits) the backend starts its shared context
 * from. */
#define R_SSL_OP_BACKEND 0x1FB2u

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The client's PKCS#12 keystore file (null: none). Set before libcurl's
 * global initialisation, which loads it into the shared TLS context; the
 * text must stay valid until then, later changes have no effect. */
extern const char* curl_backend_keystore_path;

/* Asked for the keystore's password when the empty password does not open
 * it: writes the password (no terminating NUL) into `buffer` of `size` bytes
 * and returns its length, or -1 when none can be had (no terminal to ask
 * on). The backend wipes the buffer after use. Null: only the empty password
 * is tried. Set before libcurl's global initialisation. A keystore the
 * empty password does not open writes its failure line on the standard
 * error stream only once it is refused for good: not before the question. */
extern int (*curl_backend_keystore_password)(char* buffer, size_t size);

/* Why the keystore could not be loaded (a constant text such as "the
 * password is wrong"), or null when it was or none was named. */
extern const char* curl_backend_keystore_failure;

#ifdef __cplusplus
}
#endif

#endif
