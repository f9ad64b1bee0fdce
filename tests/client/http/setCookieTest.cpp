// A Set-Cookie header's value as the client reads it: its cookies, whose
// values are secrets, and its attributes, which are none.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "httpSetCookie.h"

namespace cli {
namespace {

// "name=value" of each cookie, joined by " | ".
std::string cookiesOf(const SetCookieValue& read) {
    std::string text;
    for (const SetCookieValue::Cookie& cookie : read.cookies) {
        if (!text.empty()) text += " | ";
        text += std::string(cookie.name) + "=" + std::string(cookie.value);
    }
    return text;
}

std::string joined(const std::vector<std::string_view>& texts) {
    std::string text;
    for (const std::string_view piece : texts) text += (text.empty() ? "" : " | ") + std::string(piece);
    return text;
}

TEST(SetCookieReading, TheFirstPairIsACookieAndBlanksBelongToNoPart) {
    struct Case {
        std::string value;
        std::string cookies;  // as cookiesOf shows them
        std::string secrets;  // as joined shows them
        std::string masked;
        std::string path;
    } const cases[] = {
        {"auth_cookie=xyz; Path=/; Secure; HttpOnly", "auth_cookie=xyz", "xyz",
         "auth_cookie=#; Path=/; Secure; HttpOnly", "/"},
        // Named as an attribute, the first pair is still the cookie.
        {"path=V1; Max-Age=5", "path=V1", "V1", "path=#; Max-Age=5", ""},
        {"Version=V2", "Version=V2", "V2", "Version=#", ""},
        {"Secure=V3; Secure", "Secure=V3", "V3", "Secure=#; Secure", ""},
        // Blanks and tabs around a name, its "=" and its value, and around
        // the separators.
        {"k9 = V4 ; Path=/", "k9=V4", "V4", "k9=#; Path=/", "/"},
        {"k8=V5;\tPath=/", "k8=V5", "V5", "k8=#; Path=/", "/"},
        {"\tk7\t=\tV6\t;\t Path = /p \t", "k7=V6", "V6", "k7=#; Path=/p", "/p"},
        // An attribute with a value of its own tells no secret.
        {"k6=V7; Secure=yes; HttpOnly=1; Comment=c", "k6=V7", "V7", "k6=#; Secure=yes; HttpOnly=1; Comment=c", ""},
        // Servers that set several cookies in one header.
        {"a=1;b=2 ; Max-Age=9;Secure", "a=1 | b=2", "1 | 2", "a=#; b=#; Max-Age=9; Secure", ""},
        // A value in quotes, and what they enclose.
        {"q=\"Qv\"; Path=/", "q=\"Qv\"", "\"Qv\" | Qv", "q=#; Path=/", "/"},
        {"e=; Path=/", "e=", "", "e=#; Path=/", "/"},
        {"=nameless", "=nameless", "nameless", "=#", ""},
        {"a=b=c", "a=b=c", "b=c", "a=#", ""},
        {"flag; a=1", "a=1", "1", "flag; a=#", ""},
        {";; a=1 ;;", "a=1", "1", "a=#", ""},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const SetCookieValue read = readSetCookie(c.value);
        EXPECT_EQ(cookiesOf(read), c.cookies);
        EXPECT_EQ(joined(setCookieSecrets(c.value)), c.secrets);
        EXPECT_EQ(maskSetCookie(c.value, "#"), c.masked);
        EXPECT_EQ(read.path, c.path);
    }
    const SetCookieValue read =
        readSetCookie("id=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT; Domain=example; max-age= 30 ; secure; HTTPONLY");
    EXPECT_EQ(read.expires, "Wed, 09 Jun 2027 10:18:14 GMT");
    EXPECT_EQ(read.domain, "example");
    EXPECT_TRUE(read.maxAgeGiven);
    EXPECT_EQ(read.maxAge, "30");
    EXPECT_TRUE(read.secure);
    EXPECT_TRUE(read.httpOnly);
}

}  // namespace
}  // namespace cli
