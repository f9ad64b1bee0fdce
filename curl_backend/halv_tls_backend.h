/*
 * The TLS backend libcurl is linked with: its record is Curl_ssl_external.
 */
#ifndef HALV_CURL_BACKEND_HALV_TLS_BACKEND_H
#define HALV_CURL_BACKEND_HALV_TLS_BACKEND_H

/* The backend's identifier in libcurl's list of TLS backends. */
#define HALV_TLS_BACKEND_ID 13

#ifdef __cplusplus
extern "C" {
#endif

/* The client's PKCS#12 keystore file (null: none). Set before libcurl's
 * global initialisation, which loads it into the shared TLS context; the
 * text must stay valid until then, later changes have no effect. */
extern const char* curl_backend_keystore_path;

#ifdef __cplusplus
}
#endif

#endif
