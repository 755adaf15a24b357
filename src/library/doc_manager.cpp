/*
 * Fronts the library's stores: reads and edits of papers go to SQLite, chunk reads to the chunk
 * records, and permanent deletion runs as a cascade over all of them. The cascade clears vectors
 * first, then keywords, then the SQLite row, and last the cached OCR pages and an old dump file.
 * Keeping the row until the indexes are cleared means that a cascade stopped halfway can be
 * started again from the same paper id. Cascades share one lock, which hold_deletes takes
 * exclusively.
 */
#include "library/doc_manager.hpp"

#include "base/log.hpp"
#include "stores/caches/ocr_page_cache.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/vectors/vector_index.hpp"

#include <filesystem>
#include <shared_mutex>
#include <stdexcept>

namespace rag {
namespace {

// A list of names the way the log lines show it: ['vector_store', 'bm25'].
std::string done_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += log::py_repr(names[i]);
  }
  return out + "]";
}

// A missing paper, a missing key and a value that is not a string all give "", which the cleanup
// steps treat as nothing to do.
std::string text_of(const std::optional<boost::json::object>& paper, std::string_view key) {
  if (!paper) return {};
  const auto* v = paper->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string stored_path_of(const std::optional<boost::json::object>& paper) { return text_of(paper, "file_path"); }

}  // namespace

// Only ocr_pages may be null, as drop_ocr_pages checks it; the other pointers are used without a
// check.
DocumentManager::DocumentManager(std::shared_ptr<SQLiteStore> sqlite, std::shared_ptr<VectorIndex> vectors,
                                 std::shared_ptr<ChunkRecords> records, std::shared_ptr<KeywordIndex> keywords,
                                 DeploymentPaths deployment, std::shared_ptr<OcrPageCache> ocr_pages)
    : sqlite_(std::move(sqlite)),
      vectors_(std::move(vectors)),
      records_(std::move(records)),
      keywords_(std::move(keywords)),
      deployment_(std::move(deployment)),
      ocr_pages_(std::move(ocr_pages)) {}

std::string DocumentManager::add_paper(const NewPaper& paper) { return sqlite_->add_paper(paper); }

std::optional<boost::json::object> DocumentManager::get_paper(const std::string& paper_id) {
  return sqlite_->get_paper(paper_id);
}

std::vector<boost::json::object> DocumentManager::list_papers() { return sqlite_->list_papers(); }

std::vector<boost::json::object> DocumentManager::search_papers(const PaperSearch& filters) {
  return sqlite_->search_papers(filters);
}

std::vector<boost::json::object> DocumentManager::list_trash() { return sqlite_->list_trash(); }

std::optional<boost::json::object> DocumentManager::find_by_hash(const std::string& file_hash) {
  return sqlite_->find_by_hash(file_hash);
}

void DocumentManager::update_metadata(const std::string& paper_id, const boost::json::object& fields) {
  sqlite_->update_paper(paper_id, fields);
}

// Neither index is touched here, so restore_paper has nothing to index again.
void DocumentManager::delete_paper(const std::string& paper_id) { sqlite_->soft_delete_paper(paper_id); }

void DocumentManager::restore_paper(const std::string& paper_id) { sqlite_->restore_paper(paper_id); }

std::vector<ChunkRead> DocumentManager::get_chunks_by_ids(const std::vector<std::string>& chunk_ids) {
  return records_->get_chunks_by_ids(chunk_ids);
}

std::vector<std::string> DocumentManager::get_chunk_ids_by_paper(const std::string& paper_id) {
  return records_->get_chunk_ids_by_paper(paper_id);
}

// Waits for running cascades and keeps new ones out for as long as the caller keeps the returned
// lock. The holder must not start a permanent delete itself, as that would wait for its own lock.
std::unique_lock<WriterFirstMutex> DocumentManager::hold_deletes() { return std::unique_lock(deletes_); }

void DocumentManager::permanent_delete(const std::string& paper_id) {
  const std::shared_lock cascade(deletes_);
  // The record is read up front because its path and hash are needed after the row is gone. An
  // unknown id is not refused here: the store calls still run, and the empty path and hash skip
  // the last two steps.
  const auto paper = sqlite_->get_paper(paper_id);
  const std::string file_path = stored_path_of(paper);
  std::vector<std::string> done;
  try {
    vectors_->delete_by_paper(paper_id);
  } catch (const std::exception& e) {
    log::larkspur().error("永久删除中止 @vector_store (paper={}): {}; 已完成={}", paper_id, e.what(), done_list(done));
    throw std::runtime_error(std::string("VectorStore 删除失败,已中止: ") + e.what());
  }
  // Feeds the log lines only: a failure in the keyword step reports ['vector_store'] as finished,
  // one in SQLite ['vector_store', 'bm25'].
  done.emplace_back("vector_store");
  try {
    keywords_->delete_by_paper(paper_id, true);
    keywords_->persist();
  } catch (const std::exception& e) {
    log::larkspur().error("永久删除中止 @bm25 (paper={}): {}; 已完成={}", paper_id, e.what(), done_list(done));
    throw std::runtime_error(std::string("BM25 删除失败,已中止: ") + e.what());
  }
  done.emplace_back("bm25");
  try {
    sqlite_->hard_delete_paper(paper_id);
  } catch (const std::exception& e) {
    log::larkspur().error("永久删除中止 @sqlite (paper={}): {}; 已完成={}", paper_id, e.what(), done_list(done));
    throw std::runtime_error(std::string("SQLite 硬删除失败,已中止: ") + e.what());
  }
  // Must follow the hard delete; before it, the lookup by hash could find this very paper and keep
  // the pages.
  drop_ocr_pages(text_of(paper, "file_hash"));
  if (!file_path.empty()) remove_legacy_dump(paper_id, file_path);
}

