// The request object against the bundled test server: statuses and their
// exceptions, the cookie and token of a session, bodies on the wire, the
// refused PATCH, handlers that stop a transfer, downloads and the logout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/http/httpTestSupport.h"
#include "e2e/testServer.h"
#include "exceptions.h"
#include "httpRequestBody.h"
#include "httpRequestImpl.h"
#include "utilsTracing.h"

namespace cli {
namespace {

using test::ServerRequest;

// Collects the body, the status and the headers of one request.
class Collector : public HttpRequestCompleteHandlerBase,
                  public HttpResponseDataHandlerBase,
                  public HttpResponseHeaderHandlerBase {
public:
    bool onRequestComplete(std::int32_t s) override {
        status = s;
        return accept;
    }
    bool onResponseData(const char* bytes, std::size_t count) override {
        if (refuseAfter >= 0 && static_cast<long>(body.size()) >= refuseAfter) return false;
        body.append(bytes, count);
        return true;
    }
    void onResponseHeader(const char* nb, const char* ne, const char* vb, const char* ve) override {
        headers.emplace_back(std::string(nb, ne), std::string(vb, ve));
    }
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (equalsNoCase(h.first, name.c_str())) return h.second;
        }
        return std::string();
    }

    bool accept = false;
    long refuseAfter = -1;
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class RequestServer : public test::HttpFixture {
protected:
    void SetUp() override {
        test::HttpFixture::SetUp();
        server_.reset(new test::TestServer(root_, test::randomText("pw-")));
        ASSERT_GT(server_->port(), 0);
    }
    void TearDown() override {
        test::HttpFixture::TearDown();
        server_.reset();
    }
    HttpRequest& login() {
        return makeRequest({"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p",
                            server_->password()});
    }

    // One record of libcurl's trace: its kind and its bytes.
    struct TraceRecord {
        curl_infotype type;
        std::string bytes;
    };
    // The trace of one transfer's `records` with the texts `hidden` hidden.
    // Each request goes out after libcurl's pre-request call, and each
    // header line it reads goes to the header callback too.
    std::string traceOf(const std::vector<std::string>& hidden, const std::vector<TraceRecord>& records) {
        HttpRequest::Impl& impl = login().impl();
        {
            Tracer tracer;
            globalTracer.store(&tracer);
            tracer.openLogFile();
            impl.traceSecrets_ = hidden;
            for (const TraceRecord& record : records) {
                if (record.type == CURLINFO_HEADER_OUT)
                    HttpRequest::Impl::curlPrerequest(&impl, nullptr, nullptr, 0, 0);
                if (record.type == CURLINFO_HEADER_IN) impl.onHeaderLine(record.bytes.data(), record.bytes.size());
                impl.trace(record.type, record.bytes.data(), record.bytes.size());
            }
            impl.traceLeftOut();
            impl.traceSecrets_.clear();
            globalTracer.store(nullptr);
        }
        const std::string trace = test::readFile(settings_ + "/halvcmd.log");
        std::remove((settings_ + "/halvcmd.log").c_str());
        return trace;
    }
    // The one-line texts of the trace's records titled `title`, joined.
    static std::string tracedBody(const std::string& trace, const std::string& title) {
        std::string shown;
        for (std::size_t at = trace.find(title); at != std::string::npos; at = trace.find(title, at)) {
            at += title.size();
            shown += trace.substr(at, trace.find('\n', at) - at);
        }
        return shown;
    }

    std::unique_ptr<test::TestServer> server_;
};

TEST_F(RequestServer, StatusesBecomeTheirExceptions) {
    HttpRequest& request = login();
    Collector first;
    request.get("/api/rest/volume/1", {}, first);
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("\"vol01\""), std::string::npos);
    ASSERT_EQ(request.impl().cookies().count("auth_cookie"), 1u);

    struct Case {
        const char* path;
        const char* type;
    };
    auto expectThrows = [&](const std::string& path, auto probe) {
        Collector c;
        try {
            request.get(path, {}, c);
            ADD_FAILURE() << path << " did not throw";
        } catch (const std::exception& e) {
            probe(e);
        }
    };
    // With the session cookie held, a 401 means the session ended.
    expectThrows("/api/rest/fail/401", [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const Http401SessionExpiredException*>(&e), nullptr) << e.what();
    });
    expectThrows("/api/rest/fail/403", [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const Http403Exception*>(&e), nullptr) << e.what();
    });
    expectThrows("/api/rest/nothing", [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const Http404Exception*>(&e), nullptr) << e.what();
    });
    expectThrows("/api/rest/fail/500", [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const Http500Exception*>(&e), nullptr) << e.what();
    });
    expectThrows("/api/rest/fail/503", [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const Http503Exception*>(&e), nullptr) << e.what();
    });
    // Any other status is the server's failure named by its status: a 304
    // that the handler does not take is no success either.
    for (const int status : {304, 400, 409, 418, 422, 429, 431, 502}) {
        expectThrows("/api/rest/fail/" + std::to_string(status), [status](const std::exception& e) {
            EXPECT_NE(dynamic_cast<const HttpStatusException*>(&e), nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "Request has failed on remote server.\nCause: the server answered with "
                      "HTTP status " +
                          std::to_string(status) + ".");
        });
    }
    // A handler that takes the status suppresses the mapping.
    Collector accepting;
    accepting.accept = true;
    request.get("/api/rest/fail/503", {}, accepting);
    EXPECT_EQ(accepting.status, 503);
    EXPECT_NE(accepting.body.find("\"message_l10n\""), std::string::npos);

    // A handler that refuses the body ends the transfer with libcurl's write
    // error, a client error that names the cause, and the object is usable
    // afterwards.
    Collector refusing;
    refusing.refuseAfter = 0;
    try {
        request.get("/api/rest/volume", {}, refusing);
        ADD_FAILURE() << "no exception";
    } catch (const TransferFailedException& e) {
        EXPECT_NE(std::string(e.what()).find("the reply could not be stored"), std::string::npos) << e.what();
    }
    Collector after;
    request.get("/api/rest/volume/2", {}, after);
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(refusing.headers.size() > 0);
    EXPECT_TRUE(after.headers.size() > 0);
}

