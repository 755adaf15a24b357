// The chunk stage: renders a paper's content list into pages, gathers each page's elements into
// chunks up to a token budget (tables, formulas and figures apart, over-long text split), merges
// small neighbours, and falls back to one chunk per paragraph of the cleaned Markdown.
#pragma once

#include "ingestion/chunker/chunker_config.hpp"
#include "ingestion/types.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>
#include <vector>

namespace rag {

class SemanticChunker {
 public:
  //! Takes the configuration; with 0 < budget <= minimum it warns once and disables merging.
  explicit SemanticChunker(ChunkerConfig config = {});

  //! The chunks of a paper: the page path when the metadata's "content_list" is a non-empty
  //! list, else (or when the page path fails) one chunk per paragraph of the Markdown.
  std::vector<Chunk> chunk(std::string_view markdown, std::string_view source_file_path = "",
                           const boost::json::object* mineru_metadata = nullptr) const;
  //! The same over the pipeline's parse metadata record.
  std::vector<Chunk> chunk(std::string_view markdown, std::string_view source_file_path,
                           const MineruMetadata& mineru_metadata) const;

  const ChunkerConfig& config() const { return config_; }

 private:
  ChunkerConfig config_;  //!< minimum already forced to 0 when it would disable the budget
};

//! The page path over a content list; throws on a malformed list or a tokenizer failure.
std::vector<Chunk> chunk_pages(const boost::json::array& content_list, std::string_view source_file_path,
                               int max_tokens, double overlap_ratio, int min_tokens = 0, double merge_max_factor = 1.0);

//! Merges each chunk into the one before it while the sum stays within budget * factor and one
//! of the two is below the minimum; the first chunk of a merge keeps its id and fields and takes
//! the anchors and image references of the chunks merged into it.
std::vector<Chunk> merge_small_chunks(std::vector<Chunk> chunks, int min_tokens, int max_tokens,
                                      double merge_max_factor = 1.0);

}  // namespace rag
