// Values halvcmd asks for (a secret given with -<name>Secure, the passcode of
// -tokenSecure, the user name and password) against the test server, at a
// terminal and without one: an answer that never comes (the end of the
// input, Ctrl-D at a terminal) or that is left blank, at a terminal or
// through a pipe, is refused before anything that needs it is sent, naming
// the option; what is typed goes out as typed, and no core file of the run
// holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "client/console/terminalModeWait.h"
#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"
#include "e2e/terminal.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::clientError;
using test::RunResult;
using test::ServerRequest;
using test::Terminal;

const char secretPrompt[] = "Password: ";
const char passcodePrompt[] = "Secure token (for host ";
const char userPrompt[] = "User name (for host ";
const char passwordPrompt[] = "Password (for host ";
// What follows "No ... was given (...)" for each way an answer does not come.
const char noTerminal[] = ", and there is no terminal to ask for it on.";
const char inputEnded[] = ": the input ended before an answer was typed.";
const char leftBlank[] = ": the answer was left blank.";
const char readEmpty[] = ": the answer read from the input was empty.";
const char ctrlD[] = "\x04";
// The keys of flow control as a terminal starts with them, and its literal
// next.
const std::string ctrlS = "\x13";
const std::string ctrlQ = "\x11";
const std::string ctrlV = "\x16";
// The bound of an answer typed, its line's end included.
const std::size_t answerBytes = 64 * 1024;

class AskedValuesTest : public test::ServerHome {
protected:
    std::vector<std::string> at(std::vector<std::string> words) const {
        std::vector<std::string> args{"-d", "http://127.0.0.1", "-port", std::to_string(server_->port())};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }
    std::vector<std::string> loggedIn(const std::vector<std::string>& words) const {
        std::vector<std::string> args{"-u", "admin", "-p", password_};
        args.insert(args.end(), words.begin(), words.end());
        return at(args);
    }
    std::vector<std::string> setSecret() const {
        return loggedIn({"feature", "-id", "1", "set", "-name", "dedup", "-secretSecure"});
    }
    std::vector<ServerRequest> featureRequests() const { return server_->requestsTo("/api/rest/feature"); }
    // The secret that the one request setting the feature sent (failing the
    // test, "" where there was no such request).
    std::string sentSecret() const {
        const std::vector<ServerRequest> sent = featureRequests();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return std::string();
        rapidjson::Document body;
        body.Parse(sent[0].body.c_str());
        const bool text = body.IsObject() && body.HasMember("secret") && body["secret"].IsString();
        EXPECT_TRUE(text) << sent[0].body;
        return text ? std::string(body["secret"].GetString(), body["secret"].GetStringLength()) : std::string();
    }
};

