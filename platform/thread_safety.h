// Locks that clang's thread-safety analysis (-Wthread-safety) can follow,
// and the annotations that say which lock guards what. Under clang the
// macros are its capability attributes; under any other compiler they are
// empty, so the annotations cost nothing and change nothing.
//
//   Mutex           a std::mutex that the analysis knows as a lock.
//   MutexLock       holds a Mutex for its scope (as std::lock_guard).
//   UniqueMutexLock holds a Mutex for its scope, can let it go and take it
//                   again, and hands its std::unique_lock to a condition
//                   variable's wait (which gives the mutex back before it
//                   returns).
//
//   GUARDED_BY(m)   a member read or written only with m held
//   REQUIRES(m)     a function called only with m held
//   EXCLUDES(m)     a function called only without m (it takes m itself)
//   ACQUIRE/RELEASE a function that takes or lets go of a lock
#pragma once

#include <mutex>

#if defined(__clang__)
#define VAULTIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VAULTIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VAULTIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VAULTIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VAULTIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VAULTIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VAULTIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VAULTIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VAULTIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VAULTIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VAULTIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VAULTIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VAULTIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vaultix {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The mutex itself, for a std::unique_lock (UniqueMutexLock).
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For std::condition_variable::wait and its kin only: the wait lets the
  // mutex go and holds it again when it returns, so the lock is held
  // before and after as the analysis assumes.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vaultix
