// Runs a piece of a test in a forked child process and hands its result (a
// trivially copyable record) back through a pipe: for state the process keeps
// for good, such as process-wide capability bits, that one case must not
// leave to the next. The child ends with _exit, so nothing it made is torn
// down or reported as leaked.
#ifndef HALV_TESTS_SUPPORT_CHILD_RESULT_H
#define HALV_TESTS_SUPPORT_CHILD_RESULT_H

#include <sys/wait.h>
#include <unistd.h>

#include <type_traits>

namespace halv_test {

// Runs work() in a child and stores its result in *out; false when the child
// could not be started, did not hand over a whole result or ended badly.
template <typename T, typename Work>
bool child_result(Work work, T* out) {
    static_assert(std::is_trivially_copyable<T>::value, "the result crosses a pipe as bytes");
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const T mine = work();
        _exit(write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    close(fds[1]);
    bool got = child > 0 && read(fds[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
    close(fds[0]);
    int status = 0;
    if (child > 0) got = waitpid(child, &status, 0) == child && got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return got;
}

}  // namespace halv_test

#endif
