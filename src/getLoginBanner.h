// The login banner of the storage system, printed when an interactive
// session starts and the system has its banner switched on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "httpRequest.h"

namespace cli {

class CliPrintStream;

class GetLoginBanner : public HttpRequestCompleteHandlerBase, public HttpResponseDataHandlerBase {
public:
    // The banner is printed on `output` (the run's standard output stream).
    GetLoginBanner(HttpRequest& request, CliPrintStream& output);
    ~GetLoginBanner() override;

    // Fetches the banner and prints it on the standard output; request
    // failures pass to the caller.
    void request();

    bool onResponseData(const char* bytes, std::size_t count) override;
    bool onRequestComplete(std::int32_t status) override;

    // The last banner text printed.
    const std::string& banner() const { return banner_; }

    // Prints each line of `text` followed by a line feed through the print
    // stream, as a server's text (its control and directional formatting
    // characters escaped, a NUL as any other, the text after it kept); a
    // trailing line feed adds no empty line.
    void printLines(const std::string& text);

private:
    HttpRequest& request_;
    CliPrintStream& output_;
    std::vector<char> buffer_;
    std::string banner_;
};

}  // namespace cli
