/*
 * Opens a compound file, a small file system of sectors linked by tables. The constructor works in
 * a fixed order, since each step needs the last: header, allocation table, directory, then the
 * mini table and mini stream. Afterwards a stream is found by name and its sectors are joined into
 * a new string. Inconsistent structures throw a damaged error.
 */
#include "engines/anydoc/compound_file.hpp"

#include <algorithm>

namespace rag::anydoc {
namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
// Ids up to this value are sectors; those above it are markers such as end of chain or free.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;

[[noreturn]] void damaged(const char* what) { throw ConversionError(FailureKind::damaged, what); }

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The object keeps a view of the bytes, not a copy, so they must outlive it: stream() still reads
// from them.
CompoundFile::CompoundFile(std::string_view bytes) : file_(bytes) {
  if (bytes.size() < 512) damaged("compound file shorter than its header");
  std::uint16_t shift = file_.u16(30);
  if (shift != 9 && shift != 12) damaged("compound file with an invalid sector size");
  sector_size_ = std::size_t{1} << shift;
  // A cut-off last sector counts, the header does not: 1100 bytes in 512-byte sectors give 3 - 1 =
  // 2.
  sector_count_ = (bytes.size() + sector_size_ - 1) / sector_size_ - 1;
  mini_cutoff_ = file_.u32(56);

  // Sectors of the allocation table: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) {
    std::uint32_t id = file_.u32(76 + 4 * i);
    if (id <= kMaxRegularSector) fat_sectors.push_back(id);
  }
  std::uint32_t difat = file_.u32(68);
  // The hop limit ends a chain that loops back on itself.
  for (std::size_t hops = 0; difat <= kMaxRegularSector && hops <= sector_count_; ++hops) {
    // The header fills the first sector's place, so sector 0 starts one sector into the file.
    std::size_t base = (std::size_t{difat} + 1) * sector_size_;
    std::size_t per_sector = sector_size_ / 4 - 1;
    for (std::size_t i = 0; i < per_sector; ++i) {
      std::uint32_t id = file_.u32(base + 4 * i);
      if (id <= kMaxRegularSector) fat_sectors.push_back(id);
    }
    // The last slot of each of these sectors links to the next one instead of naming a table
    // sector.
    difat = file_.u32(base + 4 * per_sector);
  }
  if (fat_sectors.size() > sector_count_) damaged("allocation table larger than the file");
  for (std::uint32_t id : fat_sectors) {
    if (id >= sector_count_) damaged("allocation table sector outside the file");
    std::string_view sector = file_.bytes((std::size_t{id} + 1) * sector_size_, sector_size_);
    ByteView view(sector);
    for (std::size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(view.u32(4 * i));
  }
  if (fat_.empty()) damaged("compound file without an allocation table");

  // The directory's length is not known here, so UINT64_MAX makes the chain run to its end marker.
  std::string directory = read_chain(file_.u32(48), UINT64_MAX, fat_, file_.data(), sector_size_, sector_size_);
  ByteView dir(directory);
  for (std::size_t at = 0; at + 128 <= directory.size(); at += 128) {
    Entry entry;
    // The stored length is in bytes and includes the closing zero unit: "Book" is stored as 10 and
    // read as 8. The field itself holds 64 bytes, hence the cap.
    std::size_t name_bytes = std::min<std::size_t>(dir.u16(at + 64), 64);
    entry.name = utf16le_to_utf8(dir.bytes(at, name_bytes >= 2 ? name_bytes - 2 : 0));
    entry.type = dir.u8(at + 66);
    entry.start = dir.u32(at + 116);
    // With 512-byte sectors the upper half of the size field may hold leftovers, so only the low
    // half is used.
    entry.size = sector_size_ == 512 ? dir.u32(at + 120) : dir.u64(at + 120);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty() || entries_[0].type != 5) damaged("compound file without a root entry");

  std::uint32_t mini_fat_start = file_.u32(60);
  if (mini_fat_start <= kMaxRegularSector) {
    std::string table = read_chain(mini_fat_start, UINT64_MAX, fat_, file_.data(), sector_size_, sector_size_);
    ByteView view(table);
    for (std::size_t i = 0; i + 4 <= table.size(); i += 4) mini_fat_.push_back(view.u32(i));
    // The root entry's start and size describe the mini stream, which itself lies in regular
    // sectors.
    mini_stream_ = read_chain(entries_[0].start, entries_[0].size, fat_, file_.data(), sector_size_, sector_size_);
  }
}

std::string CompoundFile::read_chain(std::uint32_t start, std::uint64_t size, const std::vector<std::uint32_t>& table,
                                     std::string_view area, std::size_t sector_size, std::size_t base) const {
  std::string out;
  std::uint32_t id = start;
  // A chain can visit each sector of its area once; more hops mean a cycle.
  std::size_t max_hops = std::min(table.size(), area.size() / sector_size + 1);
  for (std::size_t hops = 0; id != kEndOfChain && out.size() < size; ++hops) {
    // Checked before the id is used as an index below; free or reserved markers inside a chain
    // count as damage too.
    if (id > kMaxRegularSector || id >= table.size() || hops > max_hops) damaged("broken sector chain");
    std::size_t offset = base + std::size_t{id} * sector_size;
    if (offset >= area.size()) damaged("sector chain leaves the file");
    out.append(area.substr(offset, std::min(sector_size, area.size() - offset)));
    id = table[id];
  }
  if (size != UINT64_MAX) {
    // Whole sectors were appended, so the slack after the stream's real end is cut off.
    if (out.size() < size) damaged("stream shorter than its directory entry");
    out.resize(size);
  }
  return out;
}

const CompoundFile::Entry* CompoundFile::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.type == 2 && same_name(entry.name, name)) return &entry;
  }
  return nullptr;
}

std::optional<std::string> CompoundFile::stream(std::string_view name) const {
  const Entry* entry = find(name);
  if (!entry) return std::nullopt;
  // Refused before reading, so a false size in the directory cannot drive the read.
  if (entry->size > file_.size()) damaged("stream larger than the file");
  // Streams below the cutoff lie in 64-byte sectors of the mini stream, which has no header, hence
  // base 0.
  if (entry->size < mini_cutoff_) return read_chain(entry->start, entry->size, mini_fat_, mini_stream_, 64, 0);
  return read_chain(entry->start, entry->size, fat_, file_.data(), sector_size_, sector_size_);
}

}  // namespace rag::anydoc
