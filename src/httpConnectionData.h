// Connection data: destination, port, user, password, one-time passcode,
// keystore file and certificate policy of the run, from the "default" node of
// config.json overlaid by the global options.
//
// It holds the values, the "default" node (read, repaired and saved by
// -default), the console prompts, the -header status lines and the saved
// credentials taken over before the first request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "sensitiveString.h"

namespace cli {

class CliInputStream;
class CliPrintStream;

namespace sec {
class CredentialStore;
}

class HttpConnectionData {
public:
    enum ValidationPolicy { interactive = 0, accept = 1, reject = 2, store = 3 };

    // Questions go to `prompts` (null: `output`).
    HttpConnectionData(CliInputStream& input, CliPrintStream& output, const GlobalOptions& options,
                       Config::TransactionSlot& slot, CliPrintStream* prompts = nullptr);
    ~HttpConnectionData();
    HttpConnectionData(const HttpConnectionData&) = delete;
    HttpConnectionData& operator=(const HttpConnectionData&) = delete;

    // The address, or "127.0.0.1" when none is set.
    std::string address() const;
    // True when an address came from the options or from "default".
    bool hasAddress() const { return !address_.empty(); }
    std::uint16_t port() const { return port_; }
    std::string protocol() const;
    ValidationPolicy validationPolicy() const { return policy_; }

    // Ask on the console when not known yet. A blank user name, and a
    // password the input ended before or that was left empty at a terminal,
    // are refused (ClientException) instead of being sent.
    const std::string& user();
    // The user name without asking; InternalException "User is not set" when
    // none is known yet.
    const std::string& knownUser() const;
    SensitiveString& password();
    // The one-time passcode: asked for once when -tokenSecure was given (and
    // refused as the password is when no answer comes); null when neither
    // -token nor -tokenSecure gave one.
    SensitiveString* token();
    // -token or -tokenSecure was given: every request carries the passcode.
    bool passcodeGiven() const { return tokenKnown_ || tokenToAsk_; }
    // -cert_p12 was given; keystoreFile throws InternalException "keystore
    // file is not set" otherwise.
    bool keystoreGiven() const { return keystoreGiven_; }
    const std::string& keystoreFile() const;
    // The keystore's password, asked for at the terminal without echo; null
    // when the input is no terminal.
    std::unique_ptr<SensitiveString> keystorePassword();

    // The -default command: replaces "default" in config.json and commits.
    void saveDefault(const GlobalOptions& options);
    // The -header status lines.
    void printStatus();
    void loadSavedCredentials(sec::CredentialStore& credentials);

    static ValidationPolicy validationPolicyFromString(const std::string& text, const std::string& optionName);
    static ValidationPolicy parseValidationPolicy(const std::string& text);
    static std::string validationPolicyName(int value);

private:
    void loadDefault();
    // Shows what the output holds before a question is asked.
    void beforeQuestion();

    CliInputStream& input_;
    CliPrintStream& output_;
    CliPrintStream& prompts_;
    std::string user_;
    bool userKnown_ = false;
    std::unique_ptr<SensitiveString> password_;
    bool passwordKnown_ = false;
    bool tokenKnown_ = false;
    bool tokenToAsk_ = false;
    std::unique_ptr<SensitiveString> token_;
    std::string keystoreFile_;
    bool keystoreGiven_ = false;
    std::string address_;
    std::uint16_t port_ = 443;
    ValidationPolicy policy_ = interactive;
    Config::TransactionSlot& slot_;
};

}  // namespace cli
