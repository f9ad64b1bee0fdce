// The client's own exceptions. Each family carries the code that becomes the
// process exit code; a class of a family differs only in how it builds its text.
#pragma once

#include <exception>
#include <string>

namespace cli {

class Exception : public std::exception {
public:
    Exception(std::string message, int code);
    ~Exception() override;

    const char* what() const noexcept override;

    std::string message;  // UTF-8, placeholders already replaced
    int code;
};

// Family codes (the process exit codes).
constexpr int internalErrorCode = 2;
constexpr int syntaxErrorCode = 3;
constexpr int serverErrorCode = 4;
constexpr int clientErrorCode = 5;
constexpr int warningCode = 6;
constexpr int authenticationErrorCode = 7;

// ---- internal errors (2) ----------------------------------------------------

class InternalException : public Exception {
public:
    InternalException(const std::string& text, const char* file, int line);

    // text + " @ " + file + ":" + line
    static std::string formatLocation(const std::string& text, const char* file, int line);
    // The text of `e` for the user: an internal error's text without its
    // source location (which belongs in the trace), any other text as it is.
    static std::string userText(const std::exception& e);
};

// The reader of the output went away (a pipe closed early, as by "| head"):
// the run ends quietly with the status of a program ended by SIGPIPE.
constexpr int outputClosedCode = 128 + 13;
class OutputClosedException : public Exception {
public:
    OutputClosedException();
};

// A schema the model cannot be built from at all (nested or grown past a
// limit): the message names the limit and is shown as it is. The schema is
// the server's, so it ends the run as the server's error.
class SchemaTooDeepException : public Exception {
public:
    explicit SchemaTooDeepException(const std::string& text);
};

// A schema part that the model leaves out. Its catchers trace and go on.
class SilentlyDropExceptionImpl : public InternalException {
public:
    // `plain`: what cannot be represented, in the user's words, said of the
    // part it is ("is a list of lists").
    SilentlyDropExceptionImpl(const std::string& reason, const std::string& what, const char* file, int line,
                              const std::string& plain = std::string());

    // "Dropping <what> due to "<reason>"" (also traced at WARN with its location).
    static std::string formatMessage(const std::string& reason, const std::string& what, const char* file, int line);

    // Why an action that needs the dropped part cannot be offered, in the
    // user's words: the parameter (or the request body), the member of it
    // when the part is one, and `plain`.
    std::string userReason() const;

    std::string plain;
    // The member below the parameter that the part is ("spec.tags"); empty
    // for the parameter itself. Objects name their members as the drop
    // passes them.
    std::string member;
    // The parameter in the user's words (`the parameter "id"`, "the request
    // body"), named where the action's arguments are built.
    std::string part;
    // Only the command line cannot take the part: its values are printed as
    // the server sends them (a list of lists). A required member so dropped
    // leaves its object standing.
    bool printedAsSent = false;
};

class UnresolvedLinkExceptionImpl : public SilentlyDropExceptionImpl {
public:
    // `section`: the part of the document ("definitions", "parameters",
    // "responses") where `reference` should lead; a reference into another
    // part is told as naming something else.
    UnresolvedLinkExceptionImpl(const std::string& reference, const std::string& what, const char* file, int line,
                                const std::string& section = "definitions");

    // "Failed to resolve link to "<reference>""
    static std::string formatMessage(const std::string& reference);

