/*
 * The system counters behind the "System Information" source on this
 * system: the query answers each information class with the matching
 * figures read from /proc (processor performance and context switches from
 * /proc/stat, interrupts per processor from /proc/interrupts, the file cache
 * from /proc/meminfo, allocator lists from /proc/vmstat). Figures are 64-bit
 * values in the machine's byte order, interrupt totals 32-bit per processor.
 * The text readers are streaming and bounded: a line of any length costs no
 * memory, and at most R_PROC_READ_CAP bytes of a file are read.
 */
#ifndef MODULES_QZL_AUX_ENTROPY_R_SYSINFO_PROC_H
#define MODULES_QZL_AUX_ENTROPY_R_SYSINFO_PROC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Query statuses (0 success). */
#define R_SYSINFO_QUERY_FAILED 1   /* the file cannot be read or holds no figure */
#define R_SYSINFO_QUERY_TOO_LONG 2 /* the answer does not fit the caller's buffer */
#define R_SYSINFO_QUERY_BAD_CLASS 3

#define R_PROC_READ_CAP (1u << 20)
#define R_PROC_KEY_MAX 31u
#define R_PROC_MAX_FIGURES 16u
#define R_PROC_MAX_CPUS 128u

/* One wanted line: its first word (a trailing colon ignored) and how many
 * leading numbers of the line are kept, stored from figure index `first`. */
typedef struct R_PROC_KEY {
    const char *name;
    unsigned int first;
    unsigned int count;
} R_PROC_KEY;

/* Reader of "word number number ..." lines (/proc/stat, /proc/meminfo,
 * /proc/vmstat). Numbers past 2^64 wrap. */
typedef struct R_PROC_KV_READER {
    const R_PROC_KEY *keys;
    unsigned int nkeys;
    uint64_t figures[R_PROC_MAX_FIGURES];
    unsigned int found; /* wanted lines seen */
    /* line state */
    char word[R_PROC_KEY_MAX + 1];
    unsigned int word_len;
    int word_over;
    int phase; /* 0 before the word, 1 in it, 2 among the numbers, 3 rest of the line ignored */
    int key;   /* index of the wanted line, -1 none */
    unsigned int field;
    int in_number;
    uint64_t number;
} R_PROC_KV_READER;

void r_proc_kv_init(R_PROC_KV_READER *r, const R_PROC_KEY *keys, unsigned int nkeys);
void r_proc_kv_feed(R_PROC_KV_READER *r, const char *text, size_t len);
/* Ends the last line (one without a newline counts). */
void r_proc_kv_finish(R_PROC_KV_READER *r);

/* Reader of /proc/interrupts: the heading names the processors ("CPU0
 * CPU1 ..."), every later line "label: n0 n1 ..." adds its numbers to the
 * processors' totals, stopping at the first word that is not a number. */
typedef struct R_PROC_IRQ_READER {
    uint32_t totals[R_PROC_MAX_CPUS];
    unsigned int ncpus; /* processors named in the heading (may exceed R_PROC_MAX_CPUS) */
    unsigned int lines; /* counted lines after the heading */
    /* line state */
    int heading_done;
    int phase; /* 0 before the label, 1 in the label, 2 among the numbers, 3 rest ignored */
    unsigned int column;
    int in_word;
    int word_is_cpu; /* heading: the word starts with "CPU" */
    unsigned int word_len;
    char word_head[3];
    int in_number;
    uint64_t number;
} R_PROC_IRQ_READER;

void r_proc_irq_init(R_PROC_IRQ_READER *r);
void r_proc_irq_feed(R_PROC_IRQ_READER *r, const char *text, size_t len);
void r_proc_irq_finish(R_PROC_IRQ_READER *r);

/* The information classes' files and wanted lines; null for an unknown
 * class (interrupts have no key table). */
const char *r_sysinfo_proc_file(int info_class);
const R_PROC_KEY *r_sysinfo_proc_keys(int info_class, unsigned int *nkeys, unsigned int *nfigures);

/* Turns a finished reader into a class answer in buf (cap bytes). */
int r_sysinfo_kv_answer(const R_PROC_KV_READER *r, unsigned int nfigures, void *buf, uint32_t cap, uint32_t *ret_len);
int r_sysinfo_irq_answer(const R_PROC_IRQ_READER *r, void *buf, uint32_t cap, uint32_t *ret_len);

/* The query over the live /proc (an R_SYSINFO_QUERY_FN). */
int r_sysinfo_proc_query(int info_class, void *buf, uint32_t cap, uint32_t *ret_len);
/* 1 when every file the query reads can be opened. */
int r_sysinfo_proc_present(void);
/* 1 when /proc/stat gives at least one byte. */
int r_sysinfo_proc_readable(void);
/* A constant that stands for the counters' provider in the source's state. */
const void *r_sysinfo_proc_module(void);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_QZL_AUX_ENTROPY_R_SYSINFO_PROC_H */
