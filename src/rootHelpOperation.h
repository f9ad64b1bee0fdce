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
