// Stand-in for the console control handler: a dedicated thread receives the
// interrupt, termination, hang-up and quit signals with sigwait and hands them
// to the registered handler, then ends the process with the signal's default
// action. A stop from the terminal (SIGTSTP) is handed over before the process
// stops as that signal says, and the continuation (SIGCONT) once it runs
// again. No work is done inside an asynchronous signal handler.
#pragma once

#include <signal.h>

namespace cli {
namespace platform {

// The handler gets the signal number; its result is ignored (the process
// ends afterwards, as with an unhandled console control event, but for a stop
// and a continuation).
using ControlHandler = bool (*)(int signalNumber);

// Blocks SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP and SIGCONT in the calling
// thread. Threads made afterwards inherit the mask, so call it before other
// threads start.
void blockControlSignals();

// Makes `handler` the receiver, starting the signal thread of this process when
// it is not running yet. Returns false when the thread cannot be started.
bool addControlHandler(ControlHandler handler);

// Removes `handler` when it is the receiver. Signals that arrive afterwards take
// their default action at once.
bool removeControlHandler(ControlHandler handler);

// Whether a signal that ends the process (an interrupt, a termination, a
// hang-up, a quit) came: the signal thread took it, or it waits for that
// thread. The process is then about to end with it.
bool endingBySignal();

// Where a signal that ends the process came (endingBySignal), waits for the
// signal thread to end it, so that a run the signal cut short ends by the
// signal and not by whatever its other threads made of the cut (a terminal
// that hung up gives its reader the end of the input before the hang-up's
// signal is taken). Returns at once when none came, and after a bounded wait
// when the process goes on all the same.
void awaitEndingSignal();

// Watches for changes of the terminal's window size (SIGWINCH) while it
// lives; the signal's former handling comes back with its end, so that no
// other wait of the program is interrupted by a resize. The handler only
// sets a flag and writes a byte into a pipe whose reading end fd() gives, so
// that a wait for a key can wait for a change too, on whichever thread the
// signal lands; interrupted calls are restarted.
class WindowSizeWatch {
public:
    WindowSizeWatch();
    ~WindowSizeWatch();
    WindowSizeWatch(const WindowSizeWatch&) = delete;
    WindowSizeWatch& operator=(const WindowSizeWatch&) = delete;

    // The pipe's reading end, or -1 when there is no watch.
    int fd() const { return fd_; }
    // Whether the size changed since the last call; empties the pipe.
    bool takeChange();
    // Whether the process ran again after a stop since the last call: what
    // the terminal shows is then to be drawn again.
    bool takeContinued();
    // Says that the process runs again after a stop, waking a wait for a key
    // through the pipe; called on the signal thread, not in a handler.
    static void noteContinued();

private:
    int fd_ = -1;
    bool installed_ = false;
    struct sigaction former_ {};
};

// Whether the process `pid` exists (one of another user counts).
bool processExists(int pid);

}  // namespace platform
}  // namespace cli
