// Fuzz target for the client's reading of a whole reply (a server's, so
// outside input) as the request object gets it from libcurl: each input is
// served over loopback as the raw bytes of a reply (its status line, its
// header block, its body, interim replies and redirects as the input has
// them), the connection closed after it, to a request made through
// cli::HttpRequest as the client makes its requests.
//
// Input: one byte of choices, then the reply.
// - bits 0 and 1: the request is a GET, a download, a POST with a JSON body,
//   or a PATCH with one;
// - bit 2: the request is the first transfer of its handle; otherwise a
//   normal transfer on the same handle goes before it (its header fields are
//   freed when the request starts);
// - bit 3: the handler takes 304 and 416, which are no success, as what it
//   asked for (as the schema's conditional request and a listing's pages do);
// - bit 4: the run traces (the traffic trace decodes and masks the reply).
// Every request of the run reaches the one loopback server: one to another
// host or port is refused before it connects, and a host name is not looked
// up. A request to the path of the input's (a redirect back to it too) gets
// the input again, any other a short normal reply, each on a connection of
// its own.
//
// Invariants checked on every input:
// - the request ends, well or with an error of the client's families for
//   what a server does (a server error, a client error, a refused login),
//   never with an internal error or any other exception;
// - the request object stays usable: a normal request after it on the same
//   handle is read whole (refused as a login that needs a passcode when the
//   input's reply asked for one);
// - the sanitizers find nothing, the logout at the end included.
#include <arpa/inet.h>
#include <errno.h>
#include <ftw.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "fuzz/support/invariant_check.h"
#include "src/cliConfig.h"
#include "src/cliGlobalOptions.h"
#include "src/cliInputStream.h"
#include "src/cliPrintStream.h"
#include "src/exceptions.h"
#include "src/httpConnectionData.h"
#include "src/httpRequest.h"
#include "src/httpRequestBody.h"
#include "src/httpRequestImpl.h"
#include "src/secCertificateStore.h"
#include "src/secLibraryContext.h"
#include "src/utilsTracing.h"

namespace {

// The port of the loopback server, the only place a request may go.
std::atomic<int> serverPort{0};

// The paths the server tells apart: the input's reply, the logout, and any
// other (a normal reply).
const char replyPath[] = "/api/rest/volume/1";
const char logoutPath[] = "/api/rest/logout";
const char normalBody[] = "{}";
const char normalReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Served: normal\r\n"
    "Set-Cookie: other=1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
const char logoutReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// What a request waits for, at most, before the server gives up on it: a
// client that goes quiet (a TLS handshake, say) is dropped, not waited for.
const int readWaitMs = 2000;
// The largest request header block read.
const std::size_t maxRequest = 64 * 1024;

// Serves every connection on the loopback port in turn, for the life of the
// process: one request each, answered, then the connection closed.
class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(listener_ >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        check(::listen(listener_, 16) == 0);
        check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        serverPort = ntohs(address.sin_port);
        // The thread takes no signal: libFuzzer's alarm, which bounds the
        // time of an input, counts only on the thread that runs the inputs.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread([this] { serve(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    void setReply(const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = reply;
    }

private:
    std::string reply() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reply_;
    }
    static bool readable(int fd) {
        pollfd wait = {fd, POLLIN, 0};
        return ::poll(&wait, 1, readWaitMs) == 1;
    }
    // The request's header block and body; false when it is no HTTP request
    // or does not come whole.
    static bool readRequest(int fd, std::string& path) {
        std::string request;
        char buffer[4096];
        std::size_t end = std::string::npos;
        while ((end = request.find("\r\n\r\n")) == std::string::npos) {
            if (request.size() > maxRequest || !readable(fd)) return false;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(got));
            // A TLS handshake, or anything else that is no request line.
            if (request[0] < 'A' || request[0] > 'Z') return false;
        }
        const std::size_t pathStart = request.find(' ');
        const std::size_t pathEnd = request.find_first_of(" ?", pathStart + 1);
        if (pathStart == std::string::npos || pathEnd == std::string::npos) return false;
        path = request.substr(pathStart + 1, pathEnd - pathStart - 1);
        // The body, by its length (the request object sends no other kind).
        std::size_t length = 0;
        static const char lengthField[] = "\r\ncontent-length:";
        for (std::size_t at = 0; at < end; ++at) {
            if (strncasecmp(request.c_str() + at, lengthField, sizeof lengthField - 1) == 0) {
                length = std::strtoul(request.c_str() + at + sizeof lengthField - 1, nullptr, 10);
                break;
            }
        }
        std::size_t have = request.size() - end - 4;
        while (have < length) {
            if (!readable(fd)) return false;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    }
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string path;
            if (readRequest(fd, path)) {
                const std::string answer = path == replyPath    ? reply()
                                           : path == logoutPath ? std::string(logoutReply)
                                                                : normalReply;
                std::size_t sent = 0;
                while (sent < answer.size()) {
                    const ssize_t wrote = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (wrote <= 0) break;
                    sent += static_cast<std::size_t>(wrote);
                }
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    int listener_ = -1;
    std::mutex mutex_;
    std::string reply_;
};

class NoInput : public cli::CliInputStream {
public:
    bool isConsole() override { return false; }
    std::string readLine() override { return std::string(); }
    cli::SensitiveString readPassword() override {
        std::string none;
        return cli::SensitiveString(none);
    }
};

class NoOutput : public cli::CliPrintStream {
public:
    bool isConsole() override { return false; }
    std::uint64_t getWidth() override { return 80; }
    cli::CliPrintStream& setStyle(int) override { return *this; }
    void flushBuffer() override {}
    cli::CliPrintStream& writeBytes(const char*, std::size_t) override { return *this; }
};

