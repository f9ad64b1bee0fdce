// What hiding the user's secrets costs the traffic trace: a reply of 5 MiB
// received from the bundled test server over loopback by the client's
// request object with its trace on, with ten secrets given against none
// (the ratio printed is the time with ten over the time without); and the
// masking alone of 5 MiB of reply text with ten secrets, whole and in the
// pieces libcurl hands over, against copying it (the walk's own cost per
// byte). There is no OpenSSL counterpart to the client's trace. Each line
// reports the fastest repetition in processor time; the server runs in a
// process of its own, so its time is not counted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "cliInputStream.h"
#include "cliPrintStream.h"
#include "httpConnectionData.h"
#include "httpRequest.h"
#include "secCertificateStore.h"
#include "secLibraryContext.h"
#include "traceHiddenTexts.h"
#include "utilsTracing.h"

namespace {

const std::size_t replyBytes = 5 * 1024 * 1024;
const int secretCount = 10;
// libcurl hands a body over in pieces of at most its buffer's size.
const std::size_t pieceBytes = 16 * 1024;
const char serverPassword[] = "bench-pw";

// A listing reply of about replyBytes: records as the test server writes
// them, one of which quotes the first secret back.
std::string makeReply(const std::string& quoted) {
    std::string reply = "[";
    for (int id = 1; reply.size() < replyBytes; ++id) {
        if (id > 1) reply += ",";
        reply += "{\"id\": " + std::to_string(id) + ", \"name\": \"vol" + std::to_string(id) +
                 "\", \"size\": " + std::to_string(id * 4096) +
                 ", \"state\": \"Ready\", \"tags\": [\"a\", \"b\"], \"description\": \"" +
                 (id == 3 ? "set to " + quoted : std::string("a volume of the bench")) + "\"}";
    }
    return reply + "]";
}

// Ten secrets of the kinds users give: passwords with symbols, a token.
std::vector<std::string> makeSecrets() {
    std::vector<std::string> secrets;
    for (int i = 0; i < secretCount; ++i) {
        secrets.push_back("Pw\"" + std::to_string(i) + "q/Zr 9@x+" + std::string(1, static_cast<char>('a' + i)) +
                          "\xC3\xA9");
    }
    return secrets;
}

class Discard : public cli::CliPrintStream {
public:
    bool isConsole() override { return false; }
    std::uint64_t getWidth() override { return 80; }
    CliPrintStream& setStyle(int) override { return *this; }
    void flushBuffer() override {}
    CliPrintStream& writeBytes(const char*, std::size_t) override { return *this; }
};

class NoInput : public cli::CliInputStream {
public:
    bool isConsole() override { return false; }
    std::string readLine() override { return std::string(); }
    cli::SensitiveString readPassword() override { return cli::SensitiveString(); }
};

class Collector : public cli::HttpRequestCompleteHandlerBase, public cli::HttpResponseDataHandlerBase {
public:
    bool onRequestComplete(std::int32_t s) override {
        status = s;
        return true;
    }
    bool onResponseData(const char*, std::size_t count) override {
        received += count;
        return true;
    }
    int status = 0;
    std::size_t received = 0;
};

// The bundled test server, started for the run in a process of its own, with
// a settings folder of the run's.
class Server {
public:
    bool start() {
        char folder[] = "/tmp/halv_trace_bench_XXXXXX";
        if (::mkdtemp(folder) == nullptr) return false;
        root_ = folder;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        int out[2];
        if (::pipe(out) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", HALV_SOURCE_DIR "/testserver/halvserver.py", "--password", serverPassword,
                     "--log", "/dev/null", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return false;
        }
        FILE* lines = ::fdopen(out[0], "r");
        if (lines == nullptr) return false;
        char line[128];
        const bool read = std::fgets(line, sizeof line, lines) != nullptr;
        std::fclose(lines);
        return read && std::sscanf(line, "PORT %d", &port_) == 1;
    }
    // Sends one control object to the server.
    bool control(const std::string& json) const {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return false;
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/test/control";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
        long status = 0;
        const bool sent = curl_easy_perform(curl) == CURLE_OK &&
                          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        curl_easy_cleanup(curl);
        return sent;
    }
    int port() const { return port_; }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }

private:
    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Client {
    Discard output;
    NoInput input;
    cli::GlobalOptions options;
    cli::Config::TransactionSlot slot;
    R_LIB_CTX* libraryContext = nullptr;
    std::unique_ptr<cli::sec::CertificateStore> certificates;
    std::unique_ptr<cli::HttpConnectionData> connection;
    std::unique_ptr<cli::HttpRequest> request;

    explicit Client(int port) {
        const std::string portText = std::to_string(port);
        std::vector<const char*> argv{"halvcmd", "-d", "http://127.0.0.1", "-port", portText.c_str(), "-u",
                                      "admin",   "-p", serverPassword};
        cli::buildGlobalOptions(options);
        cli::GlobalOptionParser::parse(options, static_cast<int>(argv.size()), argv.data());
        cli::sec::LibraryContext::create(libraryContext);
        certificates.reset(new cli::sec::CertificateStore(libraryContext, slot, input, output));
        connection.reset(new cli::HttpConnectionData(input, output, options, slot));
        request.reset(new cli::HttpRequest(output, *certificates, *connection, false));
    }
    ~Client() {
        request.reset();
        connection.reset();
        certificates.reset();
        if (libraryContext != nullptr) R_LIB_CTX_delete(libraryContext);
    }
};

Server* server = nullptr;
Client* client = nullptr;
std::string replyText;

// One listing of replyBytes received with the trace on, with `secrets`
// hidden; each repetition starts a new trace file, whose own bound would
// otherwise cut later ones short.
void BM_TracedReply(benchmark::State& state) {
    const std::vector<std::string> secrets = makeSecrets();
    const int hidden = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto tracer = std::make_unique<cli::Tracer>();
            cli::globalTracer.store(tracer.get());
            tracer->openLogFile();
            for (int i = 0; i < hidden; ++i) cli::hideSecretInTrace(secrets[static_cast<std::size_t>(i)]);
            Collector reply;
            state.ResumeTiming();
            client->request->get("/api/rest/volume", {}, reply);
            state.PauseTiming();
            if (reply.status != 200 || reply.received != replyText.size())
                state.SkipWithError("the reply did not come");
            cli::globalTracer.store(nullptr);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(replyText.size()));
}

