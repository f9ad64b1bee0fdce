// The /proc readers behind the "System Information" source: figures picked
// from word-and-numbers lines, per-processor interrupt totals, the answers'
// layout and limits, and the live query.
#include "modules/qzl_aux_entropy/r_entropy_sysinfo.h"
#include "modules/qzl_aux_entropy/r_sysinfo_proc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The "cpu0" line follows "cpu" to check that a longer word with the same start does not overwrite
// the totals.
const char kStat[] =
    "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0\n"
    "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n"
    "intr 199292694 68 9 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"
    "ctxt 508125484\n"
    "btime 1702483241\n"
    "processes 2304573\n"
    "procs_running 3\n"
    "procs_blocked 1\n"
    "softirq 86512731 12 25587381 3 1236123 1 0 4 35108263 0 24580944";  // no final newline

// "SwapCached" ends in a wanted word and holds 0, so a match on part of a word would spoil the
// figure for "Cached".
const char kMeminfo[] =
    "MemTotal:       24590372 kB\n"
    "Buffers:          812164 kB\n"
    "Cached:          9611460 kB\n"
    "SwapCached:            0 kB\n"
    "Active(file):    5123456 kB\n"
    "Inactive(file):  4123456 kB\n"
    "Dirty:              1234 kB\n"
    "Writeback:             0 kB\n"
    "Mapped:           777777 kB\n";

// The heading names four processors, but "ERR" and "MIS" have one number each. Descriptions such
// as "2-edge" and "327680-edge" begin with digits and must not be added to a processor's total.
const char kInterrupts[] =
    "           CPU0       CPU1       CPU2       CPU3       \n"
    "  0:         30          0          0          0  IR-IO-APIC    2-edge      timer\n"
    "  8:          0          1          0          0  IR-IO-APIC    8-edge      rtc0\n"
    "120:    1000000     200000      30000       4000  IR-PCI-MSI 327680-edge      xhci_hcd\n"
    "NMI:          5          6          7          8   Non-maskable interrupts\n"
    "ERR:          0\n"
    "MIS:          9\n";

// Runs a text through the reader in pieces of chunk bytes and returns the answer as 64-bit
// figures, or nothing if the class has no answer. chunk must not be 0, or the loop would never
// advance.
std::vector<uint64_t> kv_figures(int info_class, const std::string& text, size_t chunk) {
    unsigned int nkeys = 0, nfigures = 0;
    // Keys and figures are counted separately because one key can fill several slots: "cpu" alone
    // supplies ten of the thirteen performance figures.
    const R_PROC_KEY* keys = r_sysinfo_proc_keys(info_class, &nkeys, &nfigures);
    R_PROC_KV_READER r;
    r_proc_kv_init(&r, keys, nkeys);
    for (size_t i = 0; i < text.size(); i += chunk)
        r_proc_kv_feed(&r, text.data() + i, std::min(chunk, text.size() - i));
    r_proc_kv_finish(&r);
    unsigned char buf[R_SYSINFO_BUF_LEN];
    uint32_t len = 0;
    if (r_sysinfo_kv_answer(&r, nfigures, buf, sizeof buf, &len) != 0) return {};
    std::vector<uint64_t> out(len / 8);
    // The answer is a plain byte buffer holding 8-byte figures in the machine's own byte order.
    // Copying avoids reading it through a pointer that may be misaligned.
    std::memcpy(out.data(), buf, len);
    return out;
}

// Slots follow the class's own key order, not the order of the text: "Cached" comes before
// "Buffers" in the answer though it stands after it in the file, and "processes" comes after
// "softirq".
TEST(ProcReader, PicksTheWantedFiguresInTheirSlots) {
    struct Case {
        int info_class;
        const char* text;
        std::vector<uint64_t> figures;
    };
    const Case cases[] = {
        {R_SYSINFO_CLASS_PERFORMANCE,
         kStat,
         {10132153, 290696, 3084719, 46828483, 16683, 0, 25195, 0, 175628, 0, 199292694, 86512731, 2304573}},
        {R_SYSINFO_CLASS_CONTEXT_SWITCH, kStat, {508125484, 3, 1}},
        // units after the number end the line; the word's colon is not part of it
        {R_SYSINFO_CLASS_FILE_CACHE, kMeminfo, {9611460, 812164, 0, 5123456, 4123456, 1234, 0, 777777}},
        // lines that are missing leave their figures zero
        {R_SYSINFO_CLASS_LOOKASIDE,
         "nr_free_pages 100\npgfault 987654321\nnr_slab_unreclaimable 42\n",
         {0, 42, 0, 0, 0, 0, 0, 987654321, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // With chunk 1 each word and number is split between calls, so the reader has to carry a
        // partial token from one feed to the next.
        SCOPED_TRACE(c.info_class);
        // whole, line-sized and byte-by-byte feeding agree
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}})
            EXPECT_EQ(kv_figures(c.info_class, c.text, chunk), c.figures) << chunk;
    }
}

