// The rule of a redirect, hop by hop: the method and body each status calls
// for, where the Location leads as libcurl resolves it, what goes along, and
// the hops that are refused with their causes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptions.h"
#include "httpRedirectJudge.h"

namespace cli {
namespace {

const std::string answered = "http://127.0.0.1:8080/api/rest/volume/4";

RedirectedRequest request(const char* method, bool body, unsigned secrets = 0, bool repeatable = true) {
    RedirectedRequest made;
    made.method = method;
    made.hasBody = body;
    made.secrets = secrets;
    made.bodyRepeatable = repeatable;
    return made;
}

// The same, made by a run that logs in with a client certificate.
RedirectedRequest withCertificate(const char* method, bool body) {
    RedirectedRequest made = request(method, body);
    made.clientCertificate = true;
    return made;
}

// The cause a refused hop names ("" when it is followed).
std::string refusal(RedirectJudge& judge, const std::string& from, int status, const std::string& location) {
    try {
        judge.next(from, status, location);
    } catch (const TransferFailedException& e) {
        return e.message.substr(e.message.find('\n') + 1);
    }
    return std::string();
}

TEST(RedirectJudgeRules, TheStatusesFollowedAreTheRedirectsWithALocation) {
    for (const int status : {301, 302, 303, 307, 308}) {
        EXPECT_TRUE(RedirectJudge::isRedirect(status, "/x")) << status;
        EXPECT_FALSE(RedirectJudge::isRedirect(status, "")) << status;
    }
    for (const int status : {200, 201, 300, 304, 305, 306, 309, 399, 401})
        EXPECT_FALSE(RedirectJudge::isRedirect(status, "/x")) << status;
}

// A 303 is followed with a GET without a body, whatever the method; the
// others with the same method and body. A later hop keeps what an earlier
// one made of the request.
TEST(RedirectJudgeRules, EachStatusCallsForItsMethodAndBody) {
    struct Case {
        const char* method;
        bool body;
        int status;
        const char* nextMethod;
        bool withBody;
    } const cases[] = {
        {"GET", false, 301, "GET", false},   {"GET", false, 303, "GET", false},   {"POST", true, 301, "POST", true},
        {"POST", true, 302, "POST", true},   {"POST", true, 303, "GET", false},   {"POST", true, 307, "POST", true},
        {"PATCH", true, 301, "PATCH", true}, {"PATCH", true, 302, "PATCH", true}, {"PATCH", true, 303, "GET", false},
        {"PATCH", true, 308, "PATCH", true}, {"DELETE", true, 303, "GET", false}, {"DELETE", true, 307, "DELETE", true},
        {"PUT", true, 302, "PUT", true},     {"PUT", true, 303, "GET", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        RedirectJudge judge(request(c.method, c.body));
        const RedirectHop hop = judge.next(answered, c.status, "/api/rest/volume/5");
        EXPECT_EQ(hop.method, c.nextMethod);
        EXPECT_EQ(hop.withBody, c.withBody);
        EXPECT_EQ(hop.url, "http://127.0.0.1:8080/api/rest/volume/5");
        EXPECT_TRUE(hop.sameOrigin);
        EXPECT_EQ(judge.followed(), 1);
        // Once a GET, always a GET.
        const RedirectHop then = judge.next(hop.url, 307, "/api/rest/volume/6");
        EXPECT_EQ(then.method, c.nextMethod);
        EXPECT_EQ(then.withBody, c.withBody);
    }
}

// The Location is resolved against the URL answered as libcurl resolves it;
// the origin is the scheme, host and port, whatever their case or form.
TEST(RedirectJudgeRules, TheLocationIsResolvedAndItsOriginJudged) {
    struct Case {
        std::string location;
        std::string url;
        bool sameOrigin;
    } const cases[] = {
        {"/api/rest/volume/5", "http://127.0.0.1:8080/api/rest/volume/5", true},
        {"5?x=1#f", "http://127.0.0.1:8080/api/rest/volume/5?x=1#f", true},
        {"//127.0.0.1:8080/x", "http://127.0.0.1:8080/x", true},
        {"HTTP://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", true},
        {"http://someone:Pw3q@127.0.0.1:8080/x", "http://someone:Pw3q@127.0.0.1:8080/x", true},
        {"/a b", "http://127.0.0.1:8080/a%20b", true},
        {"http://127.0.0.1/x", "http://127.0.0.1/x", false},
        {"http://127.0.0.1:8081/x", "http://127.0.0.1:8081/x", false},
        {"//localhost:8080/x", "http://localhost:8080/x", false},
        {"https://127.0.0.1:8080/x", "https://127.0.0.1:8080/x", false},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        RedirectJudge judge(request("GET", false));
        const RedirectHop hop = judge.next(answered, 302, c.location);
        EXPECT_EQ(hop.url, c.url);
        EXPECT_EQ(hop.sameOrigin, c.sameOrigin);
        // The Referer goes to the destination's origin only, without the
        // user information and fragment of the URL answered.
        EXPECT_EQ(hop.referer, c.sameOrigin ? answered : "");
    }
    RedirectJudge judge(request("GET", false));
    EXPECT_EQ(judge.next("http://u:p@127.0.0.1:8080/x?q=1#f", 302, "/y").referer, "http://127.0.0.1:8080/x?q=1");
}

// Once a hop left the destination's origin, no later hop goes back there,
// where the session's credentials would go along: whatever the status and
// method, and however many other origins came between. Away from it the
// chain goes on without them.
TEST(RedirectJudgeRules, AChainThatLeftTheOriginDoesNotComeBack) {
    const std::string away = "http://127.0.0.1:9090/x";
    const std::string further = "http://127.0.0.1:9191/y";
    struct Case {
        const char* name;
        RedirectedRequest request;
        int status;
        std::vector<std::string> through;  // the URLs answered after the destination, each elsewhere
    } const cases[] = {
        {"a DELETE, 307", request("DELETE", true), 307, {away}},
        {"a GET, 302", request("GET", false), 302, {away}},
        {"a PATCH, 303", request("PATCH", true), 303, {away}},
        {"by a third origin", request("GET", false), 301, {away, further}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectJudge judge(c.request);
        std::string from = answered;
        for (const std::string& next : c.through) {
            const RedirectHop hop = judge.next(from, c.status, next);
            EXPECT_FALSE(hop.sameOrigin);
            EXPECT_EQ(hop.referer, "");
            from = next;
        }
        const std::string there = from.substr(0, from.rfind('/'));
        EXPECT_EQ(refusal(judge, from, c.status, "http://127.0.0.1:8080/api/rest/volume/12"),
                  "Cause: another address (" + there +
                      ") redirected the request back to the destination (http://127.0.0.1:8080), where it would go "
                      "with the session's credentials; nothing is sent there.");
    }
}

// The hops refused, each with its cause; a secret counts where it goes.
TEST(RedirectJudgeRules, RefusedHopsNameTheirCause) {
    const std::string https = "https://127.0.0.1:8443/api/rest/feature/1";
    struct Case {
        const char* name;
        RedirectedRequest request;
        std::string from;
        int status;
        std::string location;
        std::string cause;  // "" when followed
    } const cases[] = {
        {"to plain HTTP", request("GET", false), https, 302, "http://127.0.0.1:8443/x",
         "Cause: the server redirected the request from HTTPS to plain HTTP (http://127.0.0.1:8443); nothing is "
         "sent there."},
        {"a body's secret elsewhere", request("PATCH", true, secretInBody), answered, 307, "http://127.0.0.1:9/x",
         "Cause: the server redirected a request that carries a secret in its body to another address "
         "(http://127.0.0.1:9); nothing is sent there."},
        {"a body's secret within the origin", request("PATCH", true, secretInBody), answered, 307, "/x", ""},
        {"a body's secret left behind", request("PATCH", true, secretInBody), answered, 303, "http://127.0.0.1:9/x",
         ""},
        {"an address's secret, 303", request("DELETE", true, secretInAddress), answered, 303, "http://127.0.0.1:9/x",
         "Cause: the server redirected a request that carries a secret in its path or query to another address "
         "(http://127.0.0.1:9); nothing is sent there."},
        {"everywhere", request("POST", true, secretInAddress | secretInHeader | secretInBody), answered, 308,
         "http://h:9/x",
         "Cause: the server redirected a request that carries a secret in its path or query, in a header and in its "
         "body to another address (http://h:9); nothing is sent there."},
        {"no secret elsewhere", request("PATCH", true), answered, 301, "http://127.0.0.1:9/x", ""},
        {"a body read once", request("POST", true, 0, false), answered, 307, "/x",
         "Cause: the server redirected the request (307) to http://127.0.0.1:8080, but its body is read once and "
         "cannot be sent again; nothing is sent there."},
        {"a body read once, 303", request("POST", true, 0, false), answered, 303, "/x", ""},
        {"an address that cannot be read", request("GET", false), answered, 302, "http://[::1/x",
         "Cause: the server redirected the request to an address the client cannot follow; nothing is sent there."},
        {"a scheme libcurl has not", request("GET", false), answered, 302, "ftp://127.0.0.1/x",
         "Cause: the server redirected the request to an address the client cannot follow; nothing is sent there."},
        // A connection offers the certificate to whatever server asks.
        {"a certificate elsewhere", withCertificate("DELETE", true), https, 307, "https://127.0.0.1:9443/x",
         "Cause: the server redirected a request made with the client certificate (-cert_p12) to another address "
         "(https://127.0.0.1:9443); nothing is sent there."},
        {"a certificate elsewhere, 303", withCertificate("GET", false), https, 303, "https://localhost:8443/x",
         "Cause: the server redirected a request made with the client certificate (-cert_p12) to another address "
         "(https://localhost:8443); nothing is sent there."},
        {"a certificate within the origin", withCertificate("DELETE", true), https, 307, "/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectJudge judge(c.request);
        EXPECT_EQ(refusal(judge, c.from, c.status, c.location), c.cause);
    }
}

// The eleventh redirect is refused, naming the origin it came from: the
// destination's, or the one a first hop led to that redirects to itself.
TEST(RedirectJudgeRules, TenRedirectsAreFollowedAndNoMore) {
    const std::string elsewhere = "http://127.0.0.2:9090/x";
    struct Case {
        const char* name;
        std::string firstLocation;  // the destination's redirect
        std::string loopingAt;      // the URL answered by each later hop
        const char* origin;         // that the cause names
    } const cases[] = {
        {"within the destination", "/x", answered, "http://127.0.0.1:8080"},
        {"at another origin", elsewhere, elsewhere, "http://127.0.0.2:9090"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectJudge judge(request("GET", false));
        EXPECT_EQ(refusal(judge, answered, 302, c.firstLocation), "");
        for (int n = 1; n < RedirectJudge::maxRedirects; ++n) EXPECT_EQ(refusal(judge, c.loopingAt, 302, "/x"), "");
        EXPECT_EQ(
            refusal(judge, c.loopingAt, 302, "/x"),
            std::string("Cause: the server redirected too many times (the last redirect came from ") + c.origin + ").");
    }
}

}  // namespace
}  // namespace cli
