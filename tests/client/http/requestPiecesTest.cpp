// The pieces of the request object that need no server: base URLs, the
// cookie parser, the response header callback, the trace masks, progress
// lines and libcurl's error text.
#include <gtest/gtest.h>

#include <string>

#include "client/http/httpTestSupport.h"
#include "httpRequestBody.h"
#include "httpRequestImpl.h"

namespace cli {
namespace {

class RequestPieces : public test::HttpFixture {
protected:
    // The request is made on first use, so tests that call only static functions need none, and
    // later calls within a test reach the same object with its cookies and token.
    HttpRequest::Impl& impl() {
        if (!request_) makeRequest({"-d", "192.0.2.10", "-u", "admin", "-p", "pw"});
        return request_->impl();
    }
    // Passes a pointer and a length, as libcurl does for a header line. The line end belongs to
    // the line, so callers write it out.
    void header(const std::string& line) { impl().onHeaderLine(line.data(), line.size()); }
};

TEST_F(RequestPieces, BaseUrlFromAddressAndPort) {
    EXPECT_EQ(HttpRequest::Impl::makeBaseUrl("192.0.2.10", 443), "192.0.2.10:443");
    // An address with colons is put in brackets, since otherwise its last group could not be told
    // from the port: "::1" with 8443 becomes "[::1]:8443".
    EXPECT_EQ(HttpRequest::Impl::makeBaseUrl("::1", 8443), "[::1]:8443");
    EXPECT_EQ(HttpRequest::Impl::makeBaseUrl("fe80::1:2", 1), "[fe80::1:2]:1");
    EXPECT_EQ(HttpRequest::Impl::makeBaseUrl("storage.example", 8080), "storage.example:8080");
    // No port was given to the fixture's request, so this is the default, 443.
    EXPECT_EQ(impl().baseUrl(), "192.0.2.10:443");
}

TEST_F(RequestPieces, ProtocolFollowsThePort) {
    // Ports 80 and 8080 choose plain http; 8443 and the default port choose https.
    EXPECT_EQ(connect({"-port", "8080"}).protocol(), "http");
    EXPECT_EQ(connect({"-port", "8443"}).protocol(), "https");
    EXPECT_EQ(connect({"-port", "80"}).protocol(), "http");
    EXPECT_EQ(connect({}).protocol(), "https");
}

TEST_F(RequestPieces, PasscodeAndKeystoreOfTheConnection) {
    HttpConnectionData& secure = connect({"-d", "h", "-tokenSecure"});
    EXPECT_TRUE(secure.passcodeGiven());
    SensitiveString* passcode = secure.token();
    ASSERT_NE(passcode, nullptr);
    // The text is read only between unprotect and protect, and the pair must stay balanced around
    // each use.
    passcode->unprotect();
    EXPECT_STREQ(passcode->c_str(), "typed");
    passcode->protect();
    EXPECT_EQ(output_.output, "Secure token (for host {2}h{0}):\n");
    EXPECT_EQ(secure.token(), passcode);  // asked once only
    EXPECT_EQ(output_.output, "Secure token (for host {2}h{0}):\n");
    // Asking for a keystore that was not given is an error of the caller, so keystoreGiven() has
    // to be asked first. A passcode differs: token() gives null when there is none.
    EXPECT_THROW(secure.keystoreFile(), InternalException);

    HttpConnectionData& given = connect({"-d", "h", "-t", "123456", "-cert_p12", "/k.p12"});
    EXPECT_TRUE(given.passcodeGiven());
    EXPECT_NE(given.token(), nullptr);
    EXPECT_TRUE(given.keystoreGiven());
    EXPECT_EQ(given.keystoreFile(), "/k.p12");

    HttpConnectionData& plain = connect({"-d", "h"});
    EXPECT_FALSE(plain.passcodeGiven());
    EXPECT_EQ(plain.token(), nullptr);
}

TEST_F(RequestPieces, SetCookieIsParsedIntoTheJar) {
    impl().parseSetCookie("auth_cookie=xyz; Path=/; Secure; HttpOnly");
    ASSERT_EQ(impl().cookies().count("auth_cookie"), 1u);
    // Names are compared without regard to case, so the entry stored in lower case is found by the
    // upper-case name.
    const HttpRequest::Impl::Cookie& cookie = impl().cookies().at("AUTH_COOKIE");
    // The value holds the whole pair, name included, not just the text after the equals sign.
    EXPECT_EQ(cookie.value, "auth_cookie=xyz");
    EXPECT_EQ(cookie.path, "/");
    EXPECT_TRUE(cookie.secure);
    EXPECT_TRUE(cookie.httpOnly);
    // -1 stands for a cookie that named no Max-Age, which keeps it apart from 0, the value that
    // stores nothing.
    EXPECT_EQ(cookie.maxAge, -1);

    // A second cookie of the same name (in any case) leaves the first.
    impl().parseSetCookie("AUTH_cookie=other; Max-Age=60");
    EXPECT_EQ(impl().cookies().at("auth_cookie").value, "auth_cookie=xyz");
    // Max-Age 0 and an unreadable Max-Age store nothing.
    impl().parseSetCookie("second=1; Max-Age=0");
    impl().parseSetCookie("third=1; Max-Age=soon");
    EXPECT_EQ(impl().cookies().size(), 1u);

    // Only the first equals sign splits a pair, so the name is "pref" and the rest, "a=b", stays
    // whole. The comma and blanks inside the date do not end the attribute.
    impl().parseSetCookie("  pref=a=b ;Expires=Wed, 09 Jun 2027 10:18:14 GMT; Domain=example; Max-Age=30; flag");
    const HttpRequest::Impl::Cookie& pref = impl().cookies().at("pref");
    // Blanks around a pair's name and value are no part of them.
    EXPECT_EQ(pref.value, "pref=a=b");
    EXPECT_EQ(pref.expires, "Wed, 09 Jun 2027 10:18:14 GMT");
    EXPECT_EQ(pref.domain, "example");
    EXPECT_EQ(pref.maxAge, 30);
    EXPECT_FALSE(pref.secure);
}

// Every value a Set-Cookie header sets is hidden in the trace, also one the
// jar does not keep; its attributes tell no secret and are not hidden.
TEST_F(RequestPieces, ACookiesValuesAreSecretsAndItsAttributesAreNot) {
    Tracer tracer;
    globalTracer.store(&tracer);
    impl().parseSetCookie(
        "auth_cookie=Jq7v; Path=/api; SameSite=Lax; Version=1; Priority=High; Partitioned; "
        "Max-Age=60; Comment=kept");
    // The jar already holds this name and refuses the second cookie, yet its value must be hidden
    // all the same. The same goes for the next one, dropped for its Max-Age of 0.
    impl().parseSetCookie("AUTH_COOKIE=Wz4r; Domain=example");
    impl().parseSetCookie("dropped=Hx2p; Max-Age=0");
    // One header may set two cookies: a pair whose name is no known attribute counts as a cookie
    // of its own.
    impl().parseSetCookie("many=Mv1k; other=Ot5n  ; HttpOnly");
    const std::string text =
        "Jq7v Wz4r Hx2p Mv1k Ot5n /api Lax 1 High Partitioned 60 kept example auth_cookie dropped many other";
    // Five values were set, so five words are masked, while the cookie names and the attribute
    // values stay readable.
    EXPECT_EQ(traceHiddenTexts()->mask(text, false),
              "nah ah! nah ah! nah ah! nah ah! nah ah! /api Lax 1 High Partitioned 60 kept example auth_cookie "
              "dropped many other");
    // The attributes are none of the jar's cookies.
    EXPECT_EQ(impl().cookies().count("SameSite"), 0u);
    EXPECT_EQ(impl().cookies().count("Version"), 0u);
    EXPECT_EQ(impl().cookies().at("auth_cookie").path, "/api");
    EXPECT_EQ(impl().cookies().count("other"), 1u);
    // The tracer is a local object, so the global pointer must be cleared before it goes out of
    // scope. An ASSERT above would return early and leave the pointer dangling.
    globalTracer.store(nullptr);
}

TEST_F(RequestPieces, CookieTextInTracesHidesTheValues) {
    const std::string masked = HttpRequest::Impl::maskCookieText("auth_cookie=s3cr3t; Path=/; Max-Age=0; HttpOnly");
    EXPECT_EQ(masked, "auth_cookie=nah ah!; Path=/; Max-Age=0; HttpOnly");
}

TEST_F(RequestPieces, ResponseHeadersSetTokenCookieAndFactor) {
    header("HTTP/1.1 200 OK\r\n");
    header("VARN-KELO-TOKEN:  abc \r\n");
    EXPECT_EQ(impl().sessionToken(), "abc");
    // A later token replaces the earlier one, unlike a cookie, where the first of a name stays.
    header("varn-kelo-token: def\r\n");
    EXPECT_EQ(impl().sessionToken(), "def");
    header("Set-Cookie: auth_cookie=1; HttpOnly\r\n");
    EXPECT_EQ(impl().cookies().at("auth_cookie").value, "auth_cookie=1");

    header("X-VARN-MFA-INFO: not json\r\n");
    header("X-VARN-MFA-INFO: {\"valid_factor_types\": \"tallock\"}\r\n");
    // Neither text that is not JSON nor a plain string in place of the list sets a factor.
    EXPECT_EQ(impl().factorType(), "");
    header("x-varn-mfa-info: {\"valid_factor_types\": [\"sms\", \"tallock\"]}\r\n");
    // The list is searched past "sms", and the factor found is kept in capitals although the
    // header spells it in small letters.
    EXPECT_EQ(impl().factorType(), "TALLOCK");
}

TEST_F(RequestPieces, UrlCredentialsAreMaskedInTracedText) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"Issue another request to this URL: 'http://admin:pw@127.0.0.1:8080/api/rest/x'",
         "Issue another request to this URL: 'http://nah ah!@127.0.0.1:8080/api/rest/x'"},
        {"https://u@h/p and http://a:b@c?q=1", "https://nah ah!@h/p and http://nah ah!@c?q=1"},
        // A password holding "@" is hidden whole; one in a path is not user information.
        {"http://u:p@ss@h:1/", "http://nah ah!@h:1/"},
        {"http://h/path@x", "http://h/path@x"},
        {"no url here", "no url here"},
        {"http://", "http://"},
        {"Connected to 127.0.0.1 (127.0.0.1) port 80", "Connected to 127.0.0.1 (127.0.0.1) port 80"},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpRequest::Impl::maskUrlCredentials(c.text), c.masked) << c.text;
}

