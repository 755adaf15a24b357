/*
 * Turns the journal's text into the changes still to be applied to the index file, and builds the
 * lines that are written to it. Reading parses whole lines in order, then searches backwards for
 * the newest fold record that names the index file by size and SHA-256; the records after it,
 * without the folds, are the result. Writing makes one JSON object per line, and the closing
 * newline is what marks a record as complete.
 */
#include "stores/keyword/bm25_journal.hpp"

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace rag {
namespace {

constexpr std::string_view kFold = "fold";

bool is_fold(const boost::json::object& record) {
  const auto* op = record.if_contains("op");
  return op && op->is_string() && op->get_string() == kFold;
}

// Whether the index file is the one a fold record names; its digest is taken only when the
// sizes agree, and only once.
class BaseIdentity {
 public:
  // A file whose size can't be read leaves bytes_ empty, so matches() is false for every fold and
  // all changes are kept.
  explicit BaseIdentity(const std::filesystem::path& base) : base_(base) {
    std::error_code error;
    const auto size = std::filesystem::file_size(base, error);
    if (!error) bytes_ = size;
  }
  bool matches(const boost::json::object& fold) {
    const auto* bytes = fold.if_contains("bytes");
    const auto* digest = fold.if_contains("sha256");
    if (!bytes || !digest || !digest->is_string() || !bytes_) return false;
    if (bytes->to_number<std::uint64_t>() != *bytes_) return false;
    if (!sha256_) sha256_ = compute_file_hash(base_);
    return digest->get_string() == *sha256_;
  }

 private:
  std::filesystem::path base_;
  std::optional<std::uint64_t> bytes_;
  std::optional<std::string> sha256_;
};

}  // namespace

BM25JournalRead read_bm25_journal(const std::filesystem::path& journal, const std::filesystem::path& base) {
  BM25JournalRead out;
  std::ifstream in(journal, std::ios::binary);
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<boost::json::object> records;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    // An unterminated line counts as torn even when it parses, so a record is kept only once its
    // newline is written.
    const bool whole = end != std::string::npos && !ec && value.is_object();
    if (!whole) {
      if (end == std::string::npos || end + 1 == text.size()) {
        log::larkspur().warn("{} 末尾有一条不完整的记录({} 字节), 已忽略", journal.filename().string(), line.size());
        break;
      }
      throw std::runtime_error(journal.filename().string() + " holds a damaged record at byte " +
                               std::to_string(start));
    }
    records.push_back(std::move(value.as_object()));
    start = end + 1;
    out.valid_bytes = start;
  }

  // Changes after the last fold that produced the present index file are not in it yet;
  // without such a fold every change is.
  BaseIdentity identity(base);
  // With add, fold A, delete, fold B, add and the file of fold B, first is 4 and one add is
  // returned; if the file is still that of fold A, first is 2 and the delete and the last add are
  // returned.
  std::size_t first = 0;
  for (std::size_t i = records.size(); i-- > 0;) {
    if (is_fold(records[i]) && identity.matches(records[i])) {
      first = i + 1;
      break;
    }
  }
  for (std::size_t i = first; i < records.size(); ++i)
    if (!is_fold(records[i])) out.records.push_back(std::move(records[i]));
  return out;
}

boost::json::object bm25_fold_record(std::uint64_t bytes, const std::string& sha256) {
  return boost::json::object{{"op", kFold}, {"bytes", bytes}, {"sha256", sha256}};
}

std::string bm25_journal_line(const boost::json::object& record) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  std::string line = pyjson::dumps(record, options);
  line += '\n';
  return line;
}

}  // namespace rag
