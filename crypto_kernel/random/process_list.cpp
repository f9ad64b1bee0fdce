/*
 * The process-list calls of the "Process Lists" entropy source over /proc.
 * A sample of a busy system reads two records of up to 1,024 processes, so
 * the work per process is kept to what the sample mixes in: the listing is
 * one getdents64 pass over the folder's descriptor that stops once the list
 * is full, each record is opened relative to that descriptor and read with
 * a single read into a buffer on the stack, and only the fields the sample
 * uses are parsed. Six system calls a process remain, some 20 us on a
 * virtual machine: a long list is split among a few threads, which the
 * kernel serves in parallel.
 */
#include "crypto_kernel/random/r_process_list.h"

#include "crypto_kernel/core/r_mem_int.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

static_assert(sizeof(RI_PROCESS_MEMORY_COUNTERS) == RI_PROCESS_MEMORY_COUNTERS_LEN, "memory counters record");
static_assert(sizeof(RI_PROCESS) == RI_PROCESS_RECORD_LEN, "process record");

namespace {

constexpr size_t kListChunk = 8192;  /* bytes of directory entries per getdents64 call */
constexpr size_t kRecordText = 1024; /* what is read of a stat or io record: every field used lies well inside */
constexpr size_t kIdChars = 10;      /* digits of the largest 32-bit process number */
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;
constexpr uint32_t kPartMin = 48; /* processes below which a thread of their own costs more than it saves */
constexpr unsigned kMaxParts = 4; /* the caller and at most three helpers */

/* One part of the list, folded on its own from position 0. */
struct Part {
    int folder;
    const uint32_t *ids;
    uint32_t count;
    unsigned char acc[RI_PROCESS_LIST_SAMPLE_LEN];
    unsigned int opened;
};

void fold_part(Part *part)
{
    std::memset(part->acc, 0, sizeof part->acc);
    part->opened = 0;
    unsigned int pos = 0;
    RI_PROCESS p;
    for (uint32_t k = 0; k < part->count; ++k) {
        if (!ri_open_process(part->folder, part->ids[k], &p))
            continue;
        ++part->opened;
        ri_process_fold(part->acc, &pos, &p);
    }
    r_mem_cleanse(&p, sizeof p);
}

/* The process number a folder entry names, or 0 for an entry that is not a
 * process (a leading zero, a non-digit, too many digits). */
uint32_t entry_id(const char *name)
{
    if (name[0] < '1' || name[0] > '9')
        return 0;
    uint64_t v = 0;
    size_t i = 0;
    for (; name[i]; ++i) {
        if (i == kIdChars || name[i] < '0' || name[i] > '9')
            return 0;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

/* "<id>/<leaf>" into path (room for kIdChars digits, the slash and the leaf). */
void record_path(char *path, uint32_t id, const char *leaf)
{
    char digits[kIdChars];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id);
    size_t at = 0;
    while (n)
        path[at++] = digits[--n];
    path[at++] = '/';
    std::strcpy(path + at, leaf);
}

/* One read of a record relative to the folder: the bytes read, or -1. */
long read_record(int folder, const char *path, char *buf, size_t cap)
{
    const int fd = openat(folder, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = read(fd, buf, cap);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n;
}

/* The decimal number at text[*at] (a sign is skipped); *at moves past it. */
uint64_t number_at(const char *text, size_t len, size_t *at)
{
    size_t i = *at;
    if (i < len && text[i] == '-')
        ++i;
    uint64_t v = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    *at = i;
    return v;
}

}  // namespace

extern "C" {

/* "label: number" lines of the io record; unknown labels are skipped. */
void ri_process_read_io(const char *text, size_t len, RI_IO_COUNTERS *io)
{
    size_t i = 0;
    while (i < len) {
        const size_t start = i;
        while (i < len && text[i] != ':' && text[i] != '\n')
            ++i;
        if (i >= len || text[i] != ':') {
            ++i;
            continue;
        }
        const size_t label = i - start;
        i += 1;
        while (i < len && text[i] == ' ')
            ++i;
        const uint64_t v = number_at(text, len, &i);
        const char *l = text + start;
        if (label == 5 && std::memcmp(l, "rchar", 5) == 0)
            io->read_transfer_count = v;
        else if (label == 5 && std::memcmp(l, "wchar", 5) == 0)
            io->write_transfer_count = v;
        else if (label == 5 && std::memcmp(l, "syscr", 5) == 0)
            io->read_operation_count = v;
        else if (label == 5 && std::memcmp(l, "syscw", 5) == 0)
            io->write_operation_count = v;
        while (i < len && text[i] != '\n')
            ++i;
    }
}

/* The stat record: fields counted from 1 after the command name in
 * parentheses (which may hold spaces and parentheses itself, hence the last
 * closing one): 10 minor faults, 12 major faults, 14 user and 15 system time
 * in clock ticks, 23 virtual size in bytes, 24 resident pages. */
void ri_process_read_stat(const char *text, size_t len, long ticks_per_second, long page_size, RI_PROCESS *p)
{
    const void *close_paren = memrchr(text, ')', len);
    if (!close_paren)
        return;
    size_t i = static_cast<size_t>(static_cast<const char *>(close_paren) - text) + 1;
    uint64_t minor = 0, major = 0, utime = 0, stime = 0, vsize = 0, rss = 0;
    for (int field = 3; field <= 24 && i < len; ++field) {
        while (i < len && text[i] == ' ')
            ++i;
        size_t at = i;
        switch (field) {
        case 10: minor = number_at(text, len, &at); break;
        case 12: major = number_at(text, len, &at); break;
        case 14: utime = number_at(text, len, &at); break;
        case 15: stime = number_at(text, len, &at); break;
        case 23: vsize = number_at(text, len, &at); break;
        case 24: rss = number_at(text, len, &at); break;
        default: break;
        }
        i = at;
        while (i < len && text[i] != ' ' && text[i] != '\n')
            ++i;
    }
    const uint64_t unit = ticks_per_second > 0 ? kFileTimeUnitsPerSecond / static_cast<uint64_t>(ticks_per_second) : 0;
    p->times.kernel_time = stime * unit;
    p->times.user_time = utime * unit;
    p->memory.page_fault_count = static_cast<uint32_t>(minor + major);
    p->memory.working_set_size = rss * static_cast<uint64_t>(page_size > 0 ? page_size : 0);
    p->memory.pagefile_usage = vsize;
}

int ri_process_folder_open(void)
{
    return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int ri_enum_processes(int folder, uint32_t *ids, uint32_t cb, uint32_t *cb_needed)
{
    if (cb_needed)
        *cb_needed = 0;
    if (folder < 0 || !ids || !cb_needed)
        return 0;
    const uint32_t room = cb / sizeof(uint32_t);
    uint32_t count = 0;
    /* every listing starts at the folder's beginning, wherever an earlier one stopped */
    int ok = lseek(folder, 0, SEEK_SET) == 0;
    alignas(dirent64) char chunk[kListChunk];
    while (ok && count < room) {
        const ssize_t n = getdents64(folder, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = 0;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n && count < room;) {
            const auto *e = reinterpret_cast<const dirent64 *>(chunk + at);
            at += e->d_reclen;
            if (const uint32_t id = entry_id(e->d_name))
                ids[count++] = id;
        }
    }
    *cb_needed = count * static_cast<uint32_t>(sizeof(uint32_t));
    return ok;
}

int ri_open_process(int folder, uint32_t id, RI_PROCESS *out)
{
    std::memset(out, 0, sizeof *out);
    char path[kIdChars + 8];
    char text[kRecordText];
    /* The io record is what the kernel shows only to those who may inspect
     * the process: it stands for the access check and is read first. */
    record_path(path, id, "io");
    long n = read_record(folder, path, text, sizeof text);
    if (n <= 0)
        return 0;
    ri_process_read_io(text, static_cast<size_t>(n), &out->io);
    out->memory.cb = RI_PROCESS_MEMORY_COUNTERS_LEN;
    record_path(path, id, "stat");
    n = read_record(folder, path, text, sizeof text);
    if (n > 0)
        ri_process_read_stat(text, static_cast<size_t>(n), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), out);
    return 1;
}

void ri_process_fold(unsigned char *acc, unsigned int *pos, const RI_PROCESS *record)
{
    const auto *rec = reinterpret_cast<const unsigned char *>(record);
    unsigned int at = *pos;
    for (unsigned int i = 0; i < RI_PROCESS_RECORD_LEN; ++i) {
        acc[at] ^= rec[i];
        at = at + 1 == RI_PROCESS_LIST_SAMPLE_LEN ? 0 : at + 1; /* cyclic, without a division per byte */
    }
    *pos = at;
}

void ri_process_fold_join(unsigned char *out, unsigned int *pos, const unsigned char *acc, unsigned int records)
{
    for (unsigned int i = 0; i < RI_PROCESS_LIST_SAMPLE_LEN; ++i)
        out[(*pos + i) % RI_PROCESS_LIST_SAMPLE_LEN] ^= acc[i];
    const uint64_t bytes = static_cast<uint64_t>(records) * RI_PROCESS_RECORD_LEN;
    *pos = static_cast<unsigned int>((*pos + bytes) % RI_PROCESS_LIST_SAMPLE_LEN);
}

unsigned int ri_process_list_sample(unsigned char *out, uint32_t *listed)
{
    std::memset(out, 0, RI_PROCESS_LIST_SAMPLE_LEN);
    uint32_t ids[RI_PROCESS_LIST_MAX];
    uint32_t bytes = 0;
    const int folder = ri_process_folder_open();
    if (folder >= 0)
        ri_enum_processes(folder, ids, sizeof ids, &bytes);
    const uint32_t count = bytes / static_cast<uint32_t>(sizeof(uint32_t));

    uint32_t parts = count / kPartMin;
    parts = parts < 1 ? 1 : parts > kMaxParts ? kMaxParts : parts;
    Part part[kMaxParts];
    std::thread helper[kMaxParts];
    for (uint32_t j = 0, from = 0; j < parts; ++j) {
        const uint32_t to = static_cast<uint32_t>(static_cast<uint64_t>(count) * (j + 1) / parts);
        part[j] = Part{folder, ids + from, to - from, {}, 0};
        from = to;
    }
    for (uint32_t j = 1; j < parts; ++j) {
        try {
            helper[j] = std::thread(fold_part, &part[j]);
        } catch (...) {
            /* no thread to be had: the caller reads this part below */
        }
    }
    fold_part(&part[0]);
    unsigned int opened = part[0].opened, pos = 0;
    ri_process_fold_join(out, &pos, part[0].acc, part[0].opened);
    for (uint32_t j = 1; j < parts; ++j) {
        if (helper[j].joinable())
            helper[j].join();
        else
            fold_part(&part[j]);
        opened += part[j].opened;
        ri_process_fold_join(out, &pos, part[j].acc, part[j].opened);
    }
    r_mem_cleanse(part, sizeof part);
    if (folder >= 0)
        close(folder);
    if (listed)
        *listed = count;
    return opened;
}

}  // extern "C"
