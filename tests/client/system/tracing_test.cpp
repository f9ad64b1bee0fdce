// The trace log: line form, scope lines, the owner-only trace file, the
// rotation that keeps the last six runs, and the run's hidden texts.
// std::regex instantiations trip a false -Wmaybe-uninitialized in GCC 12; the
// warning stays on for the files compiled after this one in the same unit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sensitiveString.h"
#include "support/temp_dir.h"
#include "traceHiddenTexts.h"
#include "utilsSignal.h"
#include "utilsTracing.h"

namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// A fresh data folder for the settings folder, and the tracer pointer cleared.
class TracingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halv-trace-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        settings_ = root_ / ".halvcmd";
    }
    void TearDown() override {
        cli::globalTracer.store(nullptr);
        ::unsetenv("XDG_DATA_HOME");
        stdfs::remove_all(root_);
    }

    stdfs::path processLog() const { return settings_ / cli::Tracer::makeProcessLogName(); }

    stdfs::path root_;
    stdfs::path settings_;
};

TEST_F(TracingTest, ProcessLogNameIsPidUnderscoreBaseName) {
    EXPECT_EQ(cli::Tracer::makeProcessLogName(), std::to_string(::getpid()) + "_halvcmd.log");
}

TEST_F(TracingTest, LevelNamesAreFiveCharactersWide) {
    const std::map<int, std::string> names = {{0, "ERROR"}, {1, " WARN"}, {2, " INFO"}, {3, "DEBUG"},
                                              {4, " PERF"}, {5, "DEBUG"}, {-1, "DEBUG"}};
    for (const auto& entry : names) EXPECT_EQ(cli::traceLevelName(entry.first), entry.second) << entry.first;
}

TEST_F(TracingTest, LinesCarryTimeElapsedLevelLocationAndText) {
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        tracer.openLogFile();
        CLI_TRACE_WARN("first text");
        CLI_TRACE_STREAM(cli::traceLevelDebug, "number " << 42);
        const std::vector<std::string> written = lines(halvtest::read_file(processLog()));
        ASSERT_EQ(written.size(), 3u);
        const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \d{6}\.\d{3} )";
        EXPECT_TRUE(std::regex_match(written[0],
                                     std::regex(stamp +
                                                R"(\[ INFO\] \(utilsTracing\.cpp:\d+\) Starting halvcmd 3\.6\.0\.1007 )"
                                                R"(\(HEAD:[0-9a-f]{40}\)\. PID: )" +
                                                std::to_string(::getpid()) + R"(\. Date: .+)")))
            << written[0];
        EXPECT_TRUE(
            std::regex_match(written[1], std::regex(stamp + R"(\[ WARN\] \(tracing_test\.cpp:\d+\) first text)")))
            << written[1];
        EXPECT_TRUE(
            std::regex_match(written[2], std::regex(stamp + R"(\[DEBUG\] \(tracing_test\.cpp:\d+\) number 42)")))
            << written[2];
    }
    EXPECT_EQ(cli::globalTracer.load(), nullptr);
}

// A trace file keeps to its bounds, counted in bytes: past the first only
// warnings and errors are written, past the reserve nothing; each bound
// passed is told once, and the last line counts the lines left out.
TEST_F(TracingTest, TheTraceFileKeepsToItsBoundsAndCountsWhatItLeftOut) {
    const std::uint64_t limit = 16 * 1024;
    const std::uint64_t reserve = 4 * 1024;
    const std::string filler(100, 'x');
    const int debugLines = 1000;
    const int warnLines = 100;
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        tracer.limitFileSize(limit, reserve);
        tracer.openLogFile();
        for (int i = 0; i < debugLines; ++i) {
            CLI_TRACE_DEBUG("debug " + std::to_string(i) + " " + filler);
            if (i % (debugLines / warnLines) == 0) CLI_TRACE_WARN("warning " + std::to_string(i) + " " + filler);
        }
    }
    const std::string log = halvtest::read_file(settings_ / "halvcmd.log");
    // The three lines of the tracer's own are all it writes past the bounds.
    EXPECT_GE(log.size(), limit);
    EXPECT_LE(log.size(), limit + reserve + 3 * 200);
    const std::vector<std::string> written = lines(log);
    const std::string limited = "The trace file reached ";
    std::size_t firstNote = written.size();
    std::size_t secondNote = written.size();
    int debugKept = 0;
    int warnKept = 0;
    int warnAfterLimit = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string& line = written[i];
        if (line.find(limited) != std::string::npos) {
            (firstNote == written.size() ? firstNote : secondNote) = i;
            continue;
        }
        if (line.find("[DEBUG]") != std::string::npos) {
            ++debugKept;
            EXPECT_LT(i, firstNote) << "a debug line past the bound: " << line;
        }
        if (line.find("warning ") != std::string::npos) {
            ++warnKept;
            EXPECT_LT(i, secondNote) << "a line past the reserve: " << line;
            if (i > firstNote) ++warnAfterLimit;
        }
    }
    ASSERT_LT(firstNote, written.size());
    ASSERT_LT(secondNote, written.size());
    EXPECT_NE(written[firstNote].find("from here on only warnings and errors are written"), std::string::npos);
    EXPECT_NE(written[secondNote].find("the rest of this run's trace is left out"), std::string::npos);
    EXPECT_GT(warnAfterLimit, 0);
    const int leftOut = debugLines + warnLines - debugKept - warnKept;
    EXPECT_NE(written.back().find(std::to_string(leftOut) + " lines ("), std::string::npos) << written.back();
    EXPECT_NE(written.back().find(" bytes) of this run's trace were left out"), std::string::npos);
}

