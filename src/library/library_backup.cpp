/*
 * Writes a backup of a library into a fresh directory. take() drives it: it admits one run at a
 * time, checks the destination, has copy_stores copy the three stores under their write holds,
 * then adds the caches and uploads if asked. Directory entries are synced next, and the manifest
 * is written last from the files found on disk, so a run that throws before that point leaves
 * none.
 */
#include "library/library_backup.hpp"

#include "base/clock.hpp"
#include "base/crash_point.hpp"
#include "base/file_copy.hpp"
#include "base/log.hpp"
#include "library/doc_manager.hpp"
#include "stores/keyword/durable_file.hpp"
#include "stores/keyword/keyword_index.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/sqlite/sqlite_copy.hpp"
#include "stores/vectors/vector_index.hpp"

#include <chrono>
#include <utility>

namespace rag {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock keeps the durations right when the system time is changed during a backup.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

//! True when path is dir or lies under it (both made absolute, links resolved as far as they exist).
bool within(const fs::path& path, const fs::path& dir) {
  // Compares whole path components, so a sibling with a common prefix is not taken as inside:
  // against /data/lib, /data/lib/b gives "b" (inside), /data/lib itself gives "." (inside), and
  // /data/lib2 gives "../lib2" (outside).
  const fs::path relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(dir));
  return !relative.empty() && *relative.begin() != "..";
}

//! Copies every regular file under from into to, keeping the tree, each synced.
void copy_tree(const fs::path& from, const fs::path& to) {
  // A library without the source directory is no error; nothing is copied and the target is not
  // created.
  if (!fs::is_directory(from)) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / entry.path().lexically_relative(from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      // Needed for files directly under from: the iteration never yields from itself, so no
      // earlier step has created to.
      fs::create_directories(target.parent_path());
      copy_file_synced(entry.path(), target);
    }
  }
}

//! Syncs dir and every directory under it, so that the names of the files copied are durable.
void sync_tree(const fs::path& dir) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_directory()) sync_directory(entry.path());
  // The iterator yields only what lies below dir, so dir needs its own sync.
  sync_directory(dir);
}

}  // namespace

LibraryBackup::LibraryBackup(std::shared_ptr<SQLiteStore> sqlite, std::shared_ptr<VectorIndex> vectors,
                             std::shared_ptr<KeywordIndex> keywords, std::shared_ptr<DocumentManager> documents,
                             LibraryLocation where, std::string service_version)
    : sqlite_(std::move(sqlite)),
      vectors_(std::move(vectors)),
      keywords_(std::move(keywords)),
      documents_(std::move(documents)),
      where_(std::move(where)),
      service_version_(std::move(service_version)) {}

void LibraryBackup::check_destination(const BackupRequest& request) const {
  const fs::path& dest = request.dest;
  if (!dest.is_absolute()) throw BackupRefused("备份目录须为绝对路径: " + dest.string());
  // A missing path or an empty directory passes; a plain file is refused even when it has no
  // bytes.
  if (fs::exists(dest) && !(fs::is_directory(dest) && fs::is_empty(dest)))
    throw BackupRefused("备份目录已存在且不为空: " + dest.string());
  if (within(dest, where_.data_dir)) throw BackupRefused("备份目录不能在数据目录之内: " + dest.string());
  // Asked only when uploads are copied, because copy_tree would then be walking the tree it writes
  // into.
  if (request.uploads && within(dest, where_.deployment.uploads_dir()))
    throw BackupRefused("备份目录不能在上传目录之内: " + dest.string());
}

void LibraryBackup::copy_stores(const fs::path& library, BackupManifest& manifest) {
  // Always in this order. A permanent delete takes the first and then each store's in turn,
  // one at a time; every other change takes only its own store's; so nothing that holds one of
  // these waits for one taken before it here.
  const auto deletes = documents_->hold_deletes();
  // Taken once hold_deletes has returned, so waiting for running deletes is not counted, while
  // waiting for the three store holds below is.
  const Clock::time_point held = Clock::now();
  const WriteHold metadata = sqlite_->hold_writes();
  const WriteHold vectors = vectors_->hold_writes();
  const WriteHold keywords = keywords_->hold_writes();
  sqlite_->copy_to(library / where_.metadata_db().filename(), metadata);
  crash_point("backup.after_metadata");
  vectors_->copy_to(library / where_.vector_store_dir().filename(), vectors);
  keywords_->copy_to(library / where_.keyword_index_dir().filename(), keywords);
  // Read while the vector hold still stands, so the model and dimension describe the rows just
  // copied.
  const VectorSpace space = vectors_->stored_space();
  manifest.embedding_model = space.model;
  manifest.embedding_dim = space.dim;
  manifest.writes_held_seconds = seconds_since(held);
}

BackupSummary LibraryBackup::take(const BackupRequest& request) {
  // try_to_lock turns a second caller away at once instead of queueing it; the lock lasts until
  // take returns.
  const std::unique_lock running(running_, std::try_to_lock);
  if (!running.owns_lock()) throw BackupRefused("另一个备份正在进行");
  check_destination(request);
  const Clock::time_point start = Clock::now();
  const fs::path library = request.dest / BackupManifest::kLibrary;
  // Creates the destination as well. From here on it is not empty, so after a failed copy
  // check_destination refuses the same path until it is cleared.
  fs::create_directories(library);

  BackupManifest manifest;
  manifest.created_at = clock::utc_now_iso();
  copy_stores(library, manifest);
  if (request.caches) {
    // A cache database that does not exist is skipped without an error.
    for (const fs::path& cache : {where_.ocr_pages_db(), where_.embeddings_db()})
      if (fs::exists(cache)) copy_database_file(cache, library / cache.filename());
  }
  if (request.uploads) copy_tree(where_.deployment.uploads_dir(), request.dest / BackupManifest::kUploads);
  // Must come before the manifest, so that a manifest is not written while the names of the copied
  // files may still be lost in a crash.
  sync_tree(request.dest);
  crash_point("backup.before_manifest");

  manifest.service_version = service_version_;
  manifest.uploads = request.uploads;
  manifest.caches = request.caches;
  // Lists the destination before the manifest is written, so the manifest does not describe
  // itself.
  manifest.files = describe_files(request.dest);
  write_manifest(request.dest, manifest);
  crash_point("backup.after_manifest");

  // The manifest is moved here; the lines below must read summary.manifest, not manifest.
  BackupSummary summary{.manifest = std::move(manifest), .seconds = seconds_since(start)};
  for (const BackupFile& file : summary.manifest.files) summary.bytes += file.bytes;
  log::larkspur().info("备份完成: {} ({} 个文件, {} 字节, 用时 {:.3f} 秒, 写入暂停 {:.3f} 秒)", request.dest.string(),
                       summary.manifest.files.size(), summary.bytes, summary.seconds,
                       summary.manifest.writes_held_seconds);
  return summary;
}

}  // namespace rag