// Unknown ids and papers whose vectors cannot be deleted land in the second list, and the rest
// carry on. With A, B and C where B is unknown, the result is {A, C} and {B}. A failure in the
// keyword or SQLite phase throws instead, so the caller gets no lists although earlier steps have
// taken effect.
std::pair<std::vector<std::string>, std::vector<std::string>> DocumentManager::permanent_delete_many(
    const std::vector<std::string>& paper_ids) {
  const std::shared_lock cascade(deletes_);
  std::vector<std::string> deleted;
  std::vector<std::string> failed;
  std::vector<std::string> file_paths;
  std::vector<std::string> file_hashes;
  for (const auto& id : paper_ids) {
    const auto paper = sqlite_->get_paper(id);
    if (!paper) {
      failed.push_back(id);
      continue;
    }
    try {
      vectors_->delete_by_paper(id);
    } catch (const std::exception& e) {
      log::larkspur().error("批量永久删除中止 @vector_store (paper={}): {}", id, e.what());
      failed.push_back(id);
      continue;
    }
    // These three vectors grow together, so index i means the same paper in each.
    deleted.push_back(id);
    file_paths.push_back(stored_path_of(paper));
    file_hashes.push_back(text_of(paper, "file_hash"));
  }
  if (!deleted.empty()) {
    try {
      // Passing false leaves the rebuild to the single call after the loop, instead of asking for
      // it per paper.
      for (const auto& id : deleted) keywords_->delete_by_paper(id, false);
      keywords_->rebuild_index();
      keywords_->persist();
    } catch (const std::exception& e) {
      log::larkspur().error("批量永久删除中止 @bm25: {}", e.what());
      throw std::runtime_error(std::string("BM25 批量删除失败,已中止: ") + e.what());
    }
  }
  for (const auto& id : deleted) {
    try {
      sqlite_->hard_delete_paper(id);
    } catch (const std::exception& e) {
      log::larkspur().error("批量永久删除中止 @sqlite (paper={}): {}", id, e.what());
      throw std::runtime_error(std::string("SQLite 硬删除失败,已中止: ") + e.what());
    }
  }
  for (const auto& file_hash : file_hashes) drop_ocr_pages(file_hash);
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    if (!file_paths[i].empty()) remove_legacy_dump(deleted[i], file_paths[i]);
  }
  return {deleted, failed};
}

// Papers that failed in the vector step are not counted.
std::size_t DocumentManager::empty_trash() {
  const auto trash = sqlite_->list_trash();
  if (trash.empty()) return 0;
  std::vector<std::string> ids;
  ids.reserve(trash.size());
  for (const auto& paper : trash) ids.emplace_back(paper.at("paper_id").as_string());
  return permanent_delete_many(ids).first.size();
}

void DocumentManager::drop_ocr_pages(const std::string& file_hash) {
  if (!ocr_pages_ || file_hash.empty()) return;
  try {
    // Another paper may still refer to the same file content, in which case its pages stay. If the
    // lookup fails, the pages are kept too, since losing them is worse than keeping unused ones.
    if (sqlite_->find_by_hash(file_hash)) return;
  } catch (const std::exception& e) {
    log::larkspur().warn("OCR 页面缓存保留(无法确认文件是否仍被引用): {}", e.what());
    return;
  }
  ocr_pages_->remove_file(file_hash);
}

void DocumentManager::remove_legacy_dump(const std::string& paper_id, const std::string& file_path) const {
  // For a PDF resolved to /data/a.pdf and paper p1 this is /data/parse_output/p1/textitems.jsonl;
  // the folders around it are left in place.
  const auto dump = deployment_.resolve(file_path).parent_path() / "parse_output" / paper_id / "textitems.jsonl";
  std::error_code ec;
  std::filesystem::remove(dump, ec);
  // A dump that does not exist counts as removed. Other errors are thrown, at a point where the
  // paper has already left the stores.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("cannot remove legacy dump", dump, ec);
  }
}

}  // namespace rag
