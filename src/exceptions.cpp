#include "exceptions.h"

#include <utility>

#include "messageCatalogue.h"
#include "utilsTracing.h"

namespace cli {

namespace {

std::string catalogue(int id) { return Message(id).format(); }

std::string catalogue(int id, const std::string& a0) { return Message(id).arg(a0).format(); }

std::string catalogue(int id, const std::string& a0, const std::string& a1) {
    return Message(id).arg(a0).arg(a1).format();
}

}  // namespace

Exception::Exception(std::string message_, int code_) : message(std::move(message_)), code(code_) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message.c_str(); }

// ---- internal errors ----

InternalException::InternalException(const std::string& text, const char* file, int line)
    : Exception(formatLocation(text, file, line), internalErrorCode) {}

std::string InternalException::formatLocation(const std::string& text, const char* file, int line) {
    std::string out = text;
    out += " @ ";
    out += file != nullptr ? file : "";
    out += ':';
    out += std::to_string(line);
    return out;
}

SilentlyDropExceptionImpl::SilentlyDropExceptionImpl(const std::string& reason, const std::string& what,
                                                     const char* file, int line)
    : InternalException(formatMessage(reason, what, file, line), file, line) {}

std::string SilentlyDropExceptionImpl::formatMessage(const std::string& reason, const std::string& what,
                                                     const char* file, int line) {
    std::string text = "Dropping " + what + " due to \"" + reason + "\"";
    CLI_TRACE_WARN(InternalException::formatLocation(text, file, line));
    return text;
}

UnresolvedLinkExceptionImpl::UnresolvedLinkExceptionImpl(const std::string& reference, const std::string& what,
                                                         const char* file, int line)
    : SilentlyDropExceptionImpl(formatMessage(reference), what, file, line) {}

std::string UnresolvedLinkExceptionImpl::formatMessage(const std::string& reference) {
    return "Failed to resolve link to \"" + reference + "\"";
}

std::string formatHttpFailure(long status) { return "HTTP request failed with " + std::to_string(status); }

HttpUnmappedExceptionImpl::HttpUnmappedExceptionImpl(long status, const char* file, int line)
    : InternalException(formatHttpFailure(status), file, line) {}

// ---- syntax errors ----

SyntaxException::SyntaxException(const std::string& message_) : Exception(message_, syntaxErrorCode) {}

UnmappedEnumException::UnmappedEnumException(const std::string& value, const std::string& what)
    : SyntaxException(catalogue(136, value, what)) {}

ConversionError::ConversionError(const std::string& value, const std::string& typeName)
    : SyntaxException(catalogue(75, value, typeName)) {}

OutOfRangeError::OutOfRangeError(const std::string& value, const std::string& rangeText)
    : SyntaxException(catalogue(120, value, rangeText)) {}

// ---- server errors ----

ServerException::ServerException(const std::string& message_) : Exception(message_, serverErrorCode) {}

SilentServerException::SilentServerException() : ServerException(std::string()) {}

MalformedServerResponse::MalformedServerResponse() : ServerException(catalogue(151)) {}

Http401Exception::Http401Exception() : ServerException(catalogue(21)) {}

Http401SessionExpiredException::Http401SessionExpiredException() : ServerException(catalogue(76)) {}

Http403Exception::Http403Exception() : ServerException(catalogue(14)) {}

Http404Exception::Http404Exception() : ServerException(catalogue(34)) {}

Http500Exception::Http500Exception() : ServerException(catalogue(3)) {}

Http503Exception::Http503Exception() : ServerException(catalogue(2)) {}

// ---- client errors ----

ClientException::ClientException(const std::string& message_) : Exception(message_, clientErrorCode) {}

FailedToOpenFileForReadException::FailedToOpenFileForReadException(const std::string& path)
    : ClientException(catalogue(4, path)) {}

FailedToOpenFileForWriteException::FailedToOpenFileForWriteException(const std::string& path)
    : ClientException(catalogue(39, path)) {}

FileGetSizeException::FileGetSizeException(const std::string& path) : ClientException(catalogue(42, path)) {}

FileReadException::FileReadException(const std::string& path) : ClientException(catalogue(65, path)) {}

FileWriteException::FileWriteException(const std::string& path) : ClientException(catalogue(71, path)) {}

FileMoveException::FileMoveException(const std::string& oldPath, const std::string& newPath)
    : ClientException(catalogue(35, oldPath, newPath)) {}

FileFlushException::FileFlushException(const std::string& path) : ClientException(catalogue(160, path)) {}

SslCertificateRejectedException::SslCertificateRejectedException() : ClientException(catalogue(56)) {}

SslConnectivityProblemExcpetion::SslConnectivityProblemExcpetion() : ClientException(catalogue(11)) {}

UnresolvedHostException::UnresolvedHostException() : ClientException(catalogue(201)) {}

// ---- warnings and authentication failures ----

WarningException::WarningException(const std::string& message_) : Exception(message_, warningCode) {}

AuthenticateException::AuthenticateException(const std::string& message_)
    : Exception(message_, authenticationErrorCode) {}

SecureTokenException::SecureTokenException(bool passcodeGiven)
    : AuthenticateException(catalogue(passcodeGiven ? 204 : 153)) {}

}  // namespace cli
