// Comma-separated values (quoting with doubled quotes, line breaks inside quotes) as one pipe table.
#include "base/utf8.hpp"
#include "engines/anydoc/code_page.hpp"
#include "engines/anydoc/conversion_error.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/markdown_builder.hpp"
#include "engines/anydoc/safety_limits.hpp"

namespace rag::anydoc {
namespace {

// UTF-8 with or without its byte-order mark, read in place; otherwise GB18030, the usual
// encoding of Chinese spreadsheets, decoded into `decoded`.
std::string_view decode_csv_text(std::string_view bytes, std::string& decoded) {
  // The mark would otherwise become part of the first field and hide an opening quote.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (utf8::is_valid(bytes)) return bytes;
  if (auto gb = decode_strict(bytes, "GB18030")) {
    decoded = std::move(*gb);
    return decoded;
  }
  throw ConversionError(FailureKind::damaged, "the CSV text is neither UTF-8 nor GB18030");
}

}  // namespace

std::string read_csv(std::string_view bytes, ConversionBudget& budget) {
  // The text may be a view into this string, so it has to live as long as the parsing.
  std::string decoded;
  const std::string_view text = decode_csv_text(bytes, decoded);
  TableRows rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Set once a field has content or an opening quote. A quote opens quoting only at the start of a
  // field, so ab"c keeps its quote as text.
  bool field_started = false;
  std::size_t record_start = 0;
  const SafetyLimits& limits = budget.limits();
  auto end_field = [&] {
    budget.charge_cells(1, field.size());
    // Checked before the push, so a record never holds more fields than the limit.
    if (row.size() >= limits.max_csv_fields) exceeded("fields of one CSV record", limits.max_csv_fields);
    row.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  auto end_row = [&](std::size_t next) {
    end_field();
    rows.push_back(std::move(row));
    row.clear();
    record_start = next;
    budget.check_time();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Measured from the start of the record, not of the line, so an unclosed quote cannot swallow
    // text without bound.
    if (i - record_start > limits.max_csv_line_bytes) exceeded("bytes of one CSV record", limits.max_csv_line_bytes);
    char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        // A doubled quote stands for one: "a""b" reads as a"b. The second is skipped so that it
        // does not close the field.
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"' && !field_started) {
      quoted = true;
      field_started = true;
    } else if (c == ',') {
      end_field();
    } else if (c == '\r' || c == '\n') {
      // CR LF is one break; taken as two it would add a row after each line. A blank line still
      // gives a row with one empty field.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row(i + 1);
    } else {
      field += c;
      field_started = true;
    }
  }
  // Closes a last record that has no line break. After a final break all three tests fail and no
  // extra row appears, while "a," still gets its empty second field and a lone "" still counts as
  // a record.
  if (field_started || !field.empty() || !row.empty()) end_row(text.size());
  MarkdownBuilder out(budget);
  out.table(std::move(rows));
  return out.finish();
}

}  // namespace rag::anydoc
