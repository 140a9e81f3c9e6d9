/*
 * Makes a uniquely named temporary folder and removes it with its contents, and sets or unsets one
 * environment variable for a scope.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vqtest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp fills in the XXXXXX in place and makes the folder.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vqctest_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped, so targets outside the tree keep their modes.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (hadOld_) old_ = old;
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (hadOld_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace vqtest
