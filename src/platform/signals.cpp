#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace cli {
namespace platform {

namespace {

const int controlSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
// Those of them that end the process.
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set by the signal thread once it took a signal that ends the process.
std::atomic<bool> endingSignalTaken{false};

// How long awaitEndingSignal waits for the signal thread at most: the pauses
// and their count.
constexpr long endingPauseNs = 10 * 1000 * 1000;
constexpr int endingPauses = 500;

std::atomic<ControlHandler> currentHandler{nullptr};

std::mutex threadStartLock;
// The process whose signal thread runs (a forked child has none of its own yet).
pid_t threadOwner = 0;

// The control signals this process reacts to. A signal that was ignored when the
// program started (for instance SIGHUP under nohup) stays ignored: waiting for it
// would turn an ignored signal into the end of the process.
sigset_t controlSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : controlSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
            (current.sa_flags & SA_SIGINFO) == 0) {
            continue;
        }
        sigaddset(&set, sig);
    }
    return set;
}

sigset_t only(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    return one;
}

// Gives `sig` its default action and lets it through to this thread, where it
// takes that action.
void raiseWithDefaultAction(int sig) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(sig, &defaultAction, nullptr);
    const sigset_t one = only(sig);
    // Sent to this thread, where it waits until it is let through.
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

[[noreturn]] void endWithDefaultAction(int sig) {
    raiseWithDefaultAction(sig);
    // Only reached if the default action did not end the process.
    _exit(128 + sig);
}

// Stops the process as SIGTSTP's default action does (a shell's job control
// sees the stop it knows), returning once it runs again. A process group
// without a shell to continue it is not stopped by the system: this returns
// at once.
void stopWithDefaultAction() {
    raiseWithDefaultAction(SIGTSTP);
    const sigset_t stop = only(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void tell(int sig) {
    ControlHandler handler = currentHandler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(sig);
}

void* signalThread(void* arg) {
    sigset_t* waited = static_cast<sigset_t*>(arg);
    sigset_t set = *waited;
    delete waited;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != SIGCONT && sig != SIGTSTP) endingSignalTaken.store(true, std::memory_order_release);
        tell(sig);
        if (sig == SIGCONT) continue;
        if (sig != SIGTSTP) endWithDefaultAction(sig);
        stopWithDefaultAction();
        // The continuation that ended the stop is told here, once, whether
        // the process stopped or not.
        if (sigismember(&set, SIGCONT) == 1) {
            const sigset_t continued = only(SIGCONT);
            const struct timespec none {};
            while (sigtimedwait(&continued, nullptr, &none) == SIGCONT) {}
        }
        tell(SIGCONT);
    }
    return nullptr;
}

}  // namespace

void blockControlSignals() {
    sigset_t set = controlSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool addControlHandler(ControlHandler handler) {
    std::lock_guard<std::mutex> guard(threadStartLock);
    if (threadOwner != getpid()) {
        sigset_t set = controlSet();
        // The new thread inherits this mask, which sigwait needs.
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        sigset_t* arg = new sigset_t(set);
        int rc = pthread_create(&thread, &attr, &signalThread, arg);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete arg;
            return false;
        }
        threadOwner = getpid();
    }
    currentHandler.store(handler, std::memory_order_release);
    return true;
}

bool endingBySignal() {
    if (endingSignalTaken.load(std::memory_order_acquire)) return true;
    // One sent to the process and not taken yet waits, blocked in this
    // thread as in every thread but the signal thread. One the process
    // ignores ends nothing, though it waits as well where it is blocked.
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    const sigset_t reacted = controlSet();
    for (int sig : endingSignals) {
        if (sigismember(&pending, sig) == 1 && sigismember(&reacted, sig) == 1) return true;
    }
    return false;
}

void awaitEndingSignal() {
    if (!endingBySignal()) return;
    {
        std::lock_guard<std::mutex> guard(threadStartLock);
        // Without a signal thread of this process nothing would end it.
        if (threadOwner != getpid()) return;
    }
    for (int pause = 0; pause < endingPauses; ++pause) {
        const struct timespec wait = {0, endingPauseNs};
        nanosleep(&wait, nullptr);
    }
}

bool removeControlHandler(ControlHandler handler) {
    ControlHandler expected = handler;
    return currentHandler.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// ---- window size ----

namespace {

std::atomic<bool> windowSizeChanged{false};
std::atomic<bool> continuedAfterStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
// The pipe's ends, made once for the process: [0] read by the key wait, [1]
// written by the handler.
std::atomic<int> windowPipeRead{-1};
std::atomic<int> windowPipeWrite{-1};
std::once_flag windowPipeOnce;

// A byte in the pipe wakes the wait for a key.
void wakeKeyWait() {
    const int fd = windowPipeWrite.load();
    const char byte = 1;
    // A full pipe already says that something changed.
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {}
}

extern "C" void onWindowSizeChange(int) {
    const int savedErrno = errno;
    windowSizeChanged.store(true);
    wakeKeyWait();
    errno = savedErrno;
}

}  // namespace

WindowSizeWatch::WindowSizeWatch() {
    std::call_once(windowPipeOnce, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        windowPipeRead.store(fds[0]);
        windowPipeWrite.store(fds[1]);
    });
    if (windowPipeRead.load() < 0) return;
    struct sigaction action {};
    action.sa_handler = &onWindowSizeChange;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGWINCH, &action, &former_) != 0) return;
    installed_ = true;
    fd_ = windowPipeRead.load();
    takeChange();
}

WindowSizeWatch::~WindowSizeWatch() {
    if (installed_) sigaction(SIGWINCH, &former_, nullptr);
}

bool WindowSizeWatch::takeChange() {
    if (fd_ < 0) return false;
    char drained[64];
    while (::read(fd_, drained, sizeof drained) > 0) {}
    return windowSizeChanged.exchange(false);
}

bool WindowSizeWatch::takeContinued() { return continuedAfterStop.exchange(false); }

void WindowSizeWatch::noteContinued() {
    continuedAfterStop.store(true);
    wakeKeyWait();
}

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace platform
}  // namespace cli
