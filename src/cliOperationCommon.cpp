/*
 * Collects the body of a JSON reply, parses it at most once and turns an error reply into text on
 * the error stream. Bytes gather in reply_ until the first parseReply, which works in place on
 * that buffer and records its outcome in flags; the other methods go through it and so share one
 * result. Since document_ may refer into reply_, no bytes may be appended after that parse, and
 * execute has to reset everything before the next transfer. For an error status, handleErrorReply
 * either throws or returns false with nothing printed.
 */
#include "cliOperationCommon.h"

#include <memory>

#include "cliPrintStream.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionBase.h"
#include "modelResponses.h"
#include "nvpFormatter.h"
#include "sessionContext.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Starting capacity in bytes, not a limit: a longer body makes the vector grow.
const std::size_t replyReserve = 16384;

// The member as text when it is a string, else empty.
std::string stringMember(const rapidjson::Value& object, const char* name, bool* present = nullptr) {
    // FindMember is defined only for a JSON object, so callers check IsObject first.
    const rapidjson::Value::ConstMemberIterator member = object.FindMember(name);
    const bool isString = member != object.MemberEnd() && member->value.IsString();
    if (present != nullptr) *present = isString;
    return isString ? std::string(member->value.GetString(), member->value.GetStringLength()) : std::string();
}

}  // namespace

OperationCommon::OperationCommon(SessionContext* session) : session_(session) {}

OperationCommon::~OperationCommon() = default;

void OperationCommon::execute() {
    // Swapping with a temporary frees the old storage, which clear() would keep, so one huge reply
    // does not hold its memory through later runs.
    std::vector<char>().swap(reply_);
    reply_.reserve(replyReserve);
    rapidjson::Document().Swap(document_);
    numberTexts_.clear();
    parseOutcome_ = utils::JsonParseResult();
    parsedLength_ = 0;
    parsed_ = false;
    parseFailed_ = false;
}

bool OperationCommon::onResponseData(const char* bytes, std::size_t count) {
    try {
        // Subtracting cannot wrap, because this check keeps the size within replyLimit; adding
        // count to the size could. With 268435400 bytes held, 56 more reach the limit of 268435456
        // and are taken, while 57 are refused.
        if (count > replyLimit - reply_.size()) return false;
        reply_.insert(reply_.end(), bytes, bytes + count);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool OperationCommon::parseReply() {
    if (parsed_) return !parseFailed_;
    // Set before the outcome is known, so a failed parse is not repeated over a buffer that the
    // first one may have altered.
    parsed_ = true;
    parsedLength_ = reply_.size();
    // Text that is not UTF-8 is no JSON of a server's; the reply is all of
    // its bytes, a NUL byte among them too.
    parseOutcome_ =
        utils::parseJsonInsitu<utils::parseUtf8Only>(document_, reply_.data(), parsedLength_, &numberTexts_);
    parseFailed_ = !parseOutcome_.ok();
    return !parseFailed_;
}

void OperationCommon::requireReply() {
    if (!parseReply()) utils::throwUnreadableReply(parseOutcome_, parsedLength_);
}

bool OperationCommon::replyUnreadable() {
    // parseReply must run first, since it sets parsedLength_. An empty body fails to parse too,
    // yet gives false here, so a reply without a body can still have its status described.
    if (parseReply() || parsedLength_ == 0) return false;
    utils::traceUnreadableReply(parseOutcome_, parsedLength_);
    return true;
}

void OperationCommon::observeReply(const DefinitionBase& definition, ModelDefinitionObserver& observer) const {
    // Checked before the walk starts, so a refused reply leaves no half-printed output from it.
    if (!ReplyGuard::printable(document_)) {
        CLI_TRACE_ERROR(
            "The reply holds a value outside every object, or an array where a record belongs, which no "
            "output form can print");
        throw MalformedServerResponse();
    }
    observer.setNumberTexts(&numberTexts_);
    ReplyGuard guard(observer);
    guard.setNumberTexts(&numberTexts_);
    definition.observe("#", document_, guard);
}

bool OperationCommon::printServerErrors(bool printHeader) {
    if (!parseReply() || !document_.IsObject()) return false;
    const rapidjson::Value::ConstMemberIterator messages = document_.FindMember("messages");
    if (messages == document_.MemberEnd() || !messages->value.IsArray() || messages->value.Empty()) return false;
    // Gathered before anything is printed, so that a list without usable elements returns false
    // with no heading shown.
    std::vector<ServerMessage> records;
    for (const rapidjson::Value& element : messages->value.GetArray()) {
        if (!element.IsObject()) continue;
        bool present = false;
        std::string text = stringMember(element, "message_l10n", &present);
        // The fallback depends on presence, not content: an empty "message_l10n" string still wins
        // over "message".
        if (!present) text = stringMember(element, "message", &present);
        if (!present) continue;
        records.push_back(ServerMessage{text, stringMember(element, "severity"), stringMember(element, "code")});
    }
    if (records.empty()) return false;
    CliPrintStream& error = session_->getErrorStream();
    if (printHeader) {
        error.setStyle(styleRed);
        error << catalogueText(msgOperationFailed);
        error.setStyle(styleDefault);
    }
    NvpFormatter formatter(error, true);
    formatter.beginObject();
    formatter.beginMember("messages");
    for (const ServerMessage& record : records) {
        formatter.beginObject();
        formatter.beginMember("code");
        formatter.onText(record.code, styleDefault);
        formatter.beginMember("severity");
        formatter.onText(record.severity, styleDefault);
        formatter.beginMember("message_l10n");
        formatter.onText(record.message, styleDefault);
        formatter.endObject();
    }
    formatter.endList();
    formatter.endObject();
    formatter.endList();
    return true;
}

bool OperationCommon::handleErrorReply(const ModelResponses& responses, std::int32_t status) {
    // A body that cannot be read holds nothing to print, not even what the
    // schema says of its status: the status says what failed, and where it
    // means nothing of its own, the request failed on the server.
    if (replyUnreadable()) return false;
    // Responses are keyed by the status in decimal, so 404 is looked up as "404".
    const ModelResponses::Response* response = responses.find(std::to_string(status));
    if (response == nullptr) {
        if (printServerErrors(true)) throw SilentServerException();
        return false;
    }
    CliPrintStream& error = session_->getErrorStream();
    if (!response->description.empty()) {
        error.setStyle(styleRed);
        error << response->description;
        error.setStyle(styleDefault);
        error << "\n";
    }
    if (!response->definition) {
        // The heading stands in for a missing description. With a description and no messages the
        // exception still follows, as something was printed; with neither, false lets the caller
        // map the status.
        if (!printServerErrors(response->description.empty()) && response->description.empty()) return false;
        throw SilentServerException();
    }
    // An empty body gets past replyUnreadable and is rejected here, after the description has been
    // printed.
    requireReply();
    NvpFormatter formatter(error, true);
    formatter.beginList();
    observeReply(*response->definition, formatter);
    formatter.endList();
    // Carries no text to show: reportRunError only flushes the error stream and returns its code,
    // so the failure is not reported twice.
    throw SilentServerException();
}

std::pair<std::string, std::string> makeAcceptJsonHeader() { return makeHeader("Accept", "application/json"); }

std::pair<std::string, std::string> makeRangeHeader(const std::string& value) { return makeHeader("Range", value); }

std::pair<std::string, std::string> makeHeader(const char* name, const std::string& value) {
    return std::make_pair(std::string(name), value);
}

}  // namespace cli
