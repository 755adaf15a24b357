#include "engines/pdf_inspector/positioned_items.hpp"

#include "engines/pdf_inspector/glyph_runs.hpp"

namespace rag::pdf_inspector {

// A run's box is its em box on the baseline: one font size high, a fifth of it below the
// baseline. Runs of one line then share their vertical centre whatever their fonts' metrics.
constexpr double kDescent = 0.2;

void append_positioned_items(const PageContent& page, int page_number, std::vector<TextItem>& out) {
  for (const TextBlock& block : page.blocks) {
    for (const TextLine& line : block.lines) {
      for (GlyphRun& run : split_runs(line, true)) {
        TextItem item;
        item.text = std::move(run.text);
        item.x = run.x0;
        item.width = run.x1 - run.x0;
        item.height = run.size;
        item.y = page.height - (run.baseline + kDescent * run.size);
        item.font_size = run.size;
        item.is_bold = page.fonts[run.font].bold;
        item.page = page_number;
        out.push_back(std::move(item));
      }
    }
  }
  for (const Box& image : page.images) {
    TextItem item;
    item.x = image.x0;
    item.y = page.height - image.y1;
    item.width = image.width();
    item.height = image.height();
    item.page = page_number;
    item.item_type = "image";
    out.push_back(std::move(item));
  }
}

}  // namespace rag::pdf_inspector
