// Rich Text Format: groups, control words, \uN and \'hh escapes in the fonts' code pages, tables as rows.
#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "base/utf8.hpp"
#include "engines/anydoc/code_page.hpp"
#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"

namespace rag::anydoc {
namespace {

// Destinations whose content is not document text.
bool is_skipped_destination(std::string_view word) {
  // Whole words are compared. "listtext" and "pntext" hold the ready-made bullet or number, which
  // would double the Markdown marker. "fldinst" is a field's instruction; its visible result is a
  // separate destination and is kept.
  static constexpr std::string_view kSkipped[] = {
      "colortbl", "stylesheet", "info",     "pict",     "object",    "header",    "headerl",      "headerr",
      "headerf",  "footer",     "footerl",  "footerr",  "footerf",   "footnote",  "listtable",    "listoverridetable",
      "rsidtbl",  "generator",  "fldinst",  "listtext", "themedata", "datastore", "latentstyles", "pntext",
      "pntxta",   "pntxtb",     "xmlnstbl", "revtbl",   "filetbl",   "mmathPr",   "fonttbl"};
  for (auto skipped : kSkipped) {
    if (word == skipped) return true;
  }
  return false;
}

// Settings scoped to one RTF group: copied at "{" and dropped at "}", so a change inside a group
// ends with it. State that must outlive groups, such as the current paragraph or table, lives in
// RtfReader instead.
struct GroupState {
  bool skip = false;
  bool font_table = false;
  int unicode_skip = 1;
  // 0 means that the font gave no code page, so flush_bytes uses the document's.
  int code_page = 0;
};

// Scans the bytes once. Raw text collects in pending_bytes_, is decoded into current_ by
// flush_bytes, and from there becomes a paragraph, heading, list item or table cell. Finished rows
// wait in table_ until other text or the end of input writes them out.
class RtfReader {
 public:
  RtfReader(std::string_view bytes, ConversionBudget& budget) : in_(bytes), budget_(budget), out_(budget) {}

  std::string run() {
    std::vector<GroupState> stack{GroupState{}};
    std::size_t steps = 0;
    while (pos_ < in_.size()) {
      // Reading the clock for each byte would be costly, so it is done once in 4096 steps.
      if (++steps % 4096 == 0) budget_.check_time();
      char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        // Bytes are decoded under the group that collected them, before the push or pop can change
        // the code page.
        flush_bytes(stack.back());
        stack.push_back(stack.back());
        continue;
      }
      if (c == '}') {
        ++pos_;
        flush_bytes(stack.back());
        // The bottom state is never popped, so stack.back() stays valid when the input has surplus
        // closing braces.
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      if (c == '\\') {
        control(stack.back());
        continue;
      }
      ++pos_;
      // Line breaks in the RTF source are only layout; real paragraph breaks come as control words
      // or escaped newlines.
      if (c == '\r' || c == '\n') continue;
      text_byte(stack.back(), c);
    }
    flush_bytes(stack.back());
    // The last paragraph may lack a closing \par. It is ended before flush_table, which then
    // writes a table that no later text has pushed out.
    end_paragraph();
    flush_table();
    return out_.finish();
  }

