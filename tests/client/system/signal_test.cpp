// The Ctrl-C broker, exercised with real signals sent to forked children: the
// observers run in registration order on the broker's thread, then the child
// dies by the signal it got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/memory.h"
#include "platform/signals.h"
#include "utilsSignal.h"
#include "utilsTracing.h"

namespace stdfs = std::filesystem;

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Writes its name to the pipe when notified.
class PipeObserver : public cli::signal::SigintObserver {
public:
    PipeObserver(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void onSigint() override { writeAll(fd_, name_ + ";"); }

private:
    int fd_;
    std::string name_;
};

// Writes its name and what it was told to the pipe.
class PipeTerminalObserver : public cli::signal::TerminalObserver {
public:
    PipeTerminalObserver(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void onQuit() override { writeAll(fd_, name_ + " quit;"); }
    void onStop() override { writeAll(fd_, name_ + " stop;"); }
    void onContinue() override { writeAll(fd_, name_ + " continue;"); }

private:
    int fd_;
    std::string name_;
};

// Reads from `fd` onto `received` until it ends with `text`; false when the
// pipe ends first.
bool readUntil(int fd, std::string& received, const std::string& text) {
    char buffer[256];
    while (received.size() < text.size() || received.compare(received.size() - text.size(), text.size(), text) != 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads from `fd` onto `received` until the pipe ends, or holds nothing more
// when it does not wait.
void readToTheEnd(int fd, std::string& received) {
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
}

struct ChildResult {
    std::string output;  // everything the child wrote after "ready\n"
    int status = 0;
};

// Forks a child that runs `setUp` (which writes to the pipe and must leave its
// observers registered), reports "ready", then waits to be signalled. The
// parent sends `signals` in order and collects what the child wrote.
ChildResult runChild(const std::function<void(int fd)>& setUp, std::initializer_list<int> signals) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(fds[0]);
        setUp(fds[1]);
        writeAll(fds[1], "ready\n");
        // The control signals are blocked in this thread; only the broker's
        // default action ends the child. Give up after a while.
        for (int i = 0; i < 100; ++i) ::usleep(100000);
        ::_exit(99);
    }
    ::close(fds[1]);
    std::string received;
    char buffer[256];
    while (received.find("ready\n") == std::string::npos) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    for (int sig : signals) {
        ::kill(pid, sig);
        ::usleep(50000);
    }
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ChildResult result;
    ::waitpid(pid, &result.status, 0);
    std::size_t ready = received.find("ready\n");
    result.output = ready == std::string::npos ? "no ready: " + received
                                               : received.substr(0, ready) + "|" + received.substr(ready + 6);
    return result;
}

bool diedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

class SignalDelivery : public ::testing::TestWithParam<int> {};

TEST_P(SignalDelivery, ObserversRunInRegistrationOrderThenTheProcessDies) {
    const int sig = GetParam();
    ChildResult result = runChild(
        [](int fd) {
            static cli::signal::Broker broker;
            static PipeObserver first(fd, "first"), second(fd, "second"), gone(fd, "gone"), third(fd, "third");
            // Ids are the counter's new values (2 first in a fresh process).
            const int base = cli::signal::nextObserverId.load();
            std::ostringstream ids;
            ids << broker.registerObserver(first) - base << ",";
            ids << broker.registerObserver(second) - base << ",";
            int goneId = broker.registerObserver(gone);
            ids << broker.registerObserver(third) - base << ";";
            broker.unregisterObserver(goneId);
            broker.unregisterObserver(12345);  // not registered: nothing happens
            writeAll(fd, ids.str());
        },
        {sig});
    // Consecutive ids, never reused.
    EXPECT_EQ(result.output, "1,2,4;|first;second;third;");
    EXPECT_TRUE(diedBy(result.status, sig)) << "status " << result.status;
}

INSTANTIATE_TEST_SUITE_P(ControlSignals, SignalDelivery, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return std::string(param_info.param == SIGINT    ? "Interrupt"
                                                : param_info.param == SIGTERM ? "Terminate"
                                                                              : "HangUp");
                         });

TEST(Broker, WithoutObserversTheProcessStillEnds) {
    ChildResult result = runChild([](int) { static cli::signal::Broker broker; }, {SIGINT});
    EXPECT_EQ(result.output, "|");
    EXPECT_TRUE(diedBy(result.status, SIGINT)) << "status " << result.status;
}

TEST(Broker, ASecondBrokerInstallsNothing) {
    ChildResult result = runChild(
        [](int fd) {
            static cli::signal::Broker first;
            static cli::signal::Broker second;
            static PipeObserver a(fd, "a"), b(fd, "b");
            first.registerObserver(a);
            second.registerObserver(b);
        },
        {SIGINT});
    EXPECT_EQ(result.output, "|a;");
    EXPECT_TRUE(diedBy(result.status, SIGINT)) << "status " << result.status;
}

TEST(Broker, TheEndOfASecondBrokerLeavesTheFirstInstalled) {
    ChildResult result = runChild(
        [](int fd) {
            static cli::signal::Broker first;
            static PipeObserver a(fd, "a"), b(fd, "b");
            first.registerObserver(a);
            {
                cli::signal::Broker second;
                second.registerObserver(b);
            }
        },
        {SIGINT});
    EXPECT_EQ(result.output, "|a;");
    EXPECT_TRUE(diedBy(result.status, SIGINT)) << "status " << result.status;
}

TEST(Broker, AfterTheBrokerIsGoneTheSignalStillEndsTheProcess) {
    ChildResult result = runChild(
        [](int fd) {
            static PipeObserver a(fd, "a");
            cli::signal::Broker broker;
            broker.registerObserver(a);
        },
        {SIGINT});
    EXPECT_EQ(result.output, "|");
    EXPECT_TRUE(diedBy(result.status, SIGINT)) << "status " << result.status;
}

TEST(Broker, AnIgnoredSignalStaysIgnored) {
    // As under nohup: a hang-up that the process ignores must not end it.
    ChildResult result = runChild(
        [](int fd) {
            ::signal(SIGHUP, SIG_IGN);
            static cli::signal::Broker broker;
            static PipeObserver a(fd, "a");
            broker.registerObserver(a);
        },
        {SIGHUP, SIGINT});
    EXPECT_EQ(result.output, "|a;");
    EXPECT_TRUE(diedBy(result.status, SIGINT)) << "status " << result.status;
}

TEST(Broker, TheTracerClosesAndRotatesItsFileBeforeTheProcessEnds) {
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& sent : signals) {
        char pattern[] = "/tmp/halv-signal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const stdfs::path root = pattern;
        ChildResult result = runChild(
            [&root](int fd) {
                ::setenv("XDG_DATA_HOME", root.c_str(), 1);
                static cli::Tracer tracer;
                cli::globalTracer.store(&tracer);
                tracer.openLogFile();
                static cli::signal::Broker broker;
                tracer.attachSignalObserver(broker);
                static PipeObserver after(fd, "after");
                broker.registerObserver(after);
                CLI_TRACE_INFO("waiting");
            },
            {sent.first});
        EXPECT_EQ(result.output, "|after;") << sent.second;
        EXPECT_TRUE(diedBy(result.status, sent.first)) << sent.second << " status " << result.status;
        const stdfs::path settings = root / ".halvcmd";
        std::size_t files = 0;
        for (const auto& entry : stdfs::directory_iterator(settings)) {
            ++files;
            EXPECT_EQ(entry.path().filename(), "halvcmd.log");
        }
        EXPECT_EQ(files, 1u);
        std::ifstream in(settings / "halvcmd.log");
        std::ostringstream log;
        log << in.rdbuf();
        EXPECT_NE(log.str().find("[ INFO] (signal_test.cpp:"), std::string::npos) << log.str();
        EXPECT_NE(log.str().find("[ERROR] (utilsSignal.cpp:"), std::string::npos) << log.str();
        // The trace names the signal that arrived.
        EXPECT_NE(log.str().find(std::string(") Caught ") + sent.second + "\n"), std::string::npos) << log.str();
        stdfs::remove_all(root);
    }
}

