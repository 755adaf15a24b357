/*
 * Runs the first three cleaning passes, in their usual order, on a private copy of the given text.
 */
#include "ingestion/cleaner/line_noise.hpp"

#include "ingestion/cleaner/cleaning_passes.hpp"

namespace rag {

std::string remove_line_noise(std::string_view text) {
  const Cleaner cleaner;
  std::string cleaned(text);
  cleaning::filter_lines(cleaned, cleaner);
  cleaning::substitute(cleaned, cleaner);
  cleaning::drop_repeated_token_lines(cleaned);
  return cleaned;
}

}  // namespace rag
