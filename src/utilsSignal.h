// The Ctrl-C broker: the one receiver of interrupt, hang-up and termination
// signals. It tells the registered observers, in registration order, and then
// lets the process end with the signal's default action.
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

class SigintObserver : public Observer {
public:
    // Called on the broker's thread while brokerLock is held; must not wait for
    // the main thread.
    virtual void onSigint() = 0;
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
    // The observer must be a SigintObserver, else std::runtime_error
    // "Unknown observer type". The observer is not owned.
    int registerObserver(Observer& observer);
    void unregisterObserver(int id);

    // Calls onSigint of every observer in ascending id order. The caller holds
    // brokerLock (the signal thread does, in consoleCtrlHandler).
    void notifySigint(int signalNumber = SIGINT);

private:
    void install();
    void uninstall();
    void insertObserver(int id, SigintObserver& observer);

    std::map<int, SigintObserver*> observers_;
};

// Guards installedBroker and every broker's map, and the whole notification.
extern std::mutex brokerLock;
// The broker that receives the signals, or null.
extern Broker* installedBroker;
// Registration ids; raised atomically, the new value is the id.
extern std::atomic<int> nextObserverId;

// Run on the signal thread for each interrupt (SIGINT), termination (SIGTERM)
// and hang-up (SIGHUP): notifies the installed broker. Returns false: the signal
// is not consumed and the process then ends with the default action.
bool consoleCtrlHandler(int signalNumber);

}  // namespace signal
}  // namespace cli
