// Help topics of the local commands.
#include "cliHelpTopics.h"

#include "cliPrintStream.h"
#include "exceptions.h"
#include "httpConnectionData.h"
#include "messageCatalogue.h"
#include "utils.h"

namespace cli {

namespace {

// Builds and prints the help for each way of running the program from the option table, catalogue
// texts and live connection values. Each topic pairs a usage line, assembled from bracketed
// pieces, with option descriptions; shared helpers write both, and boolean flags choose which
// options a topic shows. The registry creates all topics in a fixed order and either prints the
// overview or looks up one topic by name. For one topic it writes the usage, then the description,
// then the option texts behind a heading held back as pending text. Topics keep references to the
// option table and, where needed, the connection data, so both must outlive the registry.
const char programName[] = "halvcmd";
// These policy lists start with a blank because they are appended straight to an option name, in
// usage lines and in headings.
const char policyWithStore[] = " { interactive | reject | accept | store }";
const char policyWithoutStore[] = " { interactive | reject | accept }";
const char keystorePlaceholder[] = " <file>";

// One option piece of a usage line.
std::string piece(const GlobalOption& option, MessageId placeholder) {
    // No separator is put between the name and the placeholder, so any blank between them has to
    // come from the placeholder text itself.
    return option.primaryName() + catalogueText(placeholder);
}

// The two token options form a single piece joined by " | ", so usagePrefix puts one pair of
// brackets around both and shows them as alternatives.
std::string tokenPiece(const GlobalOptions& options) {
    return options[optToken].primaryName() + catalogueText(msgTokenPlaceholder) + " | " +
           options[optTokenSecure].primaryName();
}

// "halvcmd [a] [b] ... " (the trailing blank only when there are pieces).
std::string usagePrefix(const std::vector<std::string>& pieces) {
    std::string line = programName;
    // Without pieces the result is still the program name and one blank, so callers can append the
    // topic name directly in either case.
    if (pieces.empty()) return line + " ";
    line += " [";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Closing one bracket and opening the next happens only between pieces. For pieces a and b
        // the line grows from "halvcmd [a" to "halvcmd [a] [b", and the return adds the last "] ".
        if (i != 0) line += "] [";
        line += pieces[i];
    }
    return line + "] ";
}

// Collects the optional parts of a usage line in the order in which they are shown. A null policy
// means that no policy piece is wanted. With every flag set and a policy given, the result has
// eight pieces; with credentials, token and header false and a null policy, only destination and
// port remain.
std::vector<std::string> connectionPieces(const GlobalOptions& options, bool credentials, bool token,
                                          const char* policy, bool header) {
    std::vector<std::string> pieces{piece(options[optDestination], msgAddressPlaceholder),
                                    piece(options[optPort], msgNumberPlaceholder)};
    if (credentials) {
        pieces.push_back(piece(options[optUser], msgUserNamePlaceholder));
        pieces.push_back(piece(options[optPassword], msgPasswordPlaceholder));
    }
    if (token) pieces.push_back(tokenPiece(options));
    // a command that connects may log in with a client certificate instead
    if (credentials && policy != nullptr) pieces.push_back(options[optCertP12].primaryName() + keystorePlaceholder);
    // The caller passes the list of choices, so the same code serves topics that offer "store" and
    // the one that does not.
    if (policy != nullptr) pieces.push_back(options[optSslPolicy].primaryName() + policy);
    if (header) pieces.push_back(options[optHeader].primaryName());
    return pieces;
}

// Writes one option as a bright heading, its description on the next line and a blank line after
// it. valueText is appended to the name unchanged, so it must bring its own leading blank; an
// empty one leaves the bare name.
void writeOptionHelp(CliPrintStream& stream, const GlobalOption& option, const std::string& valueText,
                     const std::string& description) {
    stream.setStyle(styleBright);
    stream << option.displayName() << valueText;
    stream.setStyle(styleDefault);
    stream << "\n" << description << "\n\n";
}

// withStore selects the heading, the catalogue message and the number of arguments together. These
// three must stay in step: the message without "store" gets seven arguments, the one with it gets
// nine.
void writePolicyHelp(CliPrintStream& stream, const GlobalOptions& options, HttpConnectionData& connection,
                     bool withStore) {
    const int inForce = connection.validationPolicy();
    // Gives the default mark for the policy now in force and an empty text for the others. Each
    // call still yields an argument, so the positions of later arguments do not shift.
    auto mark = [inForce](int policy) { return inForce == policy ? catalogueText(msgDefaultMark) : ""; };
    const std::string heading =
        options[optSslPolicy].displayName() + (withStore ? policyWithStore : policyWithoutStore);
    StyledMessage message(withStore ? msgCertificatePolicyHelpWithStore : msgCertificatePolicyHelp);
    // Arguments are positional: the heading first, then a word and its mark for each policy. The
    // words are padded to the eleven characters of "interactive", so whatever follows them lines
    // up.
    message.arg(heading)
        .arg("interactive", styleBright)
        .arg(mark(HttpConnectionData::interactive), styleDefault)
        .arg("reject     ", styleBright)
        .arg(mark(HttpConnectionData::reject), styleDefault)
        .arg("accept     ", styleBright)
        .arg(mark(HttpConnectionData::accept), styleDefault);
    if (withStore) {
        message.arg("store      ", styleBright).arg(mark(HttpConnectionData::store), styleDefault);
    }
    message.print(stream);
}

// The flags say what to leave out, the opposite sense of those of connectionPieces, so a topic's
// two calls need opposite values for the same option. Destination and port are always described,
// together with the address and port the connection holds at the time of printing.
void writeConnectionOptions(CliPrintStream& stream, const GlobalOptions& options, HttpConnectionData& connection,
                            bool skipCredentials, bool skipPolicy, bool skipHeader) {
    StyledMessage(msgDestinationPortHelp)
        .arg(options[optDestination].displayName() + catalogueText(msgAddressPlaceholder))
        .arg(connection.address())
        .arg(options[optPort].displayName() + catalogueText(msgNumberPlaceholder))
        .arg(ValueTraits<unsigned short>::toString(connection.port()))
        .print(stream);
    if (!skipCredentials) {
        writeOptionHelp(stream, options[optUser], catalogueText(msgUserNamePlaceholder),
                        catalogueText(msgUserOptionHelp));
        writeOptionHelp(stream, options[optPassword], catalogueText(msgPasswordPlaceholder),
                        catalogueText(msgPasswordOptionHelp));
        // Written by hand instead of through writeOptionHelp because two options share one heading
        // and one description.
        stream.setStyle(styleBright);
        stream << "{ " << options[optToken].displayName() << catalogueText(msgTokenPlaceholder) << " | "
               << options[optTokenSecure].displayName();
        stream.setStyle(styleDefault);
        stream << " }\n" << catalogueText(msgTokenOptionHelp) << "\n\n";
    }
    // Where a command connects: the client certificate instead of credentials.
    if (!skipCredentials && !skipPolicy) {
        writeOptionHelp(stream, options[optCertP12], keystorePlaceholder,
                        "Log in with the client certificate and private key of a PKCS#12 keystore file, which the "
                        "server must ask for, instead of a user and a password. When the keystore has a password, it "
                        "is asked for at the terminal.");
    }
    // Passes true for withStore, so a topic that must not offer "store" has to skip this part and
    // call writePolicyHelp itself.
    if (!skipPolicy) writePolicyHelp(stream, options, connection, true);
    if (!skipHeader) writeOptionHelp(stream, options[optHeader], std::string(), catalogueText(msgHeaderOptionHelp));
}

const std::string threeSpaces = "   ";

}  // namespace

