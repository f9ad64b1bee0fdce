// Sleeping child processes for tests and benchmarks that need many
// processes present: each sleeps in a read of a pipe until the owner closes
// its end (so they go away with the owner even when it fails), and the owner
// reaps them.
#ifndef HALV_TESTS_SUPPORT_SLEEPERS_H
#define HALV_TESTS_SUPPORT_SLEEPERS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <vector>

// ThreadSanitizer cannot follow a child that shares its parent's memory (its
// fork handling runs in the child and fails there): under it each mass sleeper
// is a process of its own.
#if defined(__SANITIZE_THREAD__)
#define HALV_SLEEPERS_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALV_SLEEPERS_FORK 1
#endif
#endif

namespace halvtest {

// What a mass sleeper runs: it shares the test's memory (so that starting
// a thousand of them copies no page tables), so it makes raw system calls
// only and touches nothing of the C library's per-thread state.
struct SleeperPipe {
    int read_end;
    int write_end;
};
__attribute__((no_sanitize("address"))) inline int sleeper_main(void* arg) {
    const auto* p = static_cast<const SleeperPipe*>(arg);
    char c;
    syscall(SYS_close, p->write_end);
    syscall(SYS_read, p->read_end, &c, 1);
    syscall(SYS_exit, 0);
    return 0;
}

// Sleeping children, reaped when this goes.
class Sleepers {
public:
    Sleepers() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) pipe_ = {fds[0], fds[1]};
    }
    ~Sleepers() {
        if (pipe_.write_end >= 0) close(pipe_.write_end);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
        if (pipe_.read_end >= 0) close(pipe_.read_end);
        if (stacks_ != MAP_FAILED) munmap(stacks_, stacks_len_);
    }
    // Starts n sleepers sharing this process's memory; the number that started.
    size_t spawn(size_t n) {
        if (pipe_.read_end < 0 || stacks_ != MAP_FAILED) return 0;
        stacks_len_ = (n ? n : 1) * kStack;
        stacks_ = mmap(nullptr, stacks_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stacks_ == MAP_FAILED) return 0;
        size_t started = 0;
        for (; started < n; ++started) {
#ifdef HALV_SLEEPERS_FORK
            const pid_t p = fork();
            if (p == 0) {  // the sanitizer's own thread runs here too: _exit ends them both
                close(pipe_.write_end);
                char c;
                while (read(pipe_.read_end, &c, 1) < 0 && errno == EINTR) {}
                _exit(0);
            }
#else
            char* top = static_cast<char*>(stacks_) + (started + 1) * kStack;
            const pid_t p = clone(sleeper_main, top, CLONE_VM | SIGCHLD, &pipe_);
#endif
            if (p < 0) break;
            pids_.push_back(p);
        }
        return started;
    }
    // Starts one sleeper of its own memory that names itself and reads and
    // writes a little before it sleeps; its number, or -1.
    pid_t spawn_named(const char* name) {
        if (pipe_.read_end < 0) return -1;
        const pid_t p = fork();
        if (p == 0) {
            close(pipe_.write_end);
            prctl(PR_SET_NAME, name);
            char buf[64];
            const int in = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
            const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (in < 0 || out < 0 || read(in, buf, sizeof buf) <= 0 || write(out, buf, 5) != 5) _exit(1);
            char c;
            while (read(pipe_.read_end, &c, 1) < 0 && errno == EINTR) {}
            _exit(0);
        }
        if (p > 0) pids_.push_back(p);
        return p;
    }
    const std::vector<pid_t>& pids() const { return pids_; }

private:
    static constexpr size_t kStack = 16384;
    SleeperPipe pipe_ = {-1, -1};
    std::vector<pid_t> pids_;
    void* stacks_ = MAP_FAILED;
    size_t stacks_len_ = 0;
};

}  // namespace halvtest

#endif
