// Fuzz target for the judgement of a redirect (the reply and its Location are
// a server's, so outside input): the Location is taken from a reply's header
// lines as libcurl takes it, resolved as libcurl resolves it, and judged.
//
// Input: the choices of the request (its method, whether it has a body and
// whether that can go again, where it holds secrets, over HTTP or HTTPS), and
// of up to a dozen replies, each a status and the header lines after it.
//
// Invariants checked on every input:
// - the Location taken holds no white space at its start, no carriage
//   return, line feed or NUL byte, and is taken from a 3xx reply only;
// - a refused hop is a TransferFailedException, nothing else;
// - a hop made goes to an HTTP or HTTPS URL libcurl reads, never to plain
//   HTTP once a request went over HTTPS;
// - a 303 makes a GET without a body, any other status keeps the method and
//   the body, and a body that cannot go again never does;
// - a hop to another origin carries no secret there (a body's secret counts
//   only with the body), and gets no Referer; the Referer names the URL
//   answered without its user information and fragment;
// - a run that logs in with a client certificate is never led to another
//   origin, and once a hop left the destination's origin no later hop goes
//   back there;
// - no more than ten redirects are followed.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/invariant_check.h"
#include "src/exceptions.h"
#include "src/httpRedirectJudge.h"
#include "src/httpReplyFraming.h"

namespace {

const std::size_t maxReplies = 12;
const std::size_t maxLines = 6;
const std::size_t maxLine = 256;

// Whether `url` has the part `which`.
bool hasPart(const std::string& url, CURLUPart which) {
    CURLU* parsed = curl_url();
    check(parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK);
    char* part = nullptr;
    const bool has = curl_url_get(parsed, which, &part, 0) == CURLUE_OK;
    curl_free(part);
    curl_url_cleanup(parsed);
    return has;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string anyLine(FuzzedDataProvider& choices) {
    static const char* const urls[] = {"/x",
                                       "x/y?q=1#f",
                                       "//127.0.0.1:8080/z",
                                       "http://127.0.0.1:8080/a",
                                       "https://127.0.0.1:8443/b",
                                       "http://127.0.0.1:9/c",
                                       "HTTP://127.0.0.1/d",
                                       "http://u:p@127.0.0.1:8080/e",
                                       "http://[::1]:8080/f",
                                       "ftp://h/g"};
    if (choices.ConsumeBool()) return choices.ConsumeRandomLengthString(maxLine);
    std::string line = choices.ConsumeBool() ? "Location:" : "location:";
    line += choices.ConsumeRandomLengthString(4);
    line += urls[choices.ConsumeIntegralInRange<std::size_t>(0, sizeof urls / sizeof urls[0] - 1)];
    line += choices.ConsumeRandomLengthString(8);
    return line + "\r\n";
}

// A header line as libcurl hands one over, ending at its first line feed:
// either chosen whole, or a Location made of a URL the choices shape, with
// white space and junk around it.
std::string headerLine(FuzzedDataProvider& choices) {
    std::string line = anyLine(choices);
    const std::size_t end = line.find('\n');
    return end == std::string::npos ? line : line.substr(0, end + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider choices(data, size);
    static const char* const methods[] = {"GET", "POST", "PATCH", "PUT", "DELETE"};
    cli::RedirectedRequest request;
    request.method = methods[choices.ConsumeIntegralInRange<std::size_t>(0, 4)];
    request.hasBody = request.method != std::string("GET") && choices.ConsumeBool();
    request.bodyRepeatable = choices.ConsumeBool();
    request.secrets = choices.ConsumeIntegralInRange<unsigned>(0, 7);
    request.clientCertificate = choices.ConsumeBool();
    std::string answered = choices.ConsumeBool() ? "https://127.0.0.1:8443/api/rest/feature/1"
                                                 : "http://127.0.0.1:8080/api/rest/feature/1";
    const cli::UrlOrigin destination = cli::urlOrigin(answered);
    check(!destination.empty());
    bool overTls = destination.scheme == "https";
    bool leftOrigin = false;

    cli::RedirectJudge judge(request);
    std::string method = request.method;
    bool withBody = request.hasBody;
    const std::size_t replies = choices.ConsumeIntegralInRange<std::size_t>(1, maxReplies);
    for (std::size_t n = 0; n < replies; ++n) {
        cli::ReplyFraming framing;
        const int status = choices.ConsumeIntegralInRange<int>(100, 599);
        const std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
        framing.headerLine(statusLine.data(), statusLine.size());
        const std::size_t lines = choices.ConsumeIntegralInRange<std::size_t>(0, maxLines);
        for (std::size_t i = 0; i < lines; ++i) {
            const std::string line = headerLine(choices);
            if (!line.empty()) framing.headerLine(line.data(), line.size());
        }
        const std::string& location = framing.location();
        if (!location.empty()) {
            check(status >= 300 && status <= 399);
            check(!isSpace(location.front()));
            check(location.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
        }
        if (!cli::RedirectJudge::isRedirect(framing.status(), location)) continue;
        const int before = judge.followed();
        cli::RedirectHop hop;
        try {
            hop = judge.next(answered, framing.status(), location);
        } catch (const cli::TransferFailedException&) {
            check(judge.followed() == before);
            return 0;
        }
        check(judge.followed() == before + 1 && judge.followed() <= cli::RedirectJudge::maxRedirects);
        const cli::UrlOrigin there = cli::urlOrigin(hop.url);
        check(!there.empty() && (there.scheme == "http" || there.scheme == "https"));
        overTls = overTls || cli::urlOrigin(answered).scheme == "https";
        check(!overTls || there.scheme == "https");
        if (framing.status() == 303) {
            check(hop.method == "GET" && !hop.withBody);
        } else {
            check(hop.method == method && hop.withBody == withBody);
        }
        check(!hop.withBody || request.bodyRepeatable);
        check(hop.sameOrigin == (there.text() == destination.text()));
        check(hop.sameOrigin || !request.clientCertificate);
        check(!hop.sameOrigin || !leftOrigin);
        leftOrigin = leftOrigin || !hop.sameOrigin;
        if (!hop.sameOrigin) {
            check((request.secrets & ~static_cast<unsigned>(cli::secretInBody)) == 0);
            check(!hop.withBody || (request.secrets & cli::secretInBody) == 0);
            check(hop.referer.empty());
        }
        if (!hop.referer.empty()) {
            check(cli::urlOrigin(hop.referer).text() == destination.text());
            check(!hasPart(hop.referer, CURLUPART_USER) && !hasPart(hop.referer, CURLUPART_PASSWORD) &&
                  !hasPart(hop.referer, CURLUPART_FRAGMENT));
        }
        method = hop.method;
        withBody = hop.withBody;
        answered = hop.url;
    }
    return 0;
}
