/*
 * The supported-curves extension: internal declarations. A curve list is a zero-terminated array of named-curve
 * numbers.
 */
#ifndef HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_ECC_H
#define HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_ECC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The list a client offers by default: secp256r1, secp384r1, secp521r1. */
const uint32_t *tls_ext_ecc_default_curves(void);
/* Every curve the library knows, in its order of preference (zero-terminated). */
const uint32_t *tls_ext_ecc_supported_curves(void);
/* 1 when the library knows the curve (the 15 curves of its supported list), else 0. */
int tls_ext_ecc_is_supported(uint32_t curve);
/* The named-curve number of a kernel curve identifier, 0 when it has none. */
uint32_t tls_ext_ecc_curve_from_kernel(int32_t kernel);
/* The kernel curve identifier of a named curve, 0 when unknown. */
int32_t tls_ext_ecc_kernel_of(uint32_t curve);
/* Bytes of a coordinate of the curve, 0 when unknown. */
int tls_ext_ecc_field_bytes(uint32_t curve);
/* 0 when every curve of list is supported (and there are at most 32766), else R_ERROR_BAD_DATA. */
int tls_ext_ecc_check_list(const uint32_t *list);
/* Writes the payload of list to out (room bytes; out null: length only), its length at *out_len; 0 or a status. */
int tls_ext_ecc_encode(const uint32_t *list, unsigned char *out, size_t room, size_t *out_len);
/* Keeps, in the payload's order and once each, the curves of a received payload that are in acceptable, as a
 * zero-terminated array at out (room entries, terminator included), their number at *count; R_ERROR_BAD_VALUE for
 * a payload of 1 byte or less, a length field that disagrees with it or an odd length; 0 or a status. */
int tls_ext_ecc_decode(const unsigned char *payload, size_t len, const uint32_t *acceptable, uint32_t *out, size_t room,
                       size_t *count);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_TLSK_SSL_TLS_EXT_R_TLS_EXT_ECC_H */
