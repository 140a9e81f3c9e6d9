// The registry lock (CODatabase::mutex_) as the rest of the library names it.
//
// Tables outside the registry that the registry lock guards (the build
// object's device and ISA tables) and the functions that read them cannot
// name a registry's member. They name `registryLock` instead: a capability
// with no state, which the registry's guards below take together with the
// registry's own lock. A function declared REQUIRES_SHARED(registryLock)
// is then callable only from code that holds a registry's lock. It costs
// nothing at run time.
#pragma once

#include "utils/rwlock.h"
#include "utils/threadSafety.h"

namespace vqc {

struct CAPABILITY("registry lock") RegistryLockName {};
inline RegistryLockName registryLock;

// A registry's lock held exclusively for the guard's scope.
class SCOPED_CAPABILITY RegistryWriteLock {
public:
    explicit RegistryWriteLock(RwLock& lock) ACQUIRE(lock, registryLock) : hold_(lock) {}
    ~RegistryWriteLock() RELEASE() {}
    RegistryWriteLock(const RegistryWriteLock&) = delete;
    RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;

private:
    WriteLock hold_;
};

// A registry's lock held shared for the guard's scope.
class SCOPED_CAPABILITY RegistryReadLock {
public:
    explicit RegistryReadLock(RwLock& lock) ACQUIRE_SHARED(lock, registryLock) : hold_(lock) {}
    ~RegistryReadLock() RELEASE() {}
    RegistryReadLock(const RegistryReadLock&) = delete;
    RegistryReadLock& operator=(const RegistryReadLock&) = delete;

private:
    ReadLock hold_;
};

}  // namespace vqc