// A quit tells the observers that hold the terminal, and nothing else is
// tidied: the process then ends as the signal says.
TEST(Broker, AQuitTellsTheTerminalObserversThenTheProcessEndsByIt) {
    ChildResult result = runChild(
        [](int fd) {
            // The quit's core is no concern of the test.
            const struct rlimit noCore = {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            static cli::signal::Broker broker;
            static PipeTerminalObserver first(fd, "first"), second(fd, "second");
            static PipeObserver interrupt(fd, "interrupt");
            broker.registerObserver(first);
            broker.registerObserver(interrupt);
            broker.registerObserver(second);
        },
        {SIGQUIT});
    EXPECT_EQ(result.output, "|first quit;second quit;");
    EXPECT_TRUE(diedBy(result.status, SIGQUIT)) << "status " << result.status;
}

// A stop is told before the process stops as the signal says, the
// continuation once it runs again; the process goes on until a signal ends it.
TEST(Broker, AStopIsToldBeforeTheProcessStopsAndTheContinuationAfterIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // A process group of its own, whose parent is of another group of the
        // same session: one the system stops, as a shell's job.
        ::setpgid(0, 0);
        ::signal(SIGTSTP, SIG_DFL);
        ::signal(SIGCONT, SIG_DFL);
        static cli::signal::Broker broker;
        static PipeTerminalObserver observer(fds[1], "terminal");
        static PipeObserver interrupt(fds[1], "interrupt");
        broker.registerObserver(observer);
        broker.registerObserver(interrupt);
        writeAll(fds[1], "ready;");
        // The control signals are blocked in this thread; only the broker's
        // default action ends the child.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string received;
    ASSERT_TRUE(readUntil(fds[0], received, "ready;"));
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << "status " << status;
    // Told before the stop: it is in the pipe while the process is stopped.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    readToTheEnd(fds[0], received);
    EXPECT_EQ(received, "ready;terminal stop;");
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);
    // The continuation is told before the next signal is taken.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    readToTheEnd(fds[0], received);
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(received, "ready;terminal stop;terminal continue;interrupt;");
    EXPECT_TRUE(diedBy(status, SIGTERM)) << "status " << status;
}

