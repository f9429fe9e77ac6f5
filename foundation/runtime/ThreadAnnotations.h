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
