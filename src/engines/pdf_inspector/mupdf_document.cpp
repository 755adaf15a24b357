/*
 * Opens a PDF with MuPDF under a memory limit and turns its pages into plain structures: glyphs by
 * block and line, faces, images, rules and marks, or a grey raster. State owns the context and the
 * document, and its open must succeed before a page is read. Each page goes through with_page,
 * which loads it, runs the caller's function and drops it again. MuPDF reports errors by long
 * jumps, so they are caught in its own scope, their message is copied, and a C++ exception is
 * thrown after the scope has ended.
 */
#include "engines/pdf_inspector/mupdf_document.hpp"

#include "engines/pdf_inspector/fixed_pitch.hpp"
#include "engines/pdf_inspector/ruling_device.hpp"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>

namespace rag::pdf_inspector {
namespace {

// MuPDF's allocations go through this counter; a request past the limit fails like an
// out-of-memory condition, which MuPDF turns into an error of the call.
struct BoundedAllocator {
  std::size_t limit = 0;
  // Sum of the sizes asked for, without the headers. It stays at or below the limit, so that limit
  // - used cannot wrap around.
  std::size_t used = 0;
};

constexpr std::size_t kHeader = 16;  // keeps the 16-byte alignment of malloc

// Takes a pointer handed out by with_header: the size lies kHeader bytes before it. MuPDF does not
// pass the size when it frees a block, so it has to be kept with the block.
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

// Checks the growth alone against what is left: with a limit of 100 and 80 in use, a block of 30
// may grow to 45, as 15 <= 20, which makes 95 in use. When it returns null for a size above 0, the
// old block stays valid and counted.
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

// Keeps MuPDF from printing to stderr. Errors still reach the caller through fz_caught_message.
void ignore_message(void*, const char*) {}

std::string lower_name(const char* name) {
  std::string lower(name ? name : "");
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool name_holds(const std::string& lower, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return lower.find(p) != std::string::npos; });
}

// The kind of a face, from MuPDF's flags and the words its name is made of: the Computer
// Modern and Latin Modern families name theirs in short (cmtt, cmmi, cmsy, cmex).
FontFace font_face(fz_context* ctx, fz_font* font) {
  // Without a font the name is empty, which matches none of the words, so the face comes out
  // plain.
  const char* name = font ? fz_font_name(ctx, font) : "";
  const std::string lower = lower_name(name);
  FontFace face{name ? name : "", false, false, false};
  face.bold = (font && fz_font_is_bold(ctx, font)) || name_holds(lower, {"bold", "black", "heavy"});
  face.monospaced = (font && fz_font_is_monospaced(ctx, font)) ||
                    name_holds(lower, {"mono", "courier", "typewriter", "cmtt", "cmsltt", "lmtt", "sftt", "sfst",
                                       "consolas", "menlo"});
  face.math = name_holds(lower, {"cmmi", "cmsy", "cmex", "lmmath", "math", "msam", "msbm", "stix", "rsfs", "esint",
                                 "lmmi", "lmsy", "lmex"});
  return face;
}

// The structured text of a page (images kept as blocks) and, from the same run over its
// contents, its ruling lines and drawing marks in device space.
fz_stext_page* read_text_and_rules(fz_context* ctx, fz_page* page, std::vector<fz_rect>* rules,
                                   std::vector<fz_rect>* marks, GlyphBudget* budget) {
  fz_stext_options options{};
  // Without this flag the text device records no image blocks, and read_page would find no images.
  options.flags = FZ_STEXT_PRESERVE_IMAGES;
  fz_stext_page* text = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
  fz_device* stext = nullptr;
  fz_device* ruling = nullptr;
  // Both pointers are set inside the try and read after a possible long jump. fz_var keeps their
  // values from being lost in a register.
  fz_var(stext);
  fz_var(ruling);
  fz_try(ctx) {
    stext = fz_new_stext_device(ctx, text, &options);
    ruling = new_ruling_device(ctx, stext, rules, marks, budget);
    // Runs the page's own contents, leaving out annotations and form widgets. The identity matrix
    // keeps the results in the space of the displayed page, which read_page maps back.
    fz_run_page_contents(ctx, page, ruling, fz_identity, nullptr);
    // The ruling device was built on the text device, so it is closed first, while the other can
    // still take what it passes on.
    fz_close_device(ctx, ruling);
    fz_close_device(ctx, stext);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, ruling);
    fz_drop_device(ctx, stext);
  }
  // On failure the half-filled text page is dropped here. On success it belongs to the caller.
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, text);
    fz_rethrow(ctx);
  }
  return text;
}

}  // namespace

// The allocation table holds a pointer to the allocator member, so a State must stay at one
// address once opened. The document's unique_ptr sees to that.
struct MupdfDocument::State {
  BoundedAllocator allocator;
  fz_alloc_context alloc{};
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;  // owned; dropped before the context
  bool strict = true;
  std::size_t max_page_glyphs = 0;

