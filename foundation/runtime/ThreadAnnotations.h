#pragma once
// Thread-safety annotations. Under clang they feed -Wthread-safety; under g++
// they expand to nothing and serve as documentation of which mutex guards what.

#if defined(__clang__)
#define TARSEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARSEL_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with the named mutex held.
#define TARSEL_GUARDED_BY(mu) TARSEL_THREAD_ANNOTATION(guarded_by(mu))
// The pointee is read and written only with the named mutex held.
#define TARSEL_PT_GUARDED_BY(mu) TARSEL_THREAD_ANNOTATION(pt_guarded_by(mu))
// The function must be called with the named mutex held.
#define TARSEL_REQUIRES(...) TARSEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called without the named mutex held (it takes it).
#define TARSEL_EXCLUDES(...) TARSEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The class is a lock (a capability named by the string).
#define TARSEL_CAPABILITY(x) TARSEL_THREAD_ANNOTATION(capability(x))
// The class holds a lock for its scope.
#define TARSEL_SCOPED_CAPABILITY TARSEL_THREAD_ANNOTATION(scoped_lockable)
// The function takes / releases the named lock (the object itself when none is named).
#define TARSEL_ACQUIRE(...) TARSEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARSEL_RELEASE(...) TARSEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARSEL_TRY_ACQUIRE(...) TARSEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The same for a lock taken shared (readers side by side, no writer).
#define TARSEL_ACQUIRE_SHARED(...) TARSEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TARSEL_RELEASE_SHARED(...) TARSEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function asserts that the lock is held when it returns.
#define TARSEL_ASSERT_CAPABILITY(x) TARSEL_THREAD_ANNOTATION(assert_capability(x))
// The function is not checked (it locks in a way the analysis cannot follow).
#define TARSEL_NO_THREAD_SAFETY_ANALYSIS TARSEL_THREAD_ANNOTATION(no_thread_safety_analysis)
