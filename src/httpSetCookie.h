// A Set-Cookie header's value as the client reads it: the cookies it sets,
// whose values are secrets of the run, and the attributes it gives them,
// which are none.
//
// The value is cut at every ";" into pairs; blanks and tabs around a pair,
// around its name, its "=" and its value are no part of them. The first
// pair is a cookie whatever its name (`Path=V` sets a cookie named "Path");
// after it, a pair named as an attribute (Expires, Domain, Path, Max-Age,
// SameSite, Secure, HttpOnly, ...) is one, with or without a value, and
// every other pair with a "=" is one more cookie, as servers that set several
// in one header write them. A pair without "=" that names no attribute sets
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct SetCookieValue {
    struct Cookie {
        std::string_view name;
        std::string_view value;
    };
    // In the order the header gives them: the first pair first. A cookie
    // without a name is among them (its value is still a secret).
    std::vector<Cookie> cookies;
    // The attributes the client keeps, as given; Max-Age as its text.
    std::string_view expires;
    std::string_view domain;
    std::string_view path;
    std::string_view maxAge;
    bool maxAgeGiven = false;
    bool secure = false;
    bool httpOnly = false;
};

// Reads `value` (a Set-Cookie header's value); the views point into it.
SetCookieValue readSetCookie(std::string_view value);

// The secrets of `value`: the value of each cookie, and of one in double
// quotes what they enclose as well. The views point into it.
std::vector<std::string_view> setCookieSecrets(std::string_view value);

// `value` with the value of each cookie replaced by `mark` and its pairs
// separated by "; ", the attributes as they were given.
std::string maskSetCookie(std::string_view value, std::string_view mark);

}  // namespace cli
