// Markdown image placeholders: rewriting any placeholder form into the canonical one that names
// the paper's image folder, and reading the address out of a placeholder.
#pragma once

#include <string>
#include <string_view>

namespace rag {

//! The canonical placeholder "![alt](images/{paper_id}/{basename})", or the text unchanged when
//! it is no single placeholder, is canonical already, or has no usable address.
std::string normalize_image_placeholder(std::string_view placeholder_text, std::string_view paper_id);

//! The trimmed address of a placeholder (canonical or not); "" when the text is no placeholder.
std::string extract_image_url(std::string_view placeholder_text);

}  // namespace rag
