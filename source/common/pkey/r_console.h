/*
 * The console the passphrase prompt talks to: the error stream for prompts
 * and standard input for lines, with echo switched off on a terminal.
 */
#ifndef HALV_SOURCE_COMMON_PKEY_R_CONSOLE_H
#define HALV_SOURCE_COMMON_PKEY_R_CONSOLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes text to the error stream: 0, or -1 when it cannot be written. */
int r_console_write(const char *text);
/* Reads one line from standard input into buf (at most size - 1 characters,
 * NUL-terminated, line end removed); the rest of a longer line is read and
 * dropped. *cut is set when characters were dropped, *eof when input ended
 * before a line end. Echo is off while a terminal is read. 0, or -1 on a
 * read error. */
int r_console_read_line(char *buf, size_t size, int *cut, int *eof);

#ifdef __cplusplus
}
#endif

#endif
