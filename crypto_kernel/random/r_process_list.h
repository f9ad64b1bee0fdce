/*
 * The process-list calls the "Process Lists" entropy source is written
 * against, on this system. The process numbers come from one pass over the
 * /proc folder, in its order. A process opens with query and read access
 * when its I/O counters may be read (the kernel grants that to whoever may
 * inspect the process); its kernel and user times and its memory counters
 * then come from its stat record. Each call opens what it reads relative to
 * the folder's descriptor and closes it again; nothing is allocated.
 */
#ifndef CRYPTO_KERNEL_RANDOM_R_PROCESS_LIST_H
#define CRYPTO_KERNEL_RANDOM_R_PROCESS_LIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RI_PROCESS_LIST_MAX 1024u     /* processes one sample lists and opens at most */
#define RI_PROCESS_RECORD_LEN 136u    /* times, memory counters and I/O counters of one process */
#define RI_PROCESS_LIST_SAMPLE_LEN 7u /* bytes of a sample */
#define RI_PROCESS_MEMORY_COUNTERS_LEN 72u

/* Kernel and user time, in 100-nanosecond units. */
typedef struct RI_PROCESS_TIMES {
    uint64_t kernel_time;
    uint64_t user_time;
} RI_PROCESS_TIMES;

/* Memory counters: cb is the record's length; page faults are the minor and
 * major ones, the working set the resident size, the page-file usage the
 * virtual size (bytes). Counters this system does not keep stay 0. */
typedef struct RI_PROCESS_MEMORY_COUNTERS {
    uint32_t cb;
    uint32_t page_fault_count;
    uint64_t peak_working_set_size;
    uint64_t working_set_size;
    uint64_t quota_peak_paged_pool_usage;
    uint64_t quota_paged_pool_usage;
    uint64_t quota_peak_non_paged_pool_usage;
    uint64_t quota_non_paged_pool_usage;
    uint64_t pagefile_usage;
    uint64_t peak_pagefile_usage;
} RI_PROCESS_MEMORY_COUNTERS;

/* I/O counters: read and write calls and the bytes they moved. */
typedef struct RI_IO_COUNTERS {
    uint64_t read_operation_count;
    uint64_t write_operation_count;
    uint64_t other_operation_count;
    uint64_t read_transfer_count;
    uint64_t write_transfer_count;
    uint64_t other_transfer_count;
} RI_IO_COUNTERS;

/* What an opened process answers, in the order a sample mixes it in. */
typedef struct RI_PROCESS {
    RI_PROCESS_TIMES times;
    RI_PROCESS_MEMORY_COUNTERS memory;
    RI_IO_COUNTERS io;
} RI_PROCESS;

/* The readers of a process's two records, of len bytes of text each (no
 * terminator needed): the io record's "label: number" lines fill the read
 * and write counts and bytes (labels it lacks keep their values); the stat
 * record, read from after its last closing parenthesis, fills the times
 * (clock ticks converted), the page faults, the resident size (pages of
 * page_size bytes) and the virtual size (fields it lacks read 0; without a
 * closing parenthesis nothing changes). */
void ri_process_read_io(const char *text, size_t len, RI_IO_COUNTERS *io);
void ri_process_read_stat(const char *text, size_t len, long ticks_per_second, long page_size, RI_PROCESS *p);

/* Opens the process folder for the calls below; its descriptor, or -1. */
int ri_process_folder_open(void);
/* Lists the folder's process numbers in its order from its beginning, as
 * many as cb bytes hold (4 bytes each), in one pass that stops when ids is
 * full; *cb_needed gets the bytes written. 1, or 0 when the folder cannot be
 * read. */
int ri_enum_processes(int folder, uint32_t *ids, uint32_t cb, uint32_t *cb_needed);
/* Opens process id with query and read access: 1 with its counters in *out,
 * 0 (and *out zero) when access is refused or the process is gone. */
int ri_open_process(int folder, uint32_t id, RI_PROCESS *out);
/* The cyclic fold of the sample: XORs record's RI_PROCESS_RECORD_LEN bytes
 * into acc's RI_PROCESS_LIST_SAMPLE_LEN bytes from position *pos, which
 * moves past them. */
void ri_process_fold(unsigned char *acc, unsigned int *pos, const RI_PROCESS *record);
/* Joins a part folded on its own from position 0 (its acc and the records
 * it took) into out as if folded there from position *pos, which moves past
 * the part: parts folded apart and joined in order give the one fold. */
void ri_process_fold_join(unsigned char *out, unsigned int *pos, const unsigned char *acc, unsigned int records);
/* The "Process Lists" sample: every listed process (up to
 * RI_PROCESS_LIST_MAX) that opens gives its RI_PROCESS_RECORD_LEN bytes,
 * XORed cyclically into out's RI_PROCESS_LIST_SAMPLE_LEN bytes from position
 * 0. Returns the processes opened (none: out is zero); *listed (when given)
 * gets the processes listed. A long list is read in parts by a few helper
 * threads (a part whose thread cannot be started is read by the caller); the
 * parts are joined in list order, so the sample is the one fold. */
unsigned int ri_process_list_sample(unsigned char *out, uint32_t *listed);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_KERNEL_RANDOM_R_PROCESS_LIST_H */
