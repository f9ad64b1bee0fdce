// The one HTTP client object of a run: every request to the storage system
// goes through it, one at a time.
//
// A request takes the path (with its query), the caller's headers as ordered
// (name, value) pairs and a handler object that implements any of the three
// handler interfaces below. Failures reach the caller as exceptions of the
// client's families (transfer failures, HTTP error statuses, refused logins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cli {

class CliPrintStream;
class HttpConnectionData;
class HttpBodyProviderBase;

namespace sec {
class CertificateStore;
}

// Request headers: (name, value) pairs in sending order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpHandlerBase {
public:
    virtual ~HttpHandlerBase() = default;
};

class HttpRequestCompleteHandlerBase : public virtual HttpHandlerBase {
public:
    // Called once after a completed transfer with the HTTP status. True: the
    // handler takes this status as it is (no exception for it).
    virtual bool onRequestComplete(std::int32_t status) = 0;
    // Whether `status`, which is no success, is what the request asked for
    // all the same (a 304 to a conditional request, a 416 past the end of a
    // listing): it is then no failure wherever a redirect led, its body is
    // not needed (no bound of an error reply's body fails it), and
    // onRequestComplete takes it.
    virtual bool takesStatus(std::int32_t /*status*/) const { return false; }
};

class HttpResponseDataHandlerBase : public virtual HttpHandlerBase {
public:
    // Body bytes as they arrive; false ends the transfer.
    virtual bool onResponseData(const char* bytes, std::size_t count) = 0;
};

class HttpResponseHeaderHandlerBase : public virtual HttpHandlerBase {
public:
    // One response header that holds a colon: the name before it, the trimmed
    // value after it; both ranges are valid during the call only.
    virtual void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                                  const char* valueEnd) = 0;
};

// Trace hide bits: a set bit traces that kind of traffic as a byte count only.
enum HttpTraceHideBits : std::uint32_t {
    traceHideHeaderOut = 1,
    traceHideDataOut = 2,
    traceHideSslDataOut = 4,
    traceHideHeaderIn = 8,
    traceHideDataIn = 16,
    traceHideSslDataIn = 32,
    traceHideText = 64,
};

class HttpRequest {
public:
    class Impl;

    // Connects nothing yet: prepares libcurl and the transfer handle. The
    // stream shows progress lines; the certificate store decides on server
    // certificates; the connection data gives destination and credentials.
    HttpRequest(CliPrintStream& progressStream, sec::CertificateStore& certificates, HttpConnectionData& connection,
                bool serviceMode);
    explicit HttpRequest(std::unique_ptr<Impl> impl);
    // Logs out when the server gave a session, then releases libcurl.
    ~HttpRequest();

    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // GET of `path` (absolute, with its query).
    void get(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler,
             std::uint32_t traceHideBits = 0);
    // GET with download progress lines; the body is traced as a byte count.
    void download(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler);
    // POST (or `replacePostWith`, e.g. "PATCH" or "DELETE") with a body, or an
    // empty body when `body` is empty.
    void send(const std::string& path, const HttpHeaders& headers, const std::shared_ptr<HttpBodyProviderBase>& body,
              HttpHandlerBase& handler, const char* replacePostWith = nullptr);

    // Texts that every trace line of the following requests hides, as they
    // stand in the URL (a password given as a path or query value, encoded)
    // or in a header; an empty list ends the hiding. A request sent while
    // there are such texts carries a secret: no redirect takes it, nor a
    // header that holds one of them, to another origin.
    void hideInTrace(const std::vector<std::string>& secrets);

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Hides the secret texts of one request in the trace while it runs
// (HttpRequest::hideInTrace), until the object ends.
class TraceHiding {
public:
    TraceHiding(HttpRequest& request, const std::vector<std::string>& texts) : request_(request) {
        request_.hideInTrace(texts);
    }
    ~TraceHiding() { request_.hideInTrace({}); }
    TraceHiding(const TraceHiding&) = delete;
    TraceHiding& operator=(const TraceHiding&) = delete;

private:
    HttpRequest& request_;
};

// "halvcmd/" and the client version.
std::string makeUserAgent();

}  // namespace cli
