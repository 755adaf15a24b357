#include "stores/vectors/row_chunks.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace rag {
namespace {

//! Threads that take a share of the row chunks of whichever scan asks; one fewer than the cores.
class RowChunkHelpers {
 public:
  //! One scan's work: open to helpers until it has all the ones it wants or its caller is done.
  struct Job {
    const std::function<void(std::size_t)>* work;
    std::size_t wanted;       //!< helpers the job can use
    std::size_t joined = 0;   //!< helpers that took it; the next one is worker joined + 1
    std::size_t running = 0;  //!< helpers still in their call
    std::condition_variable finished;
  };

  explicit RowChunkHelpers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~RowChunkHelpers() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  void run(Job& job) {
    {
      std::lock_guard guard(mutex_);
      open_.push_back(&job);
    }
    wake_.notify_all();
    (*job.work)(0);
    std::unique_lock lock(mutex_);
    // No helper joins once the caller is done: every chunk is taken.
    std::erase(open_, &job);
    job.finished.wait(lock, [&] { return job.running == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
      if (stopping_) return;
      Job& job = *open_.front();
      const std::size_t worker = ++job.joined;
      if (job.joined == job.wanted) open_.pop_front();
      ++job.running;
      lock.unlock();
      (*job.work)(worker);
      lock.lock();
      if (--job.running == 0) job.finished.notify_all();
    }
  }

  std::mutex mutex_;  //!< guards open_, stopping_ and the jobs' counts
  std::condition_variable wake_;
  std::deque<Job*> open_;  //!< jobs that still take helpers, oldest first
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  //!< last: they stop and join before the fields they use go
};

}  // namespace

void run_with_row_chunk_helpers(std::size_t workers, const std::function<void(std::size_t)>& work) {
  static RowChunkHelpers helpers(row_chunk_workers(true) - 1);
  RowChunkHelpers::Job job{.work = &work, .wanted = std::min(workers, row_chunk_workers(true)) - 1};
  if (job.wanted == 0) {
    work(0);
    return;
  }
  helpers.run(job);
}

}  // namespace rag
