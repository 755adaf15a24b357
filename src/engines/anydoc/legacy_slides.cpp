/*
 * Walks the nested records of a presentation stream and gathers text per slide from two places:
 * the slide list inside the document record, and the slide records themselves. Both lists are
 * filled in a single pass and then joined by position into Markdown, one heading per slide. Text
 * atoms carry no type of their own; the header atom before them sets it in text_type_, so records
 * must be visited in stream order and the type reset whenever a slide begins. A crypt session
 * record stops the run with an exception before any Markdown is built.
 */
#include "engines/anydoc/legacy_slides.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "engines/anydoc/byte_view.hpp"
#include "engines/anydoc/markdown_builder.hpp"

namespace rag::anydoc {
namespace {

constexpr std::uint16_t kDocument = 0x03E8;
constexpr std::uint16_t kSlide = 0x03EE;
constexpr std::uint16_t kSlideListWithText = 0x0FF0;
constexpr std::uint16_t kSlidePersistAtom = 0x03F3;
constexpr std::uint16_t kTextHeaderAtom = 0x0F9F;
constexpr std::uint16_t kTextCharsAtom = 0x0FA0;
constexpr std::uint16_t kTextBytesAtom = 0x0FA8;
constexpr std::uint16_t kCryptSession = 0x2F14;

struct SlideText {
  std::string title;
  std::vector<std::string> paragraphs;
};

// The body is a view into the stream, valid only while the stream's bytes live.
struct RecordHeader {
  std::uint16_t instance;
  std::uint16_t type;
  bool container;
  std::string_view body;
};

// Calls visit for each record of data in order; a record running past its parent is damage.
template <typename Visit>
void for_each_record(std::string_view data, Visit visit) {
  ByteView view(data);
  std::size_t at = 0;
  // Fewer than 8 bytes left cannot hold a header and are ignored. Each record moves at by at least
  // 8, so empty bodies cannot stall the loop. A first field of 0x001F gives instance 1 and, from
  // its low four bits 0xF, a container.
  while (at + 8 <= data.size()) {
    std::uint16_t ver_instance = view.u16(at);
    RecordHeader header{static_cast<std::uint16_t>(ver_instance >> 4), view.u16(at + 2), (ver_instance & 0x0F) == 0x0F,
                        view.bytes(at + 8, view.u32(at + 4))};
    at += 8 + header.body.size();
    visit(header);
  }
}

class SlidesReader {
 public:
  explicit SlidesReader(ConversionBudget& budget) : budget_(budget) {}

  std::string run(std::string_view stream) {
    for_each_record(stream, [&](const RecordHeader& r) {
      budget_.check_time();
      if (r.type == kDocument) read_document(r.body);
      if (r.type == kSlide) {
        // An entry is added even for a slide without text, since run() pairs the lists by index.
        // Resetting the type keeps a title type left by the previous slide from applying here.
        drawn_.emplace_back();
        text_type_ = -1;
        collect_text(r.body, drawn_.back(), 0);
      }
      if (r.type == kCryptSession) encrypted();
    });
    MarkdownBuilder out(budget_);
    // The longer list sets the count: with 3 listed and 2 drawn slides, the third takes its text
    // from the list alone.
    std::size_t count = std::max(listed_.size(), drawn_.size());
    for (std::size_t i = 0; i < count; ++i) {
      SlideText slide;
      for (auto* part : {i < listed_.size() ? &listed_[i] : nullptr, i < drawn_.size() ? &drawn_[i] : nullptr}) {
        if (!part) continue;
        if (slide.title.empty()) slide.title = part->title;
        slide.paragraphs.insert(slide.paragraphs.end(), part->paragraphs.begin(), part->paragraphs.end());
      }
      out.heading(2, slide_heading(i + 1, slide.title));
      for (const auto& p : slide.paragraphs) out.paragraph(p);
    }
    return out.finish();
  }

 private:
  [[noreturn]] static void encrypted() {
    throw ConversionError(FailureKind::encrypted, "the presentation is password-protected");
  }

  // The slide list of the document holds the placeholder text of every slide, grouped by persist atoms.
  void read_document(std::string_view body) {
    for_each_record(body, [&](const RecordHeader& r) {
      if (r.type == kCryptSession) encrypted();
      if (r.type != kSlideListWithText || r.instance != 0) return;
      for_each_record(r.body, [&](const RecordHeader& item) {
        if (item.type == kSlidePersistAtom) {
          listed_.emplace_back();
          text_type_ = -1;
        } else if (!listed_.empty()) {
          // Reached only after a persist atom has opened a slide; text before the first one
          // belongs to none and is dropped.
          take_atom(item, listed_.back());
        }
      });
    });
  }

  void collect_text(std::string_view body, SlideText& slide, int depth) {
    for_each_record(body, [&](const RecordHeader& r) {
      // The depth limit bounds recursion on nested input. A deeper container goes to take_atom,
      // which ignores types other than the text atoms.
      if (r.container && depth < 32) {
        collect_text(r.body, slide, depth + 1);
      } else {
        take_atom(r, slide);
      }
    });
  }

  void take_atom(const RecordHeader& r, SlideText& slide) {
    if (r.type == kTextHeaderAtom) {
      text_type_ = static_cast<int>(ByteView(r.body).u32(0));
      return;
    }
    std::string text;
    if (r.type == kTextCharsAtom) {
      text = utf16le_to_utf8(r.body);
    } else if (r.type == kTextBytesAtom) {
      // Each byte is a code point from 0 to 255, so 0xE9 becomes the two UTF-8 bytes C3 A9.
      for (char c : r.body) utf8::append(text, static_cast<std::uint8_t>(c));
    } else {
      return;
    }
    for (char& c : text) {
      if (c == '\v') c = '\n';
    }
    // Title (0) and centre title (6) placeholders name the slide.
    if ((text_type_ == 0 || text_type_ == 6) && slide.title.empty()) {
      slide.title = text;
      return;
    }
    std::size_t start = 0;
    // For "One\rTwo" (7 bytes) the cuts are 0-3 and 4-7, then start is 8 and the loop ends. Empty
    // text still gives one empty paragraph.
    while (start <= text.size()) {
      std::size_t end = std::min(text.find('\r', start), text.size());
      slide.paragraphs.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  ConversionBudget& budget_;
  std::vector<SlideText> listed_;
  std::vector<SlideText> drawn_;
  int text_type_ = -1;
};

}  // namespace

std::string read_legacy_slides(std::string_view document_stream, ConversionBudget& budget) {
  return SlidesReader(budget).run(document_stream);
}

}  // namespace rag::anydoc