// A secret given is hidden in every line the tracer writes from then on, in
// each of its forms; a protected secret is protected again afterwards.
TEST_F(TracingTest, TheTracerHidesTheRunsSecretsInEveryLine) {
    std::string given = "pass word\"1";
    cli::SensitiveString protectedSecret(given);
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        tracer.openLogFile();
        cli::hideSecretInTrace(std::string("Sq@re 1"));
        cli::hideSecretInTrace(protectedSecret);
        CLI_TRACE_ERROR("as given: Sq@re 1, encoded: Sq%40re%201, in JSON: pass word\\\"1.");
        EXPECT_EQ(cli::traceHiddenTexts()->mask("x Sq%40re+1 pass word\"1", false), "x nah ah! nah ah!");
    }
    const std::string text = halvtest::read_file(settings_ / "halvcmd.log");
    EXPECT_NE(text.find("as given: nah ah!, encoded: nah ah!, in JSON: nah ah!."), std::string::npos) << text;
    {
        cli::Unprotected opened(protectedSecret);
        EXPECT_STREQ(opened.c_str(), "pass word\"1");
    }
    // Without a tracer nothing is kept.
    cli::hideSecretInTrace(std::string("kept nowhere"));
    EXPECT_TRUE(cli::traceHiddenTexts()->empty());
}

// A line masked already with the run's hidden texts is masked again only when
// secrets were given since: a secret given after the text was masked stays
// hidden.
TEST_F(TracingTest, ALineMaskedAlreadyIsMaskedAgainWhenTheSecretsChanged) {
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        tracer.openLogFile();
        cli::hideSecretInTrace(std::string("Fq9first"));
        const std::uint64_t before = cli::traceHiddenTexts()->generation();
        cli::hideSecretInTrace(std::string("Zk7second"));
        const std::uint64_t now = cli::traceHiddenTexts()->generation();
        cli::traceWriteMasked(before, cli::traceLevelDebug, "f.cpp", 1, "older: Zk7second and Fq9first");
        cli::traceWriteMasked(now, cli::traceLevelDebug, "f.cpp", 2, "current: masked as it came");
    }
    const std::string text = halvtest::read_file(settings_ / "halvcmd.log");
    EXPECT_NE(text.find("older: nah ah! and nah ah!"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zk7second"), std::string::npos);
    EXPECT_NE(text.find("current: masked as it came"), std::string::npos) << text;
}

// A fault while a line is traced (no memory for it, a fault of the mask) is
// the trace's loss, never its caller's: the trace tells what it left out and
// why, counts it with the lines it left out, and goes on.
TEST_F(TracingTest, AFaultOfTheTracingIsToldInTheTraceAndItGoesOn) {
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        tracer.openLogFile();
        try {
            throw std::length_error("basic_string::append");
        } catch (...) {
            cli::traceFault("reply.cpp", 12, 300000, cli::faultCause());
        }
        try {
            throw 7;
        } catch (...) {
            cli::traceFault("reply.cpp", 13, 5, cli::faultCause());
        }
        CLI_TRACE_INFO("after the fault");
    }
    const std::vector<std::string> written = lines(halvtest::read_file(settings_ / "halvcmd.log"));
    ASSERT_EQ(written.size(), 5u);
    EXPECT_NE(written[1].find("[ WARN] "), std::string::npos) << written[1];
    EXPECT_NE(written[1].find("A trace line from reply.cpp:12 (300000 bytes) was left out: basic_string::append"),
              std::string::npos)
        << written[1];
    EXPECT_NE(written[2].find("A trace line from reply.cpp:13 (5 bytes) was left out: an unknown fault"),
              std::string::npos)
        << written[2];
    EXPECT_NE(written[3].find("after the fault"), std::string::npos) << written[3];
    EXPECT_NE(written[4].find("2 lines (300005 bytes) of this run's trace were left out"), std::string::npos)
        << written[4];
    // Without a tracer there is nothing to tell.
    try {
        throw std::runtime_error("nowhere");
    } catch (...) {
        cli::traceFault("reply.cpp", 14, 1, cli::faultCause());
    }
}