TEST_F(RequestServer, WithoutASessionA401IsARefusedLoginAndNoLogoutIsSent) {
    ASSERT_TRUE(server_->control("{\"issue_session\": false}"));
    {
        HttpRequest& request = login();
        Collector c;
        EXPECT_THROW(request.get("/api/rest/fail/401", {}, c), Http401Exception);
        EXPECT_TRUE(request.impl().cookies().empty());
        request_.reset();
    }
    EXPECT_TRUE(server_->requestsTo("/api/rest/logout").empty());
    // Every request carried the Basic credentials.
    for (const ServerRequest& r : server_->requests()) EXPECT_TRUE(r.has("authorization"));
}

TEST_F(RequestServer, LogoutAtTheEndOfASession) {
    HttpRequest& request = login();
    Collector c;
    request.get("/api/rest/volume/1", {}, c);
    const std::string token = request.impl().sessionToken();
    EXPECT_EQ(token.size(), 32u);
    request_.reset();
    const std::vector<ServerRequest> logout = server_->requestsTo("/api/rest/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].method, "POST");
    EXPECT_EQ(logout[0].header("varn-kelo-token"), token);
    EXPECT_EQ(logout[0].header("cookie").rfind("auth_cookie=", 0), 0u);
    EXPECT_EQ(logout[0].body, "");

    // A logout that fails is traced, never thrown.
    HttpRequest& again = login();
    again.get("/api/rest/volume/1", {}, c);
    server_.reset();
    EXPECT_NO_THROW(request_.reset());
}

TEST_F(RequestServer, JsonBodiesMethodsAndContentType) {
    HttpRequest& request = login();
    auto body = std::make_shared<HttpJsonBodyProvider>();
    WipingValue value(rapidjson::kObjectType);
    value.AddMember("name", WipingValue("new", body->allocator()), body->allocator());
    body->setJson(value);
    HttpHeaders headers;
    HttpJsonBodyProvider::addContentTypeHeader(headers);
    Collector created;
    request.send("/api/rest/volume", headers, body, created, nullptr);
    EXPECT_EQ(created.status, 201);

    Collector job;
    request.send("/api/rest/volume/1?is_async=true", headers, body, job, "PATCH");
    EXPECT_EQ(job.status, 202);
    EXPECT_EQ(job.body, "{\"id\": \"job-1\"}");

    // PATCH with nothing to change is refused before anything is sent.
    server_->clearLog();
    for (const char* text : {"", "{}"}) {
        auto empty = std::make_shared<HttpJsonBodyProvider>();
        if (*text != '\0') {
            WipingValue object(rapidjson::kObjectType);
            empty->setJson(object);
        }
        Collector c;
        try {
            request.send("/api/rest/volume/1", headers, empty, c, "PATCH");
            ADD_FAILURE() << "sent";
        } catch (const SyntaxException& e) {
            EXPECT_STREQ(e.what(), "Action \"set\" requires at least one parameter.");
        }
    }
    EXPECT_TRUE(server_->requests().empty());

    // DELETE without a body, and a caller header in the wrong case: the
    // default Content-Type is added.
    Collector deleted;
    request.send("/api/rest/volume/3", {{"content-type", "text/plain"}}, nullptr, deleted, "DELETE");
    EXPECT_EQ(deleted.status, 204);
    const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/volume/3");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].header("content-type"), "text/plain, application/json");
}

// A part that shrinks the file of the part after it once sending has begun.
class Shrinker : public HttpFormDataSourceBase {
public:
    explicit Shrinker(std::string path) : path_(std::move(path)) {}
    bool hasError() override { return false; }
    bool isFile() override { return false; }
    std::int64_t size() override { return static_cast<std::int64_t>(header_.size()); }
    std::size_t read(char* buffer, std::size_t length) override {
        if (offset_ == 0 && ::truncate(path_.c_str(), 5) != 0) ADD_FAILURE() << "truncate";
        const std::size_t n = std::min(length, header_.size() - offset_);
        std::memcpy(buffer, header_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string path_;
    std::string header_ = "Content-Disposition: form-data; name=\"first\"\r\n\r\n";
    std::size_t offset_ = 0;
};

TEST_F(RequestServer, MultipartUploadAsTheServerParsesIt) {
    HttpRequest& request = login();
    const std::string path = root_ + "/report.bin";
    const std::string content = std::string("\x00\x01\x02--", 5) + std::string(200000, 'q');
    test::writeFile(path, content);

    auto form = std::make_shared<HttpFormData>();
    form->addPart(std::make_shared<HttpFormDataSourceFile>("file", path));
    form->addPart(std::make_shared<HttpFormDataSourceText>("note", "hello"));
    HttpHeaders headers;
    form->addContentTypeHeader(headers);
    Collector reply;
    request.send("/api/rest/upload", headers, form, reply, nullptr);
    ASSERT_EQ(reply.status, 200) << reply.body;
    rapidjson::Document parsed;
    parsed.Parse(reply.body.c_str());
    ASSERT_TRUE(parsed.IsObject()) << reply.body;
    EXPECT_EQ(parsed["defects"].Size(), 0u);
    ASSERT_EQ(parsed["parts"].Size(), 2u);
    EXPECT_STREQ(parsed["parts"][0]["name"].GetString(), "file");
    EXPECT_STREQ(parsed["parts"][0]["filename"].GetString(), "report.bin");
    EXPECT_STREQ(parsed["parts"][0]["content_type"].GetString(), "application/octet-stream");
    EXPECT_EQ(test::base64Decode(parsed["parts"][0]["content_b64"].GetString()), content);
    EXPECT_STREQ(parsed["parts"][1]["name"].GetString(), "note");
    EXPECT_EQ(test::base64Decode(parsed["parts"][1]["content_b64"].GetString()), "hello");
}

// A change goes out once, over a new connection of its own: a multipart
// upload whose connection ends before any byte of its reply fails naming it
// and is not sent again, and the object goes on (the same upload then
// done). A 307 sends the change on over another new connection, and a
// failure there names where it went; the GET a 303 leads to goes over a
// new connection, the 303's being closed with its body unread. The object
// holds one connection at a time: the one it kept is closed before a
// change's own is made.
TEST_F(RequestServer, AChangeGoesOutOnceOverANewConnection) {
    HttpRequest& request = login();
    Collector first;
    request.get("/api/rest/volume/1", {}, first);
    ASSERT_EQ(first.status, 200);
    const int getPort = server_->requests().back().peerPort;
    const std::string path = root_ + "/report.bin";
    test::writeFile(path, std::string(100000, 'q'));
    const auto upload = [&](Collector& reply) {
        auto form = std::make_shared<HttpFormData>();
        form->addPart(std::make_shared<HttpFormDataSourceFile>("file", path));
        HttpHeaders headers;
        form->addContentTypeHeader(headers);
        request.send("/api/rest/upload", headers, form, reply, nullptr);
    };
    const std::string notSentAgain = ": the server may have carried it out; it was not sent again.";
    const auto failsNaming = [&](const std::function<void()>& send, const std::string& sent) {
        try {
            send();
            ADD_FAILURE() << "done";
        } catch (const TransferFailedException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The transfer with the storage server failed.\nCause: the server closed "
                      "the connection after the request (" +
                          sent + ") went out, before any reply came" + notSentAgain);
        }
    };

    ASSERT_TRUE(server_->control(R"({"drop": {"/api/rest/upload": 1}})"));
    server_->clearLog();
    Collector dropped;
    failsNaming([&] { upload(dropped); }, "POST /api/rest/upload");
    std::vector<ServerRequest> sent = server_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/rest/upload");
    EXPECT_NE(sent[0].peerPort, getPort);
    Collector done;
    upload(done);
    EXPECT_EQ(done.status, 200) << done.body;
    ASSERT_EQ(server_->requestsTo("/api/rest/upload").size(), 2u);
    const int uploadPort = server_->requestsTo("/api/rest/upload")[1].peerPort;
    EXPECT_NE(uploadPort, getPort);

    // A 307 to a create whose connection ends.
    auto body = std::make_shared<HttpJsonBodyProvider>();
    WipingValue value(rapidjson::kObjectType);
    value.AddMember("name", WipingValue("moved", body->allocator()), body->allocator());
    body->setJson(value);
    ASSERT_TRUE(server_->control(test::redirectControl("/api/rest/moved", 307, "/api/rest/volume")));
    ASSERT_TRUE(server_->control(R"({"drop": {"/api/rest/volume": 1}})"));
    server_->clearLog();
    Collector redirected;
    failsNaming([&] { request.send("/api/rest/moved", {}, body, redirected, nullptr); }, "POST /api/rest/volume");
    sent = server_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /api/rest/moved");
    EXPECT_EQ(sent[1].method + " " + sent[1].path, "POST /api/rest/volume");
    const std::set<int> ports{getPort, sent[0].peerPort, sent[1].peerPort};
    EXPECT_EQ(ports.size(), 3u);

    // A 303: the GET it leads to takes a connection made after the 303's.
    ASSERT_TRUE(server_->control(test::redirectControl("/api/rest/moved", 303, "/api/rest/volume/1")));
    server_->clearLog();
    Collector seeOther;
    request.send("/api/rest/moved", {}, body, seeOther, nullptr);
    EXPECT_EQ(seeOther.status, 200);
    sent = server_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method + " " + sent[1].path, "GET /api/rest/volume/1");
    EXPECT_EQ(ports.count(sent[0].peerPort) + (sent[0].peerPort == uploadPort ? 1 : 0), 0u);
    EXPECT_EQ(ports.count(sent[1].peerPort), 0u);
    EXPECT_NE(sent[1].peerPort, sent[0].peerPort);
    for (const ServerRequest& each : sent) EXPECT_EQ(each.openConnections, 1) << each.sentAs();
}

TEST_F(RequestServer, AFileThatShrinksWhileSentEndsTheTransferWithAnError) {
    HttpRequest& request = login();
    const std::string path = root_ + "/big.bin";
    test::writeFile(path, std::string(300000, 'w'));
    auto form = std::make_shared<HttpFormData>();
    form->addPart(std::make_shared<Shrinker>(path));
    form->addPart(std::make_shared<HttpFormDataSourceFile>("file", path));
    HttpHeaders headers;
    form->addContentTypeHeader(headers);
    Collector reply;
    EXPECT_THROW(request.send("/api/rest/upload", headers, form, reply, nullptr), FileReadException);
    // The object goes on working.
    Collector next;
    request.get("/api/rest/volume/1", {}, next);
    EXPECT_EQ(next.status, 200);
}

TEST_F(RequestServer, DownloadDeliversBodyAndHeaders) {
    HttpRequest& request = login();
    Collector file;
    request.download("/api/rest/file/log%20bundle.tgz/download", {}, file);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"log bundle.tgz\"");
    EXPECT_EQ(file.body.size(), 2700u);  // 100 lines of "contents of log bundle.tgz"
}

