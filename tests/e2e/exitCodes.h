// The exit codes of halvcmd the end-to-end tests expect.
#pragma once

#include <string>

namespace cli {
namespace test {

// A listing ends with success; so does a session on a terminal ended with
// "exit".
const int listingDone = 0;
const int sessionEnded = 0;
// An error in what halvcmd was told to do (a word, an option, a file it
// names).
const int syntaxError = 3;
// An error the server answered, or a schema of the server's the client
// cannot use.
const int serverError = 4;
// A failure on the client's side.
const int clientError = 5;
// A listing cut at the default record limit.
const int limitWarning = 6;

// The server's error of a request answered with a status that names no error
// of its own.
inline std::string failedWith(int status) {
    return "Request has failed on remote server.\nCause: the server answered with HTTP status " +
           std::to_string(status) + ".";
}

}  // namespace test
}  // namespace cli
