/*
 * Certificate revocation lists (X.509 v1 and v2 CRLs): decoded from DER or
 * PEM, encoded again, read field by field and entry by entry, verified with
 * the issuer's certificate, searched for a certificate's serial number and
 * checked against the profile rules for CRLs. Every call returns a toolkit
 * status (R_ERROR_*, 0 on success).
 */
#ifndef HALV_INCLUDE_R_CRL_H
#define HALV_INCLUDE_R_CRL_H
#include "r_bio.h"
#include "r_cert.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_crl_st R_CRL;

/* Read formats of R_CRL_read_bio. */
#define R_CRL_FORMAT_DER 0
#define R_CRL_FORMAT_PEM 4352 /* one "X509 CRL" block */
/* The most bytes R_CRL_read_bio takes from a BIO before it gives up
 * (R_ERROR_BUFFER_TOO_SMALL). */
#define R_CRL_READ_MAX (64u * 1024u * 1024u)

/* Decoding flags: the CRL keeps pointers into the caller's bytes, which must
 * then outlive it. */
#define R_CRL_SHARE 1

/* CRL information ids (R_CRL_get_info). Byte fields give an R_ITEM, the
 * update times an R_CRL_TIME; the bytes are the CRL's. */
#define R_CRL_INFO_SIG_ALG 3               /* int: inner signature algorithm id (R_CR_ID_*) */
#define R_CRL_INFO_ISSUER 4                /* R_ITEM: issuer Name DER */
#define R_CRL_INFO_THIS_UPDATE 5           /* R_CRL_TIME */
#define R_CRL_INFO_NEXT_UPDATE 6           /* R_CRL_TIME; R_ERROR_NOT_FOUND when absent */
#define R_CRL_INFO_OUTER_SIG_ALG 13        /* int: outer signature algorithm id */
#define R_CRL_INFO_SIGNATURE 14            /* R_ITEM: signature bytes */
#define R_CRL_INFO_SIG_ALG_PARAMS 19       /* R_ITEM: inner algorithm parameters DER; NOT_FOUND when absent */
#define R_CRL_INFO_TBS 24                  /* R_ITEM: whole to-be-signed DER */
#define R_CRL_INFO_OUTER_SIG_PARAMS 29     /* R_ITEM: outer algorithm parameters DER; NOT_FOUND when absent */
#define R_CRL_INFO_ENTRY_COUNT 31          /* int: number of revoked entries */
#define R_CRL_INFO_SIG_ALG_DER 40          /* R_ITEM: the whole inner AlgorithmIdentifier DER */
#define R_CRL_INFO_OUTER_SIG_ALG_DER 41    /* R_ITEM: the whole outer AlgorithmIdentifier DER */
#define R_CRL_INFO_EXT_BY_NUMBER_MIN 16402 /* 16402 .. 16515: CRL extension by number into an R_CERT_EXT * */
#define R_CRL_INFO_LIB_CTX 32769           /* R_LIB_CTX * */
#define R_CRL_INFO_CR_CTX 32770            /* R_CR_CTX *: the CRL's; set hands a context over to the CRL */
#define R_CRL_INFO_THIS_UPDATE_TIME 65541  /* R_TIME *: thisUpdate written into the caller's time object */
#define R_CRL_INFO_NEXT_UPDATE_TIME 65542  /* R_TIME *: nextUpdate; R_ERROR_NOT_FOUND when absent */
#define R_CRL_INFO_VERSION 32771           /* int: -1 unset, 0 v1, 1 v2 */
#define R_CRL_INFO_ENTRY 32772             /* R_CRL_ENTRY: the entry at its index; 10008 outside 0 .. count - 1 */
#define R_CRL_INFO_EXT_BY_INDEX 32773      /* R_CERT_EXT *: CRL extension at the object's index */
#define R_CRL_INFO_EXT_COUNT 32774         /* int: number of CRL extensions */
#define R_CRL_INFO_MEM 32778               /* R_MEM * */

/* CRL extension numbers for the by-number reads (others: R_CERT_EXT_*). */
#define R_CRL_EXT_CRL_NUMBER 16404
#define R_CRL_EXT_DELTA_CRL_INDICATOR 16411
#define R_CRL_EXT_ISSUING_DIST_POINT 16412
#define R_CRL_EXT_FRESHEST_CRL 16430

/* A time field: ASN.1 tag (23 UTCTime, 24 GeneralizedTime) and its text. */
typedef struct R_CRL_TIME {
    int tag;
    unsigned int len;
    const unsigned char *data;
} R_CRL_TIME;

/* One revoked entry as read: the serial (INTEGER content), the revocation
 * date and the entry extensions DER (len 0 when absent); the bytes are the
 * CRL's and stay valid while it lives and is not decoded again. */