TEST_F(TracingTest, NoTracerBuildsNoText) {
    int built = 0;
    auto text = [&built] {
        ++built;
        return std::string("never");
    };
    CLI_TRACE_ERROR(text());
    CLI_TRACE_STREAM(cli::traceLevelInfo, text());
    EXPECT_EQ(built, 0);
}

TEST_F(TracingTest, ScopeWritesEnterAndExitWithElapsedMilliseconds) {
    cli::Tracer tracer;
    cli::globalTracer.store(&tracer);
    tracer.openLogFile();
    int scopeLine = 0;
    {
        scopeLine = __LINE__ + 1;
        CLI_TRACE_SCOPE();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const std::vector<std::string> written = lines(halvtest::read_file(processLog()));
    ASSERT_EQ(written.size(), 3u);
    const std::string where = R"(\[ PERF\] \(tracing_test\.cpp:)" + std::to_string(scopeLine) + R"(\) )";
    EXPECT_TRUE(std::regex_search(written[1], std::regex(where + "Enter$"))) << written[1];
    std::smatch match;
    ASSERT_TRUE(std::regex_search(written[2], match, std::regex(where + R"(Exit, (\d+) ms$)"))) << written[2];
    const unsigned long long elapsed = std::stoull(match[1]);
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 10000u);
}

TEST_F(TracingTest, ScopeOutlivingTheTracerWritesOnlyEnter) {
    auto tracer = std::make_unique<cli::Tracer>();
    cli::globalTracer.store(tracer.get());
    tracer->openLogFile();
    {
        CLI_TRACE_SCOPE();
        tracer.reset();  // clears the pointer, closes and rotates
    }
    const std::string log = halvtest::read_file(settings_ / "halvcmd.log");
    EXPECT_NE(log.find("Enter"), std::string::npos);
    EXPECT_EQ(log.find("Exit"), std::string::npos);
}

