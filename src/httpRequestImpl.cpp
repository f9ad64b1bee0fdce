// The HTTP request object's implementation over one libcurl easy handle, whose
// transfers run on a multi handle of its own that holds one connection at a time.
#define CURL_DISABLE_DEPRECATION 1
#include "httpRequestImpl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "cliPrintStream.h"
#include "httpConnectionData.h"
#include "httpRedirectJudge.h"
#include "httpRequestBody.h"
#include "httpSetCookie.h"
#include "messageCatalogue.h"
#include "r_base64.h"
#include "r_mem.h"
#include "secCertificateStore.h"
#include "sensitiveString.h"
#include "utils.h"
#include "utilsAscii.h"
#include "utilsJsonParse.h"
#include "utilsSize.h"
#include "utilsTracing.h"

// The TLS backend's keystore path (set before libcurl starts the backend).
// Weak, so that a libcurl without that backend links as well.
extern "C" const char* curl_backend_keystore_path __attribute__((weak));
// Where the backend asks for the keystore's password, and why it could not
// load the keystore.
extern "C" int (*curl_backend_keystore_password)(char* buffer, std::size_t size) __attribute__((weak));
extern "C" const char* curl_backend_keystore_failure __attribute__((weak));

namespace cli {

namespace {

const char tokenHeader[] = "VARN-KELO-TOKEN";
const char applicationTypeHeader[] = "Application-Type";
const char visibilityHeader[] = "VARN-VISIBILITY";
const char visibilityInternal[] = "Internal";
const char mfaInfoHeader[] = "X-VARN-MFA-INFO";
const char mfaTypeHeader[] = "X-VARN-MFA-TYPE";
const char mfaFactorTokenHeader[] = "X-VARN-MFA-FACTOR-TOKEN";
const char validFactorTypesMember[] = "valid_factor_types";
const char factorTallock[] = "TALLOCK";
const char authCookieName[] = "auth_cookie";
const char logoutPath[] = "/api/rest/logout";
// How the TLS backend's message names the alert a server ended the handshake
// with, and a certificate request before it.
const char serverAlertText[] = "the server sent the alert ";
const char clientCertificateAskedText[] = "after it asked for a client certificate";
// How it reports a read that failed: the class of the failure, and the TLS
// layer's reason when it has one.
const char tlsReadFailureText[] = "Curl_orvexssl_recv: sslError(";
const char tlsReasonSeparator[] = "): ";

// Header lines that carry a secret of the session; the trace shows their
// names only.
const char* const secretRequestHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie", tokenHeader,
                                            mfaFactorTokenHeader};
const char* const secretResponseHeaders[] = {"Set-Cookie", tokenHeader};

// Frees a header list, every line wiped first: libcurl keeps its own copy of
// each line given to it, the values of the session's token and of the
// passcode with them, and frees the copies as they are.
void freeWipedHeaderList(curl_slist* list) {
    for (curl_slist* node = list; node != nullptr; node = node->next)
        R_MEM_cleanse(node->data, std::strlen(node->data));
    curl_slist_free_all(list);
}

bool startsWithNoCase(const std::string& text, const char* prefix) { return utils::startsWithNoCase(text, prefix); }

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A request that changes something on the server: any method but GET and
// HEAD.
bool changesSomething(const std::string& method) { return method != "GET" && method != "HEAD"; }

// Limits that keep a silent or stalled server from holding the client
// forever, without cutting a slow transfer that still moves: the connection
// must stand within the connect limit, and a transfer ends only when it moved
// less than one byte per second for the whole stall period. The body of a
// reply that is no success (the server's messages, a few KiB) is read within
// a limit of its own from the end of its header block, however it keeps
// moving. The logout at the end is best-effort and gets a short limit for all
// of it.
struct NetworkLimits {
    long connectMs = 60 * 1000;
    long stallSeconds = 120;
    long errorBodySeconds = 120;
    long logoutMs = 10 * 1000;
};

const std::uint64_t msPerSecond = 1000;

NetworkLimits networkLimits() {
    NetworkLimits limits;
#ifdef HALV_TEST_SEAMS
    // Test builds only: the tests of a silent server shorten every limit.
    if (const char* seconds = std::getenv("HALV_TEST_NETWORK_LIMIT_SECONDS")) {
        const long value = std::strtol(seconds, nullptr, 10);
        if (value > 0) {
            limits.connectMs = value * 1000;
            limits.stallSeconds = value;
            limits.errorBodySeconds = value;
            limits.logoutMs = value * 1000;
        }
    }
#endif
    return limits;
}

void checkCurl(CURLcode code, const char* call, int line) {
    if (code != CURLE_OK) throw HttpRequest::Impl::CurlException(static_cast<int>(code), call, CLI_SOURCE_FILE, line);
}

#define CLI_CURL_CHECK(expression, callText) checkCurl((expression), (callText), __LINE__)

// The run holds one connection to the server at a time: a server that
// serves one connection at a time waits on the one kept idle, and one that
// allows one connection per client closes a second.
const long connectionsAtOnce = 1;
// The longest wait for the connection between two looks at the transfer's
// limits, as libcurl waits in a transfer it runs itself.
const int transferPollMs = 1000;

// Ignores SIGPIPE while it lives, as libcurl does around a transfer it runs
// itself: a write to a connection the server closed fails instead of ending
// the process. The former handling comes back at its end.
class BrokenPipeIgnored {
public:
    BrokenPipeIgnored() {
        if (::sigaction(SIGPIPE, nullptr, &former_) != 0) return;
        struct sigaction ignored = former_;
        ignored.sa_handler = SIG_IGN;
        restore_ = ::sigaction(SIGPIPE, &ignored, nullptr) == 0;
    }
    ~BrokenPipeIgnored() {
        if (restore_) ::sigaction(SIGPIPE, &former_, nullptr);
    }
    BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
    BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

private:
    struct sigaction former_ {};
    bool restore_ = false;
};

// The error of a libcurl multi call that failed.
InternalException multiFailure(CURLMcode code, const char* call, int line) {
    return InternalException(std::string("Error \"") + curl_multi_strerror(code) + "\" (" +
                                 std::to_string(static_cast<int>(code)) + ") in " + call,
                             CLI_SOURCE_FILE, line);
}

// The run's connection while libcurl starts the TLS backend, which may ask
// for the keystore's password.
HttpConnectionData* keystoreConnection = nullptr;

// The backend's password question: the password typed at the terminal into
// `buffer` (wiped here on every other way out), its length, or -1 when there
// is no terminal to ask on or the password does not fit.
int askKeystorePassword(char* buffer, std::size_t size) {
    if (keystoreConnection == nullptr) return -1;
    try {
        std::unique_ptr<SensitiveString> password = keystoreConnection->keystorePassword();
        if (!password) return -1;
        Unprotected open(*password);
        const std::size_t length = std::strlen(open.c_str());
        hideSecretInTrace(std::string_view(open.c_str(), length));
        if (length > size || length > static_cast<std::size_t>(INT32_MAX)) return -1;
        std::memcpy(buffer, open.c_str(), length);
        return static_cast<int>(length);
    } catch (const std::exception& e) {
        CLI_TRACE_ERROR(std::string("Failed to ask for the keystore's password: ") + e.what());
        return -1;
    }
}

// The Basic credential libcurl sends for `user` and `password`: a server that
// quotes the Authorization header back shows the password in it, as base64.
void hideBasicCredential(const std::string& user, const char* password) {
    if (*password == '\0') return;
    using Bytes = std::vector<char, detail::WipingAllocator<char>>;
    Bytes pair(user.begin(), user.end());
    pair.push_back(':');
    pair.insert(pair.end(), password, password + std::strlen(password));
    unsigned int size = 0;
    if (R_BASE64_encode(static_cast<unsigned int>(pair.size()), reinterpret_cast<const unsigned char*>(pair.data()),
                        R_BASE64_LINE_NONE, nullptr, &size, nullptr) != 0)
        return;
    Bytes text(size);
    unsigned int length = 0;
    if (R_BASE64_encode(static_cast<unsigned int>(pair.size()), reinterpret_cast<const unsigned char*>(pair.data()),
                        R_BASE64_LINE_NONE, text.data(), &length, nullptr) == 0)
        hideSecretInTrace(std::string_view(text.data(), length));
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return utils::lowerAscii(x) < utils::lowerAscii(y); });
}

bool equalsNoCase(const std::string& text, const char* other) {
    return equalsNoCase(text.data(), text.data() + text.size(), other);
}

bool equalsNoCase(const char* begin, const char* end, const char* text) {
    return utils::equalsNoCase(std::string_view(begin, static_cast<std::size_t>(end - begin)), text);
}

// ---- CurlException ----------------------------------------------------------

std::string HttpRequest::Impl::CurlException::formatMessage(int code, const std::string& call) {
    std::ostringstream text;
    text << "Error \"" << curl_easy_strerror(static_cast<CURLcode>(code)) << "\" (" << code << ") in " << call;
    return text.str();
}

HttpRequest::Impl::CurlException::CurlException(int curlStatus, const std::string& call, const char* file, int line)
    : InternalException(formatMessage(curlStatus, call), file, line), curlCode(curlStatus) {}

// ---- construction -----------------------------------------------------------

std::string HttpRequest::Impl::makeBaseUrl(const std::string& address, std::uint16_t port) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

