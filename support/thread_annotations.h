// Clang's thread-safety attributes under short names. With clang and
// -Wthread-safety the compiler checks that every field marked GUARDED_BY is
// touched only with its lock held; other compilers see nothing.
#ifndef FERLUX_SUPPORT_THREAD_ANNOTATIONS_H_
#define FERLUX_SUPPORT_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define FERLUX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FERLUX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FERLUX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FERLUX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FERLUX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FERLUX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FERLUX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FERLUX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  FERLUX_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) FERLUX_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) FERLUX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) FERLUX_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) FERLUX_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) FERLUX_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FERLUX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FERLUX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // FERLUX_SUPPORT_THREAD_ANNOTATIONS_H_
