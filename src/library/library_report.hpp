// What a consistency check of a library found: one finding per disagreement between the
// metadata database, the vector store, the keyword index and the stored files, and the lines
// in which the command line and the service's log show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rag {

//! The kinds of disagreement, in the order a report lists them.
enum class FindingKind {
  kIndexIncomplete,         //!< chunk_count, body vector rows and keyword entries disagree
  kCompletedWithoutChunks,  //!< a "completed" paper with no chunk in any store
  kStalledImport,           //!< a paper no run holds that is neither "completed" nor "failed"
  kOrphanEntries,           //!< body vector rows or keyword entries of a paper that does not exist
  kOrphanSummary,           //!< a summary row of a paper that does not exist
  kRepeatedKeywordEntry,    //!< several keyword entries hold one chunk id
  kMissingFile,             //!< a paper's stored file is not on disk
  kUnreferencedUpload,      //!< a file in the uploads directory that no paper refers to (a note)
};

//! One disagreement; fields a kind has no use for stay empty or 0.
struct LibraryFinding {
  FindingKind kind = FindingKind::kIndexIncomplete;
  std::string paper_id;
  std::string chunk_id;              //!< the repeated keyword entry's chunk id
  std::string file;                  //!< the stored path, or an upload relative to the deployment root
  std::string status;                //!< the paper's status, for a stalled import
  std::int64_t chunk_count = 0;      //!< the paper row's chunk_count
  std::int64_t vector_rows = 0;      //!< body rows in the vector store
  std::int64_t keyword_entries = 0;  //!< distinct chunk ids in the keyword index; for a repeated
                                     //!< entry, how many entries hold its chunk id
};

//! The result of one check.
struct LibraryReport {
  std::size_t papers = 0;                //!< paper rows, trash included
  std::size_t importing = 0;             //!< papers with an import in progress, whose counts were not compared
  std::vector<LibraryFinding> findings;  //!< by kind, then by paper id, chunk id or file name

  //! Uploads no paper refers to: what a permanent delete leaves behind; not a disagreement.
  std::size_t unreferenced_uploads() const;
  //! Findings where the stores or the stored files disagree (all but unreferenced uploads).
  std::size_t disagreements() const { return findings.size() - unreferenced_uploads(); }
  bool agrees() const { return disagreements() == 0; }
};

//! One finding as one line, e.g. "索引不完整: paper=… chunk_count=3 vectors=2 keywords=3".
std::string describe(const LibraryFinding& finding);

//! The closing line: papers checked and disagreements found (or that the stores agree), and
//! the uploads no paper refers to.
std::string summarize(const LibraryReport& report);

}  // namespace rag
