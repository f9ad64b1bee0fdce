/*
 * max_fragment_length (type 1): a client asks for records of at most 512, 1024, 2048 or 4096 plaintext bytes;
 * once the server answers with the same code both sides keep their records to that size. Internal declarations.
 */
#ifndef HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_MFL_H
#define HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_MFL_H

#include <stddef.h>

#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_EXT_TYPE_MAX_FRAGMENT_LENGTH 1
/* The codes and the plaintext limits they stand for (512 << (code - 1)). */
#define TLS_EXT_MFL_512 1
#define TLS_EXT_MFL_4096 4

/* A max_fragment_length offer of code (TLS_EXT_MFL_512 to TLS_EXT_MFL_4096; other codes R_ERROR_BAD_VALUE) at
 * *out, whose processing checks the peer's answer; 0 or a status. */
int TLS_EXT_TRUNCATED_MAX_FRAGMENT_SIZE_CREATE(int code, R_MEM *mem, TLS_EXT **out);
/* The processing of a negotiated max_fragment_length entry carrying the server's payload: it must be the one
 * byte offered (arg), else alert illegal_parameter; on success the entry is marked done. */
int TLS_EXT_F_EXT_PROCESS_FRAGMENT_SIZE(TLS_EXT *ext, R_SSL *s, void *arg);
/* A client's handling of the server's max_fragment_length answer (len bytes at data): the offered entry is
 * replaced by its negotiated copy once the copy's processing accepts the answer. 1, or 0 with *alert set
 * (unsupported_extension when nothing was offered, the entry's alert when the answer is refused, internal_error
 * on an internal failure). */
int tls_ext_max_fragment_answer(R_SSL *s, const unsigned char *data, size_t len, int *alert);
/* Forgets an earlier negotiation before a new ServerHello is read (the offer stays). */
void tls_ext_max_fragment_reset(R_SSL *s);
/* The plaintext limit the connection negotiated: 512 to 4096, or 0 when none was agreed. */
int tls_ext_max_fragment_len(const R_SSL *s);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_MFL_H */
