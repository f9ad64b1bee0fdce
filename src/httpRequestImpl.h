// The implementation of the HTTP request object: the libcurl handle, the
// per-request options and headers, the libcurl callbacks, the session cookie
// and token, progress lines and the traffic trace.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "exceptions.h"
#include "httpRedirectJudge.h"
#include "httpReplyFraming.h"
#include "httpRequest.h"
#include "secCertificateStore.h"
#include "traceHiddenTexts.h"

namespace cli {

namespace utils {

// Calls its clean-up when the scope ends unless dismissed; an exception from
// the clean-up is swallowed.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> cleanUp) : cleanUp_(std::move(cleanUp)) {}
    template <class Arg>
    ScopeGuard(void (*cleanUp)(Arg), Arg argument) : cleanUp_([cleanUp, argument] { cleanUp(argument); }) {}
    template <class Object>
    ScopeGuard(Object& object, void (Object::*operation)())
        : cleanUp_([&object, operation] { (object.*operation)(); }) {}
    ~ScopeGuard() {
        if (!dismissed_) {
            try {
                cleanUp_();
            } catch (...) {}
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    void dismiss() { dismissed_ = true; }

private:
    std::function<void()> cleanUp_;
    bool dismissed_ = false;
};

}  // namespace utils

// Orders and compares names without regard to ASCII case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// [begin, end) equals `text` without regard to ASCII case.
bool equalsNoCase(const char* begin, const char* end, const char* text);
bool equalsNoCase(const std::string& text, const char* other);

class HttpRequest::Impl {
public:
    // A failed libcurl call: 'Error "<text>" (<code>) in <call>' and the location.
    class CurlException : public InternalException {
    public:
        CurlException(int curlStatus, const std::string& call, const char* file, int line);
        static std::string formatMessage(int code, const std::string& call);
        int curlCode;
    };

    // Accepts and drops a body (the logout's).
    class NullDataSink : public HttpResponseDataHandlerBase {
    public:
        bool onResponseData(const char*, std::size_t) override { return true; }
    };

    struct Cookie {
        std::string value;  // the whole name=value pair as received
        std::string expires;
        std::int32_t maxAge = -1;
        std::string domain;
        std::string path;
        bool secure = false;
        bool httpOnly = false;
    };
    using CookieJar = std::map<std::string, Cookie, CaseInsensitiveLess>;

    // What the upload callback reads from: the caller's body, and the first
    // failure of one of its sources, raised again once the transfer has ended.
    struct Upload {
        const std::shared_ptr<HttpBodyProviderBase>* body = nullptr;
        std::exception_ptr failure;
    };

    Impl(CliPrintStream& progressStream, sec::CertificateStore& certificates, HttpConnectionData& connection,
         bool serviceMode);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void get(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler,
             std::uint32_t traceHideBits);
    void download(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler);
    void send(const std::string& path, const HttpHeaders& headers, const std::shared_ptr<HttpBodyProviderBase>& body,
              HttpHandlerBase& handler, const char* replacePostWith);

    // Sends the logout when a session exists; never throws.
    void logout();

    // The destination and credentials the requests go with.
    HttpConnectionData& connection() { return connectionData_; }

    // ---- pieces reachable for tests ----
    // Takes the values a Set-Cookie header sets as secrets of the run, and
    // with `keep` (a header of the destination's origin) its cookies into
    // the jar.
    void parseSetCookie(const std::string& value, bool keep = true);
    // The header callback's work on one line; returns the bytes taken.
    std::size_t onHeaderLine(const char* line, std::size_t n);
    const CookieJar& cookies() const { return cookies_; }
    const std::string& sessionToken() const { return sessionToken_; }
    const std::string& factorType() const { return factorType_; }
    const std::string& baseUrl() const { return baseUrl_; }
    void printProgress(const std::string& text);
    void setProgressLine(const std::string& text) { progressLine_ = text; }
    const std::string& progressLine() const { return progressLine_; }

