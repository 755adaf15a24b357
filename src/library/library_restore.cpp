#include "library/library_restore.hpp"

#include "base/crash_point.hpp"
#include "base/errno_error.hpp"
#include "base/file_copy.hpp"
#include "library/data_dir_lock.hpp"
#include "stores/keyword/durable_file.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <optional>
#include <string>

namespace rag {

namespace fs = std::filesystem;

namespace {

//! The directory a restore stages its copy in, beside the data directory.
fs::path staging_dir(const fs::path& data_dir) {
  return data_dir.parent_path() / (data_dir.filename().string() + ".restoring");
}

//! Exchanges two directories in one step; where the file system cannot, moves `dir` aside and
//! `staged` into its place. Afterwards `staged` holds what `dir` held.
void exchange(const fs::path& staged, const fs::path& dir) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_errno("cannot exchange " + staged.string() + " and " + dir.string());
  const fs::path aside = dir.parent_path() / (dir.filename().string() + ".replaced");
  fs::remove_all(aside);
  fs::rename(dir, aside);
  fs::rename(staged, dir);
  fs::rename(aside, staged);
}

//! Adds the backup's uploads to the uploads directory; a file present with the same size stays.
void add_uploads(const fs::path& src, const BackupManifest& manifest, const fs::path& uploads_dir) {
  const std::string prefix = std::string(BackupManifest::kUploads) + "/";
  for (const BackupFile& file : manifest.files) {
    if (!file.path.starts_with(prefix)) continue;
    const fs::path target = uploads_dir / file.path.substr(prefix.size());
    std::error_code error;
    if (fs::file_size(target, error) == file.bytes && !error) continue;
    fs::create_directories(target.parent_path());
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".restoring");
    copy_file_synced(src / file.path, temp);
    fs::rename(temp, target);
    sync_directory(target.parent_path());
  }
}

//! Copies the backup's library files into dir.
void copy_library(const fs::path& src, const BackupManifest& manifest, const fs::path& dir) {
  const std::string prefix = std::string(BackupManifest::kLibrary) + "/";
  for (const BackupFile& file : manifest.files) {
    if (!file.path.starts_with(prefix)) continue;
    const fs::path target = dir / file.path.substr(prefix.size());
    fs::create_directories(target.parent_path());
    copy_file_synced(src / file.path, target);
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_directory()) sync_directory(entry.path());
  sync_directory(dir);
}

}  // namespace

BackupManifest restore_library(const fs::path& src, const LibraryLocation& where) {
  const fs::path& data_dir = where.data_dir;
  if (const std::optional<long> pid = DataDirLock::holder(data_dir))
    throw BackupRefused("数据目录 " + data_dir.string() + " 正被服务使用 (pid " + std::to_string(*pid) +
                        "), 停止服务后再恢复");
  BackupManifest manifest = verified_manifest(src);
  // Held to the end: no service starts on the old library while the new one is staged.
  std::optional<DataDirLock> live;
  if (fs::exists(data_dir)) {
    try {
      live.emplace(data_dir);
    } catch (const DataDirBusy& e) {
      throw BackupRefused(e.what());
    }
  }
  if (manifest.uploads) add_uploads(src, manifest, where.deployment.uploads_dir());

  const fs::path staged = staging_dir(data_dir);
  fs::remove_all(staged);  // what a restore cut off before left
  fs::create_directories(staged);
  {
    // The lock file of the new library, held while it takes its place.
    const DataDirLock incoming(staged);
    copy_library(src, manifest, staged);
    crash_point("restore.before_swap");
    if (live) {
      exchange(staged, data_dir);
    } else {
      fs::rename(staged, data_dir);
    }
    sync_directory(data_dir.parent_path());
  }
  fs::remove_all(staged);
  return manifest;
}

}  // namespace rag
