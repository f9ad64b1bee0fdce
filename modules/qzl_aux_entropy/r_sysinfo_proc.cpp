/*
 * The system counters behind the "System Information" source, read from
 * /proc. See r_sysinfo_proc.h.
 */
#include "modules/qzl_aux_entropy/r_sysinfo_proc.h"

#include "modules/qzl_aux_entropy/r_entropy_sysinfo.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// Answers a system-counter query by reading one /proc text file and packing the chosen numbers
// into the caller's buffer. A class row picks the file and the wanted lines, then read_file passes
// chunks to one of two readers, which keep their place in the line between calls, so a chunk may
// end in the middle of a word or number. A reader must be initialised, fed, finished and only then
// turned into an answer. Readers live on the query's stack, so no state is shared between queries.
constexpr const char *kStat = "/proc/stat";
constexpr const char *kInterrupts = "/proc/interrupts";
constexpr const char *kMeminfo = "/proc/meminfo";
constexpr const char *kVmstat = "/proc/vmstat";
constexpr size_t kChunk = 1024;

/* Processor performance: the time split of all processors, the interrupt
 * and soft-interrupt totals and the processes made since boot. */
const R_PROC_KEY kPerformance[] = {{"cpu", 0, 10}, {"intr", 10, 1}, {"softirq", 11, 1}, {"processes", 12, 1}};
/* Scheduler counters. */
const R_PROC_KEY kContextSwitch[] = {{"ctxt", 0, 1}, {"procs_running", 1, 1}, {"procs_blocked", 2, 1}};
/* Page cache. */
const R_PROC_KEY kFileCache[] = {{"Cached", 0, 1},       {"Buffers", 1, 1},        {"SwapCached", 2, 1},
                                 {"Active(file)", 3, 1}, {"Inactive(file)", 4, 1}, {"Dirty", 5, 1},
                                 {"Writeback", 6, 1},    {"Mapped", 7, 1}};
/* The kernel's object caches and page allocator. */
const R_PROC_KEY kLookaside[] = {{"nr_slab_reclaimable", 0, 1},
                                 {"nr_slab_unreclaimable", 1, 1},
                                 {"pgalloc_dma", 2, 1},
                                 {"pgalloc_dma32", 3, 1},
                                 {"pgalloc_normal", 4, 1},
                                 {"pgalloc_movable", 5, 1},
                                 {"pgfree", 6, 1},
                                 {"pgfault", 7, 1},
                                 {"pgmajfault", 8, 1},
                                 {"pgactivate", 9, 1},
                                 {"pgdeactivate", 10, 1}};

struct ClassRow {
    int info_class;
    const char *file;
    const R_PROC_KEY *keys;
    unsigned int nkeys;
    // Length of the answer in 64-bit values. It can exceed nkeys because one key may keep several
    // numbers: the performance row has 4 keys but 13 figures, as "cpu" alone fills indexes 0 to 9.
    unsigned int nfigures;
};

// The key argument must be a real array, since sizeof on a pointer would give a wrong key count.
#define ROW(c, f, k, n)                    \
    {                                      \
        c, f, k, sizeof k / sizeof k[0], n \
    }
// Rows are found by class number, so their order is free. Each figure count must cover the highest
// first + count of its keys, 12 + 1 = 13 for performance, or the last figures would be left out of
// the answer. The null key table of the interrupts row is what sends the query to the
// per-processor reader.
const ClassRow kClasses[] = {
    ROW(R_SYSINFO_CLASS_LOOKASIDE, kVmstat, kLookaside, 11),
    ROW(R_SYSINFO_CLASS_PERFORMANCE, kStat, kPerformance, 13),
    ROW(R_SYSINFO_CLASS_CONTEXT_SWITCH, kStat, kContextSwitch, 3),
    ROW(R_SYSINFO_CLASS_FILE_CACHE, kMeminfo, kFileCache, 8),
    {R_SYSINFO_CLASS_INTERRUPTS, kInterrupts, nullptr, 0, 0},
};
#undef ROW

