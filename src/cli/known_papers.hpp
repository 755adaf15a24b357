// Which paper already holds a file's content: the service refuses a duplicate upload (409)
// without naming the paper, so ragctl finds it by the file's content hash in the library's
// listing and its trash, read once and read again when a hash is not in it yet.
#pragma once

#include "cli/async_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rag::cli {

struct KnownPaper {
  std::string paper_id;
  std::string status;  //!< "completed", "pending" (being imported) or "failed"
  bool in_trash = false;
  std::optional<std::int64_t> total_pages;
  std::optional<std::int64_t> chunk_count;
};

class KnownPapers {
 public:
  //! The paper whose file_hash is hash, or nullopt when the library holds none.
  boost::asio::awaitable<std::optional<KnownPaper>> find(AsyncService& service, std::string hash);

 private:
  boost::asio::awaitable<void> load(AsyncService& service);

  std::map<std::string, KnownPaper> by_hash_;  // from the last listing read
};

}  // namespace rag::cli
