// Answers that serve a file from disk: the content type from the platform's extension
// table, an attachment name that no file name can break, and single byte ranges.
#pragma once

#include "http/message.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rag::http {

//! The content type of a file name from /etc/mime.types; fallback when unknown.
std::string content_type_for(const std::filesystem::path& name, std::string_view fallback);

//! A Content-Disposition value: attachment with an ASCII fallback name and, when needed,
//! the exact name as RFC 5987 UTF-8 (filename*=UTF-8''...).
std::string attachment_disposition(std::string_view filename);

//! Serves a file: 200 with the whole file, 206 for a satisfiable single range
//! (bytes=a-b, a-, -n), 416 for an unsatisfiable one; always Accept-Ranges: bytes.
//! Throws HttpError(404) when the file cannot be opened.
Response file_response(const std::filesystem::path& file, const std::string& content_type,
                       std::optional<std::string> attachment_name, std::optional<std::string> range_header);

}  // namespace rag::http
