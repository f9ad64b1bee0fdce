// Fuzz target for the /proc readers behind the "System Information" entropy
// source: the word-and-numbers reader of every class and the interrupt
// reader, fed the payload in chunks of a size the input chooses.
//
// Input: the first byte picks the reader (its class) and the chunk size,
// the rest is the text.
//
// Invariants checked on every input:
// - feeding in chunks gives the same figures as feeding the whole text;
// - an answer never claims more bytes than the buffer it was given and has
//   the class's fixed length (or four bytes per processor);
// - the interrupt reader never counts more lines than the text has.

#include "modules/qzl_aux_entropy/r_entropy_sysinfo.h"
#include "modules/qzl_aux_entropy/r_sysinfo_proc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

const int kClasses[] = {R_SYSINFO_CLASS_LOOKASIDE, R_SYSINFO_CLASS_PERFORMANCE, R_SYSINFO_CLASS_INTERRUPTS,
                        R_SYSINFO_CLASS_CONTEXT_SWITCH, R_SYSINFO_CLASS_FILE_CACHE};

void fuzz_kv(int info_class, const char *text, size_t len, size_t chunk)
{
    unsigned int nkeys = 0, nfigures = 0;
    const R_PROC_KEY *keys = r_sysinfo_proc_keys(info_class, &nkeys, &nfigures);
    R_PROC_KV_READER whole, pieces;
    r_proc_kv_init(&whole, keys, nkeys);
    r_proc_kv_init(&pieces, keys, nkeys);
    r_proc_kv_feed(&whole, text, len);
    for (size_t i = 0; i < len; i += chunk)
        r_proc_kv_feed(&pieces, text + i, len - i < chunk ? len - i : chunk);
    r_proc_kv_finish(&whole);
    r_proc_kv_finish(&pieces);
    check(std::memcmp(whole.figures, pieces.figures, sizeof whole.figures) == 0);
    check(whole.found == pieces.found);
    unsigned char buf[R_SYSINFO_BUF_LEN];
    uint32_t got = 0;
    const int st = r_sysinfo_kv_answer(&whole, nfigures, buf, sizeof buf, &got);
    check(st == 0 ? got == nfigures * 8u : got == 0);
}

void fuzz_irq(const char *text, size_t len, size_t chunk)
{
    R_PROC_IRQ_READER whole, pieces;
    r_proc_irq_init(&whole);
    r_proc_irq_init(&pieces);
    r_proc_irq_feed(&whole, text, len);
    for (size_t i = 0; i < len; i += chunk)
        r_proc_irq_feed(&pieces, text + i, len - i < chunk ? len - i : chunk);
    r_proc_irq_finish(&whole);
    r_proc_irq_finish(&pieces);
    check(std::memcmp(whole.totals, pieces.totals, sizeof whole.totals) == 0);
    check(whole.ncpus == pieces.ncpus && whole.lines == pieces.lines);
    size_t newlines = 0;
    for (size_t i = 0; i < len; ++i)
        newlines += text[i] == '\n';
    check(whole.lines <= newlines + 1);
    unsigned char buf[R_SYSINFO_BUF_LEN];
    uint32_t got = 0;
    const int st = r_sysinfo_irq_answer(&whole, buf, sizeof buf, &got);
    check(st == 0 ? got == whole.ncpus * 4u && got <= sizeof buf : got == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int info_class = kClasses[(data[0] & 0x7) % 5];
    const size_t chunk = 1 + (data[0] >> 3);
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    if (info_class == R_SYSINFO_CLASS_INTERRUPTS)
        fuzz_irq(text, len, chunk);
    else
        fuzz_kv(info_class, text, len, chunk);
    return 0;
}