  // The allocator must still be alive here, as dropping the document and the context frees their
  // memory through it. After a failed open the document may be null, which MuPDF's drop functions
  // accept.
  ~State() {
    if (!ctx) return;
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
  }

  //! Creates the context and opens the document that `open_in` returns, inside MuPDF's error
  //! scope; returns the page count.
  template <class Open>
  int open(const EngineOptions& options, Open open_in) {
    strict = options.strict;
    max_page_glyphs = options.max_page_glyphs;
    // The limit has to be set before the context is created, because the context itself is
    // allocated through these functions.
    allocator.limit = options.memory_limit;
    alloc = fz_alloc_context{&allocator, bounded_malloc, bounded_realloc, bounded_free};
    // A quarter of the limit goes to MuPDF's store of cached resources: 100 MB out of 400 MB. The
    // null argument means no locks, so the context must not be used from several threads at once.
    ctx = fz_new_context(&alloc, nullptr, options.memory_limit / 4);
    if (!ctx) throw EngineError("cannot create a MuPDF context");
    fz_set_warning_callback(ctx, ignore_message, nullptr);
    fz_set_error_callback(ctx, ignore_message, nullptr);

    pdf_document* opened = nullptr;
    volatile int pages = 0;
    volatile bool failed = false;
    char message[512] = {0};
    fz_var(opened);
    fz_try(ctx) {
      opened = open_in(ctx);
      // The empty user password has been tried on opening; any other cannot be known here.
      if (pdf_needs_password(ctx, opened)) fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted with a password");
      pages = pdf_count_pages(ctx, opened);
    }
    fz_catch(ctx) {
      failed = true;
      std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
    }
    // Handed to State before any throw below, so that the destructor drops the document also when
    // it needs a password or has too many pages.
    doc = opened;
    if (failed) throw EngineError(std::string("cannot open PDF: ") + message);
    if (pages > options.max_pages) throw EngineError("too many pages: " + std::to_string(pages));
    return pages;
  }

  //! Runs `use` on page index (0-based) inside MuPDF's error scope and drops the page after it;
  //! a MuPDF failure becomes EngineError "cannot {action} page {n}: {message}". `use` hands its
  //! results out through the caller's variables.
  template <class Use>
  void with_page(int index, const char* action, Use use) {
    fz_page* page = nullptr;
    volatile bool failed = false;
    char message[512] = {0};
    fz_var(page);
    fz_try(ctx) {
      page = fz_load_page(ctx, &doc->super, index);
      use(page);
    }
    fz_always(ctx) { fz_drop_page(ctx, page); }
    fz_catch(ctx) {
      failed = true;
      std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
    }
    // Thrown after the catch block, when the page is dropped and MuPDF's error stack is unwound.
    // Leaving the scope by a C++ exception would skip both.
    if (failed)
      throw EngineError("cannot " + std::string(action) + " page " + std::to_string(index + 1) + ": " + message);
  }
};

MupdfDocument::MupdfDocument(const std::string& path, const EngineOptions& options)
    : state_(std::make_unique<State>()) {
  page_count_ = state_->open(options, [&path](fz_context* ctx) { return pdf_open_document(ctx, path.c_str()); });
  check_not_repaired();
}

// MuPDF reads from the given bytes without copying them, also when it loads objects later, so they
// must outlive the document.
MupdfDocument::MupdfDocument(std::string_view bytes, const EngineOptions& options) : state_(std::make_unique<State>()) {
  page_count_ = state_->open(options, [bytes](fz_context* ctx) {
    fz_stream* stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    pdf_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx) { doc = pdf_open_document_with_stream(ctx, stream); }
    // Drops this function's own reference. An opened document holds another, which keeps the
    // stream alive.
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return doc;
  });
  check_not_repaired();
}

// Defined here because the unique_ptr needs the complete State to destroy it.
MupdfDocument::~MupdfDocument() = default;

// Runs after opening, since MuPDF repairs a broken file silently at that point. When it throws
// from a constructor, state_ is already built and releases everything.
void MupdfDocument::check_not_repaired() const {
  if (state_->strict && pdf_was_repaired(state_->ctx, state_->doc))
    throw EngineError("damaged PDF structure (cross-reference data had to be repaired)");
}