TEST_F(RequestPieces, SessionValuesWithALineBreakAreNotKept) {
    // Only the line end at the very end belongs to the header. A break inside the value matters
    // because cookies and tokens go back out in request headers, where it would start a header
    // line of its own.
    header("Set-Cookie: auth_cookie=a\rInjected: 1; Path=/\r\n");
    header("VARN-KELO-TOKEN: t\r\nX: y\r\n");
    EXPECT_TRUE(impl().cookies().empty());
    EXPECT_EQ(impl().sessionToken(), "");
    // Clean values are still taken.
    header("Set-Cookie: auth_cookie=good; Path=/\r\n");
    header("VARN-KELO-TOKEN: tok\r\n");
    EXPECT_EQ(impl().cookies().at("auth_cookie").value, "auth_cookie=good");
    EXPECT_EQ(impl().sessionToken(), "tok");
}

TEST_F(RequestPieces, ADeeplyNestedFactorHeaderChangesNothing) {
    // 90000 open brackets would use up the stack of a parser that calls itself once per level. The
    // next header is well-formed JSON with the right key, but its list is nested 600 deep, and it
    // sets no factor either.
    header("X-VARN-MFA-INFO: " + std::string(90000, '[') + std::string(90000, ']') + "\r\n");
    header("X-VARN-MFA-INFO: {\"valid_factor_types\": " + std::string(600, '[') + "\"tallock\"" +
           std::string(600, ']') + "}\r\n");
    EXPECT_EQ(impl().factorType(), "");
}

