// Fuzz target for the reading of a Set-Cookie header's value (a server's, so
// outside input), which decides what the trace hides of it.
//
// Input: the header's value, any bytes.
//
// Invariants checked on every input:
// - each cookie's name and value lie inside the value, with no blank or tab
//   at either end and no ";" in them, and a name holds no "="; each secret
//   lies inside the value and holds no ";";
// - every secret is a cookie's value, or what the double quotes of one
//   enclose, and every cookie's value that is not empty is a secret;
// - the value masked reads again as the same cookies with the mark for each
//   value and as the same attributes, and masking it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/invariant_check.h"
#include "src/httpSetCookie.h"

namespace {

const std::string_view mark = "#";

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

void checkPart(std::string_view part, std::string_view whole) {
    check(inside(part, whole));
    check(trimmed(part));
    check(part.find(';') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const cli::SetCookieValue read = cli::readSetCookie(value);
    for (const cli::SetCookieValue::Cookie& cookie : read.cookies) {
        checkPart(cookie.name, value);
        checkPart(cookie.value, value);
        check(cookie.name.find('=') == std::string_view::npos);
    }
    for (const std::string_view part : {read.expires, read.domain, read.path, read.maxAge}) checkPart(part, value);

    const std::vector<std::string_view> secrets = cli::setCookieSecrets(value);
    for (const std::string_view secret : secrets) {
        check(!secret.empty());
        check(inside(secret, value));
        check(secret.find(';') == std::string_view::npos);
        bool found = false;
        for (const cli::SetCookieValue::Cookie& cookie : read.cookies) {
            const std::string_view inner =
                cookie.value.size() > 2 ? cookie.value.substr(1, cookie.value.size() - 2) : std::string_view();
            found =
                found || secret == cookie.value || (!inner.empty() && cookie.value.front() == '"' && secret == inner);
        }
        check(found);
    }
    for (const cli::SetCookieValue::Cookie& cookie : read.cookies) {
        if (cookie.value.empty()) continue;
        bool hidden = false;
        for (const std::string_view secret : secrets) hidden = hidden || secret == cookie.value;
        check(hidden);
    }

    const std::string masked = cli::maskSetCookie(value, mark);
    const cli::SetCookieValue again = cli::readSetCookie(masked);
    check(again.cookies.size() == read.cookies.size());
    for (std::size_t i = 0; i < read.cookies.size(); ++i) {
        check(again.cookies[i].name == read.cookies[i].name);
        check(again.cookies[i].value == mark);
    }
    check(again.expires == read.expires && again.domain == read.domain && again.path == read.path);
    check(again.maxAge == read.maxAge && again.maxAgeGiven == read.maxAgeGiven);
    check(again.secure == read.secure && again.httpOnly == read.httpOnly);
    check(cli::maskSetCookie(masked, mark) == masked);
    return 0;
}
