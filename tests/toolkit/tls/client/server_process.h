// The openssl tool's TLS server as a peer: keys and certificates made once
// per run in a private folder, one server process per test on a fresh
// loopback port, bounded in time and killed at the end.
#ifndef HALV_TESTS_TOOLKIT_TLS_CLIENT_SERVER_PROCESS_H
#define HALV_TESTS_TOOLKIT_TLS_CLIENT_SERVER_PROCESS_H

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"

namespace tls_client_test {

// Runs a command line through the shell; its exit status.
inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private folder with the server keys: RSA 2048/3072/4096, EC P-256/P-384/P-521, DSA 2048, each with a
// self-signed certificate "<name>.crt" and key "<name>.key".
struct KeyDir {
    std::string dir;
    bool ok = false;
    KeyDir() {
        char tmpl[] = "/tmp/halv-tls-client-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string req = "openssl req -x509 -nodes -days 2 -subj /CN=tls-client-test -sha256 ";
        struct {
            const char* name;
            std::string opts;
        } const keys[] = {{"rsa2048", "-newkey rsa:2048"},
                          {"rsa3072", "-newkey rsa:3072"},
                          {"rsa4096", "-newkey rsa:4096"},
                          {"p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"},
                          {"p384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384"},
                          {"p521", "-newkey ec -pkeyopt ec_paramgen_curve:P-521"},
                          {"dsa2048", "-newkey dsa:" + dir + "/dsa.param"}};
        if (run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + dir +
                "/dsa.param 2>/dev/null") != 0)
            return;
        for (const auto& k : keys) {
            std::string base = dir + "/" + k.name;
            if (run(req + k.opts + " -keyout " + base + ".key -out " + base + ".crt 2>/dev/null") != 0) return;
        }
        ok = true;
    }
    ~KeyDir() {
        if (!dir.empty()) run("rm -rf " + dir);
    }
    std::string cert(const char* name) const { return dir + "/" + name + ".crt"; }
    std::string key(const char* name) const { return dir + "/" + name + ".key"; }
};

inline const KeyDir& keys() {
    static KeyDir k;
    return k;
}

// One openssl s_server process.
class Server {
public:
    // args: the server's options after the port, certificate and key.
    // With with_stdin the server's standard input is a pipe that say() writes to.
    Server(const std::string& cert, const std::string& key, const std::vector<std::string>& args,
           bool with_stdin = false) {
        static int started = 0;
        log_ = keys().dir + "/server-" + std::to_string(++started) + ".log";
        // A port the system chooses as the server binds it, read from its log.
        std::vector<std::string> argv = {"timeout", "120", "openssl", "s_server", "-accept",  "127.0.0.1:0",
                                         "-cert",   cert,  "-key",    key,        "-naccept", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        peer_process::Process::Io io;
        io.input = with_stdin ? peer_process::Process::Input::kPipe : peer_process::Process::Input::kNull;
        io.log = log_;
        process_.start(argv, io);
    }
    // Writes a line to the server's standard input.
    bool say(const std::string& line) { return process_.say(line); }
    ~Server() {
        if (fd_ >= 0) close(fd_);
    }
    // A connected socket to the server (-1 when it never listened).
    int connect_fd() {
        if (port_ == 0) port_ = peer_process::accepted_port(log_);
        if (port_ == 0) return -1;
        for (int i = 0; i < 200 && process_.running(); ++i) {
            int fd = peer_process::connect_to(port_);
            if (fd >= 0) {
                fd_ = fd;
                return fd;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // Waits for the server to end (it ends after its one connection); its output.
    std::string finish() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        process_.wait_end(100);
        return read_file(log_);
    }

private:
    peer_process::Process process_;
    int port_ = 0;
    int fd_ = -1;
    std::string log_;
};

}  // namespace tls_client_test

#endif  // HALV_TESTS_TOOLKIT_TLS_CLIENT_SERVER_PROCESS_H
