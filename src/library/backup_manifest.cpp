/*
 * Describes a backup directory as a list of files and later checks the directory against that
 * list. On the way out, describe_files measures and hashes the files and write_manifest stores the
 * record as JSON. On the way back, verified_manifest parses that JSON through from_json and
 * compares each listed file with the disk. The keys written by to_json and those read by from_json
 * have to stay in step, since a key that is absent refuses the whole backup.
 */
#include "library/backup_manifest.hpp"

#include "base/digest.hpp"
#include "base/py_json.hpp"
#include "stores/keyword/durable_file.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace rag {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The returned reference points into the object, so it must not outlive it.
const json::value& member(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  if (!value) throw BackupRefused(std::string("备份清单缺少字段 ") + key);
  return *value;
}

BackupFile file_of(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) throw BackupRefused("备份清单的文件条目不是对象");
  const json::value& bytes = member(*object, "bytes");
  // The sign is checked before the cast to unsigned, where -1 would become 18446744073709551615.
  if (!bytes.is_int64() || bytes.get_int64() < 0) throw BackupRefused("备份清单的文件大小无效");
  return {.path = std::string(member(*object, "path").as_string()),
          .bytes = static_cast<std::uint64_t>(bytes.get_int64()),
          .sha256 = std::string(member(*object, "sha256").as_string())};
}

//! A listed path that stays inside the backup: relative, without "..".
bool inside(const std::string& path) {
  const fs::path relative(path);
  if (path.empty() || relative.is_absolute()) return false;
  // Whole path components are compared, so "a..b/x" passes while "library/../../x" is refused.
  return std::none_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

json::object BackupManifest::to_json() const {
  json::array listed;
  for (const BackupFile& file : files)
    listed.push_back(
        json::object{{"path", file.path}, {"bytes", static_cast<std::int64_t>(file.bytes)}, {"sha256", file.sha256}});
  // An unknown length is written as null instead of being left out, because from_json requires the
  // key and reads null as no value.
  json::value dim = nullptr;
  if (embedding_dim) dim = *embedding_dim;
  return {{"format", kFormat},         {"service_version", service_version},
          {"created_at", created_at},  {"embedding_model", embedding_model},
          {"embedding_dim", dim},      {"uploads", uploads},
          {"caches", caches},          {"writes_held_seconds", writes_held_seconds},
          {"files", std::move(listed)}};
}

BackupManifest BackupManifest::from_json(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) throw BackupRefused("备份清单不是 JSON 对象");
  try {
    // The format is checked before the other fields, so a manifest of another format is refused
    // for that reason and not for a field it happens to lack. The BackupRefused thrown here is not
    // a system_error and passes the handler below unchanged.
    if (member(*object, "format") != json::value(kFormat)) throw BackupRefused("备份清单的格式版本不受支持");
    BackupManifest manifest;
    manifest.service_version = std::string(member(*object, "service_version").as_string());
    manifest.created_at = std::string(member(*object, "created_at").as_string());
    manifest.embedding_model = std::string(member(*object, "embedding_model").as_string());
    if (const json::value& dim = member(*object, "embedding_dim"); !dim.is_null())
      manifest.embedding_dim = dim.as_int64();
    manifest.uploads = member(*object, "uploads").as_bool();
    manifest.caches = member(*object, "caches").as_bool();
    manifest.writes_held_seconds = member(*object, "writes_held_seconds").to_number<double>();
    for (const json::value& file : member(*object, "files").as_array()) manifest.files.push_back(file_of(file));
    return manifest;
  } catch (const boost::system::system_error& e) {
    // Boost.JSON's accessors report a value of the wrong kind this way.
    throw BackupRefused(std::string("备份清单的字段类型不对: ") + e.what());
  }
}

std::vector<BackupFile> describe_files(const fs::path& dir) {
  std::vector<BackupFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().lexically_relative(dir).generic_string();
    // The path is relative to dir, so only the manifest at the top is skipped; a
    // "library/manifest.json" would still be listed.
    if (path == BackupManifest::kFileName) continue;
    files.push_back({.path = path, .bytes = entry.file_size(), .sha256 = compute_file_hash(entry.path())});
  }
  // Directory iteration has no defined order; sorting makes the list the same for the same files.
  std::sort(files.begin(), files.end(), [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
  return files;
}

void write_manifest(const fs::path& dir, const BackupManifest& manifest) {
  const fs::path temp = dir / (std::string(BackupManifest::kFileName) + ".tmp");
  {
    // The inner block ends the writer's life before the file is renamed.
    DurableWriter writer(temp);
    writer.buffer() = pyjson::dumps(manifest.to_json()) + "\n";
    writer.finish();
  }
  // The rename comes after finish(), so the final name never refers to a half-written manifest.
  fs::rename(temp, dir / BackupManifest::kFileName);
  sync_directory(dir);
}

BackupManifest verified_manifest(const fs::path& dir) {
  const fs::path path = dir / BackupManifest::kFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BackupRefused("备份 " + dir.string() + " 没有清单 " + BackupManifest::kFileName + ",备份不完整");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  json::value parsed;
  try {
    parsed = pyjson::loads(text);
  } catch (const std::exception& e) {
    throw BackupRefused("备份清单无法读取: " + std::string(e.what()));
  }
  BackupManifest manifest = BackupManifest::from_json(parsed);
  // Checks run from cheap to costly: the path before the disk is touched, then the size, and the
  // hash only when the size agrees. The first disagreement ends the check. Files in dir that the
  // manifest does not list go unnoticed.
  for (const BackupFile& file : manifest.files) {
    if (!inside(file.path)) throw BackupRefused("备份清单列出了备份之外的路径: " + file.path);
    const fs::path copy = dir / file.path;
    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(copy, error);
    if (error) throw BackupRefused("备份缺少文件 " + file.path);
    if (bytes != file.bytes) throw BackupRefused("备份文件 " + file.path + " 的大小与清单不符");
    if (compute_file_hash(copy) != file.sha256) throw BackupRefused("备份文件 " + file.path + " 的校验和与清单不符");
  }
  return manifest;
}

}  // namespace rag
