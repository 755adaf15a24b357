/*
 * Fills a library's stores directly, so a test can have papers in place without running an import.
 * Adding a paper writes a small stored file, then the metadata row that yields the paper id, then
 * the chunks under ids derived from it, and last the chunk count. A summary is a further vector
 * row that hangs on such an id. The stores are held by reference and must outlive the writer.
 */
#include "support/library_writer.hpp"

#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"

#include <cstdio>
#include <fstream>
#include <vector>

namespace rag::test {

namespace {

constexpr std::size_t kDim = 8;

// Positions wrap at kDim, so chunk 9 gets its 1 at index 1 and has the same vector as chunk 1.
std::vector<float> one_hot(std::size_t position) {
  std::vector<float> vector(kDim, 0.0f);
  vector[position % kDim] = 1.0f;
  return vector;
}

}  // namespace

LibraryWriter::LibraryWriter(std::filesystem::path root, SQLiteStore& sqlite, VectorStore& vectors, BM25Store& keywords)
    : root_(std::move(root)), sqlite_(sqlite), vectors_(vectors), keywords_(keywords) {}

std::string LibraryWriter::add_paper(const std::string& title, int chunks, std::optional<std::int64_t> year,
                                     const std::string& text) {
  NewPaper p;
  p.title = title;
  p.year = year;
  p.file_hash = title + "-hash";
  p.file_path = "data/uploads/" + title + ".pdf";
  std::filesystem::create_directories((root_ / p.file_path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the row that names the file is added.
  std::ofstream(root_ / p.file_path, std::ios::binary) << "%PDF-1.4 " + title;
  std::string id = sqlite_.add_paper(p);
  std::vector<UpsertChunk> up;
  std::vector<BM25Chunk> kw;
  ChunkPaperPairs map;
  for (int i = 0; i < chunks; ++i) {
    char suffix[32];
    // Chunk 7 of a paper gets the id "<paper id>:chunk_0007".
    std::snprintf(suffix, sizeof suffix, ":chunk_%04d", i);
    const std::string cid = id + suffix;
    const std::string content = text.empty() ? title + " chunk " + std::to_string(i) : text;
    up.push_back({cid,
                  content,
                  one_hot(static_cast<std::size_t>(i)),
                  {{"paper_id", id},
                   {"chunk_index", i},
                   {"source_page", i + 1},
                   {"section_title", "S"},
                   {"bbox", boost::json::array{1, 2, 3, 4}}}});
    kw.push_back({cid, content});
    map.emplace_back(cid, id);
  }
  // With zero chunks neither index is touched, yet the paper row and its file exist.
  if (!up.empty()) {
    vectors_.upsert(up);
    keywords_.add_chunks(kw, {}, map);
  }
  sqlite_.update_chunk_count(id, chunks);
  return id;
}

void LibraryWriter::add_summary(const std::string& paper_id) {
  vectors_.upsert({{paper_id + ":summary",
                    "summary of " + paper_id,
                    one_hot(0),
                    {{"paper_id", paper_id}, {"chunk_type", "summary"}, {"chunk_index", -1}}}});
}

}  // namespace rag::test