HttpRequest::Impl::Impl(CliPrintStream& progressStream, sec::CertificateStore& certificates,
                        HttpConnectionData& connection, bool serviceMode)
    : eraseMarker_("**erase**"),
      progressStream_(progressStream),
      certificateStore_(certificates),
      connectionData_(connection),
      userAgent_(makeUserAgent()) {
    baseUrl_ = makeBaseUrl(connectionData_.address(), connectionData_.port());
    serviceMode_ = serviceMode;
    passcodeMode_ = connectionData_.passcodeGiven();
    keystoreMode_ = connectionData_.keystoreGiven();
    if (keystoreMode_ && &curl_backend_keystore_path != nullptr) {
        curl_backend_keystore_path = connectionData_.keystoreFile().c_str();
        if (&curl_backend_keystore_password != nullptr) {
            keystoreConnection = &connectionData_;
            curl_backend_keystore_password = askKeystorePassword;
        }
    }

    CURLcode initialised = CURLE_OK;
    try {
        initialised = curl_global_init(CURL_GLOBAL_ALL);
    } catch (...) {
        throw CLI_CURL_EXCEPTION(CURLE_FAILED_INIT, "curl_global_init()");
    }
    // The keystore is read by the start of libcurl alone: neither its path (the connection's string) nor the
    // password source is left for a later start, which would read them after the connection ended.
    if (&curl_backend_keystore_path != nullptr) curl_backend_keystore_path = nullptr;
    if (&curl_backend_keystore_password != nullptr) curl_backend_keystore_password = nullptr;
    keystoreConnection = nullptr;
    if (initialised != CURLE_OK && keystoreMode_ && &curl_backend_keystore_failure != nullptr &&
        curl_backend_keystore_failure != nullptr) {
        throw ClientException("The keystore file \"" + connectionData_.keystoreFile() +
                              "\" cannot be used: " + curl_backend_keystore_failure + ".");
    }
    if (initialised != CURLE_OK) throw CLI_CURL_EXCEPTION(initialised, "curl_global_init( CURL_GLOBAL_ALL )");
    utils::ScopeGuard globalGuard([] { curl_global_cleanup(); });

    curlHandle_ = curl_easy_init();
    if (curlHandle_ == nullptr) throw CLI_CURL_EXCEPTION(CURLE_OUT_OF_MEMORY, "curl_easy_init()");
    utils::ScopeGuard handleGuard(curl_easy_cleanup, curlHandle_);
    multiHandle_ = curl_multi_init();
    if (multiHandle_ == nullptr) throw CLI_CURL_EXCEPTION(CURLE_OUT_OF_MEMORY, "curl_multi_init()");
    utils::ScopeGuard multiGuard([this] { curl_multi_cleanup(multiHandle_); });
    // At its limit libcurl closes the connection it keeps idle (over TLS
    // with its close_notify) before it makes a new one, for a request that
    // asks for one of its own or one the kept connection cannot carry.
    const CURLMcode limited = curl_multi_setopt(multiHandle_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connectionsAtOnce);
    if (limited != CURLM_OK)
        throw multiFailure(limited, "curl_multi_setopt(multiHandle_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1)", __LINE__);
    resetHandle();
    multiGuard.dismiss();
    handleGuard.dismiss();
    globalGuard.dismiss();
}

bool HttpRequest::Impl::secure() const {
    // A destination given with its scheme says itself whether it is secure.
    const std::string::size_type scheme = baseUrl_.find("://");
    return scheme != std::string::npos ? startsWithNoCase(baseUrl_, "https://") : connectionData_.protocol() == "https";
}

HttpRequest::Impl::~Impl() {
    logout();
    // Ends the connection kept (over TLS with its close_notify); no transfer
    // is in the multi handle once a request returned.
    curl_multi_cleanup(multiHandle_);
    curl_easy_cleanup(curlHandle_);
    freeHeaderLists();
    curl_global_cleanup();
}

void HttpRequest::Impl::freeHeaderLists() {
    freeWipedHeaderList(headerList_);
    headerList_ = nullptr;
    freeWipedHeaderList(foreignHeaderList_);
    foreignHeaderList_ = nullptr;
}

void HttpRequest::Impl::logout() {
    if (sessionToken_.empty() && cookies_.find(authCookieName) == cookies_.end()) return;
    loggingOut_ = true;
    try {
        NullDataSink sink;
        send(logoutPath, HttpHeaders{{"Content-Type", "application/json"}}, nullptr, sink, nullptr);
    } catch (const std::exception& e) {
        CLI_TRACE_ERROR(std::string("Failed to logout with: ") + e.what());
    }
    loggingOut_ = false;
    sessionToken_.clear();
    cookies_.clear();
}

void HttpRequest::Impl::resetHandle() {
    curl_easy_reset(curlHandle_);
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_DEBUGFUNCTION, curlTrace),
                   "curl_easy_setopt(curlHandle_, CURLOPT_DEBUGFUNCTION, curlTrace)");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_DEBUGDATA, this),
                   "curl_easy_setopt(curlHandle_, CURLOPT_DEBUGDATA, this )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_VERBOSE, 1L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_VERBOSE, 1L )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_ERRORBUFFER, errorBuffer_),
                   "curl_easy_setopt(curlHandle_, CURLOPT_ERRORBUFFER, errorBuffer_)");
    traceHideBits_ = 0;
    progressTick_ = 0;
    progressLastCount_ = 0;
    progressTotalKnown_ = false;
    progressShown_ = ProgressShown::none;
    headerHandler_ = nullptr;
    completeHandler_ = nullptr;
    callbackFailure_ = nullptr;
    upload_ = Upload();
    cookieText_.clear();
    requestSent_ = RedirectedRequest();
    dataHandler_ = nullptr;
    discardBody_ = false;
    errorBodyWanted_ = true;
    bodyHasBytes_ = false;
}

// ---- failed transfers -----------------------------------------------------------

std::string HttpRequest::Impl::handshakeCause() const {
    const std::string detail(errorBuffer_);
    const std::string::size_type alert = detail.find(serverAlertText);
    if (alert != std::string::npos) {
        std::string name = detail.substr(alert + std::strlen(serverAlertText));
        name = name.substr(0, name.find(' '));
        if (name == "protocol_version") return "Cause: no TLS version in common (this client speaks TLS 1.2).";
        if (detail.find(clientCertificateAskedText) != std::string::npos) {
            if (keystoreMode_) return "Cause: the server refused the client certificate (alert " + name + ").";
            return "Cause: the server asked for a client certificate (use -cert_p12).";
        }
        return "Cause: handshake failure, the server sent the alert " + name + ".";
    }
    const std::string prefix = "TLS handshake failed: ";
    if (detail.compare(0, prefix.size(), prefix) == 0)
        return "Cause: handshake failure (" + detail.substr(prefix.size()) + ").";
    if (!detail.empty()) return "Cause: handshake failure (" + detail + ").";
    return "Cause: handshake failure.";
}

std::string HttpRequest::Impl::refusedAddress() const {
    // After a redirect the connection went where the server pointed.
    char* effective = nullptr;
    curl_easy_getinfo(curlHandle_, CURLINFO_EFFECTIVE_URL, &effective);
    UrlOrigin reached = urlOrigin(effective != nullptr ? effective : "");
    if (redirects_ > 0 && !reached.empty()) {
        if (reached.host.size() >= 2 && reached.host.front() == '[' && reached.host.back() == ']')
            reached.host = reached.host.substr(1, reached.host.size() - 2);
        return reached.host + " port " + reached.port;
    }
    std::string host = connectionData_.address();
    if (baseUrl_.find("://") != std::string::npos && host.find("://") != std::string::npos)
        host.erase(0, host.find("://") + 3);
    // An IPv6 address after a scheme stands in brackets: named without them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host + " port " + std::to_string(connectionData_.port());
}

std::string HttpRequest::Impl::reachedOrigin() const {
    char* effective = nullptr;
    curl_easy_getinfo(curlHandle_, CURLINFO_EFFECTIVE_URL, &effective);
    return urlOrigin(effective != nullptr ? effective : "").text();
}

void HttpRequest::Impl::startHop(const std::string& method, const std::string& url) {
    hopMethod_ = method;
    hopUrl_ = url;
    // libcurl sends a request again, on a new connection, when the one it
    // reused for it ended before any byte of the reply came: the server may
    // have carried out the first. A request that changes something goes out
    // on a new connection, which libcurl never sends a request again on, and
    // which no server closed while it lay idle; the run's connection, idle
    // meanwhile, is closed first (runTransfer), and the new one is kept. The
    // logout is the exception: sent twice it only ends an ended session
    // again, and over the run's connection it costs a run that changes
    // nothing no connection more.
    const long fresh = changesSomething(method) && !loggingOut_ ? 1L : 0L;
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_FRESH_CONNECT, fresh),
                   "curl_easy_setopt(curlHandle_, CURLOPT_FRESH_CONNECT, fresh)");
}

bool HttpRequest::Impl::requestWentOut() const {
    long sent = 0;
    curl_easy_getinfo(curlHandle_, CURLINFO_REQUEST_SIZE, &sent);
    return sent > 0;
}

bool HttpRequest::Impl::replyStarted() const {
    long header = 0;
    curl_off_t body = 0;
    curl_easy_getinfo(curlHandle_, CURLINFO_HEADER_SIZE, &header);
    curl_easy_getinfo(curlHandle_, CURLINFO_SIZE_DOWNLOAD_T, &body);
    return header > 0 || body > 0;
}

std::string HttpRequest::Impl::hopNamed() {
    // A secret of the run in the path is not shown.
    const std::string path = urlPath(hopUrl_);
    const std::string shown = hiddenTexts()->mask(path.empty() ? hopUrl_ : path, true);
    return hopMethod_ + " " + (currentHopIsOrigin_ || path.empty() ? std::string() : reachedOrigin()) + shown;
}

