// Reads one of the public Wycheproof vector files from the shared test data.
#pragma once

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>

namespace halvtest {

// The parsed file; a missing or unreadable file gives a document that holds a
// parse error, so a test asserting !HasParseError() names the problem.
inline rapidjson::Document loadWycheproof(const std::string& name) {
    std::ifstream f(std::string(HALV_TESTDATA_DIR) + "/wycheproof/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    rapidjson::Document doc;
    doc.Parse(ss.str().c_str());
    return doc;
}

}  // namespace halvtest
