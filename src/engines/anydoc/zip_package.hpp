// Read-only view of a zip package held in memory, with every inflated byte charged to the budget.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/anydoc/safety_limits.hpp"

struct zip;

namespace rag::anydoc {

class ZipPackage {
 public:
  //! Opens the bytes (which must outlive the package); throws damaged, encrypted or safety-limits.
  ZipPackage(std::string_view bytes, ConversionBudget& budget);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  //! True when an entry of exactly this name exists.
  bool has(std::string_view name) const;
  //! The inflated entry, or nullopt when absent; throws damaged when it cannot be inflated.
  std::optional<std::string> read(std::string_view name);
  //! Inflates the entry piece by piece into sink, never holding it whole; false when absent. The
  //! per-part limit holds as for read; throws damaged when it cannot be inflated.
  bool read_pieces(std::string_view name, const std::function<void(std::string_view)>& sink);
  //! Names of every entry, in archive order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  ConversionBudget& budget_;
  zip* archive_ = nullptr;
  std::vector<std::string> names_;
};

//! A path inside a package resolved against the folder of base_part ("word/document.xml" + "media/a.png").
std::string resolve_part_path(std::string_view base_part, std::string_view target);

}  // namespace rag::anydoc
