// Mutexes that clang's thread-safety analysis can follow (-Wthread-safety, an error in the
// clang build): a member names the mutex that guards it with GUARDED_BY, a function the one it
// needs held with REQUIRES, and the compiler checks every access. Other compilers read the
// annotations as nothing.
//
// std::mutex carries no annotations in libstdc++, so the guarded classes hold a Mutex, lock it
// with a MutexLock (or a CondVar's wait), and the analysis sees each acquire and release.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SENTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SENTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SENTREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SENTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SENTREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SENTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SENTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SENTREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SENTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SENTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SENTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SENTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SENTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SENTREL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SENTREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SENTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over one Mutex, which the caller holds at every wait; a wait releases
// it while it sleeps and holds it again when it returns, as std::condition_variable does.
// (The analysis cannot tie the Mutex named here to the caller's, so the waits carry no
// annotation; the caller's function says what it holds.)
class CondVar {
 public:
  explicit CondVar(Mutex& mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  // Waits until `until` passes or a notify; true when woken before `until` (which may also be
  // a spurious wake: callers test their condition again).
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock<std::mutex> lock(mutex_.mutex_, std::adopt_lock);
    const bool woken = changed_.wait_until(lock, until) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& span) {
    return wait_until(std::chrono::steady_clock::now() + span);
  }
  void notify_one() { changed_.notify_one(); }
  void notify_all() { changed_.notify_all(); }

 private:
  Mutex& mutex_;
  std::condition_variable changed_;
};

}  // namespace platform