TEST_F(TracingTest, TraceFileIsOwnerOnlyWhateverTheUmask) {
    stdfs::create_directories(settings_);
    halvtest::write_file(processLog(), "stale");
    ::chmod(processLog().c_str(), 0644);
    const mode_t previous = ::umask(0);
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        struct stat st {};
        ASSERT_EQ(::stat(processLog().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(halvtest::read_file(processLog()).find("stale"), std::string::npos);
    }
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat((settings_ / "halvcmd.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Files present before a run -> files after it; "new" stands for this run's log.
struct RotationCase {
    const char* name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
};

std::ostream& operator<<(std::ostream& out, const RotationCase& c) { return out << c.name; }

class RotationTest : public TracingTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, KeepsTheLastSixRuns) {
    const RotationCase& c = GetParam();
    stdfs::create_directories(settings_);
    for (const auto& file : c.before) halvtest::write_file(settings_ / file.first, file.second);
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelInfo, "here.cpp", 1, "this run");
        EXPECT_TRUE(stdfs::exists(processLog()));
    }
    std::map<std::string, std::string> found;
    for (const auto& entry : stdfs::directory_iterator(settings_)) {
        const std::string content = halvtest::read_file(entry.path());
        found[entry.path().filename().string()] =
            content.find("this run") != std::string::npos ? std::string("new") : content;
    }
    EXPECT_EQ(found, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTest,
    ::testing::Values(RotationCase{"FirstRun", {}, {{"halvcmd.log", "new"}}},
                      RotationCase{
                          "OnePrevious", {{"halvcmd.log", "0"}}, {{"halvcmd.log", "new"}, {"halvcmd.log.1", "0"}}},
                      RotationCase{"GapStopsTheShift",
                                   {{"halvcmd.log", "0"}, {"halvcmd.log.2", "2"}},
                                   {{"halvcmd.log", "new"}, {"halvcmd.log.1", "0"}, {"halvcmd.log.2", "2"}}},
                      RotationCase{"FullChainDropsTheOldest",
                                   {{"halvcmd.log", "0"},
                                    {"halvcmd.log.1", "1"},
                                    {"halvcmd.log.2", "2"},
                                    {"halvcmd.log.3", "3"},
                                    {"halvcmd.log.4", "4"},
                                    {"halvcmd.log.5", "5"}},
                                   {{"halvcmd.log", "new"},
                                    {"halvcmd.log.1", "0"},
                                    {"halvcmd.log.2", "1"},
                                    {"halvcmd.log.3", "2"},
                                    {"halvcmd.log.4", "3"},
                                    {"halvcmd.log.5", "4"}}},
                      RotationCase{"OtherFilesStay",
                                   {{"config.json", "{}"}, {"halvcmd.log.1", "1"}},
                                   {{"config.json", "{}"}, {"halvcmd.log", "new"}, {"halvcmd.log.1", "1"}}}),
    [](const ::testing::TestParamInfo<RotationCase>& param_info) { return std::string(param_info.param.name); });

// The files of the settings folder by what they hold: "new" for this run's
// trace, "folder" for a folder.
std::map<std::string, std::string> settingsFiles(const stdfs::path& settings) {
    std::map<std::string, std::string> found;
    for (const auto& entry : stdfs::directory_iterator(settings)) {
        const std::string content = stdfs::is_directory(entry.path()) ? "folder" : halvtest::read_file(entry.path());
        found[entry.path().filename().string()] = content.find("this run") != std::string::npos ? "new" : content;
    }
    return found;
}

// Something that is no file at the oldest trace's name is left alone, and
// the rotation goes on in the places it has: the trace below it is then the
// oldest. No run leaves its trace under its process's name.
TEST_F(TracingTest, AFolderAtATracesNameIsLeftAloneAndTheRotationGoesOn) {
    stdfs::create_directories(settings_ / "halvcmd.log.5");
    for (int i = 0; i < 5; ++i)
        halvtest::write_file(settings_ / (i == 0 ? std::string("halvcmd.log") : "halvcmd.log." + std::to_string(i)),
                             std::to_string(i));
    // After each run: this run's trace first, the folder still in its place.
    const std::map<std::string, std::string> after[] = {
        {{"halvcmd.log", "new"},
         {"halvcmd.log.1", "0"},
         {"halvcmd.log.2", "1"},
         {"halvcmd.log.3", "2"},
         {"halvcmd.log.4", "3"},
         {"halvcmd.log.5", "folder"}},
        {{"halvcmd.log", "new"},
         {"halvcmd.log.1", "new"},
         {"halvcmd.log.2", "0"},
         {"halvcmd.log.3", "1"},
         {"halvcmd.log.4", "2"},
         {"halvcmd.log.5", "folder"}},
    };
    for (const std::map<std::string, std::string>& expected : after) {
        SCOPED_TRACE(expected.at("halvcmd.log.1"));
        {
            cli::Tracer tracer;
            tracer.openLogFile();
            tracer.write(cli::traceLevelInfo, "here.cpp", 1, "this run");
        }
        EXPECT_EQ(settingsFiles(settings_), expected);
    }
}

// A run whose process number a killed run had takes that run's trace into
// the rotation before it writes its own, instead of writing over it.
TEST_F(TracingTest, ATraceLeftUnderThisProcesssNumberIsKept) {
    stdfs::create_directories(settings_);
    halvtest::write_file(settings_ / "halvcmd.log", "previous");
    halvtest::write_file(processLog(), "killed run");
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelInfo, "here.cpp", 1, "this run");
    }
    const std::map<std::string, std::string> expected{
        {"halvcmd.log", "new"}, {"halvcmd.log.1", "killed run"}, {"halvcmd.log.2", "previous"}};
    EXPECT_EQ(settingsFiles(settings_), expected);
}

