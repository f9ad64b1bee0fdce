/*
 * Passes process signals on to registered observers. Registration sorts an observer by its dynamic
 * type into one or both of two maps, one for signals that end the run and one for terminal
 * signals. When a signal arrives, consoleCtrlHandler() finds the broker through a global pointer
 * and has it call the matching observers, holding brokerLock throughout.
 */
#include "utilsSignal.h"

#include <signal.h>

#include <stdexcept>

#include "platform/signals.h"
#include "utilsTracing.h"

namespace cli {
namespace signal {

// Guards installedBroker and the observer maps. It is not recursive and is held during
// notification, so an observer's callback must not register or unregister.
std::mutex brokerLock;
Broker* installedBroker = nullptr;
// Incremented before use, so the first id handed out is 2.
std::atomic<int> nextObserverId{1};

Observer::~Observer() = default;

Broker::Broker() { install(); }

Broker::~Broker() { uninstall(); }

void Broker::install() {
    std::lock_guard<std::mutex> guard(brokerLock);
    // A broker created while another is installed leaves that one in place.
    if (installedBroker != nullptr) return;
    if (!platform::addControlHandler(&consoleCtrlHandler)) {
        throw std::runtime_error("Failed to establish signal handler");
    }
    installedBroker = this;
}

void Broker::uninstall() {
    std::lock_guard<std::mutex> guard(brokerLock);
    // Only the installed broker removes the handler; the maps are cleared either way.
    if (installedBroker == this) {
        platform::removeControlHandler(&consoleCtrlHandler);
        installedBroker = nullptr;
    }
    observers_.clear();
    terminalObservers_.clear();
}

// The maps keep plain pointers, so an observer must be unregistered before it is destroyed.
int Broker::registerObserver(Observer& observer) {
    int id = ++nextObserverId;
    SigintObserver* sigint = dynamic_cast<SigintObserver*>(&observer);
    TerminalObserver* terminal = dynamic_cast<TerminalObserver*>(&observer);
    if (sigint == nullptr && terminal == nullptr) {
        CLI_TRACE_ERROR("Unknown observer type");
        throw std::runtime_error("Unknown observer type");
    }
    try {
        insertObserver(id, sigint, terminal);
    } catch (...) {
        // The second insertion can fail after the first succeeded; this takes out whichever entry
        // was made.
        unregisterObserver(id);
        throw;
    }
    return id;
}

void Broker::insertObserver(int id, SigintObserver* sigint, TerminalObserver* terminal) {
    std::lock_guard<std::mutex> guard(brokerLock);
    if (sigint != nullptr) observers_[id] = sigint;
    if (terminal != nullptr) terminalObservers_[id] = terminal;
}

void Broker::unregisterObserver(int id) {
    std::lock_guard<std::mutex> guard(brokerLock);
    // Erasing an absent id does nothing, so an observer held in just one map needs no special
    // case.
    observers_.erase(id);
    terminalObservers_.erase(id);
}

// Called with brokerLock held.
void Broker::notifySigint(int signalNumber) {
    if (observers_.empty()) return;
    // The trace names the signal that arrived (they all end the run alike).
    const char* name = signalNumber == SIGTERM ? "SIGTERM" : signalNumber == SIGHUP ? "SIGHUP" : "SIGINT";
    CLI_TRACE_ERROR(std::string("Caught ") + name);
    for (auto& entry : observers_) {
        // The process ends after the notification; one failing observer must not
        // keep the later ones from tidying up.
        try {
            entry.second->onSigint();
        } catch (...) {}
    }
}

// Called with brokerLock held.
void Broker::notifyTerminal(int signalNumber) {
    for (auto& entry : terminalObservers_) {
        // One failing observer must not keep the later ones from giving the
        // terminal back.
        try {
            if (signalNumber == SIGQUIT) {
                entry.second->onQuit();
            } else if (signalNumber == SIGTSTP) {
                entry.second->onStop();
            } else if (signalNumber == SIGCONT) {
                entry.second->onContinue();
            }
        } catch (...) {}
    }
}

// Signals outside both groups are ignored, and the result is false in every case.
bool consoleCtrlHandler(int signalNumber) {
    std::lock_guard<std::mutex> guard(brokerLock);
    if (installedBroker == nullptr) return false;
    if (signalNumber == SIGINT || signalNumber == SIGTERM || signalNumber == SIGHUP) {
        installedBroker->notifySigint(signalNumber);
    } else if (signalNumber == SIGQUIT || signalNumber == SIGTSTP || signalNumber == SIGCONT) {
        installedBroker->notifyTerminal(signalNumber);
    }
    return false;
}

}  // namespace signal
}  // namespace cli
