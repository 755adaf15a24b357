#include "ingestion/chunker/semantic_chunker.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "ingestion/chunker/page_elements.hpp"
#include "ingestion/chunker/page_renderer.hpp"
#include "ingestion/chunker/text_splitter.hpp"
#include "ingestion/chunker/token_counter.hpp"
#include "ingestion/parser/image_placeholder.hpp"

#include <spdlog/fmt/fmt.h>

#include <cmath>
#include <exception>
#include <optional>

namespace rag {
namespace {

// Where a text stands in the paper: its page and the headings in force there.
struct TextPlace {
  std::int64_t page_idx = -1;
  std::vector<std::pair<int, std::string>> heading_stack;  //!< (level, title), outermost first
  std::string section_title;
  int section_level = 0;
};

// The running state of one page-path call: the chunk being gathered, the heading context and
// the chunks made so far.
class PageChunkBuilder {
 public:
  PageChunkBuilder(std::string_view source_file_path, int budget, double overlap_ratio, int min_tokens)
      : source_(source_file_path), budget_(budget), overlap_ratio_(overlap_ratio), min_tokens_(min_tokens) {}

  void start_page(std::int64_t page_idx) {
    flush();
    here_.page_idx = page_idx;
  }

  void add(const PageElement& element) {
    switch (element.kind) {
      case ElementKind::kHeading:
        add_heading(element);
        break;
      case ElementKind::kTable:
      case ElementKind::kFormula:
        flush();
        chunks_.push_back(make_chunk(element.text, element.kind == ElementKind::kTable ? "table" : "formula", here_));
        ++seq_;
        break;
      case ElementKind::kImage:
        add_image(element.text);
        break;
      case ElementKind::kPara:
        add_paragraph(element.text);
        break;
    }
  }

  //! Closes the running chunk, and once more when the close left a residue behind.
  std::vector<Chunk> finish() {
    flush();
    if (!texts_.empty()) flush();
    return std::move(chunks_);
  }

 private:
  void add_heading(const PageElement& heading) {
    if (heading.level <= 2) flush();
    auto& stack = here_.heading_stack;
    while (!stack.empty() && stack.back().first >= heading.level) stack.pop_back();
    stack.emplace_back(heading.level, heading.text);
    if (heading.level <= 2) {
      here_.section_title = heading.text;
      here_.section_level = heading.level;
      type_ = "heading";
    }
    texts_.push_back(std::string(static_cast<std::size_t>(heading.level), '#') + " " + heading.text);
    count_ += count_tokens(heading.text);
  }

  void add_image(const std::string& placeholder) {
    flush();
    std::string url = extract_image_url(placeholder);
    if (!chunks_.empty()) {
      chunks_.back().image_refs.push_back(std::move(url));
      return;
    }
    Chunk figure = make_chunk(placeholder, "figure", here_);
    figure.image_refs = {std::move(url)};
    chunks_.push_back(std::move(figure));
    ++seq_;
  }

  void add_paragraph(const std::string& text) {
    const int tokens = count_tokens(text);
    if (budget_ > 0 && !texts_.empty() && count_ + tokens > budget_) flush();
    texts_.push_back(text);
    count_ += tokens;
  }

  static std::vector<std::string> heading_path(const TextPlace& place) {
    std::vector<std::string> path;
    for (const auto& [level, title] : place.heading_stack) path.push_back(title);
    return path;
  }

  // Fills in where a chunk's text stands: its anchor's page and heading path, its section.
  static void place_chunk(Chunk& chunk, const TextPlace& place) {
    Anchor& anchor = chunk.anchors.front();
    anchor.page = static_cast<int>(place.page_idx + 1);
    anchor.heading_path = heading_path(place);
    chunk.section_title = place.section_title;
    chunk.section_level = place.section_level;
  }

  std::string anchor_id() const { return fmt::format("{}#m{}", source_, seq_); }

  Chunk make_chunk(const std::string& text, const std::string& block_type, const TextPlace& place) const {
    return make_chunk(text, count_tokens(text), block_type, place);
  }

  //! A chunk of a text whose tokens were counted already.
  Chunk make_chunk(const std::string& text, int tokens, const std::string& block_type, const TextPlace& place) const {
    Anchor anchor;
    anchor.anchor_id = anchor_id();
    anchor.source_file_path = std::string(source_);
    anchor.block_type = block_type;
    anchor.char_end = static_cast<int>(utf8::length(text));
    Chunk chunk;
    chunk.chunk_id = fmt::format("chunk_m{:04d}", seq_);
    chunk.content = text;
    chunk.anchors.push_back(std::move(anchor));
    chunk.token_count = tokens;
    chunk.chunk_type = block_type;
    place_chunk(chunk, place);
    return chunk;
  }

  // The running chunk's text begins where a carried residue came from, else here.
  const TextPlace& running_place() const { return residue_place_ ? *residue_place_ : here_; }

  void reset_running() {
    texts_.clear();
    count_ = 0;
    type_ = "paragraph";
    residue_place_.reset();
  }

