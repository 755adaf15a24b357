// Build-time converter: reads python3-jieba's dict.txt and its three HMM probability modules
// (Python dict literals) and writes the segmenter's compact binary data file.
//   segmenter-data-convert JIEBA_DIR OUTPUT
#include "engines/segmenter/data_format.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace data = rag::segmenter::data;
using Error = std::runtime_error;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Strict UTF-8 decoding; the package's files are valid UTF-8.
std::u32string decode_utf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The first byte tells the length of the sequence; 0 marks a byte that cannot start one.
    int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) throw Error("invalid UTF-8 in dictionary");
    // The shift leaves the payload bits of the first byte: for length 3, 0x7F >> 3 is 0x0F. So E4
    // BD A0 starts as 4, becomes 0x13D and ends as 0x4F60.
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// The prefix trie of every dictionary word; a word listed twice keeps its last frequency.
struct TrieBuilder {
  struct Node {
    // Ordered by code point; convert() relies on this to write sorted children.
    std::map<char32_t, std::uint32_t> children;
    // Stays 0 for a node that is just a prefix of longer words.
    std::uint32_t frequency = 0;
  };
  // Nodes refer to each other by index, and the root is there from the start as index 0.
  std::deque<Node> nodes{Node{}};

  void insert(const std::u32string& word, std::uint32_t frequency) {
    std::uint32_t at = 0;
    for (char32_t cp : word) {
      auto found = nodes[at].children.find(cp);
      if (found == nodes[at].children.end()) {
        nodes.emplace_back();
        found = nodes[at].children.emplace(cp, static_cast<std::uint32_t>(nodes.size() - 1)).first;
      }
      at = found->second;
    }
    nodes[at].frequency = frequency;
  }
};

// Python's bytes.strip(): ASCII white space at both ends.
std::string strip_ascii(const std::string& line) {
  const char* space = " \t\n\r\v\f";
  const auto first = line.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(space) - first + 1);
}

// Returns the sum of all listed frequencies. A word listed twice adds both to the sum, although
// the trie keeps one.
std::uint64_t read_dictionary(const std::filesystem::path& path, TrieBuilder& trie) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string());
  std::uint64_t total = 0;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const std::string entry = strip_ascii(line);
    const auto first_blank = entry.find(' ');
    // A line without a space after trimming is an error, and that includes a blank line.
    if (first_blank == std::string::npos) throw Error("invalid dictionary line " + std::to_string(line_no));
    const std::string word = entry.substr(0, first_blank);
    const std::string rest = entry.substr(first_blank + 1);
    // Takes the second field and drops what follows: "word 12 n" gives "12". Without a third
    // field, find returns npos and the whole rest is taken.
    const std::string count = rest.substr(0, rest.find(' '));
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long frequency = std::strtoull(count.c_str(), &end, 10);
    if (count.empty() || *end != '\0' || errno != 0 || frequency > UINT32_MAX || word.empty())
      throw Error("invalid dictionary line " + std::to_string(line_no));
    trie.insert(decode_utf8(word), static_cast<std::uint32_t>(frequency));
    total += frequency;
  }
  return total;
}

// A minimal reader of the literal `P={...}` in the HMM modules: nested dicts whose keys are
// quoted strings and whose leaves are floating-point numbers.
class PyLiteralReader {
 public:
  // Reading starts right after the first "P=", so whatever the module has before it is skipped.
  explicit PyLiteralReader(std::string text) : text_(std::move(text)) {
    const auto at = text_.find("P=");
    if (at == std::string::npos) throw Error("no P= literal");
    pos_ = at + 2;
  }

  using Leaves = std::map<std::u32string, double>;
  //! Reads {key: number, ...}.
  Leaves read_flat() {
    Leaves out;
    read_dict([&](const std::u32string& key) { out[key] = read_number(); });
    return out;
  }
  //! Reads {key: {key: number, ...}, ...}.
  std::map<std::u32string, Leaves> read_nested() {
    std::map<std::u32string, Leaves> out;
    // read_dict() handles the keys and punctuation; the callback must read exactly one value and
    // leave pos_ just behind it. That is how the inner dict is read by the same code as the outer
    // one.
    read_dict([&](const std::u32string& key) { out[key] = read_flat(); });
    return out;
  }

 private:
  template <class OnKey>
  void read_dict(OnKey on_key) {
    expect('{');
    while (true) {
      skip_space();
      if (peek() == '}') break;
      const std::u32string key = read_string();
      expect(':');
      on_key(key);
      skip_space();
      // The comma is optional here, so one after the last entry is accepted, as in Python.
      if (peek() == ',') ++pos_;
    }
    expect('}');
  }
  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Throws at the end of the text, so the loops built on it stop with an error on a truncated
  // literal.
  char peek() {
    if (pos_ >= text_.size()) throw Error("unexpected end of literal");
    return text_[pos_];
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) throw Error(std::string("expected '") + c + "' in literal");
    ++pos_;
  }
  double read_number() {
    skip_space();
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    // The string is null-terminated, so strtod stops at its end at the latest. It also takes
    // exponents and signs, as in "-3.14e+100".
    const double value = std::strtod(begin, &end);
    if (end == begin) throw Error("expected a number in literal");
    pos_ += static_cast<std::size_t>(end - begin);
    return value;
  }
  std::u32string read_string() {
    skip_space();
    const char quote = peek();
    if (quote != '\'' && quote != '"') throw Error("expected a string in literal");
    ++pos_;
    std::string raw;
    std::u32string out;
    // Plain bytes are collected and decoded together, because one character may span several of
    // them. They must be flushed before an escape is added, or the characters would change order.
    auto flush_raw = [&] {
      out += decode_utf8(raw);
      raw.clear();
    };
    while (peek() != quote) {
      if (text_[pos_] != '\\') {
        raw += text_[pos_++];
        continue;
      }
      flush_raw();
      const char kind = text_[pos_ + 1];
      const int digits = kind == 'u' ? 4 : kind == 'U' ? 8 : kind == 'x' ? 2 : 0;
      if (digits == 0) {
        out.push_back(static_cast<unsigned char>(kind));
        pos_ += 2;
        continue;
      }
      out.push_back(static_cast<char32_t>(std::stoul(text_.substr(pos_ + 2, digits), nullptr, 16)));
      pos_ += 2 + static_cast<std::size_t>(digits);
    }
    flush_raw();
    ++pos_;
    return out;
  }

  std::string text_;
  std::size_t pos_ = 0;
};

