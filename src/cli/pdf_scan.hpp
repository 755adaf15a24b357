// Which files `ragctl import PATH...` imports: each file named on the command line, and the PDFs
// found in each named folder. A folder is searched recursively; its hidden entries (names that
// begin with ".") are skipped, and a symbolic link is followed only when its target lies inside
// the folder. A file reached twice (named twice, or through a link) is imported once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rag::cli {

struct ScannedFile {
  std::filesystem::path path;  //!< as reached from the argument (the argument, then the folders below it)
  std::uintmax_t size = 0;     //!< bytes
};

//! A named path that cannot be imported, with the code and message reported for it.
struct PathProblem {
  std::filesystem::path path;
  std::string error_code;  //!< "file_not_found", "not_pdf" or "unreadable"
  std::string message;
};

struct ImportScan {
  //! In argument order; a folder's files sorted by path, those reached through links after the others.
  std::vector<ScannedFile> files;
  std::vector<PathProblem> problems;  //!< in argument order
  std::size_t ignored = 0;            //!< files in folders that are not PDFs
};

//! Whether the name ends in ".pdf", letters in any case (the rule of the service's upload).
bool has_pdf_extension(const std::filesystem::path& path);

//! The files and problems of the command line's paths.
ImportScan scan_import_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace rag::cli
