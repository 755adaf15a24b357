// The internal API the main application server calls directly: hybrid search, stored chunk
// reads by id and per paper, and text extraction of one-off attachments (nothing stored).
#pragma once

#include "http/router.hpp"

#include <string>
#include <string_view>

namespace rag::api {

//! The lower-cased extension of an upload's name ("" when it has none: no dot, or only
//! leading dots, in its last path component).
std::string upload_extension(std::string_view filename);

//! Registers POST /search and the /api/internal/ endpoints.
void add_internal_routes(http::Router& router);

}  // namespace rag::api
