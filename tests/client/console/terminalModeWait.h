// Waits on the mode of a pseudo-terminal that a reader of another thread
// changes as it takes keys, and looks at what its keys of flow control did.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace cli {
namespace test {

// The polls a wait makes, one a millisecond apart: far more than a reader
// that runs needs.
constexpr int modePolls = 10000;

// Whether the terminal `fd` takes its own keys of flow control.
inline bool flowKeysOn(int fd) {
    struct termios now {};
    return tcgetattr(fd, &now) == 0 && (now.c_iflag & IXON) != 0;
}

// Whether the terminal `fd` takes its own keys of signals.
inline bool signalKeysOn(int fd) {
    struct termios now {};
    return tcgetattr(fd, &now) == 0 && (now.c_lflag & ISIG) != 0;
}

// Waits until the reader took the terminal's keys of flow control, as it
// does once its question is asked; false when it did not within the polls.
inline bool waitForFlowKeysTaken(int fd) {
    for (int i = 0; i < modePolls; ++i) {
        if (!flowKeysOn(fd)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until nothing typed at the terminal `fd` waits to be read (the
// reader took it); false when something still did after the polls. A poll
// of the terminal first brings what was typed to its line mode, where it
// is counted.
inline bool waitForInputTaken(int fd) {
    for (int i = 0; i < modePolls; ++i) {
        struct pollfd typed = {fd, POLLIN, 0};
        poll(&typed, 1, 0);
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The writes a look at the terminal's output tries, one a millisecond apart,
// before it calls the output stopped.
constexpr int stopProbes = 50;

// Whether the output of the pseudo-terminal whose master side is `master`
// is stopped now: a write that does not wait, of a style sequence (which a
// screen passes over) through a descriptor of its own, finds no room, try
// after try. One try alone can also fail while another writer (the reader
// showing its line) has the terminal's output to itself for a moment.
// Where the output runs, the sequence reaches the master side.
inline bool outputStopped(int master) {
    const char* name = ptsname(master);
    const int fd = name == nullptr ? -1 : open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    static const char probe[] = "\x1b[m";
    bool stopped = true;
    for (int i = 0; stopped && i < stopProbes; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopped = write(fd, probe, sizeof probe - 1) < 0 && errno == EAGAIN;
    }
    close(fd);
    return stopped;
}

// Waits until the output of the pseudo-terminal `master` is stopped, or
// runs (`stopped` false); false when it did not within the polls.
inline bool waitForOutput(int master, bool stopped) {
    for (int i = 0; i < modePolls; ++i) {
        if (outputStopped(master) == stopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// `mode` with the signal keys, the keys of flow control (`flow`: IXON and
// IXANY, or none of them) and the literal next as a terminal starts with
// them.
inline struct termios withFlowKeys(struct termios mode, tcflag_t flow) {
    mode.c_lflag |= ISIG | IEXTEN;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY);
    mode.c_iflag |= flow;
    mode.c_cc[VSTOP] = 0x13;
    mode.c_cc[VSTART] = 0x11;
    mode.c_cc[VLNEXT] = 0x16;
    return mode;
}

// Keys typed at a question, and whether the reader holds its output once it
// took them (nothing it shows comes until a key lets it go).
struct FlowStep {
    std::string typed;
    bool stopped;
};

// Types the keys of each step at the master side `master` of the terminal
// whose slave side `slave` a reader reads, each once the reader took those
// before, and checks after each step that the terminal's own output runs,
// whatever flow key the reader took (a stop the reader made would outlive a
// reader killed meanwhile); `whileStopped` is called with each step that
// leaves the reader's output held.
template <typename WhileStopped>
void typeFlowSteps(int master, int slave, const std::vector<FlowStep>& steps, WhileStopped whileStopped) {
    for (const FlowStep& step : steps) {
        SCOPED_TRACE(testing::PrintToString(step.typed));
        ASSERT_EQ(write(master, step.typed.data(), step.typed.size()), static_cast<ssize_t>(step.typed.size()));
        EXPECT_TRUE(waitForInputTaken(slave));
        EXPECT_FALSE(outputStopped(master));
        if (step.stopped) whileStopped(step);
    }
}

// Checks that the terminal `slave` has the mode `mode` again (its flags and
// keys) and that its output runs.
inline void expectModeBackAndOutputRunning(int master, int slave, const struct termios& mode) {
    EXPECT_FALSE(outputStopped(master));
    struct termios after {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, mode.c_iflag);
    EXPECT_EQ(after.c_lflag, mode.c_lflag);
    EXPECT_TRUE(std::equal(after.c_cc, after.c_cc + NCCS, mode.c_cc));
}

}  // namespace test
}  // namespace cli