  // Closes the running chunk: one chunk, or the split pieces with a small last piece kept back.
  void flush() {
    if (texts_.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i) joined += '\n';
      joined += texts_[i];
    }
    const int tokens = count_tokens(joined);
    if (budget_ > 0 && tokens > budget_) {
      split_with_residue(joined);
      return;
    }
    chunks_.push_back(make_chunk(joined, tokens, type_, running_place()));
    ++seq_;
    reset_running();
  }

  void split_with_residue(const std::string& joined) {
    const auto overlap = static_cast<int>(std::floor(budget_ * overlap_ratio_));
    std::vector<Chunk> pieces =
        split_oversized_text(joined, source_, anchor_id(), fmt::format("chunk_m{:04d}", seq_), budget_, overlap);
    // Only the first piece can begin with a carried residue; the others hold text gathered here.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      pieces[i].anchors.front().block_type = type_;
      place_chunk(pieces[i], i == 0 ? running_place() : here_);
    }
    std::string residue;
    const bool has_residue = pieces.size() >= 2 && pieces.back().token_count < min_tokens_;
    if (has_residue) {
      residue = std::move(pieces.back().content);
      pieces.pop_back();
    }
    for (Chunk& piece : pieces) chunks_.push_back(std::move(piece));
    ++seq_;
    if (!has_residue) {
      reset_running();
      return;
    }
    count_ = count_tokens(residue);
    texts_ = {std::move(residue)};
    // The residue is the end of the text gathered here; it keeps this place wherever it is closed.
    residue_place_ = here_;
  }

  std::string_view source_;
  int budget_;
  double overlap_ratio_;
  int min_tokens_;

  std::vector<std::string> texts_;          //!< the running chunk's texts, joined by "\n" on close
  std::string type_ = "paragraph";          //!< block type of the running chunk
  int count_ = 0;                           //!< sum of the counts of the texts as added
  TextPlace here_;                          //!< the page being read and the headings in force
  std::optional<TextPlace> residue_place_;  //!< set while the running chunk begins with a carried residue
  int seq_ = 0;                             //!< numbers chunks and splits
  std::vector<Chunk> chunks_;
};

}  // namespace

SemanticChunker::SemanticChunker(ChunkerConfig config) : config_(config) {
  if (config_.max_chunk_tokens > 0 && config_.max_chunk_tokens <= config_.min_chunk_tokens) {
    log::larkspur().warn("min_chunk_tokens({}) >= max_chunk_tokens({}),小块合并不生效", config_.min_chunk_tokens,
                         config_.max_chunk_tokens);
    config_.min_chunk_tokens = 0;
  }
}

std::vector<Chunk> SemanticChunker::chunk(std::string_view markdown, std::string_view source_file_path,
                                          const boost::json::object* mineru_metadata) const {
  if (utf8::trim(markdown).empty()) return {};
  const boost::json::value* content_list = mineru_metadata ? mineru_metadata->if_contains("content_list") : nullptr;
  if (content_list && content_list->is_array() && !content_list->get_array().empty()) {
    try {
      return chunk_pages(content_list->get_array(), source_file_path, config_.max_chunk_tokens, config_.overlap_ratio,
                         config_.min_chunk_tokens, config_.merge_max_factor);
    } catch (const std::exception& e) {
      log::larkspur().warn("markdown 切分失败,降级段落切\n{}", e.what());
    }
  }
  return chunk_by_paragraphs(markdown, source_file_path);
}

std::vector<Chunk> SemanticChunker::chunk(std::string_view markdown, std::string_view source_file_path,
                                          const MineruMetadata& mineru_metadata) const {
  boost::json::array blocks;
  for (const ContentBlock& block : mineru_metadata.content_list) blocks.push_back(block.to_json());
  boost::json::object metadata;
  metadata["content_list"] = std::move(blocks);
  return chunk(markdown, source_file_path, &metadata);
}

std::vector<Chunk> chunk_pages(const boost::json::array& content_list, std::string_view source_file_path,
                               int max_tokens, double overlap_ratio, int min_tokens, double merge_max_factor) {
  PageChunkBuilder builder(source_file_path, max_tokens, overlap_ratio, min_tokens);
  for (const PageText& page : render_pages(content_list)) {
    builder.start_page(page.page_idx);
    for (const PageElement& element : split_elements(page.markdown)) builder.add(element);
  }
  return merge_small_chunks(builder.finish(), min_tokens, max_tokens, merge_max_factor);
}

std::vector<Chunk> merge_small_chunks(std::vector<Chunk> chunks, int min_tokens, int max_tokens,
                                      double merge_max_factor) {
  if (min_tokens <= 0 || chunks.empty()) return chunks;
  const auto limit = static_cast<long>(std::floor(max_tokens * merge_max_factor));
  std::vector<Chunk> out;
  for (Chunk& chunk : chunks) {
    if (!out.empty()) {
      Chunk& prev = out.back();
      const bool fits = static_cast<long>(prev.token_count) + chunk.token_count <= limit;
      if (fits && (prev.token_count < min_tokens || chunk.token_count < min_tokens)) {
        prev.content += "\n\n" + chunk.content;
        for (Anchor& anchor : chunk.anchors) prev.anchors.push_back(std::move(anchor));
        prev.token_count += chunk.token_count;
        for (std::string& ref : chunk.image_refs) prev.image_refs.push_back(std::move(ref));
        continue;
      }
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace rag
