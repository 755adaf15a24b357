// Saving and loading of BM25Store: bm25_data.json, written through a temporary file and one
// atomic rename, read back without tokenizing again.
#include "stores/bm25_store.hpp"

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "base/py_json.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace rag {
namespace {

// A fixed name in the target's own directory: the rename stays within one filesystem, and a file
// left by an interrupted save is truncated by the next one.
constexpr const char* kTempName = "_bm25_data.tmp";

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Buffered writes to a file descriptor, synced to disk before it closes.
class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_errno("cannot write " + path.string());
  }
  // Reached with an open descriptor only when finish() did not get as far as closing it. Bytes
  // still in the buffer are dropped, which is harmless because persist() renames the file only
  // after finish() returns.
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Callers may keep this reference across flushes: flush() empties the string but never replaces
  // it.
  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    // The limit is 1,048,576 bytes and is tested between items, so one long text can take the
    // buffer past it.
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void finish() {
    flush();
    if (::fsync(fd_) != 0) throw_errno("cannot sync " + path_.string());
    const int fd = fd_;
    // Given up before close() is called, so that the destructor does not close the same number
    // again when a failed close throws.
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("cannot close " + path_.string());
  }

 private:
  void flush() {
    std::size_t done = 0;
    // write() may take only part of the bytes: with 1,000,000 buffered and 600,000 taken, the next
    // round starts at offset 600,000. An interrupted call leaves done as it was and is tried
    // again.
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write " + path_.string());
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
};

// Syncs the directory entry that the rename changed, as syncing the file covers only its contents.
// This is best effort: an error here does not fail the save.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The result points into object, so the parsed document must outlive it. A value of another type
// makes as_array() throw.
const boost::json::array& required_array(const boost::json::object& object, const char* key) {
  const auto* value = object.if_contains(key);
  if (!value) throw std::runtime_error(std::string("bm25_data.json lacks the key '") + key + "'");
  return value->as_array();
}

}  // namespace

void BM25Store::persist() const {
  // Saves run one at a time because they share one temporary file; the shared lock alone would let
  // two of them write it together. It also lets other holders of a shared lock go on during the
  // save, while changes wait until the rename is done.
  std::lock_guard persist_guard(persist_mutex_);
  std::shared_lock lock(mutex_);
  std::filesystem::create_directories(persist_dir_);
  const auto temp = persist_dir_ / kTempName;
  FileWriter writer(temp);
  std::string& out = writer.buffer();

  // Writes one array with an item per live entry. Each list skips the same deleted positions, so
  // item i means the same entry in all of them: with entries 0, 1, 2 and 1 deleted, entry 2
  // becomes item 1 everywhere. load() depends on this alignment.
  const auto list = [&](const char* key, bool first, auto&& write_item) {
    if (!first) out += ", ";
    out += '"';
    out += key;
    out += "\": [";
    bool first_item = true;
    for (Position pos = 0; pos < entries_.size(); ++pos) {
      if (entry_paper_[pos] == kDeleted) continue;
      if (!first_item) out += ", ";
      first_item = false;
      write_item(entries_[pos]);
      writer.maybe_flush();
    }
    out += ']';
  };
  out += '{';
  list("chunk_ids", true, [&](const Entry& e) { pyjson::append_string(out, e.chunk_id, false); });
  // raw_text is set only when it differs from the content, so an absent one is written as the
  // content.
  list("raw_corpus", false, [&](const Entry& e) { pyjson::append_string(out, e.raw_text.value_or(e.content), false); });
  list("corpus", false, [&](const Entry& e) {
    out += '[';
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
      if (i) out += ", ";
      // Token ids are written as their texts, which keeps the file independent of the numbering in
      // memory.
      pyjson::append_string(out, *term_texts_[e.tokens[i]], false);
    }
    out += ']';
  });
  list("chunk_contents", false, [&](const Entry& e) { pyjson::append_string(out, e.content, false); });
  out += ", \"chunk_paper_map\": {";
  bool first = true;
  chunk_paper_map_.for_each([&](const std::string& chunk_id, const std::string& paper_id) {
    if (!first) out += ", ";
    first = false;
    pyjson::append_string(out, chunk_id, false);
    out += ": ";
    pyjson::append_string(out, paper_id, false);
    writer.maybe_flush();
  });
  out += "}}";
  // Must come before the rename: otherwise a power cut could leave the final name on a file whose
  // bytes never reached the disk.
  writer.finish();

  crash_point("keywords.save.before_rename");
  std::filesystem::rename(temp, file_path());
  sync_directory(persist_dir_);
}

// Holds the exclusive lock throughout, so other lock holders see the index either before or after
// the load. With no file there is nothing to load and the index stays as it is.
void BM25Store::load() {
  std::unique_lock lock(mutex_);
  const auto path = file_path();
  if (!std::filesystem::exists(path)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  const boost::json::value document = pyjson::loads(text.str());
  const auto& object = document.as_object();

  const auto& chunk_ids = required_array(object, "chunk_ids");
  const auto& raw_corpus = required_array(object, "raw_corpus");
  const auto& corpus = required_array(object, "corpus");
  const std::size_t n = chunk_ids.size();
  if (raw_corpus.size() != n || corpus.size() != n)
    throw std::runtime_error("bm25_data.json: chunk_ids, raw_corpus and corpus differ in length");
  const boost::json::array* contents = nullptr;
  if (const auto* value = object.if_contains("chunk_contents"); value && value->is_array())
    contents = &value->get_array();
  // Unlike the three required lists, unusable contents do not stop the load. The whole list is
  // replaced, not just the missing items, since a wrong length leaves no way to tell which entry
  // an item belongs to.
  if (!contents || contents->size() != n) {
    log::larkspur().warn("bm25_data.json chunk_contents 缺失/错位({} vs {}),用 raw_corpus 回填",
                         contents ? contents->size() : 0, n);
    contents = &raw_corpus;
  }

  // Read everything before touching the index, so that a malformed file changes nothing.
  std::vector<BM25EntryView> loaded(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& entry = loaded[i];
    entry.chunk_id = std::string(chunk_ids[i].as_string());
    entry.raw_text = std::string(raw_corpus[i].as_string());
    entry.content = std::string((*contents)[i].as_string());
    for (const auto& token : corpus[i].as_array()) entry.tokens.emplace_back(token.as_string());
  }
  ChunkPaperPairs mappings;
  if (const auto* value = object.if_contains("chunk_paper_map")) {
    for (const auto& item : value->as_object())
      mappings.emplace_back(std::string(item.key()), std::string(item.value().as_string()));
  }

  // From here on the old index is gone; everything that checks the file's shape has to stay above
  // this line.
  clear_locked();
  for (const auto& [chunk_id, paper_id] : mappings) chunk_paper_map_.assign(chunk_id, paper_id);
  for (auto& view : loaded) {
    Entry entry{std::move(view.chunk_id), std::move(view.content), std::nullopt, {}};
    // Compares with entry.content because view.content has just been moved from. Equal texts leave
    // raw_text unset, the form that persist() expects.
    if (view.raw_text != entry.content) entry.raw_text = std::move(view.raw_text);
    for (const auto& token : view.tokens) entry.tokens.push_back(intern(token));
    append_entry(std::move(entry));
  }
}

}  // namespace rag
