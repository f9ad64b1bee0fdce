// Help topics of the local commands: one topic per way of running halvcmd,
// printed from the global option table and the connection values in force.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cliGlobalOptions.h"
#include "messageCatalogue.h"

namespace cli {

class CliPrintStream;
class HttpConnectionData;

class BaseCommandHelp {
public:
    BaseCommandHelp(const GlobalOptions& options, MessageId descriptionId, std::string name);
    BaseCommandHelp(const GlobalOptions& options, std::string descriptionText, std::string name);
    virtual ~BaseCommandHelp();
    // The option descriptions (nothing for topics without options).
    virtual void printDescription(CliPrintStream& stream) = 0;
    // The usage line without a final newline.
    virtual void printUsage(CliPrintStream& stream) = 0;

    const GlobalOptions& options;
    std::string description;
    std::string name;
};

class CommandLineHelp : public BaseCommandHelp {
public:
    CommandLineHelp(const GlobalOptions& options, HttpConnectionData& connection);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;

    // The connection values in force (not owned).
    HttpConnectionData& connection;
};

class SessionHelp : public BaseCommandHelp {
public:
    SessionHelp(const GlobalOptions& options, HttpConnectionData& connection);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;

    // The connection values in force (not owned).
    HttpConnectionData& connection;
};

class VersionHelp : public BaseCommandHelp {
public:
    explicit VersionHelp(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

class SaveUserHelp : public BaseCommandHelp {
public:
    SaveUserHelp(const GlobalOptions& options, HttpConnectionData& connection);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;

    // The connection values in force (not owned).
    HttpConnectionData& connection;
};

class RemoveUserHelp : public BaseCommandHelp {
public:
    RemoveUserHelp(const GlobalOptions& options, HttpConnectionData& connection);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;

    // The connection values in force (not owned).
    HttpConnectionData& connection;
};

class RemoveAllUsersHelp : public BaseCommandHelp {
public:
    explicit RemoveAllUsersHelp(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

class SaveDefaultHelp : public BaseCommandHelp {
public:
    SaveDefaultHelp(const GlobalOptions& options, HttpConnectionData& connection);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;

    // The connection values in force (not owned).
    HttpConnectionData& connection;
};

class ListCertHelp : public BaseCommandHelp {
public:
    explicit ListCertHelp(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

class DeleteCertHelp : public BaseCommandHelp {
public:
    explicit DeleteCertHelp(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

class DeleteAllCertHelp : public BaseCommandHelp {
public:
    explicit DeleteAllCertHelp(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

class ClearCacheHelp : public BaseCommandHelp {
public:
    explicit ClearCacheHelp(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

// Logging in with a client certificate from a PKCS#12 keystore.
class CertP12Help : public BaseCommandHelp {
public:
    explicit CertP12Help(const GlobalOptions& options);
    void printDescription(CliPrintStream& stream) override;
    void printUsage(CliPrintStream& stream) override;
};

// The registry of the local topics.
class CliRootHelp {
public:
    struct Entry {
        std::shared_ptr<BaseCommandHelp> topic;
        bool inOverview;
    };

    CliRootHelp(const GlobalOptions& options, HttpConnectionData& connection);

    // The topic of that name (ASCII case ignored), or the overview for an
    // empty name. SyntaxException (msgNoMatchingCommand) for an unknown name.
    void printTopic(CliPrintStream& stream, const std::string& name);
    std::vector<std::string> topicNames() const;

private:
    std::vector<Entry> entries_;
};

}  // namespace cli