TEST_F(RequestPieces, OutgoingHeaderSecretsAreMasked) {
    const std::string block =
        "GET /api/rest/x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWRtaW46cHc=\r\nCookie: auth_cookie=c1\r\n"
        "VARN-KELO-TOKEN: t1\r\nx-varn-mfa-factor-token: 123456\r\nAccept: */*\r\n\r\n";
    std::string masked;
    // A false result means the block could not be masked, so the output text may be used only
    // after a true one.
    ASSERT_TRUE(HttpRequest::Impl::maskOutgoingHeaders(block, masked));
    // A masked line loses its carriage return and ends in a bare line feed, while untouched lines
    // keep both characters.
    EXPECT_EQ(masked,
              "GET /api/rest/x HTTP/1.1\r\nHost: h\r\nAuthorization: nah ah!\nCookie: nah ah!\n"
              "VARN-KELO-TOKEN: nah ah!\nx-varn-mfa-factor-token: nah ah!\nAccept: */*\r\n\r\n");
    // A secret line without its end cannot be cut out: the block is not shown.
    EXPECT_FALSE(HttpRequest::Impl::maskOutgoingHeaders("GET / HTTP/1.1\r\nAuthorization: Basic abc", masked));
    // Names that merely begin like a secret one stay.
    ASSERT_TRUE(HttpRequest::Impl::maskOutgoingHeaders("Cookies-Allowed: yes\r\n", masked));
    EXPECT_EQ(masked, "Cookies-Allowed: yes\r\n");

    EXPECT_EQ(HttpRequest::Impl::maskIncomingHeader("Set-Cookie: auth_cookie=c1; Path=/\r\n"),
              "Set-Cookie: auth_cookie=nah ah!; Path=/\r\n");
    // The cookie line is put together anew: one blank after the colon and after each semicolon,
    // none before it. The line end is kept as it came, here a lone line feed.
    EXPECT_EQ(HttpRequest::Impl::maskIncomingHeader("set-cookie:a=1;b=2 ; Max-Age=9;Secure\n"),
              "set-cookie: a=nah ah!; b=nah ah!; Max-Age=9; Secure\n");
    EXPECT_EQ(HttpRequest::Impl::maskIncomingHeader("VARN-KELO-TOKEN: t1\r\n"), "VARN-KELO-TOKEN: nah ah!\r\n");
    EXPECT_EQ(HttpRequest::Impl::maskIncomingHeader("Content-Type: x\r\n"), "Content-Type: x\r\n");
}

