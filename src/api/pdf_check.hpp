// The check that a file handed to the service is a PDF: it starts with the PDF magic bytes.
// Uploaded attachments and files named by a path on the server's disk are held to the same
// check, so that no other file (a configuration file, a /proc entry) is ever read into the
// library and served from it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace rag::api {

//! The first bytes of every PDF file.
inline constexpr std::string_view kPdfMagic = "%PDF-";

//! Throws HttpError 422 "文件不是有效的 PDF(magic 校验失败)" unless head starts with kPdfMagic.
void require_pdf_magic(std::string_view head);

//! Opens a regular file that starts with kPdfMagic, positioned at its first byte. Anything
//! else is refused with HttpError 422 before a byte of it is used: a directory, device or
//! other special file, a file the service cannot read, and any other content.
std::ifstream open_pdf_file(const std::filesystem::path& path);

}  // namespace rag::api