TEST_F(TracingTest, AFailedOpenIsHeldForTheErrorStreamNotWrittenRaw) {
    // Something other than a file under the trace file's name: the open fails.
    stdfs::create_directories(processLog());
    ::testing::internal::CaptureStderr();
    std::vector<std::string> lines;
    {
        cli::Tracer tracer;
        cli::globalTracer.store(&tracer);
        tracer.openLogFile();
        EXPECT_FALSE(tracer.writesToFile());
        EXPECT_FALSE(cli::tracingToFile());
        lines = tracer.takeConsoleLines();
        EXPECT_TRUE(tracer.takeConsoleLines().empty());
        cli::globalTracer.store(nullptr);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ERROR] (utilsFilesystemCommon.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("for writing. errno="), std::string::npos) << lines[0];
    EXPECT_NE(
        lines[1].find(") File " + cli::Tracer::makeProcessLogName() + " could not be opened. Tracing is disabled"),
        std::string::npos)
        << lines[1];
}

TEST_F(TracingTest, NoSettingsFolderMeansNoTraceFile) {
    ::unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    ::unsetenv("HOME");
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelError, "here.cpp", 1, "dropped");
    }
    if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_FALSE(stdfs::exists(settings_));
}

// A process id no process can have: above the system's largest.
int deadPid(int n) {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long long largest = 0;
    in >> largest;
    return largest > 0 && largest + n < INT_MAX ? static_cast<int>(largest + n) : 0;
}

// A run in a child process: its tracer opens its trace file, writes `text`
// and waits to be killed. Its process id, once the line is written.
pid_t startTracingRun(const std::string& text) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelInfo, "here.cpp", 1, text);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = child > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return started ? child : -1;
}

