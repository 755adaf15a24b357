// A readers-writer lock that lets a waiting writer in before readers that come after it, so that
// a stream of overlapping readers (searches) cannot hold a write (an import) off indefinitely,
// as the default POSIX lock, which prefers readers, can. Usable with std::unique_lock and
// std::shared_lock; not recursive.
#pragma once

#include <pthread.h>

namespace rag {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace rag