// Maps the state letters of the tables to the positions the data format defines, so the order of
// entries in the modules has no effect on the output.
std::size_t state_index(const std::u32string& name) {
  if (name.size() == 1) {
    switch (name[0]) {
      case 'B':
        return data::kBegin;
      case 'E':
        return data::kEnd;
      case 'M':
        return data::kMiddle;
      case 'S':
        return data::kSingle;
      default:
        break;
    }
  }
  throw Error("unknown HMM state in tables");
}

// Writes the elements as they lie in memory, in the byte order of the building machine and without
// a length; the counts have to come from the header.
template <class T>
void write_array(std::ofstream& out, const std::vector<T>& values) {
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

void convert(const std::filesystem::path& jieba_dir, const std::filesystem::path& output) {
  TrieBuilder trie;
  const std::uint64_t total = read_dictionary(jieba_dir / "dict.txt", trie);

  // Breadth-first numbering: the children of each node become one contiguous, sorted run.
  std::vector<std::uint32_t> order{0};
  std::vector<std::uint32_t> labels{0};
  std::vector<std::uint32_t> first_child;
  std::vector<std::uint32_t> frequency;
  // order grows while it is walked, so this uses an index, not an iterator. A node's position in
  // order is its number in the file.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& node = trie.nodes[order[i]];
    // The children appended below start at the current end. For the words "a", "ab" and "c" the
    // numbers are root 0, a 1, c 2, b 3, and first_child becomes 1, 3, 4, 4, with a closing 4.
    first_child.push_back(static_cast<std::uint32_t>(order.size()));
    frequency.push_back(node.frequency);
    for (const auto& [cp, child] : node.children) {
      order.push_back(child);
      labels.push_back(static_cast<std::uint32_t>(cp));
    }
  }
  // One entry more than there are nodes, so the children of node i run from first_child[i] up to
  // but not including first_child[i + 1], for the last node too.
  first_child.push_back(static_cast<std::uint32_t>(order.size()));

  const auto start = PyLiteralReader(read_text(jieba_dir / "finalseg/prob_start.py")).read_flat();
  const auto trans = PyLiteralReader(read_text(jieba_dir / "finalseg/prob_trans.py")).read_nested();
  const auto emit = PyLiteralReader(read_text(jieba_dir / "finalseg/prob_emit.py")).read_nested();

  // States and transitions the tables leave out keep the minimum log probability.
  std::vector<double> start_row(data::kStates, data::kMinLogProbability);
  for (const auto& [state, p] : start) start_row[state_index(state)] = p;
  std::vector<double> trans_table(data::kStates * data::kStates, data::kMinLogProbability);
  for (const auto& [from, row] : trans)
    for (const auto& [to, p] : row) trans_table[state_index(from) * data::kStates + state_index(to)] = p;
  // The module groups by state, the file by character. The map collects the states of each
  // character and yields the entries in ascending code point order.
  std::map<char32_t, data::EmitEntry> emit_by_char;
  for (const auto& [state, row] : emit) {
    for (const auto& [key, p] : row) {
      if (key.size() != 1) throw Error("emission key is not one character");
      auto [it, inserted] = emit_by_char.try_emplace(key[0]);
      if (inserted) {
        it->second.code_point = static_cast<std::uint32_t>(key[0]);
        it->second.reserved = 0;
        // A character may be listed under some states only; the others keep this minimum.
        for (double& v : it->second.log_probability) v = data::kMinLogProbability;
      }
      it->second.log_probability[state_index(state)] = p;
    }
  }
  std::vector<data::EmitEntry> emit_entries;
  emit_entries.reserve(emit_by_char.size());
  for (const auto& [cp, entry] : emit_by_char) emit_entries.push_back(entry);

  data::FileHeader header{};
  header.magic = data::kMagic;
  header.node_count = static_cast<std::uint32_t>(order.size());
  header.emit_count = static_cast<std::uint32_t>(emit_entries.size());
  header.total_frequency = total;

  // Written under a temporary name and renamed at the end, so a failed run leaves an existing
  // output file untouched. The inner block closes the stream before the rename.
  const auto temp = std::filesystem::path(output.string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write " + temp.string());
    // The sections follow each other without markers, so their order and element types are part of
    // the format. Changing them here means changing the reading side as well.
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    write_array(out, labels);
    write_array(out, first_child);
    write_array(out, frequency);
    write_array(out, start_row);
    write_array(out, trans_table);
    write_array(out, emit_entries);
    // A failed write leaves the stream in an error state, so this one check covers the writes
    // above and the data still buffered.
    if (!out.flush()) throw Error("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, output);
}

}  // namespace

// Exits with 2 for wrong usage and 1 when the conversion fails, so a build step can stop on
// either.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: segmenter-data-convert JIEBA_DIR OUTPUT\n";
    return 2;
  }
  try {
    convert(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "segmenter-data-convert: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
