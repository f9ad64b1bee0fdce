#define CURL_DISABLE_DEPRECATION 1
#include "httpRedirectJudge.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "exceptions.h"
#include "utilsAscii.h"

namespace cli {

namespace {

const char httpScheme[] = "http";
const char httpsScheme[] = "https";

// The statuses of a redirect the client follows.
const int seeOther = 303;
const int followedStatuses[] = {301, 302, seeOther, 307, 308};

// How libcurl reads the URL of a request it makes (its own scheme guessing
// and any scheme, so that the client can name one it will not follow).
const unsigned int requestUrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
// How libcurl reads a Location it follows, against the URL answered.
const unsigned int locationFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// A part of `url` ("" when it has none).
std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::string();
    const Text owned(value);
    return value == nullptr ? std::string() : std::string(value);
}

// `url` read as libcurl reads the URL of a request; null when it cannot.
Url readUrl(const std::string& url) {
    Url parsed(curl_url());
    // libcurl reads a URL as a C string.
    if (!parsed || url.find('\0') != std::string::npos ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), requestUrlFlags) != CURLUE_OK)
        return Url();
    return parsed;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), utils::lowerAscii);
    return text;
}

// `location` resolved against the URL `answered`, as libcurl resolves the
// Location it follows; "" when it cannot be.
std::string resolve(const std::string& answered, const std::string& location) {
    Url url = readUrl(answered);
    if (!url || location.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), locationFlags) != CURLUE_OK)
        return std::string();
    return part(url.get(), CURLUPART_URL);
}

// The Referer libcurl names for a redirect from `answered`: that URL without
// its user information and fragment.
std::string refererOf(const std::string& answered) {
    Url url = readUrl(answered);
    if (!url || curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK)
        return std::string();
    return part(url.get(), CURLUPART_URL);
}

// "in its body", "in its path or query and in a header", ...
std::string placesOf(unsigned secrets) {
    std::vector<std::string> places;
    if ((secrets & secretInAddress) != 0) places.emplace_back("in its path or query");
    if ((secrets & secretInHeader) != 0) places.emplace_back("in a header");
    if ((secrets & secretInBody) != 0) places.emplace_back("in its body");
    std::string text;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i != 0) text += i + 1 == places.size() ? " and " : ", ";
        text += places[i];
    }
    return text;
}

[[noreturn]] void refuse(const std::string& cause) { throw TransferFailedException("Cause: " + cause + "."); }

}  // namespace

UrlOrigin urlOrigin(const std::string& url) {
    UrlOrigin origin;
    Url parsed = readUrl(url);
    if (!parsed) return origin;
    origin.scheme = lowered(part(parsed.get(), CURLUPART_SCHEME));
    origin.host = lowered(part(parsed.get(), CURLUPART_HOST));
    origin.port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return origin;
}

std::string urlPath(const std::string& url) {
    Url parsed = readUrl(url);
    return parsed ? part(parsed.get(), CURLUPART_PATH) : std::string();
}

bool RedirectJudge::isRedirect(int status, const std::string& location) {
    return !location.empty() &&
           std::find(std::begin(followedStatuses), std::end(followedStatuses), status) != std::end(followedStatuses);
}

RedirectJudge::RedirectJudge(const RedirectedRequest& request)
    : request_(request), method_(request.method), withBody_(request.hasBody) {}

RedirectHop RedirectJudge::next(const std::string& answered, int status, const std::string& location) {
    const UrlOrigin here = urlOrigin(answered);
    if (followed_ == 0) origin_ = here.text();
    overTls_ = overTls_ || here.scheme == httpsScheme;
    // Where the loop is: the origin that redirected last.
    if (followed_ == maxRedirects)
        refuse("the server redirected too many times" +
               (here.empty() ? std::string() : " (the last redirect came from " + here.text() + ")"));

    RedirectHop hop;
    hop.url = resolve(answered, location);
    const UrlOrigin there = hop.url.empty() ? UrlOrigin() : urlOrigin(hop.url);
    // libcurl resolves no Location of a scheme it has not; the judge holds
    // to HTTP and HTTPS whatever libcurl has.
    if (there.empty() || (there.scheme != httpScheme && there.scheme != httpsScheme))
        refuse("the server redirected the request to an address the client cannot follow; nothing is sent there");
    if (overTls_ && there.scheme != httpsScheme)
        refuse("the server redirected the request from HTTPS to plain HTTP (" + there.text() +
               "); nothing is sent there");

    if (status == seeOther) {
        hop.method = "GET";
        hop.withBody = false;
    } else {
        hop.method = method_;
        hop.withBody = withBody_;
    }
    hop.sameOrigin = there.text() == origin_;
    const unsigned carried = request_.secrets & (hop.withBody ? ~0u : ~static_cast<unsigned>(secretInBody));
    if (!hop.sameOrigin && carried != 0)
        refuse("the server redirected a request that carries a secret " + placesOf(carried) + " to another address (" +
               there.text() + "); nothing is sent there");
    // The certificate is offered to whatever server asks for it: the hop
    // cannot be made without it.
    if (!hop.sameOrigin && request_.clientCertificate)
        refuse("the server redirected a request made with the client certificate (-cert_p12) to another address (" +
               there.text() + "); nothing is sent there");
    // The destination's origin takes the session's credentials, so a place
    // there that another server chose is never asked for.
    if (hop.sameOrigin && leftOrigin_)
        refuse("another address (" + here.text() + ") redirected the request back to the destination (" + there.text() +
               "), where it would go with the session's credentials; nothing is sent there");
    if (hop.withBody && !request_.bodyRepeatable)
        refuse("the server redirected the request (" + std::to_string(status) + ") to " + there.text() +
               ", but its body is read once and cannot be sent again; nothing is sent there");
    // The URL that redirected goes to the destination's origin only, and
    // only from there.
    if (hop.sameOrigin && here.text() == origin_) hop.referer = refererOf(answered);

    ++followed_;
    leftOrigin_ = leftOrigin_ || !hop.sameOrigin;
    method_ = hop.method;
    withBody_ = hop.withBody;
    return hop;
}

}  // namespace cli
