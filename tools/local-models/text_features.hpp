// The lexical features both local models work from: lower-cased word tokens (runs of letters
// and digits; each Han character on its own) and character n-grams (bigrams across Han runs,
// trigrams inside padded words), each with a weight.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rag::local_models {

struct Feature {
  std::string text;
  double weight = 1.0;
};

//! Word tokens of a text, in order.
std::vector<std::string> word_tokens(std::string_view text);

//! Word tokens (weight 1) followed by character n-grams (weight 0.5).
std::vector<Feature> text_features(std::string_view text);

}  // namespace rag::local_models
