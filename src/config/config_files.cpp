/*
 * Looks a configuration name up in a fixed list of places and turns the first file that exists
 * into a JSON object. load_file walks candidate_paths and hands the hit to read_file, which
 * returns the object, returns a problem text instead, or throws. load and read_config keep just
 * the object. The one state shared between calls is the set of paths already reported, held inside
 * report_unusable under its mutex.
 */
#include "config/config_files.hpp"

#include "base/log.hpp"
#include "base/program_dir.hpp"
#include "base/utf8.hpp"

#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace rag::config {

namespace fs = std::filesystem;

std::optional<fs::path> state_root() {
  if (const char* root = std::getenv("LARKSPUR_STATE_ROOT"); root && *root) return fs::path(root);
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return fs::path(profile) / ".larkspur";
#endif
  return std::nullopt;
}

namespace {

// A file that is not a JSON object empties the configuration: said once per file and process,
// so that an operator sees why OCR and embeddings are off.
void report_unusable(const fs::path& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<fs::path> reported;
  const std::lock_guard lock(mutex);
  // insert().second is false for a path seen before, so repeated loads log once. Paths compare as
  // spelled: a relative and an absolute path to one file are two entries.
  if (!reported.insert(path).second) return;
  log::larkspur().error("配置文件 {} 无法使用 ({}), 其中的设置全部未生效, 也不再查找后面的位置", path.string(), reason);
}

// "第 L 行第 C 列" of a byte offset, counting code points within the line.
std::string text_position(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto column = 1 + utf8::length(before.substr(line_start));
  return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
}

}  // namespace

std::vector<fs::path> candidate_paths(const std::string& name) {
  const std::string file = name + ".json";
  std::vector<fs::path> out;
  // The first place is two levels above the program's directory: from /srv/app/build/bin it is
  // /srv/app/config.
  out.push_back(program_dir().parent_path().parent_path() / "config" / file);
  if (auto root = state_root()) out.push_back(*root / "config" / file);
  out.push_back(fs::path("config") / file);
  out.push_back(fs::path(file));
  return out;
}

ConfigFile read_file(const fs::path& path) {
  std::error_code status_error;
  const auto status = fs::status(path, status_error);
  std::ifstream in(path, std::ios::binary);
  // Opening a directory as a stream can succeed on POSIX systems, so the status is checked as well
  // as the stream.
  if (!in || fs::is_directory(status)) {
    throw fs::filesystem_error("cannot read configuration file", path,
                               std::make_error_code(std::errc::permission_denied));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!utf8::is_valid(text)) throw std::runtime_error("configuration file is not UTF-8: " + path.string());
  ConfigFile file{path, {}, {}};
  boost::system::error_code ec;
  boost::json::stream_parser parser;
  const std::size_t consumed = parser.write_some(text.data(), text.size(), ec);
  // Text that merely stops early, such as "{", becomes an error only here, once the parser is told
  // that nothing follows.
  if (!ec) parser.finish(ec);
  if (ec) {
    file.problem = "JSON 解析失败, " + text_position(text, consumed) + ": " + ec.message();
    return file;
  }
  boost::json::value value = parser.release();
  if (!value.is_object()) {
    file.problem = "顶层不是 JSON 对象";
    return file;
  }
  file.object = std::move(value.get_object());
  return file;
}

ConfigFile load_file(const std::string& name) {
  for (const auto& path : candidate_paths(name)) {
    std::error_code status_error;
    if (!fs::exists(fs::status(path, status_error))) continue;
    ConfigFile file = read_file(path);
    // Reported here and not in read_file, because the message says that later places are not
    // searched, which is true of this search alone.
    if (!file.problem.empty()) report_unusable(path, file.problem);
    return file;
  }
  // No path and no problem means that no candidate exists; an unusable file has both.
  return {};
}

boost::json::object load(const std::string& name) { return load_file(name).object; }

boost::json::object read_config() { return load("settings"); }

}  // namespace rag::config
