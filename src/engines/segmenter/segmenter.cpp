#include "engines/segmenter/segmenter.hpp"

#include "base/utf8.hpp"
#include "engines/segmenter/unknown_words.hpp"

namespace rag::segmenter {
namespace {

// Characters that form the blocks cut through the dictionary.
bool in_block(char32_t cp) {
  if (cp >= SegmenterData::kFirstHan && cp <= SegmenterData::kLastHan) return true;
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return true;
  switch (cp) {
    case '+':
    case '#':
    case '&':
    case '.':
    case '_':
    case '%':
    case '-':
      return true;
    default:
      return false;
  }
}

// Decodes the code point at text[i] of valid UTF-8 and advances i past it.
char32_t decode_valid(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  const char32_t b0 = byte(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 < 0xE0) {
    i += 2;
    return ((b0 & 0x1F) << 6) | (byte(i - 1) & 0x3F);
  }
  if (b0 < 0xF0) {
    i += 3;
    return ((b0 & 0x0F) << 12) | ((byte(i - 2) & 0x3F) << 6) | (byte(i - 1) & 0x3F);
  }
  i += 4;
  return ((b0 & 0x07) << 18) | ((byte(i - 3) & 0x3F) << 12) | ((byte(i - 2) & 0x3F) << 6) | (byte(i - 1) & 0x3F);
}

// One cut of one text: its code points with their byte offsets, and the pieces' receiver.
class TextCut {
 public:
  //! text must be valid UTF-8.
  TextCut(const SegmenterData& data, std::string_view text, const TokenSink& sink)
      : data_(data), text_(text), sink_(sink) {
    cps_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
      offsets_.push_back(i);
      cps_.push_back(decode_valid(text, i));
    }
    offsets_.push_back(text.size());
  }

  void run() {
    const std::size_t n = cps_.size();
    std::size_t i = 0;
    while (i < n) {
      if (in_block(cps_[i])) {
        std::size_t end = i + 1;
        while (end < n && in_block(cps_[end])) ++end;
        cut_block(i, end);
        i = end;
      } else if (cps_[i] == '\r' && i + 1 < n && cps_[i + 1] == '\n') {
        emit(i, i + 2);
        i += 2;
      } else {
        emit(i, i + 1);
        ++i;
      }
    }
  }

 private:
  void emit(std::size_t begin, std::size_t end) {
    sink_(text_.substr(offsets_[begin], offsets_[end] - offsets_[begin]));
  }

  // Maximum-probability route over [begin, end): next_[i] is the last position of the word
  // that starts at i. Ties go to the longer word.
  void route(std::size_t begin, std::size_t end) {
    const std::size_t n = end - begin;
    best_.assign(n + 1, 0.0);
    next_.assign(n, 0);
    for (std::size_t k = n; k-- > 0;) {
      bool found = false;
      double best = 0;
      std::size_t best_end = k;
      SegmenterData::Node node = data_.root_child(cps_[begin + k]);
      for (std::size_t j = k; node != SegmenterData::kNoNode;) {
        if (data_.is_word(node)) {
          const double p = data_.log_weight(node) + best_[j + 1];
          if (!found || p >= best) {
            best = p;
            best_end = j;
            found = true;
          }
        }
        if (++j == n) break;
        node = data_.child(node, cps_[begin + j]);
      }
      if (!found) best = data_.unknown_char_weight() + best_[k + 1];
      best_[k] = best;
      next_[k] = best_end;
    }
  }

  void cut_block(std::size_t begin, std::size_t end) {
    route(begin, end);
    std::size_t single_start = begin;  // pending run of one-character words is [single_start, x)
    std::size_t x = begin;
    while (x < end) {
      const std::size_t y = next_[x - begin] + begin + 1;
      if (y - x > 1) {
        flush_singles(single_start, x);
        emit(x, y);
        single_start = y;
      }
      x = y;
    }
    flush_singles(single_start, end);
  }

  bool is_word(std::size_t begin, std::size_t end) const {
    SegmenterData::Node node = data_.root_child(cps_[begin]);
    for (std::size_t i = begin + 1; i < end && node != SegmenterData::kNoNode; ++i) node = data_.child(node, cps_[i]);
    return node != SegmenterData::kNoNode && data_.is_word(node);
  }

  // A run of one-character words: kept as single characters when the run is itself a
  // dictionary word, otherwise handed to unknown-word recognition.
  void flush_singles(std::size_t begin, std::size_t end) {
    if (end - begin == 0) return;
    if (end - begin == 1) {
      emit(begin, end);
    } else if (is_word(begin, end)) {
      for (std::size_t i = begin; i < end; ++i) emit(i, i + 1);
    } else {
      cut_unknown(data_, std::u32string_view(cps_).substr(begin, end - begin),
                  [&](std::size_t b, std::size_t e) { emit(begin + b, begin + e); });
    }
  }

  const SegmenterData& data_;
  std::string_view text_;
  const TokenSink& sink_;
  std::u32string cps_;
  std::vector<std::size_t> offsets_;
  std::vector<double> best_;
  std::vector<std::size_t> next_;
};

}  // namespace

const Segmenter& Segmenter::shared() {
  static const Segmenter segmenter(SegmenterData::shared());
  return segmenter;
}

void Segmenter::cut(std::string_view text, const TokenSink& sink) const {
  if (!utf8::is_valid(text)) {
    const std::string repaired = utf8::encode(utf8::decode(text));
    TextCut(data_, repaired, sink).run();
    return;
  }
  TextCut(data_, text, sink).run();
}

std::vector<std::string> Segmenter::cut(std::string_view text) const {
  std::vector<std::string> out;
  cut(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

}  // namespace rag::segmenter
