// The HTTP request object forwards every request to its implementation.
#include "httpRequest.h"

#include "buildInfo.h"
#include "httpRequestImpl.h"

namespace cli {

// Building the implementation starts libcurl and creates its handles at once, so a keystore that
// cannot be used or a failed start throws from here.
HttpRequest::HttpRequest(CliPrintStream& progressStream, sec::CertificateStore& certificates,
                         HttpConnectionData& connection, bool serviceMode)
    : impl_(new Impl(progressStream, certificates, connection, serviceMode)) {}

// Takes ownership; the pointer must not be null, as the forwarding methods use it unchecked.
HttpRequest::HttpRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as unique_ptr needs it to delete one.
HttpRequest::~HttpRequest() = default;

void HttpRequest::get(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler,
                      std::uint32_t traceHideBits) {
    impl_->get(path, headers, handler, traceHideBits);
}

void HttpRequest::download(const std::string& path, const HttpHeaders& headers, HttpHandlerBase& handler) {
    impl_->download(path, headers, handler);
}

void HttpRequest::send(const std::string& path, const HttpHeaders& headers,
                       const std::shared_ptr<HttpBodyProviderBase>& body, HttpHandlerBase& handler,
                       const char* replacePostWith) {
    impl_->send(path, headers, body, handler, replacePostWith);
}

std::string makeUserAgent() { return std::string("halvcmd/") + clientVersion; }

// Replaces the former list and adds nothing to it, so the empty list from ~TraceHiding ends every
// hiding in force.
void HttpRequest::hideInTrace(const std::vector<std::string>& secrets) { impl_->traceSecrets_ = secrets; }

}  // namespace cli
