// thread_annotations.h - clang's thread-safety attributes: which mutex guards
// which field, and which functions take, release or need a mutex. Built with
// clang and -Wthread-safety, a field touched without its mutex is a compile
// error; other compilers ignore the attributes.
#ifndef QX_THREAD_ANNOTATIONS_H
#define QX_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define QX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QX_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QX_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QX_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QX_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) QX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QX_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif // QX_THREAD_ANNOTATIONS_H
