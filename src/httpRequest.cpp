// The request engine is not part of this build yet: every way that needs the
// server ends with a client error that says so, never with a quiet success.
#include "httpRequest.h"

#include "exceptions.h"
#include "buildInfo.h"

namespace cli {

class HttpRequest::Impl {};

HttpRequest::HttpRequest(CliPrintStream&, sec::CertificateStore&, HttpConnectionData&, bool) {
    throw ClientException("HTTP requests are not available in this build");
}

HttpRequest::HttpRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpRequest::~HttpRequest() = default;

void HttpRequest::get(const std::string&, const HttpHeaders&, HttpHandlerBase&, std::uint32_t) {
    throw ClientException("HTTP requests are not available in this build");
}

void HttpRequest::download(const std::string&, const HttpHeaders&, HttpHandlerBase&) {
    throw ClientException("HTTP requests are not available in this build");
}

void HttpRequest::send(const std::string&, const HttpHeaders&, const std::shared_ptr<HttpBodyProviderBase>&,
                       HttpHandlerBase&, const char*) {
    throw ClientException("HTTP requests are not available in this build");
}

std::string makeUserAgent() { return std::string("halvcmd/") + clientVersion; }

}  // namespace cli
