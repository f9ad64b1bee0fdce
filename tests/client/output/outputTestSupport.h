// Helpers of the output format tests: a walk of a JSON reply into an observer
// that uses the model's scalar definitions for the values (objects and arrays
// are walked by hand), and a redirected print stream whose UTF-8 output is
// decoded and read back by Python's csv and json modules.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cliPrintStream.h"
#include "client/model/modelTestSupport.h"
#include "modelDefinitionObserver.h"

namespace cli {
namespace test {

// Walks `json` into `observer` as an object or array definition would, with
// strings, booleans, integers and doubles reported by their definitions.
inline void walk(const rapidjson::Value& json, ModelDefinitionObserver& observer) {
    static const auto text = makeTwin<std::string>();
    static const auto boolean = makeDefinition<SimpleTypeDefinition<bool>>(R"({"type":"boolean"})");
    static const auto integer = makeTwin<long long>();
    static const auto floating = makeTwin<double>();
    if (json.IsObject()) {
        observer.beginObject();
        for (const auto& member : json.GetObject()) {
            observer.beginMember(member.name.GetString());
            if (member.value.IsNull()) {
                observer.onNull(ModelDefinitionObserver::NoData());
            } else {
                walk(member.value, observer);
            }
            observer.endMember();
        }
        observer.endObject();
    } else if (json.IsArray()) {
        observer.beginArray();
        for (const auto& element : json.GetArray()) walk(element, observer);
        observer.endArray();
    } else if (json.IsString()) {
        text->observe("#", json, observer);
    } else if (json.IsBool()) {
        boolean->observe("#", json, observer);
    } else if (json.IsInt64()) {
        integer->observe("#", json, observer);
    } else {
        floating->observe("#", json, observer);
    }
}

// Output without the {n} style markers of the recording stream.
inline std::string plain(const std::string& output) {
    std::string out;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '{' && i + 2 < output.size() && output[i + 2] == '}' && output[i + 1] >= '0' &&
            output[i + 1] <= '9') {
            i += 2;
            continue;
        }
        out += output[i];
    }
    return out;
}

// Walks each page text inside beginList and endList.
inline void walkPages(ModelDefinitionObserver& observer, std::initializer_list<const char*> pages) {
    observer.beginList();
    for (const char* page : pages) {
        rapidjson::Document document;
        document.Parse(page);
        EXPECT_FALSE(document.HasParseError()) << page;
        walk(document, observer);
    }
    observer.endList();
}

// A print stream redirected to a temporary file, as standard output is when
// it goes to a pipe or file.
class RedirectedOutput {
public:
    RedirectedOutput() {
        char name[] = "/tmp/halv_output_XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        stream = std::make_unique<WinUtf8PrintStream>(fd_);
    }
    ~RedirectedOutput() {
        stream.reset();
        if (fd_ >= 0) ::close(fd_);
        std::remove(path_.c_str());
    }

    // The output decoded from UTF-8 by Python and passed through `script`,
    // which reads the text from the variable t and prints its result.
    std::string python(const std::string& script) {
        stream->flush();
        const std::string scriptPath = path_ + ".py";
        {
            std::ofstream file(scriptPath);
            file << "import csv, io, json, sys\n"
                 << "raw = open(sys.argv[1], 'rb').read()\n"
                 << "assert not raw.startswith(b'\\xef\\xbb\\xbf'), 'byte order mark'\n"
                 << "t = raw.decode('utf-8')\n"
                 << script << "\n";
        }
        const std::string command = "python3 " + scriptPath + " " + path_;
        std::string result;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.append(buffer, n);
            EXPECT_EQ(::pclose(pipe), 0) << result;
        }
        std::remove(scriptPath.c_str());
        return result;
    }

    std::unique_ptr<WinUtf8PrintStream> stream;

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace test
}  // namespace cli
