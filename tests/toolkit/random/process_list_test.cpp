// The "Process Lists" entropy source and the process-list calls under it:
// the listing's record count and bytes with hundreds of sleeping children
// present, its stop at 1,024 processes, each opened process's counters
// against the kernel's own records (a command name with spaces and
// parentheses included), and a system whose /proc shows no process or cannot
// be read: the source then credits nothing and stays usable.
#include "random_test_util.h"

#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/random/r_process_list.h"
#include "support/sleepers.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace random_test;
using halvtest::Sleepers;

struct Folder {
    int fd = ri_process_folder_open();
    ~Folder() {
        if (fd >= 0) close(fd);
    }
};

std::vector<uint32_t> listing(int folder, uint32_t room) {
    std::vector<uint32_t> ids(room ? room : 1);
    uint32_t bytes = 0xFFFFFFFF;
    EXPECT_EQ(ri_enum_processes(folder, ids.data(), room * 4, &bytes), 1);
    EXPECT_EQ(bytes % 4, 0u);
    ids.resize(bytes / 4);
    return ids;
}

// Processes the system shows now: a listing with room to spare.
size_t processes_present() {
    Folder f;
    return listing(f.fd, 1u << 16).size();
}

TEST(ProcessList, ListingCountsTheSleepersAndItsBytes) {
    Sleepers s;
    ASSERT_EQ(s.spawn(300), 300u);
    Folder f;
    ASSERT_GE(f.fd, 0);
    const std::vector<uint32_t> all = listing(f.fd, RI_PROCESS_LIST_MAX);
    ASSERT_GE(all.size(), 300u);
    if (all.size() < RI_PROCESS_LIST_MAX) {
        const std::set<uint32_t> seen(all.begin(), all.end());
        EXPECT_EQ(seen.size(), all.size()) << "each process once";
        for (pid_t p : s.pids()) EXPECT_EQ(seen.count(static_cast<uint32_t>(p)), 1u) << p;
        EXPECT_EQ(seen.count(static_cast<uint32_t>(getpid())), 1u);
    }
    // A buffer that holds fewer records gets the first ones, and the bytes
    // written say how many; a partial record's room is not used. (Other
    // processes of the machine come and go between two listings: a few
    // tries find two that agree.)
    for (uint32_t cb : {0u, 3u, 4u, 6u, 40u, 1200u}) {
        bool same = false;
        for (int attempt = 0; attempt < 5 && !same; ++attempt) {
            const std::vector<uint32_t> before = listing(f.fd, cb / 4);
            std::vector<uint32_t> ids(cb / 4 + 1, 0xAAAAAAAA);
            uint32_t bytes = 0xFFFFFFFF;
            ASSERT_EQ(ri_enum_processes(f.fd, ids.data(), cb, &bytes), 1) << cb;
            EXPECT_EQ(bytes, cb / 4 * 4) << cb;
            EXPECT_EQ(ids[cb / 4], 0xAAAAAAAAu) << cb;
            ids.resize(cb / 4);
            same = ids == before;
        }
        EXPECT_TRUE(same) << cb;
    }
    // The sample opens every sleeper (the parent may inspect its children).
    unsigned char out[RI_PROCESS_LIST_SAMPLE_LEN];
    uint32_t listed = 0;
    const unsigned int opened = ri_process_list_sample(out, &listed);
    EXPECT_GE(listed, 300u);
    EXPECT_GE(opened, 300u);
    EXPECT_LE(opened, listed);
}

// A long list is folded in parts on helper threads: parts folded apart from
// position 0 and joined in order give exactly the fold of the whole list,
// for every split (empty parts, single records, parts not a multiple of the
// sample's length).
TEST(ProcessList, PartsFoldedApartAndJoinedGiveTheOneFold) {
    std::vector<RI_PROCESS> records(23);
    for (size_t r = 0; r < records.size(); ++r) {
        auto* bytes = reinterpret_cast<unsigned char*>(&records[r]);
        for (unsigned i = 0; i < RI_PROCESS_RECORD_LEN; ++i) bytes[i] = static_cast<unsigned char>(r * 131 + i * 7 + 1);
    }
    unsigned char whole[RI_PROCESS_LIST_SAMPLE_LEN] = {};
    unsigned pos = 0;
    for (const RI_PROCESS& r : records) ri_process_fold(whole, &pos, &r);
    EXPECT_EQ(pos, records.size() * RI_PROCESS_RECORD_LEN % RI_PROCESS_LIST_SAMPLE_LEN);

    const std::vector<std::vector<size_t>> splits = {{23},          {1, 22}, {0, 23},     {7, 7, 9},
                                                     {3, 0, 5, 15}, {22, 1}, {6, 6, 6, 5}};
    for (const auto& sizes : splits) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        unsigned char joined[RI_PROCESS_LIST_SAMPLE_LEN] = {};
        unsigned at = 0;
        size_t from = 0;
        for (size_t n : sizes) {
            unsigned char acc[RI_PROCESS_LIST_SAMPLE_LEN] = {};
            unsigned part_pos = 0;
            for (size_t r = from; r < from + n; ++r) ri_process_fold(acc, &part_pos, &records[r]);
            ri_process_fold_join(joined, &at, acc, static_cast<unsigned>(n));
            from += n;
        }
        ASSERT_EQ(from, records.size());
        EXPECT_EQ(std::vector<unsigned char>(joined, joined + sizeof joined),
                  std::vector<unsigned char>(whole, whole + sizeof whole));
        EXPECT_EQ(at, pos);
    }
}