// The catalogue text is copied into the topic here, so a later change of the catalogue does not
// reach topics that already exist.
BaseCommandHelp::BaseCommandHelp(const GlobalOptions& opts, MessageId descriptionId, std::string topicName)
    : options(opts), description(catalogueText(descriptionId)), name(std::move(topicName)) {}

// For topics whose description is not in the catalogue; the text is taken over as given.
BaseCommandHelp::BaseCommandHelp(const GlobalOptions& opts, std::string descriptionText, std::string topicName)
    : options(opts), description(std::move(descriptionText)), name(std::move(topicName)) {}

BaseCommandHelp::~BaseCommandHelp() = default;

// ---- 1. one command ----------------------------------------------------------

CommandLineHelp::CommandLineHelp(const GlobalOptions& opts, HttpConnectionData& data)
    : BaseCommandHelp(opts, msgSingleActionHelp, "CMD"), connection(data) {}

// After the optional connection pieces come the object and the action, which stand without
// brackets because they are required; only the qualifiers are optional.
void CommandLineHelp::printUsage(CliPrintStream& stream) {
    stream << usagePrefix(connectionPieces(options, true, true, policyWithStore, true))
           << catalogueText(msgObjectPlaceholder) << " " << catalogueText(msgActionPlaceholder) << " ["
           << catalogueText(msgQualifiersPlaceholder) << "]";
}

