// The two failures a start operation of the orchestrator raises before launching anything:
// a refusal (answered 409 by the import API) and a missing file.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace rag {

//! A start operation refused by the orchestrator; the message is shown to the user. A refused
//! duplicate also names the paper that already holds the file's content.
class ImportRefused : public std::runtime_error {
 public:
  explicit ImportRefused(const std::string& message, std::string existing_paper_id = "")
      : std::runtime_error(message), existing_paper_id_(std::move(existing_paper_id)) {}
  //! The paper that holds the same content; "" when the refusal is not about a duplicate.
  const std::string& existing_paper_id() const { return existing_paper_id_; }

 private:
  std::string existing_paper_id_;
};

//! The file to import does not exist ("文件不存在: {file_path}").
class ImportFileMissing : public std::runtime_error {
 public:
  explicit ImportFileMissing(const std::string& file_path) : std::runtime_error("文件不存在: " + file_path) {}
};

}  // namespace rag