void HttpRequest::Impl::throwTransferFailure(CURLcode result) {
    const bool secure = this->secure();
    const std::string detail(errorBuffer_);
    const auto connectionFailure = [secure](const std::string& cause) -> ClientException {
        if (secure) return SslConnectivityProblemExcpetion(cause);
        return ConnectionFailedException(cause);
    };
    // A request that changes something went out and no byte of its reply
    // came: it was not sent again, and the server may have carried it out.
    const bool unanswered = changesSomething(hopMethod_) && requestWentOut() && !replyStarted();
    const auto unansweredFailure = [this](const std::string& how, bool beforeReply) {
        return TransferFailedException("Cause: " + how + " after the request (" + hopNamed() + ") went out" +
                                       (beforeReply ? ", before any reply came" : "") +
                                       ": the server may have carried it out; it was not sent again.");
    };
    switch (result) {
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
        // The user did not name a host a server redirected to.
        if (redirects_ > 0)
            throw UnresolvedHostException("Cause: the request was redirected to " + reachedOrigin() +
                                          ", whose host could not be resolved.");
        throw UnresolvedHostException();
    case CURLE_COULDNT_CONNECT: {
        long osError = 0;
        curl_easy_getinfo(curlHandle_, CURLINFO_OS_ERRNO, &osError);
        if (osError == ECONNREFUSED)
            throw connectionFailure("Cause: the connection was refused (nothing listens on " + refusedAddress() + ").");
        if (osError != 0) throw connectionFailure(describeSystemError(static_cast<int>(osError)));
        throw connectionFailure("Cause: the connection could not be made.");
    }
    // A server that did not answer, or stopped answering, within the limits.
    case CURLE_OPERATION_TIMEDOUT: {
        // Before the connection stood (its handshake included) it is the
        // connection that failed, after that the transfer. A connection
        // kept from an earlier request has no connect time in this one: the
        // time the request went out on it tells.
        curl_off_t connected = 0;
        curl_off_t requestSent = 0;
        curl_easy_getinfo(curlHandle_, secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(curlHandle_, CURLINFO_PRETRANSFER_TIME_T, &requestSent);
        if (connected == 0 && requestSent == 0) throw connectionFailure("Cause: the server did not answer in time.");
        if (unanswered) throw unansweredFailure("the server did not answer in time", false);
        throw TransferFailedException("Cause: the server did not answer in time.");
    }
    case CURLE_SSL_CONNECT_ERROR: throw SslConnectivityProblemExcpetion(handshakeCause());
    case CURLE_GOT_NOTHING:
        // Over TLS this is a peer that closed during the handshake.
        if (secure && detail.find("Socket closed") != std::string::npos)
            throw SslConnectivityProblemExcpetion("Cause: the server closed the connection during the handshake.");
        if (unanswered) throw unansweredFailure("the server closed the connection", true);
        throw TransferFailedException("Cause: the server closed the connection without a reply.");
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_LOGIN_DENIED: throw Http401Exception();
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION: throw SslCertificateRejectedException(certificateRefusal_);
    case CURLE_PARTIAL_FILE:
        throw TransferFailedException("Cause: the server closed the connection in the middle of the reply.");
    case CURLE_RECV_ERROR: {
        // A TLS read that failed below the TLS layer (the connection ended
        // in the middle of a record, or broke) has no reason of its own; the
        // layer's own reason (a damaged record, a refused renegotiation) is
        // told without the name of the call.
        std::string reason = detail;
        bool brokeOff = false;
        if (detail.compare(0, std::strlen(tlsReadFailureText), tlsReadFailureText) == 0) {
            const std::string::size_type separator = detail.find(tlsReasonSeparator);
            brokeOff = separator == std::string::npos;
            reason = brokeOff ? std::string() : detail.substr(separator + std::strlen(tlsReasonSeparator));
        }
        const std::string because = reason.empty() ? std::string() : " (" + reason + ")";
        if (unanswered)
            throw unansweredFailure(brokeOff ? "the connection broke off" : "the connection failed" + because, true);
        if (brokeOff) throw TransferFailedException("Cause: the connection broke off in the middle of the reply.");
        throw TransferFailedException("Cause: the connection failed in the middle of the reply" + because + ".");
    }
    case CURLE_SEND_ERROR:
        throw TransferFailedException("Cause: the connection failed while the request was sent" +
                                      (detail.empty() ? std::string() : " (" + detail + ")") + ".");
    case CURLE_WRITE_ERROR: throw TransferFailedException("Cause: the reply could not be stored.");
    case CURLE_READ_ERROR: throw TransferFailedException("Cause: the request's data could not be read.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_FILESIZE_EXCEEDED:
        throw TransferFailedException("Cause: the server's reply is not valid HTTP" +
                                      (detail.empty() ? std::string() : " (" + detail + ")") + ".");
    case CURLE_OUT_OF_MEMORY:
        // libcurl takes a header line of at most 100 KiB, and fails the
        // transfer at a longer one as if memory ran out.
        if (!headerEnded_) throw TransferFailedException("Cause: the server sent a header line longer than 100 KiB.");
        throw CLI_CURL_EXCEPTION(result, "curl_easy_perform( curlHandle_ )");
    default: throw CLI_CURL_EXCEPTION(result, "curl_easy_perform( curlHandle_ )");
    }
}

// ---- requests ---------------------------------------------------------------

void HttpRequest::Impl::get(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler,
                            std::uint32_t traceHideBits) {
    utils::ScopeGuard reset(*this, &Impl::resetHandle);
    setCommonOptions(traceHideBits);
    setResponseHandlers(handler);
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HTTPGET, 1L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_HTTPGET, 1L)");
    requestSent_ = RedirectedRequest();
    perform(path, handler, headers, std::string());
}

void HttpRequest::Impl::progressStart() {
    progressTick_ = tickCountMs();
    progressLastCount_ = 0;
    progressTotalKnown_ = true;
    progressLine_.clear();
}

void HttpRequest::Impl::download(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler) {
    utils::ScopeGuard reset(*this, &Impl::resetHandle);
    progressStart();
    setCommonOptions(traceHideDataIn);
    setResponseHandlers(handler);
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HTTPGET, 1L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_HTTPGET, 1L )");
    progressShown_ = ProgressShown::download;
    requestSent_ = RedirectedRequest();
    // The file takes the body of the final success alone.
    errorBodyWanted_ = false;
    perform(path, handler, headers, eraseMarker_);
}

void HttpRequest::Impl::send(const std::string& path, const HttpHeaders& headers,
                             const std::shared_ptr<HttpBodyProviderBase>& body, HttpHandlerBase& handler,
                             const char* replacePostWith) {
    HttpHeaders copy = headers;
    utils::ScopeGuard reset(*this, &Impl::resetHandle);
    const bool sensitive = body && body->isSensitive();
    const std::uint32_t hideBits = sensitive ? static_cast<std::uint32_t>(traceHideDataOut) : 0u;
    setCommonOptions(hideBits);
    setResponseHandlers(handler);
    requestSent_ = RedirectedRequest();
    requestSent_.method = replacePostWith != nullptr ? replacePostWith : "POST";
    requestSent_.hasBody = true;
    if (body && body->holdsSecret()) requestSent_.secrets |= secretInBody;
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_POST, 1L), "curl_easy_setopt(curlHandle_, CURLOPT_POST, 1L )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_CUSTOMREQUEST, replacePostWith),
                   "curl_easy_setopt(curlHandle_, CURLOPT_CUSTOMREQUEST, replacePostWith )");

    bool streamed = false;
    if (body) {
        if (HttpPostFieldsProviderBase* postFields = dynamic_cast<HttpPostFieldsProviderBase*>(body.get())) {
            const char* text = postFields->data();
            if (replacePostWith != nullptr && std::strcmp(replacePostWith, "PATCH") == 0 &&
                (text[0] == '\0' || std::strcmp(text, "{}") == 0)) {
                throw SyntaxException(catalogueText(msgSetNeedsParameter));
            }
            bodyHasBytes_ = postFields->size() != 0;
            CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDS, postFields->data()),
                           "curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDS, postFields->data() )");
            CLI_CURL_CHECK(
                curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postFields->size())),
                "curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDSIZE_LARGE, postFields->size() )");
        } else if (HttpStreamingDataProviderBase* streamSource =
                       dynamic_cast<HttpStreamingDataProviderBase*>(body.get())) {
            streamed = true;
            requestSent_.bodyRepeatable = false;
            progressStart();
            upload_.body = &body;
            upload_.failure = nullptr;
            CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_READDATA, static_cast<void*>(&upload_)),
                           "curl_easy_setopt(curlHandle_, CURLOPT_READDATA, static_cast< const void* >( &payload ) )");
            CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_READFUNCTION, curlUploadDataCallback),
                           "curl_easy_setopt(curlHandle_, CURLOPT_READFUNCTION, curlUploadDataCallback )");
            progressShown_ = ProgressShown::upload;
            const std::int64_t size = streamSource->size();
            bodyHasBytes_ = size != 0;
            if (size == -1) {
                progressTotalKnown_ = false;
                copy.emplace_back("Transfer-Encoding", "chunked");
            } else {
                CLI_CURL_CHECK(
                    curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)),
                    "curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast< curl_off_t >( "
                    "streamSource->size() ) )");
            }
            if (streamSource->hasBinaryData()) traceHideBits_ |= traceHideDataOut;
        } else {
            throw std::runtime_error("Unsupported data source");
        }
    } else {
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDS, ""),
                       "curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDS, \"\" )");
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDSIZE, 0L),
                       "curl_easy_setopt(curlHandle_, CURLOPT_POSTFIELDSIZE, 0L )");
    }

    bool hasContentType = false;
    for (const std::pair<std::string, std::string>& header : copy) {
        if (header.first == "Content-Type") hasContentType = true;
    }
    if (!hasContentType) {
        CLI_TRACE_DEBUG(
            "No Content-Type set for non-GET request. Setting to default Content-Type: "
            "application/json");
        copy.emplace_back("Content-Type", "application/json");
    }
    perform(path, handler, copy, streamed ? eraseMarker_ : std::string());
}

