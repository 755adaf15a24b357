#include "stores/keyword/bm25_file_reader.hpp"

#include "base/errno_error.hpp"
#include "base/log.hpp"
#include "stores/keyword/json_layout_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace rag {
namespace {

using boost::json::error_code;
using boost::json::string_view;

//! Adds the next entry's content; the usual case, content equal to the tokenized text, keeps
//! nothing.
void add_content(BM25FileData& data, std::string_view content) {
  const std::size_t i = data.contents.size();
  if (i < data.raw_texts.size() && data.raw_texts[i] == content) {
    data.contents.emplace_back(std::nullopt);
  } else {
    data.contents.emplace_back(data.texts.store(content));
  }
}

// Pull events of the file's one object into BM25FileData. Known keys must hold the types the
// file defines (chunk_contents may be anything: it is then replaced); other keys are skipped.
class FileHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  explicit FileHandler(BM25FileData& data) : data_(data) {}

  const std::string& failure() const { return failure_; }
  //! The keys of the file's object, in their order.
  const std::vector<std::string>& keys() const { return seen_; }
  bool contents_usable() const { return contents_usable_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(true, ec); }
  bool on_array_begin(error_code& ec) { return open(false, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    if (skipped_ == 0) {
      if (depth_ == 1) choose_section();
      if (depth_ == 2) key_ = std::move(text_);  // only the map has keys at this depth
    }
    text_.clear();
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code& ec) {
    if (text_.empty()) return take_string(std::string_view(part.data(), part.size()), ec);
    text_.append(part.data(), part.size());
    const bool ok = take_string(text_, ec);
    text_.clear();
    return ok;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return other_value(ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return other_value(ec); }
  bool on_double(double, string_view, error_code& ec) { return other_value(ec); }
  bool on_bool(bool, error_code& ec) { return other_value(ec); }
  bool on_null(error_code& ec) { return other_value(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Section { kChunkIds, kRaw, kCorpus, kContents, kMap, kOther };

  // Containers the file defines are entered; chunk_contents of another shape and unknown keys
  // are skipped whole; anything else is malformed.
  bool open(bool object, error_code& ec) {
    if (skipped_ > 0) return skip();
    if (depth_ == 0) return object ? enter() : fail(ec, "the file is not one JSON object");
    if (depth_ == 1) {
      switch (section_) {
        case Section::kMap:
          return object ? enter() : fail(ec, "chunk_paper_map is not an object");
        case Section::kContents:
          contents_usable_ = !object;
          return object ? skip() : enter();
        case Section::kOther:
          return skip();
        default:
          return object ? fail(ec, "an entry list is not a list") : enter();
      }
    }
    if (section_ == Section::kContents) {
      contents_usable_ = false;
      return skip();
    }
    if (depth_ == 2 && section_ == Section::kCorpus && !object) return enter();
    return fail(ec, "unexpected nesting");
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (depth_ == 3) {
      data_.tokens.emplace_back(entry_tokens_.begin(), entry_tokens_.end());
      entry_tokens_.clear();
    }
    --depth_;
    return true;
  }
  bool enter() {
    ++depth_;
    return true;
  }
  bool skip() {
    ++skipped_;
    return true;
  }
  bool other_value(error_code& ec) {
    if (skipped_ > 0 || section_ == Section::kOther) return true;
    if (section_ == Section::kContents) {
      contents_usable_ = false;
      return true;
    }
    return fail(ec, "a value that is not text where text belongs");
  }
  bool fail(error_code& ec, const char* what) {
    failure_ = what;
    ec = boost::json::error::syntax;
    return false;
  }
  void choose_section() {
    seen_.push_back(text_);
    if (text_ == "chunk_ids") {
      section_ = Section::kChunkIds;
      data_.chunk_ids.clear();
    } else if (text_ == "raw_corpus") {
      section_ = Section::kRaw;
      data_.raw_texts.clear();
    } else if (text_ == "corpus") {
      section_ = Section::kCorpus;
      data_.tokens.clear();
    } else if (text_ == "chunk_contents") {
      section_ = Section::kContents;
      data_.contents.clear();
      contents_usable_ = false;
    } else if (text_ == "chunk_paper_map") {
      section_ = Section::kMap;
      // Sized for one mapping per chunk, the usual case, as the chunk ids come first.
      data_.chunk_papers.clear();
      data_.chunk_papers.reserve(data_.chunk_ids.size());
    } else {
      section_ = Section::kOther;
    }
  }
  bool take_string(std::string_view text, error_code& ec) {
    if (skipped_ > 0 || section_ == Section::kOther) return true;
    if (section_ == Section::kContents) {
      if (depth_ != 2) {
        contents_usable_ = false;
        return true;
      }
      add_content(data_, text);
      return true;
    }
    if (section_ == Section::kCorpus && depth_ == 3) {
      entry_tokens_.push_back(data_.terms.intern(text).first);
      return true;
    }
    if (depth_ == 2) {
      switch (section_) {
        case Section::kChunkIds:
          data_.chunk_ids.push_back(data_.texts.store(text));
          return true;
        case Section::kRaw:
          data_.raw_texts.push_back(data_.texts.store(text));
          return true;
        case Section::kMap:
          data_.chunk_papers.assign(key_, text);
          return true;
        default:
          break;
      }
    }
    return fail(ec, "text where the file holds none");
  }

  BM25FileData& data_;
  std::size_t depth_ = 0;    //!< containers entered
  std::size_t skipped_ = 0;  //!< containers open inside a skipped value
  Section section_ = Section::kOther;
  bool contents_usable_ = false;
  std::string text_;  //!< a key or string arriving in parts
  std::string key_;   //!< the chunk id of the mapping being read
  std::vector<BM25Terms::Id> entry_tokens_;
  std::vector<std::string> seen_;  //!< keys of the object
  std::string failure_;
};

//! What a parse of the whole file or of its parts saw, for the checks that follow it.
struct SeenFile {
  std::vector<std::string> keys;
  bool contents_usable = false;
  bool saw(const char* key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

void check_and_complete(BM25FileData& data, const SeenFile& seen) {
  for (const char* key : {"chunk_ids", "raw_corpus", "corpus"}) {
    if (!seen.saw(key)) throw std::runtime_error(std::string("bm25_data.json lacks the key '") + key + "'");
  }
  const std::size_t n = data.chunk_ids.size();
  if (data.raw_texts.size() != n || data.tokens.size() != n)
    throw std::runtime_error("bm25_data.json: chunk_ids, raw_corpus and corpus differ in length");
  if (!seen.saw("chunk_contents") || !seen.contents_usable || data.contents.size() != n) {
    log::larkspur().warn("bm25_data.json chunk_contents 缺失/错位({} vs {}),用 raw_corpus 回填",
                         seen.contents_usable ? data.contents.size() : 0, n);
    data.contents.assign(n, std::nullopt);
  } else {
    // Contents read before their raw texts (another key order) compare now.
    for (std::size_t i = 0; i < n; ++i)
      if (data.contents[i] && *data.contents[i] == data.raw_texts[i]) data.contents[i].reset();
  }
}

//! The file mapped read-only: the parsers read it in place, whole or in parts.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot read " + path.string());
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      size_ = static_cast<std::size_t>(info.st_size);
      // Every page is read anyway: mapping them in one call spares a fault per page.
      void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (address == MAP_FAILED) {
        ::close(fd);
        throw_errno("cannot read " + path.string());
      }
      data_ = static_cast<const char*>(address);
      ::madvise(address, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view text() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

//! What parsing one object gave: what it saw, or why it is not a whole, well-formed object
//! (its data is then to be dropped).
struct ParsedObject {
  std::optional<SeenFile> seen;
  std::string failure;
};

//! Parses the whole text into data with a general parser.
ParsedObject parse_object(std::string_view text, BM25FileData& data) {
  boost::json::basic_parser<FileHandler> parser(boost::json::parse_options{}, data);
  error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string& why = parser.handler().failure();
    return {std::nullopt, why.empty() ? ec.message() : why};
  }
  return {SeenFile{parser.handler().keys(), parser.handler().contents_usable()}, {}};
}

//! Reads token lists separated by ", " into tokens until the reader's text ends; false when they
//! are not written as this index writes them.
bool read_token_lists(JsonLayoutReader& reader, BM25FileData& tokens) {
  std::vector<BM25Terms::Id> entry;
  do {
    entry.clear();
    if (!reader.string_list([&](std::string_view token) { entry.push_back(tokens.terms.intern(token).first); }))
      return false;
    tokens.tokens.emplace_back(entry.begin(), entry.end());
  } while (reader.take(", "));
  return reader.at_end();
}

//! Appends the token lists read after `first`'s into first, their term ids taken to first's
//! terms: a term first seen in `second` gets its id in the order it first arrives there, so ids
//! still follow the order in which the file first names each term.
void append_token_lists(BM25FileData& first, BM25FileData&& second) {
  std::vector<BM25Terms::Id> ids(second.terms.size());
  for (BM25Terms::Id id = 0; id < ids.size(); ++id) ids[id] = first.terms.intern(second.terms.text(id)).first;
  first.tokens.reserve(first.tokens.size() + second.tokens.size());
  for (auto& entry : second.tokens) {
    for (BM25Terms::Id& id : entry) id = ids[id];
    first.tokens.push_back(std::move(entry));
  }
}

//! Reads what follows the corpus list: chunk_contents and chunk_paper_map, to the file's end.
bool read_contents_and_map(JsonLayoutReader& reader, BM25FileData& data) {
  if (!reader.take(R"(, "chunk_contents": )")) return false;
  const bool contents_read = reader.string_list([&](std::string_view content) { add_content(data, content); });
  if (!contents_read || !reader.take(R"(, "chunk_paper_map": {)")) return false;
  data.chunk_papers.reserve(data.chunk_ids.size());
  if (!reader.take("}")) {
    std::string chunk_id;
    std::string_view text;
    do {
      if (!reader.string(text)) return false;
      chunk_id.assign(text);
      if (!reader.take(": ") || !reader.string(text)) return false;
      data.chunk_papers.assign(chunk_id, text);
    } while (reader.take(", "));
    if (!reader.take("}")) return false;
  }
  return reader.take("}") && reader.at_end();
}

//! Where `structure` last occurs in text, npos when nowhere; found by the rare byte it starts with.
std::size_t last_structure(std::string_view text, std::string_view structure) {
  for (std::size_t end = text.size(); end > 0;) {
    const void* found = ::memrchr(text.data(), structure.front(), end);
    if (!found) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text.substr(at).starts_with(structure)) return at;
    end = at;
  }
  return std::string_view::npos;
}

// The file as this index writes it: {"chunk_ids": [...], "raw_corpus": [...], "corpus": [[...],
// ...], "chunk_contents": [...], "chunk_paper_map": {...}} with exactly these separators. The token
// lists, most of the work, are read in two halves on two threads while the calling thread reads
// the texts before and after them. Inside a JSON text every quote is escaped, so
// `], "corpus": [` and `], "chunk_contents": ` can only be the file's own structure; the token
// lists are cut at a `], [` between two of them, which a text could hold, so each part is checked
// to end exactly where the next was taken to begin. A file written any other way is read whole by
// the general parser instead.
std::optional<BM25FileData> read_in_layout(std::string_view text) {
  static constexpr std::string_view kCorpusStart = R"(], "corpus": [)";
  static constexpr std::string_view kContentsStart = R"(], "chunk_contents": )";
  static constexpr std::string_view kBetweenLists = "], [";
  // Where the cut is looked for, as a share of the bytes before the chunk contents: the texts
  // before the token lists take about two fifths of them.
  constexpr double kCutShare = 0.7;

  const std::size_t contents = last_structure(text, kContentsStart);
  if (contents == std::string_view::npos) return std::nullopt;
  // Just past the `]` that closes the first half's last list; contents when the lists are read
  // in one part.
  std::size_t cut =
      text.substr(0, contents).find(kBetweenLists, static_cast<std::size_t>(kCutShare * static_cast<double>(contents)));
  cut = cut == std::string_view::npos ? contents : cut + 1;

  BM25FileData tokens;
  BM25FileData later_tokens;
  std::size_t corpus = std::string_view::npos;
  bool tokens_read = false;
  bool later_tokens_read = cut == contents;
  std::exception_ptr token_failure;
  std::exception_ptr later_token_failure;
  const auto guarded = [](std::exception_ptr& failure, auto&& read) {
    return [&failure, read] {
      try {
        read();
      } catch (...) {
        failure = std::current_exception();
      }
    };
  };
  // Joined on every way out, an early return of the text part included.
  std::jthread token_reader(guarded(token_failure, [&] {
    corpus = text.substr(0, cut).find(kCorpusStart);
    if (corpus == std::string_view::npos) return;
    const std::size_t begin = corpus + kCorpusStart.size();
    if (begin > cut) return;
    JsonLayoutReader reader(text.substr(begin, cut - begin));
    tokens_read = reader.at_end() ? cut == contents : read_token_lists(reader, tokens);
  }));
  std::jthread later_token_reader;
  if (cut != contents) {
    later_token_reader = std::jthread(guarded(later_token_failure, [&] {
      JsonLayoutReader reader(text.substr(cut, contents - cut));
      later_tokens_read = reader.take(", ") && read_token_lists(reader, later_tokens);
    }));
  }

  BM25FileData data;
  JsonLayoutReader head(text);
  const bool head_read =
      head.take(R"({"chunk_ids": )") &&
      head.string_list([&](std::string_view id) { data.chunk_ids.push_back(data.texts.store(id)); }) &&
      head.take(R"(, "raw_corpus": )") &&
      head.string_list([&](std::string_view raw) { data.raw_texts.push_back(data.texts.store(raw)); });
  const std::size_t head_end = static_cast<std::size_t>(head.position() - text.data());
  JsonLayoutReader rest(text.substr(contents));
  const bool rest_read = head_read && rest.take("]") && read_contents_and_map(rest, data);
  token_reader.join();
  if (later_token_reader.joinable()) later_token_reader.join();
  for (const std::exception_ptr& failure : {token_failure, later_token_failure})
    if (failure) std::rethrow_exception(failure);
  if (!rest_read || !tokens_read || !later_tokens_read || corpus + 1 != head_end) return std::nullopt;

  append_token_lists(tokens, std::move(later_tokens));
  data.terms = std::move(tokens.terms);
  data.tokens = std::move(tokens.tokens);
  check_and_complete(data, SeenFile{{"chunk_ids", "raw_corpus", "corpus", "chunk_contents", "chunk_paper_map"}, true});
  return data;
}

}  // namespace

BM25FileData read_bm25_file(const std::filesystem::path& path) {
  const MappedFile file(path);
  const std::string_view text = file.text();
  std::optional<BM25FileData> data = read_in_layout(text);
  if (!data) {
    data.emplace();
    const ParsedObject whole = parse_object(text, *data);
    if (!whole.seen) throw std::runtime_error("bm25_data.json is malformed: " + whole.failure);
    check_and_complete(*data, *whole.seen);
  }
  data->bytes = text.size();
  return std::move(*data);
}

}  // namespace rag
