// A print stream for tests: records what the wrapping writer hands to the
// device, with style changes as {n} markers, at a fixed width.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "cliPrintStream.h"

namespace cli {
namespace test {

class RecordingStream : public CliPrintStream {
public:
    // width 0 means no limit.
    RecordingStream(bool console, std::uint64_t width) : console_(console), width_(width) {}

    bool isConsole() override { return console_; }
    std::uint64_t getWidth() override { return width_ == 0 ? std::numeric_limits<std::uint64_t>::max() : width_; }
    CliPrintStream& setStyle(int style) override {
        if (style == style_) return *this;
        flushPending();
        style_ = style;
        output += "{" + std::to_string(style) + "}";
        return *this;
    }
    void flushBuffer() override { ++flushes; }
    CliPrintStream& writeBytes(const char* bytes, std::size_t length) override {
        output.append(bytes, length);
        return *this;
    }

    int style() const { return style_; }

    std::string output;
    int flushes = 0;

private:
    bool console_;
    std::uint64_t width_;
    int style_ = 0;
};

}  // namespace test
}  // namespace cli
