// Builds small zip packages in tests (documents zipped from their parts).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rag::test {

//! The bytes of a zip archive holding these (name, content) entries, deflated.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace rag::test