 private:
  void control(GroupState& state) {
    ++pos_;
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      control_symbol(state, c);
      return;
    }
    std::size_t start = pos_;
    while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_])) && pos_ - start < 32) ++pos_;
    std::string_view word = in_.substr(start, pos_ - start);
    std::optional<int> param;
    std::size_t num_start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_])) && pos_ - num_start < 10) ++pos_;
    if (pos_ > num_start) {
      int value = 0;
      // A lone "-" or a number beyond int leaves param unset, so each control word falls back to
      // its own default.
      if (std::from_chars(in_.data() + num_start, in_.data() + pos_, value).ec == std::errc()) param = value;
    }
    // One space after a control word is its delimiter and not text; a second space would be kept.
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    control_word(state, word, param);
  }

  void control_symbol(GroupState& state, char c) {
    switch (c) {
      case '\'': {
        if (pos_ + 2 > in_.size()) return;
        unsigned value = 0;
        std::from_chars(in_.data() + pos_, in_.data() + pos_ + 2, value, 16);
        pos_ += 2;
        if (skip_chars_ > 0) {
          --skip_chars_;
          return;
        }
        // Kept as a raw byte, because in double-byte code pages one character spans two escapes
        // and can only be decoded together.
        if (!state.skip) pending_bytes_ += static_cast<char>(value);
        return;
      }
      case '*':  // an optional destination; none of them holds document text
        state.skip = true;
        return;
      case '~':
        return text(state, "\u00A0");
      case '_':
        return text(state, "-");
      case '\\':
      case '{':
      case '}':
        return text_byte(state, c);
      case '\r':
      case '\n':
        return paragraph_break(state);
      case '\t':
        return text(state, "\t");
      default:
        return;
    }
  }

  void control_word(GroupState& state, std::string_view word, std::optional<int> param) {
    // Handled first, even in skipped groups: the raw data may contain braces or backslashes that
    // must not be parsed. The clamp keeps pos_ inside the input when the stated length is too
    // large.
    if (word == "bin") {
      pos_ += static_cast<std::size_t>(std::clamp(param.value_or(0), 0, static_cast<int>(in_.size() - pos_)));
      return;
    }
    // Must come before the skip test, since the font table is itself a skipped group. An entry
    // like \f1\fcharset204 files the code page of charset 204 under font 1.
    if (state.font_table) {
      if (word == "f") defining_font_ = param.value_or(0);
      if (word == "fcharset") font_code_pages_[defining_font_] = code_page_of_charset(param.value_or(0));
      return;
    }
    // Earlier bytes must be decoded before \f switches the code page or a word appends straight to
    // current_.
    flush_bytes(state);
    if (state.skip) return;
    if (word == "fonttbl") {
      state.font_table = true;
      state.skip = true;
      return;
    }
    if (is_skipped_destination(word)) {
      state.skip = true;
      return;
    }
    if (word == "ansicpg")
      document_code_page_ = param.value_or(1252);
    else if (word == "f") {
      auto found = font_code_pages_.find(param.value_or(0));
      state.code_page = found == font_code_pages_.end() ? 0 : found->second;
    } else if (word == "uc")
      state.unicode_skip = std::clamp(param.value_or(1), 0, 10);
    else if (word == "u")
      unicode(state, param.value_or(0));
    else if (word == "par" || word == "sect")
      paragraph_break(state);
    else if (word == "line")
      text(state, "\n");
    else if (word == "tab")
      text(state, "\t");
    else if (word == "emdash")
      text(state, "\u2014");
    else if (word == "endash")
      text(state, "\u2013");
    else if (word == "bullet")
      text(state, "\u2022");
    else if (word == "lquote")
      text(state, "\u2018");
    else if (word == "rquote")
      text(state, "\u2019");
    else if (word == "ldblquote")
      text(state, "\u201C");
    else if (word == "rdblquote")
      text(state, "\u201D");
    else if (word == "pard") {
      // \pard resets paragraph properties, so heading, table and list flags do not leak into the
      // next paragraph.
      outline_level_ = -1;
      in_table_ = false;
      list_ = false;
    } else if (word == "outlinelevel")
      outline_level_ = param.value_or(-1);
    else if (word == "intbl")
      in_table_ = true;
    else if (word == "ls")
      list_ = true;
    else if (word == "cell" || word == "nestcell")
      end_cell();
    else if (word == "row" || word == "nestrow")
      end_row();
  }

  void unicode(GroupState& state, int value) {
    if (!state.skip) {
      // RTF writes the value as a signed 16-bit number, so codes above 32767 arrive negative:
      // -10179 becomes 0xD83D.
      char32_t cp = static_cast<char32_t>(value < 0 ? value + 65536 : value);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        high_surrogate_ = cp;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF && high_surrogate_) {
        utf8::append(current_, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00));
        high_surrogate_ = 0;
      } else {
        utf8::append(current_, cp);
      }
    }
    skip_chars_ = state.unicode_skip;
  }

  void text_byte(GroupState& state, char c) {
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (state.skip) return;
    pending_bytes_ += c;
  }

  void text(GroupState& state, std::string_view utf8_text) {
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (state.skip) return;
    current_ += utf8_text;
  }

  // The state passed in must be the one under which the bytes were collected, as it selects the
  // code page. Pure ASCII runs are copied without decoding.
  void flush_bytes(const GroupState& state) {
    if (pending_bytes_.empty()) return;
    bool ascii = std::all_of(pending_bytes_.begin(), pending_bytes_.end(), [](char c) { return c >= 0; });
    current_ += ascii ? pending_bytes_
                      : decode_code_page(pending_bytes_, state.code_page ? state.code_page : document_code_page_);
    pending_bytes_.clear();
  }

  void paragraph_break(GroupState& state) {
    if (state.skip) return;
    // Inside a table a paragraph break only starts a new line in the cell: "a\par b\cell" yields
    // the cell "a\nb".
    if (in_table_) {
      if (!cell_.empty()) cell_ += '\n';
      cell_ += current_;
      current_.clear();
      return;
    }
    end_paragraph();
  }

  void end_paragraph() {
    // Returns before flush_table, so a blank paragraph between rows does not split the table.
    if (utf8::trim(current_).empty()) {
      current_.clear();
      return;
    }
    // Waiting rows come earlier in the document and must be written before this paragraph.
    flush_table();
    // Levels 0 to 8 become headings 1 to 9, which MarkdownBuilder limits to 6; other values mean
    // body text.
    if (outline_level_ >= 0 && outline_level_ < 9) {
      out_.heading(outline_level_ + 1, current_);
    } else if (list_) {
      out_.list_item(current_, 0, false);
    } else {
      out_.paragraph(current_);
    }
    current_.clear();
  }

  void end_cell() {
    if (!cell_.empty() && !current_.empty()) cell_ += '\n';
    cell_ += current_;
    current_.clear();
    // Empty cells are pushed as well, so later cells keep their columns.
    row_.push_back(std::move(cell_));
    cell_.clear();
  }

  void end_row() {
    // Text left without a closing \cell still becomes the row's last cell.
    if (!current_.empty() || !cell_.empty()) end_cell();
    table_.push_back(std::move(row_));
    row_.clear();
    budget_.charge_cells(table_.back().size());
  }

  void flush_table() {
    if (table_.empty()) return;
    out_.table(std::move(table_));
    table_.clear();
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  ConversionBudget& budget_;
  MarkdownBuilder out_;
  std::map<int, int> font_code_pages_;
  int defining_font_ = 0;
  int document_code_page_ = 1252;
  int skip_chars_ = 0;
  char32_t high_surrogate_ = 0;
  std::string pending_bytes_;
  std::string current_;
  std::string cell_;
  std::vector<std::string> row_;
  TableRows table_;
  int outline_level_ = -1;
  bool in_table_ = false;
  bool list_ = false;
};

}  // namespace

std::string read_rtf(std::string_view bytes, ConversionBudget& budget) { return RtfReader(bytes, budget).run(); }

}  // namespace rag::anydoc
