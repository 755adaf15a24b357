/*
 * Builds the fixed rule lists once per process and applies them to text. A line rule only answers
 * whether one trimmed line should go, leaving the removal to its caller, while a regex rule
 * rewrites the whole text and returns its number of replacements. Cleaner objects hold pointers to
 * the shared lists, and the rules are applied through const methods.
 */
#include "ingestion/cleaner/cleaning_rules.hpp"

#include "base/utf8.hpp"
#include "ingestion/cleaner/code_point_scan.hpp"

namespace rag {
namespace {

constexpr unsigned kI = Regex::kIgnoreCase;

// Leaves the limit unset and full matching off, so these rules test lines at any index and the
// anchors in each pattern decide: "^培养单位" drops every line with that beginning, while a pattern
// ending in "$" must cover the whole line.
LineRule line_rule(std::string name, std::initializer_list<std::pair<const char*, unsigned>> patterns) {
  LineRule rule{std::move(name), {}, std::nullopt, false};
  for (const auto& [pattern, flags] : patterns) rule.patterns.emplace_back(pattern, flags);
  return rule;
}

// Patterns run against trimmed lines, so "^" means the first visible character. The date patterns
// are closed by "$", which keeps a sentence that merely begins with a date.
std::vector<LineRule> build_line_rules() {
  std::vector<LineRule> rules;
  rules.push_back(line_rule("中文页眉页脚", {{R"(^第\s*\d+\s*页\s*共\s*\d+\s*页\s*$)", 0}}));
  rules.push_back(line_rule("中文封面元数据", {{"^分类号[：:]", 0},
                                               {"^中图分类号[：:]", 0},
                                               {"^密级[：:]", 0},
                                               {"^学号[：:]", 0},
                                               {"^UDC[：:]", 0},
                                               {"^收稿日期[：:]", 0},
                                               {"^学位论文$", 0},
                                               {R"(^\d{4}年\d{1,2}月\d{1,2}日$)", 0},
                                               {R"(^\d{4}年\d{1,2}月$)", 0}}));
  // The author pattern allows one word without inner white space, so "作者：甲" goes and "作者：甲 乙"
  // stays.
  rules.push_back(line_rule("中文机构行",
                            {{"^培养单位", 0}, {"^指导教师", 0}, {"^一级学科[：:.]", 0}, {R"(^作者[：:]\s*\S+$)", 0}}));
  // The bare number pattern drops any line consisting of digits, such as "12", but keeps "12.".
  rules.push_back(line_rule("英文页眉页脚", {{"^Check for updates$", kI},
                                             {R"(^doi\s*:\s*10\.)", kI},
                                             {R"(^\d+\s*$)", 0},
                                             {R"(^ORIGINAL\s+PAPER$)", kI},
                                             {R"(^OPEN\s+ACCESS$)", kI}}));
  rules.push_back(line_rule("英文期刊UI", {{"^Submit your article", kI},
                                           {"^View (?:related )?articles", kI},
                                           {"^This page intentionally left blank", kI}}));
  rules.push_back(line_rule(
      "英文版权声明", {{R"(^©?\s*The Author\(s\)\s+\d{4})", kI}, {R"(^Copyright[:\s].*(?:Licensee|Publisher))", kI}}));
  return rules;
}

// Returns an empty string, which deletes the match; nullopt would keep it.
std::optional<std::string> remove_match(const Regex::Match&) { return std::string(); }

// Keeps the text when the optional closing group did not take part (the guard match).
PatternRule::Replacement remove_when_closed(std::size_t group) {
  // The group number is captured by value because the returned function outlives this call.
  return [group](const Regex::Match& m) -> std::optional<std::string> {
    if (!m.matched(group)) return std::nullopt;
    return std::string();
  };
}

// The list order is the order of application. Patterns that take a whole line stop before its line
// feed, so an empty line remains in its place.
std::vector<std::unique_ptr<RegexRule>> build_regex_rules() {
  std::vector<std::unique_ptr<RegexRule>> rules;
  const auto add = [&](std::string name, const char* pattern, unsigned flags, PatternRule::Replacement repl) {
    rules.push_back(std::make_unique<PatternRule>(std::move(name), Regex(pattern, flags), std::move(repl)));
  };
  // "^.*中国知网.*cnki.*$": the first 中国知网 and the first cnki after it decide the line, so the
  // atomic lazy scans give the same matches without retrying every later occurrence.
  add("CNKI水印", R"(^(?>.*?中国知网)(?>.*?cnki).*$)", Regex::kMultiline, remove_match);
  // "^.*\b(?:19|20)\d{2}-(?:19|20)\d{2}\b.*Academi\w*\s+Journal\s+Electronic\s+Publishing.*$":
  // the first year range suffices, and the candidate word runs holding "Academi" are tried from
  // the last one backwards, each at its start only.
  add("CNKI英文水印",
      R"(^(?>.*?\b(?:19|20)\d{2}-(?:19|20)\d{2}\b).*(?<!\w)(?=\w*?Academi)\w+\s+Journal\s+Electronic\s+Publishing.*$)",
      Regex::kMultiline | kI, remove_match);
  // "作者简介[：:].*?。" on one line; a label without a full stop after it consumes its line.
  add("作者简介", "作者简介[：:](?>[^。\n]*)(。)?", Regex::kMultiline, remove_when_closed(1));
  // "</?(?:table|tr|td|th|thead|tbody)\b[^>]*>"; a tag never closed consumes the rest.
  add("HTML表格标签", R"(</?(?:table|tr|td|th|thead|tbody)\b(?>[^>]*)(>)?)", kI, remove_when_closed(1));
  add("PUA字符", R"([\x{e000}-\x{f8ff}])", 0, remove_match);
  // Tab, line feed and carriage return are left out of the ranges, because later passes depend on
  // line breaks.
  add("控制字符", R"([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])", 0, remove_match);
  // Comes after the control characters are gone, so a run they interrupted is seen as one.
  rules.push_back(std::make_unique<CharRunRule>("重复字符"));
  add("HTML实体&nbsp;", "&nbsp;", 0, [](const Regex::Match&) -> std::optional<std::string> { return " "; });
  return rules;
}

// Characters a run of which is never shortened: white space and Markdown rule characters.
bool keeps_runs(char32_t cp) {
  switch (cp) {
    case '-':
    case '.':
    case '=':
    case '*':
    case '|':
    case '_':
    case '~':
    case '#':
      return true;
    default:
      return utf8::is_space(cp);
  }
}

}  // namespace

// A limit of 5 admits indexes 0 to 4. The caller must pass the line already trimmed, since the
// patterns are anchored to its ends.
bool LineRule::removes(std::string_view trimmed_line, std::size_t index) const {
  if (limit && *limit <= index) return false;
  for (const Regex& pattern : patterns) {
    if (full ? pattern.fullmatch(trimmed_line).has_value() : pattern.search(trimmed_line).has_value()) return true;
  }
  return false;
}

PatternRule::PatternRule(std::string name, Regex pattern, Replacement repl)
    : RegexRule(std::move(name)), pattern_(std::move(pattern)), repl_(std::move(repl)) {}

// Copies the stretches between replaced matches into a new string, leaving the text alone while
// matches still refer to it. "<td>a</td>" becomes "a" with a count of 2.
std::size_t PatternRule::apply(std::string& text) const {
  std::string out;
  std::size_t last = 0;
  std::size_t count = 0;
  pattern_.for_each(text, [&](const Regex::Match& m) {
    std::optional<std::string> replacement = repl_(m);
    // Since last does not move, the declined match is copied with the next stretch or the tail.
    if (!replacement) return;
    out.append(text, last, m.start() - last);
    out += *replacement;
    last = m.end();
    ++count;
  });
  if (count == 0) return 0;
  out.append(text, last, std::string::npos);
  text = std::move(out);
  return count;
}

// Compares the bytes of one code point with those that follow. Sixty "。" in a row shrink to three
// and count as one replacement, while fifty stay.
std::size_t CharRunRule::apply(std::string& text) const {
  constexpr std::size_t kMinRun = 51;
  constexpr std::size_t kKept = 3;
  std::string out;
  out.reserve(text.size());
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t width = 0;
    const char32_t cp = cleaning::code_point_at(text, i, width);
    const std::string_view unit(text.data() + i, width);
    std::size_t run = 1;
    std::size_t j = i + width;
    while (j + width <= text.size() && std::string_view(text.data() + j, width) == unit) {
      ++run;
      j += width;
    }
    // A width of 1 with a high byte marks invalid UTF-8; such runs are copied unchanged.
    const bool valid = width > 1 || static_cast<unsigned char>(text[i]) < 0x80;
    if (run >= kMinRun && valid && !keeps_runs(cp)) {
      for (std::size_t k = 0; k < kKept; ++k) out += unit;
      ++count;
    } else {
      out.append(text, i, j - i);
    }
    // Jumping past the whole run keeps the scan linear and prevents its remainder from being
    // judged again.
    i = j;
  }
  if (count) text = std::move(out);
  return count;
}

// The function-local statics are initialised once, even with concurrent first calls, and outlive
// the cleaners that point to them.
Cleaner::Cleaner() {
  static const std::vector<LineRule> line_rules = build_line_rules();
  static const std::vector<std::unique_ptr<RegexRule>> regex_rules = build_regex_rules();
  line_rules_ = &line_rules;
  regex_rules_ = &regex_rules;
}

}  // namespace rag