void HttpRequest::Impl::transfer(const std::string& progressText) {
    CURLcode result = CURLE_OK;
    for (int attempt = 1;; ++attempt) {
        certificateCallbackCalled_ = false;
        certificateRefusal_.clear();
        callbackFailure_ = nullptr;
        upload_.failure = nullptr;
        errorBuffer_[0] = '\0';
        startReply();
        result = runTransfer();
        // What the transfer's last reply was, before the trace starts anew:
        // the body of a redirect went nowhere.
        answer_.status = replyFraming_.status();
        answer_.location = replyFraming_.location();
        answer_.redirect = dropReplyData_;
        answer_.errorBodyCut = errorBodyCut_;
        headerEnded_ = replyFraming_.headerEnded();
        traceLeftOut();
        if (!progressText.empty()) printProgress(progressText);
        // A server that gave up on the handshake while the user was asked
        // either closes the connection (52) or fails it (35). One that
        // refused the handshake with an alert would only refuse it again.
        const bool refused = std::strstr(errorBuffer_, serverAlertText) != nullptr;
        const bool handshakeDropped = (result == CURLE_SSL_CONNECT_ERROR && !refused) || result == CURLE_GOT_NOTHING;
        // A request that went out is no handshake that was dropped, and is
        // never sent again.
        if (certificateCallbackCalled_ && handshakeDropped && !requestWentOut() && attempt < 5) {
            CLI_TRACE_WARN("Retrying last request after user accepted the certificate");
            continue;
        }
        break;
    }
    if (result != CURLE_OK) CLI_TRACE_WARN("Request failed with " + std::to_string(static_cast<int>(result)));
    // A failure inside a callback (a file that cannot be read, a handler's
    // own error) is the cause of the ended transfer: report it as it was.
    if (upload_.failure) std::rethrow_exception(upload_.failure);
    if (callbackFailure_) std::rethrow_exception(callbackFailure_);
    if (result == CURLE_WRITE_ERROR && unusedBodyClosed_) {
        // The reply was whole once its header block ended.
        CLI_TRACE_INFO("The reply's body is not used: it is not read, and its connection is closed");
        result = CURLE_OK;
    }
    // Its status is the answer, and tells of the bound.
    if ((result == CURLE_WRITE_ERROR || result == CURLE_ABORTED_BY_CALLBACK) && errorBodyCut_ != ErrorBodyCut::none)
        result = CURLE_OK;

    // libcurl ends a reply cut before its header block ended as if it were
    // whole, or (once a header line gave a length) as cut short: it is none,
    // whatever its status line said.
    const char cutInHeader[] = "Cause: the server closed the connection before the reply's header ended.";
    if (result == CURLE_PARTIAL_FILE && !headerEnded_) throw TransferFailedException(cutInHeader);
    if (result != CURLE_OK && result != CURLE_HTTP_RETURNED_ERROR) throwTransferFailure(result);
    if (!headerEnded_) throw TransferFailedException(cutInHeader);
}

CURLcode HttpRequest::Impl::runTransfer() {
    // What curl_easy_perform does on a multi handle of its own, on the
    // request object's, which holds one connection at a time.
    const CURLMcode added = curl_multi_add_handle(multiHandle_, curlHandle_);
    if (added != CURLM_OK) return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    const BrokenPipeIgnored brokenPipe;
    // Out of the multi handle on every way out, before the handle is reset
    // or cleaned up.
    const utils::ScopeGuard detach([this] { curl_multi_remove_handle(multiHandle_, curlHandle_); });
    CURLcode result = CURLE_OK;
    CURLMcode status = CURLM_OK;
    for (bool done = false; !done && status == CURLM_OK;) {
        int running = 0;
        status = curl_multi_poll(multiHandle_, nullptr, 0, transferPollMs, nullptr);
        if (status == CURLM_OK) status = curl_multi_perform(multiHandle_, &running);
        if (status != CURLM_OK || running != 0) continue;
        int queued = 0;
        for (CURLMsg* message; !done && (message = curl_multi_info_read(multiHandle_, &queued)) != nullptr;) {
            if (message->msg != CURLMSG_DONE) continue;
            result = message->data.result;
            done = true;
        }
    }
    // A failure of the multi handle itself ends the transfer as libcurl's own
    // run of it would.
    if (status != CURLM_OK) return status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    return result;
}

void HttpRequest::Impl::perform(const std::string& path, HttpHandlerBase& handler, const HttpHeaders& headers,
                                const std::string& progressText) {
    CLI_TRACE_SCOPE();
    const std::string url = baseUrl_ + path;
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_URL, url.c_str()),
                   "curl_easy_setopt(curlHandle_, CURLOPT_URL, urlOss.str().c_str())");
    startHop(requestSent_.method, url);

    // The session cookie when there is one, else the Basic login (none with
    // a client keystore), for every request to the destination's origin.
    CookieJar::const_iterator authCookie = cookies_.find(authCookieName);
    cookieText_ = authCookie != cookies_.end() ? authCookie->second.value : std::string();
    installCredentials(true);
    buildHeaderList(headers);
    requestSent_.clientCertificate = keystoreMode_;

    // Where the secrets of the run stand in the request: a value of a
    // header, or else in its path or query.
    for (const std::string& secret : traceSecrets_) {
        const bool inHeader = std::any_of(headers.begin(), headers.end(),
                                          [&secret](const auto& header) { return header.second == secret; });
        requestSent_.secrets |= inHeader ? secretInHeader : secretInAddress;
    }
    RedirectJudge judge(requestSent_);
    redirects_ = 0;
    currentHopIsOrigin_ = true;
    bool bodyGoes = requestSent_.hasBody;
    for (;;) {
        transfer(progressText);
        if (!answer_.redirect) break;
        char* answered = nullptr;
        curl_easy_getinfo(curlHandle_, CURLINFO_EFFECTIVE_URL, &answered);
        const RedirectHop hop = judge.next(answered != nullptr ? answered : "", answer_.status, answer_.location);
        redirects_ = judge.followed();
        if (bodyGoes && !hop.withBody) {
            // The request becomes a GET: neither the body nor the headers
            // that describe it go along.
            bodyGoes = false;
            CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HTTPGET, 1L),
                           "curl_easy_setopt(curlHandle_, CURLOPT_HTTPGET, 1L)");
            CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_CUSTOMREQUEST, nullptr),
                           "curl_easy_setopt(curlHandle_, CURLOPT_CUSTOMREQUEST, nullptr)");
            HttpHeaders bodiless;
            for (const std::pair<std::string, std::string>& header : headers) {
                if (!equalsNoCase(header.first, "Content-Type") && !equalsNoCase(header.first, "Content-Length") &&
                    !equalsNoCase(header.first, "Transfer-Encoding"))
                    bodiless.push_back(header);
            }
            buildHeaderList(bodiless);
        }
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_URL, hop.url.c_str()),
                       "curl_easy_setopt(curlHandle_, CURLOPT_URL, hop.url.c_str())");
        startHop(hop.method, hop.url);
        currentHopIsOrigin_ = hop.sameOrigin;
        if (globalTracer.load(std::memory_order_acquire) != nullptr) {
            // The URL with the request's own secrets hidden, as libcurl's
            // lines are.
            const std::string shown = hiddenTexts()->mask(hop.url, true);
            traceWriteMasked(maskedWith_, traceLevelInfo, CLI_SOURCE_FILE, __LINE__,
                             "Issue another request to this URL: '" + shown + "' (" + hop.method +
                                 (hop.withBody && bodyHasBytes_ ? " with its body" : " without a body") +
                                 ", after status " + std::to_string(answer_.status) + ")");
        }
        if (!hop.sameOrigin) CLI_TRACE_INFO("Redirected to another host: the session's credentials are not sent there");
        installCredentials(hop.sameOrigin);
        installHopHeaders(hop.sameOrigin);
        CLI_CURL_CHECK(
            curl_easy_setopt(curlHandle_, CURLOPT_REFERER, hop.referer.empty() ? nullptr : hop.referer.c_str()),
            "curl_easy_setopt(curlHandle_, CURLOPT_REFERER, hop.referer.c_str())");
    }

    long httpFailCode = 0;
    CLI_CURL_CHECK(curl_easy_getinfo(curlHandle_, CURLINFO_RESPONSE_CODE, &httpFailCode),
                   "curl_easy_getinfo(curlHandle_, CURLINFO_RESPONSE_CODE, &httpFailCode)");
    const bool success = httpFailCode / 100 == 2;
    // What the request asked for (a 304 to a conditional request, a 416
    // past a listing's end) is no failure wherever it came from, and needs
    // no body: the handler has its say on it. Any other status that is no
    // success is a failure.
    const bool failure = !success && !statusTaken(httpFailCode);
    // Another server's refusal is not the destination's: neither its
    // messages nor a refused login are taken for the destination's.
    if (failure && !currentHopIsOrigin_) throwRedirectedFailure(httpFailCode);
    if (httpFailCode == 200 && equalsNoCase(factorType_, factorTallock)) throw SecureTokenException(passcodeMode_);
    // A body cut at its bound holds no whole message to show.
    if (failure && answer_.errorBodyCut == ErrorBodyCut::tooLong) {
        throwStatusFailure(httpFailCode, "Cause: the server's reply to the failed request is longer than the " +
                                             std::to_string(errorBodyLimit) +
                                             " bytes the client reads of one; the rest was not read.");
    }
    if (failure && answer_.errorBodyCut == ErrorBodyCut::tooSlow) {
        throwStatusFailure(httpFailCode, "Cause: the server's reply to the failed request did not end within the " +
                                             std::to_string(errorBodySeconds_) +
                                             " seconds the client waits for one; the rest was not read.");
    }
    if (HttpRequestCompleteHandlerBase* complete = dynamic_cast<HttpRequestCompleteHandlerBase*>(&handler)) {
        if (complete->onRequestComplete(static_cast<std::int32_t>(httpFailCode))) return;
    }
    if (success) return;
    if (!currentHopIsOrigin_) throwRedirectedFailure(httpFailCode);
    throwStatusFailure(httpFailCode, std::string());
}

