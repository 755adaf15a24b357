// How the import of one file ended, as ragctl import reports it (one JSON line with --json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rag::cli {

enum class ImportOutcome { kImported, kSkipped, kFailed };

//! "imported", "skipped" or "failed".
std::string_view outcome_name(ImportOutcome outcome);

struct ImportResult {
  std::string path;  //!< the file as found on the command line or in its folder
  ImportOutcome outcome = ImportOutcome::kFailed;
  std::optional<std::string> paper_id;  //!< the new paper, or the one already holding the content
  std::optional<std::int64_t> pages;
  std::optional<std::int64_t> chunks;
  double seconds = 0;                     //!< from the upload's start to the end
  std::optional<std::string> error_code;  //!< the pipeline's code, or ragctl's own for a file never imported
  std::string message;                    //!< a failure's message, or why the file was skipped
};

//! The result as one line of JSON: path, paper_id, outcome, pages, chunks, seconds,
//! error_code and message (null where there is no value).
std::string result_json_line(const ImportResult& result);

}  // namespace rag::cli