TEST(ProcessList, SampleStopsAtOneThousandTwentyFour) {
    constexpr uint32_t kMost = 1024;  // processes one sample reads at most
    // More than the limit of our own: processes of tests running beside this
    // one may end at any time.
    Sleepers s;
    const size_t want = kMost + 40;
    ASSERT_EQ(s.spawn(want), want);
    ASSERT_GT(processes_present(), kMost);
    unsigned char out[RI_PROCESS_LIST_SAMPLE_LEN];
    uint32_t listed = 0;
    const unsigned int opened = ri_process_list_sample(out, &listed);
    EXPECT_EQ(listed, kMost);
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, kMost);
    Folder f;
    EXPECT_EQ(listing(f.fd, kMost).size(), kMost);
}

// The figures the kernel shows for a process, read apart from the code under test.
struct KernelFigures {
    unsigned long long minflt = 0, majflt = 0, utime = 0, stime = 0, vsize = 0, rss = 0;
    unsigned long long rchar = 0, wchar = 0, syscr = 0, syscw = 0;
    std::string comm;
};
KernelFigures kernel_figures(pid_t pid) {
    KernelFigures k;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return k;
    k.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f(3);  // fields 1 and 2 are before the rest
    std::string w;
    while (rest >> w) f.push_back(w);
    if (f.size() > 24) {
        k.minflt = std::stoull(f[10]);
        k.majflt = std::stoull(f[12]);
        k.utime = std::stoull(f[14]);
        k.stime = std::stoull(f[15]);
        k.vsize = std::stoull(f[23]);
        k.rss = std::stoull(f[24]);
    }
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long v = 0;
    while (io >> key >> v) {
        if (key == "rchar:") k.rchar = v;
        if (key == "wchar:") k.wchar = v;
        if (key == "syscr:") k.syscr = v;
        if (key == "syscw:") k.syscw = v;
    }
    return k;
}