bool HttpRequest::Impl::statusTaken(long status) const {
    return status / 100 != 2 && completeHandler_ != nullptr &&
           completeHandler_->takesStatus(static_cast<std::int32_t>(status));
}

void HttpRequest::Impl::throwRedirectedFailure(long status) {
    throw ServerException(std::string(catalogueText(msgRequestFailed)) + "\nCause: the request was redirected to " +
                          reachedOrigin() + ", which answered with HTTP status " + std::to_string(status) + ".");
}

namespace {

template <class Failure>
[[noreturn]] void throwWithCause(Failure failure, const std::string& cause) {
    if (!cause.empty()) failure.message += "\n" + cause;
    throw failure;
}

}  // namespace

void HttpRequest::Impl::throwStatusFailure(long status, const std::string& cause) {
    switch (status) {
    case 401:
        if (cookies_.find(authCookieName) == cookies_.end()) throwWithCause(Http401Exception(), cause);
        throwWithCause(Http401SessionExpiredException(), cause);
    case 403: throwWithCause(Http403Exception(), cause);
    case 404: throwWithCause(Http404Exception(), cause);
    case 500: throwWithCause(Http500Exception(), cause);
    case 503: throwWithCause(Http503Exception(), cause);
    // Any other status the server answered is its failure, named by the status.
    default: throwWithCause(HttpStatusException(status), cause);
    }
}

// ---- options and headers ----------------------------------------------------

void HttpRequest::Impl::setCommonOptions(std::uint32_t traceHideBits) {
    traceHideBits_ = traceHideBits;
    CLI_CURL_CHECK(
        curl_easy_setopt(curlHandle_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)),
        "curl_easy_setopt(curlHandle_, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS )");
    const std::string protocol = connectionData_.protocol();
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_DEFAULT_PROTOCOL, protocol.c_str()),
                   "curl_easy_setopt(curlHandle_, CURLOPT_DEFAULT_PROTOCOL, connectionData_.protocol() )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_USERAGENT, userAgent_.c_str()),
                   "curl_easy_setopt(curlHandle_, CURLOPT_USERAGENT, userAgent_.c_str() )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_SSL_VALIDATE_CERTIFICATE,
                                    static_cast<curl_ssl_validate_cert_callback>(curlValidateCertificate)),
                   "curl_easy_setopt(curlHandle_, CURLOPT_SSL_VALIDATE_CERTIFICATE, curlValidateCertificate )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, this),
                   "curl_easy_setopt(curlHandle_, CURLOPT_SSL_VALIDATE_CERTIFICATE_DATA, this )");
    // The client follows a redirect itself (perform), one request per hop,
    // once RedirectJudge allowed it: libcurl never goes anywhere on its own.
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_FOLLOWLOCATION, 0L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_FOLLOWLOCATION, 0L )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_FAILONERROR, 0L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_FAILONERROR, 0L )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_BUFFERSIZE, 128L * 1024L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_BUFFERSIZE, 128L * 1024L )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024L )");
    const NetworkLimits limits = networkLimits();
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs),
                   "curl_easy_setopt(curlHandle_, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_LOW_SPEED_LIMIT, 1L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_LOW_SPEED_LIMIT, 1L )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds),
                   "curl_easy_setopt(curlHandle_, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds )");
    errorBodySeconds_ = limits.errorBodySeconds;
    // Every transfer's progress is followed: an error reply's body is read
    // within its time bound also while nothing arrives.
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_PROGRESSFUNCTION, curlProgressCallback),
                   "curl_easy_setopt(curlHandle_, CURLOPT_PROGRESSFUNCTION, curlProgressCallback )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_PROGRESSDATA, static_cast<void*>(this)),
                   "curl_easy_setopt(curlHandle_, CURLOPT_PROGRESSDATA , static_cast< void* >( this ) )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_NOPROGRESS, 0L),
                   "curl_easy_setopt(curlHandle_, CURLOPT_NOPROGRESS, 0L )");
    if (loggingOut_) {
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_TIMEOUT_MS, limits.logoutMs),
                       "curl_easy_setopt(curlHandle_, CURLOPT_TIMEOUT_MS, limits.logoutMs )");
    }
    // Every request libcurl sends passes here first (also one it repeats
    // itself on a new connection): its reply starts anew.
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_PREREQFUNCTION, curlPrerequest),
                   "curl_easy_setopt(curlHandle_, CURLOPT_PREREQFUNCTION, curlPrerequest )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_PREREQDATA, this),
                   "curl_easy_setopt(curlHandle_, CURLOPT_PREREQDATA, this )");
}

void HttpRequest::Impl::buildHeaderList(const HttpHeaders& headers) {
    // Room for every header from the start: a list that grew would move short values (a passcode's digits live in
    // the string itself) and free the old storage unwiped.
    HttpHeaders all;
    all.reserve(headers.size() + 6);
    all = headers;
    all.emplace_back("Accept-Language", "en-US");
    all.emplace_back(applicationTypeHeader, userAgent_);
    if (serviceMode_) all.emplace_back(visibilityHeader, visibilityInternal);
    // The session's secrets follow the caller's and the client's own headers.
    // The list for another host has neither them nor a header of the caller
    // that carries a password-format value (one of traceSecrets_, kept as it
    // is sent).
    const std::size_t publicCount = all.size();
    const auto foreignMayHave = [&](std::size_t i) {
        return i < publicCount && (i >= headers.size() || std::find(traceSecrets_.begin(), traceSecrets_.end(),
                                                                    all[i].second) == traceSecrets_.end());
    };
    if (!sessionToken_.empty()) all.emplace_back(tokenHeader, sessionToken_);
    if (passcodeMode_) {
        all.emplace_back(mfaTypeHeader, factorTallock);
        SensitiveString* passcode = connectionData_.token();
        std::string value;
        if (passcode != nullptr) {
            Unprotected guard(*passcode);
            hideSecretInTrace(std::string_view(guard.c_str()));
            value = guard.c_str();
        }
        all.emplace_back(mfaFactorTokenHeader, value);
        R_MEM_cleanse(&value[0], value.size());
    }

    freeHeaderLists();
    curl_slist* full = nullptr;
    curl_slist* foreign = nullptr;
    try {
        for (std::size_t i = 0; i < all.size(); ++i) {
            std::string line = all[i].first + ": " + all[i].second;
            curl_slist* next = curl_slist_append(full, line.c_str());
            if (next == nullptr) {
                R_MEM_cleanse(&line[0], line.size());
                throw InternalException("Out of memory while constructing curl_slist", CLI_SOURCE_FILE, __LINE__);
            }
            full = next;
            if (foreignMayHave(i)) {
                next = curl_slist_append(foreign, line.c_str());
                if (next == nullptr)
                    throw InternalException("Out of memory while constructing curl_slist", CLI_SOURCE_FILE, __LINE__);
                foreign = next;
            }
            // The line holds the value too. A fill just before a string's end is a dead store the optimiser
            // drops; the cleanse call is not.
            R_MEM_cleanse(&line[0], line.size());
        }
        for (std::pair<std::string, std::string>& header : all) R_MEM_cleanse(&header.second[0], header.second.size());
    } catch (...) {
        for (std::pair<std::string, std::string>& header : all) R_MEM_cleanse(&header.second[0], header.second.size());
        freeWipedHeaderList(full);
        freeWipedHeaderList(foreign);
        throw;
    }
    headerList_ = full;
    foreignHeaderList_ = foreign;
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HTTPHEADER, headerList_),
                   "curl_easy_setopt(curlHandle_, CURLOPT_HTTPHEADER, headerList_)");
}

void HttpRequest::Impl::setResponseHandlers(HttpHandlerBase& handler) {
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HEADERDATA, this),
                   "curl_easy_setopt(curlHandle_, CURLOPT_HEADERDATA, this )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HEADERFUNCTION, curlHeaderCallback),
                   "curl_easy_setopt(curlHandle_, CURLOPT_HEADERFUNCTION, curlHeaderCallback)");
    // Without a data handler the body is read and dropped, never printed.
    static NullDataSink dropAll;
    HttpResponseDataHandlerBase* writeHandler = dynamic_cast<HttpResponseDataHandlerBase*>(&handler);
    dataHandler_ = writeHandler != nullptr ? writeHandler : &dropAll;
    discardBody_ = dynamic_cast<NullDataSink*>(dataHandler_) != nullptr;
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_WRITEDATA, this),
                   "curl_easy_setopt(curlHandle_, CURLOPT_WRITEDATA, this )");
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_WRITEFUNCTION, curlReplyDataCallback),
                   "curl_easy_setopt(curlHandle_, CURLOPT_WRITEFUNCTION, curlReplyDataCallback)");
    headerHandler_ = dynamic_cast<HttpResponseHeaderHandlerBase*>(&handler);
    completeHandler_ = dynamic_cast<HttpRequestCompleteHandlerBase*>(&handler);
}