// Collects the page in device space inside MuPDF's scope, then converts it to PageContent outside,
// where C++ objects can be built freely. More glyphs than the budget allows gives LimitExceeded
// instead of a partial page.
PageContent MupdfDocument::read_page(int index) {
  fz_context* ctx = state_->ctx;
  fz_stext_page* text = nullptr;
  fz_rect media{};
  fz_matrix ctm = fz_identity;
  std::vector<fz_rect> rules;
  std::vector<fz_rect> marks;
  GlyphBudget budget{.limit = state_->max_page_glyphs};
  try {
    state_->with_page(index, "read", [&](fz_page* page) {
      pdf_page* pdf = reinterpret_cast<pdf_page*>(page);
      fz_rect crop;
      pdf_page_transform(ctx, pdf, &crop, &ctm);
      // The media box may stand on a parent node of the page tree, hence the inheritable lookup.
      // When it is missing or empty, the crop box takes its place.
      media = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, pdf->obj, PDF_NAME(MediaBox)));
      if (fz_is_empty_rect(media)) media = crop;
      text = read_text_and_rules(ctx, page, &rules, &marks, &budget);
    });
  } catch (const EngineError&) {
    // An error that comes with a spent budget is swallowed here, so that the check below reports
    // it as LimitExceeded. The text is null then and is not touched before that throw.
    if (!budget.exceeded()) throw;
  }

  std::unique_ptr<fz_stext_page, std::function<void(fz_stext_page*)>> owned(
      text, [ctx](fz_stext_page* p) { fz_drop_stext_page(ctx, p); });
  // The interpreter may end a page at an error without passing it on: the budget tells.
  if (budget.exceeded())
    throw LimitExceeded("page " + std::to_string(index + 1) + " shows more than " + std::to_string(budget.limit) +
                        " glyphs");
  // MuPDF reports positions on the displayed page (crop box, rotation applied); map them back
  // to the unrotated media box, origin at its top-left corner, y downwards.
  const fz_matrix to_user = fz_invert_matrix(ctm);
  PageContent content;
  content.width = media.x1 - media.x0;
  content.height = media.y1 - media.y0;
  // Flipping y swaps the edges: in a media box from 0 to 792, a rectangle from 700 to 720 in PDF
  // space gets y0 = 792 - 720 = 72 and y1 = 792 - 700 = 92.
  auto to_box = [&](const fz_rect& r) {
    fz_rect u = fz_transform_rect(r, to_user);
    return Box{u.x0 - media.x0, media.y1 - u.y1, u.x1 - media.x0, media.y1 - u.y0};
  };
  for (const fz_rect& r : rules) {
    Box box = to_box(r);
    content.rules.push_back(Rule{box});
  }
  for (const fz_rect& r : marks) content.marks.push_back(to_box(r));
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
        // The index offered is the size of the list before the face is added, so a new font's
        // index is the place its face takes. A known font keeps its first index.
        auto [it, added] = font_index.try_emplace(ch->font, static_cast<int>(content.fonts.size()));
        if (added) content.fonts.push_back(font_face(ctx, ch->font));
        Box box = to_box(fz_rect_from_quad(ch->quad));
        fz_point origin = fz_transform_point(ch->origin, to_user);
        out_line.glyphs.push_back(
            Glyph{static_cast<char32_t>(ch->c), box.x0, box.x1, media.y1 - origin.y, ch->size, it->second});
      }
      if (!out_line.glyphs.empty()) out_block.lines.push_back(std::move(out_line));
    }
    if (!out_block.lines.empty()) content.blocks.push_back(std::move(out_block));
  }
  // Needs the glyphs of the whole page, so it comes last. It can add the monospaced flag to a face
  // but does not clear one set from the name.
  mark_fixed_pitch_faces(content);
  return content;
}

GreyRaster MupdfDocument::render_grey(int index, double pixels_per_point, std::size_t max_pixels) {
  fz_context* ctx = state_->ctx;
  fz_pixmap* pixmap = nullptr;
  double scale = pixels_per_point;
  state_->with_page(index, "render", [&](fz_page* page) {
    const fz_rect bounds = fz_bound_page(ctx, page);
    const double area = static_cast<double>(bounds.x1 - bounds.x0) * static_cast<double>(bounds.y1 - bounds.y0);
    // Lowers the resolution of large pages: 600 by 800 points at scale 4 would give 7,680,000
    // pixels, so with a maximum of 1,920,000 the scale becomes sqrt(1,920,000 / 480,000) = 2.
    if (area * scale * scale > static_cast<double>(max_pixels))
      scale = std::sqrt(static_cast<double>(max_pixels) / area);
    const float s = static_cast<float>(scale);
    pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(s, s), fz_device_gray(ctx), 0);
  });

  std::unique_ptr<fz_pixmap, std::function<void(fz_pixmap*)>> owned(pixmap,
                                                                    [ctx](fz_pixmap* p) { fz_drop_pixmap(ctx, p); });
  GreyRaster raster;
  raster.width = fz_pixmap_width(ctx, pixmap);
  raster.height = fz_pixmap_height(ctx, pixmap);
  // The scale really used, which may be below the one asked for. Callers need it to turn pixels
  // back into points.
  raster.pixels_per_point = scale;
  const unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
  const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pixmap);
  raster.samples.reserve(static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height));
  // Copied row by row because the stride may exceed the width. Grey without alpha takes one byte
  // per pixel, so the result is packed with width bytes to a row.
  for (int row = 0; row < raster.height; ++row) {
    const unsigned char* line = samples + row * stride;
    raster.samples.insert(raster.samples.end(), line, line + raster.width);
  }
  return raster;
}

}  // namespace rag::pdf_inspector
