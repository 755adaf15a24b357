/*
 * Refuses anything but a readable regular file that begins with the PDF magic, then hands back the
 * very stream it checked, rewound.
 */
#include "api/pdf_check.hpp"

#include "http/message.hpp"

#include <string>
#include <system_error>

namespace rag::api {

void require_pdf_magic(std::string_view head) {
  if (!head.starts_with(kPdfMagic)) throw http::HttpError(422, "文件不是有效的 PDF(magic 校验失败)");
}

std::ifstream open_pdf_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Checked before opening: opening a FIFO would wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec)) throw http::HttpError(422, "路径不是普通文件,无法导入");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw http::HttpError(422, "文件无法读取");
  std::string head(kPdfMagic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A three-byte file gives gcount 3, so head shrinks to three bytes and fails the prefix test.
  head.resize(static_cast<std::size_t>(in.gcount()));
  require_pdf_magic(head);
  in.seekg(0);
  return in;
}

}  // namespace rag::api
