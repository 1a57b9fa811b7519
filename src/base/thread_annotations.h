// Clang's thread-safety annotations, in the style of Abseil's: they document
// which lock guards what, and clang checks them where it knows the lock.
// Under gcc they expand to nothing.
#pragma once

#if defined(__clang__)
#define VTRD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VTRD_THREAD_ANNOTATION(x)
#endif

#define VTRD_GUARDED_BY(x) VTRD_THREAD_ANNOTATION(guarded_by(x))
#define VTRD_PT_GUARDED_BY(x) VTRD_THREAD_ANNOTATION(pt_guarded_by(x))
#define VTRD_REQUIRES(...) VTRD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VTRD_EXCLUDES(...) VTRD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VTRD_CAPABILITY(x) VTRD_THREAD_ANNOTATION(capability(x))
#define VTRD_SCOPED_CAPABILITY VTRD_THREAD_ANNOTATION(scoped_lockable)
#define VTRD_ACQUIRE(...) VTRD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VTRD_RELEASE(...) VTRD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VTRD_ACQUIRE_SHARED(...) VTRD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VTRD_RELEASE_SHARED(...) VTRD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VTRD_TRY_ACQUIRE(...) VTRD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VTRD_REQUIRES_SHARED(...) VTRD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VTRD_NO_THREAD_SAFETY_ANALYSIS VTRD_THREAD_ANNOTATION(no_thread_safety_analysis)
