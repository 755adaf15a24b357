// What ragctl import shows while it runs: the imports in flight, each with its stage, percent
// and pages, and the totals so far. The scheduler writes it; the progress views read it.
#pragma once

#include "cli/import_result.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

namespace rag::cli {

using Clock = std::chrono::steady_clock;

struct RunningImport {
  std::string path;
  std::string paper_id;          //!< empty until the service has accepted the upload
  std::string stage = "upload";  //!< "upload", then the service's stages ("pending", "parse", ... "done", "failed")
  int percent = 0;
  std::optional<std::int64_t> extracted_pages;
  std::optional<std::int64_t> total_pages;
  std::string detail;  //!< the service's stage detail
  Clock::time_point started = Clock::now();

  //! Takes a progress event of the service; true when it moved the import to another stage.
  bool take_event(const boost::json::object& event);
};

struct ImportBoard {
  std::size_t files = 0;  //!< files to import in all
  std::size_t imported = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  std::int64_t pages = 0;            //!< pages of the imported files
  std::list<RunningImport> running;  //!< in start order; entries stay put while others come and go
  Clock::time_point started = Clock::now();

  std::size_t ended() const { return imported + skipped + failed; }
  double elapsed_seconds() const;
  //! Pages imported per second of the run so far.
  double pages_per_second() const;
  //! Counts an ended file.
  void count(const ImportResult& result);
};

}  // namespace rag::cli
