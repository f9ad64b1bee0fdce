// Connection data: the local part (values, the "default" node, prompts and
// status lines).
#include "httpConnectionData.h"

#include <arpa/inet.h>

#include <rapidjson/document.h>

#include "cliInputStream.h"
#include "cliPrintStream.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "secCredentialStore.h"
#include "utils.h"
#include "utilsDateTime.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// One row ties a policy's text to its enum value. The same rows serve both directions:
// lookupPolicy goes from text to value, validationPolicyName from value to text.
struct PolicyName {
    const char* name;
    HttpConnectionData::ValidationPolicy value;
};

// An enum value without a row here could be neither read from text nor named. "store" has its row
// so that the option can select it, although loadDefault and saveDefault both refuse it as a saved
// default.
const PolicyName policyTable[] = {
    {"interactive", HttpConnectionData::interactive},
    {"accept", HttpConnectionData::accept},
    {"reject", HttpConnectionData::reject},
    {"store", HttpConnectionData::store},
};

// The match is exact and case-sensitive, so "Accept" is not found. On false, `value` keeps what
// the caller put in it.
bool lookupPolicy(const std::string& text, HttpConnectionData::ValidationPolicy& value) {
    for (const PolicyName& entry : policyTable) {
        if (text == entry.name) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

bool isIpv6Address(const std::string& text) {
    unsigned char buffer[16];
    // The result is 1 for a valid address, 0 for text that is none and -1 for a failure, hence the
    // comparison with 1. The 16 bytes hold one binary IPv6 address; only the verdict is used.
    return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Removing a member puts the object's last member in its place.
void removeMember(rapidjson::Value& object, const char* name) {
    rapidjson::Value::MemberIterator found = object.FindMember(name);
    if (found != object.MemberEnd()) object.RemoveMember(found);
}

// The second line of a message that says why, or nothing when nobody knows.
std::string causeLine(const std::string& cause) { return cause.empty() ? std::string() : "\nCause: " + cause + "."; }

// Why `host` cannot be used when it is an IPv6 address with a zone after
// "%" ("fe80::1%lo"), which the client does not support; "" otherwise.
std::string zoneProblem(const std::string& host) {
    const std::string::size_type percent = host.find('%');
    // A "%" after anything but an IPv6 address is no zone: "host%41" gives "" here and is left to
    // the caller's other checks.
    if (percent == std::string::npos || !isIpv6Address(host.substr(0, percent))) return std::string();
    // The text from `percent` on keeps its "%", so "fe80::1%lo" is reported with "(%lo)".
    return "its IPv6 address names a zone (" + host.substr(percent) + "), which is not supported";
}

// The destination is a host name or address, optionally after a scheme; the
// port comes from -port. An IPv6 address may stand in brackets, as in a URL;
// one after the closing bracket is a port. Trailing slashes are dropped, and an
// IPv6 address is kept bare without a scheme and in brackets after one (so
// that both forms name one destination and make one URL). Returns "" when the
// text is usable, else why it is not.
std::string destinationProblem(std::string& address) {
    const std::string::size_type schemeEnd = address.find("://");
    const std::string::size_type hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    while (address.size() > hostStart && address.back() == '/') address.pop_back();
    std::string host = address.substr(hostStart);
    // Trailing slashes are gone by now, so a slash found here has something after it: "host/"
    // passes, "host/api" is refused.
    if (host.find_first_of("/?#@") != std::string::npos) return "it holds more than a host (a path, query or user)";
    const char portTaken[] = "it holds a port (give the port with -port)";
    const char closedOnly[] = "it closes a bracket that it does not open";
    if (!host.empty() && host.front() == '[') {
        const std::string::size_type close = host.find(']');
        if (close == std::string::npos) return "it opens a bracket that it does not close";
        // Tested before the address inside the brackets, so that "[::1]:443" gets the hint at
        // -port and not the message about a malformed address.
        if (close + 1 < host.size() && host[close + 1] == ':') return portTaken;
        const std::string inside = host.substr(1, close - 1);
        const std::string zone = zoneProblem(inside);
        // The zone is named as the cause only when the bracket ends the host; with other text
        // after it, the next check reports the whole form.
        if (close == host.size() - 1 && !zone.empty()) return zone;
        if (close != host.size() - 1 || !isIpv6Address(inside)) return "it is no IPv6 address in brackets";
        // From here on `host` is bare, as in the form without brackets, so the last step treats
        // both alike.
        host = inside;
    } else if (host.find(':') != std::string::npos && !isIpv6Address(host)) {
        // A colon in something that is no IPv6 address has three readings, tried from the most
        // specific: a zone ("fe80::1%lo"), a stray bracket ("::1]"), and otherwise a port
        // ("host:443").
        const std::string zone = zoneProblem(host);
        if (!zone.empty()) return zone;
        if (host.find(']') != std::string::npos) return closedOnly;
        return portTaken;
    } else if (host.find(']') != std::string::npos) {
        return closedOnly;
    }
    if (isIpv6Address(host)) address = hostStart == 0 ? host : address.substr(0, hostStart) + "[" + host + "]";
    return std::string();
}

}  // namespace

HttpConnectionData::HttpConnectionData(CliInputStream& input, CliPrintStream& output, const GlobalOptions& options,
                                       Config::TransactionSlot& slot, CliPrintStream* prompts)
    : input_(input), output_(output), prompts_(prompts != nullptr ? *prompts : output), slot_(slot) {
    // The saved values must be loaded before the options are read: each option below overwrites
    // its member, and an absent one leaves the saved or built-in value in place.
    loadDefault();
    if (options[optPort].present) port_ = utils::fromString<unsigned short>(options[optPort].values[0]);
    if (options[optDestination].present) {
        // destinationProblem edits its argument, so it works on a copy. The message can then quote
        // what was typed, and `address_` changes only once the text has passed.
        std::string address = options[optDestination].values[0];
        const std::string problem = destinationProblem(address);
        if (!problem.empty()) {
            throw SyntaxException("The destination \"" + options[optDestination].values[0] +
                                  "\" cannot be used: " + problem + ".");
        }
        address_ = address;
    }
    if (options[optSslPolicy].present) {
        policy_ = validationPolicyFromString(options[optSslPolicy].values[0], options[optSslPolicy].fullName());
    }
    if (options[optUser].present) {
        user_ = options[optUser].values[0];
        userKnown_ = true;
    }
    if (options[optPassword].present) {
        std::string text = options[optPassword].values[0];
        password_.reset(new SensitiveString(text));
        passwordKnown_ = true;
    }
    if (options[optToken].present) {
        std::string text = options[optToken].values[0];
        token_.reset(new SensitiveString(text));
        tokenKnown_ = true;
    }
    // Only notes that a passcode is wanted; token() asks on first use. When -token was given too,
    // `tokenKnown_` is already true and no question follows.
    if (options[optTokenSecure].present) tokenToAsk_ = true;
    if (options[optCertP12].present) {
        keystoreFile_ = options[optCertP12].values[0];
        keystoreGiven_ = true;
    }
}

HttpConnectionData::~HttpConnectionData() = default;

// The fallback is made up on each call and not stored, so hasAddress() still tells that none was
// set and saveDefault does not write it to the file.
std::string HttpConnectionData::address() const { return address_.empty() ? std::string("127.0.0.1") : address_; }

// The port alone decides: 80, 8000 and 8080 give "http", any other, the initial 443 included,
// gives "https". A scheme kept in the address is not consulted.
std::string HttpConnectionData::protocol() const {
    return (port_ == 80 || port_ == 8000 || port_ == 8080) ? "http" : "https";
}

const std::string& HttpConnectionData::user() {
    if (!userKnown_) {
        beforeQuestion();
        // The prompt is handed over as a callback, which leaves it to the input stream when to
        // print it. It flushes, so that the question is visible before an answer is awaited.
        user_ = input_.readAnswer(prompts_, [this] {
            StyledMessage(msgUserNamePrompt).arg(address()).print(prompts_);
            prompts_.flush();
        });
        // A blank user name, typed or not, would only go to the server as a
        // login bound to fail.
        if (utils::isBlank(user_)) {
            // Input that is no console and has ended cannot supply a password either, so one
            // message names both gaps. The end is tested last, and thus not at all at a console.
            const bool both = !passwordKnown_ && !input_.isConsole() && input_.atEnd();
            refuseUnanswered(input_, prompts_,
                             both ? "No user name and no password were given (-u, -p)" : "No user name was given (-u)",
                             both, true);
        }
        // Set only after the blank check, so a refused answer does not count as known; later calls
        // return the stored name without a question.
        userKnown_ = true;
    }
    return user_;
}

void HttpConnectionData::beforeQuestion() {
    // What the run printed so far shows above the question, not after it on
    // its line: the output and the questions may be two streams.
    if (&output_ != &prompts_) output_.flush();
}

const std::string& HttpConnectionData::knownUser() const {
    if (!userKnown_) throw InternalException("User is not set", CLI_SOURCE_FILE, __LINE__);
    return user_;
}

// `passwordKnown_` implies that `password_` is not null; the constructor, this method and
// loadSavedCredentials all set the pointer first. The dereference at the end relies on it.
SensitiveString& HttpConnectionData::password() {
    if (!passwordKnown_) {
        beforeQuestion();
        password_.reset(new SensitiveString(input_.readPassword([this] {
            StyledMessage(msgPasswordPromptForHost).arg(address()).print(prompts_);
            prompts_.flush();
        })));
        // The end of the input, or Enter alone at a terminal, gives no
        // password, not an empty one.
        if (isUnanswered(input_, password_->empty())) {
            // Dropped before the refusal, so that no empty password stays behind when the
            // exception leaves this method.
            password_.reset();
            refuseUnanswered(input_, prompts_, "No password was given (-p)", false, false);
        }
        passwordKnown_ = true;
        prompts_ << "\n";
        prompts_.flush();
    }
    return *password_;
}

// Three cases: a known passcode is returned, one announced by -tokenSecure is asked for once, and
// without either option the pointer is null. The object stays owned here.
SensitiveString* HttpConnectionData::token() {
    if (!tokenKnown_ && tokenToAsk_) {
        beforeQuestion();
        token_.reset(new SensitiveString(input_.readPassword([this] {
            StyledMessage(msgTokenPrompt).arg(address()).print(prompts_);
            prompts_.flush();
        })));
        if (isUnanswered(input_, token_->empty())) {
            token_.reset();
            refuseUnanswered(input_, prompts_, "No passcode was given (-tokenSecure)", false, false);
        }
        tokenKnown_ = true;
        prompts_ << "\n";
        prompts_.flush();
    }
    return token_.get();
}

const std::string& HttpConnectionData::keystoreFile() const {
    if (!keystoreGiven_) throw InternalException("keystore file is not set", CLI_SOURCE_FILE, __LINE__);
    return keystoreFile_;
}

// Unlike password(), the answer is not kept: each call asks again and the caller owns the result.
// An empty answer is returned as it is, not refused.
std::unique_ptr<SensitiveString> HttpConnectionData::keystorePassword() {
    if (!input_.isConsole()) return nullptr;
    beforeQuestion();
    std::unique_ptr<SensitiveString> password(new SensitiveString(input_.readPassword([this] {
        prompts_ << "Password for the keystore file \"" << keystoreFile() << "\": ";
        prompts_.flush();
    })));
    prompts_ << "\n";
    prompts_.flush();
    return password;
}

// Fills only what the options left open. It has to run before user() or password() is called,
// since those would ask for what the store may hold.
void HttpConnectionData::loadSavedCredentials(sec::CredentialStore& credentials) {
    if (userKnown_ && passwordKnown_) return;
    sec::CredentialStore::Credentials saved = credentials.getCredentials(address(), port_);
    if (saved.unreadable) {
        // With a password already given, the unreadable entry is not needed; a missing user name
        // is asked for by user().
        if (passwordKnown_) return;
        // Never taken as an empty password: the password is asked for on the
        // console, and without one the run stops saying how to clear the entry.
        if (!input_.isConsole()) {
            throw ClientException("The saved credentials for " + address() + ":" + std::to_string(port_) +
                                  " cannot be opened by this user on this system. Remove them with -remove_cred "
                                  "and save them again with -save_cred, or give -user and -password." +
                                  causeLine(saved.unreadableCause));
        }
        output_.setStyle(styleYellow);
        output_ << "The saved credentials for " << address() << " cannot be opened and are not used."
                << causeLine(saved.unreadableCause);
        output_.setStyle(styleDefault);
        output_ << "\n";
        output_.flush();
        // Neither known flag was set, so user() and password() will ask for whatever is still
        // missing.
        return;
    }
    if (!saved.password) return;
    // A saved password belongs to the saved user. With -user alice and an entry for bob, nothing
    // is taken and alice's password is asked for.
    if (userKnown_ && user_ != saved.user) return;
    if (!userKnown_) {
        user_ = saved.user;
        userKnown_ = true;
    }
    if (!passwordKnown_) {
        password_ = std::move(saved.password);
        passwordKnown_ = true;
    }
}

void HttpConnectionData::printStatus() {
    StyledMessage(msgStatusSystem).arg(address()).print(output_);
    StyledMessage(msgStatusTimezone).arg(tz::zoneDisplayName()).print(output_);
    // Tests the flag instead of calling user(), which could put a question in the middle of the
    // status lines.
    if (userKnown_) StyledMessage(msgStatusUser).arg(user_).print(output_);
    output_ << "\n";
    output_.flush();
}

// Reads and repairs the node within one transaction. A member of the wrong type, or a bad port or
// policy, is removed; an address that is text but unusable is ignored and stays in the file.
void HttpConnectionData::loadDefault() {
    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    rapidjson::Document& document = transaction->document();
    if (!document.IsObject()) return;
    rapidjson::Value::MemberIterator node = document.FindMember("default");
    if (node == document.MemberEnd()) return;
    if (!node->value.IsObject()) {
        CLI_TRACE_WARN("Wrong type for default. Removing node");
        document.RemoveMember(node);
        transaction->markModified();
        // This return bypasses the commit at the end, so the removal is committed here.
        transaction->commit();
        return;
    }
    rapidjson::Value& value = node->value;

    rapidjson::Value::MemberIterator member = value.FindMember("address");
    if (member != value.MemberEnd()) {
        if (member->value.IsString()) {
            std::string address(member->value.GetString(), member->value.GetStringLength());
            if (!utils::isValidUtf8(address)) {
                // Shown, it would break the output of every run: reported and left unused.
                CLI_TRACE_WARN("Saved default address is not valid UTF-8 text; it is ignored");
                output_.setStyle(styleYellow);
                output_ << "The saved default destination is not valid UTF-8 text and is ignored.";
                output_.setStyle(styleDefault);
                output_ << "\n";
            } else if (destinationProblem(address).empty()) {
                // The check may have normalised the text: a saved "[::1]" is used as "::1", while
                // the file keeps its form.
                address_ = address;
            } else {
                CLI_TRACE_WARN("Saved default address \"" + address + "\" cannot be used; it is ignored");
            }
        } else {
            CLI_TRACE_WARN("Wrong type for default/address. Removing node");
            value.RemoveMember(member);
            transaction->markModified();
        }
    }
    // Looked up afresh because a removal above may have moved another member into the old place.
    member = value.FindMember("port");
    if (member != value.MemberEnd()) {
        // The bound keeps the cast from wrapping: 65536 would turn into port 0. Negative numbers,
        // fractions and strings already fail IsUint.
        if (member->value.IsUint() && member->value.GetUint() <= 65535u) {
            port_ = static_cast<std::uint16_t>(member->value.GetUint());
        } else {
            CLI_TRACE_WARN("Wrong type/value for default/port. Removing node");
            value.RemoveMember(member);
            transaction->markModified();
        }
    }
    member = value.FindMember("validationPolicy");
    if (member != value.MemberEnd()) {
        ValidationPolicy policy = interactive;
        if (!member->value.IsString()) {
            CLI_TRACE_WARN("Wrong type for default/validationPolicy. Removing node");
            value.RemoveMember(member);
            transaction->markModified();
        } else if (!lookupPolicy(std::string(member->value.GetString(), member->value.GetStringLength()), policy) ||
                   policy == store) {
            // Reached for an unknown text and for "store". The lookup runs first and fills
            // `policy`, which is what the comparison with `store` then reads.
            CLI_TRACE_WARN("Wrong value for default/validationPolicy. Removing node");
            value.RemoveMember(member);
            transaction->markModified();
        } else {
            policy_ = policy;
        }
    }
    transaction->commit();
}

// Writes the values in force, that is the old default overlaid by this run's options; user,
// password and passcode are not included. The node is built before the transaction opens, so a
// refused policy leaves the configuration untouched.
void HttpConnectionData::saveDefault(const GlobalOptions& options) {
    rapidjson::Document node(rapidjson::kObjectType);
    rapidjson::Document::AllocatorType& allocator = node.GetAllocator();
    // Without an address the member is left out, so that the next load again finds none set.
    if (!address_.empty()) {
        node.AddMember("address", rapidjson::Value(address_.c_str(), allocator), allocator);
    }
    node.AddMember("port", rapidjson::Value(static_cast<unsigned>(port_)), allocator);
    if (policy_ == store) {
        // loadDefault refuses "store", so it can only have come from the option. `options` must
        // therefore be those given to the constructor, or `values[0]` may not exist.
        throw UnmappedEnumException(options[optSslPolicy].values[0], options[optSslPolicy].fullName());
    }
    const std::string policy = validationPolicyName(policy_);
    node.AddMember("validationPolicy", rapidjson::Value(policy.c_str(), allocator), allocator);

    std::shared_ptr<Config::Transaction> transaction = Config::Transaction::open(slot_);
    rapidjson::Document& document = transaction->document();
    if (!document.IsObject()) {
        // Replacing it would throw away what the file holds; leave it as it is.
        throw ClientException(
            "The default destination was not saved: the configuration file \"config.json\" "
            "does not hold a JSON object. It was left untouched; repair or remove it and try "
            "again.");
    }
    // AddMember does not look for an existing name; without the removal the object would hold two
    // "default" members, and a lookup would find the old one.
    removeMember(document, "default");
    // The deep copy moves the node's content into the document's allocator. The memory of `node`
    // ends with this method, while the document is still needed for the commit.
    document.AddMember("default", rapidjson::Value(node, document.GetAllocator()), document.GetAllocator());
    transaction->markModified();
    transaction->commit();
}

HttpConnectionData::ValidationPolicy HttpConnectionData::validationPolicyFromString(const std::string& text,
                                                                                    const std::string& optionName) {
    ValidationPolicy value = interactive;
    // The initial value above is not returned for unknown text, because the exception comes first.
    if (!lookupPolicy(text, value)) throw UnmappedEnumException(text, optionName);
    return value;
}

HttpConnectionData::ValidationPolicy HttpConnectionData::parseValidationPolicy(const std::string& text) {
    return validationPolicyFromString(text, std::string());
}

// Takes an int, so a number outside the enum can be passed; it matches no row and ends in the
// exception, which carries the number as text (7 as "7").
std::string HttpConnectionData::validationPolicyName(int value) {
    for (const PolicyName& entry : policyTable) {
        if (entry.value == value) return entry.name;
    }
    throw UnmappedEnumException(std::to_string(value), std::string());
}

}  // namespace cli