// The three placeholders are passed into their help texts as arguments, so the descriptions use
// the same words as the usage line. Afterwards the indent is empty, whatever it was before the
// call.
void CommandLineHelp::printDescription(CliPrintStream& stream) {
    stream.setIndent(threeSpaces);
    writeConnectionOptions(stream, options, connection, false, false, false);
    StyledMessage(msgObjectTypeHelp).arg(catalogueText(msgObjectPlaceholder)).print(stream);
    StyledMessage(msgOperationHelp).arg(catalogueText(msgActionPlaceholder)).print(stream);
    StyledMessage(msgActionOptionsHelp).arg(catalogueText(msgQualifiersPlaceholder)).print(stream);
    stream.setIndent(std::string());
}

// ---- 2. session --------------------------------------------------------------

SessionHelp::SessionHelp(const GlobalOptions& opts, HttpConnectionData& data)
    : BaseCommandHelp(opts, msgSessionHelp, opts[optSession].primaryName()), connection(data) {}

// The usage ends in the topic name, which is the primary name of the session option, so the line
// shows the option as it is typed.
void SessionHelp::printUsage(CliPrintStream& stream) {
    stream << usagePrefix(connectionPieces(options, true, true, policyWithStore, true)) << name;
}

void SessionHelp::printDescription(CliPrintStream& stream) {
    stream.setIndent(threeSpaces);
    writeConnectionOptions(stream, options, connection, false, false, false);
    stream.setIndent(std::string());
}

// ---- 3. version --------------------------------------------------------------

VersionHelp::VersionHelp(const GlobalOptions& opts)
    : BaseCommandHelp(opts, msgVersionHelp, opts[optVersion].primaryName()) {}

void VersionHelp::printUsage(CliPrintStream& stream) { stream << programName << " " << name; }

// Writes nothing on purpose: printTopic then drops the pending heading, and the topic ends after
// its description.
void VersionHelp::printDescription(CliPrintStream&) {}

// ---- 4. save credentials -----------------------------------------------------

SaveUserHelp::SaveUserHelp(const GlobalOptions& opts, HttpConnectionData& data)
    : BaseCommandHelp(opts, msgLoginHelp, opts[optSaveCred].primaryName()), connection(data) {}

// The null policy removes the client certificate piece as well as the policy, since
// connectionPieces adds the certificate only with both credentials and a policy. Destination,
// port, user and password remain.
void SaveUserHelp::printUsage(CliPrintStream& stream) {
    stream << usagePrefix(connectionPieces(options, true, false, nullptr, false)) << name;
}

void SaveUserHelp::printDescription(CliPrintStream& stream) {
    stream.setIndent(threeSpaces);
    // Skipping the policy also skips the client certificate text, which needs both credentials and
    // policy to be described.
    writeConnectionOptions(stream, options, connection, false, true, true);
    stream.setIndent(std::string());
}

// ---- 5. remove credentials ---------------------------------------------------

RemoveUserHelp::RemoveUserHelp(const GlobalOptions& opts, HttpConnectionData& data)
    : BaseCommandHelp(opts, msgLogoutHelp, opts[optRemoveCred].primaryName()), connection(data) {}

// Only destination and port are optional here.
void RemoveUserHelp::printUsage(CliPrintStream& stream) {
    stream << usagePrefix(connectionPieces(options, false, false, nullptr, false)) << name;
}

void RemoveUserHelp::printDescription(CliPrintStream& stream) {
    stream.setIndent(threeSpaces);
    writeConnectionOptions(stream, options, connection, true, true, true);
    stream.setIndent(std::string());
}

// ---- 6. remove all credentials -----------------------------------------------

RemoveAllUsersHelp::RemoveAllUsersHelp(const GlobalOptions& opts)
    : BaseCommandHelp(opts, msgLogoutAllHelp, opts[optRemoveAllCreds].primaryName()) {}

void RemoveAllUsersHelp::printUsage(CliPrintStream& stream) { stream << programName << " " << name; }

