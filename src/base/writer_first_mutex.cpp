/*
 * Wraps a POSIX readers-writer lock set to prefer writers. The blocking calls turn error codes
 * into std::system_error, while the try calls report any failure as false.
 */
#include "base/writer_first_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace rag {
namespace {

// pthread functions return the error number and do not set errno.
void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "rwlock attributes");
  // In glibc it is the non-recursive kind that makes new readers wait; a thread that takes the
  // read lock again while a writer waits can therefore deadlock.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int result = pthread_rwlock_init(&lock_, &attributes);
  // Destroyed before the check, so a throw does not skip it.
  pthread_rwlockattr_destroy(&attributes);
  check(result, "rwlock");
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }

void WriterFirstMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "rwlock write lock"); }

bool WriterFirstMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterFirstMutex::unlock() { pthread_rwlock_unlock(&lock_); }

void WriterFirstMutex::lock_shared() {
  int result;
  // A read lock fails with EAGAIN only when the count of readers overflows; it is retried.
  while ((result = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {}
  check(result, "rwlock read lock");
}

bool WriterFirstMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterFirstMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace rag