TEST_F(RequestServer, ServiceModeAddsTheVisibilityHeader) {
    makeRequest(
        {"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p", server_->password()},
        true);
    Collector c;
    request_->get("/api/rest/openapidev.json", {}, c);
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(server_->requests().at(0).header("varn-visibility"), "Internal");
}

// libcurl's memory as its callbacks see it: the copies of the session token's
// and the passcode's header lines (made by strdup when a line joins a header
// list) are watched, and each is checked when libcurl frees it. Installed
// before any other start of libcurl in the process, so that its callbacks are
// these.
class CurlSecretHeaderCopies {
public:
    CurlSecretHeaderCopies() {
        active_ = this;
        installed_ =
            curl_global_init_mem(CURL_GLOBAL_ALL, allocate, release, reallocate, duplicate, allocateZeroed) == CURLE_OK;
    }
    ~CurlSecretHeaderCopies() {
        if (installed_) curl_global_cleanup();
        active_ = nullptr;
    }
    CurlSecretHeaderCopies(const CurlSecretHeaderCopies&) = delete;
    CurlSecretHeaderCopies& operator=(const CurlSecretHeaderCopies&) = delete;

    bool installed() const { return installed_; }
    // Copies of a secret header line made, and those freed still holding a byte of the line.
    std::size_t copies() const { return copies_; }
    std::size_t freedUnwiped() const { return freedUnwiped_; }
    std::size_t stillHeld() const { return watched_.size(); }

private:
    // Each block starts with its size, so that a freed one can be read whole.
    static constexpr std::size_t kHead = 16;
    static void* allocate(std::size_t n) {
        auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
        if (p == nullptr) return nullptr;
        std::memcpy(p, &n, sizeof n);
        return p + kHead;
    }
    static void release(void* block) {
        if (block == nullptr) return;
        auto* p = static_cast<unsigned char*>(block) - kHead;
        if (active_ != nullptr) active_->freed(block, p);
        std::free(p);
    }
    static void* reallocate(void* block, std::size_t n) {
        if (block == nullptr) return allocate(n);
        auto* p = static_cast<unsigned char*>(std::realloc(static_cast<unsigned char*>(block) - kHead, n + kHead));
        if (p == nullptr) return nullptr;
        std::memcpy(p, &n, sizeof n);
        return p + kHead;
    }
    static void* allocateZeroed(std::size_t count, std::size_t size) {
        void* block = allocate(count * size);
        if (block != nullptr) std::memset(block, 0, count * size);
        return block;
    }
    static char* duplicate(const char* text) {
        const std::size_t n = std::strlen(text) + 1;
        char* copy = static_cast<char*>(allocate(n));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, text, n);
        if (active_ != nullptr) active_->duplicated(copy);
        return copy;
    }

    void duplicated(char* copy) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const char* name : {"VARN-KELO-TOKEN:", "X-VARN-MFA-FACTOR-TOKEN:"}) {
            if (strncasecmp(copy, name, std::strlen(name)) == 0) {
                watched_.insert(copy);
                ++copies_;
            }
        }
    }
    void freed(void* block, const unsigned char* start) {
        std::lock_guard<std::mutex> hold(lock_);
        if (watched_.erase(block) == 0) return;
        std::size_t n = 0;
        std::memcpy(&n, start, sizeof n);
        const auto* bytes = static_cast<const unsigned char*>(block);
        if (std::any_of(bytes, bytes + n, [](unsigned char b) { return b != 0; })) ++freedUnwiped_;
    }

    static CurlSecretHeaderCopies* active_;
    bool installed_ = false;
    std::mutex lock_;
    std::set<void*> watched_;
    std::size_t copies_ = 0;
    std::size_t freedUnwiped_ = 0;
};
CurlSecretHeaderCopies* CurlSecretHeaderCopies::active_ = nullptr;