TEST_F(RequestPieces, ProgressLineIsRedrawnFromTheFirstChange) {
    // Called for its side effect: it builds the fixture's request, and with it the connection and
    // certificates that the second request borrows below.
    impl();
    test::RecordingStream console(true, 0);
    HttpRequest request(console, *certificates_, *connection_, false);
    HttpRequest::Impl& progress = request.impl();

    const std::string before = "Downloaded 1 MB of 10 MB [ 10.0% ] at 1 MB/s";
    const std::string after = "Downloaded 1 MB of 10 MB [ 11.0% ]-WAITING-";
    progress.setProgressLine(before);
    progress.printProgress(after);
    // The first 28 characters agree, so only the rest is redrawn. The old line has 44 characters
    // and the new one 43: that makes 16 backspaces, 15 new characters, then one blank over the
    // leftover character and one backspace to return to the line's end.
    const std::size_t common = 28;  // "Downloaded 1 MB of 10 MB [ 1"
    ASSERT_EQ(before.compare(0, common, after, 0, common), 0);
    ASSERT_NE(before[common], after[common]);
    const std::size_t shorter = before.size() - after.size();
    EXPECT_EQ(console.output, std::string(before.size() - common, '\b') + after.substr(common) +
                                  std::string(shorter, ' ') + std::string(shorter, '\b'));

    EXPECT_EQ(progress.progressLine(), after);

    // A line shorter by five characters: back over the five, five blanks,
    // and back again.
    console.output.clear();
    progress.setProgressLine(std::string(40, 'x'));
    progress.printProgress(std::string(35, 'x'));
    EXPECT_EQ(console.output, "\b\b\b\b\b     \b\b\b\b\b");

    console.output.clear();
    // This text is a command and is not printed. It goes back over the 35 characters, blanks them,
    // goes back again and leaves the remembered line empty.
    progress.printProgress("**erase**");
    EXPECT_EQ(console.output, std::string(35, '\b') + std::string(35, ' ') + std::string(35, '\b'));
    EXPECT_EQ(progress.progressLine(), "");

    // Not on a console: nothing at all.
    impl().printProgress("Downloaded 1 B");
    EXPECT_EQ(output_.output, "");
}

TEST_F(RequestPieces, CurlExceptionNamesTheCallAndTheCode) {
    // 23 is libcurl's write error, and it appears only in the text, with libcurl's own wording.
    // The exception's code is a separate number, 2.
    HttpRequest::Impl::CurlException e(23, "curl_easy_perform( curlHandle_ )", "httpRequestImpl.cpp", 7);
    EXPECT_EQ(std::string(e.what()),
              "Error \"Failed writing received data to disk/application\" (23) in curl_easy_perform( curlHandle_ ) "
              "@ httpRequestImpl.cpp:7");
    EXPECT_EQ(e.code, 2);
}

TEST_F(RequestPieces, UserAgentIsProgramAndVersion) { EXPECT_EQ(makeUserAgent(), "halvcmd/3.6.0.1007"); }

// Collects what the write callback hands over and refuses one chosen call. refuseAt counts from
// zero, so 0 refuses the first call and -1 matches no call.
class ByteCounter : public HttpResponseDataHandlerBase {
public:
    explicit ByteCounter(int refuseAt) : refuseAt_(refuseAt) {}
    bool onResponseData(const char* bytes, std::size_t count) override {
        // The count goes up before the refusal, so a refused call is counted too.
        if (calls++ == refuseAt_) return false;
        taken.append(bytes, count);
        return true;
    }
    std::string taken;
    int calls = 0;

private:
    int refuseAt_;
};

