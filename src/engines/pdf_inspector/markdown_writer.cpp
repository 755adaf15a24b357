#include "engines/pdf_inspector/markdown_writer.hpp"

#include "base/utf8.hpp"

#include <cmath>
#include <map>

namespace rag::pdf_inspector {
namespace {

constexpr double kHeadingRatio = 1.16;  // a line this much larger than the body is a heading
constexpr double kTopLevelRatio = 1.5;  // and a top-level one from this ratio
constexpr std::size_t kHeadingMaxChars = 90;

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool is_lower_ascii(char32_t c) { return c >= U'a' && c <= U'z'; }

// Joins two lines of a paragraph: a hyphen broken word is rejoined, CJK text gets no space.
void join_line(std::string& paragraph, const std::string& line) {
  if (paragraph.empty()) {
    paragraph = line;
    return;
  }
  const std::u32string tail = utf8::decode_last(paragraph, 2);
  char32_t last = tail.back();
  char32_t first = utf8::decode(utf8::slice(line, 0, 1)).front();
  if (last == U'-' && tail.size() == 2 && tail[0] != U' ' && is_lower_ascii(first)) {
    paragraph.pop_back();
    paragraph += line;
  } else if (is_cjk(last) || is_cjk(first)) {
    paragraph += line;
  } else {
    paragraph += ' ';
    paragraph += line;
  }
}

// The size that most characters of the document are set in.
double body_size(const std::vector<PageSummary>& pages) {
  std::map<long, std::size_t> votes;
  for (const PageSummary& page : pages)
    for (const PageElement& e : page.elements)
      if (e.kind == PageElement::Kind::kLine) votes[std::lround(e.size * 10)] += utf8::length(e.text) + 1;
  long best = 100;
  std::size_t best_votes = 0;
  for (auto [size, count] : votes)
    if (count > best_votes) best = size, best_votes = count;
  return static_cast<double>(best) / 10.0;
}

}  // namespace

std::string write_markdown(const std::vector<PageSummary>& pages) {
  const double body = body_size(pages);
  std::string out;
  auto emit = [&out](const std::string& block) {
    if (!out.empty()) out += "\n\n";
    out += block;
  };

  // The paragraph or heading being built: lines of one block and one kind join it.
  struct Pending {
    bool open = false;
    int level = 0;  // 0 = paragraph
    std::size_t page = 0, block = 0;
    std::string text;
  } pending;
  auto flush = [&] {
    if (pending.open && !pending.text.empty())
      emit(pending.level ? std::string(static_cast<std::size_t>(pending.level), '#') + " " + pending.text
                         : pending.text);
    pending = Pending{};
  };

  for (std::size_t p = 0; p < pages.size(); ++p) {
    for (const PageElement& e : pages[p].elements) {
      if (e.kind == PageElement::Kind::kTable) {
        flush();
        emit(e.text);
        continue;
      }
      int level = 0;
      if (e.size >= body * kHeadingRatio && utf8::length(e.text) <= kHeadingMaxChars)
        level = e.size >= body * kTopLevelRatio ? 1 : 2;
      if (!(pending.open && pending.page == p && pending.block == e.block && pending.level == level)) {
        flush();
        pending = Pending{true, level, p, e.block, ""};
      }
      join_line(pending.text, e.text);
    }
  }
  flush();
  return out;
}

}  // namespace rag::pdf_inspector
