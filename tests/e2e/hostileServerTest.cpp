// halvcmd against a hostile server and a hostile local user: secrets in the
// trace after redirects, deeply nested JSON, links and open folders in the
// settings, the banner's control characters, silent and stalled servers,
// closed standard streams and an endless schema.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "client/jsonTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/quotedSecrets.h"
#include "e2e/serverFixture.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunOptions;
using test::RunResult;
using test::ServerRequest;
using test::TestServer;

using test::listingDone;
using test::serverError;
using test::sessionEnded;

using test::refusalQuoting;
using test::tracedReplies;

const int nestLevels = 150000;

class HostileServerTest : public test::ServerHome {
protected:
    std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin",
                                      "-p", password_};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    RunResult run(const std::vector<std::string>& extra, RunOptions options = RunOptions()) {
        if (options.timeoutSeconds == 0) options.timeoutSeconds = 120;
        // A session runs on a terminal and is ended at its first prompt.
        if (std::find(extra.begin(), extra.end(), "-session") != extra.end()) {
            return test::runHalvcmdOnTerminal(home_, arguments(extra), "exit\r", "> ");
        }
        return test::runHalvcmdWith(home_, arguments(extra), options);
    }
    std::string cacheFile() const { return ServerHome::cacheFile(*server_); }
    // The secrets of the last run as the server saw them.
    std::vector<std::string> secrets() const {
        std::vector<std::string> found{password_, test::base64Encode("admin:" + password_)};
        for (const ServerRequest& request : server_->requests()) {
            const std::string cookie = request.header("cookie");
            if (cookie.rfind("auth_cookie=", 0) == 0) found.push_back(cookie.substr(12));
            if (request.has("varn-kelo-token")) found.push_back(request.header("varn-kelo-token"));
        }
        return found;
    }
    bool control(const std::string& json) { return server_->control(json); }
    // Serves the schema `base` with the member at the JSON pointer `pointer`
    // set to the JSON text `value` (removed when it is null).
    void serveEdited(const std::string& base, const std::string& pointer, const char* value) {
        const std::string schema = test::withMember(base, pointer, value);
        ASSERT_FALSE(schema.empty());
        ASSERT_TRUE(control(test::schemaControl(schema)));
    }
};

using test::filesIn;

TEST_F(HostileServerTest, NoSecretInTheTraceAfterARedirectDuringLoginOrSession) {
    struct Case {
        const char* path;  // redirected once, to itself on the same server
        std::vector<std::string> words;
    };
    const Case cases[] = {
        // The login: the schema request carries the Basic credentials.
        {"/api/rest/openapi.json", {"-nocache", "volume", "show"}},
        // Within the session: the banner carries the cookie and the token.
        {"/api/rest/login_banner/0", {"-nocache", "-session"}},
    };
    for (const Case& c : cases) {
        server_->clearLog();
        ASSERT_TRUE(control(std::string("{\"redirect_once\": {\"") + c.path + "\": \"" + server_->url() + c.path +
                            "?moved=1\"}}"));
        RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, c.words.back() == "-session" ? sessionEnded : listingDone) << c.path << result.err;
        const std::string text = trace();
        // The redirect was followed, and traced ...
        EXPECT_NE(text.find("Issue another request to this URL"), std::string::npos) << c.path;
        EXPECT_EQ(server_->requestsTo(std::string(c.path) + "?moved=1").size(), 1u) << c.path;
        // ... without any secret, libcurl's lines included.
        for (const std::string& secret : secrets()) {
            EXPECT_EQ(text.find(secret), std::string::npos) << c.path << ": " << secret;
        }
        EXPECT_EQ(text.find("admin:"), std::string::npos) << c.path;
    }
}

// A server's error reply that quotes a hidden text (the value of a
// password-format query parameter) and comes in chunks: the trace masks
// what the body decodes to, so a chunk boundary at any place in the hidden
// text lets no part of it through, and the rest of the reply is traced whole.
TEST_F(HostileServerTest, AChunkedReplyIsMaskedWhereverAChunkCutsAHiddenText) {
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        rapidjson::Value key(rapidjson::kObjectType);
        key.AddMember("name", "key", allocator);
        key.AddMember("in", "query", allocator);
        key.AddMember("type", "string", allocator);
        key.AddMember("format", "password", allocator);
        schema["paths"]["/volume/{id}"]["delete"]["parameters"].PushBack(key, allocator);
    }));
    const std::string key = "TopSecretKey12345";
    const std::string reply =
        R"({"messages": [{"code": "0x7", "severity": "error", "message_l10n": "The key )" + key + R"( is wrong."}]})";
    const std::size_t at = reply.find(key);
    struct Case {
        std::string name;
        std::vector<std::size_t> cuts;  // where the reply's chunks end
    };
    std::vector<Case> cases;
    for (std::size_t cut = at; cut <= at + key.size(); ++cut) {
        cases.push_back({"cut after " + std::to_string(cut - at) + " bytes of it", {cut}});
    }
    Case everyByte{"a chunk per byte", {}};
    for (std::size_t cut = 1; cut < reply.size(); ++cut) everyByte.cuts.push_back(cut);
    cases.push_back(everyByte);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        writer.StartObject();
        writer.Key("override");
        writer.StartObject();
        writer.Key("/api/rest/volume/1");
        writer.StartObject();
        writer.Key("status");
        writer.Int(400);
        writer.Key("body");
        writer.String(reply.c_str());
        writer.Key("chunked_at");
        writer.StartArray();
        for (const std::size_t cut : c.cuts) writer.Uint64(cut);
        writer.EndArray();
        writer.EndObject();
        writer.EndObject();
        writer.EndObject();
        ASSERT_TRUE(control(text.GetString()));
        const RunResult result = run({"-nocache", "volume", "-id", "1", "delete", "-key", key});
        EXPECT_EQ(result.exitCode, 4) << result.err;
        const std::string traced = trace();
        const std::string replies = tracedReplies(traced);
        EXPECT_NE(replies.find(reply.substr(0, at) + "nah ah!" + reply.substr(at + key.size())), std::string::npos)
            << replies;
        // No part of the hidden text that could be told for one.
        for (std::size_t from = 0; from + 6 <= key.size(); ++from) {
            EXPECT_EQ(traced.find(key.substr(from, 6)), std::string::npos) << key.substr(from, 6);
        }
    }
}

// A server's error reply that quotes back a secret the user gave (a body
// member typed, asked for or sent as a form part, a query value, a header
// value, the login password and the Basic credential that carries it), in
// any form a server may write it in: the trace masks it whole or cut by a
// chunk boundary, however the reply announces its chunks, and no piece of it
// is left anywhere in the trace.
class QuotedSecretsTest : public HostileServerTest {
protected:
    using Lines = test::HeaderLines;
    // The demo user's password holds characters that its encoded forms change.
    void SetUp() override { startWith("Pw\"Lk/7 q@Zr"); }
    void startWith(const std::string& password) {
        test::HalvcmdHome::SetUp();
        if (HasFatalFailure()) return;
        password_ = password;
        server_.reset(new TestServer(home_, password_));
        ASSERT_GT(server_->port(), 0);
    }
    // Adds a password-format query value "key" and header "x_auth" to the
    // feature's change.
    void addSecretParameters() {
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
            rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
            for (const char* in : {"query", "header"}) {
                rapidjson::Value parameter(rapidjson::kObjectType);
                parameter.AddMember("name", rapidjson::StringRef(in[0] == 'q' ? "key" : "x_auth"), allocator);
                parameter.AddMember("in", rapidjson::StringRef(in), allocator);
                parameter.AddMember("type", "string", allocator);
                parameter.AddMember("format", "password", allocator);
                schema["paths"]["/feature/{id}"]["patch"]["parameters"].PushBack(parameter, allocator);
            }
        }));
    }
    struct Secret {
        const char* name;
        std::string path;                // of the request the reply answers
        std::vector<std::string> words;  // the command that gives the secret
        std::string input;               // the answer to a question
        std::vector<std::string> forms;  // as given, percent-encoded, JSON-escaped
    };
    // One run: the reply is traced with the quoted form masked, and no piece
    // of any form of the secret is in the trace.
    // `shownAs` is what the quoted text shows as in the trace.
    void check(const Secret& secret, const std::string& quoted, const std::vector<std::size_t>& cuts,
               const Lines& framing = {}, int interim = 0, const std::string& shownAs = "nah ah!") {
        const std::string text = refusalQuoting(quoted);
        ASSERT_TRUE(answer(secret.path, text, cuts, framing, interim));
        server_->clearLog();
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), secret.words.begin(), secret.words.end());
        RunOptions options;
        options.input = secret.input;
        const RunResult result = run(words, options);
        EXPECT_EQ(result.exitCode, test::serverError) << result.out << result.err;
        EXPECT_EQ(server_->requestsTo(secret.path).size(), 1u);
        const std::string traced = trace();
        const std::string replies = tracedReplies(traced);
        const std::size_t at = text.find(quoted);
        EXPECT_NE(replies.find(text.substr(0, at) + shownAs + text.substr(at + quoted.size())), std::string::npos)
            << replies;
        for (const std::string& form : secret.forms) {
            for (std::size_t from = 0; from + 4 <= form.size(); ++from) {
                EXPECT_EQ(traced.find(form.substr(from, 4)), std::string::npos) << form.substr(from, 4);
            }
        }
    }
    // Each quoted form whole, and cut in its middle by a chunk boundary.
    void checkEachForm(const Secret& secret, const std::vector<std::string>& quotedForms) {
        for (const std::string& quoted : quotedForms) {
            SCOPED_TRACE(std::string(secret.name) + " quoted as " + quoted);
            const std::size_t middle = refusalQuoting(quoted).find(quoted) + quoted.size() / 2;
            check(secret, quoted, {});
            check(secret, quoted, {middle});
        }
    }
    // Makes `path` answer 400 with `body`: whole, or in chunks cut at `cuts`
    // and announced by `framing` (by "Transfer-Encoding: chunked" when
    // empty), after an interim reply of status `interim` (none when 0).
    bool answer(const std::string& path, const std::string& body, const std::vector<std::size_t>& cuts,
                const Lines& framing = {}, int interim = 0) {
        return control(test::replyControl(path, 400, body, cuts, framing, interim));
    }
    // A chain of writers a server passes a secret through, and what it makes
    // of the secret when that is written here by hand.
    struct Chain {
        const char* name;
        std::vector<test::TextWriter> writers;
        std::string byHand;  // empty when the writers alone say
    };
    // The secret `secret.words` give, whose value is `value`, quoted as each
    // chain writes it: whole and cut in its middle, and no telling piece of
    // what each writer of the chain made is in the trace.
    void checkChains(const Secret& secret, const std::string& value, const std::vector<Chain>& chains) {
        for (const Chain& chain : chains) {
            SCOPED_TRACE(chain.name);
            const std::vector<std::string> made = test::writtenAlong(value, chain.writers);
            if (!chain.byHand.empty()) {
                ASSERT_EQ(made.back(), chain.byHand);
            }
            Secret written = secret;
            written.forms = test::tellingPieces(made);
            checkEachForm(written, {made.back()});
        }
    }
};

TEST_F(QuotedSecretsTest, SecretsTheServerQuotesBackStayOutOfTheTrace) {
    ASSERT_NO_FATAL_FAILURE(addSecretParameters());
    const std::string feature = "/api/rest/feature/1";
    const std::string body = "Bm\"Kq\\Vx/Jw\t9";
    const std::string asked = "Ss\"Tn\\Mj/8 p\xC3\xA9";
    const std::string part = "At\"Gf\\Yc/3 w";
    const std::string query = "Qy Hv@Wk7";
    const std::string header = "Quote\"Hd42Zt";
    const std::vector<Secret> secrets{
        {"a body member",
         feature,
         {"feature", "-id", "1", "set", "-name", "x", "-secret", body},
         "",
         {body, "Bm%22Kq%5cVx%2fJw%099", R"(Bm\"Kq\\Vx\/Jw\t9)"}},
        {"a body member asked for",
         feature,
         {"feature", "-id", "1", "set", "-name", "x", "-secretSecure"},
         asked + "\n",
         {asked, "Ss%22Tn%5CMj%2F8%20p%C3%A9", R"(Ss\"Tn\\Mj/8 p\u00e9)"}},
        {"a form part",
         feature + "/attach",
         {"feature", "-id", "1", "attach", "-label", "x", "-secret", part},
         "",
         {part, "At%22Gf%5cYc%2f3+w", R"(At\"Gf\\Yc/3 w)"}},
        {"a query value",
         feature,
         {"feature", "-id", "1", "set", "-name", "x", "-key", query},
         "",
         {query, "Qy%20Hv%40Wk7", "Qy+Hv%40Wk7"}},
        {"a header value",
         feature,
         {"feature", "-id", "1", "set", "-name", "x", "-x_auth", header},
         "",
         {header, "Quote%22Hd42Zt", R"(Quote\"Hd42Zt)"}},
        {"the login password",
         feature,
         {"feature", "-id", "1", "show"},
         "",
         // and the Basic credential of "admin" and the password, as the
         // Authorization header carries it
         {password_, "Pw%22Lk%2F7%20q%40Zr", R"(Pw\"Lk/7 q@Zr)", "YWRtaW46UHciTGsvNyBxQFpy"}},
    };
    for (const Secret& secret : secrets) checkEachForm(secret, secret.forms);
    // Every framing that libcurl reads as chunks: some coding of some
    // "Transfer-Encoding" line is "chunked", whatever follows.
    struct Framing {
        const char* name;
        Lines lines;
        int interim;
    };
    const Framing framings[] = {
        {"chunked, identity", {{"Transfer-Encoding", "chunked, identity"}}, 0},
        {"chunked and a comma", {{"Transfer-Encoding", "chunked,"}}, 0},
        {"a second line", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}, 0},
        {"a later line that starts like a status line", {{"Transfer-Encoding", "chunked"}, {"HTTP/1.1-Note", "x"}}, 0},
        {"after an interim reply", {}, 102},
    };
    const Secret& typed = secrets.front();
    const std::string quoted = typed.forms.back();
    for (const Framing& framing : framings) {
        SCOPED_TRACE(framing.name);
        check(typed, quoted, {refusalQuoting(quoted).find(quoted) + quoted.size() / 2}, framing.lines, framing.interim);
    }
}

