/*
 * Packs entries into a zip through a temporary file, and unpacks a zip straight from memory with
 * libzip. Both directions hand libzip pointers into the caller's strings, which must therefore
 * live until the archive is closed or discarded.
 */
#include "support/zip_files.hpp"

#include <zip.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace rag::test {

std::string zip_bytes(const ZipEntries& entries) {
  TempDir dir;
  std::string path = (dir.path() / "package.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // The source passes to the archive only when the add succeeds, so here it is still ours to
      // free.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The file is written here, so it can be read back only after a successful close.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

ZipEntries zip_entries(const std::string& bytes, std::size_t max_entry_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    throw std::runtime_error("not a zip archive");
  }
  ZipEntries out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    // Checked before the buffer is allocated; an entry of exactly max_entry_bytes is kept, a
    // longer one is skipped.
    if (zip_stat_index(archive, i, 0, &st) != 0 || st.size > max_entry_bytes) continue;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (!file) continue;
    std::string content(st.size, '\0');
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    out.emplace_back(st.name, std::move(content));
  }
  zip_discard(archive);
  return out;
}

}  // namespace rag::test
