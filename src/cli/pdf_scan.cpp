#include "cli/pdf_scan.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>
#include <system_error>

namespace rag::cli {

namespace fs = std::filesystem;

namespace {

bool is_hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

//! Whether path (canonical) is root (canonical) or lies below it.
bool is_inside(const fs::path& path, const fs::path& root) {
  const auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

//! Walks one named folder; state shared across the command line's paths.
class FolderWalk {
 public:
  FolderWalk(ImportScan& scan, std::set<fs::path>& seen_files) : scan_(scan), seen_files_(seen_files) {}

  void walk(const fs::path& folder) {
    std::error_code ec;
    root_ = fs::canonical(folder, ec);
    if (ec) {
      scan_.problems.push_back({folder, "unreadable", "无法读取目录: " + folder.string() + ": " + ec.message()});
      return;
    }
    visit_folder(folder, root_);
    // Links come after the real entries, so that a file reached both ways is named by its real path.
    while (!links_.empty()) {
      const fs::path link = links_.front();
      links_.pop_front();
      visit_target(link);
    }
  }

 private:
  void visit_folder(const fs::path& shown, const fs::path& real) {
    if (!seen_folders_.insert(real).second) return;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(shown, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
      scan_.problems.push_back({shown, "unreadable", "无法读取目录: " + shown.string() + ": " + ec.message()});
      return;
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) visit_entry(entry);
  }

  void visit_entry(const fs::path& entry) {
    if (is_hidden(entry)) return;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(entry, ec))) {
      links_.push_back(entry);
      return;
    }
    visit_target(entry);
  }

  void visit_target(const fs::path& entry) {
    std::error_code ec;
    const fs::path real = fs::canonical(entry, ec);  // a dangling link fails here
    if (ec || !is_inside(real, root_)) return;
    const fs::file_status status = fs::status(real, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
      visit_folder(entry, real);
    } else if (fs::is_regular_file(status)) {
      if (!has_pdf_extension(entry)) {
        ++scan_.ignored;
      } else if (seen_files_.insert(real).second) {
        scan_.files.push_back({entry, fs::file_size(real, ec)});
      }
    }
  }

  ImportScan& scan_;
  std::set<fs::path>& seen_files_;
  std::set<fs::path> seen_folders_;  // canonical folders walked, so that a link loop ends
  std::deque<fs::path> links_;       // links met, followed once the real entries are done
  fs::path root_;                    // the named folder, canonical
};

}  // namespace

bool has_pdf_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".pdf";
}

ImportScan scan_import_paths(const std::vector<fs::path>& paths) {
  ImportScan scan;
  std::set<fs::path> seen_files;  // canonical paths of the files taken
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
      FolderWalk(scan, seen_files).walk(path);
    } else if (!fs::exists(status)) {
      scan.problems.push_back({path, "file_not_found", "文件不存在: " + path.string()});
    } else if (!fs::is_regular_file(status) || !has_pdf_extension(path)) {
      scan.problems.push_back({path, "not_pdf", "只支持 PDF 文件"});
    } else if (seen_files.insert(fs::canonical(path, ec)).second) {
      scan.files.push_back({path, fs::file_size(path, ec)});
    }
  }
  return scan;
}

}  // namespace rag::cli
