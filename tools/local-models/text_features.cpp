/*
 * Cuts text into lower-cased runs of Han and of other word characters, then builds words and
 * n-grams from those runs. text_features() makes the runs twice, once through word_tokens() and
 * once for the n-grams. The prefixes "w:" and "g:" keep a word apart from an n-gram with the same
 * letters.
 */
#include "text_features.hpp"

#include "base/utf8.hpp"

#include <cwctype>

namespace rag::local_models {

namespace {

bool is_han(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x2FA1F);
}

// iswalnum depends on the C locale; the fixed range keeps accented Latin, Greek and Cyrillic
// letters in words even where the locale knows just ASCII.
bool is_word_char(char32_t cp) { return std::iswalnum(static_cast<wint_t>(cp)) || (cp >= 0xC0 && cp < 0x2000); }

char32_t lower(char32_t cp) { return static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))); }

//! Maximal runs of Han characters and of other word characters, lower-cased.
std::vector<std::pair<std::u32string, bool>> runs(std::string_view text) {
  std::vector<std::pair<std::u32string, bool>> result;
  std::u32string current;
  bool current_han = false;
  auto flush = [&] {
    if (!current.empty()) result.emplace_back(std::move(current), current_han);
    current.clear();
  };
  for (char32_t cp : utf8::decode(text)) {
    const bool han = is_han(cp);
    if (!han && !is_word_char(cp)) {
      flush();
      continue;
    }
    // A change of script ends a run without any space between.
    if (!current.empty() && han != current_han) flush();
    current_han = han;
    current.push_back(lower(cp));
  }
  flush();
  return result;
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (const auto& [run, han] : runs(text)) {
    if (han) {
      for (char32_t cp : run) tokens.push_back(utf8::encode(std::u32string(1, cp)));
    } else {
      tokens.push_back(utf8::encode(run));
    }
  }
  return tokens;
}

std::vector<Feature> text_features(std::string_view text) {
  std::vector<Feature> features;
  for (auto& token : word_tokens(text)) features.push_back({"w:" + token, 1.0});
  for (const auto& [run, han] : runs(text)) {
    if (han) {
      // A lone Han character has no bigram and is covered by its word token.
      for (std::size_t i = 0; i + 1 < run.size(); ++i) features.push_back({"g:" + utf8::encode(run.substr(i, 2)), 0.5});
      continue;
    }
    // The padding marks word edges: "cat" gives "#ca", "cat", "at#", and even "a" gives "#a#".
    const std::u32string padded = U"#" + run + U"#";
    for (std::size_t i = 0; i + 2 < padded.size(); ++i) {
      features.push_back({"g:" + utf8::encode(padded.substr(i, 3)), 0.5});
    }
  }
  return features;
}

}  // namespace rag::local_models
