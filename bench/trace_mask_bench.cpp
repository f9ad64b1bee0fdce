// What hiding the user's secrets costs the traffic trace: a reply of 5 MiB
// received from the bundled test server over loopback by the client's
// request object with its trace on, with ten secrets given against none
// (the ratio printed is the time with ten over the time without); and the
// masking alone of 5 MiB of reply text with ten secrets, whole and in the
// pieces libcurl hands over, against copying it (the walk's own cost per
// byte). The same for secrets that repeat themselves (ten of 300
// characters, 299 of them one letter) against a reply of 5 MiB of that
// letter, traced and masked alone, against none. And what adding many
// secrets costs: a reply whose Set-Cookie header holds 4,000 cookies (each
// value a secret) against the same reply without it, the difference
// printed; and 4,000 secrets given to the tracer one by one, a trace line
// written after each, against the lines alone. There is no OpenSSL
// counterpart to the client's trace. Each line reports the fastest
// repetition in processor time; the server runs in a process of its own, so
// its time is not counted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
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

// Secrets that repeat themselves: each 299 of repeatedLetter and one other
// letter, each its own.
const char repeatedLetter = 'a';
const std::size_t repeatingLength = 300;
// The cookies of a reply whose header adds thousands of secrets, and as
// many secrets given one by one.
const int manySecrets = 4000;
// The paths the bench's server answers with the replies of the cases.
const char listingPath[] = "/api/rest/volume";
const char letterPath[] = "/api/rest/volume/1";
const char cookiesPath[] = "/api/rest/volume/2";
const char noCookiesPath[] = "/api/rest/volume/3";
const char smallReply[] = "{\"id\": 2, \"name\": \"vol02\"}";

std::vector<std::string> makeRepeatingSecrets() {
    std::vector<std::string> secrets;
    for (int i = 0; i < secretCount; ++i)
        secrets.push_back(std::string(repeatingLength - 1, repeatedLetter) + static_cast<char>('b' + i));
    return secrets;
}

// The n-th of many secrets: a cookie's value, or a secret given to the tracer.
std::string manySecret(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%04dKvQz/+%c", n, static_cast<char>('a' + n % 26));
    return text;
}

// A Set-Cookie value of manySecrets cookies, each value a secret, and the
// attributes they share.
std::string manyCookies() {
    std::string value;
    for (int n = 0; n < manySecrets; ++n) value += "c" + std::to_string(n) + "=" + manySecret(n) + "; ";
    return value + "Path=/; HttpOnly";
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
// A reply of about replyBytes of repeatedLetter.
std::string letterText;

// One reply of `path` of `size` bytes received with the trace on, with the
// first `hidden` of `secrets` hidden; each repetition starts a new trace
// file, whose own bound would otherwise cut later ones short.
void tracedGet(benchmark::State& state, const char* path, const std::vector<std::string>& secrets, int hidden,
               std::size_t size) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto tracer = std::make_unique<cli::Tracer>();
            cli::globalTracer.store(tracer.get());
            tracer->openLogFile();
            for (int i = 0; i < hidden; ++i) cli::hideSecretInTrace(secrets[static_cast<std::size_t>(i)]);
            Collector reply;
            state.ResumeTiming();
            client->request->get(path, {}, reply);
            state.PauseTiming();
            if (reply.status != 200 || reply.received != size) state.SkipWithError("the reply did not come");
            cli::globalTracer.store(nullptr);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// One listing of replyBytes, with ten secrets of the kinds users give
// against none.
void BM_TracedReply(benchmark::State& state) {
    tracedGet(state, listingPath, makeSecrets(), static_cast<int>(state.range(0)), replyText.size());
}

// The reply of 5 MiB of one letter, with ten secrets that repeat it against
// none.
void BM_TracedLetters(benchmark::State& state) {
    tracedGet(state, letterPath, makeRepeatingSecrets(), static_cast<int>(state.range(0)), letterText.size());
}

// A small reply whose Set-Cookie header holds manySecrets cookies (range 1)
// against the same reply without it (range 0), each received by a request
// object of its own: one that has the cookies already takes none of them again.
void BM_ManyCookies(benchmark::State& state) {
    const bool cookies = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The last request object logs out as it goes (with the cookies it took).
            client->request.reset(
                new cli::HttpRequest(client->output, *client->certificates, *client->connection, false));
            auto tracer = std::make_unique<cli::Tracer>();
            cli::globalTracer.store(tracer.get());
            tracer->openLogFile();
            Collector reply;
            state.ResumeTiming();
            client->request->get(cookies ? cookiesPath : noCookiesPath, {}, reply);
            state.PauseTiming();
            if (reply.status != 200 || reply.received != sizeof smallReply - 1)
                state.SkipWithError("the reply did not come");
            cli::globalTracer.store(nullptr);
        }
        state.ResumeTiming();
    }
}

