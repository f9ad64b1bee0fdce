// Ctrl-C at a password prompt of halvcmd gives the terminal its echo back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <string>

#include "client/frame/frameTestSupport.h"

namespace cli {
namespace {

// Reads from `fd` until `text` has appeared or the time is up.
bool waitFor(int fd, const std::string& text, std::string& seen) {
    // The steady clock keeps the limit of 20 seconds true even if the wall clock is changed during
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Waiting in slices of 200 ms brings the loop back to the deadline check while the
        // terminal is silent. A timeout and a failed poll are both simply tried again.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

TEST(CtrlCTest, InterruptAtPasswordPromptRestoresEcho) {
    const std::string program = HALV_BINARY_DIR "/src/halvcmd";
    ASSERT_TRUE(test::exists(program)) << "build the halvcmd target first";
    const std::string home = test::makeTempDir();
    ASSERT_FALSE(home.empty());

    int master = -1;
    char slaveName[256] = {0};
    winsize size{24, 80, 0, 0};
    // forkpty makes the new terminal the child's controlling terminal and its standard streams,
    // and fills in `slaveName`, which the parent needs to open the same terminal itself.
    const pid_t child = ::forkpty(&master, slaveName, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "-save_cred", "-d", "h", "-u", "u", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The terminal as the program sees it, kept open past the program's end.
    const int slave = ::open(slaveName, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    std::string seen;
    ASSERT_TRUE(waitFor(master, "Password (for host ", seen)) << seen;
    termios mode{};
    bool echoOff = false;
    // The prompt text may arrive before echo is switched off, so the mode is polled up to 100
    // times, 20 ms apart, about two seconds. Without seeing echo off first, the final check would
    // also pass for a prompt that never touched it.
    for (int attempt = 0; attempt < 100 && !echoOff; ++attempt) {
        ASSERT_EQ(::tcgetattr(slave, &mode), 0);
        echoOff = (mode.c_lflag & ECHO) == 0;
        if (!echoOff) ::usleep(20000);
    }
    ASSERT_TRUE(echoOff) << "the prompt did not turn echo off";

    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Restoring the terminal must not swallow the signal: a normal exit, with whatever code, fails
    // here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "echo stayed off after Ctrl-C";

    ::close(slave);
    ::close(master);
    test::removeTree(home);
}

}  // namespace
}  // namespace cli
