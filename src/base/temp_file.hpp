// A uniquely named file in the system's temporary directory, removed with the object.
#pragma once

#include <string>
#include <string_view>

namespace rag {

class TemporaryFile {
 public:
  //! Creates <tmp>/<prefix>XXXXXX<suffix> holding content; throws std::system_error on failure.
  TemporaryFile(std::string_view prefix, std::string_view suffix, std::string_view content = {});
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rag
