// The numbered texts that the client shows to its user, and their rendering with
// placeholders (%0 to %9, %a to %z for the arguments 0 to 35).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cli {

class CliPrintStream;

// Number of messages per language and number of languages in messageCatalogue.
constexpr int messageCount = 231;
constexpr int languageCount = 1;

// All texts, language after language: message id of language lang is entry
// lang * messageCount + id.
extern const char* const messageCatalogue[messageCount * languageCount];

// The current language; read at every lookup.
extern int catalogueLanguage;

// The text of message `id` in the current language.
const char* catalogueText(int id);

// Renders a format text with plain arguments.
class Message {
public:
    explicit Message(const char* format);
    // The text of catalogue message `id` in the current language.
    explicit Message(int id) : Message(catalogueText(id)) {}

    Message& arg(const std::string& value);
    Message& arg(const char* value);
    Message& arg(char value);

    std::string format() const;

private:
    const char* format_;
    std::vector<std::string> args_;
};

// Prints a format text to a print stream, each argument in its own style; the
// stream is left in style 0.
class StyledMessage {
public:
    explicit StyledMessage(const char* format);
    explicit StyledMessage(int id) : StyledMessage(catalogueText(id)) {}

    StyledMessage& arg(const char* value, int style);
    // Style 2 (bright).
    StyledMessage& arg(const std::string& value);

    void print(CliPrintStream& stream) const;

private:
    const char* format_;
    std::vector<std::pair<std::string, int>> args_;
};

}  // namespace cli
