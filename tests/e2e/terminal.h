// halvcmd on the slave side of a pseudo-terminal, read and typed at through
// the master side.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"

namespace cli {
namespace test {

class Terminal {
public:
    // Each wait for a text or for the end lasts at most `seconds`. With
    // `stdoutPath` standard output goes to that file (a pipe into another
    // program, as the terminal's user sees it), the rest stays on the
    // terminal.
    Terminal(const std::string& home, const std::vector<std::string>& args, int seconds,
             const std::string& stdoutPath = std::string())
        : seconds_(seconds) {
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
            execHalvcmd(home, args);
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
    // when it did in time.
    bool expect(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        for (;;) {
            const std::string::size_type at = screen_.find(text, consumed_);
            if (at != std::string::npos) {
                before_ = screen_.substr(consumed_, at - consumed_);
                consumed_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
        }
    }
    // Waits for the process to end; its exit code, 128 and the signal's
    // number when a signal ended it, or -1.
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            readSome();
            if (std::chrono::steady_clock::now() > deadline) return -1;
        }
        ended_ = true;
        while (readSome()) {}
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
    bool readSome() {
        struct pollfd ready = {master_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int seconds_;
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string screen_;
    std::string before_;
    std::string::size_type consumed_ = 0;
};

}  // namespace test
}  // namespace cli
