// halvcmd on the slave side of a pseudo-terminal, read and typed at through
// the master side.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "client/frame/frameTestSupport.h"

namespace cli {
namespace test {

class Terminal {
public:
    // A wait for a text or for the end lasts until it comes or halvcmd closes
    // the terminal; a halvcmd that hangs is ended by the test entry's own time
    // limit, not by a clock here. With `stdoutPath` standard output goes to
    // that file (a pipe into another program, as the terminal's user sees
    // it), the rest stays on the terminal. `environment` adds to or replaces
    // halvcmd's variables.
    Terminal(const std::string& home, const std::vector<std::string>& args,
             const std::string& stdoutPath = std::string(),
             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        struct winsize size = {};
        size.ws_row = 50;
        size.ws_col = 200;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            if (!stdoutPath.empty()) {
                const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (out < 0 || ::dup2(out, 1) != 1) ::_exit(126);
                ::close(out);
            }
            execHalvcmd(home, args, environment);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0; }
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

    // Reads until `text` appears after what earlier calls consumed; true
    // when it did, false when the terminal closed first.
    bool expect(const std::string& text) {
        for (;;) {
            const std::string::size_type at = screen_.find(text, consumed_);
            if (at != std::string::npos) {
                before_ = screen_.substr(consumed_, at - consumed_);
                consumed_ = at + text.size();
                return true;
            }
            if (!readSome()) return false;
        }
    }
    // Reads what is left until halvcmd closes the terminal, then waits for it
    // to end; its exit code, 128 and the signal's number when a signal ended
    // it, or -1.
    int finish() {
        while (readSome()) {}
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        ended_ = true;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Everything printed so far.
    const std::string& screen() const { return screen_; }
    // What was printed between the last two expected texts.
    const std::string& before() const { return before_; }
    // What was printed after the last expected text.
    std::string rest() const { return screen_.substr(consumed_); }

private:
    // One blocking read; false once the terminal is closed.
    bool readSome() {
        char buffer[4096];
        ssize_t n;
        do {
            n = ::read(master_, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string screen_;
    std::string before_;
    std::string::size_type consumed_ = 0;
};

}  // namespace test
}  // namespace cli
