// Stand-in for the console control handler: a dedicated thread receives the
// interrupt, termination and hang-up signals with sigwait and hands them to the
// registered handler, then ends the process with the signal's default action.
// No work is done inside an asynchronous signal handler.
#pragma once

namespace cli {
namespace platform {

// The handler gets the signal number; its result is ignored (the process always
// ends afterwards, as with an unhandled console control event).
using ControlHandler = bool (*)(int signalNumber);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Threads made
// afterwards inherit the mask, so call it before other threads start.
void blockControlSignals();

// Makes `handler` the receiver, starting the signal thread of this process when
// it is not running yet. Returns false when the thread cannot be started.
bool addControlHandler(ControlHandler handler);

// Removes `handler` when it is the receiver. Signals that arrive afterwards end
// the process with their default action at once.
bool removeControlHandler(ControlHandler handler);

// Whether the process `pid` exists (one of another user counts).
bool processExists(int pid);

}  // namespace platform
}  // namespace cli
