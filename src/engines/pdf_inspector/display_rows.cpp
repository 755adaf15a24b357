#include "engines/pdf_inspector/display_rows.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace rag::pdf_inspector {
namespace {

constexpr double kLabelReach = 3.0;  // font sizes outside a drawing where its labels stand

const Regex& equation_number_re() {
  static const Regex re(R"(^[(（][A-Z]?[0-9]+(?:[.\-][0-9]+)*[a-z]?[)）]$)");
  return re;
}

const Regex& line_number_re() {
  static const Regex re(R"(^[0-9]{1,4}[:.]?$)");
  return re;
}

const Regex& section_number_re() {
  static const Regex re(R"(^[0-9]+(?:\.[0-9]+)*\.?$)");
  return re;
}

// The dots that lead from an entry of a table of contents to its page number.
const Regex& leader_re() {
  static const Regex re(R"((?:\.\s?){4,})");
  return re;
}

// Digits, operators and punctuation: what a formula and a table of numbers alike hold.
bool letterless(const std::string& text) {
  for (char32_t c : utf8::decode(text))
    if ((c < 0x80 && std::isalpha(static_cast<int>(c))) || (c >= 0x4E00 && c <= 0x9FFF)) return false;
  return true;
}

// Every cell a piece of a formula (or digits and signs), two of them at least with math glyphs:
// a line of a matrix or of cases. A table may name a symbol in a cell, not in most of them.
bool formula_row(const std::vector<Cell>& cells, const CellRow& row) {
  std::size_t math = 0;
  for (std::size_t i : row) {
    if (cells[i].math_glyphs > 0)
      ++math;
    else if (!letterless(cells[i].text))
      return false;
  }
  return math >= 2;
}

}  // namespace

bool is_equation_number(std::string_view text) { return equation_number_re().fullmatch(text).has_value(); }

bool is_display_row(const std::vector<Cell>& cells, const CellRow& row) {
  std::size_t glyphs = 0, mono = 0;
  for (std::size_t i : row) glyphs += cells[i].glyphs, mono += cells[i].mono_glyphs;
  if (2 * mono > glyphs) return true;
  if (row.size() < 2) return false;
  if (is_equation_number(cells[row.back()].text)) return true;
  if (row.size() == 2 && line_number_re().fullmatch(cells[row.front()].text)) return true;
  if (std::any_of(row.begin(), row.end(), [&](std::size_t i) { return leader_re().search(cells[i].text).has_value(); }))
    return true;
  return formula_row(cells, row);
}

bool is_contents_entry(const std::vector<Cell>& cells, const CellRow& row) {
  if (row.size() < 2) return false;
  const std::string& first = cells[row.front()].text;
  const std::string& last = cells[row.back()].text;
  return section_number_re().fullmatch(first.substr(0, first.find(' '))) && !last.empty() && last.size() <= 4 &&
         std::all_of(last.begin(), last.end(), ::isdigit);
}

bool is_contents_list(const std::vector<Cell>& cells, const std::vector<CellRow>& rows) {
  long page = 0;
  for (const CellRow& row : rows) {
    if (!is_contents_entry(cells, row) || !section_number_re().fullmatch(cells[row.front()].text)) return false;
    const long number = std::stol(cells[row.back()].text);
    if (number < page) return false;
    page = number;
  }
  return !rows.empty();
}

std::vector<bool> in_drawings(const std::vector<Cell>& cells, const std::vector<Box>& areas) {
  std::vector<bool> out(cells.size(), false);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    const double reach = kLabelReach * std::max(c.size, 1.0);
    const double x = c.centre(), y = c.baseline - 0.3 * c.size;
    out[i] = std::any_of(areas.begin(), areas.end(), [&](const Box& a) {
      return x >= a.x0 - reach && x <= a.x1 + reach && y >= a.y0 - reach && y <= a.y1 + reach;
    });
  }
  return out;
}

}  // namespace rag::pdf_inspector
