// Help topics of the local commands and the help provider's local part,
// printed to a recording stream with the connection values in force.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "cliHelpProvider.h"
#include "cliHelpTopics.h"
#include "cliInputStream.h"
#include "client/console/consoleTestStreams.h"
#include "client/frame/frameTestSupport.h"
#include "client/frame/noInputStream.h"
#include "exceptions.h"
#include "httpConnectionData.h"

namespace cli {
namespace {

// Pins the exact text of the local help topics, first as CliRootHelp prints them and then as
// HelpProvider serves them. Every test gets its own settings location under a temporary folder, so
// the default values in the text come from the options and config.json the test supplies, or else
// from the built-in ones. Tests call parse() or writeConfig() first and topic() afterwards;
// topic() prints to the shared recording stream and returns what was recorded. The provider tests
// use the same fixture objects but give errors a stream of their own, so that help text and
// complaints can be compared separately.
class HelpTopicsTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes the framework skip the test body but still run TearDown().
    void SetUp() override {
        root_ = test::makeTempDir();
        ASSERT_FALSE(root_.empty());
        const char* old = std::getenv("XDG_DATA_HOME");
        hadOld_ = old != nullptr;
        // The value is copied because the pointer from getenv may no longer be valid once setenv
        // has changed the same variable.
        if (hadOld_) old_ = old;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        // Asked for only after the variable is set: writeConfig() spells out a path under root_,
        // which must be where the settings folder is looked up.
        ASSERT_FALSE(fs::getSettingsFolder()->isEmpty());
        // Gives topic() a usable option set in tests that never call parse().
        buildGlobalOptions(options_);
    }
    // The environment belongs to the whole process, so without this step later tests would look
    // for settings in a folder that has been deleted. A variable that was not set before is unset
    // again, which is different from leaving it empty.
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        test::removeTree(root_);
    }

    void writeConfig(const std::string& text) { test::writeFile(root_ + "/data/.halvcmd/config.json", text); }

