// The local part of the connection data: the "default" node of config.json
// overlaid by the options, its repair, and -default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "cliInputStream.h"
#include "client/console/consoleTestStreams.h"
#include "client/frame/frameTestSupport.h"
#include "exceptions.h"
#include "httpConnectionData.h"

namespace cli {
namespace {

// Runs HttpConnectionData against a config.json in a temporary folder and a command line parsed as
// the program's own. The fixture points XDG_DATA_HOME at that folder before a test body runs, and
// make() turns option words into a connection data object. A test writes the file first, then
// calls make(), then checks the merged values, the text printed, the exception thrown or the file
// left behind. Input comes from a stub that answers with a fixed user name, so a prompt shows up
// in output_ and never blocks.
class TypedUserInput : public CliInputStream {
public:
    bool isConsole() override { return false; }
    std::string readLine() override { return "typed-user"; }
    SensitiveString readPassword() override { return SensitiveString(); }
};

class ConnectionDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDir();
        ASSERT_FALSE(root_.empty());
        // The value is copied into old_ before setenv, because changing the variable may
        // invalidate the pointer that getenv returned.
        const char* old = std::getenv("XDG_DATA_HOME");
        // Tells an unset variable from one set to an empty string, so that TearDown can unset it
        // in the first case and restore it in the second.
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        ASSERT_FALSE(fs::getSettingsFolder()->isEmpty());
        configPath_ = root_ + "/data/.halvcmd/config.json";
    }
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        test::removeTree(root_);
    }

    // Builds the options, parses the words and constructs the object in that order. Any of these
    // steps may throw, which the refusal tests rely on. Objects made in one test share input_,
    // output_, options_ and slot_, so output adds up until the test clears it.
    std::unique_ptr<HttpConnectionData> make(const std::vector<std::string>& words) {
        std::vector<const char*> argv{"halvcmd"};
        // Only pointers are stored: the strings in words must outlive the parse, which they do as
        // the caller's argument.
        for (const std::string& word : words) argv.push_back(word.c_str());
        buildGlobalOptions(options_);
        GlobalOptionParser::parse(options_, static_cast<int>(argv.size()), argv.data());
        return std::unique_ptr<HttpConnectionData>(new HttpConnectionData(input_, output_, options_, slot_));
    }

    std::string root_;
    std::string old_;
    bool hadOld_ = false;
    std::string configPath_;
    GlobalOptions options_;
    Config::TransactionSlot slot_;
    TypedUserInput input_;
    test::RecordingStream output_{false, 0};
};

TEST_F(ConnectionDataTest, DefaultsWithoutOptionsOrConfiguration) {
    std::unique_ptr<HttpConnectionData> data = make({"-version"});
    EXPECT_EQ(data->address(), "127.0.0.1");
    EXPECT_FALSE(data->hasAddress());
    EXPECT_EQ(data->port(), 443);
    EXPECT_EQ(data->protocol(), "https");
    EXPECT_EQ(data->validationPolicy(), HttpConnectionData::interactive);
    // Reading the defaults must not create a configuration file.
    EXPECT_FALSE(test::exists(configPath_));
}

