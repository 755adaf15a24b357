/*
 * Lets concurrent callers of distances ride on one matrix scan. A large request is queued in
 * waiting_ under mutex_; a caller that finds scanning_ clear sets it, takes the matching requests
 * with take_batch, scans unlocked, then marks them done, while the others sleep on pass_ended_.
 * Small requests bypass all of this.
 */
#include "stores/vectors/shared_scan.hpp"

#include "stores/vectors/l2_search.hpp"

#include <algorithm>
#include <exception>

namespace rag {

namespace {

//! Scans smaller than this many floats stay in the caller's cache and run on their own.
constexpr std::size_t kSharedFloats = std::size_t{1} << 22;

//! Queries one pass serves at most: beyond it the arithmetic, not the memory, is the bound.
constexpr std::size_t kBatchLimit = 8;

}  // namespace

struct SharedScan::Request {
  const float* matrix;
  std::size_t dim;
  std::span<const std::uint32_t> rows;
  const float* query;
  float* out;
  bool done = false;
  std::exception_ptr failure;

  // Row numbers are compared one by one, as equal lists may lie in different memory; order counts
  // because out[i] belongs to rows[i].
  bool same_rows(const Request& other) const {
    return matrix == other.matrix && dim == other.dim && std::ranges::equal(rows, other.rows);
  }
};

std::vector<SharedScan::Request*> SharedScan::take_batch(Request& first) {
  std::vector<Request*> batch{&first};
  std::erase(waiting_, &first);
  // With ten matching requests queued, first and seven others are taken and two stay for a later
  // pass.
  for (auto it = waiting_.begin(); it != waiting_.end() && batch.size() < kBatchLimit;) {
    if ((*it)->same_rows(first)) {
      batch.push_back(*it);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return batch;
}

void SharedScan::distances(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                           const float* query, std::span<float> out) {
  if (rows.size() * dim < kSharedFloats) {
    l2_distances(matrix, dim, rows, query, out);
    return;
  }
  Request request{matrix, dim, rows, query, out.data(), false, nullptr};
  std::unique_lock lock(mutex_);
  waiting_.push_back(&request);
  // A request still not done while no pass runs is still in waiting_, so its caller leads the next
  // pass.
  while (!request.done) {
    if (scanning_) {
      pass_ended_.wait(lock);
      continue;
    }
    scanning_ = true;
    const std::vector<Request*> batch = take_batch(request);
    lock.unlock();
    std::vector<const float*> queries;
    std::vector<float*> outs;
    for (const Request* member : batch) {
      queries.push_back(member->query);
      outs.push_back(member->out);
    }
    std::exception_ptr failure;
    try {
      l2_distances_batch(matrix, dim, rows, queries, outs);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    for (Request* member : batch) {
      member->done = true;
      member->failure = failure;
    }
    scanning_ = false;
    pass_ended_.notify_all();
  }
  // Every caller in a failed batch rethrows the same exception.
  if (request.failure) std::rethrow_exception(request.failure);
}

}  // namespace rag
