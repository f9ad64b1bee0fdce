// The GeneralNames list object: the names of an alternative-name extension
// (or of a distribution point) as a list of entries, read from and written
// back to the content of a SEQUENCE OF GeneralName.
#pragma once

#include "r_lib_ctx.h"
#include "r_mem.h"

#include <cstdint>

/* Information and set-information ids of the list. */
#define R_GEN_NAMES_INFO_COUNT 100001 /* get: int32_t, the number of entries */
#define R_GEN_NAMES_INFO_FLAGS 100002 /* get and set: int32_t, the owner's flag word */
#define R_GEN_NAMES_INFO_DER 100003   /* get and set: R_ITEM, the SEQUENCE's content */
#define R_GEN_NAMES_INFO_ENTRY 100004 /* get: the entry at record.index; set: appends, index out */

/* Entry types: GeneralName tag [n] is type n + 1; a lone RDN is type 10. */
#define R_GEN_NAME_OTHER 1
#define R_GEN_NAME_RFC822 2
#define R_GEN_NAME_DNS 3
#define R_GEN_NAME_X400 4
#define R_GEN_NAME_DIRECTORY 5
#define R_GEN_NAME_EDI_PARTY 6
#define R_GEN_NAME_URI 7
#define R_GEN_NAME_IP 8
#define R_GEN_NAME_REGISTERED_ID 9
#define R_GEN_NAME_RDN 10

/* One entry: its type and the content octets of its element (for a lone RDN,
 * the whole SET). On get the bytes belong to the list; on set they are copied. */
typedef struct r_gen_name_entry_st {
    int32_t index;
    int32_t type;
    uint32_t len;
    const unsigned char *data;
} R_GEN_NAME_ENTRY;

typedef struct r_gen_names_st R_GEN_NAMES;

/* Extension information ids that hand every alternative name to a list
 * object given as out (its DER set to the SEQUENCE's content, its flag
 * word to 1). */
#define R_CERT_EXT_INFO_SAN_ALL 0x4209
#define R_CERT_EXT_INFO_IAN_ALL 0x4409

/* A new empty list, the caller's (r_gen_names_free); memory from the library
 * context when none is given; R_ERROR_NULL_ARG without out. */
int r_gen_names_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_GEN_NAMES **out);
/* Frees the list (null-safe). */
void r_gen_names_free(R_GEN_NAMES *names);
/* Reads information id (R_GEN_NAMES_INFO_*); R_ERROR_NOT_AVAILABLE for the
 * count of a list with neither entries nor DER, R_ERROR_BAD_RANGE for an
 * entry index past the end, R_ERROR_BAD_DATA for malformed DER, other ids
 * R_ERROR_NOT_SUPPORTED. */
int r_gen_names_get_info(R_GEN_NAMES *names, int id, void *record);
/* Sets the flag word, replaces the DER (the entries are dropped) or appends
 * an entry (the cached DER is dropped; record->index receives its index);
 * other ids R_ERROR_NOT_SUPPORTED. */
int r_gen_names_set_info(R_GEN_NAMES *names, int id, void *record);