TEST_F(ConnectionDataTest, TheDestinationIsAHostOnly) {
    struct Case {
        const char* given;
        const char* address;
    };
    const Case cases[] = {
        {"http://127.0.0.1/", "http://127.0.0.1"},
        {"https://h//", "https://h"},
        {"h", "h"},
        {"::1", "::1"},
        // An IPv6 address in brackets, as a URL holds it: bare without a
        // scheme, in brackets after one.
        {"[::1]", "::1"},
        {"[fe80::1:2]/", "fe80::1:2"},
        {"http://[::1]", "http://[::1]"},
        {"https://[::1]//", "https://[::1]"},
        {"http://::1", "http://[::1]"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<HttpConnectionData> data = make({"-d", c.given, "-port", "18100"});
        EXPECT_EQ(data->address(), c.address) << c.given;
        // The port given by option holds whatever scheme the destination carries.
        EXPECT_EQ(data->port(), 18100) << c.given;
    }
}

// A destination that cannot be used is refused with what is wrong with it.
TEST_F(ConnectionDataTest, ARefusedDestinationNamesItsCause) {
    const char moreThanAHost[] = "it holds more than a host (a path, query or user)";
    const char port[] = "it holds a port (give the port with -port)";
    const char notInBrackets[] = "it is no IPv6 address in brackets";
    const char unclosed[] = "it opens a bracket that it does not close";
    // Some inputs have more than one fault, and the expected cause fixes which is named:
    // "[fe80::1%lo]:8080" is reported for its port, not its zone. A zone is quoted as typed, so
    // "%25eth0" is not decoded to "%eth0".
    struct Case {
        const char* given;
        std::string cause;
    } const cases[] = {
        {"http://127.0.0.1/api", moreThanAHost},
        {"h?x=1", moreThanAHost},
        {"http://u:p@h", moreThanAHost},
        {"h:8080", port},
        {"[::1]:8080", port},
        {"http://[::1]:8080", port},
        {"[fe80::1%lo]:8080", port},
        {"[h]", notInBrackets},
        {"[::1]x", notInBrackets},
        {"[::1", unclosed},
        {"[", unclosed},
        {"https://[fe80::1", unclosed},
        {"::1]", "it closes a bracket that it does not open"},
        {"http://::1]", "it closes a bracket that it does not open"},
        {"]", "it closes a bracket that it does not open"},
        {"host]", "it closes a bracket that it does not open"},
        {"https://]", "it closes a bracket that it does not open"},
        {"fe80::1%lo", "its IPv6 address names a zone (%lo), which is not supported"},
        {"[fe80::1%lo]", "its IPv6 address names a zone (%lo), which is not supported"},
        {"https://[fe80::1%25eth0]", "its IPv6 address names a zone (%25eth0), which is not supported"},
        {"http://fe80::1%2", "its IPv6 address names a zone (%2), which is not supported"},
    };
    for (const Case& c : cases) {
        try {
            make({"-d", c.given, "-port", "18100"});
            // ADD_FAILURE records the failure without leaving the loop, so the remaining
            // destinations are still tried.
            ADD_FAILURE() << c.given << " accepted";
        } catch (const SyntaxException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("The destination \"") + c.given + "\" cannot be used: " + c.cause + ".");
        }
    }
}

TEST_F(ConnectionDataTest, ASavedDestinationThatIsNotUtf8IsReportedAndIgnored) {
    // The byte 0xff cannot occur in UTF-8. Only the address is dropped for it; the port beside it,
    // 8443, still takes effect.
    test::writeFile(configPath_, "{\"default\": {\"address\": \"bad\xff\", \"port\": 8443}}");
    std::unique_ptr<HttpConnectionData> data = make({"-version"});
    EXPECT_FALSE(data->hasAddress());
    EXPECT_EQ(data->port(), 8443);
    EXPECT_NE(output_.output.find("not valid UTF-8 text and is ignored"), std::string::npos) << output_.output;
}

TEST_F(ConnectionDataTest, PortChoosesTheProtocol) {
    struct Case {
        const char* port;
        const char* protocol;
    };
    // Ports 80, 8000 and 8080 select http; the others tried here give https, including 0, which is
    // accepted as a port.
    for (const Case& c :
         {Case{"80", "http"}, Case{"8000", "http"}, Case{"8080", "http"}, Case{"8443", "https"}, Case{"0", "https"}}) {
        EXPECT_EQ(make({"-port", c.port, "-version"})->protocol(), c.protocol) << c.port;
    }
    // 65536 is one more than a 16-bit port can hold.
    EXPECT_THROW(make({"-port", "65536", "-version"}), SyntaxException);
    // An unknown policy name raises a different exception type from a bad port, so a handler for
    // one need not catch the other.
    EXPECT_THROW(make({"-ssl", "Accept", "-version"}), UnmappedEnumException);
}