// The lines of the session token and of the passcode go to libcurl's header
// list as copies of its own; each copy is wiped before libcurl frees it, when
// the next request builds its list and when the request object ends.
TEST_F(RequestServer, HeaderLinesOfTokenAndPasscodeAreWipedBeforeLibcurlFreesThem) {
    CurlSecretHeaderCopies watch;
    ASSERT_TRUE(watch.installed());
    makeRequest({"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p",
                 server_->password(), "-t", "123456"});
    for (int i = 0; i < 3; ++i) {
        Collector c;
        request_->get("/api/rest/volume/1", {}, c);
        EXPECT_EQ(c.status, 200);
    }
    ASSERT_FALSE(request_->impl().sessionToken().empty());
    request_.reset();  // the logout's list too
    // Each request's list held the passcode's line, each after the first the token's.
    EXPECT_GE(watch.copies(), 3u + 2u);
    EXPECT_EQ(watch.stillHeld(), 0u);
    EXPECT_EQ(watch.freedUnwiped(), 0u);
    // The passcode went out with every request, the token with every one after the first.
    ASSERT_GE(server_->requests().size(), 3u);
    EXPECT_EQ(server_->requests()[0].header("x-varn-mfa-factor-token"), "123456");
    EXPECT_TRUE(server_->requests()[1].has("varn-kelo-token"));
}

