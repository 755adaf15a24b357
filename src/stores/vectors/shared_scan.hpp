// Searches that scan the same large set of rows at the same time share one pass over the matrix.
// A full scan reads every vector from memory, so on a large library the passes, not the
// arithmetic, bound how many searches a second the machine answers: the caller that finds no
// pass running scans for every query waiting at that moment, the others wait for their
// distances. The distances are exactly those of a scan of one's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace rag {

class SharedScan {
 public:
  //! Distances from `query` to the listed rows of a row-major matrix with `dim` columns, as
  //! l2_distances gives them; out[i] belongs to rows[i]. The caller keeps the matrix unchanged
  //! until the call returns.
  void distances(const float* matrix, std::size_t dim, std::span<const std::uint32_t> rows, const float* query,
                 std::span<float> out);

 private:
  struct Request;
  //! Takes `first` and the waiting requests over the same rows, up to the batch limit.
  std::vector<Request*> take_batch(Request& first);

  std::mutex mutex_;
  std::condition_variable pass_ended_;
  std::vector<Request*> waiting_;
  bool scanning_ = false;
};

}  // namespace rag
