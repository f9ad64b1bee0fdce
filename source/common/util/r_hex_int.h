/*
 * Text printers' helpers: hexadecimal dumps to a byte stream and the names of
 * the named elliptic curves.
 */
#ifndef HALV_INCLUDE_R_HEX_H
#define HALV_INCLUDE_R_HEX_H

#include "source/common/bio/r_bio_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes count bytes as lower-case hexadecimal pairs, each preceded by "0x"
 * with prefix mode 1 and followed by the separator when it is not 0. With
 * per_line > 0 each line holds that many bytes and starts with indent spaces;
 * with 0 the indent is written once and the dump ends with a line feed.
 * Returns 1 when written, 0 for no data, -1 for a prefix mode other than 0
 * and 1, an indent outside 0..76 or a negative per_line. */
int r_bio_print_hex(R_BIO *bio, const unsigned char *data, int count, int prefix_mode, int separator, int indent,
                    int per_line);

/* Copies the name of a named curve (object numbers 4096 to 4155) with its
 * NUL; 10008 for an unknown curve, 10016 when the name does not fit. */
int r_id_name_copy(int curve_id, unsigned int size, char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_HEX_H */
