// Lock contracts that the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety) knows from these which mutex guards which field and
// which functions take or need which lock, and reports every access that
// breaks the contract. Other compilers see no annotations.
//
// libstdc++'s std::mutex carries no annotations, so the library's own locks
// are kotu::Mutex, held with kotu::MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KOTU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOTU_THREAD_ANNOTATION(x)
#endif

#define KOTU_CAPABILITY(name) KOTU_THREAD_ANNOTATION(capability(name))
#define KOTU_SCOPED_CAPABILITY KOTU_THREAD_ANNOTATION(scoped_lockable)
// A field that is read and written only with the lock held.
#define KOTU_GUARDED_BY(lock) KOTU_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose pointee is read and written only with the lock held.
#define KOTU_PT_GUARDED_BY(lock) KOTU_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that takes, releases, needs or must not hold the lock.
#define KOTU_ACQUIRE(...) KOTU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KOTU_RELEASE(...) KOTU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KOTU_REQUIRES(...) KOTU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KOTU_EXCLUDES(...) KOTU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace kotu {

// A std::mutex the analysis can follow. Not copyable, not movable.
class KOTU_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KOTU_ACQUIRE() { mutex_.lock(); }
  void unlock() KOTU_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, as std::unique_lock does:
// unlock() and lock() release and take it again in between (and make it a
// lock that std::condition_variable_any can wait with). Not copyable.
class KOTU_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KOTU_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KOTU_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KOTU_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() KOTU_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace kotu
