// An action of an object ("create", "delete", "set" and the system's own
// verbs): one request made from one schema operation, and its reply turned
// into output: "Success", the job of an asynchronous action, the reply walked
// along its response schema, or the server's error messages.
#pragma once

#include <cstdint>
#include <string>

#include "cliOperationCommon.h"
#include "parseNode.h"

namespace cli {

class CliPrintStream;
class DefinitionBase;
class HttpRequest;
class ModelPathAction;
class SessionContext;

struct CliAction {
    class Terminal;

    // The action's grammar: its word, its arguments (and the output option or
    // the async flag), then the terminal that runs the request.
    ParseNodePtr buildGraph(SessionContext* session) const;
    // For the reference documentation: "name", "description", "syntax" (the
    // grammar's self-description) and "version" when the action has notes.
    rapidjson::Value describe(SessionContext* session, JsonAllocator& allocator) const;

    std::string name_;
    const ModelPathAction* action_ = nullptr;
    HttpRequest** request_ = nullptr;
};

class CliAction::Terminal : public TerminalNode {
public:
    class Operation : public OperationCommon, public virtual HttpRequestCompleteHandlerBase {
    public:
        Operation(SessionContext* session, const ModelPathAction* action, HttpRequest** request);

        // Sends the request the parsed values make.
        void execute() override;
        bool onRequestComplete(std::int32_t status) override;
        // A reply {"id": "<job>"} with a job that is not empty: "jobId =
        // <job>" (shown as a server's text) and "Success"; false for any
        // other reply.
        bool printJobResult();

    private:
        // The reply walked along `definition` into the output's formatter on
        // `target` (a success's chosen output, else name = value lines).
        void walkReply(const DefinitionBase& definition, CliPrintStream& target, bool success);

        const ModelPathAction* action_;
        HttpRequest** request_;
        // The request asked for an asynchronous run: its 202 must name the job.
        bool jobAsked_ = false;
    };

    Terminal(SessionContext* session, const ModelPathAction* action, HttpRequest** request);
    cli::Operation* getOperation() override { return &operation_; }
    Operation& operation() { return operation_; }

private:
    Operation operation_;
};

}  // namespace cli