TEST_F(RequestServer, WithAClientKeystoreNoUserIsAskedAndNoCredentialSent) {
    // a keystore the TLS backend loads when libcurl starts (the empty password)
    const std::string keystore = root_ + "/client.p12";
    const std::string make =
        "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=client "
        "-days 2 -keyout '" +
        root_ + "/client.key' -out '" + root_ +
        "/client.crt' 2>/dev/null && "
        "openssl pkcs12 -export -inkey '" +
        root_ + "/client.key' -in '" + root_ + "/client.crt' -passout pass: -out '" + keystore + "' 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    makeRequest({"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12", keystore});
    Collector c;
    c.accept = true;
    request_->get("/api/rest/volume/1", {}, c);
    EXPECT_EQ(c.status, 401);
    EXPECT_EQ(output_.output, "");  // no prompt
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_FALSE(server_->requests()[0].has("authorization"));
}

TEST_F(RequestServer, TraceHidesSensitiveBodiesAndHiddenReplies) {
    {
        Tracer tracer;
        globalTracer.store(&tracer);
        tracer.openLogFile();
        HttpRequest& request = login();
        auto body = std::make_shared<HttpJsonBodyProvider>();
        WipingValue value(rapidjson::kObjectType);
        value.AddMember("name", WipingValue("secret-volume-name", body->allocator()), body->allocator());
        body->setJson(value);
        body->sensitive = true;
        HttpHeaders headers;
        HttpJsonBodyProvider::addContentTypeHeader(headers);
        Collector created;
        request.send("/api/rest/volume", headers, body, created, nullptr);
        EXPECT_EQ(created.status, 201);
        // Bit 16: the reply is traced as its size only.
        Collector hidden;
        request.get("/api/rest/volume/1", {}, hidden, traceHideDataIn);
        Collector shown;
        request.get("/api/rest/volume/2", {}, shown, 0);
        request_.reset();
        globalTracer.store(nullptr);
    }
    const std::string trace = test::readFile(settings_ + "/halvcmd.log");
    ASSERT_FALSE(trace.empty());
    EXPECT_NE(trace.find("[CURL] Data out (29 bytes)"), std::string::npos) << trace;
    // (The server's reply echoes the name; only the request must not show it.)
    EXPECT_EQ(trace.find("Request data:\n{\"name\":\"secret-volume-name"), std::string::npos);
    EXPECT_EQ(trace.find("Request data:"), std::string::npos);
    EXPECT_EQ(trace.find("\"vol01\""), std::string::npos);
    EXPECT_NE(trace.find("[CURL] Data in ("), std::string::npos);
    EXPECT_NE(trace.find("\"vol02\""), std::string::npos);
    EXPECT_EQ(trace.find(server_->password()), std::string::npos);
    EXPECT_NE(trace.find("Authorization: nah ah!"), std::string::npos);
}

// The trace keeps the first part of each reply's body and counts the rest
// in one line after the transfer (counted in bytes: the body is made of a
// character nothing else in the trace holds).
TEST_F(RequestServer, TheTraceKeepsTheFirstPartOfEachReplyAndCountsTheRest) {
    const std::size_t limit = HttpRequest::Impl::traceBodyLimit;
    struct Case {
        const char* name;
        std::size_t size;  // of the reply's body
        std::size_t kept;
    };
    const Case cases[] = {
        {"an error reply", 1000, 1000},
        {"at the bound", limit, limit},
        {"one byte past it", limit + 1, limit},
        {"a listing page", 500 * 1024, limit},
    };
    HttpRequest& request = login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->control("{\"override\": {\"/api/rest/volume/1\": {\"body\": \"" +
                                     std::string(c.size, '~') + "\"}}}"));
        {
            Tracer tracer;
            globalTracer.store(&tracer);
            tracer.openLogFile();
            Collector reply;
            request.get("/api/rest/volume/1", {}, reply);
            EXPECT_EQ(reply.body.size(), c.size);
            globalTracer.store(nullptr);
        }
        const std::string trace = test::readFile(settings_ + "/halvcmd.log");
        EXPECT_EQ(static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '~')), c.kept);
        const std::string leftOut =
            "[CURL] Response data: " + std::to_string(c.size - c.kept) + " more bytes, not traced";
        EXPECT_EQ(trace.find(leftOut) != std::string::npos, c.size != c.kept) << trace.substr(trace.size() - 2000);
        EXPECT_EQ(trace.find("more bytes, not traced") != std::string::npos, c.size != c.kept);
    }
}