// Writers differ character by character: a path quoter that keeps "/", a JSON
// writer that escapes "+" (with or without "/"), encoders that write "*" and
// "~" as escapes or keep "!'()", and an error message that quotes the
// request's JSON text inside its own JSON string. Each spelling is masked
// whole and where a chunk boundary cuts it.
TEST_F(QuotedSecretsTest, SecretsInEachWritersOwnFormStayOutOfTheTrace) {
    const std::string feature = "/api/rest/feature/1";
    const auto member = [&](const char* name, const std::string& value, const std::vector<std::string>& forms) {
        return Secret{name, feature, {"feature", "-id", "1", "set", "-name", "x", "-secret", value}, "", forms};
    };
    checkEachForm(member("slash, blank and plus", "a/b c+d", {"a/b c+d", "a/b%20c%2Bd", "a\\/b c\\u002Bd"}),
                  {"a/b%20c%2Bd", "a/b c\\u002Bd", "a\\/b c\\u002Bd", "a%2fb+c%2bd"});
    checkEachForm(member("star and tilde", "St*r~!'()9", {"St*r~!'()9", "St%2Ar%7E%21%27%28%299"}),
                  {"St%2Ar%7E!'()9", "St*r~%21%27%28%299", "St%2ar%7e%21'()9"});
    const Secret twice = member("escaped twice", "q\"Zk9\\w", {"q\"Zk9\\w", "q\\\"Zk9\\\\w", "q\\\\\\\"Zk9\\\\\\\\w"});
    const std::string quoted = "{\\\"secret\\\": \\\"q\\\\\\\"Zk9\\\\\\\\w\\\"}";
    const std::string shownAs = "{\\\"secret\\\": \\\"nah ah!\\\"}";
    SCOPED_TRACE(quoted);
    check(twice, quoted, {}, {}, 0, shownAs);
    check(twice, quoted, {refusalQuoting(quoted).find(quoted) + quoted.size() / 2}, {}, 0, shownAs);
}

// The login password in the forms writers give it: each of its bytes outside
// ASCII percent-encoded, or kept while "+" is escaped.
class QuotedPasswordTest : public QuotedSecretsTest {
protected:
    void SetUp() override { startWith("Lg@ in/\xC3\xA9+1"); }
};

TEST_F(QuotedPasswordTest, TheLoginPasswordInEachWritersOwnFormStaysOutOfTheTrace) {
    const Secret login{"the login password",
                       "/api/rest/feature/1",
                       {"feature", "-id", "1", "show"},
                       "",
                       {"Lg@ in/\xC3\xA9+1", "Lg%40%20in/%C3%A9%2B1", "Lg@ in/\xC3\xA9\\u002B1"}};
    checkEachForm(login, {"Lg%40%20in/%C3%A9%2B1", "Lg@ in/\xC3\xA9\\u002B1", "Lg@ in/\\u00E9\\u002b1"});
}

// A secret a server writes back through a chain of up to three writers (the
// request's JSON text quoted in a JSON message, a URL of it percent-encoded
// again, a message put into HTML), each writing each character of its input
// in any of its forms: the trace masks it whole and where a chunk boundary
// cuts it, and nothing any writer of the chain made of it shows.
TEST_F(QuotedSecretsTest, SecretsWrittenByAChainOfWritersStayOutOfTheTrace) {
    using test::formOf;
    using test::formsInTurn;
    using test::lastForm;
    const test::TextWriter json = test::jsonWriter(), percent = test::percentWriter(), html = test::htmlWriter();
    const auto member = [](const char* name, const std::string& value) {
        return Secret{
            name, "/api/rest/feature/1", {"feature", "-id", "1", "set", "-name", "x", "-secret", value}, "", {}};
    };
    const std::string quote = "q\"Zk9";
    checkChains(
        member("a quote", quote), quote,
        {
            {"JSON, then JSON that writes a quote as \\u0022",
             {json, test::jsonWriter(formOf('"', 1))},
             "q\\\\\\u0022Zk9"},
            {"percent-encoded twice", {percent, percent}, "q%2522Zk9"},
            {"JSON, then percent-encoded", {json, percent}, "q%5C%22Zk9"},
            {"JSON, then every byte percent-encoded in lower case",
             {json, test::percentWriter(lastForm)},
             "%71%5c%22%5a%6b%39"},
            {"JSON three deep", {json, json, json}, "q\\\\\\\\\\\\\\\"Zk9"},
            {"an HTML name", {html}, "q&quot;Zk9"},
            {"an HTML number", {test::htmlWriter(formOf('"', 1))}, "q&#34;Zk9"},
            {"an HTML hexadecimal number", {test::htmlWriter(formOf('"', 2))}, "q&#x22;Zk9"},
            {"HTML twice", {html, html}, "q&amp;quot;Zk9"},
            {"HTML, then percent-encoded", {html, percent}, "q%26quot%3BZk9"},
            {"JSON, then HTML", {json, html}, "q\\&quot;Zk9"},
            {"forms in turn by JSON, percent-encoding and HTML",
             {test::jsonWriter(formsInTurn(0)), test::percentWriter(formsInTurn(1)), test::htmlWriter(formsInTurn(2))},
             ""},
            {"forms in turn by HTML, JSON and percent-encoding",
             {test::htmlWriter(formsInTurn(1)), test::jsonWriter(formsInTurn(2)), test::percentWriter(formsInTurn(0))},
             ""},
            {"every character escaped by JSON, HTML and percent-encoding",
             {test::jsonWriter(lastForm), test::htmlWriter(lastForm), test::percentWriter(lastForm)},
             ""},
        });
    // "+", a blank, "/", a character of two bytes and one beyond U+FFFF, and
    // what HTML names.
    const std::string symbols =
        "Rv+ w/\xC3\xA9&<>'\xF0\x9F\x94\x91"
        "8";
    checkChains(
        member("symbols", symbols), symbols,
        {
            {"percent-encoded twice",
             {percent, percent},
             "Rv%252B%2Bw%252F%25C3%25A9%2526%253C%253E%2527%25F0%259F%2594%25918"},
            {"HTML names",
             {html},
             "Rv+ w/\xC3\xA9&amp;&lt;&gt;&apos;\xF0\x9F\x94\x91"
             "8"},
            {"HTML numbers", {test::htmlWriter(formsInTurn(1))}, ""},
            {"JSON in \\u, then percent-encoded", {test::jsonWriter(lastForm), percent}, ""},
            {"JSON with \"\\/\", then HTML", {test::jsonWriter(formOf('/', 1)), html}, ""},
            {"HTML, JSON, then percent-encoded", {html, json, percent}, ""},
            {"forms in turn by percent-encoding, JSON and HTML",
             {test::percentWriter(formsInTurn(1)), test::jsonWriter(formsInTurn(2)), test::htmlWriter(formsInTurn(0))},
             ""},
        });
}

// The login password in chains of writers' forms, as a server quotes back the
// request's credentials.
class ChainedPasswordTest : public QuotedSecretsTest {
protected:
    void SetUp() override { startWith("Lq\"+ w/\xC3\xA9&<>'2"); }
};

TEST_F(ChainedPasswordTest, TheLoginPasswordWrittenByAChainOfWritersStaysOutOfTheTrace) {
    using test::formsInTurn;
    const test::TextWriter json = test::jsonWriter(), percent = test::percentWriter(), html = test::htmlWriter();
    const Secret login{"the login password", "/api/rest/feature/1", {"feature", "-id", "1", "show"}, "", {}};
    checkChains(
        login, password_,
        {
            {"JSON, then JSON that writes a quote as \\u0022",
             {json, test::jsonWriter(test::formOf('"', 1))},
             "Lq\\\\\\u0022+ w/\xC3\xA9&<>'2"},
            {"percent-encoded twice", {percent, percent}, ""},
            {"JSON, then percent-encoded", {json, percent}, ""},
            {"HTML", {html}, ""},
            {"JSON three deep", {json, json, json}, ""},
            {"JSON, then HTML", {json, html}, ""},
            {"forms in turn by HTML, percent-encoding and JSON",
             {test::htmlWriter(formsInTurn(2)), test::percentWriter(formsInTurn(1)), test::jsonWriter(formsInTurn(1))},
             ""},
        });
}

// A secret that is one letter many times and another, against an error reply
// that holds a long run of that letter: the run is no secret and stays where
// the trace keeps it, and the secret is masked where it ends, as given and
// JSON-escaped.
TEST_F(QuotedSecretsTest, ASecretOfOneLetterRepeatedIsMaskedInALongRunOfIt) {
    const std::string secret = std::string(299, 'a') + "b";
    const std::string escaped = test::writtenAlong(secret, {test::jsonWriter(test::formOf('b', 1))}).back();
    // Past what the trace keeps of a body (64 KiB), the run goes on.
    const std::size_t before = 30000, between = 1000, after = 200000;
    const std::string text =
        std::string(before, 'a') + secret + std::string(between, 'a') + escaped + std::string(after, 'a');
    const std::string body = refusalQuoting(text);
    // The reply as the trace shows it, to well past the second mark.
    const std::string shown = body.substr(0, body.find(text)) + std::string(before, 'a') + "nah ah!" +
                              std::string(between, 'a') + "nah ah!" + std::string(4096, 'a');
    for (const std::vector<std::size_t>& cuts :
         {std::vector<std::size_t>{},
          std::vector<std::size_t>{body.find(secret) + 150, body.find(escaped) + secret.size() + 2}}) {
        SCOPED_TRACE(cuts.empty() ? "whole" : "cut inside each");
        ASSERT_TRUE(answer("/api/rest/feature/1", body, cuts));
        const RunResult result = run({"-nocache", "feature", "-id", "1", "set", "-name", "x", "-secret", secret});
        EXPECT_EQ(result.exitCode, serverError) << result.err;
        const std::string traced = trace();
        const std::string replies = tracedReplies(traced);
        EXPECT_NE(replies.find(shown), std::string::npos) << replies.substr(0, 200);
        EXPECT_EQ(traced.find("aaab"), std::string::npos);
        EXPECT_EQ(traced.find("a\\u0062"), std::string::npos);
        EXPECT_NE(traced.find("more bytes, not traced"), std::string::npos);
    }
}

