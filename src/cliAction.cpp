#include "cliAction.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "cliPrintStream.h"
#include "exceptions.h"
#include "httpRequest.h"
#include "httpRequestBody.h"
#include "messageCatalogue.h"
#include "modelPath.h"
#include "nvpFormatter.h"
#include "operation.h"
#include "outputOption.h"
#include "sessionContext.h"
#include "utils.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Whether the request's query asks for an asynchronous run ("is_async=true",
// from the async flag or the schema's own parameter).
bool asksForJob(const std::string& url) {
    static const char asked[] = "is_async=true";
    const std::string::size_type query = url.find('?');
    if (query == std::string::npos) return false;
    for (std::string::size_type at = url.find(asked, query); at != std::string::npos; at = url.find(asked, at + 1)) {
        const std::string::size_type end = at + sizeof asked - 1;
        const bool starts = url[at - 1] == '?' || url[at - 1] == '&';
        if (starts && (end == url.size() || url[end] == '&')) return true;
    }
    return false;
}

// A stream that keeps nothing: a reply is walked into it to learn whether
// the output can print it before anything is printed.
class DiscardingStream : public CliPrintStream {
public:
    bool isConsole() override { return false; }
    std::uint64_t getWidth() override { return std::numeric_limits<std::uint64_t>::max(); }
    CliPrintStream& setStyle(int) override { return *this; }
    void flushBuffer() override {}
    CliPrintStream& writeBytes(const char*, std::size_t) override { return *this; }
};

}  // namespace

ParseNodePtr CliAction::buildGraph(SessionContext* session) const {
    std::uint32_t options = 0;
    if (action_->formatOption_) {
        options = actionOptionFormat;
    } else if (action_->method_ != ModelPathAction::Method::get) {
        options = actionOptionAsync;
    }
    auto terminal = std::make_shared<Terminal>(session, action_, request_);
    ParseNodePtr arguments = action_->buildArguments(name_, terminal, session, options);
    return std::make_shared<AbstractOperation>(name_, "", arguments, action_->description_);
}

rapidjson::Value CliAction::describe(SessionContext* session, JsonAllocator& allocator) const {
    rapidjson::Value description(rapidjson::kObjectType);
    description.AddMember("name", utils::jsonText(name_, allocator), allocator);
    description.AddMember("description", utils::jsonText(action_->description_, allocator), allocator);
    description.AddMember("syntax", buildGraph(session)->getJson(allocator), allocator);
    if (!action_->versionData_.empty())
        description.AddMember("version", action_->versionData_.toJson(allocator), allocator);
    return description;
}

CliAction::Terminal::Terminal(SessionContext* session, const ModelPathAction* action, HttpRequest** request)
    : operation_(session, action, request) {}

CliAction::Terminal::Operation::Operation(SessionContext* session, const ModelPathAction* action, HttpRequest** request)
    : OperationCommon(session), action_(action), request_(request) {}

void CliAction::Terminal::Operation::execute() {
    std::string url = action_->fullPath();
    HttpHeaders headers;
    std::shared_ptr<HttpBodyProviderBase> body;
    std::vector<std::string> hidden;
    action_->buildUrl(*session_->current, url, headers, body, &hidden);
    OperationCommon::execute();
    jobAsked_ = asksForJob(url);
    HttpRequest& request = **request_;
    TraceHiding hiding(request, hidden);
    switch (action_->method_) {
    case ModelPathAction::Method::post: request.send(url, headers, body, *this); break;
    case ModelPathAction::Method::del: request.send(url, headers, body, *this, "DELETE"); break;
    case ModelPathAction::Method::patch: request.send(url, headers, body, *this, "PATCH"); break;
    default: request.get(url, headers, *this); break;
    }
}

bool CliAction::Terminal::Operation::printJobResult() {
    // A job's reply is read: one that is not JSON is the server's fault.
    requireReply();
    if (!document_.IsObject()) return false;
    const rapidjson::Value::ConstMemberIterator id = document_.FindMember("id");
    // An empty identifier names no job: nothing could ask after it.
    if (id == document_.MemberEnd() || !id->value.IsString() || id->value.GetStringLength() == 0) return false;
    CliPrintStream& output = session_->getOutputStream();
    output << "jobId = " << ServerText(std::string(id->value.GetString(), id->value.GetStringLength())) << "\n";
    output << catalogueText(msgSuccess);
    return true;
}

void CliAction::Terminal::Operation::walkReply(const DefinitionBase& definition, CliPrintStream& target, bool success) {
    std::unique_ptr<ModelDefinitionObserver> formatter;
    if (success) {
        formatter =
            createFormatter(*session_, target, "table", true, action_->method_ != ModelPathAction::Method::post);
    } else {
        formatter = std::make_unique<NvpFormatter>(target, true);
    }
    formatter->beginList();
    observeReply(definition, *formatter);
    formatter->endList();
}

bool CliAction::Terminal::Operation::onRequestComplete(std::int32_t status) {
    const bool success = status / 100 == 2;
    // An asynchronous run is answered by its job: a 202 that names none
    // (an empty body included) loses the job, and is no success.
    if (status == 202 && jobAsked_) {
        if (printJobResult()) return true;
        CLI_TRACE_ERROR(
            "The reply that accepted an asynchronous action names no job (a text \"id\" that is not empty)");
        throw MalformedServerResponse();
    }
    if (reply_.empty()) {
        if (!success) return false;
        session_->getOutputStream() << catalogueText(msgSuccess);
        return true;
    }
    if (status == 202 && printJobResult()) return true;
    // An error reply that cannot be read holds nothing to print.
    if (!success && replyUnreadable()) throw HttpStatusException(status);
    CliPrintStream& target = success ? session_->getOutputStream() : session_->getErrorStream();
    const ModelResponses::Response* response = action_->responses_.find(std::to_string(status));
    if (response == nullptr) {
        if (success) {
            target << catalogueText(msgSuccess);
            return true;
        }
        if (printServerErrors(true)) throw SilentServerException();
        throw HttpStatusException(status);
    }
    // A reply to print is read, and walked once into nothing, before
    // anything is said of it: one that cannot be read, or that the output
    // cannot print, is no success.
    if (response->definition) {
        requireReply();
        DiscardingStream nowhere;
        walkReply(*response->definition, nowhere, success);
    }
    if (!response->description.empty()) {
        if (!success) target.setStyle(styleRed);
        target << response->description;
        if (!success) target.setStyle(styleDefault);
        target << "\n";
    } else if (success) {
        target << catalogueText(msgSuccess);
    }
    if (response->definition) {
        walkReply(*response->definition, target, success);
        if (success) return true;
        throw SilentServerException();
    }
    if (success) return true;
    if (printServerErrors(response->description.empty())) throw SilentServerException();
    throw HttpStatusException(status);
}

}  // namespace cli