    // Takes the words as typed after the program name; "halvcmd" is put in front because the
    // parser gets an argument vector like that of main(). The options are built again before
    // parsing, since SetUp() has already built them once. The pointers in argv borrow from words,
    // which outlives the call to the parser.
    void parse(const std::vector<std::string>& words) {
        std::vector<const char*> argv{"halvcmd"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        buildGlobalOptions(options_);
        GlobalOptionParser::parse(options_, static_cast<int>(argv.size()), argv.data());
    }

    // The topic printed with the options and configuration in force.
    std::string topic(const std::string& name) {
        // The connection and the help object are made anew for each call, because tests change
        // config.json or the options between two calls and expect the second text to show the new
        // values.
        HttpConnectionData connection(input_, stream_, options_, slot_);
        CliRootHelp help(options_, connection);
        // The stream lives as long as the test, so without clearing it the result would also hold
        // the topics printed earlier.
        stream_.output.clear();
        help.printTopic(stream_, name);
        return stream_.output;
    }

    std::string root_;
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty string; old_ has a meaning
    // only when this is true.
    bool hadOld_ = false;
    GlobalOptions options_;
    Config::TransactionSlot slot_;
    test::NoInput input_;
    // The second argument is the line width: 0 leaves long lines unbroken, as the expected texts
    // here need, while the narrow stream further down passes 40 and gets wrapped text.
    test::RecordingStream stream_{false, 0};
};

TEST_F(HelpTopicsTest, TopicsWithoutOptionsHaveNoWhereSection) {
    EXPECT_EQ(topic("-version"), "halvcmd -version\n\nDisplay the version of this client.\n");
    // Names are found without regard to case, but the topic prints its own spelling:
    // "-CLEAR_CACHE" gives "-clear_cache".
    EXPECT_EQ(topic("-CLEAR_CACHE"), "halvcmd -clear_cache\n\nClear cached data.\n");
    EXPECT_EQ(topic("-remove_all_creds"),
              "halvcmd -remove_all_creds\n\nRemove all stored access credentials from this client.\n");
}

// The whole text of the topics with options, styles included ({n}), with the
// built-in defaults in force.
TEST_F(HelpTopicsTest, TopicsWithConnectionOptionsInFull) {
    // The blocks below are shared by several topics, so a change of wording in one shows up in
    // each comparison that uses it. An entry ends with a line of three spaces, not with an empty
    // line, and that is compared too.
    const std::string destinationAndPort =
        "{2}   { -d | -destination } <address>{0}\n"
        "   IP address or network name of the destination storage system. Default: {2}127.0.0.1{0}\n   \n"
        "{2}   -port <number>{0}\n"
        "   Port number of the destination storage system. Default: {2}443{0}\n   \n";
    const std::string credentials =
        "{2}   { -u | -user } <user_name>{0}\n   Username for logging in to the storage system.\n   \n"
        "{2}   { -p | -password } <password>{0}\n   Password for logging in to the storage system.\n   \n"
        "{2}   { { -t | -token } <token> | -tokenSecure{0} }\n"
        "   Tallock token for logging in to the storage system.\n   \n";
    // where a command connects, the keystore as the other way to log in
    const std::string keystore =
        "{2}   -cert_p12 <file>{0}\n   Log in with the client certificate and private key of a PKCS#12 keystore "
        "file, which the server must ask for, instead of a user and a password. When the keystore has a password, it "
        "is asked for at the terminal.\n   \n";
    // The policy names are padded to the 11 characters of "interactive", and the padding stands
    // before {0}, inside the styled part: "reject" gets five spaces and "store" six.
    const std::string policyAndHeader =
        "{2}   { -ssl | -ssl_policy } { interactive | reject | accept | store }{0}\n"
        "   Policy for handling unknown SSL certificates downloaded from the storage system, where value is one of "
        "the following:\n"
        "{2}   interactive{0} - prompt the user to take action  (default)\n"
        "{2}   reject     {0} - automatically reject the certificates\n"
        "{2}   accept     {0} - automatically accept the certificates\n"
        "{2}   store      {0} - automatically accept and store the certificates\n   \n"
        "{2}   -header{0}\n   Show information about current connection details in header.\n   \n";
    // Ends with a space so that the command's own words can be appended directly.
    const std::string connection =
        "[-d <address>] [-port <number>] [-u <user_name>] [-p <password>] [-t <token> | -tokenSecure] "
        "[-cert_p12 <file>] [-ssl { interactive | reject | accept | store }] [-header] ";

    EXPECT_EQ(topic("-remove_cred"),
              "halvcmd [-d <address>] [-port <number>] -remove_cred\n\n"
              "Remove access credentials for the destination system from this client.\n\nWhere:\n" +
                  destinationAndPort);
    EXPECT_EQ(topic("-save_cred"),
              "halvcmd [-d <address>] [-port <number>] [-u <user_name>] [-p <password>] -save_cred\n\n"
              "Save access credentials for the destination system locally.\n\nWhere:\n" +
                  destinationAndPort + credentials);
    EXPECT_EQ(topic("-session"), "halvcmd " + connection +
                                     "-session\n\nOpen a session with the destination system to perform multiple "
                                     "actions.\n\nWhere:\n" +
                                     destinationAndPort + credentials + keystore + policyAndHeader);
    EXPECT_EQ(topic("CMD"), "halvcmd " + connection +
                                "<object> <action> [<qualifiers>]\n\nPerform a single action on an object on the "
                                "destination system.\n\nWhere:\n" +
                                destinationAndPort + credentials + keystore + policyAndHeader +
                                "{2}   <object>{0}\n   Type of object on which to apply an action.\n   \n"
                                "{2}   <action>{0}\n   Operation to perform on a specified object.\n   \n"
                                "{2}   <qualifiers>{0}\n   Options specific to actions.\n");
    // "store" is missing from both the usage line and the list of values, because -default refuses
    // that policy as a syntax error. The shared policyAndHeader block therefore cannot be used
    // here.
    EXPECT_EQ(topic("-default"),
              "halvcmd [-d <address>] [-port <number>] [-ssl { interactive | reject | accept }] -default\n\n"
              "Save the destination address as the default for this client.\n\nWhere:\n" +
                  destinationAndPort +
                  "{2}   { -ssl | -ssl_policy } { interactive | reject | accept }{0}\n"
                  "   Policy for handling unknown SSL certificates downloaded from the storage system, where value "
                  "is one of the following:\n"
                  "{2}   interactive{0} - prompt the user to take action  (default)\n"
                  "{2}   reject     {0} - automatically reject the certificates\n"
                  "{2}   accept     {0} - automatically accept the certificates\n   \n");
    EXPECT_EQ(topic("-cert_list"), "halvcmd -cert_list\n\nList SSL certificates saved for this client.\n");
    EXPECT_EQ(topic("-Cert_Clear"), "halvcmd -cert_clear\n\nDelete all stored SSL certificates from this client.\n");
}

// The keystore option has its own topic: what the file holds, how its
// password is asked for, and what it cannot be given with.
TEST_F(HelpTopicsTest, ClientCertificateTopic) {
    // This description is longer than the keystore entry in the connection topics, and the two are
    // compared separately, so a change in behaviour may need both texts updated.
    const std::string expected =
        "halvcmd [-d <address>] [-port <number>] -cert_p12 <file> { <object> <action> [<qualifiers>] | -session }\n\n"
        "Log in to the destination system with a client certificate instead of a user and a password.\n"
        "\nWhere:\n{2}   -cert_p12 <file>{0}\n"
        "   PKCS#12 keystore file with the client certificate and its private key, for a server that asks for a "
        "client certificate. The keystore is opened with an empty password first; when it needs a password, the "
        "password is asked for at the terminal without echo (without a terminal the run stops and says so). -user "
        "and -password cannot be given together with -cert_p12.\n   \n";
    EXPECT_EQ(topic("-cert_p12"), expected);
    EXPECT_EQ(topic("-CERT_P12"), expected);
}

// This entry is laid out differently from the others: its lines are not indented, it ends with an
// empty line, and there are two spaces after "-cert_list". The comparison is exact, so tidying the
// spacing of the message breaks it.
TEST_F(HelpTopicsTest, DeleteCertificateTopic) {
    EXPECT_EQ(topic("-cert_del"),
              "halvcmd -cert_del <certificate_id>\n\nDelete an SSL certificate from this client.\n"
              "\nWhere:\n{2}{ -cert_del | -certDel }{0}\n"
              "Certificate id. Use -cert_list  to view a list of stored certificates with their IDs.\n\n");
}

TEST_F(HelpTopicsTest, DefaultTopicMarksThePolicyInForce) {
    const std::string noPolicy = topic("-default");
    // rfind with position 0 can match only at the very start, so this checks a prefix without
    // searching the rest of the text.
    EXPECT_EQ(noPolicy.rfind("halvcmd [-d <address>] [-port <number>] [-ssl { interactive | reject | accept }] "
                             "-default\n\nSave the destination address as the default for this client.\n\nWhere:\n",
                             0),
              0u)
        << noPolicy;
    EXPECT_NE(noPolicy.find("{2}   interactive{0} - prompt the user to take action  (default)\n"), std::string::npos)
        << noPolicy;
    // Searching the whole topic works because "storage", which does occur in it, does not contain
    // "store".
    EXPECT_EQ(noPolicy.find("store"), std::string::npos);

    // The port has to be a JSON number: a string such as "443" counts as a wrong type and is
    // removed from the file, and the topic would then not show it.
    writeConfig("{\"default\": {\"address\": \"10.2.3.4\", \"port\": 8443, \"validationPolicy\": \"reject\"}}");
    const std::string configured = topic("-default");
    EXPECT_NE(configured.find("Default: {2}10.2.3.4{0}"), std::string::npos) << configured;
    EXPECT_NE(configured.find("Default: {2}8443{0}"), std::string::npos) << configured;
    EXPECT_NE(configured.find("{2}   reject     {0} - automatically reject the certificates (default)\n"),
              std::string::npos)
        << configured;
    // The mark must move, not be added: with "reject" configured, "interactive" may no longer be
    // called the default.
    EXPECT_EQ(configured.find("action  (default)"), std::string::npos);
}

TEST_F(HelpTopicsTest, CommandTopicShowsDefaultsAndAllConnectionOptions) {
    const std::string text = topic("CMD");
    EXPECT_EQ(
        text.rfind(
            "halvcmd [-d <address>] [-port <number>] [-u <user_name>] [-p <password>] "
            "[-t <token> | -tokenSecure] [-cert_p12 <file>] [-ssl { interactive | reject | accept | store }] [-header] "
            "<object> <action> [<qualifiers>]\n\n",
            0),
        0u)
        << text;
    for (const char* piece :
         {"Default: {2}127.0.0.1{0}", "Default: {2}443{0}", "{2}   { -u | -user } <user_name>{0}\n   Username",
          "{2}   { { -t | -token } <token> | -tokenSecure{0} }\n   Tallock token",
          "{2}   store      {0} - automatically accept and store", "{2}   -header{0}\n",
          "{2}   <qualifiers>{0}\n   Options specific to actions.\n"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
    }
    // Options given on the command line are the values in force.
    parse({"-d", "storage.example", "-port", "8080", "-h", "CMD"});
    const std::string given = topic("cmd");
    EXPECT_NE(given.find("Default: {2}storage.example{0}"), std::string::npos);
    EXPECT_NE(given.find("Default: {2}8080{0}"), std::string::npos);
}

TEST_F(HelpTopicsTest, UnknownTopicIsASyntaxError) {
    try {
        // The leading hyphen is part of the name, so "session" is unknown although "-session" is a
        // topic.
        topic("session");
        // Reached only when nothing was thrown; FAIL() records the failure and returns from the
        // test, it does not throw into the handler below.
        FAIL() << "no error";
    } catch (const SyntaxException& e) {
        EXPECT_STREQ(e.what(), "\"session\" doesn't match any supported command name.");
    }
}

TEST_F(HelpTopicsTest, OverviewListsTwoTopicsAndAllNames) {
    // An empty name selects the overview. Its closing list holds all twelve topic names in a fixed
    // order that is not alphabetical, so a new topic must be added to this text and to the counts
    // of 13 in the provider test.
    const std::string text = topic("");
    EXPECT_EQ(
        text,
        "Perform a single action on an object on the destination system.\n"
        "{2}  halvcmd [-d <address>] [-port <number>] [-u <user_name>] [-p <password>] "
        "[-t <token> | -tokenSecure] [-cert_p12 <file>] [-ssl { interactive | reject | accept | store }] [-header] "
        "<object> <action> [<qualifiers>]{0}\n\n"
        "Open a session with the destination system to perform multiple actions.\n"
        "{2}  halvcmd [-d <address>] [-port <number>] [-u <user_name>] [-p <password>] "
        "[-t <token> | -tokenSecure] [-cert_p12 <file>] [-ssl { interactive | reject | accept | store }] [-header] "
        "-session{0}\n\n"
        "Get detailed help on CLI client options.\n"
        "{2}  halvcmd help { CMD | -session | -version | -save_cred | -remove_cred | -remove_all_creds | "
        "-default | -cert_list | -cert_del | -cert_clear | -clear_cache | -cert_p12 }{0}\n");
}

TEST_F(HelpTopicsTest, ProviderPrintsLocalTopicsAndReportsUnknownOnes) {
    HttpConnectionData connection(input_, stream_, options_, slot_);
    test::RecordingStream error(false, 0);
    HelpProvider provider(input_, stream_, error);
    provider.loadTopics(options_, connection, false);
    EXPECT_EQ(provider.topics.size(), 13u);  // "all" and the twelve local topics

    // Drops anything recorded while the topics were loaded, so that the prefix check below sees
    // the output of printHelp() alone.
    stream_.output.clear();
    const std::vector<std::string> session{"-SESSION"};
    provider.printHelp(session.begin(), session.end());
    EXPECT_EQ(stream_.output.rfind("halvcmd [-d <address>]", 0), 0u);
    EXPECT_NE(stream_.output.find("-session\n\nOpen a session"), std::string::npos);
    EXPECT_TRUE(error.output.empty());

    // Without a model, "all" has nothing to list; two words name no topic.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"all"}, std::vector<std::string>{"all", "extra"},
          std::vector<std::string>{"-version", "x"}, std::vector<std::string>{"volume"}}) {
        error.output.clear();
        provider.printHelp(words.begin(), words.end());
        std::string joined;
        // Rebuilds the words as the message quotes them, with one space between: "all" and "extra"
        // become "all extra".
        for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
        EXPECT_EQ(error.output, "{4}Help topic \"" + joined + "\" does not exist.\n{0}");
    }

