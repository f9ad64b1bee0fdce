/*
 * The TLS backend libcurl is linked with: its record is Curl_ssl_external.
 */
#ifndef HALV_CURL_BACKEND_HALV_TLS_BACKEND_H
#define HALV_CURL_BACKEND_HALV_TLS_BACKEND_H

/* The backend's identifier in libcurl's list of TLS backends. */
#define HALV_TLS_BACKEND_ID 13

#endif
