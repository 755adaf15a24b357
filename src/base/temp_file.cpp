/*
 * Creates a uniquely named file, writes the content, closes it and keeps just the path, which the
 * destructor removes.
 */
#include "base/temp_file.hpp"

#include "base/errno_error.hpp"

#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace rag {

TemporaryFile::TemporaryFile(std::string_view prefix, std::string_view suffix, std::string_view content) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // Fills in the six X's in place; the suffix length tells it where they end.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw_errno("cannot create a temporary file");
  path_ = pattern;
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and remove may change errno. The destructor does not run for a
      // constructor that throws, so the file is removed here.
      int error = errno;
      ::close(fd);
      std::filesystem::remove(path_);
      throw std::system_error(error, std::generic_category(), "cannot write a temporary file");
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

TemporaryFile::~TemporaryFile() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace rag
