// The numbered texts that the client shows to its user, and their rendering with
// placeholders (%0 to %9, %a to %z for the arguments 0 to 35).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cli {

// Looks up user-visible texts by number in one flat table and fills their placeholders with
// arguments. A caller picks a MessageId, catalogueText turns it into a format text for the
// language set in catalogueLanguage, and Message or StyledMessage holds that text while arguments
// are added one after another. Rendering comes last: format() gives a string, print() writes to a
// stream. The numbers, the table and messageCount have to change together, because an id is used
// as an index and not as a mere label.
class CliPrintStream;

// Catalogue message numbers, named for what the texts say (the texts are in
// messageCatalogue.cpp under the same numbers).
enum MessageId : int {
    // The values are written out because each one is an index within a language's block of the
    // table: in language 0, number 210 is entry 0 * 236 + 210 = 210. Renumbering a name without
    // moving its text would show the wrong message and raise no error.
    msgIs = 0,
    msgStartOptionHelp = 1,
    msgServerUnavailable = 2,
    msgServerInternalError = 3,
    msgFileOpenReadFailed = 4,
    msgNestedObjects = 5,
    msgNotEqual = 6,
    msgCertificatePolicyHelpWithStore = 7,
    msgOldThumbprint = 8,
    msgCertificateChoicePrompt = 9,
    msgDoubles = 10,
    msgSecureConnectionFailed = 11,
    msgHeaderOptionHelp = 12,
    msgSpeed = 13,
    msgAccessDeniedForbidden = 14,
    msgGreater = 15,
    msgTerabytesPerSecond = 16,
    msgInt64s = 17,
    msgInt8s = 18,
    msgRequiredParameterNotSet = 19,
    msgOneActiveCommand = 20,
    msgAccessDeniedUnauthorized = 21,
    msgOperatorPlaceholder = 22,
    msgIsNot = 23,
    msgTokenOptionHelp = 24,
    msgNumberPlaceholder = 25,
    msgKilobytesPerSecond = 26,
    msgUnexpectedErrorSeeTrace = 27,
    msgUserOptionHelp = 28,
    msgBytesPerSecond = 29,
    msgSerialNumber = 30,
    msgChoiceMark = 31,
    msgActionPlaceholder = 32,
    msgDayOutOfBounds = 33,
    msgObjectDoesNotExist = 34,
    msgFileRenameFailed = 35,
    msgCommandOrCategoryPlaceholder = 36,
    msgUint16s = 37,
    msgInt32s = 38,
    msgFileOpenWriteFailed = 39,
    msgDouble = 40,
    msgUnexpectedText = 41,
    msgFileGetSizeFailed = 42,
    msgStatusUser = 43,
    // Takes one argument, the description of the items. ArrayDefinition::formatDescription picks
    // this text for the plural and number 117 for the singular. Related texts lie far apart like
    // this, so select them by name and not by arithmetic on the ids.
    msgArraysOf = 44,
    msgObjects = 45,
    msgUnterminatedBracketExpression = 46,
    msgId = 47,
    msgExpectedVariableName = 48,
    msgOperatorForArrayFieldsOnly = 49,
    msgCertificateIdPlaceholder = 50,
    msgIn = 51,
    msgExpectedValue = 52,
    msgYearOutOfBounds = 53,
    msgDownloadComplete = 54,
    msgArgumentPlaceholder = 55,
    msgCertificateNotValidated = 56,
    msgPasswordOptionHelp = 57,
    msgUserNamePlaceholder = 58,
    msgRange = 59,
    msgRequiredParameterEmpty = 60,
    msgSuccess = 61,
    msgSyntaxError = 62,
    msgExitHelp = 63,
    msgCertificateDeleteHelp = 64,
    msgFileReadFailed = 65,
    msgQualifiersPlaceholder = 66,
    msgAddressPlaceholder = 67,
    msgValidFrom = 68,
    msgBoolean = 69,
    msgObjectNotFound = 70,
    msgFileWriteFailed = 71,
    msgUint64 = 72,
    msgUint8 = 73,
    msgArgumentMustBeBoolean = 74,
    msgConversionFailed = 75,
    msgAccessDeniedSessionExpired = 76,
    msgActionOptionsHelp = 77,
    msgDestinationNotSpecified = 78,
    msgFile = 79,
    msgCertificatePolicyHelp = 80,
    msgMegabytesPerSecond = 81,
    msgThumbprintAlgorithm = 82,
    msgFloats = 83,
    msgNotIn = 84,
    msgSize = 85,
    msgPassword = 86,
    msgUnknownObjectName = 87,
    msgInternalErrorSeeTrace = 88,
    msgNoMatchingCommand = 89,
    msgUnterminatedOperator = 90,
    msgNotIlike = 91,
    msgPasswordPlaceholder = 92,
    msgSelectAttributesHelp = 93,
    msgSubject = 94,
    msgRemovingCredentials = 95,
    msgExpectedOperator = 96,
    msgMinuteOutOfBounds = 97,
    msgNotContains = 98,
    msgTokenPlaceholder = 99,
    msgOptionsTopicHelp = 100,
    msgFiles = 101,
    msgCertificateIdHelp = 102,
    msgUnterminatedToken = 103,
    msgSessionHelp = 104,
    msgSizes = 105,
    msgPasswords = 106,
    msgOperatorForStringFieldsOnly = 107,
    msgQueryConditionHelp = 108,
    msgPasswordPrompt = 109,
    msgRemoteCertificate = 110,
    msgStatusSystem = 111,
    msgMismatchedOpeningBracket = 112,
    msgUint32s = 113,
    msgInt16s = 114,
    msgIlike = 115,
    msgHelpCommandHelp = 116,
    // The singular partner of number 44. Its argument is still the plural description of the
    // items, since one list holds several of them.
    msgArrayOf = 117,
    msgObject = 118,
    msgExpectedCommaOrClosingBracket = 119,
    msgValueOutOfRange = 120,
    msgParsingFailedNear = 121,
    msgOptionalMark = 122,
    msgLogoutAllHelp = 123,
    msgNotContainedIn = 124,
    msgVersionHelp = 125,
    msgObjectTypeHelp = 126,
    msgAsyncHelp = 127,
    msgFractionOutOfBounds = 128,
    msgSessionCommands = 129,
    msgIssuer = 130,
    msgLimitHelp = 131,
    msgClearCacheHelp = 132,
    msgCategoryListHeader = 133,
    msgSavingCredentials = 134,
    msgUnexpectedSymbol = 135,
    msgInvalidValueFor = 136,
    msgUniqueName = 137,
    msgExpectedConditionOrBracket = 138,
    msgBooleans = 139,
    msgSpeeds = 140,
    msgCertificateListHelp = 141,
    msgExpectedSpaceBefore = 142,
    msgLessEqual = 143,
    msgFilterPrompt = 144,
    msgStatusTimezone = 145,
    msgCertificateNotFound = 146,
    msgTokenPrompt = 147,
    msgUserNamePrompt = 148,
    msgRemoteHelpNote = 149,
    msgAmbiguousOption = 150,
    msgMalformedResponse = 151,
    msgSaveDestinationHelp = 152,
    msgTokenRequired = 153,
    msgUnexpectedToken = 154,
    msgPasswordPromptForHost = 155,
    msgStatusHelp = 156,
    msgObjectNameNotSpecified = 157,
    msgLess = 158,
    msgGigabytesPerSecond = 159,
    msgFileFlushFailed = 160,
    msgLogoutHelp = 161,
    msgOutputFormatHelp = 162,
    msgDateTime = 163,
    msgContains = 164,
    msgStrings = 165,
    msgWhere = 166,
    msgTimesOfDay = 167,
    msgSetNeedsParameter = 168,
    msgLoginHelp = 169,
    msgTimeOfDay = 170,
    msgHelpTopicMissing = 171,
    msgInvalidFieldName = 172,
    msgFilterExamples = 173,
    msgValidTo = 174,
    msgVersionText = 175,
    msgTypeLine = 176,
    msgListOfNames = 177,
    msgInt64 = 178,
    msgInt8 = 179,
    msgRemoteCertificateChanged = 180,
    msgUint32 = 181,
    msgInt16 = 182,
    msgHourOutOfBounds = 183,
    msgFloat = 184,
    msgWhereOneOf = 185,
    msgEqual = 186,
    msgDefaultMark = 187,
    msgMonthOutOfBounds = 188,
    msgStatusLoginTime = 189,
    msgDestinationPortHelp = 190,
    msgRequestFailed = 191,
    msgVariablePlaceholder = 192,
    msgWrongData = 193,
    msgUint64s = 194,
    msgUint8s = 195,
    msgOptionExpectsValue = 196,
    msgNotLike = 197,
    msgGreaterEqual = 198,
    msgFilterSyntaxHelp = 199,
    msgSecondsOutOfBounds = 200,
    msgUnresolvedHost = 201,
    msgHelpUsageHint = 202,
    msgRemoteHelpFailed = 203,
    msgTokenInvalid = 204,
    msgCertificateDeleteAllHelp = 205,
    msgThumbprint = 206,
    msgOperatorNeedsKeyword = 207,
    msgOperationFailed = 208,
    msgContainedIn = 209,
    // Takes the property's name as its argument and serves as the help text of the "clear_" flag
    // that nullable lists offer.
    msgSetNull = 210,
    msgSingleActionHelp = 211,
    msgPetabytesPerSecond = 212,
    msgUint16 = 213,
    msgInt32 = 214,
    msgSeveralObjects = 215,
    msgLike = 216,
    msgSortHelp = 217,
    msgArray = 218,
    msgString = 219,
    msgMismatchedClosingBracket = 220,
    msgQueryAllHelp = 221,
    msgOperationHelp = 222,
    msgObjectPlaceholder = 223,
    msgDateTimes = 224,
    msgOperatorNotForObject = 225,
    msgUnexpectedOperator = 226,
    msgExpectedKeywords = 227,
    msgSecureVersion = 228,
    msgOperatorNotForArray = 229,
    msgActions = 230,
    msgSchemaNotJson = 231,
    msgSchemaNestedTooDeep = 232,
    msgRemoteHelpPartial = 233,
    msgObjectHelpLeftOut = 234,
    // The highest number, so messageCount is 235 + 1 = 236. A new message goes after it with the
    // next number, together with a raised messageCount and a text at the same position in each
    // language's block; a gap would leave an entry that no name reaches.
    msgObjectHelpLeftOutPaths = 235,
};