// A reply whose Set-Cookie headers hold many cookies: each value is a secret
// (masked wherever the reply quotes it back, as given or in a writer's form),
// the cookie's attributes are not and stay in the trace.
TEST_F(QuotedSecretsTest, CookieValuesStayOutOfTheTraceAndTheirAttributesStayInIt) {
    const std::vector<test::TextWriter> quoting[] = {{},
                                                     {test::percentWriter()},
                                                     {test::jsonWriter(test::formOf('/', 1))},
                                                     {test::percentWriter(), test::percentWriter()}};
    struct Case {
        const char* name;
        int headers;
        int cookiesEach;
    } const cases[] = {{"one header", 1, 120}, {"three headers", 3, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeaderLines headers;
        std::vector<std::string> tails;
        // Of each value: as given, and as each writer that quotes it made it.
        std::vector<std::vector<std::string>> forms;
        std::string quoted, shown;
        for (int h = 0; h < c.headers; ++h) {
            std::string line;
            for (int i = 0; i < c.cookiesEach; ++i) {
                const int n = h * c.cookiesEach + i;
                const std::string number = std::to_string(1000 + n);
                const std::string value = "Kv" + number + "/Q+z" + std::string(1, static_cast<char>('a' + n % 26));
                line += "ck" + number + "=" + value + "; ";
                forms.push_back(test::writtenAlong(value, quoting[n % 4]));
                quoted += (n == 0 ? "" : " ") + forms.back().back();
                shown += (n == 0 ? "" : " ") + std::string("nah ah!");
            }
            const std::string digit = std::to_string(h + 1);
            const std::string tail = "Path=/x" + digit + "; Domain=cookies" + digit + ".backup.example; Max-Age=8640" +
                                     digit + "; Expires=Wed, 21 Oct 2037 07:28:0" + digit + " GMT; Secure; HttpOnly";
            tails.push_back(tail);
            headers.emplace_back("Set-Cookie", line + tail);
        }
        const std::string body = refusalQuoting(quoted);
        ASSERT_TRUE(control(test::replyControl("/api/rest/feature/1", 400, body, {}, {}, 0, headers)));
        const RunResult result = run({"-nocache", "feature", "-id", "1", "show"});
        EXPECT_EQ(result.exitCode, serverError) << result.err;
        const std::string traced = trace();
        EXPECT_NE(tracedReplies(traced).find(refusalQuoting(shown)), std::string::npos) << tracedReplies(traced);
        for (const std::string& tail : tails) EXPECT_NE(traced.find(tail), std::string::npos) << tail;
        for (const std::vector<std::string>& made : forms) EXPECT_EQ(test::piecesIn(traced, made), "") << made.front();
    }
}

// A listing whose reply sets a cookie of 95,000 letters and holds, for an
// integer member, text that percent-encodes as many letters or one fewer: the
// trace line that tells of the wrong value spells the cookie's beginning for
// longer than the trace holds back. The line is traced with those bytes shown
// hidden (the whole run where it spells the cookie), and the command prints
// its table as it does for a shorter text.
TEST_F(HostileServerTest, AValueThatSpellsALongSecretPastTheTracesHoldLeavesTheCommandAsItIs) {
    const std::size_t cookieLetters = 95000;
    const std::string cookie = "big=" + std::string(cookieLetters, 'a');
    struct Case {
        const char* name;
        std::size_t letters;
    } const cases[] = {{"shorter than the hold", 90000},
                       {"the cookie's beginning past the hold", cookieLetters - 1},
                       {"the whole cookie past the hold", cookieLetters}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value;
        for (std::size_t i = 0; i < c.letters; ++i) value += "%61";
        value += "b";
        const std::string body = R"([{"id":1,"name":"x","size":")" + value + R"("}])";
        ASSERT_TRUE(control(test::replyControl("/api/rest/volume", 200, body, {}, {}, 0, {{"Set-Cookie", cookie}})));
        const RunResult result = run({"-nocache", "volume", "show", "-select", "id,name,size"});
        EXPECT_EQ(result.exitCode, listingDone) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("  1 |  1 | x    | (wrong data)"), std::string::npos) << result.out;
        const std::string traced = trace();
        EXPECT_NE(traced.find("Set-Cookie: big=nah ah!"), std::string::npos);
        EXPECT_EQ(traced.find("Unexpected error"), std::string::npos);
        // The line about the value ends with its last letter, in clear.
        const std::size_t told = traced.find("Failed to match member \"#[0]/size\"");
        ASSERT_NE(told, std::string::npos);
        const std::string line = traced.substr(told, traced.find('\n', told) - told);
        EXPECT_NE(line.find("b\""), std::string::npos) << line.substr(0, 200);
        if (c.letters == cookieLetters) {
            EXPECT_NE(line.find("nah ah!b\""), std::string::npos) << line.substr(0, 200);
            EXPECT_EQ(line.find("%61"), std::string::npos);
        }
    }
}

// A Set-Cookie header of any shape: its first pair is a cookie whatever its
// name, blanks and tabs around a name, its "=" and its value are none of
// them, and pairs are separated by ";" with blanks or tabs around. Each
// cookie's value is a secret wherever the reply quotes it; an attribute's
// value is none (the trace still shows every path as it is).
TEST_F(QuotedSecretsTest, CookiesOfEveryShapeAreSecretsAndTheirAttributesAreNot) {
    struct Case {
        const char* name;
        std::string header;
        std::string secret;     // what the reply quotes
        std::string attribute;  // what stays in the trace
    } const cases[] = {
        {"named as an attribute", "path=Pv3kz; Max-Age=5", "Pv3kz", "Max-Age=5"},
        {"named as a version", "Version=Vr8mz", "Vr8mz", ""},
        {"blanks around", "k9 = K9v7z ; Path=/k9", "K9v7z", "Path=/k9"},
        {"a tab after the separator", "k8=K8v2z;\tPath=/", "K8v2z", "Path=/"},
        {"a value in quotes", "k7=\"Q7qbz\"; Domain=backup.example", "Q7qbz", "Domain=backup.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control(test::replyControl("/api/rest/feature/1", 400, refusalQuoting(c.secret), {}, {}, 0,
                                               {{"Set-Cookie", c.header}})));
        const RunResult result = run({"-nocache", "feature", "-id", "1", "show"});
        EXPECT_EQ(result.exitCode, serverError) << result.err;
        const std::string traced = trace();
        EXPECT_NE(tracedReplies(traced).find(refusalQuoting("nah ah!")), std::string::npos) << tracedReplies(traced);
        EXPECT_EQ(traced.find(c.secret), std::string::npos);
        if (!c.attribute.empty()) {
            EXPECT_NE(traced.find(c.attribute), std::string::npos);
        }
        // The session's logout is traced as it went.
        EXPECT_NE(traced.find("POST /api/rest/logout HTTP/1.1"), std::string::npos);
    }
}

// A cookie that a redirect's target sets (another origin, a GET followed
// there) is a secret as well, though the jar does not keep it: the target's
// reply that quotes it shows it hidden.
TEST_F(QuotedSecretsTest, ACookieARedirectsTargetSetsIsASecret) {
    TestServer other(home_, password_);
    ASSERT_GT(other.port(), 0);
    const std::string feature = "/api/rest/feature/1";
    const std::string secret = "Rt5vqz";
    test::ReplyOverride there;
    there.anonymous = true;
    there.body = R"({"id": 1, "name": ")" + secret + R"("})";
    there.headers = {{"Set-Cookie", "there=" + secret + "; Path=/"}};
    ASSERT_TRUE(other.control(test::overrideControl(feature, there)));
    ASSERT_TRUE(control(test::redirectControl(feature, 302, other.url() + feature)));
    const RunResult result = run({"-nocache", "feature", "-id", "1", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_EQ(other.requestsTo(feature).size(), 1u);
    const std::string traced = trace();
    EXPECT_NE(tracedReplies(traced).find("\"name\": \"nah ah!\""), std::string::npos) << tracedReplies(traced);
    EXPECT_EQ(traced.find(secret), std::string::npos);
}

// A header line longer than libcurl takes (100 KiB) is the server's fault:
// the transfer fails naming it, whichever field it is. One a little shorter
// is read.
TEST_F(HostileServerTest, AHeaderLineOver100KiBIsAFailedTransfer) {
    const std::size_t limit = 100 * 1024;
    const std::size_t fieldFrame = std::string("X-Filler: \r\n").size();
    std::string cookies;
    for (int n = 1000; cookies.size() < limit + 2700; ++n)
        cookies += "ck" + std::to_string(n) + "=Kv" + std::to_string(n) + "/Qz; ";
    cookies += "Path=/";
    struct Case {
        const char* name;
        test::HeaderLines headers;
        int exitCode;
    } const cases[] = {
        {"thousands of cookies", {{"Set-Cookie", cookies}}, test::clientError},
        // "X-Filler: ", the value and the line end: 100 KiB, and one byte less.
        {"a field of 100 KiB", {{"X-Filler", std::string(limit - fieldFrame, 'f')}}, test::clientError},
        {"a field one byte shorter", {{"X-Filler", std::string(limit - fieldFrame - 1, 'f')}}, listingDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            control(test::replyControl("/api/rest/feature/1", 200, R"({"id": 1, "name": "x"})", {}, {}, 0, c.headers)));
        const RunResult result = run({"-nocache", "feature", "-id", "1", "show"});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.exitCode == listingDone) continue;
        EXPECT_EQ(result.err,
                  "The transfer with the storage server failed.\nCause: the server sent a header line longer than "
                  "100 KiB.\n");
        EXPECT_EQ(result.out, "");
    }
}

// The user information of a URL in a reply (a member the schema does not
// name), whole or cut by a chunk boundary at any place in the URL: masked all
// the same, and no piece of it shows.
TEST_F(QuotedSecretsTest, TheUserInformationOfAUrlIsMaskedWhereverAChunkCutsIt) {
    const std::string url = "https://repl:TopSecret@backup.example/x";
    const std::string body = "{\"target\":\"" + url + "\"}";
    const std::string shown = "{\"target\":\"https://nah ah!@backup.example/x\"}";
    const std::size_t at = body.find(url);
    std::vector<std::vector<std::size_t>> cuts{{}};
    for (std::size_t cut = at + 1; cut < at + url.size(); ++cut) cuts.push_back({cut});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < body.size(); ++cut) everyByte.push_back(cut);
    cuts.push_back(everyByte);
    for (const std::vector<std::size_t>& cut : cuts) {
        SCOPED_TRACE(cut.empty()       ? std::string("whole")
                     : cut.size() == 1 ? "cut after " + std::to_string(cut[0] - at) + " bytes of it"
                                       : std::string("a chunk per byte"));
        ASSERT_TRUE(control(test::replyControl("/api/rest/feature/1", 200, body, cut)));
        const RunResult result = run({"-nocache", "feature", "-id", "1", "show"});
        EXPECT_EQ(result.exitCode, listingDone) << result.err;
        const std::string traced = trace();
        EXPECT_NE(tracedReplies(traced).find(shown), std::string::npos) << tracedReplies(traced);
        EXPECT_EQ(test::piecesIn(traced, {"repl:TopSecret"}), "");
    }
}

TEST_F(HostileServerTest, DeeplyNestedJsonIsAnErrorNotACrash) {
    struct Case {
        const char* name;
        std::string control;
        std::vector<std::string> words;
        int exitCode;
        bool schemaRefused;
    };
    const std::string nest = ", \"nest\": " + std::to_string(nestLevels);
    const Case cases[] = {
        {"schema",
         "{\"override\": {\"/api/rest/openapi.json\": {\"status\": 200" + nest + "}}}",
         {"volume", "show"},
         4,
         true},
        {"banner",
         "{\"override\": {\"/api/rest/login_banner/0\": {\"status\": 200" + nest + "}}}",
         {"-session"},
         sessionEnded,
         false},
        {"error reply",
         "{\"override\": {\"/api/rest/openapi.json\": {\"status\": 500" + nest + "}}}",
         {"volume", "show"},
         4,
         true},
        {"refused login",
         "{\"override\": {\"/api/rest/openapi.json\": {\"status\": 401" + nest + "}}}",
         {"volume", "show"},
         4,
         true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(control("{\"override\": {}}"));
        if (test::exists(cacheFolder())) {
            ASSERT_TRUE(test::removeTreeUnder(home_, cacheFolder()));
        }
        ASSERT_TRUE(control(c.control));
        RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
        EXPECT_EQ(test::exists(cacheFile()), !c.schemaRefused) << c.name;
    }
    // The refused schema is named in the trace and was not cached, so a later
    // run (help included) is not hurt by it.
    ASSERT_TRUE(control("{\"override\": {\"/api/rest/openapi.json\": {\"status\": 200" + nest + "}}}"));
    RunResult refused = run({"volume", "show"});
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_NE(refused.err.find("The REST schema of the storage system is nested more than 512 levels deep"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(trace().find("nested deeper than 512 levels"), std::string::npos);
    EXPECT_EQ(run({"help"}).exitCode, 0);
    ASSERT_TRUE(control("{\"override\": {}}"));
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_TRUE(test::exists(cacheFile()));

    // A config.json nested that deep is reported in the trace and ignored.
    test::writeFile(settings_ + "/config.json", std::string(nestLevels, '[') + std::string(nestLevels, ']'));
    RunResult result = run({"-version"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(trace().find("Failed to open configuration with"), std::string::npos);
}

// A schema reply that is not JSON is the server's fault: the run ends with
// the server's exit code and a message that says where the parse stopped
// (of how many bytes), nothing of it is cached, and help names the cause in
// its note.
TEST_F(HostileServerTest, ASchemaThatIsNotJsonIsTheServersFault) {
    ASSERT_EQ(run({"volume", "show"}).exitCode, listingDone);
    const std::string good = test::readFile(cacheFile());
    ASSERT_GT(good.size(), 1000u);
    const std::string cut = good.substr(0, good.size() / 2);
    const std::string size = std::to_string(cut.size());
    std::string notUtf8 = good;
    const std::size_t description = notUtf8.find("Volumes of the system");
    ASSERT_NE(description, std::string::npos);
    notUtf8[description + 3] = '\xff';
    const std::string notJson = "The REST schema of the storage system is not valid JSON. At byte ";
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> message;  // the parts of the message, in order
    };
    const Case cases[] = {
        {"empty", "", {notJson + "0 of 0: The document is empty. The schema cannot be used."}},
        {"not JSON", "<html>busy</html>", {notJson + "0 of 17: Invalid value. The schema cannot be used."}},
        {"cut in the middle", cut, {notJson, " of " + size + ": ", " The schema cannot be used."}},
        {"10,000 levels deep",
         std::string(10000, '[') + std::string(10000, ']'),
         {"The REST schema of the storage system is nested more than 512 levels deep (at byte 512 of 20000). The "
          "schema cannot be used."}},
        // JSON between systems is UTF-8.
        {"text that is not UTF-8",
         notUtf8,
         {notJson + std::to_string(notUtf8.find('\xff')) + " of " + std::to_string(notUtf8.size()) +
          ": The text is not UTF-8 at this byte. The schema cannot be used."}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(test::removeTreeUnder(home_, cacheFolder()));
        // Served from a file: the control's JSON text holds UTF-8 alone.
        const std::string file = home_ + "/schema.json";
        test::writeFile(file, c.body);
        ASSERT_TRUE(control(R"({"schema_file": ")" + file + R"("})"));
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"volume", "show"}, std::vector<std::string>{"help", "volume"}}) {
            const RunResult result = run(words);
            const bool help = words[0] == "help";
            EXPECT_EQ(result.exitCode, help ? 0 : 4) << c.name << result.err;
            // The message, on the error stream (in help's note on the output).
            const std::string& shown = help ? result.out : result.err;
            std::size_t at = 0;
            for (const std::string& part : c.message) {
                at = shown.find(part, at);
                ASSERT_NE(at, std::string::npos) << c.name << ": " << part << "\n" << shown;
            }
            EXPECT_EQ(shown.find("Internal error"), std::string::npos) << c.name;
            EXPECT_FALSE(test::exists(cacheFile())) << c.name;
        }
    }
}

// The server's control request that makes it answer `path` with `status`
// and `body` (wrapped in `nest` levels of brackets).
std::string overrideControl(const std::string& path, int status, const std::string& body, int nest) {
    return test::replyControl(path, status, body, {}, {}, 0, {}, nest);
}

// Every reply the client has to read and cannot is the server's fault: the
// run ends with the server's exit code and its message, never as an internal
// error, and the trace says at which byte of how many the reply stops being
// JSON.
TEST_F(HostileServerTest, RepliesTheClientCannotReadAreTheServersFault) {
    const std::string malformed = "Server returned malformed response.";
    const std::string failed = "Request has failed on remote server.";
    const std::vector<std::string> listing{"volume", "show"};
    struct Case {
        const char* name;
        const char* path;
        int status;
        std::string body;
        int nest;
        std::vector<std::string> words;
        std::string message;
        std::string traced;  // empty when the reply is JSON the walk cannot print
    };
    const Case cases[] = {
        {"a listing that is no JSON", "/api/rest/volume", 200, "garbage", 0, listing, malformed,
         "at byte 0 of 7: Invalid value."},
        {"an empty listing", "/api/rest/volume", 200, "", 0, listing, malformed,
         "at byte 0 of 0: The document is empty."},
        {"a listing cut short", "/api/rest/volume", 200, R"([{"id": 1, "name": "vol)", 0, listing, malformed,
         "at byte 23 of 23: Missing a closing quotation mark in string."},
        {"a listing with garbage after it", "/api/rest/volume", 200, "[] x", 0, listing, malformed,
         "at byte 3 of 4: The document root must not follow by other values."},
        {"a listing nested past the bound", "/api/rest/volume", 200, "", 600, listing, malformed,
         "at byte 512 of 1200: The document is nested deeper than 512 levels."},
        {"a listing nested within the bound", "/api/rest/volume", 200, "", 500, listing, malformed, ""},
        {"one record cut short",
         "/api/rest/volume/1",
         200,
         R"({"id": 1,)",
         0,
         {"volume", "-id", "1", "show"},
         malformed,
         "at byte 9 of 9: Missing a name for object member."},
        {"a created record",
         "/api/rest/volume",
         201,
         "<html>busy</html>",
         0,
         {"volume", "create", "-name", "x"},
         malformed,
         "at byte 0 of 17: Invalid value."},
        {"a job",
         "/api/rest/volume/1",
         202,
         R"({"id": "j)",
         0,
         {"volume", "-id", "1", "delete", "-async"},
         malformed,
         "at byte 9 of 9: Missing a closing quotation mark in string."},
        {"an error of a listing", "/api/rest/volume", 400, "<html>no</html>", 0, listing, failed,
         "at byte 0 of 15: Invalid value."},
        {"an error of an action",
         "/api/rest/volume",
         400,
         "<html>no</html>",
         0,
         {"volume", "create", "-name", "x"},
         failed,
         "at byte 0 of 15: Invalid value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control(overrideControl(c.path, c.status, c.body, c.nest)));
        const RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, serverError) << result.out << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Internal error"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Success"), std::string::npos) << result.out;
        if (!c.traced.empty()) {
            EXPECT_NE(trace().find("The server's reply does not parse " + c.traced), std::string::npos) << trace();
        }
    }
    // The login banner only greets: one that cannot be read is traced and
    // the session goes on without it.
    ASSERT_TRUE(control(overrideControl("/api/rest/login_banner/0", 200, "garbage", 0)));
    const RunResult session = run({"-session"});
    EXPECT_EQ(session.exitCode, sessionEnded) << session.err;
    EXPECT_EQ(session.err.find(malformed), std::string::npos) << session.err;
    EXPECT_NE(trace().find("The server's reply does not parse at byte 0 of 7: Invalid value."), std::string::npos)
        << trace();
}

