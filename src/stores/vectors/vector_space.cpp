/*
 * Decides whether vectors already stored can be compared with those of the configured model, and
 * words the refusal when they cannot; a stored space without a length is accepted before the model
 * names are looked at.
 */
#include "stores/vectors/vector_space.hpp"

namespace rag {

namespace {

std::string length_text(const std::optional<std::int64_t>& dim) { return dim ? std::to_string(*dim) : "未配置"; }

}  // namespace

std::optional<std::string> space_conflict(const VectorSpace& stored, const VectorSpace& configured) {
  if (!stored.dim) return std::nullopt;
  const bool same_model = stored.model == configured.model;
  const bool same_length = !configured.dim || *configured.dim == *stored.dim;
  if (same_model && same_length) return std::nullopt;
  return "向量库的向量由 embedding 模型 " + stored.model + "(维度 " + length_text(stored.dim) + ")生成,当前配置为 " +
         configured.model + "(维度 " + length_text(configured.dim) + ");运行 ragctl reembed 以新模型重新生成向量";
}

}  // namespace rag
