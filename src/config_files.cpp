/*
 * Searches the candidate places for a named JSON file and returns the object of the first one that
 * exists. load does the search, the reading and the parsing in one pass, and keeps nothing between
 * calls, so each call reads the file again.
 */
#include "config_files.hpp"

#include "base/utf8.hpp"
#include "program_dir.hpp"

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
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

std::vector<fs::path> candidate_paths(const std::string& name) {
  const std::string file = name + ".json";
  std::vector<fs::path> out;
  out.push_back(program_dir().parent_path().parent_path() / "config" / file);
  // The state root's entry is left out when there is no root, so the list has three or four
  // places, earlier ones taking precedence.
  if (auto root = state_root()) out.push_back(*root / "config" / file);
  out.push_back(fs::path("config") / file);
  out.push_back(fs::path(file));
  return out;
}

boost::json::object load(const std::string& name) {
  for (const auto& path : candidate_paths(name)) {
    std::error_code status_error;
    const auto status = fs::status(path, status_error);
    if (!fs::exists(status)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in || fs::is_directory(status)) {
      throw fs::filesystem_error("cannot read configuration file", path,
                                 std::make_error_code(std::errc::permission_denied));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (!utf8::is_valid(text)) throw std::runtime_error("configuration file is not UTF-8: " + path.string());
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    // An existing file that does not parse, or holds something other than an object, ends the
    // search with an empty object; later candidates are not tried. The caller cannot tell this
    // from finding no file.
    if (ec || !value.is_object()) return {};
    return std::move(value.get_object());
  }
  return {};
}

boost::json::object read_config() { return load("settings"); }

}  // namespace rag::config