void RemoveAllUsersHelp::printDescription(CliPrintStream&) {}

// ---- 7. default destination --------------------------------------------------

SaveDefaultHelp::SaveDefaultHelp(const GlobalOptions& opts, HttpConnectionData& data)
    : BaseCommandHelp(opts, msgSaveDestinationHelp, opts[optDefault].primaryName()), connection(data) {}

void SaveDefaultHelp::printUsage(CliPrintStream& stream) {
    // The policy is given but credentials are false, so no client certificate piece appears: the
    // line has destination, port and policy.
    stream << usagePrefix(connectionPieces(options, false, false, policyWithoutStore, false)) << name;
}

void SaveDefaultHelp::printDescription(CliPrintStream& stream) {
    stream.setIndent(threeSpaces);
    // The shared writer must skip the policy here, because it would describe the list with "store"
    // and the policy would appear twice. The next call adds the shorter list, matching the usage
    // line.
    writeConnectionOptions(stream, options, connection, true, true, true);
    writePolicyHelp(stream, options, connection, false);
    stream.setIndent(std::string());
}

// ---- 8. - 11. certificates and cache -----------------------------------------

ListCertHelp::ListCertHelp(const GlobalOptions& opts)
    : BaseCommandHelp(opts, msgCertificateListHelp, opts[optCertList].primaryName()) {}

void ListCertHelp::printUsage(CliPrintStream& stream) { stream << programName << " " << name; }

void ListCertHelp::printDescription(CliPrintStream&) {}

DeleteCertHelp::DeleteCertHelp(const GlobalOptions& opts)
    : BaseCommandHelp(opts, msgCertificateDeleteHelp, opts[optCertDel].primaryName()) {}

void DeleteCertHelp::printUsage(CliPrintStream& stream) {
    stream << programName << " " << name << " " << catalogueText(msgCertificateIdPlaceholder);
}

void DeleteCertHelp::printDescription(CliPrintStream& stream) {
    // The name of the list option is inserted into the text from the option table, so the
    // reference to it follows the table.
    writeOptionHelp(stream, options[optCertDel], std::string(),
                    Message(msgCertificateIdHelp).arg(options[optCertList].primaryName()).format());
}

DeleteAllCertHelp::DeleteAllCertHelp(const GlobalOptions& opts)
    : BaseCommandHelp(opts, msgCertificateDeleteAllHelp, opts[optCertClear].primaryName()) {}

void DeleteAllCertHelp::printUsage(CliPrintStream& stream) { stream << programName << " " << name; }

void DeleteAllCertHelp::printDescription(CliPrintStream&) {}

ClearCacheHelp::ClearCacheHelp(const GlobalOptions& opts)
    : BaseCommandHelp(opts, msgClearCacheHelp, opts[optClearCache].primaryName()) {}

void ClearCacheHelp::printUsage(CliPrintStream& stream) { stream << programName << " " << name; }

void ClearCacheHelp::printDescription(CliPrintStream&) {}

// ---- 12. client certificate --------------------------------------------------

CertP12Help::CertP12Help(const GlobalOptions& opts)
    : BaseCommandHelp(opts,
                      "Log in to the destination system with a client certificate instead of a user and a password.",
                      opts[optCertP12].primaryName()) {}

void CertP12Help::printUsage(CliPrintStream& stream) {
    // The keystore option follows the brackets because it is required in this form. The braces
    // then offer a choice between one command and a session.
    stream << usagePrefix({piece(options[optDestination], msgAddressPlaceholder),
                           piece(options[optPort], msgNumberPlaceholder)})
           << name << keystorePlaceholder << " { " << catalogueText(msgObjectPlaceholder) << " "
           << catalogueText(msgActionPlaceholder) << " [" << catalogueText(msgQualifiersPlaceholder) << "] | "
           << options[optSession].primaryName() << " }";
}

void CertP12Help::printDescription(CliPrintStream& stream) {
    stream.setIndent(threeSpaces);
    // The option names inside the text come from the table and from the topic name, so they stay
    // in line with the options. The empty value of user or password is never shown; only their
    // full names are.
    writeOptionHelp(stream, options[optCertP12], keystorePlaceholder,
                    "PKCS#12 keystore file with the client certificate and its private key, for a server that asks "
                    "for a client certificate. The keystore is opened with an empty password first; when it needs a "
                    "password, the password is asked for at the terminal without echo (without a terminal the run "
                    "stops and says so). " +
                        options[optUser].fullName() + " and " + options[optPassword].fullName() +
                        " cannot be given together with " + name + ".");
    stream.setIndent(std::string());
}

