#include "engines/pdf_inspector/mupdf_document.hpp"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace rag::pdf_inspector {
namespace {

// MuPDF's allocations go through this counter; a request past the limit fails like an
// out-of-memory condition, which MuPDF turns into an error of the call.
struct BoundedAllocator {
  std::size_t limit = 0;
  std::size_t used = 0;
};

constexpr std::size_t kHeader = 16;  // keeps the 16-byte alignment of malloc

std::size_t stored_size(void* block) {
  std::size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHeader, sizeof size);
  return size;
}

void* with_header(void* base, std::size_t size) {
  std::memcpy(base, &size, sizeof size);
  return static_cast<unsigned char*>(base) + kHeader;
}

void* bounded_malloc(void* user, std::size_t size) {
  auto* allocator = static_cast<BoundedAllocator*>(user);
  if (size > allocator->limit - allocator->used) return nullptr;
  void* base = std::malloc(size + kHeader);
  if (!base) return nullptr;
  allocator->used += size;
  return with_header(base, size);
}

void bounded_free(void* user, void* block) {
  if (!block) return;
  auto* allocator = static_cast<BoundedAllocator*>(user);
  allocator->used -= stored_size(block);
  std::free(static_cast<unsigned char*>(block) - kHeader);
}

void* bounded_realloc(void* user, void* block, std::size_t size) {
  if (!block) return bounded_malloc(user, size);
  if (size == 0) {
    bounded_free(user, block);
    return nullptr;
  }
  auto* allocator = static_cast<BoundedAllocator*>(user);
  std::size_t old_size = stored_size(block);
  if (size > old_size && size - old_size > allocator->limit - allocator->used) return nullptr;
  void* base = std::realloc(static_cast<unsigned char*>(block) - kHeader, size + kHeader);
  if (!base) return nullptr;
  allocator->used = allocator->used - old_size + size;
  return with_header(base, size);
}

void ignore_message(void*, const char*) {}

bool name_says_bold(const char* name) {
  if (!name) return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("bold") != std::string::npos || lower.find("black") != std::string::npos ||
         lower.find("heavy") != std::string::npos;
}

}  // namespace

struct MupdfDocument::State {
  BoundedAllocator allocator;
  fz_alloc_context alloc{};
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;  // owned; dropped before the context
  bool strict = true;

  ~State() {
    if (!ctx) return;
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
  }
};

MupdfDocument::MupdfDocument(const std::string& path, const EngineOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.strict = options.strict;
  s.allocator.limit = options.memory_limit;
  s.alloc = fz_alloc_context{&s.allocator, bounded_malloc, bounded_realloc, bounded_free};
  s.ctx = fz_new_context(&s.alloc, nullptr, options.memory_limit / 4);
  if (!s.ctx) throw EngineError("cannot create a MuPDF context");
  fz_set_warning_callback(s.ctx, ignore_message, nullptr);
  fz_set_error_callback(s.ctx, ignore_message, nullptr);

  fz_context* ctx = s.ctx;
  pdf_document* doc = nullptr;
  volatile int pages = 0;
  volatile bool failed = false;
  char message[512] = {0};
  fz_var(doc);
  fz_try(ctx) {
    doc = pdf_open_document(ctx, path.c_str());
    // The empty user password has been tried on opening; any other cannot be known here.
    if (pdf_needs_password(ctx, doc)) fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted with a password");
    pages = pdf_count_pages(ctx, doc);
  }
  fz_catch(ctx) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
  }
  s.doc = doc;
  if (failed) throw EngineError(std::string("cannot open PDF: ") + message);
  if (pages > options.max_pages) throw EngineError("too many pages: " + std::to_string(pages));
  page_count_ = pages;
  check_not_repaired();
}

MupdfDocument::~MupdfDocument() = default;

void MupdfDocument::check_not_repaired() const {
  if (state_->strict && pdf_was_repaired(state_->ctx, state_->doc))
    throw EngineError("damaged PDF structure (cross-reference data had to be repaired)");
}

PageContent MupdfDocument::read_page(int index) {
  fz_context* ctx = state_->ctx;
  fz_document* doc = &state_->doc->super;
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  fz_rect media{};
  fz_matrix ctm = fz_identity;
  volatile bool failed = false;
  char message[512] = {0};
  fz_var(page);
  fz_var(text);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    pdf_page* pdf = reinterpret_cast<pdf_page*>(page);
    fz_rect crop;
    pdf_page_transform(ctx, pdf, &crop, &ctm);
    media = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, pdf->obj, PDF_NAME(MediaBox)));
    if (fz_is_empty_rect(media)) media = crop;
    fz_stext_options stext_options{};
    stext_options.flags = FZ_STEXT_PRESERVE_IMAGES;
    text = fz_new_stext_page_from_page(ctx, page, &stext_options);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    failed = true;
    std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
  }
  if (failed) throw EngineError("cannot read page " + std::to_string(index + 1) + ": " + message);

  std::unique_ptr<fz_stext_page, std::function<void(fz_stext_page*)>> owned(
      text, [ctx](fz_stext_page* p) { fz_drop_stext_page(ctx, p); });
  // MuPDF reports positions on the displayed page (crop box, rotation applied); map them back
  // to the unrotated media box, origin at its top-left corner, y downwards.
  const fz_matrix to_user = fz_invert_matrix(ctm);
  PageContent content;
  content.width = media.x1 - media.x0;
  content.height = media.y1 - media.y0;
  auto to_box = [&](const fz_rect& r) {
    fz_rect u = fz_transform_rect(r, to_user);
    return Box{u.x0 - media.x0, media.y1 - u.y1, u.x1 - media.x0, media.y1 - u.y0};
  };
  std::unordered_map<fz_font*, int> font_index;
  for (fz_stext_block* block = text->first_block; block; block = block->next) {
    if (block->type == FZ_STEXT_BLOCK_IMAGE) {
      content.images.push_back(to_box(block->bbox));
      continue;
    }
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    TextBlock out_block;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      TextLine out_line;
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        auto [it, added] = font_index.try_emplace(ch->font, static_cast<int>(content.fonts.size()));
        if (added) {
          const char* name = ch->font ? fz_font_name(ctx, ch->font) : "";
          bool bold = ch->font && (fz_font_is_bold(ctx, ch->font) || name_says_bold(name));
          content.fonts.push_back(FontFace{name ? name : "", bold});
        }
        Box box = to_box(fz_rect_from_quad(ch->quad));
        fz_point origin = fz_transform_point(ch->origin, to_user);
        out_line.glyphs.push_back(
            Glyph{static_cast<char32_t>(ch->c), box.x0, box.x1, media.y1 - origin.y, ch->size, it->second});
      }
      if (!out_line.glyphs.empty()) out_block.lines.push_back(std::move(out_line));
    }
    if (!out_block.lines.empty()) content.blocks.push_back(std::move(out_block));
  }
  return content;
}

}  // namespace rag::pdf_inspector
