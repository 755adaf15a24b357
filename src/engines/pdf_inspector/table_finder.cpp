#include "engines/pdf_inspector/table_finder.hpp"

#include "engines/pdf_inspector/glyph_runs.hpp"

#include <algorithm>
#include <cmath>

namespace rag::pdf_inspector {
namespace {

constexpr std::size_t kMinCells = 3;
constexpr std::size_t kMinAligned = 2;
constexpr double kAlignTolerance = 0.015;  // share of the page width
constexpr double kRowTolerance = 0.5;      // baselines within this many font sizes share a row
constexpr double kMaxRowGap = 3.0;         // rows further apart (in font sizes) break a table

struct Cell {
  std::string text;
  double x0, x1, baseline, size;
  LineRef line;
  double centre() const { return (x0 + x1) / 2; }
};

using Row = std::vector<Cell>;

std::vector<Row> rows_of(const PageContent& page) {
  std::vector<Cell> cells;
  for (std::size_t b = 0; b < page.blocks.size(); ++b)
    for (std::size_t l = 0; l < page.blocks[b].lines.size(); ++l)
      for (GlyphRun& run : split_runs(page.blocks[b].lines[l], false))
        cells.push_back(Cell{std::move(run.text), run.x0, run.x1, run.baseline, run.size, {b, l}});
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.baseline < b.baseline; });
  std::vector<Row> rows;
  for (Cell& cell : cells) {
    if (!rows.empty()) {
      const Cell& first = rows.back().front();
      if (std::abs(cell.baseline - first.baseline) <= kRowTolerance * std::max(first.size, 1.0)) {
        rows.back().push_back(std::move(cell));
        continue;
      }
    }
    rows.push_back(Row{std::move(cell)});
  }
  for (Row& row : rows)
    std::stable_sort(row.begin(), row.end(), [](const Cell& a, const Cell& b) { return a.x0 < b.x0; });
  return rows;
}

std::size_t aligned_columns(const Row& a, const Row& b, double tolerance) {
  std::size_t count = 0;
  for (const Cell& ca : a) {
    bool found = std::any_of(b.begin(), b.end(), [&](const Cell& cb) {
      return std::abs(ca.x0 - cb.x0) <= tolerance || std::abs(ca.centre() - cb.centre()) <= tolerance ||
             std::abs(ca.x1 - cb.x1) <= tolerance;
    });
    if (found) ++count;
  }
  return count;
}

bool continues(const Row& last, const Row& next, double tolerance) {
  double size = std::max(last.front().size, 1.0);
  return next.size() >= kMinCells && next.front().baseline - last.front().baseline <= kMaxRowGap * size &&
         aligned_columns(last, next, tolerance) >= kMinAligned;
}

}  // namespace

std::vector<FoundTable> find_tables(const PageContent& page) {
  std::vector<Row> rows = rows_of(page);
  const double tolerance = kAlignTolerance * page.width;
  std::vector<FoundTable> tables;
  std::size_t i = 0;
  while (i < rows.size()) {
    std::size_t end = i + 1;
    if (rows[i].size() >= kMinCells)
      while (end < rows.size() && continues(rows[end - 1], rows[end], tolerance)) ++end;
    if (end - i >= 2) {
      FoundTable table;
      for (std::size_t r = i; r < end; ++r) {
        std::vector<std::string> texts;
        for (const Cell& cell : rows[r]) {
          texts.push_back(cell.text);
          table.lines.insert(cell.line);
        }
        table.rows.push_back(std::move(texts));
      }
      tables.push_back(std::move(table));
    }
    i = end;
  }
  return tables;
}

std::string render_pipe_table(const FoundTable& table) {
  std::size_t columns = 0;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  auto render_row = [columns](const std::vector<std::string>& cells) {
    std::string line = "|";
    for (std::size_t c = 0; c < columns; ++c) {
      line.push_back(' ');
      if (c < cells.size())
        for (char ch : cells[c]) {
          if (ch == '|') line.push_back('\\');
          line.push_back(ch);
        }
      line.append(" |");
    }
    return line;
  };
  std::string out = render_row(table.rows.front());
  out.append("\n|");
  for (std::size_t c = 0; c < columns; ++c) out.append(" --- |");
  for (std::size_t r = 1; r < table.rows.size(); ++r) {
    out.push_back('\n');
    out.append(render_row(table.rows[r]));
  }
  return out;
}

}  // namespace rag::pdf_inspector
