// The import of one file: upload it, follow its progress to the end (the service's automatic
// retry included) and read the paper's page and chunk counts. A file whose content the library
// holds already is skipped, or followed when that paper's import is still running elsewhere.
#pragma once

#include "cli/async_service.hpp"
#include "cli/import_board.hpp"
#include "cli/import_result.hpp"
#include "cli/known_papers.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace rag::cli {

struct FileImportHooks {
  std::function<void()> started;                       //!< the import has its paper id
  std::function<void(bool stage_changed)> progressed;  //!< a progress event was taken into the import
};

//! What the imports of one run share: the service, what the library holds, the papers followed.
struct ImportContext {
  AsyncService& service;
  KnownPapers known;
  //! Paper id → the file whose lane follows (or followed) that paper's import: two files of one
  //! content meet at one paper, which only the first of them reports as imported.
  std::map<std::string, std::string> followed;
};

//! Imports the file at import.path, keeping import up to date as it goes. Failures end in the
//! result (a cancellation passes on, leaving import as it was).
boost::asio::awaitable<ImportResult> import_file(ImportContext& context, std::filesystem::path file,
                                                 RunningImport& import, const FileImportHooks& hooks);

}  // namespace rag::cli
