// Lock contracts the compiler checks: clang's thread-safety attributes
// under short names. `make lint` compiles the library with clang and
// -Wthread-safety -Werror; every other compiler sees nothing.
//
//   CAPABILITY("mutex")        a class whose objects are locks
//   SCOPED_CAPABILITY          a guard that holds a lock for its scope
//   GUARDED_BY(lock)           a member read under `lock` (shared at least)
//                              and written under it held exclusively
//   PT_GUARDED_BY(lock)        the same for what a pointer member points at
//   REQUIRES(lock) / REQUIRES_SHARED(lock)
//                              the caller holds `lock` (exclusively / at
//                              least shared): the "...WithoutLock" forms
//   ACQUIRE / ACQUIRE_SHARED / RELEASE / RELEASE_SHARED / TRY_ACQUIRE /
//   TRY_ACQUIRE_SHARED         what a lock's own functions do
//   EXCLUDES(lock)             the caller must not hold `lock` (the
//                              function takes it)
//   ACQUIRED_BEFORE / ACQUIRED_AFTER
//                              lock order (checked only with
//                              -Wthread-safety-beta)
//   RETURN_CAPABILITY(lock)    the function returns a reference to `lock`
//   ASSERT_CAPABILITY / ASSERT_SHARED_CAPABILITY
//                              after the call the analysis takes `lock` as
//                              held
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked; say why next
//                              to it
#pragma once

#if defined(__clang__)
#define VQC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VQC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VQC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VQC_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VQC_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VQC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VQC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VQC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VQC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VQC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VQC_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VQC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VQC_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VQC_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VQC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VQC_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VQC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VQC_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VQC_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) VQC_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VQC_THREAD_ANNOTATION(no_thread_safety_analysis)
