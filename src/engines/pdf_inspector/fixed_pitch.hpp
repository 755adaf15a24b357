// Typewriter faces told by their glyphs' advances: every glyph of such a face, narrow letters
// and wide ones alike, takes the same width. This finds the faces whose names and flags do not
// say so, such as the unnamed Type 3 bitmap fonts that older TeX toolchains embed for code.
#pragma once

#include "engines/pdf_inspector/page_content.hpp"

namespace rag::pdf_inspector {

//! Marks as monospaced each face of the page whose glyphs, among them a narrow and a wide one,
//! all advance alike for their size.
void mark_fixed_pitch_faces(PageContent& page);

}  // namespace rag::pdf_inspector
