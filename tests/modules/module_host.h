// A test host of the FIPS module libraries: loads a built library the way a
// FIPS-mode host does and calls its one export.
#ifndef TESTS_MODULES_MODULE_HOST_H
#define TESTS_MODULES_MODULE_HOST_H

#include "modules/r_fips_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace modtest {

struct Library {
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) {
            ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
            return;
        }
        entry = reinterpret_cast<R_FIPS_MODULE_RESOURCE_FN>(dlsym(handle, "R_FIPS_MODULE_resource"));
    }
    ~Library() {
        if (handle) dlclose(handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The descriptor and the list of selector 4 (asserting success).
    void resources(const R_MODULE_DESC** desc, R_RES_LIST** list) const {
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry(R_FIPS_MODULE_SEL_RESOURCES, nullptr, desc, list), 0);
    }
    std::vector<const R_RES_ITEM*> items() const {
        const R_MODULE_DESC* desc = nullptr;
        R_RES_LIST* list = nullptr;
        resources(&desc, &list);
        std::vector<const R_RES_ITEM*> v;
        for (R_RES_LIST* p = list; p && *p; ++p) v.push_back(*p);
        return v;
    }

    void* handle;
    R_FIPS_MODULE_RESOURCE_FN entry = nullptr;
};

// The lines a command prints (the command names only build-tree paths).
inline std::vector<std::string> command_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(s);
    }
    EXPECT_EQ(pclose(f), 0) << command;
    return lines;
}

}  // namespace modtest

#endif
