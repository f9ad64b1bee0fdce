// Helpers of the frame tests: a private settings folder, file access, and
// running the real halvcmd binary.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace test {

inline std::string makeTempDir() {
    char pattern[] = "/tmp/halv_frame_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made == nullptr ? std::string() : std::string(made);
}

inline void removeTree(const std::string& path) {
    if (path.rfind("/tmp/halv_frame_", 0) != 0) return;
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

inline bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned fileMode(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777u;
}

// Redirected output of halvcmd is UTF-8 without a byte order mark; this keeps
// its ASCII and turns every other character into one '?' (the texts checked
// here are ASCII).
inline std::string decodeRedirected(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else if ((byte & 0xC0) != 0x80) {
            text += '?';  // the lead byte of a sequence; its continuation bytes add nothing
        }
    }
    return text;
}

// The names in a folder ("." and ".." left out).
inline std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// A loopback port nothing listens on, for as long as the object lives: the
// socket stays bound without listening, so a connection there is refused and
// neither the system nor a server started meanwhile can take the port (a port
// bound once and released may be handed to the next server a test starts).
// Of 127.0.0.1, or of ::1 with `family` AF_INET6 (0 where the machine has no
// IPv6 loopback address).
class ClosedPort {
public:
    explicit ClosedPort(int family = AF_INET) : fd_(::socket(family, SOCK_STREAM, 0)) {
        if (fd_ < 0) return;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6 = {};
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_loopback;
        const bool six = family == AF_INET6;
        sockaddr* bound = six ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
        socklen_t length = six ? sizeof address6 : sizeof address;
        if (::bind(fd_, bound, length) == 0 && ::getsockname(fd_, bound, &length) == 0)
            port_ = ntohs(six ? address6.sin6_port : address.sin_port);
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    // The port, or 0 when none could be bound.
    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

// A loopback port free at the time of asking (the system picks it), or 0.
inline int freeLoopbackPort() { return ClosedPort().port(); }

// In a child process: runs halvcmd with `args`, its HOME and XDG_DATA_HOME
// under `home`, the extra `environment` and without the variables named in
// `unset`, through the `launcher` program and its arguments when one is
// given; never returns.
[[noreturn]] inline void execHalvcmd(const std::string& home, const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& environment = {},
                                     const std::vector<std::string>& launcher = {},
                                     const std::vector<std::string>& unset = {}) {
    ::setenv("HOME", home.c_str(), 1);
    const std::string data = home + "/data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    for (const auto& variable : environment) ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
    for (const std::string& name : unset) ::unsetenv(name.c_str());
    std::vector<std::string> words(launcher);
    words.push_back(HALV_BINARY_DIR "/src/halvcmd");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

struct RunResult {
    int exitCode = -1;
    std::string out;        // decoded
    std::string err;        // decoded
    bool timedOut = false;  // killed after RunOptions::timeoutSeconds
    double seconds = 0;     // how long the run took
    long peakMemoryKb = 0;  // with RunOptions::measureMemory: halvcmd's peak resident memory
};

struct RunOptions {
    std::string input;                                             // standard input (empty: an empty file)
    bool closeOutput = false;                                      // standard output is a pipe whose reader is gone
    bool noStdout = false;                                         // descriptor 1 is closed when halvcmd starts
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    std::vector<std::string> unset;                                // removed in the child (HOME, say)
    int timeoutSeconds = 0;                                        // kill the run after this long (0: wait)
    long fileSizeLimit = 0;      // the largest file the run may write, in bytes, as on a full disk (0: none)
    bool measureMemory = false;  // learn halvcmd's peak resident memory (RunResult::peakMemoryKb)
    int userId = -1;             // run as this user and group id, without root's rights (-1: as the test)
};

// In a child process: takes the user and group id `id` for good, with no
// supplementary groups; false when the system refuses.
inline bool becomeUser(int id) {
    if (id < 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(id)) == 0 &&
           ::setuid(static_cast<uid_t>(id)) == 0 && ::geteuid() == static_cast<uid_t>(id);
}

// Runs halvcmd with `args` and its own HOME and XDG_DATA_HOME under `home`.
inline RunResult runHalvcmdWith(const std::string& home, const std::vector<std::string>& args,
                                const RunOptions& options) {
    RunResult result;
    const std::string outPath = home + "/stdout.bin";
    const std::string errPath = home + "/stderr.bin";
    const std::string inPath = home + "/stdin.txt";
    const std::string peakPath = home + "/peak.txt";
    std::remove(peakPath.c_str());
    writeFile(inPath, options.input);
    writeFile(outPath, std::string());
    int deadPipe[2] = {-1, -1};
    if (options.closeOutput && ::pipe(deadPipe) != 0) return result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        // A session of its own: no controlling terminal, as under a scheduler,
        // whatever terminal the test runner has.
        ::setsid();
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out = -1;
        if (options.closeOutput) {
            ::close(deadPipe[0]);
            out = deadPipe[1];
        } else if (!options.noStdout) {
            out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (in < 0 || err < 0 || (out < 0 && !options.noStdout)) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(err, 2);
        if (options.noStdout) {
            ::close(1);
        } else {
            ::dup2(out, 1);
        }
        for (int fd : {in, out, err}) {
            if (fd > 2) ::close(fd);
        }
        if (options.fileSizeLimit > 0) {
            // a write past the limit fails (EFBIG) instead of ending the run
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                         static_cast<rlim_t>(options.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        if (!becomeUser(options.userId)) ::_exit(125);
        // Measured, halvcmd runs under a small launcher that reads its peak
        // when it has ended.
        std::vector<std::string> launcher;
        if (options.measureMemory)
            launcher = {"/usr/bin/python3", HALV_SOURCE_DIR "/testserver/run_measured.py", peakPath};
        execHalvcmd(home, args, options.environment, launcher, options.unset);
    }
    if (options.closeOutput) {
        ::close(deadPipe[0]);
        ::close(deadPipe[1]);
    }
    int status = 0;
    pid_t waited = -1;
    if (child > 0) {
        for (;;) {
            waited = ::waitpid(child, &status, options.timeoutSeconds > 0 ? WNOHANG : 0);
            if (waited != 0) break;
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            if (spent.count() > options.timeoutSeconds) {
                result.timedOut = true;
                ::kill(child, SIGKILL);
                waited = ::waitpid(child, &status, 0);
                break;
            }
            ::usleep(20000);
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited == child && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (options.measureMemory) result.peakMemoryKb = std::atol(readFile(peakPath).c_str());
    if (!options.closeOutput) result.out = decodeRedirected(readFile(outPath));
    result.err = decodeRedirected(readFile(errPath));
    return result;
}

// Standard input is `input` (empty: /dev/null); with `closeOutput` standard
// output is a pipe whose reader is already gone.
inline RunResult runHalvcmd(const std::string& home, const std::vector<std::string>& args,
                            const std::string& input = std::string(), bool closeOutput = false) {
    RunOptions options;
    options.input = input;
    options.closeOutput = closeOutput;
    return runHalvcmdWith(home, args, options);
}

// Starts every run of `runs` at once (all sharing the home `home`, each with
// its own output files and no input) and waits for all of them.
inline std::vector<RunResult> runHalvcmdsAtOnce(const std::string& home,
                                                const std::vector<std::vector<std::string>>& runs) {
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string prefix = home + "/parallel-" + std::to_string(i);
        const pid_t child = ::fork();
        if (child == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open((prefix + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((prefix + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (int fd : {in, out, err}) ::close(fd);
            execHalvcmd(home, runs[i]);
        }
        children.push_back(child);
    }
    std::vector<RunResult> results(runs.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        if (children[i] > 0 && ::waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status)) {
            results[i].exitCode = WEXITSTATUS(status);
        }
        const std::string prefix = home + "/parallel-" + std::to_string(i);
        results[i].out = decodeRedirected(readFile(prefix + ".out"));
        results[i].err = decodeRedirected(readFile(prefix + ".err"));
    }
    return results;
}

// Runs halvcmd with its standard input and output on a pseudo-terminal and
// its error stream in a file; `keys` are typed once the terminal has shown
// `typeAfter` (at once when that is empty; never when the run ends first).
// `out` is what the terminal showed, its line ends as "\n".
inline RunResult runHalvcmdOnTerminal(const std::string& home, const std::vector<std::string>& args,
                                      const std::string& keys, const std::string& typeAfter = std::string()) {
    RunResult result;
    const std::string errPath = home + "/stderr.bin";
    writeFile(errPath, std::string());
    int master = -1;
    struct winsize size = {};
    size.ws_row = 50;
    size.ws_col = 200;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) return result;
    if (child == 0) {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0) ::_exit(126);
        ::dup2(err, 2);
        ::close(err);
        execHalvcmd(home, args);
    }
    bool typed = keys.empty();
    std::string seen;
    char buffer[4096];
    // The master reads until the child's side is closed (EIO).
    for (;;) {
        if (!typed && (typeAfter.empty() || seen.find(typeAfter) != std::string::npos)) {
            typed = true;
            if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ::kill(child, SIGKILL);
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    ::close(master);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == '\r' && i + 1 < seen.size() && seen[i + 1] == '\n') continue;
        result.out += seen[i];
    }
    result.err = decodeRedirected(readFile(errPath));
    return result;
}

// A fixture with a private home for halvcmd: its settings folder and trace.
class HalvcmdHome : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(exists(HALV_BINARY_DIR "/src/halvcmd")) << "build the halvcmd target first";
        home_ = makeTempDir();
        ASSERT_FALSE(home_.empty());
        settings_ = home_ + "/data/.halvcmd";
    }
    void TearDown() override { removeTree(home_); }

    std::string config() const { return readFile(settings_ + "/config.json"); }
    std::string trace() const { return readFile(settings_ + "/halvcmd.log"); }
    // Standard output of the last run as written.
    std::string rawOut() const { return readFile(home_ + "/stdout.bin"); }

    std::string home_;
    std::string settings_;
};

}  // namespace test
}  // namespace cli