// manySecrets secrets given to the tracer one by one, a trace line written
// after each (range 1), against the lines alone (range 0).
void BM_SecretsOneByOne(benchmark::State& state) {
    const bool hidden = state.range(0) != 0;
    std::vector<std::string> secrets;
    for (int n = 0; n < manySecrets; ++n) secrets.push_back(manySecret(n));
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto tracer = std::make_unique<cli::Tracer>();
            cli::globalTracer.store(tracer.get());
            tracer->openLogFile();
            state.ResumeTiming();
            for (int n = 0; n < manySecrets; ++n) {
                if (hidden) cli::hideSecretInTrace(secrets[static_cast<std::size_t>(n)]);
                cli::traceWrite(cli::traceLevelDebug, __FILE__, __LINE__,
                                "Took the session's cookie number " + std::to_string(n));
            }
            state.PauseTiming();
            cli::globalTracer.store(nullptr);
        }
        state.ResumeTiming();
    }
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

// HiddenTexts::mask alone over 5 MiB of one letter, with ten secrets that
// repeat it against none (a copy).
void BM_MaskLetters(benchmark::State& state) {
    cli::HiddenTexts hidden;
    const std::vector<std::string> secrets = makeRepeatingSecrets();
    for (int i = 0; i < state.range(0); ++i) hidden.addSecret(secrets[static_cast<std::size_t>(i)]);
    const std::string text(replyBytes, repeatedLetter);
    for (auto _ : state) {
        std::string shown = hidden.mask(text, true);
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

double fastestOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_TracedReply)->Arg(0)->Arg(secretCount)->ComputeStatistics("min", fastestOf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskAlone)->Arg(0)->Arg(secretCount)->ComputeStatistics("min", fastestOf)->Unit(benchmark::kMillisecond);
// A mask whose cost grows with how often the secrets repeat a letter, or
// with how many there are, takes seconds to minutes an iteration there: one
// repetition of those cases, against several of the cheap ones beside them.
BENCHMARK(BM_TracedLetters)->Arg(0)->ComputeStatistics("min", fastestOf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TracedLetters)->Arg(secretCount)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskLetters)->Arg(0)->ComputeStatistics("min", fastestOf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskLetters)->Arg(secretCount)->Repetitions(1)->Unit(benchmark::kMillisecond);
// One iteration a repetition: each makes what it times against first, outside the timing.
BENCHMARK(BM_ManyCookies)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", fastestOf)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyCookies)->Arg(1)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretsOneByOne)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", fastestOf)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretsOneByOne)->Arg(1)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// Keeps the fastest processor time of every benchmark and prints the ratios.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) continue;
            // Named without the iterations and repetitions some cases set.
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            const double time = run.GetAdjustedCPUTime();
            if (!times.count(name) || time < times[name]) times[name] = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The server's control request that makes it answer each case's path.
std::string overrideControl() {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    const auto answer = [&writer](const char* path, const std::string& body, const std::string& cookies) {
        writer.Key(path);
        writer.StartObject();
        writer.Key("status");
        writer.Int(200);
        writer.Key("body");
        writer.String(body.c_str(), static_cast<rapidjson::SizeType>(body.size()));
        if (!cookies.empty()) {
            writer.Key("headers");
            writer.StartArray();
            writer.StartArray();
            writer.String("Set-Cookie");
            writer.String(cookies.c_str(), static_cast<rapidjson::SizeType>(cookies.size()));
            writer.EndArray();
            writer.EndArray();
        }
        writer.EndObject();
    };
    writer.StartObject();
    writer.Key("override");
    writer.StartObject();
    answer(listingPath, replyText, "");
    answer(letterPath, letterText, "");
    answer(cookiesPath, smallReply, manyCookies());
    answer(noCookiesPath, smallReply, "");
    writer.EndObject();
    writer.EndObject();
    return text.GetString();
}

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
        letterText = "[\"" + std::string(replyBytes, repeatedLetter) + "\"]";
        if (!started.control(overrideControl())) {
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
            // What the case `name` + `with` costs against the same without
            // secrets (`name` + "/0"): the ratio, or with `more` the time more.
            const auto against = [&](const std::string& what, const std::string& name, const std::string& with,
                                     bool more) {
                const double without = fastest(name + "/0"), timed = fastest(name + with);
                if (without <= 0 || timed <= 0) return;
                std::printf("%s: %.3f ms, without them %.3f ms: ", what.c_str(), timed, without);
                if (more) {
                    std::printf("%.3f ms more\n", timed - without);
                } else {
                    std::printf("%.3fx\n", timed / without);
                }
            };
            const std::string repeating = std::to_string(secretCount) + " secrets that repeat it";
            against("a traced reply of " + std::to_string(letterText.size()) + " bytes of one letter with " + repeating,
                    "BM_TracedLetters", ten, false);
            against("the mask alone over " + std::to_string(replyBytes) + " bytes of one letter with " + repeating,
                    "BM_MaskLetters", ten, false);
            against("a reply with " + std::to_string(manySecrets) + " cookies (wanted: at most 200 ms more)",
                    "BM_ManyCookies", "/1", true);
            against(std::to_string(manySecrets) + " secrets given one by one, a trace line after each",
                    "BM_SecretsOneByOne", "/1", true);
            client = nullptr;
            status = 0;
        }
        server = nullptr;
    }
    curl_global_cleanup();
    return status;
}
