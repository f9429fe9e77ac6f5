#pragma once
// Mutex and MutexLock: std::mutex with clang thread-safety annotations, so that
// members marked TARSEL_GUARDED_BY(mu_) are checked by -Wthread-safety.
//
//   mutable Mutex mu_;
//   int count_ TARSEL_GUARDED_BY(mu_) = 0;
//   void bump() { MutexLock lock(mu_); ++count_; }
//
// SharedMutex with ReaderMutexLock / WriterMutexLock: the same for state many
// threads read at once and few change.
//
// Condition variables wait on `lock.native()` (a std::unique_lock<std::mutex>);
// a predicate lambda that reads guarded members starts with `mu_.assertHeld()`,
// since the analysis cannot see that the wait calls it with the mutex held.

#include <mutex>
#include <shared_mutex>

#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TARSEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TARSEL_ACQUIRE() { m_.lock(); }
  void unlock() TARSEL_RELEASE() { m_.unlock(); }
  bool try_lock() TARSEL_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the mutex is held here (inside wait predicates).
  void assertHeld() const TARSEL_ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope. unlock()/lock() release and take it again early.
class TARSEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TARSEL_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() TARSEL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TARSEL_RELEASE() { lock_.unlock(); }
  void lock() TARSEL_ACQUIRE() { lock_.lock(); }

  // The underlying lock, for std::condition_variable and Clock::waitFor.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds two Mutexes for its scope, taken together without a lock-order
// deadlock (copying one guarded object into another).
class TARSEL_SCOPED_CAPABILITY MutexLockPair {
 public:
  MutexLockPair(Mutex& a, Mutex& b) TARSEL_ACQUIRE(a, b) : a_(a.native()), b_(b.native()) { std::lock(a_, b_); }
  ~MutexLockPair() TARSEL_RELEASE() {
    a_.unlock();
    b_.unlock();
  }
  MutexLockPair(const MutexLockPair&) = delete;
  MutexLockPair& operator=(const MutexLockPair&) = delete;

 private:
  std::mutex& a_;
  std::mutex& b_;
};

// A std::shared_mutex the analysis knows: readers share it, a writer has it alone.
class TARSEL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TARSEL_ACQUIRE() { m_.lock(); }
  void unlock() TARSEL_RELEASE() { m_.unlock(); }
  void lock_shared() TARSEL_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() TARSEL_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex shared (reading) for its scope.
class TARSEL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) TARSEL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() TARSEL_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex alone (writing) for its scope.
class TARSEL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) TARSEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() TARSEL_RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tarsel
