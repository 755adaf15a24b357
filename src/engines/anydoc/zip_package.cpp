/*
 * Reads a zip archive through libzip, straight from the caller's bytes. The constructor walks the
 * directory once, applying the package-wide limits and filling names_, which later decides whether
 * an entry exists. Read is a thin wrapper that collects what read_pieces delivers, so both obey
 * the same limits. Inflated bytes are charged to the shared budget on each read, so reading an
 * entry twice charges it twice. Path resolution is separate and works on text alone, without
 * checking that the result exists.
 */
#include "engines/anydoc/zip_package.hpp"

#include <zip.h>

#include <algorithm>

#include "engines/anydoc/conversion_error.hpp"

namespace rag::anydoc {
namespace {

[[noreturn]] void damaged(const std::string& what) { throw ConversionError(FailureKind::damaged, what); }

}  // namespace

ZipPackage::ZipPackage(std::string_view bytes, ConversionBudget& budget) : budget_(budget) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero leaves ownership of the buffer with the caller, so libzip will not free it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) damaged("cannot read the zip package");
  archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive_) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    // The reason is copied before zip_error_fini, which may release the text it points to.
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    damaged("not a readable zip package: " + reason);
  }
  zip_error_fini(&error);
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0) damaged("zip package without a directory");
  if (static_cast<std::uint64_t>(count) > budget_.limits().max_zip_entries) {
    // The destructor does not run when a constructor throws, so the archive is discarded here by
    // hand.
    zip_discard(archive_);
    archive_ = nullptr;
    throw ConversionError(FailureKind::safety_limits, "zip package has too many entries");
  }
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // An entry skipped here never enters names_, so has and read treat it as absent.
    if (zip_stat_index(archive_, i, 0, &st) != 0 || !st.name) continue;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      zip_discard(archive_);
      archive_ = nullptr;
      throw ConversionError(FailureKind::encrypted, "zip entries are encrypted");
    }
    if (st.valid & ZIP_STAT_SIZE) declared += st.size;
    names_.emplace_back(st.name);
  }
  // A package that declares more than the whole budget is refused before anything is inflated.
  if (declared > budget_.limits().max_decompressed_bytes) {
    zip_discard(archive_);
    archive_ = nullptr;
    throw ConversionError(FailureKind::safety_limits, "zip package declares too many decompressed bytes");
  }
}

ZipPackage::~ZipPackage() {
  if (archive_) zip_discard(archive_);
}

bool ZipPackage::has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::optional<std::string> ZipPackage::read(std::string_view name) {
  std::string content;
  if (!read_pieces(name, [&](std::string_view piece) { content.append(piece); })) return std::nullopt;
  return content;
}

bool ZipPackage::read_pieces(std::string_view name, const std::function<void(std::string_view)>& sink) {
  // Absence is settled first, so a failure to open below means a damaged package and not a missing
  // part.
  if (!has(name)) return false;
  budget_.check_time();
  zip_file_t* file = zip_fopen(archive_, std::string(name).c_str(), 0);
  if (!file) damaged("cannot open zip entry " + std::string(name));
  std::uint64_t inflated = 0;
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
    if (n < 0) {
      zip_fclose(file);
      damaged("cannot inflate zip entry " + std::string(name));
    }
    if (n == 0) break;
    try {
      // A part's declared size may lie: its limit holds while it is inflated, not after.
      inflated += static_cast<std::uint64_t>(n);
      // The count includes the current chunk and is checked before the sink sees it; a part of
      // exactly the limit passes.
      if (inflated > budget_.limits().max_xml_bytes)
        exceeded("part bytes of " + std::string(name), budget_.limits().max_xml_bytes);
      budget_.charge_decompressed(static_cast<std::uint64_t>(n));
      sink(std::string_view(chunk, static_cast<std::size_t>(n)));
    } catch (...) {
      zip_fclose(file);
      throw;
    }
  }
  // The sink has already received the whole entry by now, so a caller must discard what it built
  // if this throws.
  if (zip_fclose(file) != 0) damaged("zip entry fails its checksum: " + std::string(name));
  return true;
}

// With base "word/document.xml", "../media/a.png" joins to "word/../media/a.png" and resolves to
// "media/a.png", while "/a.png" ignores the base and gives "a.png".
std::string resolve_part_path(std::string_view base_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = target;
  } else {
    std::size_t slash = base_part.rfind('/');
    joined = std::string(slash == std::string_view::npos ? std::string_view() : base_part.substr(0, slash + 1));
    joined += target;
  }
  // The segments are views into joined, which must stay unchanged until they are put together
  // again.
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('/'), rest.size());
    std::string_view segment = rest.substr(0, end);
    // The last segment has no slash after it, so the step is clamped to what remains.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the
      // package root.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  std::string out;
  for (auto segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

}  // namespace rag::anydoc
