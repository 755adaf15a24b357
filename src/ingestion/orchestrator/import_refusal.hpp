// The two failures a start operation of the orchestrator raises before launching anything:
// a refusal (answered 409 by the import API) and a missing file.
#pragma once

#include <stdexcept>
#include <string>

namespace rag {

//! A start operation refused by the orchestrator; the message is shown to the user.
class ImportRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The file to import does not exist ("文件不存在: {file_path}").
class ImportFileMissing : public std::runtime_error {
 public:
  explicit ImportFileMissing(const std::string& file_path) : std::runtime_error("文件不存在: " + file_path) {}
};

}  // namespace rag