// A piece of a body is masked whole before the bound cuts it: a secret
// where the cut falls is hidden, not shown in part. Pieces past the bound
// are counted, not traced, and the next transfer starts its count anew.
TEST_F(RequestServer, TheTraceCutsABodyAfterMaskingIt) {
    const std::size_t limit = HttpRequest::Impl::traceBodyLimit;
    const std::string secret = "SECRET-0123456789abcdef";
    {
        Tracer tracer;
        globalTracer.store(&tracer);
        tracer.openLogFile();
        HttpRequest::Impl& impl = login().impl();
        impl.traceSecrets_.push_back(secret);
        const std::string first = std::string(limit - 7, '~') + secret + std::string(100, '~');
        impl.trace(CURLINFO_DATA_IN, first.data(), first.size());
        const std::string more(5000, '~');
        impl.trace(CURLINFO_DATA_IN, more.data(), more.size());
        impl.traceLeftOut();
        impl.trace(CURLINFO_DATA_OUT, more.data(), more.size());
        impl.traceLeftOut();
        globalTracer.store(nullptr);
    }
    const std::string trace = test::readFile(settings_ + "/halvcmd.log");
    EXPECT_EQ(trace.find("SECRET"), std::string::npos);
    EXPECT_NE(trace.find(std::string(limit - 7, '~') + "nah ah!\n"), std::string::npos);
    EXPECT_EQ(static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '~')), limit - 7 + 5000);
    EXPECT_NE(trace.find("[CURL] Response data: " + std::to_string(secret.size() - 7 + 100 + 5000) + " more bytes"),
              std::string::npos);
    EXPECT_EQ(trace.find("[CURL] Request data: "), std::string::npos);
}

// A hidden text that libcurl hands over in two pieces (a body sent or
// received in parts) is masked as well: the end of a piece that may start
// one waits for the next piece, or for the end of the transfer. Nothing else
// is held back or lost.
TEST_F(RequestServer, TheTraceMasksASecretSpanningTwoPieces) {
    const std::string secret = "SECRET-0123456789abcdef";
    struct Case {
        const char* name;
        std::vector<std::string> hidden;
        std::vector<std::string> pieces;  // one transfer's body, in the order libcurl hands it over
        std::string shown;                // the body's text in the trace, pieces joined
    };
    std::vector<Case> cases;
    for (std::size_t at = 1; at < secret.size(); at += 5) {
        cases.push_back(
            {"split inside", {secret}, {"ab" + secret.substr(0, at), secret.substr(at) + "cd"}, "abnah ah!cd"});
    }
    cases.push_back(
        {"split over three", {secret}, {"a" + secret.substr(0, 3), secret.substr(3, 4), secret.substr(7)}, "anah ah!"});
    cases.push_back({"ends the transfer", {secret}, {"~~" + secret}, "~~nah ah!"});
    cases.push_back({"a start that is not one", {secret}, {"~~SECRET-01", "xyz"}, "~~SECRET-01xyz"});
    cases.push_back({"a start at the end only", {secret}, {"~~SECRET-01"}, "~~SECRET-01"});
    // the end "W" may start the second text; the first one crossing into it is held whole, and both are
    // hidden together
    cases.push_back({"one crossing into another's start", {"XYZW", "WQ"}, {"aaXYZW", "Qbb"}, "aanah ah!bb"});
    cases.push_back({"nothing hidden", {}, {"plain ", "text"}, "plain text"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (curl_infotype type : {CURLINFO_DATA_OUT, CURLINFO_DATA_IN}) {
            std::vector<TraceRecord> records;
            for (const std::string& received : c.pieces) records.push_back({type, received});
            const std::string trace = traceOf(c.hidden, records);
            EXPECT_EQ(
                tracedBody(trace, type == CURLINFO_DATA_OUT ? "[CURL] Request data:\n" : "[CURL] Response data:\n"),
                c.shown);
        }
    }
}

// Hidden texts that overlap one another are one mark while pieces come,
// shown as soon as the run begins: a reply that repeats a hidden text without
// end is one mark up to the body's bound, past which its bytes are counted.
TEST_F(RequestServer, TheTraceShowsARunOfHiddenTextsAsOneMark) {
    const std::size_t limit = HttpRequest::Impl::traceBodyLimit;
    // `body` handed over in pieces of `piece` bytes.
    const auto inPieces = [](const std::string& body, std::size_t piece) {
        std::vector<TraceRecord> records;
        for (std::size_t at = 0; at < body.size(); at += piece)
            records.push_back({CURLINFO_DATA_IN, body.substr(at, piece)});
        return records;
    };
    std::string run;
    while (run.size() < 3000) run += "ab";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        SCOPED_TRACE(piece);
        const std::string trace = traceOf({"abab"}, inPieces("head " + run + " tail", piece));
        EXPECT_EQ(tracedBody(trace, "[CURL] Response data:\n"), "head nah ah! tail");
    }
    std::string endless;
    while (endless.size() < 4 * limit) endless += "ab";
    const std::string trace = traceOf({"abab"}, inPieces("head " + endless + " tail", 64));
    EXPECT_EQ(tracedBody(trace, "[CURL] Response data:\n"), "head nah ah!");
    // What the bound leaves out: the run's bytes past it, held or read.
    EXPECT_NE(trace.find("[CURL] Response data: " + std::to_string(endless.size() + 5 + 5 - limit) +
                         " more bytes, not traced"),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("abab"), std::string::npos);
}