    // The outgoing header block with every line that carries a secret
    // (Authorization, Cookie, the session token, the passcode) replaced by its
    // name and ": nah ah!"; false when such a line has no line end (the block
    // is then traced as a byte count only).
    static bool maskOutgoingHeaders(const std::string& block, std::string& masked);
    // The same for one incoming header line (Set-Cookie, the session token).
    static std::string maskIncomingHeader(const std::string& line);
    // `text` with the user information of every URL in it ("user:password@"
    // after "scheme://") replaced by "nah ah!".
    static std::string maskUrlCredentials(const std::string& text);
    // A Set-Cookie value with the cookie values hidden (for failure traces).
    static std::string maskCookieText(const std::string& value);
    // "[" address "]:" port for an IPv6 literal, else address ":" port.
    static std::string makeBaseUrl(const std::string& address, std::uint16_t port);

    // libcurl callbacks.
    static std::size_t curlHeaderCallback(char* line, std::size_t size, std::size_t count, void* request);
    static std::size_t curlWriteDataCallback(char* bytes, std::size_t size, std::size_t count, void* handler);
    // The same for the request object: a body goes to the data handler, an
    // error reply's up to errorBodyLimit.
    static std::size_t curlReplyDataCallback(char* bytes, std::size_t size, std::size_t count, void* request);
    static std::size_t curlUploadDataCallback(char* buffer, std::size_t size, std::size_t count, void* upload);
    static int curlTrace(CURL* handle, curl_infotype type, char* bytes, std::size_t count, void* request);
    // Called while any transfer runs, at least once a second: ends the
    // reading of an error reply's body at its time bound, and shows the
    // progress line of a download or a streamed upload.
    static int curlProgressCallback(void* request, double downloadTotal, double downloaded, double uploadTotal,
                                    double uploaded);
    // The server's certificate on the connection to host:port: 1 accepts, 2 refuses.
    static int curlValidateCertificate(void* certificate, const char* host, long port, void* request);
    static int curlPrerequest(void* request, char* remoteIp, char* localIp, int remotePort, int localPort);

    // Writes the trace of one libcurl debug record (used by curlTrace).
    void trace(curl_infotype type, const char* bytes, std::size_t count);
    void setTraceHideBits(std::uint32_t bits) { traceHideBits_ = bits; }
    // Traces what the bound of traceBodyLimit left out of the transfer just
    // ended, and starts the count again for the next one.
    void traceLeftOut();

    // What the trace keeps of one body a transfer sends or receives.
    static const std::size_t traceBodyLimit;
    // The most bytes read of the body of a reply that is no success (the
    // server's messages): a server that sends more fails the request with
    // its status. The body is also read within a time bound (NetworkLimits).
    static const std::size_t errorBodyLimit;

private:
    void resetHandle();
    void setCommonOptions(std::uint32_t traceHideBits);
    void buildHeaderList(const HttpHeaders& headers);
    void setResponseHandlers(HttpHandlerBase& handler);
    // Makes the request and follows the redirects RedirectJudge allows,
    // then maps the answer's status.
    void perform(const std::string& path, HttpHandlerBase& handler, const HttpHeaders& headers,
                 const std::string& progressText);
    // One request as the handle is set (attempts again after a certificate
    // the user accepted): its failure thrown, its answer in answer_.
    void transfer(const std::string& progressText);
    // Runs the transfer the handle is set for to its end, on the request
    // object's own connections, as curl_easy_perform would on its own.
    CURLcode runTransfer();
    void progressStart();
    int progress(bool upload, double total, double now);
    // Whether the body of the error reply being read is past its time
    // bound (which then cuts it).
    bool errorBodyOverdue();
    // Whether the handler of the current request takes `status`, which is
    // no success, as what it asked for (HttpRequestCompleteHandlerBase::
    // takesStatus).
    bool statusTaken(long status) const;
    // The request of the next hop is sent with `method` to `url`: one that
    // changes something goes out on a connection of its own.
    void startHop(const std::string& method, const std::string& url);
    // Whether the request of the last transfer went out (its header block,
    // at least), and whether any byte of a reply to it came.
    bool requestWentOut() const;
    bool replyStarted() const;
    // The request of the current hop as a message names it: its method and
    // path, and the origin it went to when that is not the destination's.
    std::string hopNamed();
    // Throws the client error of a failed transfer (`result` not CURLE_OK)
    // with its cause on the next line, or the internal error of a code no
    // transfer should end with.
    [[noreturn]] void throwTransferFailure(CURLcode result);
    // Whether the destination is reached over TLS.
    bool secure() const;
    // The cause of a failed handshake, from the TLS backend's message.
    std::string handshakeCause() const;
    // Called before every request libcurl sends: its reply starts anew.
    int onPrerequest();
    // The session's credentials (cookie or Basic login) and secret headers
    // go to the destination's origin only.
    void installCredentials(bool sameOrigin);
    void installHopHeaders(bool sameOrigin);
    // The end of a reply's header block: the handler gets its fields unless
    // it does not get the body (a redirect's, a download's error reply).
    void endReplyHeaders();
    void clearReplyHeaders();
    // The address and port a connection was refused by.
    std::string refusedAddress() const;
    // The origin (scheme, host and port) of the URL the last transfer went to.
    std::string reachedOrigin() const;
    // Throws the error of the failure status `status` the destination
    // answered, with `cause` on the next line when it is not empty.
    [[noreturn]] void throwStatusFailure(long status, const std::string& cause);
    // Throws the error of the failure status `status` that another origin
    // answered after a redirect: named by that origin and the status alone.
    [[noreturn]] void throwRedirectedFailure(long status);
    void freeHeaderLists();

