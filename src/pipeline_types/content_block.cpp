/*
 * Converts a block to and from JSON under the same keys, so a written block can be read back.
 */
#include "pipeline_types/content_block.hpp"

namespace rag {

boost::json::object ContentBlock::to_json() const {
  boost::json::object o;
  o["type"] = type;
  o["text"] = text;
  if (bbox) o["bbox"] = boost::json::array{(*bbox)[0], (*bbox)[1], (*bbox)[2], (*bbox)[3]};
  o["page_idx"] = page_idx;
  if (text_level) o["text_level"] = *text_level;
  return o;
}

ContentBlock ContentBlock::from_json(const boost::json::object& o) {
  ContentBlock b;
  if (auto* v = o.if_contains("type"); v && v->is_string()) b.type = std::string(v->get_string());
  if (auto* v = o.if_contains("text"); v && v->is_string()) b.text = std::string(v->get_string());
  // Going through double accepts 3 and 3.0 alike; a fraction is cut off, so 2.7 becomes 2.
  if (auto* v = o.if_contains("page_idx"); v && v->is_number()) b.page_idx = static_cast<int>(v->to_number<double>());
  if (auto* v = o.if_contains("text_level"); v && v->is_number())
    b.text_level = static_cast<int>(v->to_number<double>());
  // An array of another length leaves the box absent. Inside one of four, an entry that is not a
  // number makes to_number throw.
  if (auto* v = o.if_contains("bbox"); v && v->is_array() && v->get_array().size() == 4) {
    std::array<double, 4> box{};
    for (std::size_t i = 0; i < 4; ++i) box[i] = v->get_array()[i].to_number<double>();
    b.bbox = box;
  }
  return b;
}

}  // namespace rag
