/*
 * Gives each error its message and its code. The base classes of the families (syntax, server,
 * client, warning, authentication and internal errors) fix the code, and the classes derived from
 * them mostly just choose the text, often from the message catalogue. Internal errors also carry
 * the source location at the end of their message, which userText removes for the user. Errors
 * about dropped parts of the schema keep a second, plain wording beside the technical one and
 * write a trace warning as they are built.
 */
#include "exceptions.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "messageCatalogue.h"
#include "utilsTracing.h"

namespace cli {

namespace {

std::string catalogue(MessageId id) { return Message(id).format(); }

std::string catalogue(MessageId id, const std::string& a0) { return Message(id).arg(a0).format(); }

// a0 is handed over before a1, so callers must keep the order the message text expects, such as
// the old path before the new one for a rename.
std::string catalogue(MessageId id, const std::string& a0, const std::string& a1) {
    return Message(id).arg(a0).arg(a1).format();
}

}  // namespace

Exception::Exception(std::string message_, int code_) : message(std::move(message_)), code(code_) {}

Exception::~Exception() = default;

// The pointer leads into message, so it holds only as long as the exception lives and message is
// not changed.
const char* Exception::what() const noexcept { return message.c_str(); }

// ---- internal errors ----

OutputClosedException::OutputClosedException() : Exception("The output was closed by its reader", outputClosedCode) {}

// Derives from Exception directly: it has the server's code, but a handler for ServerException
// does not catch it, and rethrowAsSchemaFault lets it pass as it is.
SchemaTooDeepException::SchemaTooDeepException(const std::string& text) : Exception(text, serverErrorCode) {}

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

std::string InternalException::userText(const std::exception& e) {
    const std::string text = e.what();
    // Other exceptions have no location added, so an " @ " in their text is part of the message
    // and must stay.
    if (dynamic_cast<const InternalException*>(&e) == nullptr) return text;
    // The search runs from the end because the text itself may hold the mark: "x @ y @ a.cpp:12"
    // gives "x @ y".
    const std::string::size_type at = text.rfind(" @ ");
    return at == std::string::npos ? text : text.substr(0, at);
}

// The constructor leaves part and member alone; whoever knows the place fills them in later, and
// userReason copes with either being empty.
SilentlyDropExceptionImpl::SilentlyDropExceptionImpl(const std::string& reason, const std::string& what,
                                                     const char* file, int line, const std::string& plain_)
    : InternalException(formatMessage(reason, what, file, line), file, line), plain(plain_) {}

// Builds a phrase without a final full stop. With member "size" and both part and plain empty it
// reads: the member "size" of one of its parameters cannot be given on the command line.
std::string SilentlyDropExceptionImpl::userReason() const {
    std::string subject = part.empty() ? "one of its parameters" : part;
    if (!member.empty()) subject = "the member \"" + member + "\" of " + subject;
    return subject + " " + (plain.empty() ? "cannot be given on the command line" : plain);
}

std::string SilentlyDropExceptionImpl::formatMessage(const std::string& reason, const std::string& what,
                                                     const char* file, int line) {
    std::string text = "Dropping " + what + " due to \"" + reason + "\"";
    // The location is added for the trace only. The returned text goes without it, since
    // InternalException's constructor appends it and it would otherwise appear twice.
    CLI_TRACE_WARN(InternalException::formatLocation(text, file, line));
    return text;
}

namespace {

// What a part of the document holds, by the part's name ("a definition").
std::string entryOfSection(const std::string& section) {
    static const std::pair<const char*, const char*> entries[] = {{"definitions", "a definition"},
                                                                  {"parameters", "a parameter"},
                                                                  {"responses", "a response"},
                                                                  {"paths", "a path"}};
    for (const auto& entry : entries) {
        if (section == entry.first) return entry.second;
    }
    // A section outside the table is still named, in quotes, so the sentence built around it stays
    // complete.
    return "an entry of \"" + section + "\"";
}

// Why `reference` leads nowhere, in the user's words: what it names when it
// points into another part of the document than `section`.
std::string unresolvedPlain(const std::string& reference, const std::string& section) {
    // For the section "parameters", "#/parameters/Size" is one the schema does not define,
    // "#/definitions/Pool" names a definition, not a parameter, and a bare "Pool" is not a
    // parameter of the schema.
    const std::string quoted = "refers to \"" + reference + "\", ";
    // The wanted section is tested first, so a match in the loop below is a different section
    // whenever the wanted one is among the four. The slash after the name keeps a longer section
    // name from matching.
    if (reference.rfind("#/" + section + "/", 0) == 0) return quoted + "which the schema does not define";
    for (const char* other : {"definitions", "parameters", "responses", "paths"}) {
        if (reference.rfind(std::string("#/") + other + "/", 0) == 0)
            return quoted + "which names " + entryOfSection(other) + ", not " + entryOfSection(section);
    }
    return quoted + "which is not " + entryOfSection(section) + " of the schema";
}

}  // namespace

// The base class is built before the member reference, so its arguments must use the parameter
// reference_ and not the member.
UnresolvedLinkExceptionImpl::UnresolvedLinkExceptionImpl(const std::string& reference_, const std::string& what,
                                                         const char* file, int line, const std::string& section)
    : SilentlyDropExceptionImpl(formatMessage(reference_), what, file, line, unresolvedPlain(reference_, section)),
      reference(reference_) {}

std::string UnresolvedLinkExceptionImpl::formatMessage(const std::string& reference) {
    return "Failed to resolve link to \"" + reference + "\"";
}

// ---- syntax errors ----

SyntaxException::SyntaxException(const std::string& message_) : Exception(message_, syntaxErrorCode) {}

// The message is empty and only the code says what happened, so a handler that prints what() must
// expect an empty text. SilentServerException is the same with the server's code.
ReportedSyntaxException::ReportedSyntaxException() : Exception(std::string(), syntaxErrorCode) {}

UnmappedEnumException::UnmappedEnumException(const std::string& value, const std::string& what)
    : SyntaxException(catalogue(msgInvalidValueFor, value, what)) {}

ConversionError::ConversionError(const std::string& value, const std::string& typeName)
    : SyntaxException(catalogue(msgConversionFailed, value, typeName)) {}

OutOfRangeError::OutOfRangeError(const std::string& value, const std::string& rangeText)
    : SyntaxException(catalogue(msgValueOutOfRange, value, rangeText)) {}

// ---- server errors ----

ServerException::ServerException(const std::string& message_) : Exception(message_, serverErrorCode) {}

// The cause is put in brackets inside a sentence, so it should be a phrase without a final full
// stop.
SchemaException::SchemaException(const std::string& what)
    : ServerException("The server's REST schema cannot be used (" + what +
                      "). Ask the system's administrator to check the server.") {}

SilentServerException::SilentServerException() : ServerException(std::string()) {}

MalformedServerResponse::MalformedServerResponse() : ServerException(catalogue(msgMalformedResponse)) {}

Http401Exception::Http401Exception() : ServerException(catalogue(msgAccessDeniedUnauthorized)) {}

Http401SessionExpiredException::Http401SessionExpiredException()
    : ServerException(catalogue(msgAccessDeniedSessionExpired)) {}

Http403Exception::Http403Exception() : ServerException(catalogue(msgAccessDeniedForbidden)) {}

Http404Exception::Http404Exception() : ServerException(catalogue(msgObjectDoesNotExist)) {}

Http500Exception::Http500Exception() : ServerException(catalogue(msgServerInternalError)) {}

Http503Exception::Http503Exception() : ServerException(catalogue(msgServerUnavailable)) {}

// For status 502 the second line reads: Cause: the server answered with HTTP status 502.
HttpStatusException::HttpStatusException(long status)
    : ServerException(catalogue(msgRequestFailed) + "\nCause: the server answered with HTTP status " +
                      std::to_string(status) + ".") {}

// ---- client errors ----

ClientException::ClientException(const std::string& message_) : Exception(message_, clientErrorCode) {}

FailedToOpenFileForReadException::FailedToOpenFileForReadException(const std::string& path)
    : ClientException(catalogue(msgFileOpenReadFailed, path)) {}

FailedToOpenFileForWriteException::FailedToOpenFileForWriteException(const std::string& path)
    : ClientException(catalogue(msgFileOpenWriteFailed, path)) {}

FailedToOpenFileForWriteException::FailedToOpenFileForWriteException(const std::string& path, const std::string& cause)
    : ClientException(catalogue(msgFileOpenWriteFailed, path) + "\n" + cause) {}

FileGetSizeException::FileGetSizeException(const std::string& path)
    : ClientException(catalogue(msgFileGetSizeFailed, path)) {}

FileReadException::FileReadException(const std::string& path) : ClientException(catalogue(msgFileReadFailed, path)) {}

FileWriteException::FileWriteException(const std::string& path)
    : ClientException(catalogue(msgFileWriteFailed, path)) {}

// The error number is passed by value, so building the catalogue text first cannot disturb it, as
// it could if errno were read here.
FileWriteException::FileWriteException(const std::string& path, int error)
    : ClientException(catalogue(msgFileWriteFailed, path) + "\n" + describeSystemError(error)) {}

// Takes an errno value and returns one "Cause: ..." line with its full stop and no line break. The
// conditions named here have fixed wording; the others get the system's own text, which can depend
// on the locale.
std::string describeSystemError(int error) {
    switch (error) {
    case ENOSPC: return "Cause: the disk is full.";
    case EDQUOT: return "Cause: the disk quota is used up.";
    case EFBIG: return "Cause: the file is larger than this system allows.";
    case EIO: return "Cause: the disk reported an input/output error.";
    default: break;
    }
    char buffer[256];
    // The GNU form returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string("Cause: ") + (text != nullptr ? text : "unknown error " + std::to_string(error)) + ".";
}

FileMoveException::FileMoveException(const std::string& oldPath, const std::string& newPath)
    : ClientException(catalogue(msgFileRenameFailed, oldPath, newPath)) {}

FileFlushException::FileFlushException(const std::string& path)
    : ClientException(catalogue(msgFileFlushFailed, path)) {}

// Without a cause the line break is left out too, so the message does not end in an empty line.
SslCertificateRejectedException::SslCertificateRejectedException(const std::string& cause)
    : ClientException(cause.empty() ? catalogue(msgCertificateNotValidated)
                                    : catalogue(msgCertificateNotValidated) + "\n" + cause) {}

SslConnectivityProblemExcpetion::SslConnectivityProblemExcpetion(const std::string& cause)
    : ClientException(cause.empty() ? catalogue(msgSecureConnectionFailed)
                                    : catalogue(msgSecureConnectionFailed) + "\n" + cause) {}

// The cause is appended without a check, so callers are expected to have one; the same goes for
// TransferFailedException.
ConnectionFailedException::ConnectionFailedException(const std::string& cause)
    : ClientException("The system was unable to connect to the storage server.\n" + cause) {}

TransferFailedException::TransferFailedException(const std::string& cause)
    : ClientException("The transfer with the storage server failed.\n" + cause) {}

// The form for callers without a known cause; the other constructor puts the cause on a second
// line.
UnresolvedHostException::UnresolvedHostException() : ClientException(catalogue(msgUnresolvedHost)) {}

UnresolvedHostException::UnresolvedHostException(const std::string& cause)
    : ClientException(catalogue(msgUnresolvedHost) + "\n" + cause) {}

// ---- warnings and authentication failures ----

WarningException::WarningException(const std::string& message_) : Exception(message_, warningCode) {}

AuthenticateException::AuthenticateException(const std::string& message_)
    : Exception(message_, authenticationErrorCode) {}

// A passcode that was given and still led here is reported as invalid; without one the user is
// told that it is required. The code is the same in both cases.
SecureTokenException::SecureTokenException(bool passcodeGiven)
    : AuthenticateException(catalogue(passcodeGiven ? msgTokenInvalid : msgTokenRequired)) {}

}  // namespace cli
