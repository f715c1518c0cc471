// Clang thread-safety annotations; empty on other compilers.
#pragma once

#if defined(__clang__)
// These attributes only feed the compile-time analysis; they take no lock at run time.
#define TAMREL_TSA(x) __attribute__((x))
#else
// Expands to nothing, so annotated code still compiles but its locking goes unchecked.
#define TAMREL_TSA(x)
#endif

#define CAPABILITY(x) TAMREL_TSA(capability(x))
#define SCOPED_CAPABILITY TAMREL_TSA(scoped_lockable)
#define GUARDED_BY(x) TAMREL_TSA(guarded_by(x))
// Covers the data a pointer points to, while GUARDED_BY covers the pointer itself.
#define PT_GUARDED_BY(x) TAMREL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAMREL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAMREL_TSA(acquired_after(__VA_ARGS__))
// The caller must already hold the lock; with ACQUIRE the function takes it.
#define REQUIRES(...) TAMREL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAMREL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAMREL_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TAMREL_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TAMREL_TSA(no_thread_safety_analysis)
