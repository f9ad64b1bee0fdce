// What every command that reads a JSON reply shares: the reply buffer, its
// parse, and the printing of the server's error messages; and the small
// makers of request headers.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "httpRequest.h"
#include "parseNode.h"
#include "utilsJsonParse.h"

namespace cli {

class DefinitionBase;
class ModelDefinitionObserver;
class ModelResponses;
class SessionContext;

class OperationCommon : public Operation, public virtual HttpResponseDataHandlerBase {
public:
    // One element of a reply's "messages".
    struct ServerMessage {
        std::string message;
        std::string severity;
        std::string code;
    };

    // A reply body larger than this is refused: the transfer ends with the
    // request's transfer error.
    static constexpr std::size_t replyLimit = 256u * 1024u * 1024u;
    static_assert(replyLimit <= utils::NumberTexts::textLimit, "a reply's numbers keep their text");

    // The session context is not owned; it gives the streams and values.
    explicit OperationCommon(SessionContext* session);
    ~OperationCommon() override;

    // Forgets the previous reply: empty buffer, empty document, not parsed.
    void execute() override;
    // Appends the bytes; false (the transfer stops) past replyLimit or when
    // the buffer cannot grow.
    bool onResponseData(const char* bytes, std::size_t count) override;
    // Parses the reply once (depth-bounded); true when it is a JSON document.
    bool parseReply();
    // Parses the reply once; a reply that is not JSON is the server's fault
    // (MalformedServerResponse, the byte where the parse stopped traced).
    void requireReply();
    // Whether the reply has a body that is not JSON (traced where its parse
    // stopped); an error reply with such a body holds no message to print.
    bool replyUnreadable();
    // The reply's "messages" as name = value lines on the error stream, after
    // the heading "Operation failed" when `printHeader`; false (nothing
    // printed) when the reply holds no usable message.
    bool printServerErrors(bool printHeader);

protected:
    // Walks the parsed reply along `definition` into `observer`, which prints
    // what it prints as the server sent it with the reply's own numbers.
    void observeReply(const DefinitionBase& definition, ModelDefinitionObserver& observer) const;
    // An error status of a GET whose replies `responses` document: the
    // response's description (in red) and its reply as name = value lines,
    // or the server's messages, on the error stream, then
    // SilentServerException; false when nothing was printed, so that the
    // request maps the status to its exception. Of a body that is not JSON
    // nothing is printed: the status alone says what failed.
    bool handleErrorReply(const ModelResponses& responses, std::int32_t status);

    SessionContext* session_;
    std::vector<char> reply_;
    rapidjson::Document document_;
    // The server's text of the reply's numbers that the writer would write otherwise.
    utils::NumberTexts numberTexts_;
    utils::JsonParseResult parseOutcome_;
    // The bytes of the reply that were parsed.
    std::size_t parsedLength_ = 0;
    bool parsed_ = false;
    bool parseFailed_ = false;
};

// ("Accept", "application/json").
std::pair<std::string, std::string> makeAcceptJsonHeader();
// ("Range", value).
std::pair<std::string, std::string> makeRangeHeader(const std::string& value);
std::pair<std::string, std::string> makeHeader(const char* name, const std::string& value);

}  // namespace cli
