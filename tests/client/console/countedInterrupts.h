// SIGINT counted instead of ending the test, for a reader that sends the
// signal of a key it took (to the test itself, whose terminal the
// pseudo-terminal is not).
#pragma once

#include <signal.h>

#include <atomic>

namespace cli {
namespace test {

class CountedInterrupts {
public:
    CountedInterrupts() {
        counted() = 0;
        struct sigaction counting {};
        counting.sa_handler = [](int) { ++counted(); };
        sigemptyset(&counting.sa_mask);
        sigaction(SIGINT, &counting, &previous_);
    }
    ~CountedInterrupts() { sigaction(SIGINT, &previous_, nullptr); }
    CountedInterrupts(const CountedInterrupts&) = delete;
    CountedInterrupts& operator=(const CountedInterrupts&) = delete;

    // The interrupts since the counter began.
    int count() const { return counted().load(); }

private:
    static std::atomic<int>& counted() {
        static std::atomic<int> interrupts{0};
        return interrupts;
    }
    struct sigaction previous_ {};
};

}  // namespace test
}  // namespace cli