// A secret asked for and not given is never sent as an empty one: the
// feature is not changed at all. What the input or the terminal gives is
// sent as it was given.
TEST_F(AskedValuesTest, ASecretThatIsNotGivenIsNeverSent) {
    const std::string refused = std::string("No value was given for -secretSecure");
    RunResult result = test::runHalvcmd(home_, setSecret());
    EXPECT_EQ(result.exitCode, clientError) << result.out << result.err;
    EXPECT_EQ(result.err, std::string(secretPrompt) + "\n" + refused + noTerminal + "\n");
    EXPECT_EQ(result.out.find("Success"), std::string::npos) << result.out;
    EXPECT_TRUE(featureRequests().empty());

    struct Case {
        const char* name;
        std::string typed;
        std::string cause;
    } const cases[] = {
        {"Ctrl-D", ctrlD, inputEnded},
        {"Enter alone", "\r", leftBlank},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        Terminal terminal(home_, setSecret());
        ASSERT_TRUE(terminal.expect(secretPrompt)) << terminal.screen();
        terminal.type(c.typed);
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        EXPECT_NE(terminal.rest().find(refused + c.cause), std::string::npos) << terminal.rest();
        EXPECT_EQ(terminal.rest().find("Success"), std::string::npos) << terminal.rest();
        EXPECT_TRUE(featureRequests().empty());
    }

    // Typed, piped, or deliberately empty on the command line: sent as given.
    server_->clearLog();
    Terminal terminal(home_, setSecret());
    ASSERT_TRUE(terminal.expect(secretPrompt)) << terminal.screen();
    terminal.type("s3cr3t\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    EXPECT_EQ(terminal.screen().find("s3cr3t"), std::string::npos) << "the secret was echoed";
    result = test::runHalvcmd(home_, setSecret(), "piped\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The body that carries the secret is traced as its size only.
    EXPECT_NE(trace().find("[CURL] Data out ("), std::string::npos) << trace();
    EXPECT_EQ(trace().find("{\"name\":\"dedup\""), std::string::npos) << trace();
    result = test::runHalvcmd(home_, loggedIn({"feature", "-id", "1", "set", "-name", "dedup", "-secret", ""}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<ServerRequest> sent = featureRequests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, R"({"name":"dedup","secret":"s3cr3t"})");
    EXPECT_EQ(sent[1].body, R"({"name":"dedup","secret":"piped"})");
    EXPECT_EQ(sent[2].body, R"({"name":"dedup","secret":""})");
}

// Through a pipe as at a terminal, an empty line is no answer to a secret
// (a script whose variable is unset, say): the run stops, naming the option,
// before the request that needs it, and nothing is set or logged in empty.
TEST_F(AskedValuesTest, AnEmptyLineThroughAPipeIsNoSecret) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string input;
        std::string refused;
        bool anyRequest;  // requests before the one that needs the secret
        const char* cause = readEmpty;
    } const cases[] = {
        {"-secretSecure", setSecret(), "\n", "No value was given for -secretSecure", true},
        {"-tokenSecure", loggedIn({"-tokenSecure", "volume", "show"}), "\n", "No passcode was given (-tokenSecure)",
         false},
        {"the password", at({"volume", "show"}), "admin\n\n", "No password was given (-p)", false},
        // No line at all: the input ended, which is not an empty answer.
        {"the password, the input ended", at({"volume", "show"}), "admin\n", "No password was given (-p)", false,
         noTerminal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        const RunResult result = test::runHalvcmd(home_, c.words, c.input);
        EXPECT_EQ(result.exitCode, clientError) << result.out << result.err;
        EXPECT_NE(result.err.find(c.refused + c.cause + "\n"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Success"), std::string::npos) << result.out;
        EXPECT_TRUE(featureRequests().empty());
        if (!c.anyRequest) {
            EXPECT_TRUE(server_->requests().empty());
        }
    }
}

// The passcode of -tokenSecure is asked for before the first request: when
// it does not come, nothing at all goes to the server.
TEST_F(AskedValuesTest, APasscodeThatIsNotGivenStopsTheRunBeforeItConnects) {
    ASSERT_TRUE(server_->control(R"({"mfa": true, "passcode": "246810"})"));
    server_->clearLog();
    const std::vector<std::string> words = loggedIn({"-tokenSecure", "volume", "show"});
    const std::string refused = "No passcode was given (-tokenSecure)";
    const RunResult result = test::runHalvcmd(home_, words);
    EXPECT_EQ(result.exitCode, clientError) << result.err;
    EXPECT_NE(result.err.find(refused + noTerminal + "\n"), std::string::npos) << result.err;
    EXPECT_TRUE(server_->requests().empty());
    for (const char* typed : {ctrlD, "\r"}) {
        SCOPED_TRACE(typed[0] == '\r' ? "Enter alone" : "Ctrl-D");
        Terminal terminal(home_, words);
        ASSERT_TRUE(terminal.expect(passcodePrompt)) << terminal.screen();
        terminal.type(typed);
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        EXPECT_NE(terminal.rest().find(refused + (typed[0] == '\r' ? leftBlank : inputEnded)), std::string::npos)
            << terminal.rest();
        EXPECT_TRUE(server_->requests().empty());
    }
    Terminal terminal(home_, words);
    ASSERT_TRUE(terminal.expect(passcodePrompt)) << terminal.screen();
    terminal.type("246810\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    EXPECT_NE(terminal.screen().find("vol01"), std::string::npos) << terminal.screen();
}

// At the hidden password prompt an interrupt or a quit gives the terminal
// back as it was (its echo and line mode) before the run ends as the signal
// says; a stop gives it back to the shell, and once the run goes on the
// question is asked again (the terminal dropped what was typed before the
// stop) and the answer is hidden again.
TEST_F(AskedValuesTest, AHiddenPromptGivesTheTerminalBackForAQuitAndAStop) {
    // The quit's core is no concern of the test.
    // (The soft limit only: a later test may raise it again.)
    struct rlimit noCore = {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &noCore), 0);
    noCore.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    const std::vector<std::string> words = at({"-u", "admin", "volume", "show"});
    const std::pair<const char*, int> signalled[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const auto& key : signalled) {
        SCOPED_TRACE(key.second);
        Terminal terminal(home_, words);
        ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        terminal.type(key.first);
        EXPECT_EQ(terminal.finish(), 128 + key.second) << terminal.screen();
        EXPECT_TRUE(terminal.modeIsInitial()) << "the terminal was left as the prompt set it";
        EXPECT_TRUE(server_->requests().empty());
    }
    Terminal terminal(home_, words, std::string(), {}, Terminal::Job::underShell);
    ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
    terminal.awaitEchoOff();
    // Part of an answer, which the stop drops.
    terminal.type("half");
    terminal.type("\x1a");
    ASSERT_TRUE(terminal.awaitStop()) << terminal.screen();
    ASSERT_TRUE(terminal.modeIsInitial()) << "the terminal stayed as the prompt set it";
    const std::size_t shownBeforeResume = terminal.screen().size();
    terminal.resume();
    // Typed as soon as the question shows again: its mode is in force by
    // then, so that the answer is neither echoed nor dropped.
    ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
    terminal.type(password_ + "\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    EXPECT_NE(terminal.screen().find(passwordPrompt, shownBeforeResume), std::string::npos)
        << "the question was not asked again: " << terminal.screen();
    EXPECT_NE(terminal.screen().find("vol01"), std::string::npos) << terminal.screen();
    EXPECT_EQ(terminal.screen().find(password_), std::string::npos) << "the password was echoed";
    EXPECT_EQ(terminal.screen().find("half"), std::string::npos) << "what was typed was echoed";
    EXPECT_TRUE(terminal.modeIsInitial());
}

// For the scope: no limit on the size of core files, and `folder` as the
// working folder, where a plain core pattern writes them; both as they were
// afterwards. Nothing system-wide changes.
class CoreFilesInto {
public:
    explicit CoreFilesInto(const std::string& folder) {
        ::getrlimit(RLIMIT_CORE, &limit_);
        const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        limited_ = ::setrlimit(RLIMIT_CORE, &unlimited) == 0;
        char here[4096];
        if (::getcwd(here, sizeof here) != nullptr) cwd_ = here;
        moved_ = !cwd_.empty() && ::chdir(folder.c_str()) == 0;
    }
    ~CoreFilesInto() {
        if (moved_ && ::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "the working folder did not come back";
        if (limited_) ::setrlimit(RLIMIT_CORE, &limit_);
    }
    CoreFilesInto(const CoreFilesInto&) = delete;
    CoreFilesInto& operator=(const CoreFilesInto&) = delete;
    bool ready() const { return limited_ && moved_; }

private:
    struct rlimit limit_ = {};
    std::string cwd_;
    bool limited_ = false;
    bool moved_ = false;
};

// Whether this system writes the core of a program ended by SIGQUIT into
// the working folder (a core pattern that is a plain name), as it would a
// run's: one of `sleep`, started there and removed again.
bool coresLandIn(const std::string& folder) {
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(started[1]);
    // The end of the pipe comes with the exec: the signal meets `sleep`.
    char none = 0;
    while (::read(started[0], &none, 1) < 0 && errno == EINTR) {}
    ::close(started[0]);
    if (child < 0) return false;
    ::kill(child, SIGQUIT);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    const bool landed = WIFSIGNALED(status) && WCOREDUMP(status) && !test::filesIn(folder).empty();
    for (const std::string& name : test::filesIn(folder)) ::unlink((folder + "/" + name).c_str());
    return landed;
}

// The files under `folder`, at any depth, that hold `secret`.
std::vector<std::string> filesHolding(const std::string& folder, const std::string& secret) {
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        if (test::readFile(it->path().string()).find(secret) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

// A session whose password was typed at the hidden prompt, ended by
// Ctrl-\: the run ends by that signal and leaves no core file, and no file
// holds the password, where the system writes cores of other programs.
// (The sanitizer's own guard against core files is lifted for the run.)
TEST_F(AskedValuesTest, AQuitLeavesNoCoreFileThatHoldsTheSecrets) {
    const std::string folder = home_ + "/working";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const CoreFilesInto cores(folder);
    ASSERT_TRUE(cores.ready());
    const bool coresLand = coresLandIn(folder);
    if (!coresLand) std::cout << "[ NOTE     ] cores are not written into the working folder here\n";
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":disable_coredump=0";

    Terminal terminal(home_, at({"-u", "admin", "-no_color", "-session"}), std::string(), {{"ASAN_OPTIONS", options}});
    ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
    terminal.awaitEchoOff();
    terminal.type(password_ + "\r");
    ASSERT_TRUE(terminal.expect("cli> ")) << terminal.screen();
    terminal.type("\x1c");
    EXPECT_EQ(terminal.finish(), 128 + SIGQUIT) << terminal.rest();
    EXPECT_EQ(test::filesIn(folder), std::set<std::string>{}) << "a core file was written";
    EXPECT_EQ(filesHolding(folder, password_), std::vector<std::string>{});
    EXPECT_EQ(filesHolding(settings_, password_), std::vector<std::string>{});
}

// At a terminal a user name or password left blank, or the end of the input
// in its place, is refused before anything is sent, instead of a login bound
// to fail.
TEST_F(AskedValuesTest, CredentialsLeftBlankAtATerminalAreRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> typed;  // one answer per prompt, in turn
        std::string err;
    } const cases[] = {
        {"user name: Enter alone", {"\r"}, std::string("No user name was given (-u)") + leftBlank},
        {"user name: blanks", {"   \r"}, std::string("No user name was given (-u)") + leftBlank},
        {"user name: Ctrl-D", {ctrlD}, std::string("No user name was given (-u)") + inputEnded},
        {"password: Enter alone", {"admin\r", "\r"}, std::string("No password was given (-p)") + leftBlank},
        {"password: Ctrl-D", {"admin\r", ctrlD}, std::string("No password was given (-p)") + inputEnded},
    };
    const char* const prompts[] = {userPrompt, passwordPrompt};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal(home_, at({"volume", "show"}));
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            ASSERT_TRUE(terminal.expect(prompts[i])) << terminal.screen();
            // The end of the input follows the last answer: a question asked
            // after it ends the run instead of waiting.
            terminal.type(c.typed[i] + (i + 1 == c.typed.size() ? ctrlD : ""));
        }
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        EXPECT_NE(terminal.rest().find(c.err), std::string::npos) << terminal.rest();
        EXPECT_EQ(terminal.screen().find("Authentication failed"), std::string::npos) << terminal.screen();
        EXPECT_TRUE(server_->requests().empty());
    }
}

// Backspace at the hidden password prompt takes back the last character in
// the locale's code set: in ISO-8859-1 the pound sign (0xA3, which UTF-8
// would take for the end of the character before it) alone, in a code set
// of several bytes a character the whole character, where the terminal
// (without IUTF8, as its mode is here) would take back one byte, so that
// the password typed before it logs in.
TEST_F(AskedValuesTest, BackspaceAtTheHiddenPromptErasesOneCharacterOfTheLocalesCodeSet) {
    struct Case {
        const char* locale;
        std::string erased;
    } const cases[] = {
        {"en_US.ISO-8859-1", "\xA3"},
        {"en_US.ISO-8859-1", "\xE9"},
        {"C.UTF-8", "\u00a3"},
        {"ja_JP.eucJP", "\xc6\xfc"},            // U+65E5
        {"zh_CN.GBK", "\xb1\xbe"},              // U+672C
        {"zh_CN.GB18030", "\x95\x32\x82\x36"},  // U+20000
        {"ko_KR.EUC-KR", "\xb1\xb9"},           // U+AD6D
        {"zh_TW.BIG5", "\xbb\x79"},             // U+8A9E, whose second byte is "y"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        Terminal terminal(home_, at({"-u", "admin", "volume", "show"}), std::string(), {{"LC_ALL", c.locale}});
        ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
        terminal.type(password_ + c.erased + "\x7f\r");
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
        EXPECT_NE(terminal.screen().find("vol01"), std::string::npos) << terminal.screen();
    }
}

// In EUC-JP a secret typed at a hidden question reaches the server as the
// characters typed, Backspace taking back the last whole character; an
// answer that is no text in the locale's code set is refused, naming the
// option and the code set, before anything that needs it is sent or saved,
// never sent with U+FFFD in its place: for a -<name>Secure value, the
// password, the passcode of -tokenSecure and the password -save_cred saves.
TEST_F(AskedValuesTest, ASecretTypedInAMultibyteLocaleIsSentWholeOrRefused) {
    const std::vector<std::pair<std::string, std::string>> eucJp = {{"LC_ALL", "ja_JP.eucJP"}};
    const std::string secret = "\xc8\xeb\xcc\xa9";  // U+79D8 U+5BC6 in EUC-JP
    const std::string secretSent = "\u79d8\u5bc6";
    const std::string third = "\xb8\xec";  // U+8A9E
    const std::string broken = "\xc8";     // the lead byte of a character alone
    struct Sent {
        const char* name;
        std::string typed;
    } const sentCases[] = {
        {"typed", secret + "\r"},
        {"typed with Backspace", secret + third + "\x7f\r"},
        {"a character cut short, taken back", secret + broken + "\x7f\r"},
    };
    for (const Sent& c : sentCases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        Terminal terminal(home_, setSecret(), std::string(), eucJp);
        ASSERT_TRUE(terminal.expect(secretPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        terminal.type(c.typed);
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
        const std::vector<ServerRequest> sent = featureRequests();
        ASSERT_EQ(sent.size(), 1u);
        rapidjson::Document body;
        body.Parse(sent[0].body.c_str());
        ASSERT_TRUE(body.IsObject() && body.HasMember("secret") && body["secret"].IsString()) << sent[0].body;
        EXPECT_EQ(std::string(body["secret"].GetString()), secretSent);
    }

    const std::string cause = ": the answer is not text in the locale's code set (EUC-JP).";
    struct Refused {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> typed;  // one answer per question, in turn
        std::string refused;
        bool anyRequest;  // requests before the one that needs the secret
    } const refusedCases[] = {
        {"-secretSecure", setSecret(), {secret + broken + "\r"}, "No value was given for -secretSecure", true},
        {"-secretSecure, a lead the next byte does not go on",
         setSecret(),
         {"\x8e\r"},
         "No value was given for -secretSecure",
         true},
        {"the password", at({"-u", "admin", "volume", "show"}), {broken + "\r"}, "No password was given (-p)", false},
        {"-tokenSecure",
         loggedIn({"-tokenSecure", "volume", "show"}),
         {broken + "\r"},
         "No passcode was given (-tokenSecure)",
         false},
        {"-save_cred", at({"-save_cred"}), {"admin\r", secret + broken + "\r"}, "No password was given (-p)", false},
    };
    const char* const savePrompts[] = {userPrompt, passwordPrompt};
    for (const Refused& c : refusedCases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        Terminal terminal(home_, c.words, std::string(), eucJp);
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            if (c.typed.size() > 1) {
                ASSERT_TRUE(terminal.expect(savePrompts[i])) << terminal.screen();
            }
            if (i + 1 == c.typed.size()) terminal.awaitEchoOff();
            terminal.type(c.typed[i]);
        }
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        EXPECT_NE(terminal.screen().find(c.refused + cause), std::string::npos) << terminal.screen();
        EXPECT_EQ(terminal.screen().find("Success"), std::string::npos) << terminal.screen();
        EXPECT_TRUE(featureRequests().empty());
        if (!c.anyRequest) {
            EXPECT_TRUE(server_->requests().empty());
        }
        EXPECT_FALSE(test::exists(settings_ + "/config.json")) << config();
    }

    // -save_cred saves what Backspace left, which then logs in.
    Terminal terminal(home_, at({"-save_cred"}), std::string(), eucJp);
    ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
    terminal.type("admin\r");
    ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
    terminal.awaitEchoOff();
    terminal.type(password_ + third + "\x7f\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    const RunResult listed = test::runHalvcmd(home_, at({"volume", "show"}));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("vol01"), std::string::npos) << listed.out;
}

// Where the terminal's own erase takes back a byte of a character (in a code
// set of several bytes a character other than UTF-8, and in UTF-8 at a
// terminal whose mode does not say its input is UTF-8, as this test's
// terminal), the user name is edited by the line editor: Backspace takes
// back the whole character typed last, and an answer left blank or ended is
// refused as in line mode.
TEST_F(AskedValuesTest, AUserNameTypedInAMultibyteLocaleLosesWholeCharactersToBackspace) {
    struct Case {
        const char* name;
        const char* locale;
        std::string typed;    // at the user name question, then the password follows
        std::string refused;  // "" where the run logs in
        bool iutf8 = false;   // the terminal's mode says its input is UTF-8
    } const cases[] = {
        {"EUC-JP, a character erased", "ja_JP.eucJP", "admin\xb8\xec\x7f\r", ""},
        {"EUC-JP, two erased amid the name", "ja_JP.eucJP", "adm\xb8\xec\xc6\xfc\x7f\x7fin\r", ""},
        {"GB18030, a character of four bytes erased", "zh_CN.gb18030", "admin\x81\x30\x86\x38\x7f\r", ""},
        {"GBK, a character erased", "zh_CN.gbk", "admin\xd6\xd0\x7f\r", ""},
        {"UTF-8, a character erased", "C.UTF-8", "admin\xe8\xaa\x9e\x7f\r", ""},
        {"the C locale, a character of UTF-8 erased", "C", "admin\xe8\xaa\x9e\x7f\r", ""},
        // The normal answers through the same questions.
        {"EUC-JP, typed", "ja_JP.eucJP", "admin\r", ""},
        {"EUC-JP, Enter alone", "ja_JP.eucJP", "\r", std::string("No user name was given (-u)") + leftBlank},
        {"EUC-JP, erased to nothing", "ja_JP.eucJP", "\xb8\xec\x7f\r",
         std::string("No user name was given (-u)") + leftBlank},
        {"EUC-JP, Ctrl-D", "ja_JP.eucJP", ctrlD, std::string("No user name was given (-u)") + inputEnded},
        {"UTF-8, Ctrl-D", "C.UTF-8", ctrlD, std::string("No user name was given (-u)") + inputEnded},
        // The terminal's kill and literal next keys, as in its line mode.
        {"EUC-JP, Ctrl-U", "ja_JP.eucJP",
         "junk\xb8\xec\x15"
         "admin\r",
         ""},
        {"UTF-8 without IUTF8, Ctrl-U", "C.UTF-8",
         "junk\x15"
         "admin\r",
         ""},
        {"EUC-JP, Backspace after Ctrl-V Backspace", "ja_JP.eucJP", "admin\x16\x7f\x7f\r", ""},
        // Read in the terminal's line mode, as it always was.
        {"ISO-8859-1, Ctrl-U", "en_US.ISO-8859-1",
         "junk\xa3\x15"
         "admin\r",
         ""},
        {"UTF-8 with IUTF8, Ctrl-U", "C.UTF-8",
         "junk\u00e9\x15"
         "admin\r",
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        const auto setMode = [&c](struct termios& mode) {
            if (c.iutf8) mode.c_iflag |= IUTF8;
        };
        Terminal terminal(home_, at({"volume", "show"}), std::string(), {{"LC_ALL", c.locale}}, Terminal::Job::alone,
                          setMode);
        ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
        terminal.type(c.typed);
        if (!c.refused.empty()) {
            EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
            EXPECT_NE(terminal.rest().find(c.refused), std::string::npos) << terminal.rest();
            EXPECT_TRUE(server_->requests().empty());
            continue;
        }
        ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        terminal.type(password_ + "\r");
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
        EXPECT_NE(terminal.screen().find("vol01"), std::string::npos) << terminal.screen();
    }
}

// The keys of the terminal's line mode work at a hidden question as they
// worked there, by whole characters of the locale's code set (the bytes
// after a lead of GB18030 that no bytes complete are characters of their
// own), and an answer is read whole however much longer than the terminal's
// own line (4095 bytes) it is; what is typed is sent as it was typed.
TEST_F(AskedValuesTest, AHiddenAnswerTakesTheTerminalsKeysAndIsReadWhole) {
    struct Case {
        const char* name;
        const char* locale;
        std::string typed;
        std::string sent;  // in UTF-8
    } const cases[] = {
        {"ISO-8859-1, Ctrl-V Backspace", "en_US.ISO-8859-1", "abc\x16\x7f\r", "abc\x7f"},
        {"UTF-8, Ctrl-V Backspace", "C.UTF-8", "abc\x16\x7f\r", "abc\x7f"},
        {"UTF-8, Ctrl-U", "C.UTF-8", "junk\u00e9\x15s3cr3t\r", "s3cr3t"},
        {"GB18030, Backspace after a lead no bytes complete", "zh_CN.GB18030", "xyz\x81\x30\x41\x7f\x7f\x7fw\r",
         "xyzw"},
        {"5000 characters", "C.UTF-8", std::string(5000, 'k') + "\r", std::string(5000, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        Terminal terminal(home_, setSecret(), std::string(), {{"LC_ALL", c.locale}});
        ASSERT_TRUE(terminal.expect(secretPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        terminal.paste(c.typed);
        EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
        EXPECT_NE(terminal.rest().find("Success"), std::string::npos) << terminal.rest();
        EXPECT_EQ(sentSecret(), c.sent);
    }
}

// An answer longer than the bound, pasted at the user name question (read by
// the line editor in EUC-JP) or at a hidden one, is refused once its whole
// line was read: nothing of it is left in the terminal's input for the
// shell, which reads on after the run, and nothing is sent.
TEST_F(AskedValuesTest, ARefusedAnswerLeavesNothingOfItsLineToTheShell) {
    const std::string tail = "; echo LEFTOVER\r";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* prompt;
        std::string pasted;
    } const cases[] = {
        {"the user name, EUC-JP", at({"volume", "show"}), userPrompt, std::string(70 * 1024, 'u') + tail},
        {"-secretSecure", setSecret(), secretPrompt, std::string(answerBytes + 1, 's') + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        Terminal terminal(home_, c.words, std::string(), {{"LC_ALL", "ja_JP.eucJP"}},
                          Terminal::Job::underShellThatReadsOn);
        ASSERT_TRUE(terminal.expect(c.prompt)) << terminal.screen();
        if (c.prompt == secretPrompt) terminal.awaitEchoOff();
        terminal.paste(c.pasted);
        EXPECT_EQ(terminal.finish(), clientError) << terminal.rest();
        EXPECT_NE(terminal.rest().find("The answer typed is longer than " + std::to_string(answerBytes) + " bytes."),
                  std::string::npos)
            << terminal.rest();
        EXPECT_EQ(terminal.leftOver(), 0) << terminal.rest();
        EXPECT_EQ(terminal.rest().find("LEFTOVER"), std::string::npos) << terminal.rest();
        EXPECT_TRUE(featureRequests().empty());
    }
}

// -save_cred at a terminal: the user name question comes first, a user name
// of blanks is never saved, and typed credentials are, which its line then
// says on a line of its own.
TEST_F(AskedValuesTest, SavingCredentialsAtATerminalAsksOnALineOfItsOwn) {
    const std::string saving = "Saving credentials for Halvora system: ";
    {
        Terminal terminal(home_, at({"-save_cred"}));
        ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
        // Nothing is said to be saved before it is.
        EXPECT_EQ(terminal.before(), "");
        terminal.type(std::string("  \r") + ctrlD);
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        EXPECT_NE(terminal.rest().find(std::string("No user name was given (-u)") + leftBlank), std::string::npos)
            << terminal.rest();
        EXPECT_EQ(terminal.screen().find(saving), std::string::npos) << terminal.screen();
        EXPECT_FALSE(test::exists(settings_ + "/config.json")) << config();
    }
    Terminal terminal(home_, at({"-save_cred"}));
    ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
    terminal.type("admin\r");
    ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
    terminal.type(password_ + "\r");
    // Said once it is done, on a line of its own.
    ASSERT_TRUE(terminal.expect(saving)) << terminal.screen();
    const std::string between = terminal.before();
    ASSERT_GE(between.size(), 2u);
    EXPECT_EQ(between.substr(between.size() - 2), "\r\n") << between;
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    EXPECT_NE(terminal.rest().find("http://127.0.0.1"), std::string::npos) << terminal.rest();
    rapidjson::Document saved;
    saved.Parse(config().c_str());
    ASSERT_TRUE(saved.IsObject()) << config();
    const std::string key = "http://127.0.0.1:" + std::to_string(server_->port());
    ASSERT_TRUE(saved.HasMember("hosts") && saved["hosts"].HasMember(key.c_str())) << config();
    EXPECT_STREQ(saved["hosts"][key.c_str()]["user"].GetString(), "admin");
    // the saved credentials log in without a question
    const RunResult listed = test::runHalvcmd(home_, at({"volume", "show"}));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("vol01"), std::string::npos) << listed.out;
}

// The terminal's flow keys at a question, as its line mode took them: the
// key after the literal next is a key of the answer, typed in the same write
// (a paste, keys an ssh client sends together) or in the next; typed alone,
// the stop key holds what the question shows and the start key (or with
// IXANY any key) lets it go again, and neither is a key of the answer; the
// output the run writes after the question reaches the terminal, whatever
// was left held. Without IXON they are keys as they were. At the hidden question
// the server gets the answer; at the user name question that the line
// editor reads (EUC-JP) the login does. The terminal's mode comes back
// whole.
TEST_F(AskedValuesTest, TheFlowKeysAtAQuestionAreTheTerminalsLineModes) {
    const auto flowMode = [](tcflag_t flow) {
        return [flow](struct termios& mode) { mode = test::withFlowKeys(mode, flow); };
    };
    struct Hidden {
        const char* name;
        tcflag_t flow;
        std::vector<std::string> writes;
        std::string sent;
    } const hiddenCases[] = {
        {"Ctrl-V Ctrl-S in one write", IXON, {"a" + ctrlV + ctrlS + "b\r"}, "a" + ctrlS + "b"},
        {"Ctrl-V Ctrl-Q in one write", IXON, {"a" + ctrlV + ctrlQ + "b\r"}, "a" + ctrlQ + "b"},
        {"Ctrl-V, then Ctrl-S in the next write", IXON, {"a" + ctrlV, ctrlS + "b\r"}, "a" + ctrlS + "b"},
        {"IXANY, Ctrl-V Ctrl-S in one write", IXON | IXANY, {"a" + ctrlV + ctrlS + "b\r"}, "a" + ctrlS + "b"},
        {"Ctrl-S alone, then Ctrl-Q", IXON, {"ab" + ctrlS, ctrlQ, "c\r"}, "abc"},
        {"Ctrl-S alone, then Enter", IXON, {"ab" + ctrlS, "\r"}, "ab"},
        {"IXANY, Ctrl-S alone, then a key", IXON | IXANY, {"ab" + ctrlS, "c\r"}, "abc"},
        {"-ixon", 0, {"a" + ctrlS + "b" + ctrlQ + "c\r"}, "a" + ctrlS + "b" + ctrlQ + "c"},
    };
    for (const Hidden& c : hiddenCases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        Terminal terminal(home_, setSecret(), std::string(), {}, Terminal::Job::alone, flowMode(c.flow));
        ASSERT_TRUE(terminal.expect(secretPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        if (c.flow != 0) terminal.awaitFlowKeysTaken();
        for (const std::string& keys : c.writes) {
            terminal.type(keys);
            terminal.awaitInputTaken();
        }
        EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
        EXPECT_NE(terminal.rest().find("Success"), std::string::npos) << terminal.rest();
        EXPECT_TRUE(terminal.modeIsInitial());
        EXPECT_EQ(sentSecret(), c.sent);
    }

    struct Named {
        const char* name;
        tcflag_t flow;
        std::vector<std::string> writes;
        std::string user;  // as the login sends it
    } const namedCases[] = {
        {"Ctrl-V Ctrl-S in one write", IXON, {"ad" + ctrlV + ctrlS + "min\r"}, "ad" + ctrlS + "min"},
        {"Ctrl-V Ctrl-S Backspace in one write", IXON, {"ad" + ctrlV + ctrlS + "\x7fmin\r"}, "admin"},
        {"Ctrl-S alone, then Ctrl-Q", IXON, {"ad" + ctrlS, "min\r", ctrlQ}, "admin"},
        {"IXANY, Ctrl-S alone, then a key", IXON | IXANY, {"ad" + ctrlS, "min\r"}, "admin"},
        {"-ixon", 0, {"ad" + ctrlS + "min" + ctrlQ + "\r"}, "admin"},
    };
    for (const Named& c : namedCases) {
        SCOPED_TRACE(std::string("user name: ") + c.name);
        server_->clearLog();
        Terminal terminal(home_, at({"volume", "show"}), std::string(), {{"LC_ALL", "ja_JP.eucJP"}},
                          Terminal::Job::alone, flowMode(c.flow));
        ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
        if (c.flow != 0) terminal.awaitFlowKeysTaken();
        for (const std::string& keys : c.writes) {
            terminal.type(keys);
            terminal.awaitInputTaken();
        }
        ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        terminal.type(password_ + "\r");
        const int exitCode = terminal.finish();
        EXPECT_TRUE(terminal.modeIsInitial());
        const std::vector<ServerRequest> sent = server_->requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].header("authorization"), "Basic " + test::base64Encode(c.user + ":" + password_));
        if (c.user == "admin") {
            EXPECT_EQ(exitCode, 0) << terminal.rest();
            EXPECT_NE(terminal.rest().find("vol01"), std::string::npos) << terminal.rest();
        }
    }
}

// A run killed by a signal it cannot catch (SIGKILL, as the system's memory
// killer sends it) while a question holds its output after the stop key
// leaves the terminal's output running: what the shell writes next comes,
// and so it does once the mode is put back (as `stty sane` typed blind
// does) and the start key typed. At the hidden question and at the user
// name question the line editor reads.
TEST_F(AskedValuesTest, ARunKilledWhileAQuestionHoldsItsOutputLeavesTheTerminalsOutputRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* locale;  // EUC-JP: the line editor reads the user name
        const char* prompt;
    } const cases[] = {
        {"the hidden question", at({"-u", "admin", "volume", "show"}), "C.UTF-8", passwordPrompt},
        {"the user name, EUC-JP", at({"volume", "show"}), "ja_JP.eucJP", userPrompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal(home_, c.words, std::string(), {{"LC_ALL", c.locale}}, Terminal::Job::alone,
                          [](struct termios& mode) { mode = test::withFlowKeys(mode, IXON); });
        ASSERT_TRUE(terminal.expect(c.prompt)) << terminal.screen();
        terminal.awaitFlowKeysTaken();
        terminal.type("ad" + ctrlS);
        terminal.awaitInputTaken();
        EXPECT_EQ(terminal.killWith(SIGKILL), 128 + SIGKILL);
        EXPECT_TRUE(terminal.outputRuns());
        ASSERT_TRUE(terminal.setMode(terminal.initialMode()));
        terminal.type(ctrlQ);
        EXPECT_TRUE(terminal.outputRuns());
        EXPECT_TRUE(terminal.modeIsInitial());
        EXPECT_TRUE(server_->requests().empty());
    }
}

// Keys typed while the user name question holds its output after the stop
// key reach the question they were typed for, as keys typed ahead with no
// stop do: Enter ends the answer and lets its output go, and the password
// typed after it, the start key too, is left to the password question that
// follows (and a command after it to the session), each key its own write
// or all in one (a paste). The server gets the name and the password typed.
TEST_F(AskedValuesTest, KeysTypedWhileAQuestionHoldsItsOutputReachTheQuestionTheyWereTypedFor) {
    struct Case {
        const char* name;
        const char* locale;
        bool session;
        std::vector<std::string> writes;
    } const cases[] = {
        {"EUC-JP, each key its own write", "ja_JP.eucJP", false, {"admin", ctrlS, "\r", password_, "\r", ctrlQ}},
        {"EUC-JP, in one write", "ja_JP.eucJP", false, {"admin" + ctrlS + "\r" + password_ + "\r" + ctrlQ}},
        {"UTF-8 without IUTF8, in one write", "C.UTF-8", false, {"admin" + ctrlS + "\r" + password_ + "\r" + ctrlQ}},
        {"the start key before the password, in one write",
         "ja_JP.eucJP",
         false,
         {"ad" + ctrlS + "min\r" + ctrlQ + password_ + "\r"}},
        {"-session, in one write", "ja_JP.eucJP", true, {"admin" + ctrlS + "\r" + password_ + "\r" + "exit\r" + ctrlQ}},
        // The normal case: typed ahead with no stop.
        {"EUC-JP, typed ahead", "ja_JP.eucJP", false, {"admin\r" + password_ + "\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        const std::vector<std::string> words = c.session ? at({"-session", "-no_color"}) : at({"volume", "show"});
        Terminal terminal(home_, words, std::string(), {{"LC_ALL", c.locale}}, Terminal::Job::alone,
                          [](struct termios& mode) { mode = test::withFlowKeys(mode, IXON); });
        ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
        terminal.awaitFlowKeysTaken();
        for (const std::string& keys : c.writes) terminal.type(keys);
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
        if (!c.session) {
            EXPECT_NE(terminal.screen().find("vol01"), std::string::npos) << terminal.screen();
        }
        EXPECT_TRUE(terminal.modeIsInitial());
        const std::vector<ServerRequest> sent = server_->requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].header("authorization"), "Basic " + test::base64Encode("admin:" + password_));
    }
}

// A flow key typed amid the bytes of a character of the user name (a slow
// link, a paste) is taken out of them before they are read as a character,
// as the terminal's flow control took it, in every code set of several
// bytes a character: the name is sent as typed. So it is for a hidden
// answer.
TEST_F(AskedValuesTest, AFlowKeyAmidACharacterSplitsNoneOfIt) {
    struct Case {
        const char* locale;
        std::string typed;
        std::string sent;  // in UTF-8
    } const cases[] = {
        {"ja_JP.eucJP", "\xbb" + ctrlS + "\xb3" + ctrlQ + "\xc5\xc4\r", "\u5c71\u7530"},
        {"zh_CN.gbk", "\xc9" + ctrlQ + "\xbd\xcc" + ctrlS + "\xef" + ctrlQ + "\r", "\u5c71\u7530"},
        {"zh_CN.gb18030", "\x81\x30" + ctrlS + "\x86\x38" + ctrlQ + "\r", "\u00c0"},
        {"zh_TW", "\xa4" + ctrlS + "\x73" + ctrlQ + "\r", "\u5c71"},
        {"ko_KR.euckr", "\xc7" + ctrlS + "\xd1" + ctrlQ + "\r", "\ud55c"},
        // The normal case: no flow key amid the character.
        {"ja_JP.eucJP", "\xbb\xb3\xc5\xc4\r", "\u5c71\u7530"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + testing::PrintToString(c.typed));
        server_->clearLog();
        Terminal terminal(home_, at({"volume", "show"}), std::string(), {{"LC_ALL", c.locale}}, Terminal::Job::alone,
                          [](struct termios& mode) { mode = test::withFlowKeys(mode, IXON); });
        ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
        terminal.awaitFlowKeysTaken();
        terminal.type(c.typed);
        ASSERT_TRUE(terminal.expect(passwordPrompt)) << terminal.screen();
        terminal.awaitEchoOff();
        terminal.type(password_ + "\r");
        terminal.finish();
        const std::vector<ServerRequest> sent = server_->requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].header("authorization"), "Basic " + test::base64Encode(c.sent + ":" + password_));
    }
    server_->clearLog();
    Terminal terminal(home_, setSecret(), std::string(), {{"LC_ALL", "ja_JP.eucJP"}}, Terminal::Job::alone,
                      [](struct termios& mode) { mode = test::withFlowKeys(mode, IXON); });
    ASSERT_TRUE(terminal.expect(secretPrompt)) << terminal.screen();
    terminal.awaitFlowKeysTaken();
    terminal.type("\xbb" + ctrlS + "\xb3" + ctrlQ + "\xc5\xc4\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.rest();
    EXPECT_EQ(sentSecret(), "\u5c71\u7530");
}

// A terminal that hangs up while an answer is typed with no Enter yet: where
// the hang-up does not end the run (the terminal is not the controlling one,
// or SIGHUP is ignored, as under nohup), what was typed is no answer, as in
// the terminal's line mode, and the run ends as when the input ended with
// nothing typed, wherever its errors go (to a file, or to the terminal that
// hung up, where every console call of the question then fails); what
// Ctrl-D handed over before is the answer. Nothing is sent that was not
// handed over. At the controlling terminal the hang-up ends the run by its
// signal, as always.
TEST_F(AskedValuesTest, AHangUpAtAQuestionHandsOverOnlyWhatWasHandedOver) {
    const std::string ended = std::string("No password was given (-p)") + inputEnded;
    struct Case {
        const char* name;
        Terminal::Job job;
        const char* locale;  // EUC-JP: the line editor reads the user name
        std::vector<std::string> words;
        std::string typed;
        int exitCode;
        std::string said;    // what the run's output holds, where it survives the hang-up
        bool iutf8 = false;  // the terminal's mode says its input is UTF-8: its line mode reads the user name
    } const cases[] = {
        {"not controlling, half the password", Terminal::Job::notControlling, "C.UTF-8",
         at({"-u", "admin", "volume", "show"}), password_, clientError, ended},
        {"not controlling, nothing typed", Terminal::Job::notControlling, "C.UTF-8",
         at({"-u", "admin", "volume", "show"}), "", clientError, ended},
        {"not controlling, the password and Ctrl-D", Terminal::Job::notControlling, "C.UTF-8",
         at({"-u", "admin", "volume", "show"}), password_ + ctrlD, 0, "vol01"},
        {"SIGHUP ignored, half the password", Terminal::Job::ignoringHangUp, "C.UTF-8",
         at({"-u", "admin", "volume", "show"}), password_, clientError, ""},
        {"SIGHUP ignored, half the user name the line editor reads", Terminal::Job::ignoringHangUp, "ja_JP.eucJP",
         at({"volume", "show"}), "adm", clientError, ""},
        {"SIGHUP ignored, half the user name the terminal's line mode reads", Terminal::Job::ignoringHangUp, "C.UTF-8",
         at({"volume", "show"}), "adm", clientError, "", true},
        {"SIGHUP ignored, nothing typed", Terminal::Job::ignoringHangUp, "C.UTF-8",
         at({"-u", "admin", "volume", "show"}), "", clientError, ""},
        {"the controlling terminal, half the password", Terminal::Job::alone, "C.UTF-8",
         at({"-u", "admin", "volume", "show"}), password_, 128 + SIGHUP, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        const std::string out = home_ + "/out.txt";
        const auto setMode = [&c](struct termios& mode) {
            if (c.iutf8) mode.c_iflag |= IUTF8;
        };
        Terminal terminal(home_, c.words, c.job == Terminal::Job::notControlling ? out : std::string(),
                          {{"LC_ALL", c.locale}}, c.job, setMode);
        // The question is asked (on the terminal, or where the output goes)
        // once its reader took the flow keys, or in the terminal's line mode
        // once its prompt shows.
        if (c.iutf8) {
            ASSERT_TRUE(terminal.expect(userPrompt)) << terminal.screen();
        } else {
            terminal.awaitFlowKeysTaken();
        }
        terminal.type(c.typed);
        terminal.awaitInputTaken();
        terminal.hangUp();
        EXPECT_EQ(terminal.finish(), c.exitCode);
        const std::string said = c.job == Terminal::Job::notControlling ? test::readFile(out) : std::string();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.exitCode != 0) {
            EXPECT_TRUE(server_->requests().empty());
        }
    }
}

}  // namespace
}  // namespace cli
