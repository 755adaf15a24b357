// The papers API under /api/papers: listing and filtering, one paper's metadata, the trash,
// permanent deletion one by one or in batches, and the stored file of a paper.
#pragma once

#include "http/router.hpp"

namespace rag::api {

//! Registers the papers endpoints, literal paths before the {paper_id} templates.
void add_papers_routes(http::Router& router);

}  // namespace rag::api
