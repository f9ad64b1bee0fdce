// A peer program (the openssl tool's server or client, or any other) as a
// process of its own: its standard input from /dev/null, a file, a pipe or
// ours, its output to a log file, a pipe or discarded, stopped and reaped
// when the object ends, if asked killed when ours ends; and the loopback
// sockets such peers meet on. Callers bound a peer's life by running it
// under timeout(1).
#ifndef HALV_TESTS_SUPPORT_PEER_PROCESS_H
#define HALV_TESTS_SUPPORT_PEER_PROCESS_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace peer_process {

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The port an openssl s_server given "-accept 127.0.0.1:0" listens on, from
// the "ACCEPT 127.0.0.1:<port>" line it writes to its log `log` once it
// listens (looked for every 50 ms, at most 200 times); 0 when it wrote none.
// The system chooses the port as the server binds it, so that no other
// program can take it between a choice of a free port and the bind.
inline int accepted_port(const std::string& log) {
    static const std::string mark = "ACCEPT 127.0.0.1:";
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, mark.size(), mark) == 0) return std::atoi(line.c_str() + mark.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// A socket connected to the loopback port (-1 when nothing listens there).
inline int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening loopback socket on a port of the system's choosing.
class Listener {
public:
    explicit Listener(int backlog) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // The port (0 when the socket could not listen).
    int port() const { return port_; }
    // The next connection (-1 when none came within the time).
    int accept_within(int milliseconds) const {
        pollfd p = {fd_, POLLIN, 0};
        if (port_ == 0 || poll(&p, 1, milliseconds) != 1) return -1;
        return accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// One peer process.
class Process {
public:
    enum class Input { kNull, kFile, kPipe, kOurs };
    struct Io {
        Input input = Input::kNull;
        std::string input_file;  // with kFile
        std::string log;         // standard output and error; empty: discarded
        std::string folder;      // the working folder; empty: ours
        // Standard output into a pipe read with first_line(); standard
        // error then stays ours and `log` is not used.
        bool output_pipe = false;
        // The process is killed when ours ends, however it ends (a
        // sanitizer's abort too), so that none outlives a test holding the
        // test runner's output pipe.
        bool dies_with_us = false;
        // The process starts with no signal blocked, whatever we blocked, so
        // that SIGTERM ends it.
        bool no_signal_blocked = false;
    };

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        stop();
    }

    // Starts argv (argv[0] looked up on the path); false when it did not start.
    bool start(const std::vector<std::string>& argv, const Io& io) {
        std::vector<char*> av;
        for (const std::string& s : argv) av.push_back(const_cast<char*>(s.c_str()));
        av.push_back(nullptr);
        // The pipes close themselves in the child at its exec; the one that
        // reports a failed start closes there too, so reading it ends at the
        // exec, or brings the child's errno.
        int in_pipe[2] = {-1, -1};
        int out_pipe[2] = {-1, -1};
        int failed[2] = {-1, -1};
        if ((io.input == Input::kPipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
            (io.output_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(failed, O_CLOEXEC) != 0) {
            for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], failed[0], failed[1]})
                if (fd >= 0) close(fd);
            return false;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            const int error = set_up_child(io, in_pipe[0], out_pipe[1], parent);
            if (error == 0) execvp(av[0], av.data());
            const int cause = error != 0 ? error : errno;
            (void)!write(failed[1], &cause, sizeof cause);
            _exit(kStartFailed);
        }
        for (int fd : {in_pipe[0], out_pipe[1], failed[1]})
            if (fd >= 0) close(fd);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
        int cause = 0;
        ssize_t n = -1;
        do {
            n = pid_ > 0 ? read(failed[0], &cause, sizeof cause) : 0;
        } while (n < 0 && errno == EINTR);
        close(failed[0]);
        if (n > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        return pid_ > 0;
    }

    bool running() const { return pid_ > 0; }

    // Writes a line to the process's standard input (started with kPipe).
    bool say(const std::string& line) const {
        std::string l = line + "\n";
        return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

    // The first line the process wrote to its standard output (started with
    // output_pipe), without its end; empty when it ended first. The pipe is
    // closed then: what the process writes later is not read.
    std::string first_line() {
        std::string line;
        char c = 0;
        while (out_ >= 0 && line.size() < kLongestLine && read(out_, &c, 1) == 1 && c != '\n') line += c;
        if (out_ >= 0) close(out_);
        out_ = -1;
        return line;
    }

    // Waits for the process to end by itself, looking every 50 ms, at most
    // `looks` times; true when it ended.
    bool wait_end(int looks) {
        for (int i = 0; i < looks && pid_ > 0; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pid_ <= 0;
    }

    // Ends the process (if it still runs) and reaps it.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

private:
    static constexpr int kStartFailed = 127;  // the child's exit when it could not start the program
    static constexpr std::size_t kLongestLine = 4096;

    // In the child between fork and exec (calls that are safe there only):
    // the death signal and signal mask, standard input, output and error,
    // the working folder. 0, or the errno of what failed.
    static int set_up_child(const Io& io, int in_pipe, int out_pipe, pid_t parent) {
        if (io.dies_with_us && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) return ESRCH;
        if (io.no_signal_blocked) {
            sigset_t none;
            sigemptyset(&none);
            if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
        }
        int in = 0;
        if (io.input == Input::kPipe)
            in = in_pipe;
        else if (io.input == Input::kFile)
            in = open(io.input_file.c_str(), O_RDONLY);
        else if (io.input == Input::kNull)
            in = open("/dev/null", O_RDONLY);
        if (in < 0 || (in != 0 && dup2(in, 0) != 0)) return errno;
        if (io.output_pipe) {
            if (dup2(out_pipe, 1) != 1) return errno;
        } else if (io.log.empty()) {
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet < 0 || dup2(quiet, 1) != 1 || dup2(quiet, 2) != 2) return errno;
        } else {
            const int log = open(io.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log < 0 || dup2(log, 1) != 1 || dup2(1, 2) != 2) return errno;
        }
        if (!io.folder.empty() && chdir(io.folder.c_str()) != 0) return errno;
        return 0;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace peer_process

#endif  // HALV_TESTS_SUPPORT_PEER_PROCESS_H