// Takes the reply as the client's handlers do: its status, its fields and
// its body, and (when asked) 304 and 416 as what it asked for.
class Handler : public cli::HttpRequestCompleteHandlerBase,
                public cli::HttpResponseDataHandlerBase,
                public cli::HttpResponseHeaderHandlerBase {
public:
    explicit Handler(bool takesOthers) : takesOthers_(takesOthers) {}
    bool onRequestComplete(std::int32_t status) override {
        status_ = status;
        return takesStatus(status);
    }
    bool takesStatus(std::int32_t status) const override { return takesOthers_ && (status == 304 || status == 416); }
    bool onResponseData(const char* bytes, std::size_t count) override {
        body_.append(bytes, count);
        return true;
    }
    void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                          const char* valueEnd) override {
        check(nameBegin <= nameEnd && nameEnd < valueBegin && valueBegin <= valueEnd);
        ++fields_;
    }
    const std::string& body() const { return body_; }

private:
    bool takesOthers_;
    std::int32_t status_ = 0;
    std::string body_;
    std::size_t fields_ = 0;
};

class JsonBody : public cli::HttpPostFieldsProviderBase {
public:
    const char* data() override { return text_.c_str(); }
    std::int64_t size() override { return static_cast<std::int64_t>(text_.size()); }
    bool isSensitive() override { return false; }

private:
    std::string text_ = "{\"name\":\"a\"}";
};

// The settings folder of the process, removed when it ends.
char settingsFolder[] = "/tmp/http_reply_fuzz.XXXXXX";

void removeSettingsFolder() {
    ::nftw(
        settingsFolder, [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// What every input shares: the server, libcurl started once (so that no
// input pays for its start), and the run's connection and certificates.
struct Run {
    Run() {
        check(::mkdtemp(settingsFolder) != nullptr);
        std::atexit(removeSettingsFolder);
        // The settings folder (the trace's, the configuration's) is the run's own.
        ::setenv("XDG_DATA_HOME", settingsFolder, 1);
        check(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK);
        const std::string port = std::to_string(serverPort.load());
        const char* const argv[] = {"halvcmd", "-d", "http://127.0.0.1", "-port", port.c_str(), "-u",
                                    "admin",   "-p", "secret-pw"};
        cli::buildGlobalOptions(options);
        cli::GlobalOptionParser::parse(options, static_cast<int>(sizeof argv / sizeof argv[0]), argv);
        cli::sec::LibraryContext::create(libraryContext);
        certificates.reset(new cli::sec::CertificateStore(libraryContext, slot, input, output));
        connection.reset(new cli::HttpConnectionData(input, output, options, slot));
    }
    LoopbackServer server;
    cli::GlobalOptions options;
    cli::Config::TransactionSlot slot;
    NoInput input;
    NoOutput output;
    R_LIB_CTX* libraryContext = nullptr;
    std::unique_ptr<cli::sec::CertificateStore> certificates;
    std::unique_ptr<cli::HttpConnectionData> connection;
};

Run& run() {
    // Lives to the end of the process, as its server thread does.
    static Run* const shared = new Run();
    return *shared;
}

// The request the choices make, with the handler.
void request(cli::HttpRequest& client, unsigned operation, Handler& handler) {
    switch (operation) {
    case 0: client.get(replyPath, {}, handler); break;
    case 1: client.download(replyPath, {}, handler); break;
    case 2: client.send(replyPath, {}, std::make_shared<JsonBody>(), handler); break;
    default: client.send(replyPath, {}, std::make_shared<JsonBody>(), handler, "PATCH"); break;
    }
}

bool ofServerClientOrLogin(int code) {
    return code == cli::serverErrorCode || code == cli::clientErrorCode || code == cli::authenticationErrorCode;
}

}  // namespace

// Requests go to the loopback server alone: libcurl's connections and name
// lookups come here (the target is linked with --wrap for both).
extern "C" int __real_connect(int fd, const sockaddr* address, socklen_t length);
extern "C" int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
    if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const sockaddr_in* to = reinterpret_cast<const sockaddr_in*>(address);
        if (to->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(to->sin_port) == serverPort.load())
            return __real_connect(fd, address, length);
    }
    errno = ECONNREFUSED;
    return -1;
}
extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found);
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
    addrinfo numeric{};
    if (hints != nullptr) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return __real_getaddrinfo(node, service, &numeric, found);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Run& shared = run();
    const unsigned choices = data[0];
    shared.server.setReply(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::unique_ptr<cli::Tracer> tracer;
    if (choices & 16) {
        tracer.reset(new cli::Tracer());
        cli::globalTracer.store(tracer.get());
        tracer->openLogFile();
    }
    {
        cli::HttpRequest client(shared.output, *shared.certificates, *shared.connection, false);
        if ((choices & 4) == 0) {
            Handler before(false);
            client.get("/api/rest/openapi.json", {}, before);
            check(before.body() == normalBody);
        }
        Handler handler((choices & 8) != 0);
        try {
            request(client, choices & 3, handler);
        } catch (const cli::Exception& e) {
            if (!ofServerClientOrLogin(e.code)) {
                std::fprintf(stderr, "exit code %d: %s\n", e.code, e.what());
                check(ofServerClientOrLogin(e.code));
            }
        }
        // The object is as usable as before.
        Handler after(false);
        try {
            client.get("/api/rest/feature/1", {}, after);
            check(after.body() == normalBody);
        } catch (const cli::Exception& e) {
            if (e.code != cli::authenticationErrorCode || client.impl().factorType().empty())
                std::fprintf(stderr, "exit code %d: %s\n", e.code, e.what());
            check(e.code == cli::authenticationErrorCode && !client.impl().factorType().empty());
        }
    }
    if (tracer) {
        cli::globalTracer.store(nullptr);
        tracer.reset();
    }
    return 0;
}