// Holds the signal thread in the observer the first time it is told
// anything, until the main thread lets it go: says "in" on `entered`, then
// reads a byte of `release`.
class HoldingObserver : public cli::signal::SigintObserver, public cli::signal::TerminalObserver {
public:
    HoldingObserver(int entered, int release) : entered_(entered), release_(release) {}
    void onSigint() override { hold(); }
    void onContinue() override { hold(); }
    void onQuit() override {}
    void onStop() override {}

private:
    void hold() {
        if (held_) return;
        held_ = true;
        writeAll(entered_, "in");
        char byte = 0;
        if (::read(release_, &byte, 1) < 0) {}
    }
    int entered_;
    int release_;
    bool held_ = false;
};

// A run that ends while a signal that ends the process came (a terminal's
// hang-up gives its reader the end of the input before its signal is taken,
// and the run's error would end it first) waits for the signal thread, which
// ends the process by that signal; a run without one, or with one it
// ignores, ends with its own exit code at once.
TEST(EndingSignal, ARunEndsByTheSignalThatCameBeforeItsEnd) {
    enum class Way { handled, pending, none, ignored };
    struct Case {
        const char* name;
        Way way;
        bool ending;  // what endingBySignal() says before the run's end
        int diedBy;   // 0: the run's own exit code
    } const cases[] = {
        {"a hang-up the signal thread is handling", Way::handled, true, SIGHUP},
        {"a hang-up waiting while the thread handles a continuation", Way::pending, true, SIGHUP},
        {"no signal", Way::none, false, 0},
        {"an ignored hang-up", Way::ignored, false, 0},
    };
    constexpr int ownExitCode = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2], entered[2], release[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(entered), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            if (c.way == Way::ignored) ::signal(SIGHUP, SIG_IGN);
            ::signal(SIGCONT, SIG_DFL);
            static cli::signal::Broker broker;
            static HoldingObserver holder(entered[1], release[0]);
            if (c.way != Way::none && c.way != Way::ignored) broker.registerObserver(holder);
            char in[2];
            if (c.way == Way::handled) {
                ::kill(::getpid(), SIGHUP);
                if (::read(entered[0], in, sizeof in) != sizeof in) ::_exit(98);
            } else if (c.way == Way::pending) {
                ::kill(::getpid(), SIGCONT);
                if (::read(entered[0], in, sizeof in) != sizeof in) ::_exit(98);
                // The signal thread is held: the hang-up waits, blocked here.
                ::kill(::getpid(), SIGHUP);
            } else if (c.way == Way::ignored) {
                ::kill(::getpid(), SIGHUP);
            }
            writeAll(report[1], cli::platform::endingBySignal() ? "ending" : "going on");
            ::close(report[1]);
            // The held thread goes on as the run ends.
            if (::write(release[1], "x", 1) != 1) ::_exit(97);
            cli::platform::awaitEndingSignal();
            ::_exit(ownExitCode);
        }
        ::close(report[1]);
        std::string said;
        readToTheEnd(report[0], said);
        ::close(report[0]);
        for (int fd : {entered[0], entered[1], release[0], release[1]}) ::close(fd);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(said, c.ending ? "ending" : "going on");
        if (c.diedBy != 0) {
            EXPECT_TRUE(diedBy(status, c.diedBy)) << "status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ownExitCode) << "status " << status;
        }
    }
}

TEST(Broker, RejectsAnObserverOfAnotherKind) {
    cli::signal::Broker broker;
    cli::signal::Observer plain;
    const int before = cli::signal::nextObserverId.load();
    try {
        broker.registerObserver(plain);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unknown observer type");
    }
    // The id was used up all the same; the next registration gets a fresh one.
    PipeObserver ok(-1, "x");
    EXPECT_EQ(broker.registerObserver(ok), before + 2);
}

}  // namespace

// A process kept out of core dumps says so to the system, for good (the
// run's secrets lie in too many places for any one wipe): another process
// of the user cannot read its memory, and no quit or crash dumps it.
TEST(CoreDumps, AProcessKeptOutOfThemIsNotDumpable) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(2);
        if (!cli::platform::keepOutOfCoreDumps()) ::_exit(3);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
