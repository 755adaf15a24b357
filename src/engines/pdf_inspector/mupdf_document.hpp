// An open document with its own MuPDF context: with the ruling device it runs pages through,
// the only place that talks to MuPDF.
// The context allocates through a counting allocator that refuses to go past a limit,
// and every MuPDF failure surfaces as EngineError.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"
#include "engines/pdf_inspector/pdf_inspector.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rag::pdf_inspector {

//! A page rendered in 8-bit grey on white, row by row from the top.
struct GreyRaster {
  int width = 0;
  int height = 0;
  double pixels_per_point = 0;  //!< the scale the page was rendered at
  std::vector<unsigned char> samples;
};

class MupdfDocument {
 public:
  //! Opens a document; in strict mode a file MuPDF had to repair is refused.
  MupdfDocument(const std::string& path, const EngineOptions& options);
  //! Opens a document held in memory; `bytes` must outlive this object.
  MupdfDocument(std::string_view bytes, const EngineOptions& options);
  ~MupdfDocument();
  MupdfDocument(const MupdfDocument&) = delete;
  MupdfDocument& operator=(const MupdfDocument&) = delete;

  int page_count() const { return page_count_; }
  //! Text and images of page index (0-based).
  PageContent read_page(int index);
  //! Page index (0-based) as it displays, annotations included, at `pixels_per_point`, or at
  //! the smaller scale that keeps it within `max_pixels`.
  GreyRaster render_grey(int index, double pixels_per_point, std::size_t max_pixels);
  //! Throws when strict and the structure was repaired while pages were read.
  void check_not_repaired() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int page_count_ = 0;
};

}  // namespace rag::pdf_inspector
