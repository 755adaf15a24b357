// An open document with its own MuPDF context: the only place that talks to MuPDF.
// The context allocates through a counting allocator that refuses to go past a limit,
// and every MuPDF failure surfaces as EngineError.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"
#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <memory>
#include <string>

namespace rag::pdf_inspector {

class MupdfDocument {
 public:
  //! Opens a document; in strict mode a file MuPDF had to repair is refused.
  MupdfDocument(const std::string& path, const EngineOptions& options);
  ~MupdfDocument();
  MupdfDocument(const MupdfDocument&) = delete;
  MupdfDocument& operator=(const MupdfDocument&) = delete;

  int page_count() const { return page_count_; }
  //! Text and images of page index (0-based).
  PageContent read_page(int index);
  //! Throws when strict and the structure was repaired while pages were read.
  void check_not_repaired() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int page_count_ = 0;
};

}  // namespace rag::pdf_inspector