TEST(ProcessList, OpenedProcessGivesTheKernelsFigures) {
    // A sleeping child's figures stay still while both readers look; its
    // name has the spaces and parentheses that end a naive field split.
    Sleepers s;
    const pid_t child = s.spawn_named("a) (b c) d");
    ASSERT_GT(child, 0);
    // the child names itself and reads and writes before it sleeps: wait
    // until the kernel shows the name and the write
    for (int i = 0; i < 100000; ++i) {
        const KernelFigures k = kernel_figures(child);
        if (k.comm == "a) (b c) d" && k.syscw > 0) break;
        sched_yield();
    }
    const KernelFigures k = kernel_figures(child);
    ASSERT_EQ(k.comm, "a) (b c) d");
    Folder f;
    RI_PROCESS p;
    ASSERT_EQ(ri_open_process(f.fd, static_cast<uint32_t>(child), &p), 1);
    const unsigned long long unit = 10000000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(p.times.kernel_time, k.stime * unit);
    EXPECT_EQ(p.times.user_time, k.utime * unit);
    EXPECT_EQ(p.memory.cb, RI_PROCESS_MEMORY_COUNTERS_LEN);
    EXPECT_EQ(p.memory.page_fault_count, static_cast<uint32_t>(k.minflt + k.majflt));
    EXPECT_GT(p.memory.page_fault_count, 0u);
    EXPECT_EQ(p.memory.working_set_size, k.rss * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
    EXPECT_GT(p.memory.working_set_size, 0u);
    EXPECT_EQ(p.memory.pagefile_usage, k.vsize);
    EXPECT_EQ(p.io.read_operation_count, k.syscr);
    EXPECT_EQ(p.io.write_operation_count, k.syscw);
    EXPECT_EQ(p.io.read_transfer_count, k.rchar);
    EXPECT_EQ(p.io.write_transfer_count, k.wchar);
    EXPECT_GT(p.io.read_operation_count, 0u);
    EXPECT_GT(p.io.write_transfer_count, 0u);
    RI_PROCESS again;
    ASSERT_EQ(ri_open_process(f.fd, static_cast<uint32_t>(child), &again), 1);
    EXPECT_EQ(std::memcmp(&again, &p, sizeof p), 0) << "a sleeping process's record is stable";
}

TEST(ProcessList, WhatCannotBeOpenedOrListed) {
    Folder f;
    RI_PROCESS p;
    std::memset(&p, 0x5A, sizeof p);
    // No process has a number above the kernel's limit (at most 2^22).
    EXPECT_EQ(ri_open_process(f.fd, 0xFFFFFFF0u, &p), 0);
    const RI_PROCESS zero{};
    EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0);
    // A reaped child is gone.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(ri_open_process(f.fd, static_cast<uint32_t>(gone), &p), 0);

    uint32_t ids[4];
    uint32_t bytes = 7;
    EXPECT_EQ(ri_enum_processes(-1, ids, sizeof ids, &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    const int file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    bytes = 7;
    EXPECT_EQ(ri_enum_processes(file, ids, sizeof ids, &bytes), 0) << "not a folder";
    EXPECT_EQ(bytes, 0u);
    close(file);
}

// The "Process Lists" descriptor as a caller finds it: the software
// provider's entropy item of the built-in crypto list.
const R_CK_ENTROPY_DESC* process_lists_desc() {
    for (R_RES_LIST* l = R_RES_LIST_get_crypto(); *l; ++l) {
        const R_RES_ITEM* item = *l;
        if (item->type != R_CK_RES_TYPE_ENTROPY || item->subtype != 100) continue;
        const void* impl = nullptr;
        if (R_RES_ITEM_get_impl(item, &impl) == 0 && impl &&
            std::strcmp(static_cast<const R_CK_ENTROPY_DESC*>(impl)->name, "Process Lists") == 0)
            return static_cast<const R_CK_ENTROPY_DESC*>(impl);
    }
    return nullptr;
}

// Credits of passes 1 to 13 of a new "Process Lists" source, then its health
// bits, as "c1 c2 ... c13 / health".
std::string credits_of_a_new_source() {
    const R_CK_ENTROPY_DESC* desc = process_lists_desc();
    R_CK_ENTROPY_SOURCE* src = nullptr;
    if (!desc || r_ck_entropy_source_new(&src, desc, defaultMem()) != 0) return "no source";
    std::string out;
    for (int counter = 1; counter <= 13; ++counter) {
        unsigned char b = 0;
        int bits = -1;
        const int st = r_ck_entropy_source_gather(src, 0, &b, counter, &bits);
        out += (st ? "E" : std::to_string(bits)) + " ";
    }
    int32_t health = -1;
    r_ck_entropy_source_get_info(src, 1, 6, &health);
    r_ck_entropy_source_free(src);
    return out + "/ " + std::to_string(health);
}

// The sample's count, the processes opened and the new source's credits, as
// "listed opened | credits / health".
std::string what_the_source_sees() {
    unsigned char out[RI_PROCESS_LIST_SAMPLE_LEN];
    uint32_t listed = 99;
    const unsigned int opened = ri_process_list_sample(out, &listed);
    return std::to_string(listed) + " " + std::to_string(opened) + " | " + credits_of_a_new_source();
}

// In a private mount namespace, first a /proc that shows no process (an
// empty tmpfs over it), then one that cannot be opened at all (the tmpfs
// without permissions, read by an unprivileged user): no process is listed
// or opened, every pass credits 0, nothing fails and the source is not
// marked.
TEST(ProcessList, NoProcessShownOrUnreadableProcCreditsNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            report = "skip: no mount namespace (" + std::string(std::strerror(errno)) + ")";
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            report = "skip: /proc cannot be covered (" + std::string(std::strerror(errno)) + ")";
        else {
            report = "empty: " + what_the_source_sees();
            if (mount("none", "/proc", "tmpfs", 0, "mode=000") == 0 && setgid(65534) == 0 && setuid(65534) == 0)
                report += "; unreadable: " + std::string(ri_process_folder_open() < 0 ? "" : "opened! ") +
                          what_the_source_sees();
            else
                report += "; unreadable: cannot drop privileges";
        }
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    const std::string nothing = "0 0 | 0 0 0 0 0 0 0 0 0 0 0 0 0 / 0";
    EXPECT_EQ(report.substr(0, report.find(';')), "empty: " + nothing);
    const std::string unreadable = report.substr(report.find(';') + 2);
    if (unreadable == "unreadable: cannot drop privileges") GTEST_SKIP() << "only the empty /proc was tried";
    EXPECT_EQ(unreadable, "unreadable: " + nothing);
}

}  // namespace