// A schema part the model cannot be built from (a member of the wrong JSON
// type, a mandatory one missing, a value that is none of its type, a path
// parameter its path has no place for) is the server's fault: exit 4 with a
// message that names the place in the schema, never an internal or a syntax
// error; help says the same in its note.
TEST_F(HostileServerTest, ASchemaPartTheModelCannotBuildIsTheServersFaultNamingThePlace) {
    const std::string base = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest",
        "tags":[{"name":"/volume","description":"Volumes"}],
        "paths":{
          "/volume":{"get":{"parameters":[{"name":"label","in":"query","type":"string"}],
            "responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/volume"}}}}}},
          "/volume/{id}":{"get":{"parameters":[{"name":"id","in":"path","required":true,"type":"integer"}],
            "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/volume"}}}}}},
        "definitions":{"volume":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"},
          "born":{"type":"string","format":"date-time"}}}}})";
    const std::string item = "/paths/~1volume~1{id}/get/parameters/0";
    const std::vector<std::string> listing{"-nocache", "volume", "show"};
    const std::vector<std::string> one{"-nocache", "volume", "-id", "1", "show"};
    const std::vector<std::string> help{"-nocache", "help", "volume"};
    struct Case {
        const char* name;
        std::string pointer;
        const char* value;  // JSON text; null removes the member
        std::vector<std::vector<std::string>> runs;
        std::string place;
    };
    const Case cases[] = {
        {"a path parameter without a type",
         item,
         R"({"name":"id","in":"path","required":true})",
         {listing, one, help},
         "Failed to locate member \"type\" in /api/rest/volume/{id}/get/parameters/1"},
        {"a parameter without \"in\"",
         item + "/in",
         nullptr,
         {one, help},
         "Failed to locate member \"in\" in /api/rest/volume/{id}/get/parameters/1"},
        {"properties that are a list",
         "/definitions/volume/properties",
         R"(["id"])",
         {listing, help},
         "Failed to match member \"properties\" type in #/definitions/volume expected object"},
        {"an enumerated date that is none",
         "/definitions/volume/properties/born/enum",
         R"(["someday"])",
         {listing, help},
         "\"enum\" of #/definitions/volume/born: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serveEdited(base, c.pointer, c.value));
        for (const std::vector<std::string>& words : c.runs) {
            const bool asksHelp = words[1] == "help";
            const RunResult result = run(words);
            // Help prints what it has and the cause in its note.
            EXPECT_EQ(result.exitCode, asksHelp ? 0 : serverError) << words[1] << result.out << result.err;
            const std::string& shown = asksHelp ? result.out : result.err;
            EXPECT_NE(shown.find("The server's REST schema cannot be used (" + c.place), std::string::npos)
                << words[1] << "\n"
                << shown;
            for (const char* wrong : {"Internal error", "Syntax error", ".cpp:"})
                EXPECT_EQ((result.out + result.err).find(wrong), std::string::npos) << words[1] << result.err;
        }
    }
}

// A volume with a listing, a create, and a record that can be shown, set and
// deleted, and a definition of several kinds: the schema the tests below edit.
const char* const volumeRequestsSchema = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest",
    "tags":[{"name":"/volume","description":"Volumes"}],
    "paths":{
      "/volume":{
        "get":{"responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/volume"}}}}},
        "post":{"parameters":[{"name":"body","in":"body","required":true,"schema":{"$ref":"#/definitions/volume"}}],
                "responses":{"201":{"description":"Created"}}}},
      "/volume/{id}":{
        "parameters":[{"name":"id","in":"path","required":true,"type":"integer"}],
        "get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/volume"}}}},
        "patch":{"parameters":[{"name":"body","in":"body","required":true,"schema":{"$ref":"#/definitions/volume"}}],
                 "responses":{"200":{"description":"OK"}}},
        "delete":{"responses":{"204":{"description":"Gone"}}}}},
    "definitions":{
      "volume":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}}},
      "kind":{"type":"object","discriminator":"kind","properties":{"kind":{"type":"string"}}}}})";

// An action the client cannot offer because of its part of the schema says
// why in the user's words, naming the parameter (or the request body and its
// member) by name, in help and when it is run; no internal name, no place in
// the schema's text.
TEST_F(HostileServerTest, UnavailableActionsSayWhyInTheUsersWords) {
    const std::string base = volumeRequestsSchema;
    const std::string parameter = "/paths/~1volume/post/parameters/0";
    const std::string body = parameter + "/schema";
    const std::vector<std::string> create{"volume", "create", "-name", "x"};
    const std::vector<std::string> remove{"volume", "-id", "1", "delete"};
    struct Case {
        const char* name;
        std::string pointer;
        const char* value;
        std::vector<std::string> words;  // `create` or `remove`
        std::string reason;
    };
    const Case cases[] = {
        {"a path parameter that is a list of lists", "/paths/~1volume~1{id}/parameters/0",
         R"({"name":"id","in":"path","required":true,"type":"array","items":{"type":"array","items":{"type":"string"}}})",
         remove, "the parameter \"id\" is a list of lists"},
        {"a path parameter that is a list of passwords", "/paths/~1volume~1{id}/parameters/0",
         R"({"name":"id","in":"path","required":true,"type":"array","items":{"type":"string","format":"password"}})",
         remove, "the parameter \"id\" is a list of passwords"},
        {"a body of two definitions", body,
         R"({"allOf":[{"$ref":"#/definitions/volume"},{"type":"object","properties":{"x":{"type":"string"}}}]})",
         create,
         "the request body is made of several definitions (\"allOf\") that the command line cannot take as one"},
        {"a body of several kinds", body, R"({"$ref":"#/definitions/kind"})", create,
         "the request body is one of several kinds of object (\"discriminator\"), which the command line cannot tell "
         "apart"},
        {"a body whose required member holds a map", body,
         R"({"type":"object","required":["spec"],"properties":{"spec":{"type":"object","required":["opts"],
            "properties":{"opts":{"type":"object","additionalProperties":{"type":"string"}}}}}})",
         create,
         "the member \"spec.opts\" of the request body is a map, whose entries have no names to give on the command "
         "line"},
        {"a body that refers to nothing", body, R"({"$ref":"#/definitions/nothing"})", create,
         "the request body refers to \"#/definitions/nothing\", which the schema does not define"},
        {"a body that is a file", body, R"({"type":"file"})", create,
         "the request body is a file, which is sent only as a form field"},
        {"a body whose schema names a parameter", body, R"({"$ref":"#/parameters/b"})", create,
         "the request body refers to \"#/parameters/b\", which names a parameter, not a definition"},
        // A parameter whose "$ref" leads nowhere may be the body, a path
        // parameter or a required one: the reference is named.
        {"a parameter that refers to no shared one", parameter, R"({"$ref":"#/parameters/nope"})", create,
         "a parameter refers to \"#/parameters/nope\", which the schema does not define"},
        {"a parameter that refers into a path", parameter, R"({"$ref":"#/paths/~1volume/get"})", create,
         "a parameter refers to \"#/paths/~1volume/get\", which names a path, not a parameter"},
        {"a parameter that refers to a definition", parameter, R"({"$ref":"#/definitions/volume"})", create,
         "a parameter refers to \"#/definitions/volume\", which names a definition, not a parameter"},
        {"a parameter that refers to another file", parameter, R"({"$ref":"other.json#/parameters/body"})", create,
         "a parameter refers to \"other.json#/parameters/body\", which is not a parameter of the schema"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serveEdited(base, c.pointer, c.value));
        const std::string why =
            "the server's schema describes its request in a form the command line cannot take (" + c.reason + ").";
        const RunResult help = run({"-nocache", "help", "volume"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        const std::string action = c.words == create ? "create" : "delete";
        EXPECT_NE(help.out.find("[" + action + "]\n  Not available: " + why), std::string::npos) << help.out;
        const RunResult actionHelp = run({"-nocache", "help", "volume", action});
        EXPECT_EQ(actionHelp.exitCode, 0) << actionHelp.err;
        EXPECT_NE(actionHelp.out.find("The action \"" + action + "\" of \"volume\" is not available: " + why),
                  std::string::npos)
            << actionHelp.out;
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        server_->clearLog();
        const RunResult refused = run(words);
        EXPECT_EQ(refused.exitCode, serverError) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("\" of \"volume\" is not available: " + why), std::string::npos) << refused.err;
        EXPECT_TRUE(server_->requestsTo("/api/rest/volume").empty());
        // No place in the schema's text (they start with the base path); a
        // reference the schema writes is named as it stands.
        for (const char* internal : {"Dropping", "cli::", "/api/rest/", "due to"})
            EXPECT_EQ((help.out + refused.err).find(internal), std::string::npos) << internal;
    }
}

