// halvcmd on the slave side of a pseudo-terminal, read and typed at through
// the master side.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/frame/frameTestSupport.h"

namespace cli {
namespace test {

class Terminal {
public:
    // How halvcmd is started on the terminal: as the terminal's session leader,
    // or as the foreground job of a shell stand-in (the session leader), whose
    // process group the system stops on Ctrl-Z, and which tells of each stop
    // and continues halvcmd when told to, as a shell's `fg` does. A stand-in
    // that reads on takes the terminal back once halvcmd ended and reads
    // what is left of its input, as a shell reads its next command, and
    // shows how many bytes that was (leftOver()). Alone too: with the hang-up
    // signal ignored (as under nohup), or on a terminal that is not its
    // controlling one (a hang-up sends it no signal, and what it says goes
    // where standard output goes, with `stdoutPath` to that file).
    enum class Job { alone, underShell, underShellThatReadsOn, ignoringHangUp, notControlling };

    // A wait for a text or for the end lasts until it comes or halvcmd closes
    // the terminal; a halvcmd that hangs is ended by the test entry's own time
    // limit, not by a clock here. With `stdoutPath` standard output goes to
    // that file (a pipe into another program, as the terminal's user sees
    // it), the rest stays on the terminal. `environment` adds to or replaces
    // halvcmd's variables. `setMode` (when given) changes the terminal's
    // mode before halvcmd starts.
    Terminal(const std::string& home, const std::vector<std::string>& args,
             const std::string& stdoutPath = std::string(),
             const std::vector<std::pair<std::string, std::string>>& environment = {}, Job job = Job::alone,
             const std::function<void(struct termios&)>& setMode = nullptr) {
        struct winsize size = {};
        size.ws_row = 50;
        size.ws_col = 200;
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
        if (setMode) {
            struct termios mode {};
            if (::tcgetattr(slave, &mode) != 0) return;
            setMode(mode);
            if (::tcsetattr(slave, TCSANOW, &mode) != 0) return;
        }
        // The mode before halvcmd could change it.
        if (::tcgetattr(slave, &initialMode_) != 0) return;
        const bool underShell = job == Job::underShell || job == Job::underShellThatReadsOn;
        int stops[2] = {-1, -1};
        int resumes[2] = {-1, -1};
        if (underShell && (::pipe(stops) != 0 || ::pipe(resumes) != 0)) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            if (job == Job::notControlling) {
                // A session of its own, whose controlling terminal this one
                // never becomes.
                if (::setsid() < 0) ::_exit(126);
                for (int fd = 0; fd <= 2; ++fd) {
                    if (::dup2(slave, fd) != fd) ::_exit(126);
                }
                ::close(slave);
            } else if (::login_tty(slave) != 0) {
                ::_exit(126);
            }
            if (job == Job::ignoringHangUp) ::signal(SIGHUP, SIG_IGN);
            if (underShell) runAsShell(stops, resumes, job == Job::underShellThatReadsOn);
            if (!stdoutPath.empty()) {
                const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (out < 0 || ::dup2(out, 1) != 1) ::_exit(126);
                if (job == Job::notControlling && ::dup2(out, 2) != 2) ::_exit(126);
                ::close(out);
            }
            execHalvcmd(home, args, environment);
        }
        ::close(slave);
        if (underShell) {
            ::close(stops[1]);
            ::close(resumes[0]);
            stops_ = stops[0];
            resumes_ = resumes[1];
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, stops_, resumes_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The terminal's mode before halvcmd started.
    const struct termios& initialMode() const { return initialMode_; }
    // The terminal's mode now; false when it cannot be read.
    bool mode(struct termios& now) const {
        const char* name = ::ptsname(master_);
        const int fd = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
        if (fd < 0) return false;
        const bool read = ::tcgetattr(fd, &now) == 0;
        ::close(fd);
        return read;
    }
    // Whether the terminal's mode is now the one it had before halvcmd
    // started (what `stty -a` shows).
    bool modeIsInitial() const {
        struct termios now {};
        return mode(now) && now.c_iflag == initialMode_.c_iflag && now.c_oflag == initialMode_.c_oflag &&
               now.c_cflag == initialMode_.c_cflag && now.c_lflag == initialMode_.c_lflag &&
               std::equal(now.c_cc, now.c_cc + NCCS, initialMode_.c_cc);
    }
    // Waits until the terminal's echo is off (a hidden prompt is in force),
    // looking again after each pause; a halvcmd that never turns it off is
    // ended by the test entry's own time limit.
    void awaitEchoOff() const {
        constexpr useconds_t kPause = 1000;
        for (struct termios now{}; !mode(now) || (now.c_lflag & ECHO) != 0;) ::usleep(kPause);
    }
    // Waits until halvcmd took the terminal's keys of flow control (their
    // mode flag off), as it does once a question of its own line mode is
    // asked; as awaitEchoOff, a halvcmd that never does is ended by the test
    // entry's own time limit.
    void awaitFlowKeysTaken() const {
        constexpr useconds_t kPause = 1000;
        for (struct termios now{}; !mode(now) || (now.c_iflag & IXON) != 0;) ::usleep(kPause);
    }
    // Waits until halvcmd read all that was typed, as it does once it reads
    // its answer (a poll of the terminal brings what was typed to its line
    // mode first, where it is counted); as awaitEchoOff, a halvcmd that
    // never does is ended by the test entry's own time limit.
    void awaitInputTaken() const {
        constexpr useconds_t kPause = 1000;
        for (;;) {
            const char* name = ::ptsname(master_);
            const int fd = name == nullptr ? -1 : ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
            int waiting = -1;
            if (fd >= 0) {
                struct pollfd typed = {fd, POLLIN, 0};
                ::poll(&typed, 1, 0);
                if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = -1;
                ::close(fd);
            }
            if (waiting == 0) return;
            ::usleep(kPause);
        }
    }
    // Hangs the terminal up, as a dropped link or a closed window does: its
    // master side is closed, and nothing more is read from it (finish() then
    // only waits for halvcmd to end).
    void hangUp() {
        ::close(master_);
        master_ = -1;
    }
    // Ends halvcmd with `signal` (SIGKILL: nothing of it runs on) and waits
    // for it; 128 and the signal's number when the signal ended it, or -1.
    int killWith(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        ended_ = true;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    // Whether what is written to the terminal now comes out at its master
    // side, as the shell's prompt after the run would: a write through a
    // descriptor of its own that does not wait, of a style sequence (which
    // a screen passes over), completes and is read there.
    bool outputRuns() {
        const char* name = ::ptsname(master_);
        const int fd = name == nullptr ? -1 : ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        const std::string mark = "\x1b[" + std::to_string(++marks_) + "m";
        // A write that finds another writer at the terminal fails at once
        // too: only one that fails try after try finds the output stopped.
        bool written = false;
        constexpr int kProbes = 50;
        constexpr useconds_t kPause = 1000;
        for (int i = 0; !written && i < kProbes; ++i) {
            if (i > 0) ::usleep(kPause);
            written = ::write(fd, mark.data(), mark.size()) == static_cast<ssize_t>(mark.size());
        }
        ::close(fd);
        return written && expect(mark);
    }
    // Gives the terminal the mode `mode`, as `stty` typed at it does; false
    // when it cannot be set.
    bool setMode(const struct termios& mode) const {
        const char* name = ::ptsname(master_);
        const int fd = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
        if (fd < 0) return false;
        const bool set = ::tcsetattr(fd, TCSANOW, &mode) == 0;
        ::close(fd);
        return set;
    }
    // Under a shell: waits until halvcmd has stopped; false when it ended
    // instead.
    bool awaitStop() {
        char report = 0;
        ssize_t n;
        do {
            n = ::read(stops_, &report, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }
    // Under a shell: continues the stopped halvcmd in the foreground.
    void resume() { ASSERT_EQ(::write(resumes_, "c", 1), 1); }

    bool started() const { return pid_ > 0; }
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Types `keys` as a paste does, reading what is shown meanwhile, so that
    // halvcmd writing its echo never waits for this reader; stops early when
    // the terminal closed.
    void paste(const std::string& keys) {
        const int flags = ::fcntl(master_, F_GETFL);
        ASSERT_EQ(::fcntl(master_, F_SETFL, flags | O_NONBLOCK), 0);
        for (std::size_t written = 0; written < keys.size();) {
            struct pollfd ready = {master_, POLLIN | POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0) {
                ASSERT_EQ(errno, EINTR);
                continue;
            }
            if ((ready.revents & POLLIN) != 0 && !readSome() && errno != EAGAIN) break;
            if ((ready.revents & (POLLERR | POLLHUP)) != 0) break;
            if ((ready.revents & POLLOUT) == 0) continue;
            const ssize_t n =
                ::write(master_, keys.data() + written, std::min<std::size_t>(keys.size() - written, 4096));
            if (n < 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << errno;
                continue;
            }
            written += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(::fcntl(master_, F_SETFL, flags), 0);
    }
    // Under a shell that reads on, once the run ended: the bytes it found left
    // in the terminal's input, or -1 when it did not tell.
    long leftOver() const {
        const std::string::size_type at = screen_.rfind(leftOverTag);
        if (at == std::string::npos) return -1;
        return std::strtol(screen_.c_str() + at + std::strlen(leftOverTag), nullptr, 10);
    }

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

    // The shell stand-in, on the terminal as its session leader: halvcmd runs
    // in a process group of its own, the terminal's foreground one. Every stop
    // of halvcmd is told through `stops`, and a byte read from `resumes`
    // continues it; the stand-in ends as halvcmd ended. Returns in halvcmd's
    // process only, which the caller then starts.
    static void runAsShell(const int stops[2], const int resumes[2], bool readsOn) {
        ::close(stops[0]);
        ::close(resumes[1]);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(stops[1]);
            ::close(resumes[0]);
            ::setpgid(0, 0);
            // A process group in the background may take the terminal only
            // while it holds off the signal that would stop it for that.
            sigset_t hold;
            sigemptyset(&hold);
            sigaddset(&hold, SIGTTOU);
            ::sigprocmask(SIG_BLOCK, &hold, nullptr);
            if (::tcsetpgrp(0, ::getpid()) != 0) ::_exit(126);
            ::sigprocmask(SIG_UNBLOCK, &hold, nullptr);
            return;
        }
        ::setpgid(child, child);
        for (;;) {
            int status = 0;
            if (::waitpid(child, &status, WUNTRACED) != child) ::_exit(125);
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                if (readsOn) readWhatIsLeft();
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
            char resume = 0;
            if (::write(stops[1], "s", 1) != 1 || ::read(resumes[0], &resume, 1) != 1) ::_exit(124);
            ::kill(child, SIGCONT);
        }
    }

    // The stand-in, once halvcmd ended: takes the terminal into its own
    // process group and reads all its input holds, then tells how many bytes.
    static void readWhatIsLeft() {
        sigset_t hold;
        sigemptyset(&hold);
        sigaddset(&hold, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &hold, nullptr);
        struct termios mode {};
        if (::tcsetpgrp(0, ::getpgrp()) != 0 || ::tcgetattr(0, &mode) != 0) ::_exit(123);
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
        if (::tcsetattr(0, TCSANOW, &mode) != 0) ::_exit(123);
        // A read that finds nothing at once first waits for what was typed to
        // reach the terminal's line mode.
        long left = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) left += n;
        const std::string told = std::string("\n") + leftOverTag + std::to_string(left) + "\n";
        if (::write(1, told.data(), told.size()) < 0) ::_exit(123);
    }

    static constexpr const char* leftOverTag = "[left in the terminal's input: ";

    int master_ = -1;
    int stops_ = -1;
    int resumes_ = -1;
    struct termios initialMode_ = {};
    pid_t pid_ = -1;
    bool ended_ = false;
    int marks_ = 1000;
    std::string screen_;
    std::string before_;
    std::string::size_type consumed_ = 0;
};

}  // namespace test
}  // namespace cli
