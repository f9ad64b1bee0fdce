// Shared fixtures of the HTTP client tests: a private settings folder, the
// connection data made from global options, and a request object over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "cliInputStream.h"
#include "client/console/consoleTestStreams.h"
#include "client/frame/frameTestSupport.h"
#include "httpConnectionData.h"
#include "httpRequest.h"
#include "secCertificateStore.h"
#include "secLibraryContext.h"

namespace cli {
namespace test {

// Gives fixed answers, so a prompt for a user name or password never waits for a terminal.
class ScriptedInput : public CliInputStream {
public:
    bool isConsole() override { return false; }
    std::string readLine() override { return "nobody"; }
    SensitiveString readPassword() override {
        std::string text = "typed";
        return SensitiveString(text);
    }
};

// Runs with XDG_DATA_HOME in a fresh folder, so that the settings folder (and
// the schema cache in it) belong to the test alone.
class HttpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTempDir();
        ASSERT_FALSE(root_.empty());
        const char* old = std::getenv("XDG_DATA_HOME");
        // Kept apart from the text so that TearDown can tell an unset variable, which it unsets
        // again, from one that was set to an empty string.
        hadOld_ = old != nullptr;
        // Copied before setenv, because the pointer from getenv may no longer be valid after the
        // change.
        if (hadOld_) old_ = old;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        settings_ = root_ + "/data/.halvcmd";
    }
    void TearDown() override {
        // The request was built over the connection and the certificate store, and the store over
        // the library context, so they are released in that order and the context goes last.
        request_.reset();
        connection_.reset();
        certificates_.reset();
        if (libraryContext_ != nullptr) R_LIB_CTX_delete(libraryContext_);
        libraryContext_ = nullptr;
        if (hadOld_) {
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        removeTree(root_);
    }

    // Parses the words as a command line, with the program name in front, and rebuilds the store
    // and the connection. References from an earlier call end here. The argument pointers refer to
    // the caller's strings and are used during the call alone.
    HttpConnectionData& connect(const std::vector<std::string>& words) {
        std::vector<const char*> argv{"halvcmd"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        buildGlobalOptions(options_);
        GlobalOptionParser::parse(options_, static_cast<int>(argv.size()), argv.data());
        // Created on the first call and reused by later ones.
        if (libraryContext_ == nullptr) sec::LibraryContext::create(libraryContext_);
        certificates_.reset(new sec::CertificateStore(libraryContext_, slot_, input_, output_));
        connection_.reset(new HttpConnectionData(input_, output_, options_, slot_));
        return *connection_;
    }
    // Calls connect first, since the request refers to the objects made there; the result is valid
    // until the next call or TearDown.
    HttpRequest& makeRequest(const std::vector<std::string>& words, bool serviceMode = false) {
        connect(words);
        request_.reset(new HttpRequest(output_, *certificates_, *connection_, serviceMode));
        return *request_;
    }

    std::string root_;
    std::string old_;
    bool hadOld_ = false;
    std::string settings_;
    GlobalOptions options_;
    Config::TransactionSlot slot_;
    ScriptedInput input_;
    RecordingStream output_{false, 0};
    // Owned by the fixture and freed by hand in TearDown.
    R_LIB_CTX* libraryContext_ = nullptr;
    std::unique_ptr<sec::CertificateStore> certificates_;
    std::unique_ptr<HttpConnectionData> connection_;
    std::unique_ptr<HttpRequest> request_;
};

}  // namespace test
}  // namespace cli
