// The help request after an object word: a help flag lists the object's nested
// objects and its actions with their usage; an action word and a help flag
// print that action's usage and help.
#pragma once

#include <string>
#include <vector>

#include "operation.h"
#include "parseNodesChoice.h"

namespace cli {

class SessionContext;

// An action an object cannot have, and why.
struct UnavailableAction {
    std::string name;
    std::string reason;
};

// The word of an action the object cannot have, run as a command: its
// operation says that the action is not available and why, as the object's
// help does. It matches a line holding the word (not as the value of a flag)
// that nothing else of the object took; it completes, prints and describes
// nothing. Of an action that is available in part (a half of show), the
// grammar of that part is given: a line it reads past the word is that
// part's (its own syntax error stands), not a request for the part missing.
class UnavailableActionRequest : public TerminalNode {
public:
    class Refusal : public Operation {
    public:
        Refusal(SessionContext* session_, const UnavailableAction& action_) : session(session_), action(action_) {}
        // Throws ServerException: the server's schema is what stands in the way.
        void execute() override;

        SessionContext* session;
        UnavailableAction action;
    };

    UnavailableActionRequest(SessionContext* session, const UnavailableAction& action,
                             const ParseNodePtr& available = nullptr)
        : refusal_(session, action), available_(available) {}
    Operation* parse(const TokenIterator& begin, const TokenIterator& end) override;
    Operation* getOperation() override { return &refusal_; }

private:
    Refusal refusal_;
    ParseNodePtr available_;
};

class RootOperationHelp : public AbstractChoice {
public:
    class RootOperationHelpOperation : public Operation {
    public:
        RootOperationHelpOperation(SessionContext* session_, const std::vector<AbstractOperationPtr>& operations_,
                                   const std::vector<std::string>& nestedNames_,
                                   const std::vector<UnavailableAction>& unavailable_)
            : session(session_), operations(operations_), nestedNames(nestedNames_), unavailable(unavailable_) {}
        void execute() override;

        SessionContext* session;
        std::vector<AbstractOperationPtr> operations;
        std::vector<std::string> nestedNames;
        std::vector<UnavailableAction> unavailable;
    };

    class OperationHelpOperation : public Operation {
    public:
        OperationHelpOperation(SessionContext* session_, const AbstractOperationPtr& operation_)
            : session(session_), operation(operation_) {}
        void execute() override;

        SessionContext* session;
        AbstractOperationPtr operation;
    };

    class RootOperationHelpTerminal : public TerminalNode {
    public:
        RootOperationHelpTerminal(SessionContext* session, const std::vector<AbstractOperationPtr>& operations,
                                  const std::vector<std::string>& nestedNames,
                                  const std::vector<UnavailableAction>& unavailable)
            : operation_(session, operations, nestedNames, unavailable) {}
        Operation* getOperation() override { return &operation_; }

    private:
        RootOperationHelpOperation operation_;
    };

    class OperationHelpTerminal : public TerminalNode {
    public:
        OperationHelpTerminal(SessionContext* session, const std::weak_ptr<AbstractOperation>& operation)
            : operation_(session, operation.lock()) {}
        Operation* getOperation() override { return &operation_; }

    private:
        OperationHelpOperation operation_;
    };

    // `unavailable`: actions the schema gives the object that it cannot
    // have, each told with its reason after the actions it has.
    RootOperationHelp(const std::vector<AbstractOperationPtr>& operations, const std::vector<std::string>& nestedNames,
                      SessionContext* session, const std::vector<UnavailableAction>& unavailable = {});
};

}  // namespace cli