// `text` with every `from` replaced by `to`.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every copy of a path's placeholder is filled with the same value; a
// placeholder that no parameter fills leaves its actions not available,
// named in help and when they are run (exit 4), and no request with a brace
// in it is ever sent.
TEST_F(HostileServerTest, APathIsSentOnlyWithEveryPlaceholderFilled) {
    const std::string base = volumeRequestsSchema;
    const std::vector<std::string> help{"-nocache", "help", "volume"};
    const auto sentWithBrace = [this] {
        for (const ServerRequest& request : server_->requests()) {
            std::string path = request.path;
            for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (path.find('{') != std::string::npos || path.find("%7b") != std::string::npos) return request.path;
        }
        return std::string();
    };

    // The same placeholder twice: both copies take the value.
    ASSERT_TRUE(control(test::schemaControl(replacedAll(base, "\"/volume/{id}\"", "\"/volume/{id}/{id}\""))));
    struct Sent {
        std::vector<std::string> words;
        std::string request;  // method and path, without the query
    };
    const Sent twice[] = {{{"volume", "-id", "3", "delete"}, "DELETE /api/rest/volume/3/3"},
                          {{"volume", "-id", "3", "show"}, "GET /api/rest/volume/3/3"},
                          {{"volume", "-id", "3", "set", "-name", "x"}, "PATCH /api/rest/volume/3/3"}};
    for (const Sent& c : twice) {
        server_->clearLog();
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/volume/");
        ASSERT_EQ(sent.size(), 1u) << c.request << result.err;
        EXPECT_EQ(sent[0].method + " " + sent[0].path.substr(0, sent[0].path.find('?')), c.request);
        EXPECT_EQ(sentWithBrace(), "");
    }

    struct Case {
        const char* name;
        std::string schema;
        std::string object;
        std::vector<std::vector<std::string>> refused;  // each ends with its action word
        std::vector<std::string> actions;               // the actions help names not available
        std::string reason;
    };
    const std::string snap = "/api/rest/volume/{id}/snap/{sid}";
    const Case cases[] = {
        {"a placeholder no parameter fills",
         replacedAll(base, "\"/volume/{id}\"", "\"/volume/{id}/snap/{sid}\""),
         "volume/snap",
         {{"-id", "3", "delete"}, {"-id", "3", "show"}, {"-id", "3", "set", "-name", "x"}},
         {"show", "set", "delete"},
         "the server's schema describes its request in a form the command line cannot take (the path \"" + snap +
             "\" has a place \"{sid}\" that no parameter fills)"},
        {"a path parameter that refers to nothing",
         replacedAll(base, R"({"name":"id","in":"path","required":true,"type":"integer"})",
                     R"({"$ref":"#/parameters/nope"})"),
         "volume",
         {{"delete"}, {"-id", "3", "delete"}, {"set", "-name", "x"}},
         {"set", "delete"},
         "the server's schema describes its request in a form the command line cannot take (a parameter refers to "
         "\"#/parameters/nope\", which the schema does not define)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control(test::schemaControl(c.schema)));
        const RunResult listed = run({"-nocache", "help", c.object});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        for (const std::string& action : c.actions) {
            EXPECT_NE(listed.out.find("[" + action + "]\n  Not available: " + c.reason + ".\n"), std::string::npos)
                << action << "\n"
                << listed.out;
        }
        EXPECT_EQ(listed.out.find(c.object + " delete"), std::string::npos) << listed.out;
        for (const std::vector<std::string>& refused : c.refused) {
            server_->clearLog();
            std::vector<std::string> words{"-nocache", c.object};
            words.insert(words.end(), refused.begin(), refused.end());
            const RunResult result = run(words);
            EXPECT_EQ(result.exitCode, serverError) << refused.back() << result.out << result.err;
            EXPECT_NE(result.err.find(" of \"" + c.object + "\" is not available: " + c.reason + ".\n"),
                      std::string::npos)
                << result.err;
            EXPECT_TRUE(server_->requestsTo("/api/rest/volume").empty()) << refused.back();
        }
    }
    EXPECT_EQ(sentWithBrace(), "");
}

// A path whose template has a brace that opens or closes no place, or whose
// path parameter has no place in it, is no request the schema describes:
// help names its actions not available with the path, and running one ends
// so (exit 4) with nothing sent, the listing of the object going on as it
// does. A component of two places is sent with both filled.
TEST_F(HostileServerTest, AStrayBraceOrAPathParameterWithoutItsPlaceIsNeverSent) {
    const std::string base = volumeRequestsSchema;
    const std::string idParameter = R"({"name":"id","in":"path","required":true,"type":"integer"})";
    const auto moved = [&base](const std::string& path) {
        return replacedAll(base, "\"/volume/{id}\"", "\"" + path + "\"");
    };

    // Two places in one component.
    ASSERT_TRUE(control(test::schemaControl(replacedAll(moved("/volume/{x}-{y}"), idParameter,
                                                        R"({"name":"x","in":"path","required":true,"type":"integer"},
                       {"name":"y","in":"path","required":true,"type":"integer"})"))));
    const RunResult offered = run({"-nocache", "help", "volume"});
    EXPECT_EQ(offered.exitCode, 0) << offered.err;
    EXPECT_NE(offered.out.find("volume -x <value> -y <value> delete"), std::string::npos) << offered.out;
    EXPECT_EQ(offered.out.find("Not available"), std::string::npos) << offered.out;
    for (const char* action : {"delete", "show"}) {
        server_->clearLog();
        run({"-nocache", "volume", "-x", "1", "-y", "2", action});
        const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/volume/");
        ASSERT_EQ(sent.size(), 1u) << action;
        EXPECT_EQ(sent[0].method + " " + sent[0].path.substr(0, sent[0].path.find('?')),
                  std::string(action) == "show" ? "GET /api/rest/volume/1-2" : "DELETE /api/rest/volume/1-2");
    }

    struct Case {
        const char* name;
        std::string schema;
        std::string object;
        std::string flag;      // the path parameter given before each action word
        std::string showHalf;  // how the show's reason starts ("" when no show is left)
        std::string path;      // the path's fault
    };
    const Case cases[] = {
        {"a \"}\" after the place", moved("/volume/{id}}"), "volume", "-id", "for one record, ",
         "\"/api/rest/volume/{id}}\" has a \"}\" that no \"{\" opens"},
        {"a \"{\" at the end", moved("/volume/{id}/x{"), "volume/x{", "-id", "",
         "\"/api/rest/volume/{id}/x{\" has a \"{\" that no \"}\" closes"},
        {"a \"}\" before the place", moved("/volume/x}/{id}"), "volume/x}", "-id", "",
         "\"/api/rest/volume/x}/{id}\" has a \"}\" that no \"{\" opens"},
        {"a \"{\" after the place", moved("/volume/{id}{"), "volume/{id}{", "-id", "",
         "\"/api/rest/volume/{id}{\" has a \"{\" that no \"}\" closes"},
        {"a path parameter of another name",
         replacedAll(base, idParameter, R"({"name":"ID","in":"path","required":true,"type":"integer"})"), "volume",
         "-ID", "for one record, ", "\"/api/rest/volume/{id}\" has no place \"{ID}\" for its parameter \"ID\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control(test::schemaControl(c.schema)));
        const std::string why =
            "the server's schema describes its request in a form the command line cannot take (the path " + c.path +
            ")";
        const RunResult listed = run({"-nocache", "help", c.object});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        for (const std::string action : {"set", "delete", "show"}) {
            const std::string half = action == "show" ? c.showHalf : std::string();
            EXPECT_NE(listed.out.find("[" + action + "]\n  Not available: " + half + why + ".\n"), std::string::npos)
                << action << "\n"
                << listed.out;
            EXPECT_EQ(listed.out.find(c.object + " " + c.flag + " <value> " + action), std::string::npos) << listed.out;
        }
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"delete"}, {"show"}, {"set", "-name", "x"}}) {
            SCOPED_TRACE(words.front());
            server_->clearLog();
            std::vector<std::string> line{"-nocache", c.object, c.flag, "3"};
            line.insert(line.end(), words.begin(), words.end());
            const RunResult refused = run(line);
            EXPECT_EQ(refused.exitCode, serverError) << refused.out << refused.err;
            const std::string half = words.front() == "show" ? c.showHalf : std::string();
            EXPECT_NE(refused.err.find("The action \"" + words.front() + "\" of \"" + c.object +
                                       "\" is not available: " + half + why + ".\n"),
                      std::string::npos)
                << refused.err;
            EXPECT_TRUE(server_->requestsTo("/api/rest/volume").empty());
        }
        // The listing of the volumes is not the path at fault.
        server_->clearLog();
        const RunResult listing = run({"-nocache", "volume", "show"});
        EXPECT_EQ(listing.exitCode, 0) << listing.err;
        EXPECT_EQ(server_->requestsTo("/api/rest/volume?").size(), 1u);
    }
}

// One half of show that cannot be had (the single record's or the
// listing's) is named in help with its reason, after the half that can be
// had; a command that asks for it ends as not available (exit 4) with
// nothing sent, while the other half runs, and a mistake in a command of the
// other half is told as that mistake.
TEST_F(HostileServerTest, AHalfOfShowThatCannotBeHadIsToldAndRefusedAlone) {
    const std::string base = volumeRequestsSchema;
    const std::string single = "/paths/~1volume~1{id}";
    const std::string listing = "/paths/~1volume/get/responses/200";
    const std::string request = "the server's schema describes its request in a form the command line cannot take (";
    const std::string reply = "the server's schema describes its reply in a form the client cannot read (";
    const std::vector<std::string> one{"volume", "-id", "1", "show"};
    const std::vector<std::string> all{"volume", "show"};
    struct Case {
        const char* name;
        std::string pointer;
        const char* value;  // JSON text; null: the base schema as it is
        bool singleBroken;
        std::string reason;
    };
    const Case cases[] = {
        {"both halves", "", nullptr, false, ""},
        {"the record's reply a reference to nothing", single + "/get/responses/200", R"({"$ref":"#/responses/nope"})",
         true, reply + "the reply refers to \"#/responses/nope\", which the schema does not define)"},
        {"a place no parameter fills", single + "/parameters", "[]", true,
         request + "the path \"/api/rest/volume/{id}\" has a place \"{id}\" that no parameter fills)"},
        {"a parameter that refers to nothing", single + "/parameters/0", R"({"$ref":"#/parameters/nope"})", true,
         request + "a parameter refers to \"#/parameters/nope\", which the schema does not define)"},
        {"the listing's items refer to nothing", listing + "/schema/items", R"({"$ref":"#/definitions/nope"})", false,
         reply + "the reply refers to \"#/definitions/nope\", which the schema does not define)"},
        {"the listing's items left out", listing + "/schema/items", R"({"allOf":[]})", false,
         reply + "the reply is an object without properties)"},
        {"the listing's reply a reference to nothing", listing, R"({"$ref":"#/responses/nope"})", false,
         reply + "the reply refers to \"#/responses/nope\", which the schema does not define)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value == nullptr) {
            ASSERT_TRUE(control(test::schemaControl(base)));
        } else {
            ASSERT_NO_FATAL_FAILURE(serveEdited(base, c.pointer, c.value));
        }
        const std::string told =
            c.reason.empty() ? std::string() : (c.singleBroken ? "for one record, " : "for the listing, ") + c.reason;
        const RunResult help = run({"-nocache", "help", "volume"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        const std::size_t usage =
            help.out.find(c.singleBroken ? "[show]\n  volume show [" : "[show]\n  volume -id <value> show [");
        const std::size_t refusal = help.out.find("[show]\n  Not available: " + told + ".\n");
        if (c.reason.empty()) {
            EXPECT_NE(help.out.find("[show]\n  volume [ -id <value> ] show ["), std::string::npos) << help.out;
            EXPECT_EQ(help.out.find("Not available"), std::string::npos) << help.out;
        } else {
            EXPECT_NE(usage, std::string::npos) << help.out;
            EXPECT_NE(refusal, std::string::npos) << help.out;
            EXPECT_LT(usage, refusal) << help.out;
        }
        struct Run {
            std::vector<std::string> words;
            bool broken;
        };
        for (const Run& r : {Run{one, c.singleBroken}, Run{all, !c.singleBroken}}) {
            const bool refused = r.broken && !c.reason.empty();
            SCOPED_TRACE(r.words[1]);
            server_->clearLog();
            std::vector<std::string> words{"-nocache"};
            words.insert(words.end(), r.words.begin(), r.words.end());
            const RunResult result = run(words);
            EXPECT_EQ(result.exitCode, refused ? serverError : listingDone) << result.out << result.err;
            if (refused) {
                EXPECT_NE(result.err.find("The action \"show\" of \"volume\" is not available: " + told + ".\n"),
                          std::string::npos)
                    << result.err;
                EXPECT_TRUE(server_->requestsTo("/api/rest/volume").empty());
            } else {
                EXPECT_EQ(server_->requestsTo(r.words[1] == "-id" ? "/api/rest/volume/1?" : "/api/rest/volume?").size(),
                          1u);
                // A mistake after the word is the command's own.
                words.insert(words.end(), {"-select", "bogus"});
                const RunResult mistaken = run(words);
                EXPECT_EQ(mistaken.exitCode, test::syntaxError) << mistaken.err;
                EXPECT_NE(mistaken.err.find("\"bogus\""), std::string::npos) << mistaken.err;
            }
        }
    }
}

// A volume whose own definition the client leaves out (a required member
// that refers to nothing, an empty "allOf", one of an object and a list, a
// discriminator naming no member) keeps its show in help, told not available
// with the reason; show ends as the server's fault naming the definition
// and why, and create and set name the same cause.
TEST_F(HostileServerTest, AnObjectWhoseDefinitionIsLeftOutSaysWhy) {
    const std::string base = volumeRequestsSchema;
    struct Case {
        const char* value;
        std::string why;
    };
    const Case cases[] = {
        {R"({"type":"object","required":["x"],"properties":{"name":{"type":"string"},"x":{"$ref":"#/definitions/nope"}}})",
         "its member \"x\" refers to \"#/definitions/nope\", which the schema does not define"},
        {R"({"allOf":[]})", "it is an object without properties"},
        {R"({"allOf":[{"type":"object","properties":{"name":{"type":"string"}}},{"type":"array","items":{"type":"string"}}]})",
         "it is made of a part (\"allOf\") that is no object"},
        {R"({"type":"object","discriminator":"kind","properties":{"name":{"type":"string"}}})",
         "it names a \"discriminator\" (\"kind\") it has no property for"},
    };
    const std::string leftOut = "refers to \"#/definitions/volume\", which the client leaves out because ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_NO_FATAL_FAILURE(serveEdited(base, "/definitions/volume", c.value));
        const std::string show =
            "the server's schema describes its reply in a form the client cannot read (the reply " + leftOut + c.why;
        const std::string request =
            "the server's schema describes its request in a form the command line cannot take (the request body " +
            leftOut + c.why;
        const RunResult help = run({"-nocache", "help", "volume"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_NE(help.out.find("[show]\n  Not available: " + show), std::string::npos) << help.out;
        for (const char* action : {"[create]\n  Not available: ", "[set]\n  Not available: "})
            EXPECT_NE(help.out.find(action + request), std::string::npos) << action << "\n" << help.out;
        struct Run {
            std::vector<std::string> words;
            std::string reason;
        };
        const Run runs[] = {{{"volume", "show"}, show},
                            {{"volume", "-id", "1", "show"}, show},
                            {{"volume", "create", "-name", "x"}, request},
                            {{"volume", "-id", "1", "set", "-name", "x"}, request}};
        for (const Run& r : runs) {
            server_->clearLog();
            std::vector<std::string> words{"-nocache"};
            words.insert(words.end(), r.words.begin(), r.words.end());
            const RunResult result = run(words);
            EXPECT_EQ(result.exitCode, serverError) << r.words.back() << result.out << result.err;
            EXPECT_NE(result.err.find("\" of \"volume\" is not available: " + r.reason), std::string::npos)
                << result.err;
            EXPECT_EQ(result.err.find("Syntax error"), std::string::npos) << result.err;
            EXPECT_TRUE(server_->requestsTo("/api/rest/volume").empty()) << r.words.back();
        }
    }
}

// A "$ref" is a JSON pointer in a URI fragment: percent-decoded, then "~1"
// is "/" and "~0" is "~" in a name. The member that refers so is offered
// and sent.
TEST_F(HostileServerTest, AReferenceIsReadAsAJsonPointerInAFragment) {
    struct Case {
        const char* name;       // of the definition
        const char* reference;  // as the member writes it
    };
    const Case cases[] = {{"a/b", "#/definitions/a~1b"},
                          {"c~d", "#/definitions/c~0d"},
                          {"e%f", "#/definitions/e%25f"},
                          {"g/~h", "#/definitions/g%2F%7E0h"},
                          {"plain", "#/definitions/plain"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        rapidjson::Document schema;
        schema.Parse(volumeRequestsSchema);
        ASSERT_FALSE(schema.HasParseError());
        auto& allocator = schema.GetAllocator();
        rapidjson::Value deep(rapidjson::kObjectType);
        deep.AddMember("type", "string", allocator);
        rapidjson::Value properties(rapidjson::kObjectType);
        properties.AddMember("deep", deep, allocator);
        rapidjson::Value target(rapidjson::kObjectType);
        target.AddMember("type", "object", allocator);
        target.AddMember("properties", properties, allocator);
        schema["definitions"].AddMember(rapidjson::Value(c.name, allocator), target, allocator);
        rapidjson::Value link(rapidjson::kObjectType);
        link.AddMember("$ref", rapidjson::Value(c.reference, allocator), allocator);
        schema["definitions"]["volume"]["properties"].AddMember("m", link, allocator);
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        schema.Accept(writer);
        ASSERT_TRUE(control(test::schemaControl(text.GetString())));

        const RunResult help = run({"-nocache", "help", "volume", "create"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_NE(help.out.find("-deep"), std::string::npos) << help.out;
        server_->clearLog();
        const RunResult made = run({"-nocache", "volume", "create", "-name", "x", "-m", "-deep", "y"});
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        const std::vector<ServerRequest> sent = server_->requestsTo("/api/rest/volume");
        ASSERT_EQ(sent.size(), 1u) << made.err;
        EXPECT_EQ(sent[0].body, R"({"name":"x","m":{"deep":"y"}})");
    }
}

// Records of a definition with a discriminator that do not say their kind
// are printed as records of the definition itself, in every form.
TEST_F(HostileServerTest, RecordsWithoutTheirKindArePrintedAsTheBaseDefinition) {
    ASSERT_NO_FATAL_FAILURE(
        serveEdited(volumeRequestsSchema, "/definitions/volume",
                    R"({"type":"object","discriminator":"kind","properties":{"kind":{"type":"string"},
                    "name":{"type":"string"},"size":{"type":"integer"}}})"));
    ASSERT_TRUE(control(
        overrideControl("/api/rest/volume", 200, R"([{"name":"first","size":7},{"name":"second","kind":null}])", 0)));
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"volume", "show"}, {"first", "7", "second"}},
        {{"volume", "show", "-output", "nvp"}, {"name = first", "size = 7", "name = second"}},
        {{"volume", "show", "-output", "json"}, {"\"first\"", "\"second\""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"-nocache"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, listingDone) << c.words.back() << result.err;
        for (const std::string& shown : c.shown)
            EXPECT_NE(result.out.find(shown), std::string::npos) << shown << "\n" << result.out;
        EXPECT_EQ(result.err, "") << c.words.back();
    }
}

// Definitions w0 ... w<levels>, each of the first ones with two members
// referring to the next, below the volume's member "tree": 2^levels paths
// lead through levels + 1 definitions of a few hundred bytes each. A run
// costs what the schema holds, not the paths through it: its memory is that
// of a shallow one give or take a bound. The listing and help work; the
// actions whose command line would offer the shared definitions again and
// again past its bound are not offered, and running one ends as the
// server's fault (exit 4) naming the member and the bound.
TEST_F(HostileServerTest, DefinitionsSharedLevelUponLevelCostWhatTheSchemaHolds) {
    RunOptions options;
    options.measureMemory = true;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.environment.emplace_back("ASAN_OPTIONS",
                                     std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=4");
    // The refused grammars are built up to their bound; kept whole, the
    // doubling would take gigabytes from some twenty levels on.
    const long boundKb = 64 * 1024;
    const std::string refusal =
        "the member \"tree\" of the request body offers the definitions its members share "
        "again and again, in more than 10000 options";
    long shallowKb = 0;
    for (const int levels : {10, 16, 40}) {
        SCOPED_TRACE(levels);
        // Changed from the server's own schema, not the one served before.
        ASSERT_TRUE(control(R"({"schema_body": null})"));
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema([levels](rapidjson::Document& schema) {
            rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
            rapidjson::Value& definitions = schema["definitions"];
            for (int level = 0; level <= levels; ++level) {
                const std::string next = "{\"$ref\":\"#/definitions/w" + std::to_string(level + 1) + "\"}";
                const std::string text =
                    level == levels ? std::string(R"({"type":"object","properties":{"leaf":{"type":"string"}}})")
                                    : R"({"type":"object","properties":{"a":)" + next + ",\"b\":" + next + "}}";
                rapidjson::Document definition;
                definition.Parse(text.c_str());
                definitions.AddMember(rapidjson::Value(("w" + std::to_string(level)).c_str(), allocator),
                                      rapidjson::Value(definition, allocator), allocator);
            }
            rapidjson::Value tree(rapidjson::kObjectType);
            tree.AddMember("$ref", "#/definitions/w0", allocator);
            definitions["volume"]["properties"].AddMember("tree", tree, allocator);
        }));
        const RunResult listed = run({"-nocache", "volume", "show"}, options);
        ASSERT_EQ(listed.exitCode, listingDone) << listed.err;
        EXPECT_NE(listed.out.find("vol01"), std::string::npos) << listed.out;
        const RunResult help = run({"-nocache", "help", "volume"}, options);
        ASSERT_EQ(help.exitCode, 0) << help.err;
        // The start of it in messages: a tree of options may be long.
        const std::string helpStart = help.out.substr(0, 4000);
        EXPECT_NE(help.out.find("[show]"), std::string::npos) << helpStart;
        const RunResult created = run({"-nocache", "volume", "create", "-name", "q"}, options);
        if (levels == 10) {
            EXPECT_EQ(created.exitCode, 0) << created.err;
            EXPECT_NE(created.out.find("Created"), std::string::npos) << created.out;
            EXPECT_NE(help.out.find("-tree [ -a [ -a [ -a"), std::string::npos) << helpStart;
        } else {
            EXPECT_EQ(created.exitCode, serverError) << created.out << created.err;
            EXPECT_NE(created.err.find("The action \"create\" of \"volume\" is not available: "), std::string::npos)
                << created.err;
            EXPECT_NE(created.err.find(refusal), std::string::npos) << created.err;
            for (const char* action : {"[create]\n  Not available: ", "[set]\n  Not available: "})
                EXPECT_NE(help.out.find(action), std::string::npos) << action << "\n" << helpStart;
            EXPECT_NE(help.out.find(refusal), std::string::npos) << helpStart;
        }
        long peakKb = 0;
        for (const RunResult* result : {&listed, &help, &created}) peakKb = std::max(peakKb, result->peakMemoryKb);
        ASSERT_GT(peakKb, 0);
        if (levels == 10) {
            shallowKb = peakKb;
            continue;
        }
        ASSERT_LT(peakKb - shallowKb, boundKb)
            << peakKb << " kB for " << levels << " levels, " << shallowKb << " kB for 10";
    }
}

// A schema that starts with a UTF-8 byte order mark is read after it, as the
// server sends it and from the cache (with the cache's index and without).
TEST_F(HostileServerTest, ASchemaAfterAByteOrderMarkIsRead) {
    ASSERT_EQ(run({"volume", "show"}).exitCode, listingDone);
    const std::string schema = "\xEF\xBB\xBF" + test::readFile(cacheFile());
    ASSERT_TRUE(test::removeTreeUnder(home_, cacheFolder()));
    ASSERT_TRUE(control(test::schemaControl(schema)));
    ASSERT_TRUE(control(R"({"schema_last_modified": "Wed, 01 Jan 2031 00:00:00 GMT"})"));
    const struct {
        const char* name;
        bool dropIndex;     // the cache's index of the body is removed first
        bool fromTheCache;  // the server answers "not modified"
    } runs[] = {{"downloaded", false, false}, {"cached", false, true}, {"cached without its index", true, true}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        if (r.dropIndex) {
            ASSERT_EQ(::remove((cacheFile() + ".index").c_str()), 0);
        }
        server_->clearLog();
        const RunResult listed = run({"volume", "show"});
        EXPECT_EQ(listed.exitCode, listingDone) << listed.err;
        EXPECT_NE(listed.out.find("vol01"), std::string::npos) << listed.out;
        EXPECT_EQ(test::readFile(cacheFile()), schema);
        const std::vector<ServerRequest> fetched = server_->requestsTo("/api/rest/openapi.json");
        ASSERT_EQ(fetched.size(), 1u);
        EXPECT_EQ(fetched[0].has("if-modified-since"), r.fromTheCache);
        const RunResult help = run({"help", "volume"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_NE(help.out.find("[show]"), std::string::npos) << help.out;
        EXPECT_EQ(help.out.find("Failed to obtain help topics"), std::string::npos) << help.out;
    }
}

// A schema whose definitions chain `levels` deep through "$ref" below the
// listing of "volume", as the server's JSON control request.
std::string chainedSchemaControl(int levels) {
    std::string definitions;
    for (int i = 0; i < levels; ++i) {
        const std::string next = std::to_string(i + 1);
        definitions += (i == 0 ? "" : ",") + std::string("\"d") + std::to_string(i) + "\":" +
                       (i + 1 == levels ? std::string(R"({"properties":{"leaf":{"type":"string"}}})")
                                        : R"({"properties":{"p":{"$ref":"#/definitions/d)" + next + R"("}}})");
    }
    const std::string schema =
        R"({"swagger":"2.0","info":{"title":"chain","version":"3.6.0"},"basePath":"/api/rest",)"
        R"("consumes":["application/json"],"produces":["application/json"],"paths":{"/volume":{"get":{)"
        R"("responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/d0"}}}}}}},)"
        R"("definitions":{)" +
        definitions + "}}";
    std::string escaped;
    for (const char c : schema) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"schema_body\": \"" + escaped + "\"}";
}

TEST_F(HostileServerTest, ASchemaTooDeepToBuildIsAnErrorAndIsNotCached) {
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        bool inOutput;  // the message is in the output (help's note), not in the error stream
    };
    const Case cases[] = {
        {{"volume", "show"}, serverError, false},
        {{"help", "volume"}, 0, true},
    };
    int stamp = 0;
    for (const Case& c : cases) {
        const std::string line = c.words[0] + " " + c.words[1];
        // The same schema within the limit builds, and is cached.
        ASSERT_TRUE(control(chainedSchemaControl(400)));
        ASSERT_TRUE(
            control("{\"schema_last_modified\": \"Wed, 01 Jan 2031 00:00:0" + std::to_string(stamp++) + " GMT\"}"));
        RunResult result = run({"volume", "show"});
        EXPECT_EQ(result.exitCode, listingDone) << line << result.err;
        EXPECT_TRUE(test::exists(cacheFile())) << line;

        // Deeper, it is an error naming the limit, and the cached copy goes:
        // the next run downloads the schema whole instead of failing on it.
        ASSERT_TRUE(control(chainedSchemaControl(1500)));
        ASSERT_TRUE(
            control("{\"schema_last_modified\": \"Wed, 01 Jan 2031 00:00:0" + std::to_string(stamp++) + " GMT\"}"));
        for (int attempt = 0; attempt < 2; ++attempt) {
            server_->clearLog();
            result = run(c.words);
            EXPECT_EQ(result.exitCode, c.exitCode) << line << result.err;
            EXPECT_NE((c.inOutput ? result.out : result.err).find("more than 1000 levels deep"), std::string::npos)
                << line << result.out << result.err;
            EXPECT_FALSE(test::exists(cacheFile())) << line;
            const std::vector<ServerRequest> fetched = server_->requestsTo("/api/rest/openapi.json");
            ASSERT_EQ(fetched.size(), 1u) << line;
            // The first run asks about the copy of the good schema; the second has none.
            EXPECT_EQ(fetched[0].has("if-modified-since"), attempt == 0) << line << attempt;
        }
    }
    EXPECT_NE(trace().find("Dropping the cached schema of"), std::string::npos);
}

// A volume whose member "c" opens a chain of `length` definitions "cN", each
// with a text "-nN" and a member "next" naming the one after it, the last
// naming the first again, or the volume when `backToVolume` (in place of a
// chain served before).
void chainUnderVolume(rapidjson::Document& schema, int length, bool backToVolume = false) {
    rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
    rapidjson::Value& definitions = schema["definitions"];
    definitions["volume"]["properties"].RemoveMember("c");
    for (auto member = definitions.MemberBegin(); member != definitions.MemberEnd();) {
        const std::string name = member->name.GetString();
        if (name.size() > 1 && name[0] == 'c' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            member = definitions.RemoveMember(member);
        } else {
            ++member;
        }
    }
    const auto link = [&allocator](const std::string& name) {
        rapidjson::Value ref(rapidjson::kObjectType);
        ref.AddMember("$ref", rapidjson::Value(("#/definitions/" + name).c_str(), allocator), allocator);
        return ref;
    };
    definitions["volume"]["properties"].AddMember("c", link("c0"), allocator);
    for (int i = 0; i < length; ++i) {
        rapidjson::Value properties(rapidjson::kObjectType);
        rapidjson::Value text(rapidjson::kObjectType);
        text.AddMember("type", "string", allocator);
        properties.AddMember(rapidjson::Value(("n" + std::to_string(i)).c_str(), allocator), text, allocator);
        const bool last = i + 1 == length;
        properties.AddMember("next", link(last && backToVolume ? "volume" : "c" + std::to_string((i + 1) % length)),
                             allocator);
        rapidjson::Value definition(rapidjson::kObjectType);
        definition.AddMember("type", "object", allocator);
        definition.AddMember("properties", properties, allocator);
        definitions.AddMember(rapidjson::Value(("c" + std::to_string(i)).c_str(), allocator), definition, allocator);
    }
}

// The depth bound counts definitions: chains of 500 and 600 closing into
// their first definition run every command, and help offers what runs,
// options of the deepest definitions included; a chain past the bound,
// closing into its first definition or into the volume, is refused by every
// command and by help with the same reason, naming the definition past it.
TEST_F(HostileServerTest, HelpAndCommandsAgreeOnChainsOfDefinitions) {
    struct Chain {
        int length;
        bool backToVolume;
    };
    for (const Chain chain : {Chain{500, false}, Chain{600, false}}) {
        SCOPED_TRACE(std::to_string(chain.length) + (chain.backToVolume ? " back to the volume" : " back to c0"));
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema(
            [chain](rapidjson::Document& schema) { chainUnderVolume(schema, chain.length, chain.backToVolume); }));
        const RunResult help = run({"-nocache", "help", "volume"});
        ASSERT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(help.out.find("Not available"), std::string::npos) << help.out.substr(0, 2000);
        const std::string deepest = "-n" + std::to_string(chain.length - 1) + " <value>";
        for (const std::string offered : {"[create]", "[set]", "[show]", "-n0 <value>", deepest.c_str()})
            EXPECT_NE(help.out.find(offered), std::string::npos) << offered;
        struct Case {
            std::vector<std::string> words;
            std::string request;  // method and path of the command's request
            std::string body;
        };
        const Case cases[] = {
            {{"volume", "show"}, "GET /api/rest/volume", ""},
            {{"volume", "create", "-name", "q", "-c", "-n0", "a", "-next", "-n1", "b"},
             "POST /api/rest/volume",
             R"({"name":"q","c":{"n0":"a","next":{"n1":"b"}}})"},
            {{"volume", "-id", "1", "set", "-c", "-n0", "x"}, "PATCH /api/rest/volume/1", R"({"c":{"n0":"x"}})"},
        };
        for (const Case& c : cases) {
            server_->clearLog();
            std::vector<std::string> words{"-nocache"};
            words.insert(words.end(), c.words.begin(), c.words.end());
            const RunResult result = run(words);
            EXPECT_EQ(result.exitCode, 0) << c.request << result.err;
            std::vector<ServerRequest> sent;
            for (const ServerRequest& request : server_->requests()) {
                if (request.path.rfind("/api/rest/volume", 0) == 0) sent.push_back(request);
            }
            ASSERT_EQ(sent.size(), 1u) << c.request;
            EXPECT_EQ(sent[0].method + " " + sent[0].path.substr(0, sent[0].path.find('?')), c.request);
            if (!c.body.empty()) {
                EXPECT_EQ(sent[0].body, c.body) << c.request;
            }
        }
        const RunResult documents = run({"-nocache", "-gendocs"});
        EXPECT_EQ(documents.exitCode, 0) << documents.err;
    }

    for (const bool backToVolume : {false, true}) {
        SCOPED_TRACE(backToVolume ? "back to the volume" : "back to c0");
        ASSERT_NO_FATAL_FAILURE(serveChangedSchema(
            [backToVolume](rapidjson::Document& schema) { chainUnderVolume(schema, 1200, backToVolume); }));
        const std::string reason =
            "The schema's definitions refer to one another more than 1000 levels deep (at \"#/definitions/c1000\"). "
            "The schema cannot be used.";
        const RunResult refusedHelp = run({"-nocache", "help", "volume"});
        EXPECT_EQ(refusedHelp.exitCode, 0) << refusedHelp.err;
        EXPECT_NE(refusedHelp.out.find(reason), std::string::npos) << refusedHelp.out.substr(0, 2000);
        EXPECT_EQ(refusedHelp.out.find("[create]"), std::string::npos) << refusedHelp.out.substr(0, 2000);
        const std::vector<std::string> refused[] = {{"volume", "show"},
                                                    {"volume", "create", "-name", "q"},
                                                    {"volume", "-id", "1", "set", "-name", "q"},
                                                    {"-gendocs"}};
        for (const std::vector<std::string>& words : refused) {
            server_->clearLog();
            std::vector<std::string> line{"-nocache"};
            line.insert(line.end(), words.begin(), words.end());
            const RunResult result = run(line);
            EXPECT_EQ(result.exitCode, serverError) << words.back();
            EXPECT_EQ(result.err, reason + "\n") << words.back();
            for (const ServerRequest& request : server_->requests())
                EXPECT_NE(request.path.rfind("/api/rest/volume", 0), 0u) << words.back() << ": " << request.path;
        }
    }
}

// As "halvcmd ... | head -1": reads standard output up to its first line
// feed and closes the pipe; the exit status (-1 when it did not end normally).
int runUntilFirstLine(const std::string& home, const std::vector<std::string>& args, std::string& firstLine) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::dup2(out[1], 1);
        ::close(out[1]);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
        test::execHalvcmd(home, args);
    }
    ::close(out[1]);
    char c = 0;
    while (firstLine.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) firstLine += c;
    ::close(out[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(HostileServerTest, AListingReachesAReaderPageByPage) {
    // Nine pages, each a while in coming.
    ASSERT_TRUE(control(R"({"populate": 4000, "delay_ms": 150})"));
    const int pages = 9;
    for (const char* format : {"table", "nvp", "json"}) {
        server_->clearLog();
        std::string firstLine;
        const int status =
            runUntilFirstLine(home_, arguments({"volume", "show", "-all", "-output", format}), firstLine);
        // The reader's first line came from the first page, before the
        // listing ended; the run then ended quietly at the closed pipe.
        EXPECT_FALSE(firstLine.empty()) << format;
        EXPECT_EQ(status, 141) << format;
        const std::size_t asked = server_->requestsTo("/api/rest/volume").size();
        EXPECT_GE(asked, 1u) << format;
        EXPECT_LT(asked, static_cast<std::size_t>(pages)) << format;
    }
    // CSV holds a thousand lines at the most and then writes them out under
    // its header: a long listing reaches the reader before it ends too, and
    // is never held whole.
    server_->clearLog();
    std::string firstLine;
    EXPECT_EQ(runUntilFirstLine(home_, arguments({"volume", "show", "-all", "-output", "csv"}), firstLine), 141);
    EXPECT_FALSE(firstLine.empty());
    EXPECT_LT(server_->requestsTo("/api/rest/volume").size(), static_cast<std::size_t>(pages));
}

// The trace of a long listing keeps the first part of each page's reply and
// counts the rest, counted in bytes: pages of half a megabyte leave some
// 70 KB each in the trace, not the whole listing.
TEST_F(HostileServerTest, ALongListingLeavesATraceOfBoundedPages) {
    // The last page is one record short; the server never tells the total,
    // so the listing asks on from there and ends on the 416 beyond it.
    const long records = 4 * 500 - 1;
    ASSERT_TRUE(control("{\"long_listing\": {\"records\": " + std::to_string(records) + ", \"record_bytes\": 1000}}"));
    server_->clearLog();
    const RunResult result = run({"volume", "show", "-all", "-output", "csv"});
    ASSERT_EQ(result.exitCode, listingDone) << result.err;
    ASSERT_GT(result.out.size(), static_cast<std::size_t>(records * 1000));
    ASSERT_EQ(server_->requestsTo("/api/rest/volume").size(), 5u);
    const std::size_t pages = 4;  // of records; the 416 holds none
    const std::string text = trace();
    // Each page: its first 64 KiB, its headers and one line for the rest;
    // and the run's other lines, a few KiB.
    EXPECT_LT(text.size(), pages * (64 * 1024 + 8 * 1024) + 64 * 1024) << text.size();
    std::size_t counted = 0;
    for (std::size_t at = text.find("more bytes, not traced"); at != std::string::npos;
         at = text.find("more bytes, not traced", at + 1))
        ++counted;
    EXPECT_EQ(counted, pages);
}

TEST_F(HostileServerTest, ALongListingIsWrittenInFlatMemory) {
    // Records of about 1,000 bytes: each page of 500 is about half a
    // megabyte, and a listing kept whole grows by more than that a page. The
    // server never says how many there are; the last page is one record short.
    const long recordBytes = 1000;
    const long pageKb = 500 * recordBytes / 1024;
    const long shortPages = 2;
    const long longPages = 10 * shortPages;
    RunOptions options;
    options.measureMemory = true;
    // Under the address sanitizer freed memory is held back for a while
    // before it is used again; held back for long, it would grow with every
    // page however little the program keeps.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.environment.emplace_back("ASAN_OPTIONS",
                                     std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=4");
    const std::vector<std::vector<std::string>> formats{{"csv"}, {"csv", "-table"}, {"table"}};
    for (const std::vector<std::string>& format : formats) {
        long peakKb[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const long records = (i == 0 ? shortPages : longPages) * 500 - 1;
            ASSERT_TRUE(control("{\"long_listing\": {\"records\": " + std::to_string(records) +
                                ", \"record_bytes\": " + std::to_string(recordBytes) + "}}"));
            std::vector<std::string> words{"volume", "show", "-all", "-output"};
            words.insert(words.end(), format.begin(), format.end());
            const RunResult result = run(words, options);
            ASSERT_EQ(result.exitCode, listingDone) << format[0] << result.err;
            // Every record came out.
            std::size_t listed = 0;
            for (std::size_t at = result.out.find("long0"); at != std::string::npos;
                 at = result.out.find("long0", at + 1))
                ++listed;
            EXPECT_EQ(listed, static_cast<std::size_t>(records)) << format[0];
            peakKb[i] = result.peakMemoryKb;
            ASSERT_GT(peakKb[i], 0) << format[0];
        }
        // Ten times the listing, not ten times the memory: the long run
        // holds less than a few pages more than the short one (kept whole,
        // its 18 pages more would take some 15 MB more). The peak of one run
        // varies by up to some 2.5 MB from run to run on a busy machine (the
        // sanitizer's shadow and quarantine), so the bound stands well
        // between that and a listing kept whole.
        EXPECT_LT(peakKb[1] - peakKb[0], 10 * pageKb)
            << format[0] << (format.size() > 1 ? " " + format[1] : "") << ": " << peakKb[0] << " kB for " << shortPages
            << " pages, " << peakKb[1] << " kB for " << longPages;
    }
}

TEST_F(HostileServerTest, LinksAndOpenFoldersInTheSettingsAreNotUsed) {
    ASSERT_EQ(run({"volume", "show"}).exitCode, listingDone);
    const std::string victim = home_ + "/victim.txt";
    test::writeFile(victim, "precious");

    // A link under the temporary configuration name and one in place of the
    // cache entry: the files they point to stay as they were.
    ASSERT_EQ(::symlink(victim.c_str(), (settings_ + "/config.json.tmp").c_str()), 0);
    ASSERT_EQ(::remove(cacheFile().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), cacheFile().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (cacheFolder() + "/config.json.tmp").c_str()), 0);
    RunResult result = test::runHalvcmd(home_, {"-d", "elsewhere", "-default"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(test::readFile(settings_ + "/config.json").find("elsewhere"), std::string::npos);
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_EQ(test::readFile(victim), "precious");
    struct stat info {};
    ASSERT_EQ(::lstat(cacheFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(test::readFile(cacheFile()).find("swagger"), std::string::npos);

    // A settings folder that others can write is not used, and the user is told.
    ASSERT_EQ(::chmod(settings_.c_str(), 0777), 0);
    const std::string before = trace();
    result = run({"-version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("is not used: it can be written by group or others (mode 0777)"), std::string::npos)
        << result.err;
    EXPECT_EQ(trace(), before);
    // Redirected error output is UTF-8 from its first byte.
    const std::string errBytes = test::readFile(home_ + "/stderr.bin");
    EXPECT_NE(errBytes.rfind("\xEF\xBB\xBF", 0), 0u) << errBytes;
    EXPECT_NE(errBytes.find("is not used: it can be written by group or others (mode 0777)"), std::string::npos)
        << errBytes;
    // Without a trace file the error is still shown whole.
    ASSERT_TRUE(control("{\"schema_status\": 418}"));
    result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, serverError);
    EXPECT_EQ(result.err.find("See trace file"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Request has failed on remote server.\nCause: the server answered with HTTP status 418."),
              std::string::npos)
        << result.err;
    ASSERT_TRUE(control("{\"schema_status\": 0}"));
    ASSERT_EQ(::chmod(settings_.c_str(), 0700), 0);

    // -clear_cache on a cache folder that is a link removes the link only.
    const std::string elsewhere = home_ + "/elsewhere";
    ASSERT_TRUE(test::removeTreeUnder(home_, cacheFolder()));
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    test::writeFile(elsewhere + "/keep.txt", "keep");
    ASSERT_EQ(::symlink(elsewhere.c_str(), cacheFolder().c_str()), 0);
    result = test::runHalvcmd(home_, {"-clear_cache"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Removed the symbolic link"), std::string::npos) << result.out;
    EXPECT_FALSE(test::exists(cacheFolder()));
    EXPECT_EQ(test::readFile(elsewhere + "/keep.txt"), "keep");
}

TEST_F(HostileServerTest, TheBannerIsPartOfTheOutputStream) {
    // Plain UTF-8 without a byte order mark, also with -header before it;
    // text after a NUL is kept, the NUL shown escaped as the server's other
    // controls.
    ASSERT_TRUE(control("{\"banner_text\": \"before\\u0000after\\nsecond line\"}"));
    RunResult result = run({"-header", "-session"});
    EXPECT_EQ(result.exitCode, sessionEnded) << result.err;
    const std::string bytes = result.out;
    EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("before\\u0000after\nsecond line\n"), std::string::npos) << bytes;

    // On a terminal its control characters do not reach the terminal: they
    // are shown escaped, as redirected.
    ASSERT_TRUE(control("{\"banner_text\": \"\\u001b[2J\\u001b]0;owned\\u0007clear\\u009b31m\"}"));
    int master = -1;
    winsize size{24, 80, 0, 0};
    const std::vector<std::string> args = arguments({"-no_color", "-session"});
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) test::execHalvcmd(home_, args);
    // The session reads this at its first prompt.
    ASSERT_EQ(::write(master, "exit\r", 5), 5);
    std::string seen;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The banner is what comes before the first prompt; the line editor's
    // own cursor moves follow it.
    const std::string::size_type prompt = seen.find("cli> ");
    ASSERT_NE(prompt, std::string::npos) << seen;
    const std::string banner = seen.substr(0, prompt);
    EXPECT_NE(banner.find("\\u001B[2J\\u001B]0;owned\\u0007clear\\u009B31m"), std::string::npos) << banner;
    EXPECT_EQ(banner.find('\x1b'), std::string::npos) << banner;
    EXPECT_EQ(banner.find('\x07'), std::string::npos) << banner;
    EXPECT_EQ(banner.find("\xC2\x9B"), std::string::npos) << banner;
}

// A run killed while it waits leaves its trace under its process id; the
// next run that ends takes it into the rotation, below its own trace, and
// leaves the trace of a run still going where it is.
TEST_F(HostileServerTest, TheTraceOfAKilledRunJoinsTheRotation) {
    ASSERT_TRUE(control(R"({"hang": ["/api/rest/volume"]})"));
    const std::vector<std::string> args = arguments({"volume", "show"});
    pid_t runs[2] = {-1, -1};  // the one to be killed, the one still waiting
    for (pid_t& run : runs) {
        run = ::fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            const int quiet = ::open("/dev/null", O_RDWR);
            ::dup2(quiet, 0);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            test::execHalvcmd(home_, args);
        }
    }
    // Both wait for their listings once the server has both requests.
    for (int attempt = 0; attempt < 600 && server_->requestsTo("/api/rest/volume").size() < 2; ++attempt)
        ::usleep(100000);
    const bool waiting = server_->requestsTo("/api/rest/volume").size() == 2;
    ::kill(runs[0], SIGKILL);
    ::waitpid(runs[0], nullptr, 0);
    const std::string killed = settings_ + "/" + std::to_string(runs[0]) + "_halvcmd.log";
    const std::string live = settings_ + "/" + std::to_string(runs[1]) + "_halvcmd.log";
    const bool leftBehind = test::exists(killed);

    EXPECT_EQ(run({"-version"}).exitCode, 0);
    const bool liveKept = test::exists(live);
    ::kill(runs[1], SIGKILL);
    ::waitpid(runs[1], nullptr, 0);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(leftBehind);
    EXPECT_FALSE(test::exists(killed));
    EXPECT_TRUE(liveKept);
    const std::string killedLine = "PID: " + std::to_string(runs[0]) + ".";
    EXPECT_EQ(trace().find(killedLine), std::string::npos);
    EXPECT_NE(test::readFile(settings_ + "/halvcmd.log.1").find(killedLine), std::string::npos);
}

TEST_F(HostileServerTest, SilentAndStalledServersEndAsConnectionFailures) {
    RunOptions shortLimits;
    shortLimits.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "2"}};
    shortLimits.timeoutSeconds = 90;
    const std::string folder = home_ + "/downloads";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string control;
        std::vector<std::string> words;
        int exitCode;
    };
    const Case cases[] = {
        {"never answers", "{\"hang\": [\"/api/rest/openapi.json\"]}", {"volume", "show"}, 5},
        {"stops in the reply", "{\"stall\": [\"/api/rest/openapi.json\"]}", {"volume", "show"}, 5},
        // Over the connection the schema's request made.
        {"stops in a listing", "{\"stall\": [\"/api/rest/volume\"]}", {"volume", "show"}, 5},
        {"stops in a download",
         "{\"stall\": [\"/api/rest/file/a.txt/download\"]}",
         {"file", "-d", folder, "-name", "a.txt", "download"},
         5},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(control("{\"hang\": [], \"stall\": []}"));
        ASSERT_TRUE(control(c.control));
        RunResult result = run(c.words, shortLimits);
        EXPECT_FALSE(result.timedOut) << c.name;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
        // a plain HTTP transfer that broke off: neither "secure" nor an internal error
        EXPECT_NE(
            result.err.find("The transfer with the storage server failed.\nCause: the server did not answer in time."),
            std::string::npos)
            << c.name << ": " << result.err;
        EXPECT_EQ(result.err.find("secure"), std::string::npos) << c.name << ": " << result.err;
        EXPECT_NE(trace().find("Request failed with 28"), std::string::npos) << c.name;
        EXPECT_LT(result.seconds, 30) << c.name;
    }

    // A logout that never gets an answer ends the run all the same.
    ASSERT_TRUE(control("{\"hang\": [\"/api/rest/logout\"], \"stall\": []}"));
    server_->clearLog();
    RunResult result = run({"volume", "show"}, shortLimits);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(trace().find("Failed to logout with"), std::string::npos);
    EXPECT_EQ(server_->requestsTo("/api/rest/logout").size(), 1u);
}

// A reply that breaks off or is no HTTP is a client error (exit 5) that
// names its cause, never an internal error.
TEST_F(HostileServerTest, BrokenRepliesNameTheirCause) {
    struct Case {
        const char* name;
        std::string control;
        const char* cause;
    } const cases[] = {
        {"a body cut off", "{\"cut\": [\"/api/rest/volume\"]}",
         "Cause: the server closed the connection in the middle of the reply."},
        {"a header with an embedded newline",
         "{\"override\": {\"/api/rest/volume\": {\"status\": 200, \"body\": \"[]\", "
         "\"headers\": [[\"X-Note\", \"one\\ntwo\"]]}}}",
         "Cause: the server's reply is not valid HTTP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control("{\"cut\": [], \"override\": {}}"));
        ASSERT_TRUE(control(c.control));
        RunResult result = run({"volume", "show"});
        EXPECT_EQ(result.exitCode, 5) << result.err;
        EXPECT_NE(result.err.find(std::string("The transfer with the storage server failed.\n") + c.cause),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("Internal error"), std::string::npos) << result.err;
    }
}

// A download that cannot be written (the disk full, here a file size limit)
// is a client error naming the cause, and leaves no file behind.
TEST_F(HostileServerTest, ADownloadThatCannotBeWrittenNamesTheCause) {
    const std::string folder = home_ + "/downloads";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::vector<std::string> words{"file", "-d", folder, "-name", "a.txt", "download"};
    // the schema cached first, so that the limited run writes only the download
    ASSERT_EQ(run({"volume", "show"}).exitCode, listingDone);
    RunOptions limited;
    limited.fileSizeLimit = 1000;
    RunResult result = run(words, limited);
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_NE(result.err.find("\nCause: the file is larger than this system allows."), std::string::npos) << result.err;
    EXPECT_TRUE(test::filesIn(folder).empty());
    // without the limit the same download is written
    RunResult written = run(words);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(test::filesIn(folder), std::set<std::string>{"a.txt"});
}

TEST_F(HostileServerTest, ASlowServerThatKeepsSendingIsNotCut) {
    RunOptions shortLimits;
    shortLimits.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "2"}};
    shortLimits.timeoutSeconds = 90;
    // Each answer waits a little less than the stall limit.
    ASSERT_TRUE(control("{\"delay_ms\": 1500}"));
    RunResult result = run({"volume", "show"}, shortLimits);
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
}

TEST_F(HostileServerTest, AClosedStandardOutputIsAWriteError) {
    RunOptions closed;
    closed.noStdout = true;
    closed.timeoutSeconds = 60;
    RunResult result = test::runHalvcmdWith(home_, {"-version"}, closed);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string text = trace();
    EXPECT_NE(text.find("Starting halvcmd"), std::string::npos);
    // Nothing but trace lines in the trace file.
    EXPECT_EQ(text.find("Version:"), std::string::npos);
    EXPECT_EQ(text.find("\xFF\xFE"), std::string::npos);
}

TEST_F(HostileServerTest, AnEndlessSchemaIsRefusedAndNotCached) {
    ASSERT_TRUE(control("{\"endless\": [\"/api/rest/openapi.json\"]}"));
    RunOptions options;
    options.timeoutSeconds = 300;
    RunResult result = run({"volume", "show"}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_NE(result.err.find("larger than 256 MiB"), std::string::npos) << result.err;
    EXPECT_FALSE(test::exists(cacheFile()));
    // No partial file stays in the cache folder.
    for (const std::string& name : filesIn(cacheFolder())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(HostileServerTest, ArgumentsAreUtf8AndTheDestinationAHost) {
    // Text that is not UTF-8 is a syntax error and never saved.
    RunResult result = test::runHalvcmd(home_, {"help", "\xff"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    result = test::runHalvcmd(home_, {"-d", "\xff", "-default"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("Argument 2 is not valid UTF-8 text."), std::string::npos) << result.err;
    EXPECT_FALSE(test::exists(settings_ + "/config.json"));

    // A saved one that is not UTF-8 is reported and ignored; runs go on.
    test::writeFile(settings_ + "/config.json", "{\"default\": {\"address\": \"\xff\"}}");
    result = test::runHalvcmd(home_, {"-version"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("is not valid UTF-8 text and is ignored"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Version:"), std::string::npos) << result.out;

    // A trailing slash does not take the port away.
    std::vector<std::string> args{
        "-d",  "http://127.0.0.1/", "-port", std::to_string(server_->port()), "-u", "admin", "-p", password_, "volume",
        "show"};
    result = test::runHalvcmd(home_, args);
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_EQ(server_->requestsTo("/api/rest/openapi.json").size(), 1u);
    // A path is refused before anything is sent.
    args[1] = "http://127.0.0.1/api";
    server_->clearLog();
    result = test::runHalvcmd(home_, args);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("cannot be used"), std::string::npos) << result.err;
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace cli
