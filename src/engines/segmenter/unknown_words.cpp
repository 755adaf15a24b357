/*
 * Cuts a run of characters the dictionary could not join into words. cut_unknown splits it into
 * alternating ideograph and other parts; cut_han labels the former with viterbi and turns the
 * labels into pieces, while cut_other groups the latter by a fixed pattern. Both get the part's
 * offset, so the sink sees positions within the whole run, in order and without gaps.
 */
#include "engines/segmenter/unknown_words.hpp"

#include <array>
#include <vector>

namespace rag::segmenter {
namespace {

namespace d = data;

bool is_han(char32_t cp) { return cp >= SegmenterData::kFirstHan && cp <= SegmenterData::kLastHan; }
bool is_ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }
bool is_ascii_alnum(char32_t cp) { return is_ascii_digit(cp) || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }

// The states a state may follow, in the order python3-jieba compares them.
constexpr std::array<std::array<int, 2>, d::kStates> kPrevious = {{
    {d::kEnd, d::kSingle},    // B
    {d::kBegin, d::kMiddle},  // E
    {d::kMiddle, d::kBegin},  // M
    {d::kSingle, d::kEnd},    // S
}};

// Most probable state sequence of an ideograph run. Ties go to the larger state letter.
void viterbi(const SegmenterData& data, std::u32string_view obs, std::vector<std::uint8_t>& path) {
  // obs must not be empty and must hold ideographs only, since emission() indexes its table
  // without a range check.
  const std::size_t n = obs.size();
  std::vector<std::array<double, d::kStates>> score(n);
  std::vector<std::array<std::uint8_t, d::kStates>> back(n);
  for (int y = 0; y < d::kStates; ++y) score[0][y] = data.start(y) + data.emission(y, obs[0]);
  for (std::size_t t = 1; t < n; ++t) {
    for (int y = 0; y < d::kStates; ++y) {
      const double emit = data.emission(y, obs[t]);
      int best_state = -1;
      double best = 0;
      for (int y0 : kPrevious[static_cast<std::size_t>(y)]) {
        const double p = score[t - 1][y0] + data.transition(y0, y) + emit;
        // The explicit tie rule makes the result independent of the order in kPrevious.
        if (best_state < 0 || p > best || (p == best && y0 > best_state)) {
          best = p;
          best_state = y0;
        }
      }
      score[t][y] = best;
      back[t][y] = static_cast<std::uint8_t>(best_state);
    }
  }
  // A word can end only in S or E, so B and M are not considered for the last character.
  int state = score[n - 1][d::kSingle] >= score[n - 1][d::kEnd] ? d::kSingle : d::kEnd;
  path.assign(n, 0);
  for (std::size_t t = n; t-- > 0;) {
    path[t] = static_cast<std::uint8_t>(state);
    // At t = 0 this reads the zero-filled first row, and the value is not used again.
    state = back[t][state];
  }
}

void cut_han(const SegmenterData& data, std::u32string_view run, std::size_t offset, const RangeSink& sink) {
  std::vector<std::uint8_t> path;
  viterbi(data, run, path);
  std::size_t begin = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    // B only remembers where a word starts and M waits for its E. With offset 2, the states B M E
    // S give [2,5) and [5,6).
    switch (path[i]) {
      case d::kBegin:
        begin = i;
        break;
      case d::kEnd:
        sink(offset + begin, offset + i + 1);
        next = i + 1;
        break;
      case d::kSingle:
        sink(offset + i, offset + i + 1);
        next = i + 1;
        break;
      default:
        break;
    }
  }
  if (next < run.size()) sink(offset + next, offset + run.size());
}

// Splits around pieces of the form [A-Za-z0-9]+(\.[0-9]+)?%? and emits every non-empty part.
void cut_other(std::u32string_view run, std::size_t offset, const RangeSink& sink) {
  // last is the end of what has been emitted. For "a+3.14%" the pieces are "a", "+" and "3.14%":
  // the "+" goes out once the number after it has been matched.
  std::size_t last = 0;
  std::size_t pos = 0;
  while (pos < run.size()) {
    if (!is_ascii_alnum(run[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < run.size() && is_ascii_alnum(run[pos])) ++pos;
    // The point joins only when a digit follows, so "v1.x" becomes "v1", "." and "x".
    if (pos + 1 < run.size() && run[pos] == '.' && is_ascii_digit(run[pos + 1])) {
      pos += 2;
      while (pos < run.size() && is_ascii_digit(run[pos])) ++pos;
    }
    if (pos < run.size() && run[pos] == '%') ++pos;
    if (start > last) sink(offset + last, offset + start);
    sink(offset + start, offset + pos);
    last = pos;
  }
  if (last < run.size()) sink(offset + last, offset + run.size());
}

}  // namespace

void cut_unknown(const SegmenterData& data, std::u32string_view run, const RangeSink& sink) {
  std::size_t pos = 0;
  while (pos < run.size()) {
    // Each part is as long as possible, so a word is never split between two HMM calls.
    const bool han = is_han(run[pos]);
    std::size_t end = pos + 1;
    while (end < run.size() && is_han(run[end]) == han) ++end;
    const auto part = run.substr(pos, end - pos);
    if (han) {
      cut_han(data, part, pos, sink);
    } else {
      cut_other(part, pos, sink);
    }
    pos = end;
  }
}

}  // namespace rag::segmenter