// ---- redirects --------------------------------------------------------------

int HttpRequest::Impl::curlPrerequest(void* request, char*, char*, int, int) {
    return static_cast<Impl*>(request)->onPrerequest();
}

int HttpRequest::Impl::onPrerequest() {
    startReply();
    return CURL_PREREQFUNC_OK;
}

void HttpRequest::Impl::startReply() {
    replyFraming_.startRequest();
    clearReplyHeaders();
    dropReplyData_ = false;
    errorReply_ = false;
    errorBodyBytes_ = 0;
    errorBodyDeadline_ = 0;
    errorBodyCut_ = ErrorBodyCut::none;
    replyBodyUnused_ = false;
    unusedBodyClosed_ = false;
}

void HttpRequest::Impl::installCredentials(bool sameOrigin) {
    if (!sameOrigin) {
        // libcurl would send them to whatever URL it is given.
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_COOKIE, nullptr),
                       "curl_easy_setopt(curlHandle_, CURLOPT_COOKIE, nullptr)");
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_USERNAME, nullptr),
                       "curl_easy_setopt(curlHandle_, CURLOPT_USERNAME, nullptr)");
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_PASSWORD, nullptr),
                       "curl_easy_setopt(curlHandle_, CURLOPT_PASSWORD, nullptr)");
        return;
    }
    if (!cookieText_.empty()) {
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_COOKIE, cookieText_.c_str()),
                       "curl_easy_setopt(curlHandle_, CURLOPT_COOKIE, authCookie->second.value.c_str() )");
    } else if (!keystoreMode_) {
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_USERNAME, connectionData_.user().c_str()),
                       "curl_easy_setopt(curlHandle_, CURLOPT_USERNAME, connectionData_.user().c_str() )");
        Unprotected passwordGuard(connectionData_.password());
        hideSecretInTrace(std::string_view(passwordGuard.c_str()));
        hideBasicCredential(connectionData_.user(), passwordGuard.c_str());
        CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_PASSWORD, passwordGuard.c_str()),
                       "curl_easy_setopt(curlHandle_, CURLOPT_PASSWORD, passwordGuard.c_str() )");
    }
}

void HttpRequest::Impl::installHopHeaders(bool sameOrigin) {
    CLI_CURL_CHECK(curl_easy_setopt(curlHandle_, CURLOPT_HTTPHEADER, sameOrigin ? headerList_ : foreignHeaderList_),
                   "curl_easy_setopt(curlHandle_, CURLOPT_HTTPHEADER, headerList_)");
}

// ---- callbacks ----------------------------------------------------------------

std::size_t HttpRequest::Impl::curlHeaderCallback(char* line, std::size_t size, std::size_t count, void* request) {
    if (size == 0 || count == 0) return 0;
    Impl* self = static_cast<Impl*>(request);
    try {
        return self->onHeaderLine(line, size * count);
    } catch (...) {
        self->callbackFailure_ = std::current_exception();
        return 0;
    }
}

std::size_t HttpRequest::Impl::onHeaderLine(const char* line, std::size_t n) {
    switch (replyFraming_.headerLine(line, n)) {
    case ReplyFraming::Line::status:
    case ReplyFraming::Line::interimEnd: clearReplyHeaders(); return n;
    case ReplyFraming::Line::end:
        endReplyHeaders();
        // A body nobody uses is not waited for, however slowly it comes:
        // ending the transfer here closes its connection.
        if (replyBodyUnused_) {
            unusedBodyClosed_ = true;
            return 0;
        }
        return n;
    case ReplyFraming::Line::field:
    case ReplyFraming::Line::after: break;
    }
    // Which body the server meant is not known.
    const std::string framingFault = replyFraming_.fault();
    if (!framingFault.empty()) throw TransferFailedException(framingFault);
    const char* end = line + n;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    if (colon == nullptr) return n;
    const char* valueBegin = colon + 1;
    const char* valueEnd = end;
    while (valueBegin < valueEnd && isTrimmed(*valueBegin)) ++valueBegin;
    while (valueEnd > valueBegin && isTrimmed(valueEnd[-1])) --valueEnd;
    // Session state is taken only from the destination itself, and never with
    // a line break inside: it goes back in request headers, where one would
    // end the header and start another. A cookie or token any server sets is
    // a secret all the same.
    const bool breaksLine =
        std::find_if(valueBegin, valueEnd, [](char c) { return c == '\r' || c == '\n'; }) != valueEnd;
    if (breaksLine && (equalsNoCase(line, colon, "Set-Cookie") || equalsNoCase(line, colon, tokenHeader))) {
        CLI_TRACE_WARN(std::string("Ignored a response header with a line break in its value: ") +
                       std::string(line, colon));
        hideSecretInTrace(std::string_view(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin)));
    } else if (equalsNoCase(line, colon, "Set-Cookie")) {
        parseSetCookie(std::string(valueBegin, valueEnd), currentHopIsOrigin_);
    } else if (equalsNoCase(line, colon, tokenHeader)) {
        hideSecretInTrace(std::string_view(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin)));
        if (currentHopIsOrigin_) sessionToken_.assign(valueBegin, valueEnd);
    } else if (currentHopIsOrigin_ && equalsNoCase(line, colon, mfaInfoHeader)) {
        rapidjson::Document info;
        if (utils::parseJson(info, valueBegin, static_cast<std::size_t>(valueEnd - valueBegin)).ok() &&
            info.IsObject()) {
            rapidjson::Value::ConstMemberIterator types = info.FindMember(validFactorTypesMember);
            if (types != info.MemberEnd() && types->value.IsArray()) {
                for (const rapidjson::Value& type : types->value.GetArray()) {
                    if (type.IsString() &&
                        equalsNoCase(type.GetString(), type.GetString() + type.GetStringLength(), factorTallock)) {
                        factorType_ = factorTallock;
                    }
                }
            }
        }
    }
    // The fields of the reply the body belongs to reach the handler once
    // its block ended: an interim reply's or a redirect's never do.
    if (headerHandler_ != nullptr && !replyFraming_.headerEnded()) replyHeaders_.emplace_back(line, n);
    return n;
}

void HttpRequest::Impl::clearReplyHeaders() {
    for (std::string& line : replyHeaders_) R_MEM_cleanse(&line[0], line.size());
    replyHeaders_.clear();
}

void HttpRequest::Impl::endReplyHeaders() {
    const int status = replyFraming_.status();
    dropReplyData_ = RedirectJudge::isRedirect(status, replyFraming_.location());
    errorReply_ = !dropReplyData_ && status / 100 != 2;
    // Another origin's failure is told by its status alone: the messages of
    // its body are not the destination's.
    const bool foreignFailure = !currentHopIsOrigin_ && !statusTaken(status);
    const bool errorBodyDropped = errorReply_ && (!errorBodyWanted_ || foreignFailure);
    replyBodyUnused_ = dropReplyData_ || discardBody_ || errorBodyDropped;
    if (errorReply_ && !replyBodyUnused_)
        errorBodyDeadline_ = tickCountMs() + static_cast<std::uint64_t>(errorBodySeconds_) * msPerSecond;
    // The fields of a reply whose body the handler does not get speak for
    // nothing it gets.
    if (headerHandler_ != nullptr && !dropReplyData_ && !errorBodyDropped) {
        for (const std::string& line : replyHeaders_) {
            const char* begin = line.data();
            const char* colon = static_cast<const char*>(std::memchr(begin, ':', line.size()));
            const char* valueBegin = colon + 1;
            const char* valueEnd = begin + line.size();
            while (valueBegin < valueEnd && isTrimmed(*valueBegin)) ++valueBegin;
            while (valueEnd > valueBegin && isTrimmed(valueEnd[-1])) --valueEnd;
            headerHandler_->onResponseHeader(begin, colon, valueBegin, valueEnd);
        }
    }
    clearReplyHeaders();
}

std::size_t HttpRequest::Impl::curlReplyDataCallback(char* bytes, std::size_t size, std::size_t count, void* request) {
    Impl* self = static_cast<Impl*>(request);
    const std::size_t total = size * count;
    // The transfer of a body nobody uses ended with its header block.
    if (self->replyBodyUnused_) {
        self->unusedBodyClosed_ = true;
        return 0;
    }
    if (self->errorReply_) {
        if (total > errorBodyLimit - self->errorBodyBytes_) {
            self->errorBodyCut_ = ErrorBodyCut::tooLong;
            return 0;
        }
        self->errorBodyBytes_ += total;
    }
    return curlWriteDataCallback(bytes, size, count, self->dataHandler_);
}

// The server's messages on a failed request are a few KiB of JSON; one that
// never ends would fill the memory, or a download's file.
const std::size_t HttpRequest::Impl::errorBodyLimit = 1024 * 1024;

std::size_t HttpRequest::Impl::curlWriteDataCallback(char* bytes, std::size_t size, std::size_t count, void* handler) {
    if (size == 0 || count == 0) return 0;
    HttpResponseDataHandlerBase* target = static_cast<HttpResponseDataHandlerBase*>(handler);
    // The whole buffer in one call: libcurl hands over bytes (size 1), and a
    // call per byte made the handlers' per-call work dominate large replies.
    const std::size_t total = size * count;
    bool accepted = false;
    try {
        accepted = target->onResponseData(bytes, total);
    } catch (...) {
        accepted = false;
    }
    return accepted ? total : 0;
}

