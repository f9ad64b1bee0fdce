/*
 * Wide-character path names as the file layer's callers give them, turned
 * into the UTF-8 names the runtime opens.
 */
#ifndef HALV_SOURCE_COMMON_BIO_WIDE_PATH_H
#define HALV_SOURCE_COMMON_BIO_WIDE_PATH_H

#include <wchar.h>
#include <string>

// False for text that is not valid Unicode (lone surrogates, values above
// 0x10FFFF) or that holds an embedded NUL.
bool r_wide_path_to_utf8(const wchar_t *wide, std::string *out);

#endif