void killRun(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void setModified(const stdfs::path& path, time_t secondsAgo) {
    const struct timespec times[2] = {{::time(nullptr) - secondsAgo, 0}, {::time(nullptr) - secondsAgo, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(TracingTest, TracesOfKilledRunsJoinTheRotationThoseOfLiveRunsStay) {
    stdfs::create_directories(settings_);
    halvtest::write_file(settings_ / "halvcmd.log", "previous");
    // A run killed while it traced, and one still running.
    const pid_t killed = startTracingRun("killed run");
    ASSERT_GT(killed, 0);
    killRun(killed);
    const pid_t live = startTracingRun("live run");
    ASSERT_GT(live, 0);
    const std::string liveName = std::to_string(live) + "_halvcmd.log";
    // An older trace of a run that crashed; a trace of a gone process that
    // something still holds open; a link under such a name; a name that
    // carries no process id.
    ASSERT_GT(deadPid(3), 0);
    const std::string crashedName = std::to_string(deadPid(1)) + "_halvcmd.log";
    const std::string heldName = std::to_string(deadPid(2)) + "_halvcmd.log";
    const std::string linkName = std::to_string(deadPid(3)) + "_halvcmd.log";
    halvtest::write_file(settings_ / crashedName, "crashed run");
    setModified(settings_ / crashedName, 3600);
    halvtest::write_file(settings_ / heldName, "held");
    const int held = ::open((settings_ / heldName).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    halvtest::write_file(root_ / "victim", "victim");
    ASSERT_EQ(::symlink((root_ / "victim").c_str(), (settings_ / linkName).c_str()), 0);
    halvtest::write_file(settings_ / "x1_halvcmd.log", "no process");
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelInfo, "here.cpp", 1, "this run");
    }
    ::close(held);
    killRun(live);

    // Each file by the run whose line it holds.
    const std::vector<std::string> runs{"this run", "killed run", "live run",  "crashed run",
                                        "previous", "held",       "no process"};
    std::map<std::string, std::string> found;
    for (const auto& entry : stdfs::directory_iterator(settings_)) {
        std::string& run = found[entry.path().filename().string()];
        const std::string content = stdfs::is_symlink(entry.path()) ? "link" : halvtest::read_file(entry.path());
        run = content;
        for (const std::string& name : runs) {
            if (content.find(name) != std::string::npos) run = name;
        }
    }
    const std::map<std::string, std::string> expected{{"halvcmd.log", "this run"},
                                                      {"halvcmd.log.1", "killed run"},
                                                      {"halvcmd.log.2", "crashed run"},
                                                      {"halvcmd.log.3", "previous"},
                                                      {liveName, "live run"},
                                                      {heldName, "held"},
                                                      {linkName, "link"},
                                                      {"x1_halvcmd.log", "no process"}};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(halvtest::read_file(root_ / "victim"), "victim");
}

TEST_F(TracingTest, OnlyTheNewestTracesLeftBehindAreKept) {
    stdfs::create_directories(settings_);
    const int left = 8;
    ASSERT_GT(deadPid(left), 0);
    for (int i = 1; i <= left; ++i) {
        const stdfs::path name = settings_ / (std::to_string(deadPid(i)) + "_halvcmd.log");
        halvtest::write_file(name, "run " + std::to_string(i));
        setModified(name, 100 - i);  // the higher the number, the newer
    }
    {
        cli::Tracer tracer;
        tracer.openLogFile();
    }
    std::map<std::string, std::string> found;
    for (const auto& entry : stdfs::directory_iterator(settings_)) {
        const std::string content = halvtest::read_file(entry.path());
        found[entry.path().filename().string()] = content.rfind("run ", 0) == 0 ? content : "new";
    }
    const std::map<std::string, std::string> expected{{"halvcmd.log", "new"},     {"halvcmd.log.1", "run 8"},
                                                      {"halvcmd.log.2", "run 7"}, {"halvcmd.log.3", "run 6"},
                                                      {"halvcmd.log.4", "run 5"}, {"halvcmd.log.5", "run 4"}};
    EXPECT_EQ(found, expected);
}

// Something that is no file at the trace's own name is left alone too: the
// newest trace, this run's after those killed runs left, takes the first
// name of the rotation that is free or a trace, and the traces stay as many
// as the rotation keeps. The tracer names what stands there and where its
// trace went; where no name can take a trace, the run keeps none.
TEST_F(TracingTest, AFolderAtTheTracesOwnNameSendsTheTracesOnToTheNextNames) {
    stdfs::create_directories(settings_ / "halvcmd.log");
    for (int i = 1; i <= 5; ++i)
        halvtest::write_file(settings_ / ("halvcmd.log." + std::to_string(i)), std::to_string(i));
    ASSERT_GT(deadPid(2), 0);
    for (int i = 1; i <= 2; ++i) {
        const stdfs::path left = settings_ / (std::to_string(deadPid(i)) + "_halvcmd.log");
        halvtest::write_file(left, "killed run " + std::to_string(i));
        setModified(left, 100 - i);  // the higher the number, the newer
    }
    std::string what;
    std::string kept;
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelInfo, "here.cpp", 1, "this run");
        EXPECT_EQ(tracer.blockedName(what, kept), (settings_ / "halvcmd.log").string());
        EXPECT_EQ(what, "a folder");
        EXPECT_EQ(kept, (settings_ / "halvcmd.log.1").string());
        EXPECT_EQ(tracer.fileShownAs(), kept);
    }
    const std::map<std::string, std::string> expected{
        {"halvcmd.log", "folder"},         {"halvcmd.log.1", "new"}, {"halvcmd.log.2", "killed run 2"},
        {"halvcmd.log.3", "killed run 1"}, {"halvcmd.log.4", "1"},   {"halvcmd.log.5", "2"}};
    EXPECT_EQ(settingsFiles(settings_), expected);

    // No name of the rotation can take a trace.
    for (int i = 1; i <= 5; ++i) {
        const stdfs::path name = settings_ / ("halvcmd.log." + std::to_string(i));
        stdfs::remove(name);
        stdfs::create_directories(name);
    }
    {
        cli::Tracer tracer;
        tracer.openLogFile();
        tracer.write(cli::traceLevelInfo, "here.cpp", 1, "this run");
        EXPECT_EQ(tracer.blockedName(what, kept), (settings_ / "halvcmd.log").string());
        EXPECT_EQ(kept, "");
    }
    for (const auto& file : settingsFiles(settings_)) EXPECT_EQ(file.second, "folder") << file.first;

    // A file at the trace's own name is no obstacle.
    stdfs::remove(settings_ / "halvcmd.log");
    halvtest::write_file(settings_ / "halvcmd.log", "previous");
    cli::Tracer tracer;
    tracer.openLogFile();
    EXPECT_EQ(tracer.blockedName(what, kept), "");
    EXPECT_EQ(tracer.fileShownAs(), (settings_ / "halvcmd.log").string());
}

TEST_F(TracingTest, RegistersWithOneBrokerOnly) {
    cli::signal::Broker broker;
    cli::Tracer tracer;
    tracer.attachSignalObserver(broker);
    try {
        tracer.attachSignalObserver(broker);
        ADD_FAILURE() << "a second registration was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Already registered with signal broker");
    }
    tracer.detachSignalObserver();
    tracer.attachSignalObserver(broker);  // allowed again after detaching
    tracer.detachSignalObserver();
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
