// What the end-to-end tests do with a running service's library: write a paper into its
// incoming folder, import it and follow it to its end, read a paper's status, and run ragctl
// (the library check among others) against it.
#pragma once

#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rag::test {

//! Writes the pages as a PDF under the service's root, in incoming/; its path.
std::filesystem::path write_paper(const RagServiceProcess& service, const std::string& name,
                                  const std::vector<PdfPage>& pages);

//! Imports a file by path and follows it to its end; the paper id. Throws when the import is refused.
std::string import_and_follow(const RagServiceProcess& service, const std::filesystem::path& pdf);

//! The paper's status in metadata.db, or "<no paper>".
std::string paper_status(const RagServiceProcess& service, const std::string& paper_id);

//! Runs ragctl with the arguments; its exit code (nullopt when it did not end in timeout_s) and
//! what it printed on either stream.
std::pair<std::optional<int>, std::string> run_ragctl(const RagServiceProcess& service,
                                                      const std::vector<std::string>& args, double timeout_s = 60);

//! `ragctl check` of the service's data directory.
std::pair<std::optional<int>, std::string> library_check(const RagServiceProcess& service);

//! `ragctl ARGS --server` this service.
std::vector<std::string> against(const RagServiceProcess& service, std::vector<std::string> args);

}  // namespace rag::test