    const std::string eraseMarker_;
    CliPrintStream& progressStream_;
    CURL* curlHandle_ = nullptr;
    // Holds the connections the transfers go over: at most one, kept from
    // one request to the next (libcurl closes it before it makes another).
    CURLM* multiHandle_ = nullptr;
    curl_slist* headerList_ = nullptr;
    // The same headers without the session's secrets, for another host.
    curl_slist* foreignHeaderList_ = nullptr;
    sec::CertificateStore& certificateStore_;
    HttpConnectionData& connectionData_;
    std::uint32_t traceHideBits_ = 0;
    // Bytes of the current transfer's bodies the trace read (up to its
    // bound), kept and left out: the request's data, the reply's data, and
    // the same through TLS.
    struct TracedBody {
        TracedBody(const char* name) : title(name) {}
        const char* title;
        std::uint64_t read = 0;
        std::uint64_t kept = 0;
        std::uint64_t leftOut = 0;
        // The body masked as one text: what may begin a hidden text that
        // the next piece ends waits for that piece, or for the transfer's end.
        HiddenTextStream masked;
        // The generation of the run's hidden texts it was masked with last.
        std::uint64_t maskedWith = 0;
    };
    TracedBody tracedBodies_[4] = {
        {"[CURL] Request data"}, {"[CURL] Response data"}, {"[CURL] Request SSL data"}, {"[CURL] Response SSL data"}};
    // The framing of the current transfer's replies, followed through the
    // header callback, which sees every header line libcurl reads.
    ReplyFraming replyFraming_;
    // The chunk framing of the request's body, which libcurl adds to what it
    // sends (and traces) when the request's header block says so.
    bool requestChunked_ = false;
    ChunkedBodyDecoder requestChunks_;
    // After a fault of the trace: drops what the bodies hold and tells the
    // trace that `count` bytes more were left out for `cause`.
    void dropTracedBodies(std::size_t count, const char* cause) noexcept;
    // Traces the next bytes of the reply's body as they came.
    void traceReplyData(const char* bytes, std::size_t count);
    // Traces the body bytes `framing` takes out of the next `count` bytes.
    template <class Framing>
    void traceDecoded(TracedBody& body, Framing& framing, const char* bytes, std::size_t count);
    // Traces the next bytes of the request's body as libcurl sent them.
    void traceRequestData(const char* bytes, std::size_t count);
    // Follows the request's header block as libcurl sent it.
    void traceRequestHeaders(const char* bytes, std::size_t count);
    // The piece `bytes` of a body as far as the body's bound lets it into the
    // trace, with the hidden texts (and the user information of URLs) masked
    // also where they span two pieces.
    void traceBody(TracedBody& body, const char* bytes, std::size_t count);
    // Traces `shown`, the next `released` bytes of `body` masked, cut at the
    // bound.
    void traceShown(TracedBody& body, const std::string& shown, std::size_t released);
    // The texts the trace hides now: the run's and traceSecrets_.
    std::shared_ptr<const HiddenTexts> hiddenTexts();
    // The last set hiddenTexts() made: from the run's set of generation
    // combinedFrom_ and the texts combinedSecrets_.
    std::shared_ptr<const HiddenTexts> combinedHidden_;
    std::uint64_t combinedFrom_ = 0;
    // The generation of the run's hidden texts the last set hiddenTexts()
    // gave was made from.
    std::uint64_t maskedWith_ = 0;
    std::vector<HiddenTexts::Text> combinedSecrets_;

public:
    // Texts (as they stand in a URL or body) that no trace line of the
    // current request shows, besides the run's hidden texts.
    std::vector<std::string> traceSecrets_;

private:
    // The progress line a transfer shows, if any.
    enum class ProgressShown { none, download, upload };
    ProgressShown progressShown_ = ProgressShown::none;
    std::uint64_t progressTick_ = 0;
    double progressLastCount_ = 0;
    bool progressTotalKnown_ = false;
    std::string progressLine_;
    std::string userAgent_;
    CookieJar cookies_;
    std::string sessionToken_;
    std::string factorType_;
    HttpResponseHeaderHandlerBase* headerHandler_ = nullptr;
    HttpRequestCompleteHandlerBase* completeHandler_ = nullptr;
    bool certificateCallbackCalled_ = false;
    // Why the certificate store refused the server's certificate during the
    // last transfer ("" when it did not).
    std::string certificateRefusal_;
    std::shared_ptr<const sec::CertificateStore::Certificate> certificateDecision_;
    std::string baseUrl_;
    bool serviceMode_ = false;
    bool passcodeMode_ = false;
    bool keystoreMode_ = false;
    // The logout is under way: its request gets the short overall limit.
    bool loggingOut_ = false;