cli::HiddenTexts secretSet(int count) {
    cli::HiddenTexts hidden;
    const std::vector<std::string> secrets = makeSecrets();
    for (int i = 0; i < count; ++i) hidden.addSecret(secrets[static_cast<std::size_t>(i)]);
    return hidden;
}

// The walk alone over the whole reply, in libcurl's pieces: its cost per byte
// with ten secrets, beside a copy of the same bytes.
void BM_MaskAlone(benchmark::State& state) {
    const cli::HiddenTexts hidden = secretSet(static_cast<int>(state.range(0)));
    std::string shown;
    shown.reserve(replyText.size() + 64);
    for (auto _ : state) {
        shown.clear();
        if (hidden.empty()) {
            for (std::size_t at = 0; at < replyText.size(); at += pieceBytes) shown.append(replyText, at, pieceBytes);
        } else {
            cli::HiddenTextStream stream;
            for (std::size_t at = 0; at < replyText.size(); at += pieceBytes)
                stream.write(hidden, std::string_view(replyText).substr(at, pieceBytes), true, shown);
            stream.finish(shown);
        }
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(replyText.size()));
}

BENCHMARK(BM_TracedReply)
    ->Arg(0)
    ->Arg(secretCount)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskAlone)
    ->Arg(0)
    ->Arg(secretCount)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);

// Keeps the fastest processor time of every benchmark and prints the ratios.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) continue;
            const std::string name = run.run_name.str();
            const double time = run.GetAdjustedCPUTime();
            if (!times.count(name) || time < times[name]) times[name] = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 1;
    {
        Server started;
        if (!started.start()) {
            std::fprintf(stderr, "trace_mask_bench: the test server did not start\n");
            return 1;
        }
        server = &started;
        replyText = makeReply("Pw\\\"0q\\/Zr+9%40x%2Ba\\u00e9");
        std::string control = "{\"override\": {\"/api/rest/volume\": {\"status\": 200, \"body\": \"";
        for (const char c : replyText) {
            if (c == '"' || c == '\\') control += '\\';
            control += c;
        }
        control += "\"}}}";
        if (!started.control(control)) {
            std::fprintf(stderr, "trace_mask_bench: the test server took no control\n");
            return 1;
        }
        {
            Client made(started.port());
            client = &made;
            FastestReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            const auto fastest = [&](const std::string& name) {
                return reporter.times.count(name) ? reporter.times[name] : 0.0;
            };
            const std::string ten = "/" + std::to_string(secretCount);
            const double none = fastest("BM_TracedReply/0");
            const double hidden = fastest("BM_TracedReply" + ten);
            if (none > 0) {
                std::printf("a traced reply of %zu bytes: %.3f ms with no secret, %.3f ms with %d: %.3fx\n",
                            replyText.size(), none, hidden, secretCount, hidden / none);
            }
            const double walked = fastest("BM_MaskAlone" + ten);
            if (walked > 0) {
                std::printf("the walk alone over it with %d secrets: %.3f ms (%.0f MB/s), a copy of it %.3f ms\n",
                            secretCount, walked, static_cast<double>(replyText.size()) / walked / 1000.0,
                            fastest("BM_MaskAlone/0"));
            }
            client = nullptr;
            status = 0;
        }
        server = nullptr;
    }
    curl_global_cleanup();
    return status;
}