TEST(ProcReader, BoundsWordsAndNumbers) {
    // a 5000-number line costs nothing; an over-long word never matches;
    // a number past 2^64 wraps; a word glued to a number ends the line
    std::string text = "intr";
    for (int i = 0; i < 5000; ++i) text += " 123456789";
    // 200 letters c followed by "pu" end like "cpu". If a cut-down word were matched, the numbers
    // 2 and 3 could turn up in f[1] and f[2], which must stay 0.
    text += "\n" + std::string(200, 'c') + "pu 1 2 3\n";
    // This is 2^64 + 1, so it wraps to 1, the value expected in f[12].
    text += "processes 18446744073709551617\n";
    // 5 is taken, "6x" ends the line, and the 7 after it is not read. Hence f[0] is 5 while f[1]
    // and f[2] stay 0.
    text += "cpu 5 6x 7\n";
    const std::vector<uint64_t> f = kv_figures(R_SYSINFO_CLASS_PERFORMANCE, text, 64);
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[10], 123456789u);
    EXPECT_EQ(f[12], 1u);
    EXPECT_EQ(f[0], 5u);
    EXPECT_EQ(f[1], 0u);
    EXPECT_EQ(f[2], 0u);
    // nothing wanted in the text: the class has no answer
    EXPECT_TRUE(kv_figures(R_SYSINFO_CLASS_CONTEXT_SWITCH, "foo 1\nbar 2\n", 4096).empty());
    EXPECT_TRUE(kv_figures(R_SYSINFO_CLASS_CONTEXT_SWITCH, "", 4096).empty());
}

// Returns the finished reader itself, so that tests can look at its processor and line counts as
// well as build an answer from it.
R_PROC_IRQ_READER irq_read(const std::string& text, size_t chunk) {
    R_PROC_IRQ_READER r;
    r_proc_irq_init(&r);
    for (size_t i = 0; i < text.size(); i += chunk)
        r_proc_irq_feed(&r, text.data() + i, std::min(chunk, text.size() - i));
    r_proc_irq_finish(&r);
    return r;
}

TEST(ProcReader, SumsInterruptsPerProcessor) {
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}}) {
        const R_PROC_IRQ_READER r = irq_read(kInterrupts, chunk);
        EXPECT_EQ(r.ncpus, 4u);
        // The six labelled lines count, the heading does not.
        EXPECT_EQ(r.lines, 6u);
        unsigned char buf[R_SYSINFO_BUF_LEN];
        uint32_t len = 0;
        ASSERT_EQ(r_sysinfo_irq_answer(&r, buf, sizeof buf, &len), 0);
        // Four processors at 4 bytes each. These totals are 32 bits wide, unlike the 64-bit
        // figures of the other classes.
        ASSERT_EQ(len, 16u);
        uint32_t totals[4];
        std::memcpy(totals, buf, sizeof totals);
        // Sums the first column, 1000044 in all. The lone number of the "MIS" line is credited to
        // the first processor, as is the 0 of "ERR".
        EXPECT_EQ(totals[0], 30u + 1000000u + 5u + 9u);
        EXPECT_EQ(totals[1], 1u + 200000u + 6u);
        EXPECT_EQ(totals[2], 30000u + 7u);
        EXPECT_EQ(totals[3], 4000u + 8u);
    }
}

