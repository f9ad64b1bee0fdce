#include "platform/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace cli {
namespace platform {

namespace {

const int controlSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

[[noreturn]] void endWithDefaultAction(int sig) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(sig, &defaultAction, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Only reached if the default action did not end the process.
    _exit(128 + sig);
}

void* signalThread(void* arg) {
    sigset_t* waited = static_cast<sigset_t*>(arg);
    sigset_t set = *waited;
    delete waited;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        ControlHandler handler = currentHandler.load(std::memory_order_acquire);
        if (handler != nullptr) handler(sig);
        endWithDefaultAction(sig);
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

bool removeControlHandler(ControlHandler handler) {
    ControlHandler expected = handler;
    return currentHandler.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace platform
}  // namespace cli