    // Per request: what it sends, as the redirects are judged; the redirects
    // followed; whether the request being answered goes to the
    // destination's origin.
    RedirectedRequest requestSent_;
    int redirects_ = 0;
    bool currentHopIsOrigin_ = true;
    // The method and the URL of the request the current hop sends.
    std::string hopMethod_;
    std::string hopUrl_;
    // Why the body of an error reply was not read to its end.
    enum class ErrorBodyCut {
        none,
        // It went past errorBodyLimit.
        tooLong,
        // It did not end within errorBodySeconds_.
        tooSlow,
    };
    // The last reply of the last transfer: its status and Location, whether
    // it is a redirect, and whether its header block ended.
    struct Answer {
        int status = 0;
        std::string location;
        bool redirect = false;
        ErrorBodyCut errorBodyCut = ErrorBodyCut::none;
    };
    Answer answer_;
    bool headerEnded_ = false;
    // The fields of the reply being read, for the header handler.
    std::vector<std::string> replyHeaders_;
    // The reply being read is a redirect: its body is not read.
    bool dropReplyData_ = false;
    HttpResponseDataHandlerBase* dataHandler_ = nullptr;
    // The handler keeps no body (the logout's): no reply's is read.
    bool discardBody_ = false;
    // The reply being read is no success: its body is read up to
    // errorBodyLimit (errorBodyBytes_ so far) until errorBodyDeadline_ (a
    // tickCountMs(), 0 for none), and errorBodyCut_ tells which bound cut it.
    bool errorReply_ = false;
    std::size_t errorBodyBytes_ = 0;
    std::uint64_t errorBodyDeadline_ = 0;
    ErrorBodyCut errorBodyCut_ = ErrorBodyCut::none;
    // The seconds an error reply's body is read for, from the end of its
    // header block.
    long errorBodySeconds_ = 0;
    // The handler takes the body of a reply that is no success (a download's
    // file never does).
    bool errorBodyWanted_ = true;
    // Nobody uses the body of the reply being read (a redirect's, the
    // logout's, a download's error reply, another origin's failure): it is
    // not read, and the connection is closed once its header block ended.
    bool replyBodyUnused_ = false;
    bool unusedBodyClosed_ = false;
    // A reply of the transfer starts: nothing of it is known yet.
    void startReply();
    // The request sends body bytes (a DELETE without parameters sends an
    // empty body).
    bool bodyHasBytes_ = false;
    // The cookie text for the current transfer ("" when none).
    std::string cookieText_;
    Upload upload_;
    // An exception raised inside a callback, raised again after the transfer.
    std::exception_ptr callbackFailure_;
    // libcurl's message on the last failed transfer.
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace cli

#define CLI_CURL_EXCEPTION(code, call) \
    ::cli::HttpRequest::Impl::CurlException(static_cast<int>(code), (call), CLI_SOURCE_FILE, __LINE__)