// A request body that libcurl sends in chunks (its header block names the
// chunked coding) is traced as the body decodes, so that a hidden text that
// libcurl's chunk framing cuts is masked too.
TEST_F(RequestServer, TheTraceTakesTheChunkFramingOffARequest) {
    const std::string secret = "SECRET-0123456789";
    const std::string framed = "5\r\nab" + secret.substr(0, 3) + "\r\n10\r\n" + secret.substr(3) + "cd\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::vector<std::string> sent;
        std::string shown;
    };
    const std::string post = "POST /api/rest/x HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", {framed}, "abnah ah!cd"},
        {"sent in pieces",
         post + "transfer-encoding:Chunked\r\n\r\n",
         {framed.substr(0, 9), framed.substr(9, 14), framed.substr(23)},
         "abnah ah!cd"},
        {"the first field counts",
         post + "Transfer-Encoding: gzip, chunked\r\nTransfer-Encoding: x\r\n\r\n",
         {framed},
         "abnah ah!cd"},
        {"not chunked", post + "Content-Length: 5\r\n\r\n", {"3;abc"}, "3;abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TraceRecord> records{{CURLINFO_HEADER_OUT, c.headers}};
        for (const std::string& piece : c.sent) records.push_back({CURLINFO_DATA_OUT, piece});
        const std::string trace = traceOf({secret}, records);
        EXPECT_EQ(tracedBody(trace, "[CURL] Request data:\n"), c.shown) << trace;
        EXPECT_EQ(trace.find("SECRET"), std::string::npos);
    }
}

// Every hidden text and the user information of URLs are found on the text
// as libcurl gives it, and masked together: neither masking leaves a piece
// of another's text, in a line of libcurl's or in a body.
TEST_F(RequestServer, TheTraceMasksHiddenTextsOnTheTextAsItStands) {
    const std::string trace =
        traceOf({"ab@cdSecret99", "Alpha", "AlphaBetaZ", "Gamma12", "12Delta"},
                {{CURLINFO_TEXT, "Issue another request to this URL: 'http://u:ab@cdSecret99/x'\n"},
                 {CURLINFO_DATA_IN, "xAlphaBetaZy Gamma12Delta z"}});
    EXPECT_NE(trace.find("[CURL] Issue another request to this URL: 'http://nah ah!/x'\n"), std::string::npos) << trace;
    EXPECT_EQ(tracedBody(trace, "[CURL] Response data:\n"), "xnah ah!y nah ah! z");
    for (const char* piece : {"Secret99", "BetaZ", "Delta"}) EXPECT_EQ(trace.find(piece), std::string::npos) << piece;
}

