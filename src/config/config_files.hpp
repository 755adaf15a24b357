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

//! The JSON object of the first existing candidate; an empty object when none exists or
//! when the first one holds invalid JSON (logged as an error naming the file). Unreadable
//! files (permissions, text that is not UTF-8) throw.
boost::json::object load(const std::string& name);

//! load("settings"): the raw settings object, without any merge.
boost::json::object read_config();

}  // namespace rag::config
