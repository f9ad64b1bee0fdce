// The Ctrl-C broker: the one receiver of interrupt, hang-up and termination
// signals. It tells the registered observers, in registration order, and then
// lets the process end with the signal's default action. It also tells the
// observers that hold the terminal of a quit (the process then ends as that
// signal says, with nothing else tidied), of a stop from the terminal before
// the process stops, and of the continuation.
#pragma once

#include <csignal>

#include <atomic>
#include <map>
#include <mutex>

namespace cli {
namespace signal {

class Observer {
public:
    virtual ~Observer();
};

class SigintObserver : public virtual Observer {
public:
    // Called on the broker's thread while brokerLock is held; must not wait for
    // the main thread.
    virtual void onSigint() = 0;
};

// An observer that changed the terminal's mode or what it shows, told on the
// broker's thread while brokerLock is held; must not wait for the main thread.
class TerminalObserver : public virtual Observer {
public:
    // The process ends right after (SIGQUIT): the terminal goes back as it was.
    virtual void onQuit() = 0;
    // The process stops right after (SIGTSTP): the terminal goes back as it
    // was, for the shell.
    virtual void onStop() = 0;
    // The process runs again (SIGCONT): the observer takes the terminal back.
    virtual void onContinue() = 0;
};

class Broker {
public:
    // Installs the broker when no other broker is installed. Throws
    // std::runtime_error "Failed to establish signal handler" when the signal
    // thread cannot be started.
    Broker();
    // Uninstalls the broker when it is the installed one.
    ~Broker();

    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Returns the registration id (the first id handed out in a process is 2).
    // The observer must be a SigintObserver or a TerminalObserver (or both),
    // else std::runtime_error "Unknown observer type". The observer is not
    // owned.
    int registerObserver(Observer& observer);
    void unregisterObserver(int id);

    // Calls onSigint of every observer in ascending id order. The caller holds
    // brokerLock (the signal thread does, in consoleCtrlHandler).
    void notifySigint(int signalNumber = SIGINT);
    // Calls onQuit, onStop or onContinue (for SIGQUIT, SIGTSTP or SIGCONT) of
    // every terminal observer in ascending id order. The caller holds
    // brokerLock.
    void notifyTerminal(int signalNumber);

private:
    void install();
    void uninstall();
    void insertObserver(int id, SigintObserver* sigint, TerminalObserver* terminal);

    std::map<int, SigintObserver*> observers_;
    std::map<int, TerminalObserver*> terminalObservers_;
};

// Guards installedBroker and every broker's map, and the whole notification.
extern std::mutex brokerLock;
// The broker that receives the signals, or null.
extern Broker* installedBroker;
// Registration ids; raised atomically, the new value is the id.
extern std::atomic<int> nextObserverId;

// Run on the signal thread for each interrupt (SIGINT), termination (SIGTERM),
// hang-up (SIGHUP) and quit (SIGQUIT), after which the process ends with the
// signal's default action, and for a stop (SIGTSTP) and a continuation
// (SIGCONT): notifies the installed broker. Returns false: the signal is not
// consumed.
bool consoleCtrlHandler(int signalNumber);

}  // namespace signal
}  // namespace cli
