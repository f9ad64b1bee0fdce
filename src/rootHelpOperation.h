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

class RootOperationHelp : public AbstractChoice {
public:
    class RootOperationHelpOperation : public Operation {
    public:
        RootOperationHelpOperation(SessionContext* session_, const std::vector<AbstractOperationPtr>& operations_,
                                   const std::vector<std::string>& nestedNames_)
            : session(session_), operations(operations_), nestedNames(nestedNames_) {}
        void execute() override;

        SessionContext* session;
        std::vector<AbstractOperationPtr> operations;
        std::vector<std::string> nestedNames;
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
                                  const std::vector<std::string>& nestedNames)
            : operation_(session, operations, nestedNames) {}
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

    RootOperationHelp(const std::vector<AbstractOperationPtr>& operations, const std::vector<std::string>& nestedNames,
                      SessionContext* session);
};

}  // namespace cli