TEST(ProcReader, InterruptAnswerLimits) {
    // no processor named: an answer without a length
    R_PROC_IRQ_READER r = irq_read("nothing here\n", 4096);
    unsigned char buf[R_SYSINFO_BUF_LEN];
    // Starts at 99 so that the 0 expected below must have been written by the call.
    uint32_t len = 99;
    EXPECT_EQ(r_sysinfo_irq_answer(&r, buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, 0u);
    // 86 processors need 344 bytes: more than the source's buffer
    std::string heading;
    // Each processor takes 4 bytes of the answer, so the limit lies between 85 processors (340
    // bytes, the whole buffer) and 86 (344 bytes).
    for (int i = 0; i < 86; ++i) heading += " CPU" + std::to_string(i);
    r = irq_read(heading + "\n 1: 5\n", 4096);
    EXPECT_EQ(r.ncpus, 86u);
    EXPECT_EQ(r_sysinfo_irq_answer(&r, buf, sizeof buf, &len), R_SYSINFO_QUERY_TOO_LONG);
    // 85 fit exactly
    heading.clear();
    for (int i = 0; i < 85; ++i) heading += " CPU" + std::to_string(i);
    r = irq_read(heading + "\n", 4096);
    EXPECT_EQ(r_sysinfo_irq_answer(&r, buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, R_SYSINFO_BUF_LEN);
    // far more processors than the reader keeps
    heading.clear();
    for (int i = 0; i < 500; ++i) heading += " CPU" + std::to_string(i);
    r = irq_read(heading + "\n 1: 1 2 3\n", 4096);
    // The count goes on past the totals the reader has room for. That way the answer is refused as
    // too long and not cut short without notice.
    EXPECT_EQ(r.ncpus, 500u);
    EXPECT_EQ(r_sysinfo_irq_answer(&r, buf, sizeof buf, &len), R_SYSINFO_QUERY_TOO_LONG);
}

TEST(ProcQuery, AnswersEveryClassFromTheLiveSystem) {
    struct Case {
        int info_class;
        uint32_t len;  // 0: a positive multiple of 4
    };
    // The fixed lengths are figures times 8: 11 give 88, 13 give 104, 3 give 24 and 8 give 64. The
    // interrupt answer depends on how many processors the machine has, so only its shape is
    // checked.
    const Case cases[] = {{R_SYSINFO_CLASS_LOOKASIDE, 88},
                          {R_SYSINFO_CLASS_PERFORMANCE, 104},
                          {R_SYSINFO_CLASS_INTERRUPTS, 0},
                          {R_SYSINFO_CLASS_CONTEXT_SWITCH, 24},
                          {R_SYSINFO_CLASS_FILE_CACHE, 64}};
    ASSERT_EQ(r_sysinfo_proc_present(), 1);
    ASSERT_EQ(r_sysinfo_proc_readable(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info_class);
        unsigned char buf[R_SYSINFO_BUF_LEN];
        uint32_t len = 0;
        ASSERT_EQ(r_sysinfo_proc_query(c.info_class, buf, sizeof buf, &len), 0);
        if (c.len) {
            EXPECT_EQ(len, c.len);
        } else {
            EXPECT_TRUE(len > 0 && len % 4 == 0) << len;
        }
        // a buffer too small for the answer fails the class
        EXPECT_EQ(r_sysinfo_proc_query(c.info_class, buf, 3, &len), R_SYSINFO_QUERY_TOO_LONG);
    }
    // the context switches counted between two queries move
    uint64_t a = 0, b = 0;
    unsigned char buf[R_SYSINFO_BUF_LEN];
    uint32_t len = 0;
    ASSERT_EQ(r_sysinfo_proc_query(R_SYSINFO_CLASS_CONTEXT_SWITCH, buf, sizeof buf, &len), 0);
    // The first 8 bytes are slot 0, the "ctxt" counter. It counts up from boot, so the second
    // reading can't be lower; equal readings are allowed because the two queries follow each other
    // closely.
    std::memcpy(&a, buf, 8);
    ASSERT_EQ(r_sysinfo_proc_query(R_SYSINFO_CLASS_CONTEXT_SWITCH, buf, sizeof buf, &len), 0);
    std::memcpy(&b, buf, 8);
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
    // An unknown class has its own error code, distinct from the one for a buffer that is too
    // small.
    EXPECT_EQ(r_sysinfo_proc_query(99, buf, sizeof buf, &len), R_SYSINFO_QUERY_BAD_CLASS);
}

}  // namespace
