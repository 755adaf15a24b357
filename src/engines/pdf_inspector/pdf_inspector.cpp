/*
 * Runs the whole extraction in one pass and offers two narrower views of it. Each page is read,
 * cut into cells, searched for tables, then turned into items and a summary before the next is
 * read; classification and Markdown follow once all summaries exist.
 */
#include "engines/pdf_inspector/pdf_inspector.hpp"

#include "engines/pdf_inspector/document_classifier.hpp"
#include "engines/pdf_inspector/drawings.hpp"
#include "engines/pdf_inspector/markdown_writer.hpp"
#include "engines/pdf_inspector/mupdf_document.hpp"
#include "engines/pdf_inspector/page_cells.hpp"
#include "engines/pdf_inspector/page_summary.hpp"
#include "engines/pdf_inspector/positioned_items.hpp"
#include "engines/pdf_inspector/table_finder.hpp"

namespace rag::pdf_inspector {

PdfAnalysis analyze(const std::string& path, const EngineOptions& options) {
  MupdfDocument document(path, options);
  PdfAnalysis analysis;
  std::vector<PageSummary> summaries;
  std::vector<PageStats> stats;
  for (int i = 0; i < document.page_count(); ++i) {
    // Local to the iteration, so a page's glyphs are freed before the next page is read; only
    // items, summaries and statistics pile up.
    PageContent page = document.read_page(i);
    PageCells cells = page_cells(page);
    const std::vector<Box> drawings = drawing_areas(page.marks);
    std::vector<FoundTable> tables = find_tables(cells, page.width, drawings);
    // Pages are read from 0 but reported from 1.
    append_positioned_items(page, cells, tables, drawings, i + 1, analysis.items);
    summaries.push_back(summarize_page(page, tables));
    stats.push_back(summaries.back().stats);
  }
  // Objects are read lazily, so damage may only show while the pages are read.
  document.check_not_repaired();

  Classification classification = classify(stats);
  PdfResult& result = analysis.result;
  result.markdown = write_markdown(summaries);
  result.page_count = document.page_count();
  result.pdf_type = classification.pdf_type;
  result.has_encoding_issues = classification.has_encoding_issues;
  result.pages_needing_ocr = std::move(classification.pages_needing_ocr);
  result.pages_with_tables = std::move(classification.pages_with_tables);
  return analysis;
}

// Does the full analysis and drops the items, so a caller that wants both saves a second pass by
// calling analyze.
PdfResult process_pdf(const std::string& path, const EngineOptions& options) { return analyze(path, options).result; }

std::vector<TextItem> extract_text_with_positions(const std::string& path, const EngineOptions& options) {
  return analyze(path, options).items;
}

}  // namespace rag::pdf_inspector
