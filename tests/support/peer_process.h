// A peer program (the openssl tool's server or client, or any other) as a
// process of its own: its standard input from /dev/null, a file or a pipe,
// its output to a log file or discarded, stopped and reaped when the object
// ends; and the loopback sockets such peers meet on. Callers bound a peer's
// life by running it under timeout(1).
#ifndef HALV_TESTS_SUPPORT_PEER_PROCESS_H
#define HALV_TESTS_SUPPORT_PEER_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peer_process {

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A free loopback port (bound once and released; 0 when none was had).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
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
    enum class Input { kNull, kFile, kPipe };
    struct Io {
        Input input = Input::kNull;
        std::string input_file;  // with kFile
        std::string log;         // standard output and error; empty: discarded
        std::string folder;      // the working folder; empty: ours
    };

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (in_ >= 0) close(in_);
        stop();
    }

    // Starts argv (argv[0] looked up on the path); false when it did not start.
    bool start(const std::vector<std::string>& argv, const Io& io) {
        std::vector<char*> av;
        for (const std::string& s : argv) av.push_back(const_cast<char*>(s.c_str()));
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int pipe_fds[2] = {-1, -1};
        if (io.input == Input::kPipe && pipe(pipe_fds) == 0) {
            posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
            posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
            in_ = pipe_fds[1];
        } else if (io.input == Input::kFile) {
            posix_spawn_file_actions_addopen(&fa, 0, io.input_file.c_str(), O_RDONLY, 0);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        }
        if (io.log.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, io.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        if (!io.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, io.folder.c_str());
        if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        return pid_ > 0;
    }

    bool running() const { return pid_ > 0; }

    // Writes a line to the process's standard input (started with kPipe).
    bool say(const std::string& line) const {
        std::string l = line + "\n";
        return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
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
    pid_t pid_ = -1;
    int in_ = -1;
};

}  // namespace peer_process

#endif  // HALV_TESTS_SUPPORT_PEER_PROCESS_H
