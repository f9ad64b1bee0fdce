// The whole rule of a redirect, one hop at a time: which replies are
// redirects, the method and body each status calls for, where the next
// request goes (the Location resolved against the URL that was answered, as
// libcurl resolves a URL), what goes along with it, and which hops are
// refused. The client follows redirects itself, one request per hop, and a
// hop the judge refuses is never started: nothing connects there, no TLS
// handshake begins and no client certificate is offered.
#pragma once

#include <string>

namespace cli {

// The origin of a URL: its scheme and host in lower case (an IPv6 address in
// brackets) and its port, the scheme's own when the URL names none.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    // Whether the URL could not be read.
    bool empty() const { return scheme.empty() || host.empty() || port.empty(); }
    // "scheme://host:port"; empty when the URL could not be read.
    std::string text() const { return empty() ? std::string() : scheme + "://" + host + ":" + port; }
};

// The origin of an absolute URL as libcurl reads a URL it is to connect to.
UrlOrigin urlOrigin(const std::string& url);
// The path of a URL as libcurl reads a URL it is to connect to, without its
// query and fragment ("/" when it names none); empty when it cannot be read.
std::string urlPath(const std::string& url);

// Where a request holds a secret value of the run: a password-format value
// given (typed or asked for) in its path or query, in a header, in its body.
enum SecretPlace : unsigned {
    secretInAddress = 1u,
    secretInHeader = 2u,
    secretInBody = 4u,
};

// The request an action makes, as the judge sees it.
struct RedirectedRequest {
    // The method it is sent with: "GET", "POST", "PATCH", "DELETE", ...
    std::string method = "GET";
    // It sends a body (a POST or a replacing method, an empty body too).
    bool hasBody = false;
    // Its body can be sent again (one held in memory); a streamed one is read
    // once.
    bool bodyRepeatable = true;
    // The SecretPlace bits of the secrets it holds.
    unsigned secrets = 0;
    // The run logs in with a client certificate, which a connection offers
    // to any server that asks for one.
    bool clientCertificate = false;
};

// The request a redirect leads to.
struct RedirectHop {
    // Where it goes: an absolute URL.
    std::string url;
    std::string method;
    // The request's body goes along.
    bool withBody = false;
    // It goes to the destination's origin, and no hop before it left that
    // origin: the session's credentials, the password-format headers and the
    // Referer go with it only then.
    bool sameOrigin = false;
    // The URL that redirected, without its user information and fragment;
    // "" when no Referer goes along.
    std::string referer;
};

class RedirectJudge {
public:
    // The most redirects one request follows.
    static const int maxRedirects = 10;

    // Whether a reply of `status` whose first non-empty Location (as libcurl
    // copies it) is `location` is a redirect the client follows: 301, 302,
    // 303, 307 and 308 with a Location. Any other reply is the answer.
    static bool isRedirect(int status, const std::string& location);

    explicit RedirectJudge(const RedirectedRequest& request);

    // The request answered at `answered` (the absolute URL libcurl sent it
    // to; the first is the destination) with the redirect `status` and
    // `location`: the next request, or a TransferFailedException whose
    // cause names why it is not made.
    //   303: a GET without a body (its reply answers the action), whatever
    //        the method was: a DELETE, PATCH, PUT or POST is never repeated.
    //   301, 302, 307, 308: the same method with the same body; a body read
    //        once (a streamed form) cannot go again, and the hop is refused.
    // Refused as well: an 11th redirect (the cause names the origin that
    // answered with it); a Location that cannot be read as
    // libcurl reads a URL, or is not HTTP or HTTPS; plain HTTP once a
    // request went over HTTPS; another origin for a request that carries a
    // secret there (in its address, a header, or the body it takes along),
    // or that logs in with a client certificate; and, once a hop left the
    // destination's origin, any hop back there: the session's credentials
    // never go where another server points.
    RedirectHop next(const std::string& answered, int status, const std::string& location);

    // The redirects followed so far.
    int followed() const { return followed_; }

private:
    RedirectedRequest request_;
    // The destination's origin, taken from the first URL answered.
    std::string origin_;
    // Some request of the transfer went over HTTPS.
    bool overTls_ = false;
    int followed_ = 0;
    // Some hop went to another origin.
    bool leftOrigin_ = false;
    // The method of the request last made, and whether its body went along.
    std::string method_;
    bool withBody_ = false;
};

}  // namespace cli