// The handler gets the whole buffer in one call; refusing it ends the transfer
// (nothing counts as written).
TEST(CurlCallbacks, WriteCallbackHandsOverWholeBuffers) {
    char block[] = "abcdef";
    ByteCounter refuseFirst(0);
    HttpResponseDataHandlerBase* handler = &refuseFirst;
    // The callback answers 0 for 6 bytes offered. libcurl takes a count that differs from the one
    // offered as a write error and ends the transfer.
    EXPECT_EQ(HttpRequest::Impl::curlWriteDataCallback(block, 1, 6, handler), 0u);
    EXPECT_EQ(refuseFirst.taken, "");
    ByteCounter all(-1);
    handler = &all;
    // The byte count is the product of both sizes, so 2 times 3 and 1 times 6 both hand over the
    // same six bytes.
    EXPECT_EQ(HttpRequest::Impl::curlWriteDataCallback(block, 2, 3, handler), 6u);
    EXPECT_EQ(HttpRequest::Impl::curlWriteDataCallback(block, 1, 6, handler), 6u);
    EXPECT_EQ(all.taken, "abcdefabcdef");
    EXPECT_EQ(all.calls, 2);
    EXPECT_EQ(HttpRequest::Impl::curlWriteDataCallback(block, 0, 3, handler), 0u);
}

// A streamed body that reports a failed source after a short read.
class FailingBody : public HttpStreamingDataProviderBase {
public:
    explicit FailingBody(bool fail) : fail_(fail) {}
    std::int64_t size() override { return -1; }
    bool isSensitive() override { return false; }
    bool hasError() override { return fail_; }
    bool hasBinaryData() override { return false; }
    std::size_t read(char* buffer, std::size_t length) override {
        if (throws) throw FileReadException("/x");
        // Gives at most three bytes, so for the 16 asked for below each read is short, and
        // hasError() decides what that means.
        const std::size_t n = std::min<std::size_t>(length, 3);
        std::memcpy(buffer, "xyz", n);
        return n;
    }
    bool throws = false;

private:
    bool fail_;
};

TEST(CurlCallbacks, UploadCallbackEndsOrAbortsTheBody) {
    char buffer[16];
    HttpRequest::Impl::Upload upload;
    std::shared_ptr<HttpBodyProviderBase> ending = std::make_shared<FailingBody>(false);
    // The upload holds a pointer to the shared pointer, not a copy, so the pointed-to variable
    // must live as long as the callback may run.
    upload.body = &ending;
    // A short read of a healthy source ends the body.
    EXPECT_EQ(HttpRequest::Impl::curlUploadDataCallback(buffer, 1, 16, &upload), 3u);
    // A short read of a failed source aborts the transfer.
    std::shared_ptr<HttpBodyProviderBase> failed = std::make_shared<FailingBody>(true);
    upload.body = &failed;
    EXPECT_EQ(HttpRequest::Impl::curlUploadDataCallback(buffer, 1, 16, &upload),
              static_cast<std::size_t>(CURL_READFUNC_ABORT));
    // A source that throws aborts it and keeps its exception for the caller.
    static_cast<FailingBody*>(ending.get())->throws = true;
    upload.body = &ending;
    // This source still reports no error, so the abort comes from the exception alone. It is
    // caught and stored because an exception must not pass through libcurl's C code.
    EXPECT_EQ(HttpRequest::Impl::curlUploadDataCallback(buffer, 1, 16, &upload),
              static_cast<std::size_t>(CURL_READFUNC_ABORT));
    ASSERT_TRUE(upload.failure);
    // Rethrowing the stored exception keeps its type, so the caller can tell a file that could not
    // be read from a failed transfer.
    EXPECT_THROW(std::rethrow_exception(upload.failure), FileReadException);
    // Not a streamed body, or nothing asked for: nothing.
    std::shared_ptr<HttpBodyProviderBase> json = std::make_shared<HttpJsonBodyProvider>();
    upload.body = &json;
    EXPECT_EQ(HttpRequest::Impl::curlUploadDataCallback(buffer, 1, 16, &upload), 0u);
    // A size of 0 leaves no room in the buffer, and the callback answers 0.
    EXPECT_EQ(HttpRequest::Impl::curlUploadDataCallback(buffer, 0, 16, &upload), 0u);
}

}  // namespace
}  // namespace cli
