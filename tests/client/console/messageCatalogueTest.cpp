#include "messageCatalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "consoleTestStreams.h"

namespace cli {
namespace {

std::string render(const char* format, int argCount) {
    Message message(format);
    for (int i = 0; i < argCount; ++i) message.arg("<" + std::to_string(i) + ">");
    return message.format();
}

TEST(MessageFormat, PlaceholderEdgeCases) {
    struct Case {
        const char* format;
        int args;
        const char* expected;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"no placeholders", 3, "no placeholders"},
        {"%0", 0, "%0"},  // no argument: the two characters stay
        {"%0", 1, "<0>"},
        {"%1 %0", 2, "<1> <0>"},
        {"%0%0", 1, "<0><0>"},
        {"%A", 5, "%A"},      // upper case is no placeholder
        {"end%", 1, "end%"},  // a percent sign at the very end
        {"%%0", 1, "%<0>"},   // the second percent sign starts a placeholder
        {"%%", 0, "%%"},
        {"100% sure", 1, "100% sure"},
        {"%9 %a", 11, "<9> <10>"},
        {"%a", 10, "%a"},    // argument 10 does not exist
        {"%z", 36, "<35>"},  // the last reachable argument
        {"%{", 1, "%{"},
        {"%\n", 1, "%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(c.expected, render(c.format, c.args));
    }
}

TEST(MessageFormat, ArgumentKindsAndChaining) {
    const std::string s = "str";
    EXPECT_EQ("str/cstr/c", Message("%0/%1/%2").arg(s).arg("cstr").arg('c').format());
    // Arguments are copied as they are: a placeholder inside an argument is not expanded.
    EXPECT_EQ("%1-x", Message("%0-%1").arg("%1").arg("x").format());
}

TEST(MessageCatalogue, SampleEntriesByNameAndNumber) {
    // The number is the one callers and stored texts rely on; the name must
    // keep pointing at it.
    struct Case {
        MessageId id;
        int number;
        const char* text;
    };
    const Case cases[] = {
        {msgIs, 0, "is"},
        {msgFileOpenReadFailed, 4, "Failed to open (read access) file \"%0\"."},
        {msgCertificateChoicePrompt, 9,
         "Would you like to:\n  %0 Accept the certificate for this session\n  %1 Reject the certificate\n"
         "  %2 Accept and store\nPlease input your selection (The default selection is %3): "},
        {msgNumberPlaceholder, 25, " <number>"},
        {msgStatusUser, 43, "User:              %0\n"},
        {msgSyntaxError, 62, "\nSyntax error.\n"},
        {msgInternalErrorSeeTrace, 88, "Internal error. See trace file for more details.\n"},
        {msgPasswordPrompt, 109, "Password: "},
        {msgTokenRequired, 153,
         "Authentication failed. The system requires Tallock token for this user, please specify "
         "\"-u <user_name> -p <password> -t | -tokenSecure\"."},
        {msgFilterExamples, 173,
         "Examples:\n  id > 100 and not description = ''\n  (description <> '') or (state in (Ready, Error))\n\n"},
        {msgActions, 230, "Actions:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.number, static_cast<int>(c.id));
        EXPECT_STREQ(c.text, catalogueText(c.id));
        EXPECT_STREQ(c.text, messageCatalogue[c.number]);
    }
    EXPECT_EQ("Failed to rename file \"a\" to \"b\".", Message(msgFileRenameFailed).arg("a").arg("b").format());
}

TEST(MessageCatalogue, EqualTextsAreStoredOnce) {
    EXPECT_EQ(catalogueText(msgSpeed), catalogueText(msgSpeeds));
    EXPECT_EQ(catalogueText(msgAccessDeniedForbidden), catalogueText(msgAccessDeniedUnauthorized));
    EXPECT_EQ(catalogueText(msgAccessDeniedUnauthorized), catalogueText(msgAccessDeniedSessionExpired));
    EXPECT_EQ(catalogueText(msgDateTime), catalogueText(msgDateTimes));
    EXPECT_EQ(catalogueText(msgTimesOfDay), catalogueText(msgTimeOfDay));
    // ... and no other two entries are equal.
    int equalPairs = 0;
    for (int a = 0; a < messageCount; ++a) {
        ASSERT_NE(nullptr, messageCatalogue[a]);
        for (int b = a + 1; b < messageCount; ++b) {
            if (std::strcmp(messageCatalogue[a], messageCatalogue[b]) == 0) {
                ++equalPairs;
                EXPECT_EQ(messageCatalogue[a], messageCatalogue[b]) << a << " and " << b;
            }
        }
    }
    EXPECT_EQ(6, equalPairs);  // 13/140, 14/21, 14/76, 21/76, 163/224, 167/170
}

TEST(StyledMessage, ArgumentsInTheirStylesThenDefault) {
    test::RecordingStream stream(true, 200);
    stream.setStyle(4);
    StyledMessage("Use %0 or %1, not %2%A.").arg(std::string("-d")).arg("-p", 3).print(stream);
    stream.flush();
    // Text between placeholders in the style set before, each argument in its
    // own style followed by style 0; %2 has no argument and stays.
    EXPECT_EQ("{4}Use {2}-d{0} or {3}-p{0}, not %2%A.", stream.output);
    EXPECT_EQ(0, stream.style());
}

TEST(StyledMessage, FlushesPendingTextFirst) {
    test::RecordingStream stream(false, 200);
    stream.pending_ << "before ";
    stream.hasPending_ = true;
    StyledMessage("%0!").arg(std::string("x")).print(stream);
    EXPECT_EQ("before {2}x{0}!", stream.output);
}

}  // namespace
}  // namespace cli