std::size_t HttpRequest::Impl::curlUploadDataCallback(char* buffer, std::size_t size, std::size_t count, void* upload) {
    if (size == 0 || count == 0) return 0;
    Upload* context = static_cast<Upload*>(upload);
    HttpStreamingDataProviderBase* source =
        context->body == nullptr ? nullptr : dynamic_cast<HttpStreamingDataProviderBase*>(context->body->get());
    if (source == nullptr) return 0;
    const std::size_t want = size * count;
    std::size_t r = 0;
    try {
        r = source->read(buffer, want);
    } catch (...) {
        // A source that cannot deliver its promised bytes ends the transfer;
        // its exception is the error the caller sees.
        if (!context->failure) context->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    if (r == want) return r;
    // A short read ends the body; a source that failed must not end it as if
    // it were complete.
    if (source->hasError()) return CURL_READFUNC_ABORT;
    return r;
}

// ---- cookies ------------------------------------------------------------------

void HttpRequest::Impl::parseSetCookie(const std::string& value, bool keep) {
    // Every value the header sets is a secret, whether the jar keeps it or
    // not, and all of them are hidden at once: a header may set thousands.
    hideSecretsInTrace(setCookieSecrets(value));
    if (!keep) return;
    try {
        const SetCookieValue read = readSetCookie(value);
        Cookie record;
        record.expires = std::string(read.expires);
        record.domain = std::string(read.domain);
        record.path = std::string(read.path);
        record.secure = read.secure;
        record.httpOnly = read.httpOnly;
        if (read.maxAgeGiven) {
            const unsigned int maxAge = utils::fromString<unsigned int>(std::string(read.maxAge));
            if (maxAge == 0) throw std::runtime_error("Dropping cookie due to max age is 0");
            record.maxAge = static_cast<std::int32_t>(std::min<unsigned int>(maxAge, 0x7fffffffu));
        }
        for (const SetCookieValue::Cookie& cookie : read.cookies) {
            const std::string name(cookie.name);
            if (name.empty() || cookies_.find(name) != cookies_.end()) continue;
            Cookie kept = record;
            kept.value = name + "=" + std::string(cookie.value);
            cookies_.emplace(name, kept);
        }
    } catch (const std::exception& e) {
        CLI_TRACE_WARN("Failed to process cookie \"" + maskCookieText(value) + "\" with: " + e.what());
    }
}

std::string HttpRequest::Impl::maskCookieText(const std::string& value) { return maskSetCookie(value, hiddenTextMark); }

// ---- traffic trace --------------------------------------------------------------

namespace {

// The secret header name that `line` starts with (followed by a colon), or null.
template <std::size_t N>
const char* secretNameOf(const char* line, std::size_t length, const char* const (&names)[N]) {
    for (const char* name : names) {
        const std::size_t n = std::strlen(name);
        if (length > n && line[n] == ':' && equalsNoCase(line, line + n, name)) return name;
    }
    return nullptr;
}

}  // namespace

bool HttpRequest::Impl::maskOutgoingHeaders(const std::string& block, std::string& masked) {
    masked.clear();
    std::size_t i = 0;
    while (i < block.size()) {
        const std::size_t lineFeed = block.find('\n', i);
        const std::size_t end = lineFeed == std::string::npos ? block.size() : lineFeed;
        const char* name = secretNameOf(block.data() + i, end - i, secretRequestHeaders);
        if (name != nullptr) {
            // Without a line end the extent of the secret is unknown.
            if (lineFeed == std::string::npos) return false;
            masked += std::string(block, i, std::strlen(name)) + ": " + hiddenTextMark;
        } else {
            masked.append(block, i, end - i);
        }
        if (lineFeed == std::string::npos) break;
        masked += '\n';
        i = lineFeed + 1;
    }
    return true;
}

std::string HttpRequest::Impl::maskIncomingHeader(const std::string& line) {
    const char* name = secretNameOf(line.data(), line.size(), secretResponseHeaders);
    if (name == nullptr) return line;
    std::string masked = std::string(line, 0, std::strlen(name)) + ": ";
    if (equalsNoCase(name, "Set-Cookie")) {
        // Of a cookie its values are hidden; its attributes tell no secret.
        std::size_t end = line.size();
        while (end > std::strlen(name) + 1 && isTrimmed(line[end - 1])) --end;
        std::size_t begin = std::strlen(name) + 1;
        while (begin < end && isTrimmed(line[begin])) ++begin;
        masked += maskCookieText(line.substr(begin, end - begin));
    } else {
        masked += hiddenTextMark;
    }
    // Keep the line end, so that the caller cuts the same two characters.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        masked += "\r\n";
    } else if (!line.empty() && line.back() == '\n') {
        masked += "\n";
    }
    return masked;
}

std::string HttpRequest::Impl::maskUrlCredentials(const std::string& text) { return HiddenTexts().mask(text, true); }

// An error reply or one object is a few KiB and is kept whole; of a listing
// page the first records show its form, and the count of the rest its size.
// A paged listing of hundreds of pages then adds some tens of MiB at most,
// which the trace file's own bound cuts short.
const std::size_t HttpRequest::Impl::traceBodyLimit = 64 * 1024;

std::shared_ptr<const HiddenTexts> HttpRequest::Impl::hiddenTexts() {
    std::shared_ptr<const HiddenTexts> run = traceHiddenTexts();
    maskedWith_ = run->generation();
    if (traceSecrets_.empty()) return run;
    // Made again only when the run's texts or the request's change.
    bool same =
        combinedHidden_ && combinedFrom_ == run->generation() && combinedSecrets_.size() == traceSecrets_.size();
    for (std::size_t i = 0; same && i < traceSecrets_.size(); ++i) {
        same = std::string_view(combinedSecrets_[i].data(), combinedSecrets_[i].size()) == traceSecrets_[i];
    }
    if (same) return combinedHidden_;
    auto combined = std::make_shared<HiddenTexts>(*run);
    combinedSecrets_.clear();
    for (const std::string& text : traceSecrets_) {
        combined->addText(text);
        combinedSecrets_.emplace_back(text.begin(), text.end());
    }
    combinedFrom_ = run->generation();
    combinedHidden_ = std::move(combined);
    return combinedHidden_;
}

void HttpRequest::Impl::traceShown(TracedBody& body, const std::string& shown, std::size_t released) {
    if (released == 0) return;
    body.kept += released;
    if (shown.empty() || globalTracer.load(std::memory_order_acquire) == nullptr) return;
    // Masked as the body came, with the run's hidden texts and the request's.
    traceWriteMasked(body.maskedWith, traceLevelDebug, CLI_SOURCE_FILE, __LINE__,
                     std::string(body.title) + ":\n" + shown);
}

void HttpRequest::Impl::traceBody(TracedBody& body, const char* bytes, std::size_t count) {
    // A hidden body (a schema of many megabytes), or the part of a body past
    // its bound, costs its byte count alone: it is not even looked at.
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, traceBodyLimit - std::min(body.read, traceBodyLimit)));
    body.leftOut += count - taken;
    if (taken == 0) return;
    body.read += taken;
    std::string shown;
    std::size_t released = body.masked.write(*hiddenTexts(), std::string_view(bytes, taken), true, shown);
    body.maskedWith = maskedWith_;
    // At the bound the body's trace ends: what is held there may begin a
    // secret that the bytes past it end, and is shown hidden.
    if (body.read == traceBodyLimit) released += body.masked.cut(shown);
    traceShown(body, shown, released);
}

void HttpRequest::Impl::traceReplyData(const char* bytes, std::size_t count) {
    TracedBody& body = tracedBodies_[1];
    if (!replyFraming_.chunked()) {
        traceBody(body, bytes, count);
        return;
    }
    if (replyFraming_.broken()) return;
    traceDecoded(body, replyFraming_, bytes, count);
}

template <class Framing>
void HttpRequest::Impl::traceDecoded(TracedBody& body, Framing& framing, const char* bytes, std::size_t count) {
    std::string decoded;
    framing.decode(bytes, count, decoded);
    traceBody(body, decoded.data(), decoded.size());
    if (!decoded.empty()) R_MEM_cleanse(&decoded[0], decoded.size());
    if (framing.broken()) {
        CLI_TRACE_DEBUG(std::string(body.title) + ": the chunk framing breaks here; the rest is not traced");
    }
}

void HttpRequest::Impl::traceRequestHeaders(const char* bytes, std::size_t count) {
    // libcurl frames the body in chunks when the first Transfer-Encoding
    // field it sends names "chunked" anywhere in its value (one it adds
    // itself for a body of unknown size, or one the user gives).
    static const char field[] = "Transfer-Encoding:";
    static const char coding[] = "chunked";
    requestChunks_.reset();
    requestChunked_ = false;
    const std::string_view block(bytes, count);
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(at, end - at);
        if (line.size() >= sizeof field - 1 && equalsNoCase(line.data(), line.data() + sizeof field - 1, field)) {
            std::string_view value = line.substr(sizeof field - 1);
            value = value.substr(0, value.find('\r'));
            for (std::size_t i = 0; !requestChunked_ && i + sizeof coding - 1 <= value.size(); ++i) {
                requestChunked_ = equalsNoCase(value.data() + i, value.data() + i + sizeof coding - 1, coding);
            }
            return;
        }
        at = end + 1;
    }
}