TEST_F(ConnectionDataTest, BadDefaultMembersAreRemovedAndSaved) {
    struct Case {
        std::string config;
        // Empty when the file must stay byte for byte as written. The inputs are compact JSON and
        // a save indents, so even a rewrite with equal content would be noticed.
        std::string after;  // config.json afterwards
        int port;
        HttpConnectionData::ValidationPolicy policy;
    };
    // Only the faulty part is removed. An array as "default" goes whole and "theme" stays; a port
    // held as a string goes and its address stays; 70000 and "store" both go, leaving an empty
    // object. Port 0 and "reject" are valid, so the last file is untouched.
    const Case cases[] = {
        {"{\"default\": [1], \"theme\": \"dark\"}", "{\n    \"theme\": \"dark\"\n}", 443,
         HttpConnectionData::interactive},
        {"{\"default\": {\"port\": \"443\", \"address\": \"h\"}}",
         "{\n    \"default\": {\n        \"address\": \"h\"\n    }\n}", 443, HttpConnectionData::interactive},
        {"{\"default\": {\"port\": 70000, \"validationPolicy\": \"store\"}}", "{\n    \"default\": {}\n}", 443,
         HttpConnectionData::interactive},
        {"{\"default\": {\"port\": 0, \"validationPolicy\": \"reject\"}}", "", 0, HttpConnectionData::reject},
    };
    for (const Case& c : cases) {
        test::writeFile(configPath_, c.config);
        // The same slot_ serves every case, so each new object has to pick up the file just
        // written.
        std::unique_ptr<HttpConnectionData> data = make({"-version"});
        EXPECT_EQ(data->port(), c.port) << c.config;
        EXPECT_EQ(data->validationPolicy(), c.policy) << c.config;
        // A configuration without bad members is not rewritten.
        EXPECT_EQ(test::readFile(configPath_), c.after.empty() ? c.config : c.after) << c.config;
    }
}

TEST_F(ConnectionDataTest, OptionsOverrideTheDefaultAndSaveDefaultReplacesIt) {
    test::writeFile(configPath_,
                    "{\"default\": {\"address\": \"old\", \"port\": 1, \"validationPolicy\": \"accept\"}, "
                    "\"certificates\": []}");
    // Only the address is given as an option; port 1 and the accept policy must come from the
    // file.
    std::unique_ptr<HttpConnectionData> data = make({"-d", "new", "-default"});
    EXPECT_EQ(data->address(), "new");
    EXPECT_EQ(data->port(), 1);
    EXPECT_EQ(data->validationPolicy(), HttpConnectionData::accept);
    // Saves the merged values, not just the options: "new" from the command line is written
    // together with the port and policy read from the old default.
    data->saveDefault(options_);
    // The replaced member takes its place at the end of the root object.
    EXPECT_EQ(test::readFile(configPath_),
              "{\n    \"certificates\": [],\n    \"default\": {\n        \"address\": \"new\",\n        \"port\": 1,\n"
              "        \"validationPolicy\": \"accept\"\n    }\n}");
    EXPECT_TRUE(output_.output.empty());
}

TEST_F(ConnectionDataTest, AskedUserIsKeptAndStatusLinesNeverAsk) {
    std::unique_ptr<HttpConnectionData> data = make({"-d", "h", "-version"});
    data->printStatus();
    // rfind with position 0 matches only at the start, so this is a prefix check. The {2} and {0}
    // markers are recorded unresolved.
    EXPECT_EQ(output_.output.rfind("Halvora system: {2}h{0}\nTimezone:          {2}", 0), 0u) << output_.output;
    EXPECT_EQ(output_.output.find("User:"), std::string::npos);
    // Cleared so that the exact comparison below sees the prompt alone.
    output_.output.clear();
    EXPECT_EQ(data->user(), "typed-user");
    EXPECT_EQ(output_.output, "User name (for host {2}h{0}): ");
    output_.output.clear();
    // The first answer is kept: a second call returns it without printing another prompt.
    EXPECT_EQ(data->user(), "typed-user");
    EXPECT_TRUE(output_.output.empty());
}

// The session's status names the user only when one is known: before that
// it is an internal error, and it never asks on the console.
TEST_F(ConnectionDataTest, KnownUserNeverAsks) {
    std::unique_ptr<HttpConnectionData> asked = make({"-d", "h", "-version"});
    try {
        // Must throw instead of falling back to the prompt that user() would print.
        asked->knownUser();
        ADD_FAILURE() << "no user was known";
    } catch (const InternalException& e) {
        EXPECT_NE(std::string(e.what()).find("User is not set"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(output_.output.empty());
    EXPECT_EQ(asked->user(), "typed-user");
    // Once user() has asked, its answer counts as known.
    EXPECT_EQ(asked->knownUser(), "typed-user");

    // The call to user() above printed a prompt, which would spoil the final check for empty
    // output.
    output_.output.clear();
    // With -u the name is known from the start, without a prior call to user().
    std::unique_ptr<HttpConnectionData> given = make({"-d", "h", "-u", "admin", "-version"});
    EXPECT_EQ(given->knownUser(), "admin");
    EXPECT_TRUE(output_.output.empty());
}

}  // namespace
}  // namespace cli
