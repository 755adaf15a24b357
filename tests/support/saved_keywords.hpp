// The keyword index as a data directory holds it (its file and journal), read the way the
// service reads it at start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rag::test {

//! The chunk ids of the saved entries whose chunk maps to paper_id, in index order.
std::vector<std::string> saved_keyword_chunks(const std::filesystem::path& data_dir, const std::string& paper_id);

}  // namespace rag::test
