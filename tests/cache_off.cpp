// Linked into every test program: the binary cache starts off, as ctest
// runs each test (TOVU_CACHE_DISABLE=1 in its environment). A suite run by
// hand, all of it in one process, must not find in the caller's cache, or
// among its own earlier tests' results, a build it expects the driver to run
// or to fail. Tests of the cache turn it on in a folder of their own
// (CacheSettings). The library reads the setting at every build, so setting
// it before main is enough. A test program started by a test (a child that
// runs the same program) inherits the marker and keeps the environment its
// parent gave it, cache on or off.
#include <stdlib.h>

namespace {

int cacheOff() {
    if (getenv("VQTEST_ENVIRONMENT_SET") != nullptr) return 0;
    setenv("VQTEST_ENVIRONMENT_SET", "1", 1);
    return setenv("TOVU_CACHE_DISABLE", "1", 1);
}

[[maybe_unused]] const int kCacheOff = cacheOff();

}  // namespace
