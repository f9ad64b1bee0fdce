// A download of an object: a GET whose answer is no JSON, streamed into a
// temporary file next to the target, which takes the target's name in one
// step once the transfer ended with a success status. The target is the file
// the user names (-f), or a name from the reply's "Content-Disposition" or
// from the request URL, in the folder the user names (-d) or the current one.
// Ctrl-C removes the temporary file while the transfer may still write to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "httpRequest.h"
#include "parseNode.h"
#include "utilsFilesystemCommon.h"
#include "utilsSignal.h"

namespace cli {

class ModelPathAction;
class SessionContext;

// The most bytes one download writes: a body that goes on past it (or a
// server that announces more) is stopped, so that no reply fills the disk.
constexpr std::uint64_t defaultDownloadSizeLimit = std::uint64_t{64} << 30;

// Value ids of the target options.
constexpr std::int32_t parameterIdFilePath = -8;
constexpr std::int32_t parameterIdDirectory = -9;

struct CliDownloadAction {
    class Terminal;

    // The download word, optionally -f <file_path> or -d <directory>, then
    // the action's own arguments.
    ParseNodePtr buildGraph(SessionContext* session) const;
    // For the reference documentation: "name", "description" and "syntax".
    rapidjson::Value describe(SessionContext* session, JsonAllocator& allocator) const;

    const ModelPathAction* action_ = nullptr;
    HttpRequest** request_ = nullptr;
    signal::Broker* broker_ = nullptr;
    std::string name_ = "download";
    std::uint64_t sizeLimit_ = defaultDownloadSizeLimit;
};

class CliDownloadAction::Terminal : public TerminalNode {
public:
    class Operation : public cli::Operation,
                      public signal::SigintObserver,
                      public virtual HttpRequestCompleteHandlerBase,
                      public virtual HttpResponseDataHandlerBase,
                      public virtual HttpResponseHeaderHandlerBase {
    public:
        // Registers with the broker (when there is one) until destroyed.
        Operation(signal::Broker* broker, SessionContext* session, const ModelPathAction* action, HttpRequest** request,
                  std::uint64_t sizeLimit);
        ~Operation() override;
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

        void execute() override;
        void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                              const char* valueEnd) override;
        bool onResponseData(const char* bytes, std::size_t count) override;
        bool onRequestComplete(std::int32_t status) override;
        void onSigint() override;

        // A file name a server proposes, without its quotes; empty when it is
        // no plain name (a separator, "." or "..", a control character).
        static std::string safeFileName(const std::string& proposed);

        std::string targetPath() const;
        std::string temporaryPath() const;

    private:
        // Closes the file and removes the temporary file (lock held).
        void discardLocked();
        // Moves the written temporary file to the target (lock held): a name
        // the server chose never replaces anything, a name of the user's
        // replaces only a regular file (or a symbolic link itself).
        void placeLocked();

        SessionContext* session_;
        mutable std::mutex lock_;
        const ModelPathAction* action_;
        HttpRequest** request_;
        std::string target_;
        std::string directory_;
        std::string temporary_;
        fs::FileHandle file_;
        signal::Broker* broker_;
        int registration_ = 0;
        bool fileGiven_ = false;
        bool nameFromHeader_ = false;
        std::uint64_t sizeLimit_;
        std::uint64_t written_ = 0;
        // The reply's "Content-Length", or -1.
        std::int64_t declaredLength_ = -1;
        // The reply's "Content-Range" as given ("" when none).
        std::string contentRange_;
        // Why the transfer was stopped from here (empty while it runs).
        std::string stopReason_;
    };

    Terminal(signal::Broker* broker, SessionContext* session, const ModelPathAction* action, HttpRequest** request,
             std::uint64_t sizeLimit = defaultDownloadSizeLimit);
    cli::Operation* getOperation() override { return &operation_; }
    Operation& operation() { return operation_; }

private:
    Operation operation_;
};

}  // namespace cli