typedef struct R_CRL_ENTRY {
    int index;
    R_ITEM serial;
    R_CRL_TIME date;
    R_ITEM extensions;
} R_CRL_ENTRY;

/* Revoked entry information ids (R_CRL_entry_get_info); entry extensions go
 * into an R_CERT_EXT * (R_ERROR_NOT_FOUND when the entry has none). */
#define R_CRL_ENTRY_INFO_REASON 16405       /* R_CERT_EXT *: reasonCode */
#define R_CRL_ENTRY_INFO_HOLD 16407         /* R_CERT_EXT *: holdInstructionCode */
#define R_CRL_ENTRY_INFO_INVALIDITY 16408   /* R_CERT_EXT *: invalidityDate */
#define R_CRL_ENTRY_INFO_CERT_ISSUER 16413  /* R_CERT_EXT *: certificateIssuer */
#define R_CRL_ENTRY_INFO_EXT_BY_INDEX 32773 /* R_CERT_EXT *: the entry extension at the object's index */
#define R_CRL_ENTRY_INFO_EXT_COUNT 32774    /* int: number of entry extensions (0 when none) */
#define R_CRL_ENTRY_INFO_SERIAL 32775       /* R_ITEM */
#define R_CRL_ENTRY_INFO_DATE 32776         /* R_CRL_TIME */
#define R_CRL_ENTRY_INFO_SET_INDEX 32777    /* int: reads the entry at this index into the record */
#define R_CRL_ENTRY_INFO_MEM 32779          /* R_MEM * */
#define R_CRL_ENTRY_INFO_DATE_TIME 98312    /* R_TIME *: the revocation date */

/* Text dump format of R_CRL_print. */
#define R_CRL_PRINT_TEXT 4096

/* Makes an empty CRL through the library context's CRL resource; the
 * caller's (R_CRL_free). */
int R_CRL_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CRL **out);
/* Drops one reference; the last frees the CRL (a null is ignored). */
int R_CRL_free(R_CRL *crl);
/* Takes a reference: the CRL then lives until every holder has freed it. */
int R_CRL_up_ref(R_CRL *crl);
/* Decodes one DER CRL (flags: R_CRL_SHARE), replacing all fields; *consumed
 * gets the bytes taken. R_ERROR_BAD_DATA for malformed input. */
int R_CRL_from_binary(R_CRL *crl, int flags, unsigned int len, const unsigned char *data, unsigned int *consumed);
/* Makes a CRL and decodes DER into it; nothing is made on failure. */
int R_CRL_from_binary_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, int flags, unsigned int len, const unsigned char *data,
                         unsigned int *consumed, R_CRL **out);
/* A copy of the CRL (mem null: the CRL's memory object); with R_CRL_SHARE a
 * decoded copy points into the original's bytes, which must outlive it. The
 * copy is the caller's (R_CRL_free); nothing is made on failure. */
int R_CRL_dup(R_CRL *crl, R_MEM *mem, int flags, R_CRL **out);
/* Writes the CRL as text (format R_CRL_PRINT_TEXT; other words are taken
 * as it), every line led by prefix when it is not null: version, signature
 * algorithm, issuer, update times, extensions, the revoked entries with
 * their extensions, and the signature. Text from the CRL is written with
 * control characters escaped. R_ERROR_IO on a short write. */
int R_CRL_print(R_CRL *crl, R_BIO *bio, int format, const char *prefix);
/* Reads information id (R_CRL_ENTRY_INFO_*) of an entry read with
 * R_CRL_get_entry (or, with R_CRL_ENTRY_INFO_SET_INDEX, of the entry at the
 * index *out, read into the record first). */
int R_CRL_entry_get_info(R_CRL *crl, R_CRL_ENTRY *entry, int id, void *out);
/* Writes the DER into buffer (size bytes); with a null buffer only *out_len. */
int R_CRL_to_binary(R_CRL *crl, unsigned int size, unsigned char *buffer, unsigned int *out_len);
/* Reads information id (R_CRL_INFO_*) into out. */
int R_CRL_get_info(R_CRL *crl, int id, void *out);
/* Number of revoked entries. */
int R_CRL_get_entry_count(R_CRL *crl, int *out);
/* The entry at index (0 .. count - 1, else R_ERROR_NOT_FOUND). */
int R_CRL_get_entry(R_CRL *crl, int index, R_CRL_ENTRY *entry);
/* Copies the issuer DER into buffer (size bytes; R_ERROR_BUFFER_TOO_SMALL
 * when short); with a null buffer only *out_len. */
