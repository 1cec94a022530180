// Clang's thread-safety attributes under short names of our own, so that the compiler checks which
// lock guards what; with other compilers they expand to nothing.
//
//   class Queue {
//    public:
//     void Push(int item) EXCLUDES(mutex_) {
//       Common::PlainLock lock(mutex_);
//       PushLocked(item);
//     }
//
//    private:
//     void PushLocked(int item) REQUIRES(mutex_) { items_.push_back(item); }
//
//     Common::PlainMutex mutex_;
//     std::vector<int> items_ GUARDED_BY(mutex_);
//   };
//
// The clang build with -Wthread-safety -Werror (scripts/test) turns a touch of `items_` without
// `mutex_` into a compile error. A lambda that runs under a lock the analysis cannot see (the
// predicate of a condition-variable wait) says so: `[&]() REQUIRES(mutex_) { ... }`.
#pragma once

#if defined(__clang__)
#define TARNWICK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks (capabilities) called `x` in the compiler's messages.
#define CAPABILITY(x) TARNWICK_THREAD_ATTRIBUTE(capability(x))
// On a class: its objects hold a lock for their scope (taken in the constructor, let go in the
// destructor).
#define SCOPED_CAPABILITY TARNWICK_THREAD_ATTRIBUTE(scoped_lockable)

// On a field or global: read and written only while holding `x`.
#define GUARDED_BY(x) TARNWICK_THREAD_ATTRIBUTE(guarded_by(x))
// On a pointer: what it points to is read and written only while holding `x`.
#define PT_GUARDED_BY(x) TARNWICK_THREAD_ATTRIBUTE(pt_guarded_by(x))

// On a lock: the order in which it is taken relative to the others named.
#define ACQUIRED_BEFORE(...) TARNWICK_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNWICK_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks named (exclusively, or at least shared).
#define REQUIRES(...) TARNWICK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNWICK_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the locks named (the function takes them itself).
#define EXCLUDES(...) TARNWICK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it takes, or lets go of, the locks named (a lock's own methods: no argument).
#define ACQUIRE(...) TARNWICK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `result` (its first argument).
#define TRY_ACQUIRE(...) TARNWICK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// On a function: once it returns, the calling thread holds `x` (it checks, or knows, so).
#define ASSERT_CAPABILITY(x) TARNWICK_THREAD_ATTRIBUTE(assert_capability(x))
// On a function: it returns (a reference to) the lock `x`.
#define RETURN_CAPABILITY(x) TARNWICK_THREAD_ATTRIBUTE(lock_returned(x))

// On a function: the analysis leaves it alone. Each use says why it cannot follow the locking.
#define NO_THREAD_SAFETY_ANALYSIS TARNWICK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