    const std::vector<std::string> none;
    const std::vector<std::string> all = provider.complete(none.begin(), none.end(), false);
    ASSERT_EQ(all.size(), 13u);
    // With no word begun, each of the 13 topics is offered; the first in sorted order carries a
    // leading space, which separates it from the word before it.
    EXPECT_EQ(all.front(), " -cert_clear");
    const std::vector<std::string> partial{"-cert_l"};
    // A single match is finished with a trailing space, ready for the next word. Several matches,
    // as for "-re" below, come back sorted and without it, since the word is still open.
    EXPECT_EQ(provider.complete(partial.begin(), partial.end(), false), std::vector<std::string>{"-cert_list "});
    const std::vector<std::string> several{"-re"};
    EXPECT_EQ(provider.complete(several.begin(), several.end(), false),
              (std::vector<std::string>{"-remove_all_creds", "-remove_cred"}));
}

// The interactive session's view: its three commands as topics, listed when
// help has no words, and one command's line for its exact name only.
TEST_F(HelpTopicsTest, ProviderWithTheSessionCommands) {
    test::RecordingStream error(false, 0);
    HelpProvider provider(input_, stream_, error);
    provider.addSessionCommands({{"exit", msgExitHelp}, {"status", msgStatusHelp}, {"help", msgHelpCommandHelp}});
    // Added as "status" and found as "STATUS": the topic's key does not depend on the case it was
    // added in.
    EXPECT_EQ(provider.topics.at("STATUS"), HelpProvider::sessionCommand);
    // The three commands and "all", which is there although loadTopics() was never called.
    EXPECT_EQ(provider.topics.size(), 4u);

    const std::vector<std::string> none;
    provider.printHelp(none.begin(), none.end());
    // The commands keep the order they were added in. Names are filled up to the length of
    // "status", here after {0} and so outside the style: "exit" is followed by three spaces and
    // "status" by one.
    EXPECT_EQ(stream_.output,
              "Session commands:\n"
              "  {2}exit{0}   - End session and exit.\n"
              "  {2}status{0} - Display session status.\n"
              "  {2}help{0}   - Display help for specified object/command/category.\n"
              "\n"
              "To get a full list of commands use \"{2}help all{0}\".\n"
              "To get help on a specific command or category use \"{2}help <command or category name>{0}\".\n");
    EXPECT_EQ(error.output, "");

    stream_.output.clear();
    const std::vector<std::string> exitWord{"exit"};
    provider.printHelp(exitWord.begin(), exitWord.end());
    EXPECT_EQ(stream_.output, "{2}exit{0} - End session and exit.\n");

    // A long description continues under its own column.
    test::RecordingStream narrow(false, 40);
    HelpProvider wrapped(input_, narrow, error);
    wrapped.addSessionCommands({{"help", msgHelpCommandHelp}});
    const std::vector<std::string> helpWord{"help"};
    wrapped.printHelp(helpWord.begin(), helpWord.end());
    // "help - " takes 7 columns and the text up to "specified" 26 more, 33 in all. A space and the
    // 24 characters of the next word would reach 58, past the width of 40, so that word moves down
    // and is indented by 7.
    EXPECT_EQ(narrow.output, "{2}help{0} - Display help for specified\n       object/command/category.\n");

    // "EXIT" finds the topic but no command of that exact form; a session
    // command takes no further words.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"EXIT"}, std::vector<std::string>{"exit", "now"}}) {
        stream_.output.clear();
        error.output.clear();
        provider.printHelp(words.begin(), words.end());
        EXPECT_EQ(stream_.output, "");
        // The message repeats the words as typed, so "EXIT" stays in capitals even though the
        // topic was found under it.
        EXPECT_EQ(error.output,
                  "{4}Help topic \"" + words[0] + (words.size() > 1 ? " now" : "") + "\" does not exist.\n{0}");
    }
}

TEST_F(HelpTopicsTest, OverviewThroughTheProviderHoldsBackASeparator) {
    HttpConnectionData connection(input_, stream_, options_, slot_);
    test::RecordingStream error(false, 0);
    HelpProvider provider(input_, stream_, error);
    provider.loadTopics(options_, connection, true);
    // Loading with true as the last argument leaves a separator waiting in the stream; the first
    // help text printed releases it, which is why the flag is false after printHelp().
    EXPECT_TRUE(stream_.hasPending_);
    const std::vector<std::string> none;
    provider.printHelp(none.begin(), none.end());
    EXPECT_FALSE(stream_.hasPending_);
    // Looks anywhere in the output, because the released separator may come before the overview.
    EXPECT_NE(stream_.output.find("halvcmd help { CMD"), std::string::npos);
}

}  // namespace
}  // namespace cli