// A reply that comes in chunks is traced as its body decodes: the framing
// (sizes, extensions, line ends, the trailer) is taken off wherever libcurl's
// reads cut it, so that a hidden text a chunk boundary cuts is masked too.
// Framing that breaks ends the trace of that body; a reply without chunks is
// traced as it came.
TEST_F(RequestServer, TheTraceTakesTheChunkFramingOffAReply) {
    const std::string secret = "SECRET-0123456789";
    const std::vector<std::string> chunked{"HTTP/1.1 400 Bad Request\r\n", "transfer-encoding:  Chunked \r\n", "\r\n"};
    const std::string framed = "5;name=value\r\nab" + secret.substr(0, 3) + "\r\n10\r\n" + secret.substr(3) +
                               "cd\r\n0\r\nX-Trailer: t\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::vector<std::string> reads;
        std::string shown;
        bool broken;  // the trace says where the framing breaks
    };
    // Any coding of any Transfer-Encoding line of the reply that carries the body frames it.
    const auto framedBy = [](const std::vector<std::string>& lines) {
        std::vector<std::string> headers{"HTTP/1.1 400 Bad Request\r\n"};
        for (const std::string& line : lines) headers.push_back(line + "\r\n");
        headers.push_back("\r\n");
        return headers;
    };
    std::vector<std::string> interim{"HTTP/1.1 100 Continue\r\n", "Transfer-Encoding: identity\r\n", "\r\n"};
    interim.insert(interim.end(), chunked.begin(), chunked.end());
    std::vector<Case> cases{
        {"whole", chunked, {framed}, "abnah ah!cd", false},
        {"chunked, identity", framedBy({"Transfer-Encoding: chunked, identity"}), {framed}, "abnah ah!cd", false},
        {"chunked and a comma", framedBy({"Transfer-Encoding: chunked,"}), {framed}, "abnah ah!cd", false},
        {"a second line",
         framedBy({"Transfer-Encoding: chunked", "Transfer-Encoding: identity"}),
         {framed},
         "abnah ah!cd",
         false},
        {"a later line that starts like a status line",
         framedBy({"Transfer-Encoding: chunked", "HTTP/1.1-Note: x"}),
         {framed},
         "abnah ah!cd",
         false},
        {"after an interim reply", interim, {framed}, "abnah ah!cd", false},
        {"not chunked", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, {"3;abc"}, "3;abc", false},
        {"an interim reply's framing",
         {"HTTP/1.1 102 Processing\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
         {"3;abc"},
         "3;abc",
         false},
        {"a broken line end", chunked, {"3\r\nabcXY2\r\nde"}, "abc", true},
        {"a size of too many digits", chunked, {"00000000000000001\r\na\r\n0\r\n\r\n"}, "", true},
        {"no size", chunked, {";x\r\na"}, "", true},
    };
    Case byByte{"a read per byte", chunked, {}, "abnah ah!cd", false};
    for (const char c : framed) byByte.reads.push_back(std::string(1, c));
    cases.push_back(byByte);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TraceRecord> records;
        for (const std::string& line : c.headers) records.push_back({CURLINFO_HEADER_IN, line});
        for (const std::string& received : c.reads) records.push_back({CURLINFO_DATA_IN, received});
        const std::string trace = traceOf({secret}, records);
        EXPECT_EQ(tracedBody(trace, "[CURL] Response data:\n"), c.shown);
        EXPECT_EQ(trace.find("the chunk framing breaks here") != std::string::npos, c.broken);
        EXPECT_EQ(trace.find(secret.substr(3)), std::string::npos);
    }
    // Each reply of a transfer (a redirect's first) has its own framing; a
    // trailer line that follows a body starts no reply.
    const std::string trace = traceOf({}, {{CURLINFO_HEADER_OUT, "GET /a HTTP/1.1\r\n\r\n"},
                                           {CURLINFO_HEADER_IN, "HTTP/1.1 302 Found\r\n"},
                                           {CURLINFO_HEADER_IN, "Transfer-Encoding: chunked\r\n"},
                                           {CURLINFO_HEADER_IN, "\r\n"},
                                           {CURLINFO_DATA_IN, "4\r\nmove\r\n0\r\nHTTP/1.1 200 OK\r\n\r\n"},
                                           {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n"},
                                           {CURLINFO_HEADER_OUT, "GET /b HTTP/1.1\r\n\r\n"},
                                           {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n"},
                                           {CURLINFO_HEADER_IN, "\r\n"},
                                           {CURLINFO_DATA_IN, "5;here"}});
    EXPECT_EQ(tracedBody(trace, "[CURL] Response data:\n"), "move5;here");
}

// A text part whose length is not known in advance.
class UnsizedText : public HttpFormDataSourceBase {
public:
    bool hasError() override { return false; }
    bool isFile() override { return false; }
    std::int64_t size() override { return -1; }
    std::size_t read(char* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, text_.size() - offset_);
        std::memcpy(buffer, text_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string text_ = "Content-Disposition: form-data; name=\"note\"\r\nContent-Type: text/plain\r\n\r\nstreamed";
    std::size_t offset_ = 0;
};

TEST_F(RequestServer, AFormOfUnknownSizeIsSentChunked) {
    HttpRequest& request = login();
    auto form = std::make_shared<HttpFormData>();
    form->addPart(std::make_shared<UnsizedText>());
    EXPECT_EQ(form->size(), -1);
    HttpHeaders headers;
    form->addContentTypeHeader(headers);
    Collector reply;
    request.send("/api/rest/upload", headers, form, reply, nullptr);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("\"name\": \"note\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(test::base64Encode("streamed")), std::string::npos) << reply.body;
    const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/upload");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("transfer-encoding"), "chunked");
    EXPECT_FALSE(sent[0].has("content-length"));
}

// The server's listing as the show command will use it: paging by Range and
// Content-Range, selection, order and the filter forms.
TEST_F(RequestServer, TestServerListingPagingAndFilters) {
    HttpRequest& request = login();
    Collector page;
    request.get("/api/rest/volume?select=id", {{"Range", "0-4"}}, page);
    EXPECT_EQ(page.status, 206);
    EXPECT_EQ(page.header("Content-Range"), "0-4/12");
    EXPECT_EQ(page.body, "[{\"id\": 1}, {\"id\": 2}, {\"id\": 3}, {\"id\": 4}, {\"id\": 5}]");

    Collector beyond;
    beyond.accept = true;
    request.get("/api/rest/volume", {{"Range", "20-29"}}, beyond);
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "*/12");

    struct Case {
        const char* query;
        const char* ids;
    };
    const Case cases[] = {
        {"select=id&order=size.desc&state=eq.Ready", "12,9,6,3"},
        {"select=id&or=(id.lt.3,name.eq.%22vol10%22)", "1,2,10"},
        {"select=id&and=(state.neq.Ready,id.gt.8)", "10,11"},
        {"select=id&state=not.in.(Ready,Error)", "2,5,8,11"},
        {"select=id&tags=cs.%7Bt1%7D&id=lte.4", "2,4"},
        {"select=id&name=like.vol1*", "10,11,12"},
        {"select=id&description=is.null", ""},
        {"select=id&or=(and(id.gt.9,state.eq.Error),id.eq.2)", "2,10"},
    };
    for (const Case& c : cases) {
        Collector listing;
        request.get(std::string("/api/rest/volume?") + c.query, {}, listing);
        EXPECT_EQ(listing.status, 200) << c.query;
        rapidjson::Document records;
        records.Parse(listing.body.c_str());
        ASSERT_TRUE(records.IsArray()) << listing.body;
        std::string ids;
        for (const rapidjson::Value& record : records.GetArray()) {
            if (!ids.empty()) ids += ",";
            ids += std::to_string(record["id"].GetInt());
        }
        EXPECT_EQ(ids, c.ids) << c.query;
    }
}

}  // namespace
}  // namespace cli
