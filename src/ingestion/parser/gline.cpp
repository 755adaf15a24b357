/*
 * Merges the items of one column into lines and derives each line's text, size and bold flag.
 * Items are taken from the top down; each joins the earliest line whose vertical middle is near
 * enough, or opens a new one. Text, size and boldness are worked out only once all items are
 * placed, as they depend on the full membership. The same weighted vote picks the size of a line
 * here and the body size of a page in the block builder.
 */
#include "ingestion/parser/gline.hpp"

#include "ingestion/parser/content_list_builder.hpp"

#include "base/py_json.hpp"
#include "base/utf8.hpp"
#include "ingestion/parser/line_middles.hpp"

#include <algorithm>
#include <cmath>

namespace rag {
namespace {

constexpr double kMinLineYTol = 2.5;
constexpr double kMissingFontSize = 10.0;

double effective_size(double font_size) { return font_size > 0 ? font_size : kMissingFontSize; }

bool has_text(const TextItem& item) { return item.text && !utf8::trim(*item.text).empty(); }

std::size_t text_length(const TextItem& item) { return item.text ? utf8::length(*item.text) : 0; }

bool ends_with_joiner(const std::string& text) {
  return text.ends_with(' ') || text.ends_with('-') || text.ends_with("\u2014");
}

std::string line_text(const std::vector<const TextItem*>& members) {
  std::vector<const TextItem*> placed;
  double largest = 0;
  for (const TextItem* item : members) {
    largest = std::max(largest, effective_size(item->font_size));
    if (has_text(*item)) placed.push_back(item);
  }
  std::stable_sort(placed.begin(), placed.end(), [](const TextItem* a, const TextItem* b) { return a->x < b->x; });
  std::string text;
  double right_end = 0;
  bool first = true;
  for (const TextItem* item : placed) {
    // With a largest size of 10, a gap above 3 points becomes a space: after an end at 100, an
    // item at 104 is set apart and one at 102 is joined directly.
    if (!first && item->x > right_end + SPACE_GAP * largest && !ends_with_joiner(text)) text += ' ';
    text += *item->text;
    // Takes the maximum, so a short item lying over a wider one does not pull the end back and
    // create a false gap.
    right_end = std::max(right_end, item->x + item->width);
    first = false;
  }
  return text;
}

bool mostly_bold(const std::vector<const TextItem*>& members) {
  std::size_t total = 0, bold = 0;
  for (const TextItem* item : members) {
    total += text_length(*item);
    if (item->is_bold) bold += text_length(*item);
  }
  // More than half of the characters must be bold, and more than one, so a single bold character
  // does not make its line bold.
  return static_cast<double>(bold) > std::max(static_cast<double>(total) / 2.0, 1.0);
}

}  // namespace

std::vector<double> GLine::xs() const {
  std::vector<double> centres;
  for (const TextItem* item : items) centres.push_back(item->x + item->width / 2);
  return centres;
}

std::size_t aligned_columns(const GLine& a, const GLine& b, double tolerance) {
  std::vector<double> bx = b.xs();
  std::size_t count = 0;
  for (double centre : a.xs())
    if (std::any_of(bx.begin(), bx.end(), [&](double other) { return std::abs(centre - other) <= tolerance; })) ++count;
  return count;
}

double winning_size(const std::vector<SizeVote>& votes) {
  std::vector<std::pair<double, std::size_t>> tally;  // in order of first vote
  for (const SizeVote& vote : votes) {
    // Rounding makes nearly equal sizes share one entry, 9.96 and 10.04 both voting for 10.0, and
    // lets keys be compared exactly. A size of zero or less votes as 10.0.
    double key = pyjson::round_half_even(effective_size(vote.size), 1);
    auto it = std::find_if(tally.begin(), tally.end(), [key](const auto& entry) { return entry.first == key; });
    if (it == tally.end())
      tally.emplace_back(key, vote.weight);
    else
      it->second += vote.weight;
  }
  double best = kMissingFontSize;
  std::size_t best_weight = 0;
  for (const auto& [size, weight] : tally)
    if (weight > best_weight) best = size, best_weight = weight;
  return best;
}

std::vector<GLine> group_lines(const std::vector<const TextItem*>& column) {
  std::vector<const TextItem*> ordered = column;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TextItem* a, const TextItem* b) { return a->y > b->y || (a->y == b->y && a->x < b->x); });
  std::vector<GLine> lines;
  lines.reserve(ordered.size());
  LineMiddles middles;  // each line's (y0 + y1) / 2, kept up to date as the line grows
  for (const TextItem* item : ordered) {
    double cy = item->y + item->height / 2;
    // At size 10 an item may lie 4.5 points from a line's middle. The floor of 2.5 takes over for
    // small sizes and for a missing one.
    double tolerance = std::max(kMinLineYTol, LINE_Y_TOL * std::max(item->font_size, 1.0));
    std::size_t index = middles.first_within(cy, tolerance);
    if (index == LineMiddles::npos) {
      index = lines.size();
      // Starts with an empty item list; the shared code below adds the item for new and existing
      // lines alike.
      lines.push_back(GLine{{}, item->x, item->x + item->width, item->y, item->y + item->height, "", 0, false});
    }
    GLine& line = lines[index];
    line.items.push_back(item);
    line.x0 = std::min(line.x0, item->x);
    line.x1 = std::max(line.x1, item->x + item->width);
    line.y0 = std::min(line.y0, item->y);
    line.y1 = std::max(line.y1, item->y + item->height);
    // Must follow the edge updates, since the next lookup compares against this middle, which
    // shifts as taller or offset items join.
    middles.set(index, (line.y0 + line.y1) / 2);
  }
  std::vector<GLine> kept;
  kept.reserve(lines.size());
  for (GLine& line : lines) {
    line.text = line_text(line.items);
    if (utf8::trim(line.text).empty()) continue;
    std::vector<SizeVote> votes;
    // The extra 1 gives an item without text a small vote too.
    for (const TextItem* item : line.items) votes.push_back({item->font_size, text_length(*item) + 1});
    line.size = winning_size(votes);
    line.bold = mostly_bold(line.items);
    kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace rag
