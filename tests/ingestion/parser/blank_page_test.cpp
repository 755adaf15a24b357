/*
 * Builds small PDFs in memory and checks which pages count as blank. Helpers fill a page with raw
 * drawing operators or a line of text, the PDF writer turns it into bytes, and the detector judges
 * those bytes.
 */
#include "engines/pdf_inspector/blank_page.hpp"

#include "support/pdf_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace rag::pdf_inspector {
namespace {

using test::PdfFont;
using test::PdfPage;

//! A whole-page grey inline image, as a scanner writes blank paper: `tone` with noise of up to
//! ±`noise` levels, and `specks` dark dots of dust one sample across.
std::string scanned_paper(int tone, int noise, int specks) {
  constexpr int kWidth = 612, kHeight = 792;  // one sample per point: a 72 dpi scan
  std::string samples(static_cast<std::size_t>(kWidth) * kHeight, '\0');
  std::uint32_t state = 2024;
  for (char& sample : samples) {
    // The fixed seed and the wrap of 32-bit unsigned arithmetic give the same noise on each run.
    // With tone 238 and noise 8, the remainder is 0 to 16, so samples lie between 230 and 246.
    state = state * 1664525u + 1013904223u;
    sample = static_cast<char>(tone - noise + static_cast<int>(state >> 24) % (2 * noise + 1));
  }
  // Dividing by specks + 1 spreads the dots evenly and keeps the last one inside the image: with
  // 40 specks the first is at 11839 and the last at 472898 of 484704 samples.
  for (int i = 1; i <= specks; ++i) samples[samples.size() * static_cast<std::size_t>(i) / (specks + 1) + 17] = 0x30;
  // The q and Q pair confines the scaling to the image, so text operators appended after it keep
  // page units.
  return "q 612 0 0 792 0 0 cm BI /W " + std::to_string(kWidth) + " /H " + std::to_string(kHeight) +
         " /CS /G /BPC 8 ID " + samples + " EI Q\n";
}

PdfPage with_drawing(std::string drawing) {
  PdfPage page;
  page.drawing = std::move(drawing);
  return page;
}

PdfPage with_line(PdfPage page, std::string text, PdfFont font = PdfFont::kRegular) {
  page.texts.push_back({72, 400, 10, std::move(text), font});
  return page;
}

// Near misses stand on both sides: a 0.6-point square is blank, but a 0.5-point rule 200 points
// long is not.
TEST(BlankPage, OnlyPagesWithoutVisibleInkAreBlank) {
  struct Case {
    const char* name;
    PdfPage page;
    bool blank;
  };
  PdfPage picture;
  picture.images.push_back({250, 350, 60, 60});
  const Case cases[] = {
      {"nothing drawn", PdfPage{}, true},
      {"a white rectangle over the page", with_drawing("1 g 0 0 612 792 re f\n"), true},
      {"a speck of ink", with_drawing("0 g 300 420 0.6 0.6 re f\n"), true},
      {"text in invisible render mode", with_drawing("BT 3 Tr /F1 12 Tf 72 700 Td (hidden layer) Tj ET\n"), true},
      {"scanned blank paper with faint noise and dust", with_drawing(scanned_paper(238, 8, 40)), true},
      {"one short line of text", with_line(PdfPage{}, "Notes"), false},
      {"a lone page number", with_line(PdfPage{}, "2"), false},
      {"one short line of Chinese", with_line(PdfPage{}, "附录", PdfFont::kCjk), false},
      {"one short line on scanned paper",
       with_drawing(scanned_paper(238, 8, 0) + "BT /F1 10 Tf 72 400 Td (Notes) Tj ET\n"), false},
      {"a thin rule", with_drawing("0 G 0.5 w 72 400 m 272 400 l S\n"), false},
      {"a small picture", picture, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_blank_page(test::write_pdf({c.page})), c.blank);
  }
}

// Bytes that can't be read must throw, not pass as either answer.
TEST(BlankPage, UnreadableBytesAreAnEngineError) { EXPECT_THROW(is_blank_page("not a PDF at all"), EngineError); }

}  // namespace
}  // namespace rag::pdf_inspector