void HttpRequest::Impl::traceRequestData(const char* bytes, std::size_t count) {
    TracedBody& body = tracedBodies_[0];
    if (!requestChunked_) {
        traceBody(body, bytes, count);
        return;
    }
    if (requestChunks_.broken() || requestChunks_.done()) return;
    traceDecoded(body, requestChunks_, bytes, count);
}

void HttpRequest::Impl::traceLeftOut() {
    for (TracedBody& body : tracedBodies_) {
        // The transfer has ended: what was held for the next piece is traced
        // as it stands, looked at once more with the secrets the run has now.
        try {
            std::string shown;
            if (body.masked.held() != 0) {
                body.masked.write(*hiddenTexts(), std::string_view(), true, shown);
                body.maskedWith = maskedWith_;
            }
            const std::size_t released = body.masked.finish(shown);
            traceShown(body, shown, released);
        } catch (...) {
            // The trace loses what was held, never the request.
            traceFault(CLI_SOURCE_FILE, __LINE__, body.masked.held(), faultCause());
            body.masked.clear();
        }
        if (body.leftOut != 0) {
            CLI_TRACE_DEBUG(std::string(body.title) + ": " + std::to_string(body.leftOut) +
                            " more bytes, not traced (the trace keeps the first " + std::to_string(traceBodyLimit) +
                            " bytes of each)");
        }
        body.kept = 0;
        body.read = 0;
        body.leftOut = 0;
    }
    replyFraming_.startRequest();
    requestChunked_ = false;
    requestChunks_.reset();
}

int HttpRequest::Impl::curlTrace(CURL*, curl_infotype type, char* bytes, std::size_t count, void* request) {
    if (globalTracer.load(std::memory_order_acquire) == nullptr) return 0;
    // A fault of the trace costs it these bytes (and what the bodies held),
    // never the transfer.
    Impl* self = static_cast<Impl*>(request);
    try {
        self->trace(type, bytes, count);
    } catch (...) {
        self->dropTracedBodies(count, faultCause());
    }
    return 0;
}

void HttpRequest::Impl::dropTracedBodies(std::size_t count, const char* cause) noexcept {
    std::size_t held = 0;
    for (TracedBody& body : tracedBodies_) {
        held += body.masked.held();
        body.masked.clear();
    }
    traceFault(CLI_SOURCE_FILE, __LINE__, count + held, cause);
}

void HttpRequest::Impl::trace(curl_infotype type, const char* bytes, std::size_t count) {
    // A URL may carry the user's name and password (libcurl names the URL
    // of a redirect with them): no traced text keeps them, nor any hidden
    // text. Bodies are masked as traceBody writes them.
    const auto masked = [&] { return hiddenTexts()->mask(std::string_view(bytes, count), true); };
    const auto body = [&](TracedBody& traced) { traceBody(traced, bytes, count); };
    const std::string countText = std::to_string(count);
    auto cut = [](const std::string& t, std::size_t n) {
        return t.size() >= n ? t.substr(0, t.size() - n) : std::string();
    };
    switch (type) {
    case CURLINFO_HEADER_IN:
        if (traceHideBits_ & traceHideHeaderIn) {
            CLI_TRACE_DEBUG("[CURL] Header in data (" + countText + " bytes)");
        } else {
            CLI_TRACE_DEBUG("[CURL] Response header: " + cut(maskIncomingHeader(masked()), 2));
        }
        break;
    case CURLINFO_HEADER_OUT: {
        traceRequestHeaders(bytes, count);
        std::string outgoing;
        if ((traceHideBits_ & traceHideHeaderOut) || !maskOutgoingHeaders(masked(), outgoing)) {
            CLI_TRACE_DEBUG("[CURL] Header out data (" + countText + " bytes)");
        } else {
            CLI_TRACE_DEBUG("[CURL] Request header:\n" + cut(outgoing, 2));
        }
        break;
    }
    case CURLINFO_DATA_IN:
        if (traceHideBits_ & traceHideDataIn) {
            CLI_TRACE_DEBUG("[CURL] Data in (" + countText + " bytes)");
        } else {
            traceReplyData(bytes, count);
        }
        break;
    case CURLINFO_DATA_OUT:
        if (traceHideBits_ & traceHideDataOut) {
            CLI_TRACE_DEBUG("[CURL] Data out (" + countText + " bytes)");
        } else {
            traceRequestData(bytes, count);
        }
        break;
    case CURLINFO_SSL_DATA_IN:
        if (traceHideBits_ & traceHideSslDataIn) {
            CLI_TRACE_DEBUG("[CURL] SSL data in (" + countText + " bytes)");
        } else {
            body(tracedBodies_[3]);
        }
        break;
    case CURLINFO_SSL_DATA_OUT:
        if (traceHideBits_ & traceHideSslDataOut) {
            CLI_TRACE_DEBUG("[CURL] SSL data out (" + countText + " bytes)");
        } else {
            body(tracedBodies_[2]);
        }
        break;
    default: {
        if (traceHideBits_ & traceHideText) break;
        const std::string text = masked();
        if (text.find("Server auth") != std::string::npos) break;
        CLI_TRACE_DEBUG("[CURL] " + cut(text, 1));
        break;
    }
    }
}

// ---- progress -------------------------------------------------------------------

int HttpRequest::Impl::curlProgressCallback(void* request, double downloadTotal, double downloaded, double uploadTotal,
                                            double uploaded) {
    Impl* self = static_cast<Impl*>(request);
    // The reply's status is the answer, and tells of the bound.
    if (self->errorBodyOverdue()) return 1;
    try {
        switch (self->progressShown_) {
        case ProgressShown::download: return self->progress(false, downloadTotal, downloaded);
        case ProgressShown::upload: return self->progress(true, uploadTotal, uploaded);
        case ProgressShown::none: break;
        }
    } catch (...) {}
    return 0;
}

bool HttpRequest::Impl::errorBodyOverdue() {
    if (errorBodyDeadline_ == 0 || tickCountMs() < errorBodyDeadline_) return false;
    errorBodyCut_ = ErrorBodyCut::tooSlow;
    return true;
}

int HttpRequest::Impl::progress(bool upload, double total, double now) {
    if (!progressStream_.isConsole() || now == 0) return 0;
    const std::uint64_t tick = tickCountMs();
    if (tick - progressTick_ < 1000) return 0;
    progressTick_ = tick;
    std::ostringstream line;
    line << (upload ? "Uploaded " : "Downloaded ")
         << size::format<unsigned long long>(static_cast<unsigned long long>(now));
    const bool showTotal = upload ? progressTotalKnown_ : total > 0.01;
    if (showTotal && total > 0.01) {
        line << " of " << size::format<unsigned long long>(static_cast<unsigned long long>(total)) << " [ "
             << std::fixed << std::setprecision(1) << now * 100 / total << "% ]";
    }
    if (now - progressLastCount_ > 0.01) {
        double speed = 0;
        if (curl_easy_getinfo(curlHandle_, upload ? CURLINFO_SPEED_UPLOAD : CURLINFO_SPEED_DOWNLOAD, &speed) ==
                CURLE_OK &&
            speed != 0) {
            line << " at " << size::formatRate(static_cast<unsigned long long>(speed));
        }
        progressLastCount_ = now;
    } else {
        line << "-WAITING-";
    }
    printProgress(line.str());
    return 0;
}

void HttpRequest::Impl::printProgress(const std::string& text) {
    if (!progressStream_.isConsole()) return;
    const bool erase = text == eraseMarker_;
    std::size_t common = 0;
    if (!erase) {
        const std::size_t limit = std::min(text.size(), progressLine_.size());
        while (common < limit && text[common] == progressLine_[common]) ++common;
    }
    std::string back(progressLine_.size() - common, '\b');
    std::string tail = erase ? std::string() : text.substr(common);
    std::string blank;
    if (erase && !progressLine_.empty()) {
        blank = std::string(progressLine_.size(), ' ') + std::string(progressLine_.size(), '\b');
    } else if (!erase && text.size() < progressLine_.size()) {
        const std::size_t d = progressLine_.size() - text.size();
        blank = std::string(d, ' ') + std::string(d, '\b');
    }
    progressStream_.wrap_ = false;
    try {
        progressStream_.flushPending();
        for (const std::string* piece : {&back, &tail, &blank}) {
            progressStream_.writeWrapped(piece->data(), piece->size());
            progressStream_.flushPending();
        }
        progressStream_.flushBuffer();
    } catch (...) {
        progressStream_.wrap_ = true;
        throw;
    }
    progressStream_.wrap_ = true;
    progressLine_ = erase ? std::string() : text;
}

// ---- certificate decision --------------------------------------------------------

int HttpRequest::Impl::curlValidateCertificate(void* certificate, const char* host, long port, void* request) {
    Impl* self = static_cast<Impl*>(request);
    self->certificateCallbackCalled_ = true;
    try {
        // Keyed by the destination this connection reached: after a redirect
        // to another host or port that is not the one the run began with.
        const std::string destination =
            sec::CertificateStore::destinationKey(host != nullptr ? host : self->connectionData_.address(), port);
        self->certificateDecision_ = self->certificateStore_.validate(
            self->connectionData_.validationPolicy(), destination, static_cast<R_CERT*>(certificate),
            self->certificateDecision_, host != nullptr ? host : self->connectionData_.address());
        if (!self->certificateDecision_) self->certificateRefusal_ = self->certificateStore_.refusal();
        return self->certificateDecision_ ? 1 : 2;
    } catch (...) {
        // The console question may fail (Ctrl-C, a broken stream): no trust then.
        if (!self->callbackFailure_) self->callbackFailure_ = std::current_exception();
        self->certificateDecision_.reset();
        return 2;
    }
}

}  // namespace cli