int R_CRL_get_issuer_der(R_CRL *crl, unsigned int size, unsigned char *buffer, unsigned int *out_len);
/* Reads one CRL from a BIO in R_CRL_FORMAT_DER (at most R_CRL_READ_MAX
 * bytes) or R_CRL_FORMAT_PEM; other formats R_ERROR_NOT_IMPLEMENTED. */
int R_CRL_read_bio(R_LIB_CTX *lib_ctx, R_MEM *mem, R_BIO *bio, int format, R_CRL **out);
/* Opens a file (R_ERROR_NOT_FOUND when it cannot be opened) and reads it as
 * R_CRL_read_bio does. */
int R_CRL_read_file(R_LIB_CTX *lib_ctx, R_MEM *mem, const char *path, int format, R_CRL **out);
/* Verifies the signature with the issuer certificate's key: *result 1 when
 * it verifies, else 0. R_ERROR_BAD_VALUE when the CRL's issuer is not the
 * certificate's subject. The whole algorithm identifier (RSA-PSS parameters
 * included) drives the check. */
int R_CRL_verify(R_CRL *crl, R_CERT *issuer, int *result);
/* Builds a new CRL field by field on an empty (never decoded) CRL:
 * R_CRL_INFO_VERSION (int 0 or 1; v2 when never set), R_CRL_INFO_THIS_UPDATE
 * and _NEXT_UPDATE (R_CRL_TIME, or an R_TIME * with _THIS_UPDATE_TIME and
 * _NEXT_UPDATE_TIME: UTCTime, GeneralizedTime from 2050), R_CRL_INFO_ENTRY
 * (R_CRL_ENTRY appended: serial, date, extensions DER or len 0; its index is
 * written back), R_CRL_INFO_EXT_BY_INDEX (an R_CERT_EXT * appended),
 * R_CRL_INFO_ISSUER (R_ITEM: a Name DER, replaced by the issuer's subject
 * when signing). A CRL signed elsewhere is assembled from R_CRL_INFO_SIG_ALG
 * (int *: an algorithm id whose identifier needs no parameters beyond NULL),
 * R_CRL_INFO_TBS (R_ITEM: one tbsCertList) and R_CRL_INFO_SIGNATURE (R_ITEM):
 * once all three are set the CRL reads as if decoded from them.
 * R_CRL_INFO_CR_CTX (R_CR_CTX *) hands the CRL a crypto context, decoded or
 * not. R_ERROR_NOT_SUPPORTED on a decoded CRL, R_ERROR_BAD_VALUE for other
 * ids, R_ERROR_BAD_RANGE for other versions, R_ERROR_BAD_DATA for malformed
 * bytes. */
int R_CRL_set_info(R_CRL *crl, int id, void *value);
/* Signs the CRL being built with the issuer's key and a signature algorithm
 * (R_CR_ID_*): the issuer becomes the certificate's subject, the algorithm
 * identifier is the signing operation's whole one (RSA-PSS parameters
 * included), and the CRL then reads as if decoded from the result.
 * R_ERROR_BAD_VALUE when the key does not fit the algorithm; a v1 CRL needs
 * a nextUpdate and no extensions (R_ERROR_NOT_SUPPORTED). */
int R_CRL_sign(R_CRL *crl, R_CERT *issuer, R_PKEY *key, int sig_alg);
/* Looks a certificate up among the revoked entries: 0 and the entry (when
 * entry is not null) when its issuer is the CRL's and its serial is listed,
 * else R_ERROR_NOT_FOUND. */
int R_CRL_find_revoked(R_CRL *crl, R_CERT *cert, R_CRL_ENTRY *entry);

/* Structural checks. Flags: which groups run. Findings are status records
 * {45 << 24 | function << 12 | reason} in the CRL's status list (a finding
 * the list holds already, same code, file and line, is not added again) and
 * set *verdict to R_ERROR_FAILED; the return value reports only a check that
 * could not run. A CRL may be checked by many threads at once. */
#define R_CRL_CHECK_CRITICAL 0x10000000
#define R_CRL_CHECK_VERSION 0x20000000
#define R_CRL_CHECK_ALL 0x40000000
#define R_CRL_STATUS_LIBRARY 45
int R_CRL_check(R_CRL *crl, int flags, int *verdict);
/* The next status record (or with R_CRL_STATUS_LAST the one recorded last, also when the list held it already);
 * R_ERROR_NOT_FOUND when none. */
#define R_CRL_STATUS_LAST 1
int R_CRL_next_status(R_CRL *crl, int flags, int32_t *out);
/* As R_CRL_next_status, also giving the source file text (static) and line of the check that recorded it (file
 * and line may be null). */
int R_CRL_next_status_ex(R_CRL *crl, int flags, int32_t *out, const char **file, int *line);
/* Empties the status list. */
int R_CRL_clear_status(R_CRL *crl);

#ifdef __cplusplus
}
#endif
#endif
