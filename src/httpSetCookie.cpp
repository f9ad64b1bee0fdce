/*
 * Cuts a Set-Cookie value into pairs in one walk, and hands each pair to a callback together with
 * the verdict whether it sets a cookie. Reading the value, collecting its secrets and masking it
 * are three callbacks over that same walk, so they agree on what counts as a cookie. The first two
 * return views, so the text passed in must outlive their results; masking builds a string of its
 * own.
 */
#include "httpSetCookie.h"

#include <cstddef>

#include "utilsAscii.h"

namespace cli {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The attributes a Set-Cookie value may give its cookies.
const char* const attributeNames[] = {"Expires", "Domain",     "Path", "Max-Age", "SameSite", "Priority",    "Version",
                                      "Comment", "CommentURL", "Port", "Secure",  "HttpOnly", "Partitioned", "Discard"};

bool isAttributeName(std::string_view name) {
    for (const char* attribute : attributeNames) {
        if (utils::equalsNoCase(name, attribute)) return true;
    }
    return false;
}

// One pair of a Set-Cookie value: its name and value, trimmed, and whether
// it had a "=".
struct Pair {
    std::string_view name;
    std::string_view value;
    bool equals = false;
    // "=V" is not empty, as it has a "="; a blank piece, as between the two of ";;", is.
    bool empty() const { return name.empty() && !equals; }
};

Pair pairOf(std::string_view token) {
    Pair pair;
    token = trimmed(token);
    // The first "=" splits the pair: "a=b=c" has the name "a" and the value "b=c".
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) {
        pair.name = token;
        return pair;
    }
    pair.equals = true;
    pair.name = trimmed(token.substr(0, equals));
    pair.value = trimmed(token.substr(equals + 1));
    return pair;
}

// Calls `take` with each pair of `value` and whether it sets a cookie.
template <class Take>
void walkPairs(std::string_view value, Take take) {
    // Blank pieces leave this set, so in "; Path=V" the pair Path still counts as the first.
    bool first = true;
    std::size_t at = 0;
    // With `<=`, a value ending in ";" gets one more turn on an empty piece, which is skipped. The
    // last turn puts `at` at size() + 1, which ends the loop.
    while (at <= value.size()) {
        std::size_t end = value.find(';', at);
        if (end == std::string_view::npos) end = value.size();
        const Pair pair = pairOf(value.substr(at, end - at));
        if (!pair.empty()) {
            const bool cookie = pair.equals && (first || !isAttributeName(pair.name));
            take(pair, cookie);
            first = false;
        }
        at = end + 1;
    }
}

}  // namespace

SetCookieValue readSetCookie(std::string_view value) {
    SetCookieValue read;
    walkPairs(value, [&read](const Pair& pair, bool cookie) {
        if (cookie) {
            read.cookies.push_back(SetCookieValue::Cookie{pair.name, pair.value});
        } else if (utils::equalsNoCase(pair.name, "Expires")) {
            // An attribute given twice keeps its last value, even an empty one.
            read.expires = pair.value;
        } else if (utils::equalsNoCase(pair.name, "Domain")) {
            read.domain = pair.value;
        } else if (utils::equalsNoCase(pair.name, "Path")) {
            read.path = pair.value;
        } else if (utils::equalsNoCase(pair.name, "Max-Age")) {
            read.maxAge = pair.value;
            // Tells an empty Max-Age from none at all.
            read.maxAgeGiven = true;
        } else if (utils::equalsNoCase(pair.name, "Secure")) {
            read.secure = true;
        } else if (utils::equalsNoCase(pair.name, "HttpOnly")) {
            read.httpOnly = true;
        }
    });
    return read;
}

std::vector<std::string_view> setCookieSecrets(std::string_view value) {
    std::vector<std::string_view> secrets;
    walkPairs(value, [&secrets](const Pair& pair, bool cookie) {
        if (!cookie || pair.value.empty()) return;
        secrets.push_back(pair.value);
        // More than two characters, so that a lone quote or an empty pair of quotes adds no empty
        // secret.
        if (pair.value.size() > 2 && pair.value.front() == '"' && pair.value.back() == '"')
            secrets.push_back(pair.value.substr(1, pair.value.size() - 2));
    });
    return secrets;
}

std::string maskSetCookie(std::string_view value, std::string_view mark) {
    std::string masked;
    walkPairs(value, [&masked, mark](const Pair& pair, bool cookie) {
        // Each pair adds at least a name or a "=", so `masked` is empty only before the first one.
        if (!masked.empty()) masked += "; ";
        masked += pair.name;
        if (!pair.equals) return;
        masked += '=';
        masked += cookie ? mark : pair.value;
    });
    return masked;
}

}  // namespace cli
