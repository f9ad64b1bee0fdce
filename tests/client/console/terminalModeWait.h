// Waits on the mode of a pseudo-terminal that a reader of another thread
// changes as it takes keys.
#pragma once

#include <termios.h>

#include <chrono>
#include <thread>

namespace cli {
namespace test {

// Whether the terminal `fd` takes its own keys of flow control.
inline bool flowKeysOn(int fd) {
    struct termios now {};
    return tcgetattr(fd, &now) == 0 && (now.c_iflag & IXON) != 0;
}

// Whether the terminal `fd` takes its own keys of signals and flow control.
inline bool signalKeysOn(int fd) {
    struct termios now {};
    return flowKeysOn(fd) && tcgetattr(fd, &now) == 0 && (now.c_lflag & ISIG) != 0;
}

// Waits until the reader took the literal next typed at `fd`: the terminal's
// keys of flow control (and of signals, where they are the terminal's) are
// off for the key after it. The reader takes it as soon as it runs; false
// when it did not within the polls.
inline bool waitForQuoting(int fd) {
    constexpr int polls = 10000;
    for (int i = 0; i < polls; ++i) {
        if (!flowKeysOn(fd)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace test
}  // namespace cli
