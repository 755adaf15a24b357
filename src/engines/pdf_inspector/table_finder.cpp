/*
 * Turns the positioned cells of a page into tables in two passes that share one set of flags,
 * taken. Cells are first cut at column channels, and those inside drawings start out taken. The
 * first pass joins drawn rules into lines, groups the lines and judges the text between them; the
 * second chains rows whose cells align, using what the first left free. Both end in add_table,
 * which lays out the grid and marks its cells taken, so a change in their order changes which pass
 * gets a cell.
 */
#include "engines/pdf_inspector/table_finder.hpp"

#include "engines/pdf_inspector/column_channels.hpp"
#include "engines/pdf_inspector/display_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace rag::pdf_inspector {
namespace {

// Ruled tables.
constexpr double kRuleJoin = 2.0;       // points: collinear pieces of a rule this close are one rule
constexpr double kRuleLevel = 1.0;      // points: rules this close vertically lie at one height
constexpr double kRuleOverlap = 0.5;    // share of the shorter of two rules that one table's rules share
constexpr double kMaxHeaderBand = 3.0;  // font sizes: a one-row band this low may hold a group header
constexpr double kOverhang = 0.5;       // font sizes a cell may reach past the rules of its table

// Tables without rules.
constexpr std::size_t kMinCells = 3;
constexpr std::size_t kMinAligned = 2;
constexpr std::size_t kMinRows = 3;
constexpr std::size_t kMaxBridgeRows = 2;  // rows of wrapped text between two aligned rows
constexpr double kAlignTolerance = 0.015;  // share of the page width
constexpr double kMaxRowGap = 3.0;         // font sizes between the baselines of adjacent rows

struct RuleLine {
  double x0, x1, y;
  double length() const { return x1 - x0; }
};

// The page's horizontal rules, pieces drawn cell by cell joined into whole lines, top to bottom.
std::vector<RuleLine> rule_lines(const std::vector<Rule>& horizontals) {
  std::vector<RuleLine> pieces;
  pieces.reserve(horizontals.size());
  for (const Rule& r : horizontals) pieces.push_back({r.x0, r.x1, (r.y0 + r.y1) / 2});
  std::stable_sort(pieces.begin(), pieces.end(), [](const RuleLine& a, const RuleLine& b) { return a.y < b.y; });
  std::vector<RuleLine> lines;
  std::size_t level = 0;
  while (level < pieces.size()) {
    // Heights are measured from the first piece of a level, not from the one before, so a level
    // cannot drift: pieces at 10, 10.8 and 11.6 give one level of 10 and 10.8 and another of 11.6.
    std::size_t end = level;
    while (end < pieces.size() && pieces[end].y - pieces[level].y <= kRuleLevel) ++end;
    // Sorted by left edge, a piece need only be tried against the last line: 10 to 50 and 51.5 to
    // 90 become 10 to 90. The joined line keeps the height of its leftmost piece.
    std::stable_sort(pieces.begin() + static_cast<long>(level), pieces.begin() + static_cast<long>(end),
                     [](const RuleLine& a, const RuleLine& b) { return a.x0 < b.x0; });
    // Keeps the first piece of a level from joining a line of the level above.
    const std::size_t first_line = lines.size();
    for (std::size_t i = level; i < end; ++i) {
      if (lines.size() > first_line && pieces[i].x0 <= lines.back().x1 + kRuleJoin)
        lines.back().x1 = std::max(lines.back().x1, pieces[i].x1);
      else
        lines.push_back(pieces[i]);
    }
    level = end;
  }
  return lines;
}

// Measured against the shorter rule: 0 to 100 and 60 to 120 share 40 points, more than half of 60,
// so they match.
bool share_extent(const RuleLine& a, const RuleLine& b) {
  double common = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  return common >= kRuleOverlap * std::min(a.length(), b.length());
}

// Rules linked to the nearest rule below them that shares their extent, as groups, each top to bottom.
std::vector<std::vector<RuleLine>> rule_groups(const std::vector<RuleLine>& lines) {
  std::vector<std::size_t> parent(lines.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::size_t i = 0; i < lines.size(); ++i)
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      if (lines[j].y - lines[i].y > kRuleLevel && share_extent(lines[i], lines[j])) {
        // Each rule links to one rule below, but several may meet in the same lower rule: two
        // half-width rules over a full-width one form a single group.
        parent[root(j)] = root(i);
        break;
      }
  std::vector<std::vector<RuleLine>> groups(lines.size());
  // Appending in line order carries that order into each group, and the slots of lines that are no
  // root stay empty.
  for (std::size_t i = 0; i < lines.size(); ++i) groups[root(i)].push_back(lines[i]);
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

// The text between two neighbouring heights of a group of rules.
struct Band {
  enum class Kind { kEmpty, kTabular, kHeader, kProse };
  Kind kind = Kind::kEmpty;
  std::vector<std::size_t> cells;
};

Band read_band(const PageCells& page, const std::vector<bool>& taken, double x0, double x1, double top, double bottom) {
  Band band;
  for (std::size_t i = 0; i < page.cells.size(); ++i) {
    const Cell& c = page.cells[i];
    // With y downwards this lies a little above the baseline: baseline 100 at size 10 gives 97.
    // One point per cell decides its band, even if its letters touch a rule.
    const double middle = c.baseline - 0.3 * c.size;
    if (taken[i] || middle <= top || middle >= bottom || c.x1 <= x0 || c.x0 >= x1) continue;
    const double overhang = kOverhang * c.size;
    // At size 10 a cell may stick out 5 points. A single cell that reaches further makes the whole
    // band prose, whatever the other cells look like.
    if (c.x0 < x0 - overhang || c.x1 > x1 + overhang) {
      band.kind = Band::Kind::kProse;
      return band;
    }
    band.cells.push_back(i);
  }
  if (band.cells.empty()) return band;
  std::vector<CellRow> rows = group_rows(page.cells, band.cells);
  std::size_t multi = 0, display = 0;
  for (const CellRow& r : rows) {
    if (is_display_row(page.cells, r))
      ++display;
    else if (r.size() >= 2)
      ++multi;
  }
  // Display is tested first and a tie is enough: of four rows, two display and two with several
  // cells make prose. A header is one row of one cell, at size 10 in a band of at most 30 points.
  if (2 * display >= rows.size())
    band.kind = Band::Kind::kProse;  // NOLINT(bugprone-branch-clone): prose for either reason
  else if (2 * multi >= rows.size())
    band.kind = Band::Kind::kTabular;
  else if (rows.size() == 1 && bottom - top <= kMaxHeaderBand * page.cells[rows[0][0]].size)
    band.kind = Band::Kind::kHeader;
  else
    band.kind = Band::Kind::kProse;
  return band;
}

void add_table(const PageCells& page, const std::vector<std::size_t>& members, std::vector<bool>& taken,
               std::vector<FoundTable>& tables) {
  std::vector<CellRow> rows = group_rows(page.cells, members);
  std::optional<TableGrid> grid = lay_out_grid(page.cells, rows);
  // Without a grid the cells stay free, so the aligned pass can still use them.
  if (!grid) return;
  FoundTable table{std::move(*grid), {}, {}};
  for (std::size_t i : members) {
    taken[i] = true;
    table.cells.insert(page.cells[i].origin);
    table.lines.insert(page.cells[i].lines.begin(), page.cells[i].lines.end());
  }
  tables.push_back(std::move(table));
}

// Bands between rules with rows of two or more cells, and the low header bands among them.
void find_ruled_tables(const PageCells& page, std::vector<bool>& taken, std::vector<FoundTable>& tables) {
  for (const std::vector<RuleLine>& group : rule_groups(rule_lines(page.horizontals))) {
    double x0 = group.front().x0, x1 = group.front().x1;
    for (const RuleLine& r : group) x0 = std::min(x0, r.x0), x1 = std::max(x1, r.x1);
    std::vector<Band> run;
    // Trims the run to its first and last tabular band, so a header or an empty band counts only
    // between two tabular ones. Rows are counted over the whole run, since two bands of one row
    // each are enough.
    auto close_run = [&] {
      while (!run.empty() && run.back().kind != Band::Kind::kTabular) run.pop_back();
      auto first = std::find_if(run.begin(), run.end(), [](const Band& b) { return b.kind == Band::Kind::kTabular; });
      std::vector<std::size_t> members;
      for (auto it = first; it != run.end(); ++it) members.insert(members.end(), it->cells.begin(), it->cells.end());
      if (group_rows(page.cells, members).size() >= 2) add_table(page, members, taken, tables);
      run.clear();
    };
    for (std::size_t i = 0; i + 1 < group.size(); ++i) {
      // Rules at nearly one height, such as the two strokes of a double rule, have no band between
      // them and must not end the run.
      if (group[i + 1].y - group[i].y <= kRuleLevel) continue;
      Band band = read_band(page, taken, x0, x1, group[i].y, group[i + 1].y);
      if (band.kind == Band::Kind::kProse)
        close_run();
      else
        run.push_back(std::move(band));
    }
    close_run();
  }
}

// Rows of three or more gapped cells whose columns line up, three rows or more.
void find_aligned_tables(const PageCells& page, double page_width, std::vector<bool>& taken,
                         std::vector<FoundTable>& tables) {
  const std::vector<Cell>& cells = page.cells;
  std::vector<CellRow> rows;
  for (const CellRow& row : page.rows) {
    CellRow free;
    for (std::size_t i : row)
      if (!taken[i]) free.push_back(i);
    if (!free.empty()) rows.push_back(std::move(free));
  }
  // On a page 600 points wide this is 9 points.
  const double tolerance = kAlignTolerance * page_width;
  auto side = [&](std::size_t r) { return cells[rows[r].front()].side; };
  auto size = [&](std::size_t r) { return std::max(cells[rows[r].front()].size, 1.0); };
  auto gap = [&](std::size_t a, std::size_t b) {
    return cells[rows[b].front()].baseline - cells[rows[a].front()].baseline;
  };
  // Counts the cells of row a whose left edge, right edge or centre meets that of some cell in b,
  // so left-aligned, right-aligned and centred columns all qualify. Two cells of a may match the
  // same cell of b.
  auto aligned = [&](std::size_t a, std::size_t b) {
    return static_cast<std::size_t>(std::count_if(rows[a].begin(), rows[a].end(), [&](std::size_t ca) {
      return std::any_of(rows[b].begin(), rows[b].end(), [&](std::size_t cb) {
        return std::abs(cells[ca].x0 - cells[cb].x0) <= tolerance ||
               std::abs(cells[ca].x1 - cells[cb].x1) <= tolerance ||
               std::abs(cells[ca].centre() - cells[cb].centre()) <= tolerance;
      });
    }));
  };
  auto extent = [&](std::size_t a, std::size_t b) {
    Span s{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (std::size_t r : {a, b})
      for (std::size_t i : rows[r]) s.x0 = std::min(s.x0, cells[i].x0), s.x1 = std::max(s.x1, cells[i].x1);
    return s;
  };
  auto within = [&](std::size_t r, const Span& s) {
    return std::all_of(rows[r].begin(), rows[r].end(), [&](std::size_t i) {
      return cells[i].x0 >= s.x0 - tolerance && cells[i].x1 <= s.x1 + tolerance;
    });
  };
  // The gap limit grows with the rows bridged: for b two rows after a, at size 10, it is 60
  // points. Rows in between must keep to the same side and inside the joint extent of a and b.
  auto links = [&](std::size_t a, std::size_t b) {
    if (side(a) != side(b) || gap(a, b) > static_cast<double>(b - a) * kMaxRowGap * size(a)) return false;
    if (aligned(a, b) < kMinAligned) return false;
    const Span s = extent(a, b);
    for (std::size_t r = a + 1; r < b; ++r)
      if (side(r) != side(a) || !within(r, s)) return false;
    return true;
  };
  std::vector<bool> display(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) display[r] = is_display_row(cells, rows[r]);
  auto candidate = [&](std::size_t r) { return rows[r].size() >= kMinCells && !display[r]; };

  std::size_t i = 0;
  while (i < rows.size()) {
    if (!candidate(i)) {
      ++i;
      continue;
    }
    std::vector<std::size_t> chain{i};
    for (;;) {
      const std::size_t last = chain.back();
      // Zero can mean none found, because k starts at last + 1. The nearest linking row wins: from
      // row 4, rows 5, 6 and 7 are tried in turn.
      std::size_t next = 0;
      for (std::size_t k = last + 1; k < rows.size() && k <= last + 1 + kMaxBridgeRows && !next; ++k)
        if (candidate(k) && links(last, k)) next = k;
      if (!next) break;
      chain.push_back(next);
    }
    std::vector<CellRow> chain_rows;
    chain_rows.reserve(chain.size());
    for (std::size_t r : chain) chain_rows.push_back(rows[r]);
    // Advances by one row, not past the chain, so a chain that starts at a later row still gets
    // its chance.
    if (chain.size() < kMinRows || is_contents_list(cells, chain_rows)) {
      ++i;
      continue;
    }
    // The row above may join as a header with two cells, fewer than a chain row needs, if it is
    // close enough and lies within the extent of the first and last chain rows.
    std::size_t first = chain.front();
    const std::size_t last = chain.back();
    if (first > 0 && rows[first - 1].size() >= 2 && !display[first - 1] && side(first - 1) == side(first) &&
        gap(first - 1, first) <= kMaxRowGap * size(first) && within(first - 1, extent(first, last)))
      --first;
    std::vector<std::size_t> members;
    // Rows bridged between chain rows are taken along, so wrapped text stays in the table.
    for (std::size_t r = first; r <= last; ++r) members.insert(members.end(), rows[r].begin(), rows[r].end());
    add_table(page, members, taken, tables);
    i = last + 1;
  }
}

}  // namespace

std::vector<FoundTable> find_tables(const PageCells& page, double page_width, const std::vector<Box>& drawings) {
  const PageCells cut = split_at_channels(page);
  std::vector<bool> taken = in_drawings(cut.cells, drawings);
  std::vector<FoundTable> tables;
  find_ruled_tables(cut, taken, tables);
  find_aligned_tables(cut, page_width, taken, tables);
  return tables;
}

std::string render_pipe_table(const FoundTable& table) {
  const std::size_t columns = table.grid.columns.size();
  // A spanning cell is written in its first column and the others it covers stay blank. The text
  // a|b over the first two of three columns gives | a\|b |  |  |.
  auto render_row = [columns](const TableRow& row) {
    std::vector<const std::string*> texts(columns, nullptr);
    for (const TableCell& cell : row.cells) texts[cell.first_column] = &cell.text;
    std::string line = "|";
    for (const std::string* text : texts) {
      line.push_back(' ');
      if (text)
        for (char ch : *text) {
          if (ch == '|') line.push_back('\\');
          line.push_back(ch);
        }
      line.append(" |");
    }
    return line;
  };
  std::string out = render_row(table.grid.rows.front());
  out.append("\n|");
  for (std::size_t c = 0; c < columns; ++c) out.append(" --- |");
  for (std::size_t r = 1; r < table.grid.rows.size(); ++r) {
    out.push_back('\n');
    out.append(render_row(table.grid.rows[r]));
  }
  return out;
}

}  // namespace rag::pdf_inspector
