/*
 * Compares the indexes, the paper rows and the files on disk, and turns each mismatch into a
 * finding. Vector and keyword counts are first gathered in one map by paper id. Each paper row
 * then takes its entry out of the map, so whatever remains belongs to no paper and is reported as
 * orphaned. The same pass collects the stored files that exist, and the uploads directory is held
 * against that set. Findings are sorted by kind at the end.
 */
#include "library/library_check.hpp"

#include "stores/keyword/keyword_index.hpp"
#include "stores/metadata/paper_index_states.hpp"
#include "stores/vectors/vector_index.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_set>

namespace rag {

namespace fs = std::filesystem;

namespace {

//! What the two indexes hold of one paper id.
struct IndexEntries {
  // Only body rows are compared with a paper's chunk_count; summary rows matter just for ids
  // without a paper.
  std::int64_t body_rows = 0;
  std::int64_t summary_rows = 0;
  std::int64_t keyword_entries = 0;
};

//! One spelling per file, so that a stored path and a directory entry compare equal.
fs::path comparable(const fs::path& path) {
  // A path that cannot be resolved falls back to its lexical form instead of ending the check with
  // an exception.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

//! The keyword index's distinct chunk ids counted per mapped paper; ids held by several entries
//! become findings.
void count_keyword_entries(const KeywordIndex& keywords, std::map<std::string, IndexEntries>& entries,
                           std::vector<LibraryFinding>& findings) {
  const KeywordHoldings holdings = keywords.holdings();
  // operator[] creates a zeroed entry for a paper the vector store does not know, so entries held
  // by the keyword index alone can also surface as orphans.
  for (const auto& [paper_id, count] : holdings.ids_by_paper) entries[paper_id].keyword_entries += count;
  for (const auto& [chunk_id, held] : holdings.repeated) {
    findings.push_back({.kind = FindingKind::kRepeatedKeywordEntry, .chunk_id = chunk_id, .keyword_entries = held});
  }
}

// Gives at most one finding per paper. With chunk_count 3, 2 body rows and 3 keyword entries the
// index is incomplete; with 0, 0 and 0 the counts agree, and only a "completed" status makes that
// a finding.
void compare_paper(const PaperIndexState& paper, const IndexEntries& held, std::vector<LibraryFinding>& findings) {
  if (paper.chunk_count != held.body_rows || paper.chunk_count != held.keyword_entries) {
    findings.push_back({.kind = FindingKind::kIndexIncomplete,
                        .paper_id = paper.paper_id,
                        .chunk_count = paper.chunk_count,
                        .vector_rows = held.body_rows,
                        .keyword_entries = held.keyword_entries});
  } else if (paper.status == "completed" && paper.chunk_count == 0) {
    findings.push_back({.kind = FindingKind::kCompletedWithoutChunks, .paper_id = paper.paper_id});
  }
}

// One id can yield two findings, for its entries and for its summary. The map must already be
// stripped of every id that has a paper row.
void report_orphans(const std::map<std::string, IndexEntries>& entries, std::vector<LibraryFinding>& findings) {
  for (const auto& [paper_id, held] : entries) {
    if (held.body_rows > 0 || held.keyword_entries > 0) {
      findings.push_back({.kind = FindingKind::kOrphanEntries,
                          .paper_id = paper_id,
                          .vector_rows = held.body_rows,
                          .keyword_entries = held.keyword_entries});
    }
    if (held.summary_rows > 0) findings.push_back({.kind = FindingKind::kOrphanSummary, .paper_id = paper_id});
  }
}

void report_unreferenced_uploads(const DeploymentPaths& deployment, const std::unordered_set<std::string>& referenced,
                                 std::vector<LibraryFinding>& findings) {
  std::vector<fs::path> uploads;
  std::error_code ec;
  // Looks only at files directly in the directory. With the error code, a missing directory ends
  // the loop at once rather than throwing.
  for (fs::directory_iterator it(deployment.uploads_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !referenced.contains(comparable(it->path()).string())) uploads.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(uploads.begin(), uploads.end());
  for (const fs::path& upload : uploads) {
    // Stored relative to the deployment root because repair_library joins it to that root again to
    // delete the file.
    findings.push_back({.kind = FindingKind::kUnreferencedUpload,
                        .file = upload.lexically_relative(deployment.root).generic_string()});
  }
}

}  // namespace

LibraryReport check_library(const LibraryLocation& where, const VectorIndex& vectors, const KeywordIndex& keywords) {
  LibraryReport report;
  std::map<std::string, IndexEntries> entries;
  for (const auto& rows : vectors.rows_by_paper()) {
    entries[rows.paper_id].body_rows = rows.body_rows;
    entries[rows.paper_id].summary_rows = rows.summary_rows;
  }
  count_keyword_entries(keywords, entries, report.findings);

  std::unordered_set<std::string> referenced;
  // The paper rows are read after the index counts, so a paper added in between cannot have its
  // entries mistaken for orphans.
  for (const PaperIndexState& paper : read_paper_index_states(where.metadata_db())) {
    ++report.papers;
    // Done for importing papers too, or their partly written entries would be left in the map and
    // reported as orphans.
    const auto held = entries.extract(paper.paper_id);
    if (paper.importing) {
      ++report.importing;
    } else {
      // A paper without any index entry is compared against zeros, so a chunk_count of 3 is
      // reported as incomplete with 0 vectors and 0 keywords.
      compare_paper(paper, held ? held.mapped() : IndexEntries{}, report.findings);
      // Independent of the comparison above: a stalled paper may also be listed as incomplete, and
      // repair_library then handles it only as stalled.
      if (paper.status != "completed" && paper.status != "failed")
        report.findings.push_back(
            {.kind = FindingKind::kStalledImport, .paper_id = paper.paper_id, .status = paper.status});
    }
    const fs::path file = where.deployment.resolve(paper.file_path);
    std::error_code ec;
    // The file is checked whether or not the paper is importing, so an upload in use by a running
    // import counts as referenced.
    if (paper.file_path.empty() || !fs::is_regular_file(file, ec))
      report.findings.push_back(
          {.kind = FindingKind::kMissingFile, .paper_id = paper.paper_id, .file = paper.file_path});
    else
      referenced.insert(comparable(file).string());
  }
  report_orphans(entries, report.findings);
  report_unreferenced_uploads(where.deployment, referenced, report.findings);

  // The sort has to be stable: within a kind, findings keep the order in which they were added,
  // such as orphans by paper id from the map.
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const LibraryFinding& a, const LibraryFinding& b) { return a.kind < b.kind; });
  return report;
}

}  // namespace rag