const ClassRow *row_of(int info_class)
{
    for (const ClassRow &r : kClasses)
        if (r.info_class == info_class)
            return &r;
    return nullptr;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* ---- word-and-numbers lines ---- */

void kv_store(R_PROC_KV_READER *r)
{
    const R_PROC_KEY &k = r->keys[r->key];
    // Both bounds are checked before the write: the key's own count and the size of the figures
    // array. A repeated wanted line overwrites the earlier values.
    if (r->field < k.count && k.first + r->field < R_PROC_MAX_FIGURES)
        r->figures[k.first + r->field] = r->number;
    ++r->field;
    r->number = 0;
    r->in_number = 0;
    // Once the key has its numbers the rest of the line is skipped. "intr" keeps one number, so
    // the long list after its total costs only the scan.
    if (r->field >= k.count)
        r->phase = 3;
}

void kv_end_word(R_PROC_KV_READER *r)
{
    unsigned int len = r->word_len;
    // Drops one trailing colon, so "Cached:" in /proc/meminfo and "ctxt" in /proc/stat are matched
    // by the same rule.
    if (len && r->word[len - 1] == ':')
        --len;
    r->key = -1;
    // The whole word must match, so "cpu0" doesn't count as "cpu" and the per-processor lines
    // leave the totals alone. A word longer than R_PROC_KEY_MAX was cut while being stored and is
    // therefore not compared.
    if (!r->word_over)
        for (unsigned int i = 0; i < r->nkeys; ++i)
            if (std::strlen(r->keys[i].name) == len && std::memcmp(r->keys[i].name, r->word, len) == 0) {
                r->key = static_cast<int>(i);
                ++r->found;
                break;
            }
    r->phase = r->key >= 0 ? 2 : 3;
    r->field = 0;
    r->number = 0;
    r->in_number = 0;
}

void kv_end_line(R_PROC_KV_READER *r)
{
    // A word that runs up to the newline hasn't been looked up yet. This comes before the phase 2
    // test because it may change the phase, and it clears in_number, so such a line stores no
    // figure.
    if (r->phase == 1)
        kv_end_word(r);
    // A number is normally stored by the blank after it. One that ends the line, as in "ctxt 123",
    // is stored here or it would be lost.
    if (r->phase == 2 && r->in_number)
        kv_store(r);
    r->phase = 0;
    r->key = -1;
    r->word_len = 0;
    r->word_over = 0;
    r->in_number = 0;
    r->number = 0;
}

/* ---- /proc/interrupts ---- */

void irq_end_heading_word(R_PROC_IRQ_READER *r)
{
    if (r->word_len >= 3 && std::memcmp(r->word_head, "CPU", 3) == 0)
        ++r->ncpus;
    r->in_word = 0;
    r->word_len = 0;
}

void irq_add(R_PROC_IRQ_READER *r)
{
    // Totals are kept modulo 2^32. Columns past the array are still counted but not stored.
    if (r->column < r->ncpus && r->column < R_PROC_MAX_CPUS)
        r->totals[r->column] += static_cast<uint32_t>(r->number);
    ++r->column;
    r->number = 0;
    r->in_number = 0;
    // After one number per processor the rest is description. With two processors, "9: 5 7
    // IO-APIC" adds 5 and 7 and ignores what follows.
    if (r->column >= r->ncpus)
        r->phase = 3;
}

void irq_end_line(R_PROC_IRQ_READER *r)
{
    // Lines before the heading is found, blank ones included, give no counts, and the search goes
    // on with the next line.
    if (!r->heading_done) {
        if (r->in_word)
            irq_end_heading_word(r);
        /* The heading is the first line that names something. */
        if (r->ncpus)
            r->heading_done = 1;
        return;
    }
    if (r->phase == 2 && r->in_number)
        irq_add(r);
    r->phase = 0;
    r->column = 0;
    r->in_number = 0;
    r->number = 0;
}

/* A character among a line's numbers: digits make up the number being
 * read, a blank ends it (Store keeps it), and any other character (a unit,
 * a label) ends what the line gives. Numbers past 2^64 wrap. */
template <typename Reader, void (*Store)(Reader *)>
void number_char(Reader *r, char c)
{
    if (is_digit(c)) {
        r->number = r->number * 10u + static_cast<unsigned>(c - '0');
        r->in_number = 1;
    } else if (is_blank(c)) {
        if (r->in_number)
            Store(r);
    } else {
        // The unfinished number is dropped too, so "12ab" stores nothing.
        r->phase = 3;
        r->in_number = 0;
        r->number = 0;
    }
}

/* Reads at most R_PROC_READ_CAP bytes of a file into a reader; false when
 * the file cannot be opened or read. */
template <typename Feed>
bool read_file(const char *path, Feed feed)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char chunk[kChunk];
    size_t total = 0;
    bool ok = true;
    while (total < R_PROC_READ_CAP) {
        // The last request shrinks to what the cap leaves and is never zero inside the loop, so a
        // read of 0 can only mean end of file.
        const size_t want = R_PROC_READ_CAP - total < kChunk ? R_PROC_READ_CAP - total : kChunk;
        const ssize_t n = read(fd, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        // An error after some chunks still gives false, although the reader has already been fed,
        // so the query discards that reader.
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        feed(chunk, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

bool can_open(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/* Stands for the counters' provider in a source's state. */
const char kProcModule[] = "/proc";

}  // namespace

extern "C" {

void r_proc_kv_init(R_PROC_KV_READER *r, const R_PROC_KEY *keys, unsigned int nkeys)
{
    std::memset(r, 0, sizeof *r);
    r->keys = keys;
    r->nkeys = nkeys;
    // Index 0 is a real key, so the zeroing above can't stand for "none".
    r->key = -1;
}

void r_proc_kv_feed(R_PROC_KV_READER *r, const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == '\n') {
            kv_end_line(r);
            continue;
        }
        switch (r->phase) {
        case 0:
            if (is_blank(c))
                break;
            r->phase = 1;
            r->word_len = 0;
            r->word_over = 0;
            /* fall through: the first character of the word */
            [[fallthrough]];
        case 1:
            if (is_blank(c))
                kv_end_word(r);
            else if (r->word_len < R_PROC_KEY_MAX)
                r->word[r->word_len++] = c;
            else
                r->word_over = 1;
            break;
        case 2: number_char<R_PROC_KV_READER, kv_store>(r, c); break;
        default: break;
        }
    }
}

// Must run before the answer is made, or a last number without a newline would be missing. After a
// complete line it changes nothing.
void r_proc_kv_finish(R_PROC_KV_READER *r)
{
    kv_end_line(r);
}

void r_proc_irq_init(R_PROC_IRQ_READER *r)
{
    std::memset(r, 0, sizeof *r);
}

void r_proc_irq_feed(R_PROC_IRQ_READER *r, const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == '\n') {
            irq_end_line(r);
            continue;
        }
        if (!r->heading_done) {
            if (is_blank(c)) {
                if (r->in_word)
                    irq_end_heading_word(r);
            } else {
                // Only the first three characters are kept, enough to test for "CPU", while
                // word_len goes on counting the full word.
                if (r->word_len < sizeof r->word_head)
                    r->word_head[r->word_len] = c;
                ++r->word_len;
                r->in_word = 1;
            }
            continue;
        }
        switch (r->phase) {
        case 0:
            // A line that starts with a colon has no label and is skipped whole.
            if (!is_blank(c))
                r->phase = c == ':' ? 3 : 1;
            break;
        case 1:
            if (c == ':') {
                r->phase = 2;
                r->column = 0;
                ++r->lines;
            } else if (is_blank(c)) {
                // A blank before the colon means the line isn't in "label: numbers" form, so its
                // numbers aren't added.
                r->phase = 3;
            }
            break;
        case 2: number_char<R_PROC_IRQ_READER, irq_add>(r, c); break;
        default: break;
        }
    }
}

void r_proc_irq_finish(R_PROC_IRQ_READER *r)
{
    irq_end_line(r);
}

const char *r_sysinfo_proc_file(int info_class)
{
    const ClassRow *row = row_of(info_class);
    return row ? row->file : nullptr;
}

const R_PROC_KEY *r_sysinfo_proc_keys(int info_class, unsigned int *nkeys, unsigned int *nfigures)
{
    const ClassRow *row = row_of(info_class);
    if (nkeys)
        *nkeys = row ? row->nkeys : 0;
    if (nfigures)
        *nfigures = row ? row->nfigures : 0;
    return row ? row->keys : nullptr;
}

int r_sysinfo_kv_answer(const R_PROC_KV_READER *r, unsigned int nfigures, void *buf, uint32_t cap, uint32_t *ret_len)
{
    *ret_len = 0;
    // One wanted line is enough for an answer. Keys the file lacks keep the zero set by
    // r_proc_kv_init, so each figure stays at its fixed place.
    if (!r->found || nfigures > R_PROC_MAX_FIGURES)
        return R_SYSINFO_QUERY_FAILED;
    const uint32_t len = nfigures * static_cast<uint32_t>(sizeof(uint64_t));
    if (len > cap)
        return R_SYSINFO_QUERY_TOO_LONG;
    std::memcpy(buf, r->figures, len);
    *ret_len = len;
    return 0;
}

int r_sysinfo_irq_answer(const R_PROC_IRQ_READER *r, void *buf, uint32_t cap, uint32_t *ret_len)
{
    *ret_len = 0;
    // Checked first because the copy below reads ncpus entries of totals. The caller's cap may be
    // the tighter limit: 340 bytes hold 85 processors of 4 bytes.
    if (r->ncpus > R_PROC_MAX_CPUS)
        return R_SYSINFO_QUERY_TOO_LONG;
    const uint32_t len = r->ncpus * static_cast<uint32_t>(sizeof(uint32_t));
    if (len > cap)
        return R_SYSINFO_QUERY_TOO_LONG;
    /* No processor named: an answer without a length. */
    std::memcpy(buf, r->totals, len);
    *ret_len = len;
    return 0;
}

int r_sysinfo_proc_query(int info_class, void *buf, uint32_t cap, uint32_t *ret_len)
{
    if (!ret_len)
        return R_SYSINFO_QUERY_FAILED;
    *ret_len = 0;
    if (!buf)
        return R_SYSINFO_QUERY_FAILED;
    const ClassRow *row = row_of(info_class);
    if (!row)
        return R_SYSINFO_QUERY_BAD_CLASS;
    if (!row->keys) {
        R_PROC_IRQ_READER r;
        r_proc_irq_init(&r);
        if (!read_file(row->file, [&r](const char *t, size_t n) { r_proc_irq_feed(&r, t, n); }))
            return R_SYSINFO_QUERY_FAILED;
        r_proc_irq_finish(&r);
        return r_sysinfo_irq_answer(&r, buf, cap, ret_len);
    }
    R_PROC_KV_READER r;
    r_proc_kv_init(&r, row->keys, row->nkeys);
    if (!read_file(row->file, [&r](const char *t, size_t n) { r_proc_kv_feed(&r, t, n); }))
        return R_SYSINFO_QUERY_FAILED;
    r_proc_kv_finish(&r);
    return r_sysinfo_kv_answer(&r, row->nfigures, buf, cap, ret_len);
}

int r_sysinfo_proc_present(void)
{
    // Opens each file without reading it. One failure gives 0, and r_entropy_sysinfo_init then
    // leaves the query unset.
    for (const char *f : {kStat, kInterrupts, kMeminfo, kVmstat})
        if (!can_open(f))
            return 0;
    return 1;
}

int r_sysinfo_proc_readable(void)
{
    const int fd = open(kStat, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    // Goes further than a successful open: a byte must really arrive, so an empty file or a read
    // error gives 0.
    char c = 0;
    ssize_t n;
    do {
        n = read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == 1;
}

const void *r_sysinfo_proc_module(void)
{
    // The address has static lifetime, so the state may hold it without owning or releasing it.
    return kProcModule;
}

}  // extern "C"
