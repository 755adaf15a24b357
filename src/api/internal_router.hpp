// The internal API the main application server calls directly: hybrid search, stored chunk
// reads by id and per paper, and text extraction of one-off attachments (nothing stored).
#pragma once

#include "engines/anydoc/safety_limits.hpp"
#include "http/router.hpp"
#include "ingestion/parser/parser_config.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace rag {
class DocumentManager;
class HybridRetriever;
class Reembedder;
}  // namespace rag

namespace rag::api {

//! What the search and chunk endpoints work with, and the limits of text extraction.
struct InternalComponents {
  std::shared_ptr<HybridRetriever> retriever;    //!< POST /search answers 500 without it
  std::shared_ptr<DocumentManager> doc_manager;  //!< the chunk reads answer 500 without it
  ParserConfig parser;                           //!< the limits of a PDF attachment's parse (422 beyond)
  anydoc::SafetyLimits converter;                //!< the limits of any other attachment's conversion (422 beyond)
  std::shared_ptr<Reembedder> reembedder;        //!< the re-embedding endpoints answer 500 without it
};

//! The lower-cased extension of an upload's name ("" when it has none: no dot, or only
//! leading dots, in its last path component).
std::string upload_extension(std::string_view filename);

//! Registers POST /search and the /api/internal/ endpoints (with POST and GET
//! /api/internal/reembed: start a re-embedding of the library, and where it stands).
void add_internal_routes(http::Router& router, const InternalComponents& components);

}  // namespace rag::api
