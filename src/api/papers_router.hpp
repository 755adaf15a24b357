// The papers API under /api/papers: listing and filtering, one paper's metadata, the trash,
// permanent deletion one by one or in batches, and the stored file of a paper.
#pragma once

#include "http/router.hpp"
#include "stores/metadata/deployment_paths.hpp"

#include <memory>

namespace rag {
class DocumentManager;
}

namespace rag::api {

//! What the papers endpoints work with.
struct PapersComponents {
  std::shared_ptr<DocumentManager> doc_manager;  //!< every endpoint answers 500 without it
  DeploymentPaths deployment;                    //!< what the stored file paths are relative to
};

//! Registers the papers endpoints, literal paths before the {paper_id} templates.
void add_papers_routes(http::Router& router, const PapersComponents& components);

}  // namespace rag::api