// Number of messages per language and number of languages in messageCatalogue.
constexpr int messageCount = 236;
// With one language, 0 is the sole valid value of catalogueLanguage: language 1 would start at
// entry 1 * 236, just past the end of the table. Raising this count needs a further full block of
// messageCount texts.
constexpr int languageCount = 1;

// All texts, language after language: message id of language lang is entry
// lang * messageCount + id.
extern const char* const messageCatalogue[messageCount * languageCount];

// The current language; read at every lookup.
extern int catalogueLanguage;

// The text of message `id` in the current language.
const char* catalogueText(MessageId id);

// Renders a format text with plain arguments.
class Message {
public:
    // Takes a format text directly, for texts outside the catalogue. Explicit, so that a plain
    // string is not turned into a Message by accident. The catalogue constructor delegates here
    // with the text looked up at that moment, so a later change of language does not reach an
    // existing object.
    explicit Message(const char* format);
    // The text of catalogue message `id` in the current language.
    explicit Message(MessageId id) : Message(catalogueText(id)) {}

    // Arguments are numbered by the order of the calls: the first fills %0, the tenth %9, the
    // eleventh %a and the thirty-sixth %z. Returning the object allows chains such as
    // Message(msgSetNull).arg(name).format().
    Message& arg(const std::string& value);
    Message& arg(const char* value);
    // Needed for single characters, because a char converts implicitly neither to std::string nor
    // to const char*.
    Message& arg(char value);

    // Const, so rendering leaves the text and the arguments in place and can be repeated.
    std::string format() const;

private:
    // A bare pointer with no owner in this class: a text passed in by the caller has to stay alive
    // until the last format() call.
    const char* format_;
    // Held as strings, so an argument's source may go away before rendering. The position in the
    // vector is the placeholder's number.
    std::vector<std::string> args_;
};

// Prints a format text to a print stream, each argument in its own style; the
// stream is left in style 0.
class StyledMessage {
public:
    // As with Message, the pointer is kept and not the characters, so the text must outlive the
    // object.
    explicit StyledMessage(const char* format);
    explicit StyledMessage(MessageId id) : StyledMessage(catalogueText(id)) {}

    // The style belongs to this one argument. Leaving it out selects the std::string overload even
    // for a literal, which then gets style 2.
    StyledMessage& arg(const char* value, int style);
    // Style 2 (bright).
    StyledMessage& arg(const std::string& value);

    // The stream is used for this call and is not kept in a member, so one message can be printed
    // to several streams.
    void print(CliPrintStream& stream) const;

private:
    const char* format_;
    // The text of each argument with its style, in placeholder order.
    std::vector<std::pair<std::string, int>> args_;
};

}  // namespace cli
