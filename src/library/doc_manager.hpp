// DocumentManager: the one entry through which the HTTP layer manages the library. Reads,
// updates and trash moves go to the metadata store; permanent deletion cascades over the
// vector index, the keyword index and the metadata store, stopping at the first failure, and
// then drops the stored OCR pages of the paper's file unless another paper holds the same file.
#pragma once

#include "base/writer_first_mutex.hpp"
#include "stores/metadata/deployment_paths.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/chunk_records.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rag {

class KeywordIndex;
class OcrPageCache;
class VectorIndex;

class DocumentManager {
 public:
  //! Stored file paths resolve against deployment; ocr_pages may be null (no page store).
  DocumentManager(std::shared_ptr<SQLiteStore> sqlite, std::shared_ptr<VectorIndex> vectors,
                  std::shared_ptr<ChunkRecords> records, std::shared_ptr<KeywordIndex> keywords,
                  DeploymentPaths deployment, std::shared_ptr<OcrPageCache> ocr_pages = nullptr);

  std::string add_paper(const NewPaper& paper);
  std::optional<boost::json::object> get_paper(const std::string& paper_id);
  std::vector<boost::json::object> list_papers();
  std::vector<boost::json::object> search_papers(const PaperSearch& filters);
  std::vector<boost::json::object> list_trash();
  std::optional<boost::json::object> find_by_hash(const std::string& file_hash);
  //! update_paper of the metadata store (its allowed fields apply).
  void update_metadata(const std::string& paper_id, const boost::json::object& fields);
  //! Moves the paper to the trash; its chunks stay searchable.
  void delete_paper(const std::string& paper_id);
  void restore_paper(const std::string& paper_id);
  std::vector<ChunkRead> get_chunks_by_ids(const std::vector<std::string>& chunk_ids);
  std::vector<std::string> get_chunk_ids_by_paper(const std::string& paper_id);

  //! Removes the paper from all three stores (vectors, keyword index, metadata) and its legacy
  //! text dump; throws std::runtime_error naming the store that failed (the cascade stops).
  void permanent_delete(const std::string& paper_id);
  //! Deletes several distinct papers with one keyword-index rebuild and save; returns the
  //! deleted and the failed ids in input order. Throws when the keyword index or the
  //! metadata store fails.
  std::pair<std::vector<std::string>, std::vector<std::string>> permanent_delete_many(
      const std::vector<std::string>& paper_ids);
  //! Deletes every paper in the trash for good; returns how many were deleted.
  std::size_t empty_trash();
  //! Keeps permanent deletes from starting while it lives, once those under way have ended: a
  //! delete changes the three stores one after the other, and a copy of the library taken
  //! meanwhile must not fall between them.
  std::unique_lock<WriterFirstMutex> hold_deletes();

 private:
  //! Removes parse_output/<paper_id>/textitems.jsonl beside the stored file, when present.
  void remove_legacy_dump(const std::string& paper_id, const std::string& file_path) const;
  //! Removes the stored OCR pages of a deleted paper's file, unless a paper still holds that file.
  void drop_ocr_pages(const std::string& file_hash);

  std::shared_ptr<SQLiteStore> sqlite_;
  std::shared_ptr<VectorIndex> vectors_;
  std::shared_ptr<ChunkRecords> records_;
  std::shared_ptr<KeywordIndex> keywords_;
  DeploymentPaths deployment_;
  std::shared_ptr<OcrPageCache> ocr_pages_;  // null: no page store
  //! Held shared by a permanent delete for its whole cascade, exclusively by hold_deletes; a
  //! waiting hold goes before deletes that come after it.
  WriterFirstMutex deletes_;
};

}  // namespace rag
