// The vector store's rebuild: a store in the directory beside the live one (built_dir_for), which
// the live store moves into its own place when it is complete.
#pragma once

#include "stores/vectors/vector_rebuild.hpp"
#include "stores/vectors/vector_store.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rag {

class VectorStoreRebuild final : public VectorRebuild {
 public:
  //! `built` is open in built_dir_for(live's directory); `live` must outlive the rebuild.
  VectorStoreRebuild(VectorStore& live, std::unique_ptr<VectorStore> built) : live_(live), built_(std::move(built)) {}

  std::vector<std::string> chunk_ids() override { return built_->chunk_ids(); }
  std::vector<ChunkRead> get_chunks_by_ids(const std::vector<std::string>& chunk_ids) override {
    return built_->get_chunks_by_ids(chunk_ids);
  }
  void upsert(const std::vector<UpsertChunk>& chunks) override { built_->upsert(chunks); }
  void delete_by_paper(const std::string& paper_id) override { built_->delete_by_paper(paper_id); }
  bool replace_live() override { return live_.replace_with(*built_); }

 private:
  VectorStore& live_;
  std::unique_ptr<VectorStore> built_;
};

}  // namespace rag
