// Finding and reading the configuration files settings.json and rag.json: the installation
// tree, the state root, the working directory's config/ folder and the working directory.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rag::config {

//! The state root: LARKSPUR_STATE_ROOT when set and not empty (on Windows, else
//! %USERPROFILE%/.larkspur); nullopt when there is none.
std::optional<std::filesystem::path> state_root();

//! The places searched for <name>.json, in order.
std::vector<std::filesystem::path> candidate_paths(const std::string& name);

//! A configuration file as read: where it is, its object, and what made it unusable.
struct ConfigFile {
  std::optional<std::filesystem::path> path;  //!< nullopt when no candidate exists
  boost::json::object object;                 //!< empty when the file is unusable
  std::string problem;                        //!< "" when the file holds a JSON object
};

//! The file at path: a problem (not JSON, with the line and column; not an object) instead of
//! its object when it cannot be used. Unreadable files (permissions, text that is not UTF-8) throw.
ConfigFile read_file(const std::filesystem::path& path);

//! The first existing candidate for <name>.json; a file that is unusable also stops the search
//! (logged as an error naming the file). Unreadable files throw.
ConfigFile load_file(const std::string& name);

//! load_file(name)'s object.
boost::json::object load(const std::string& name);

//! load("settings"): the raw settings object, without any merge.
boost::json::object read_config();

}  // namespace rag::config
