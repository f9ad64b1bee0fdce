/* Opening key files named by a key source. */
#ifndef HALV_SOURCE_COMMON_PKEY_R_KEY_FILE_H
#define HALV_SOURCE_COMMON_PKEY_R_KEY_FILE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file for binary reading, or null; a symbolic link is not followed. */
FILE *r_key_file_open_read(const char *path);

#ifdef __cplusplus
}
#endif

#endif