// ---- the registry ------------------------------------------------------------

CliRootHelp::CliRootHelp(const GlobalOptions& options, HttpConnectionData& connection) {
    // The order of these entries is the order of the overview, of topicNames and of the list after
    // "help", and it decides which topic wins if two names are equal. The flag puts a topic's
    // usage into the overview; only the first two have it.
    entries_.push_back({std::make_shared<CommandLineHelp>(options, connection), true});
    entries_.push_back({std::make_shared<SessionHelp>(options, connection), true});
    entries_.push_back({std::make_shared<VersionHelp>(options), false});
    entries_.push_back({std::make_shared<SaveUserHelp>(options, connection), false});
    entries_.push_back({std::make_shared<RemoveUserHelp>(options, connection), false});
    entries_.push_back({std::make_shared<RemoveAllUsersHelp>(options), false});
    entries_.push_back({std::make_shared<SaveDefaultHelp>(options, connection), false});
    entries_.push_back({std::make_shared<ListCertHelp>(options), false});
    entries_.push_back({std::make_shared<DeleteCertHelp>(options), false});
    entries_.push_back({std::make_shared<DeleteAllCertHelp>(options), false});
    entries_.push_back({std::make_shared<ClearCacheHelp>(options), false});
    entries_.push_back({std::make_shared<CertP12Help>(options), false});
}

// Returns copies of the names in registry order, including topics that are not in the overview.
std::vector<std::string> CliRootHelp::topicNames() const {
    std::vector<std::string> names;
    for (const Entry& entry : entries_) names.push_back(entry.topic->name);
    return names;
}

// An empty name prints the overview and returns early; any other name goes through the lookup
// below. Both ways flush the stream at the end.
void CliRootHelp::printTopic(CliPrintStream& stream, const std::string& name) {
    if (name.empty()) {
        const std::string remembered = stream.indent_;
        // Usage lines stand two columns deeper than the caller's indent: an indent of three
        // characters gives a pad of five blanks, an empty one gives two.
        const std::string pad(remembered.size() + 2, ' ');
        for (const Entry& entry : entries_) {
            if (!entry.inOverview) continue;
            stream << entry.topic->description << "\n";
            stream.setIndent(pad);
            stream.setStyle(styleBright);
            entry.topic->printUsage(stream);
            stream.setStyle(styleDefault);
            // The pad is removed before the newlines are written, and the caller's indent returns
            // only after them, ready for the next description.
            stream.setIndent(std::string());
            stream << "\n\n";
            stream.setIndent(remembered);
        }
        stream << catalogueText(msgOptionsTopicHelp);
        stream.setIndent(pad);
        stream.setStyle(styleBright);
        stream << programName << " help { ";
        // Unlike the loop above, this one lists every entry, so topics kept out of the overview
        // can still be found by name.
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i != 0) stream << " | ";
            stream << entries_[i].topic->name;
        }
        stream << " }";
        stream.setStyle(styleDefault);
        stream.setIndent(std::string());
        stream << "\n";
        stream.setIndent(remembered);
        stream.flush();
        return;
    }

    // A borrowed pointer: the registry's entry keeps the topic alive while it is printed. The
    // search stops at the first match, and case is ignored, so "cmd" finds "CMD".
    BaseCommandHelp* topic = nullptr;
    for (const Entry& entry : entries_) {
        if (equalsIgnoreCase(entry.topic->name, name)) {
            topic = entry.topic.get();
            break;
        }
    }
    // Thrown before anything is written, so an unknown name leaves the stream's text, style and
    // indent as they were.
    if (topic == nullptr) throw SyntaxException(Message(msgNoMatchingCommand).arg(name).format());
    topic->printUsage(stream);
    stream << "\n\n" << topic->description << "\n";
    // "Where:" appears only in front of option descriptions.
    stream.pending_ << "\n" << catalogueText(msgWhere);
    stream.hasPending_ = true;
    topic->printDescription(stream);
    // Drops the heading if the topic described no options; otherwise it would stay pending and
    // could turn up in front of later, unrelated output.
    stream.clearPending();
    stream.flush();
}

}  // namespace cli
