// A MuPDF device that passes everything it is shown on to another device and keeps the ruling
// lines drawn on the way: axis-parallel stroked segments and thin filled rectangles, the lines
// that frame and divide tables; and the marks that only drawings make: curves, slanted lines
// and short ticks. Part of the MuPDF layer of MupdfDocument.
#pragma once

extern "C" {
#include <mupdf/fitz.h>
}

#include <vector>

namespace rag::pdf_inspector {

//! A new device forwarding to `target` (which the caller keeps, closes and drops) and appending
//! the bounds of every ruling line, in device space, to `rules`, and of every drawing mark to
//! `marks` (both must outlive the device).
fz_device* new_ruling_device(fz_context* ctx, fz_device* target, std::vector<fz_rect>* rules,
                             std::vector<fz_rect>* marks);

}  // namespace rag::pdf_inspector
