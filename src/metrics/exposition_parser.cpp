/*
 * Turns exposition text into samples and family types, one line at a time. parse_exposition cuts
 * the lines and looks at the first character that is not blank to choose between the comment
 * reader and the sample reader. Both move the same LineReader cursor forward, so the order of
 * their calls is the grammar they accept. A malformed line throws out of the whole parse, and the
 * caller gets no partial result. has_labels and sum then query the samples collected.
 */
#include "metrics/exposition_parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace rag::metrics {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

//! Reads one line from its start; every failure names the line.
class LineReader {
 public:
  LineReader(std::string_view line, std::size_t number) : line_(line), number_(number) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw ExpositionError("line " + std::to_string(number_) + ": " + what + ": " + std::string(line_));
  }
  void skip_blanks() {
    while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= line_.size(); }
  // Moves on only when the next character is c, so a caller can test for one character and then
  // try another at the same place.
  bool take(char c) {
    if (pos_ < line_.size() && line_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  //! A metric name (colons allowed) or a label name (without).
  std::string name(bool allow_colon) {
    const std::size_t start = pos_;
    // The first character must be a name start, later ones may be digits: "9ab" consumes nothing
    // and fails, "ab9" is read whole. Without colons, "a:b" stops after "a".
    while (pos_ < line_.size() && is_name_char(line_[pos_]) && (allow_colon || line_[pos_] != ':') &&
           (pos_ > start || is_name_start(line_[pos_])))
      ++pos_;
    if (pos_ == start) fail("a name is expected");
    return std::string(line_.substr(start, pos_ - start));
  }
  //! A double-quoted label value with \\, \" and \n escapes.
  std::string quoted() {
    if (!take('"')) fail("a quoted label value is expected");
    std::string value;
    while (pos_ < line_.size() && line_[pos_] != '"') {
      // A backslash takes the following character with it, so an escaped quote does not end the
      // loop: a\"b between quotes yields a"b.
      char c = line_[pos_++];
      if (c == '\\') {
        // A backslash at the end of the line leaves the loop and is reported below as a value that
        // is not closed.
        if (pos_ >= line_.size()) break;
        const char escaped = line_[pos_++];
        if (escaped == 'n')
          c = '\n';
        else if (escaped == '\\' || escaped == '"')
          c = escaped;
        else
          fail("unknown escape in a label value");
      }
      value += c;
    }
    if (!take('"')) fail("a label value is not closed");
    return value;
  }
  //! The next run of characters up to white space.
  std::string_view token() {
    // The result is empty at the end of the line; it is a view into the caller's text, not a copy.
    const std::size_t start = pos_;
    while (pos_ < line_.size() && !is_blank(line_[pos_])) ++pos_;
    return line_.substr(start, pos_ - start);
  }
  std::string_view rest() const { return line_.substr(std::min(pos_, line_.size())); }

 private:
  // Not owned: the text being parsed must outlive the reader.
  std::string_view line_;
  std::size_t number_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<double> parse_sample_value(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // std::from_chars does not accept a leading plus sign, so "+5" is read as "5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed: "1.5x" stops at the x and gives nullopt, as does a lone
  // "+", which is empty by now.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Whole integers only: "12.5", "+5" and values outside 64 bits give nullopt.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

//! "# TYPE name type" records the type; every other comment is skipped.
void read_comment(LineReader& reader, Exposition& out) {
  reader.take('#');
  reader.skip_blanks();
  if (reader.token() != "TYPE") return;
  reader.skip_blanks();
  std::string family = reader.name(true);
  reader.skip_blanks();
  const std::string_view type = reader.token();
  if (type.empty()) reader.fail("a TYPE line names no type");
  // A later TYPE line for the same family replaces the earlier type.
  out.types[std::move(family)] = std::string(type);
}

// Reads name, optional labels, value and optional timestamp, in that order. From x{a="1"} 5 1700
// come the name x, the label a with value 1, the value 5 and the timestamp 1700.
Sample read_sample(LineReader& reader) {
  Sample sample;
  sample.name = reader.name(true);
  reader.skip_blanks();
  if (reader.take('{')) {
    for (;;) {
      reader.skip_blanks();
      // Tested before each label, which admits both an empty {} and a comma before the closing
      // brace.
      if (reader.take('}')) break;
      std::string label = reader.name(false);
      reader.skip_blanks();
      if (!reader.take('=')) reader.fail("'=' is expected after a label name");
      reader.skip_blanks();
      std::string value = reader.quoted();
      // emplace keeps the first value and reports the duplicate, which rejects the line.
      if (!sample.labels.emplace(std::move(label), std::move(value)).second) reader.fail("a label is repeated");
      reader.skip_blanks();
      if (reader.take('}')) break;
      if (!reader.take(',')) reader.fail("',' or '}' is expected after a label");
    }
  }
  reader.skip_blanks();
  // A line that ends before its value gives an empty token and fails here too.
  const auto value = parse_sample_value(reader.token());
  if (!value) reader.fail("the value is not a number");
  sample.value = *value;
  reader.skip_blanks();
  if (!reader.at_end()) {
    sample.timestamp_ms = parse_timestamp(reader.token());
    if (!sample.timestamp_ms) reader.fail("the timestamp is not an integer");
    reader.skip_blanks();
    if (!reader.at_end()) reader.fail("unexpected text after the timestamp");
  }
  return sample;
}

}  // namespace

// An empty match accepts every sample. A label the sample lacks does not match, even when the
// wanted value is empty.
bool Sample::has_labels(const std::map<std::string, std::string>& match) const {
  return std::all_of(match.begin(), match.end(), [&](const auto& pair) {
    const auto it = labels.find(pair.first);
    return it != labels.end() && it->second == pair.second;
  });
}

// Names are compared exactly, and a single NaN among the matching samples makes the total NaN.
double Exposition::sum(std::string_view name, const std::map<std::string, std::string>& match) const {
  double total = 0;
  for (const Sample& sample : samples)
    if (sample.name == name && sample.has_labels(match)) total += sample.value;
  return total;
}

Exposition parse_exposition(std::string_view text) {
  Exposition out;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline: end is then npos, the line is all that remains and the
    // loop finishes.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines are skipped, so error messages give the line's place in the whole
    // text.
    ++number;
    LineReader reader(line, number);
    reader.skip_blanks();
    if (reader.at_end()) continue;
    // front() needs a character to read, which the at_end() check above ensures.
    if (reader.rest().front() == '#') {
      read_comment(reader, out);
    } else {
      out.samples.push_back(read_sample(reader));
    }
  }
  return out;
}

}  // namespace rag::metrics
