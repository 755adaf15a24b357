// Reader of OLE2 compound files (the container of legacy .doc, .xls, .ppt and encrypted OOXML).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/anydoc/byte_view.hpp"

namespace rag::anydoc {

class CompoundFile {
 public:
  //! Reads the header, allocation tables and directory; throws damaged when they are inconsistent.
  explicit CompoundFile(std::string_view bytes);

  //! True when a stream of this name exists anywhere in the directory (names compare case-insensitively).
  bool has(std::string_view name) const { return find(name) != nullptr; }
  //! The content of the first stream of this name, or nullopt.
  std::optional<std::string> stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;
    std::uint8_t type = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };

  const Entry* find(std::string_view name) const;
  std::string read_chain(std::uint32_t start, std::uint64_t size, const std::vector<std::uint32_t>& table,
                         std::string_view area, std::size_t sector_size, std::size_t base) const;

  ByteView file_;
  std::size_t sector_size_ = 512;
  std::size_t sector_count_ = 0;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

}  // namespace rag::anydoc
