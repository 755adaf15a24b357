/*
 * Builds a zip archive in a temporary file with libzip and returns its bytes; the directory goes
 * away on return or exception.
 */
#include "support/zip_writer.hpp"

#include <zip.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace rag::test {

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  std::string path = (dir.path() / "package.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // The buffer isn't copied, so entries must stay alive until zip_close reads it.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

}  // namespace rag::test
