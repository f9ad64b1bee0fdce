// A private temporary folder for the files of the openssl tool, which the
// tests run as an outside oracle, and the small file helpers around it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>

namespace halvtest {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/halv_test_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder; empty when it could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs an openssl command line (its error output discarded); true when it succeeded.
inline bool openssl(const std::string& args) { return std::system(("openssl " + args + " 2>/dev/null").c_str()) == 0; }

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

}  // namespace halvtest