    // The reference as the schema writes it.
    std::string reference;
    // The schema defines the target, but the client left it out (the
    // plain text tells why).
    bool leftOutTarget = false;
};

// ---- syntax errors (3) ------------------------------------------------------

class SyntaxException : public Exception {
public:
    explicit SyntaxException(const std::string& message);
};

// A mistake of the command line that was already reported where it was
// found: the run frame only ends the run with the syntax error's code.
class ReportedSyntaxException : public Exception {
public:
    ReportedSyntaxException();
};

class UnmappedEnumException : public SyntaxException {
public:
    UnmappedEnumException(const std::string& value, const std::string& what);
};

// A word of the server's REST schema that no table of the client holds (a
// type, a format, a parameter's location or collection format, a method):
// the schema's fault, which the model reports as SchemaException.
class SchemaWordException : public UnmappedEnumException {
public:
    using UnmappedEnumException::UnmappedEnumException;
};

class ConversionError : public SyntaxException {
public:
    ConversionError(const std::string& value, const std::string& typeName);
};

class OutOfRangeError : public SyntaxException {
public:
    OutOfRangeError(const std::string& value, const std::string& rangeText);
};

// ---- server errors (4) ------------------------------------------------------

class ServerException : public Exception {
public:
    explicit ServerException(const std::string& message);
};

// Neither traced nor printed by the run frame.
class SilentServerException : public ServerException {
public:
    SilentServerException();
};

// A part of the server's REST schema the model cannot be built from (a word
// no table of the client holds, a member of the wrong JSON type, a mandatory
// member missing): the server's fault, with `what` naming the place.
class SchemaException : public ServerException {
public:
    explicit SchemaException(const std::string& what);
};

class MalformedServerResponse : public ServerException {
public:
    MalformedServerResponse();
};

class Http401Exception : public ServerException {
public:
    Http401Exception();
};

class Http401SessionExpiredException : public ServerException {
public:
    Http401SessionExpiredException();
};

class Http403Exception : public ServerException {
public:
    Http403Exception();
};

class Http404Exception : public ServerException {
public:
    Http404Exception();
};

class Http500Exception : public ServerException {
public:
    Http500Exception();
};

class Http503Exception : public ServerException {
public:
    Http503Exception();
};

// A status the server answered that names no error of its own (a proxy's 502,
// a 409, a 431 for headers too large, a 304 nobody asked for): the request
// failed on the server. The catalogue's text, then the status as its cause.
class HttpStatusException : public ServerException {
public:
    explicit HttpStatusException(long status);
};

// ---- client errors (5) ------------------------------------------------------

class ClientException : public Exception {
public:
    explicit ClientException(const std::string& message);
};

// File paths are UTF-8.
class FailedToOpenFileForReadException : public ClientException {
public:
    explicit FailedToOpenFileForReadException(const std::string& path);
};

class FailedToOpenFileForWriteException : public ClientException {
public:
    explicit FailedToOpenFileForWriteException(const std::string& path);
    // The same with `cause` ("Cause: ...") on the next line.
    FailedToOpenFileForWriteException(const std::string& path, const std::string& cause);
};

class FileGetSizeException : public ClientException {
public:
    explicit FileGetSizeException(const std::string& path);
};

class FileReadException : public ClientException {
public:
    explicit FileReadException(const std::string& path);
};

class FileWriteException : public ClientException {
public:
    explicit FileWriteException(const std::string& path);
    // With the cause of the failed write (an errno value) on the next line.
    FileWriteException(const std::string& path, int error);
};

// "Cause: " and what an errno value means to the user ("the disk is full").
std::string describeSystemError(int error);

class FileMoveException : public ClientException {
public:
    FileMoveException(const std::string& oldPath, const std::string& newPath);
};

class FileFlushException : public ClientException {
public:
    explicit FileFlushException(const std::string& path);
};

// The catalogue's text, then why the certificate was refused on the next
// line when that is known.
class SslCertificateRejectedException : public ClientException {
public:
    explicit SslCertificateRejectedException(const std::string& cause = std::string());
};

// The catalogue's text, then `cause` on the next line when there is one.
class SslConnectivityProblemExcpetion : public ClientException {
public:
    explicit SslConnectivityProblemExcpetion(const std::string& cause = std::string());
};

// A connection or transfer over plain HTTP that failed, with its cause on the
// next line.
class ConnectionFailedException : public ClientException {
public:
    explicit ConnectionFailedException(const std::string& cause);
};

// A request or reply that broke off after the connection stood, with its
// cause on the next line.
class TransferFailedException : public ClientException {
public:
    explicit TransferFailedException(const std::string& cause);
};

class UnresolvedHostException : public ClientException {
public:
    UnresolvedHostException();
    // The same with `cause` ("Cause: ...") on the next line.
    explicit UnresolvedHostException(const std::string& cause);
};

// ---- warnings (6) -----------------------------------------------------------

class WarningException : public Exception {
public:
    explicit WarningException(const std::string& message);
};

// ---- authentication failures (7) --------------------------------------------

class AuthenticateException : public Exception {
public:
    explicit AuthenticateException(const std::string& message);
};

// The login needs a one-time passcode: msgTokenInvalid when one was given (it was
// wrong), else msgTokenRequired (one is required).
class SecureTokenException : public AuthenticateException {
public:
    explicit SecureTokenException(bool passcodeGiven);
};

}  // namespace cli
