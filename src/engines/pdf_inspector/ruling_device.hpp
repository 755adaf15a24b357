// A MuPDF device that passes everything it is shown on to another device and keeps the ruling
// lines drawn on the way: axis-parallel stroked segments and thin filled rectangles, the lines
// that frame and divide tables; and the marks that only drawings make: curves, slanted lines
// and short ticks. It also counts the glyphs it passes on and stops the page once they pass a
// budget, before the text device has kept them all. Part of the MuPDF layer of MupdfDocument.
#pragma once

extern "C" {
#include <mupdf/fitz.h>
}

#include <cstddef>
#include <vector>

namespace rag::pdf_inspector {

//! The glyphs a page may show, and how many it has shown so far.
struct GlyphBudget {
  std::size_t limit = 0;
  std::size_t shown = 0;
  bool exceeded() const { return shown > limit; }
};

//! A new device forwarding to `target` (which the caller keeps, closes and drops) and appending
//! the bounds of every ruling line, in device space, to `rules`, and of every drawing mark to
//! `marks` (both must outlive the device). Glyphs are counted into `budget` (which must outlive
//! the device); the text call that takes it past its limit throws a MuPDF error instead of
//! reaching the target.
fz_device* new_ruling_device(fz_context* ctx, fz_device* target, std::vector<fz_rect>* rules,
                             std::vector<fz_rect>* marks, GlyphBudget* budget);

}  // namespace rag::pdf_inspector
