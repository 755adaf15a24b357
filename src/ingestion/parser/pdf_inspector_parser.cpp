#include "ingestion/parser/pdf_inspector_parser.hpp"

#include "engines/pdf_io/pdf_io.hpp"
#include "ingestion/parser/parser_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace rag {
namespace {

// A uniquely named ".pdf" file in the system's temporary directory, removed with the object.
class TemporaryPdf {
 public:
  explicit TemporaryPdf(const std::string& content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "rag-parse-XXXXXX.pdf").string();
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
    path_ = pattern;
    std::size_t written = 0;
    while (written < content.size()) {
      ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error = errno;
        ::close(fd);
        std::filesystem::remove(path_);
        throw std::system_error(error, std::generic_category(), "cannot write a temporary file");
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TemporaryPdf() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryPdf(const TemporaryPdf&) = delete;
  TemporaryPdf& operator=(const TemporaryPdf&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

PageDims read_page_dims(const std::string& path) {
  try {
    PageDims dims;
    int number = 1;
    for (const pdf_io::PageSize& size : pdf_io::page_media_boxes(path)) dims[number++] = {size.width, size.height};
    return dims;
  } catch (const std::exception& e) {
    throw ParserError(std::string("PDF 结构损坏,本地通道无法读取:") + e.what());
  }
}

}  // namespace

ContentList LocalExtract::build_content_list() const { return rag::build_content_list(items, page_dims); }

PdfInspectorParser::PdfInspectorParser(std::shared_ptr<const LocalPdfEngine> engine) : engine_(std::move(engine)) {}

std::pair<ProbeReport, LocalExtract> PdfInspectorParser::parse_with_probe(const std::string& path) const {
  PageDims page_dims = read_page_dims(path);
  pdf_inspector::PdfAnalysis analysis;
  try {
    analysis = engine_->analyze(path);
  } catch (const std::exception&) {
    // The engine refuses damaged structure; a clean copy with a rebuilt cross-reference table
    // usually reads. Errors of the rewrite itself pass on unchanged.
    TemporaryPdf copy(pdf_io::rewrite_to_memory(path));
    try {
      analysis = engine_->analyze(copy.path());
    } catch (const std::exception& e) {
      throw ParserError(std::string("本地解析失败(含重写归一化):") + e.what());
    }
  }
  ProbeReport probe = probe_from_result(analysis.result, &analysis.items);
  LocalExtract extract{analysis.result.markdown.value_or(""), std::move(analysis.items), std::move(page_dims),
                       analysis.result.page_count};
  return {std::move(probe), std::move(extract)};
}

}  // namespace rag
