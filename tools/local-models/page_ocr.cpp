/*
 * Loads the first page of a PDF held in memory and returns its text layer, or recognises a
 * rendering of the page when that layer shows nothing and Tesseract is built in. page_markdown()
 * owns the MuPDF context and picks the way; read_page() makes the MuPDF calls on the document and
 * turns their errors into PageReadError. Each call creates its own context, so no MuPDF state
 * passes from one page to the next.
 */
#include "page_ocr.hpp"

extern "C" {
#include <mupdf/fitz.h>
}

#ifdef LOCAL_MODELS_HAS_TESSERACT
#include <tesseract/baseapi.h>
#endif

#include <memory>

namespace rag::local_models {

namespace {

constexpr float kRenderDpi = 300.0f;

struct ContextDeleter {
  void operator()(fz_context* context) const { fz_drop_context(context); }
};

//! The page as an 8-bit grey image.
struct GreyImage {
  std::string pixels;
  int width = 0;
  int height = 0;
  // Bytes from one row to the next, taken from the pixmap rather than assumed equal to the width.
  int stride = 0;
};

#ifdef LOCAL_MODELS_HAS_TESSERACT
std::string recognise(const GreyImage& image) {
  tesseract::TessBaseAPI api;
  // Language data that fails to load gives an empty text, not an exception.
  if (api.Init(nullptr, "chi_sim+eng") != 0) return {};
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(reinterpret_cast<const unsigned char*>(image.pixels.data()), image.width, image.height, 1, image.stride);
  // The raw pixels carry no resolution, so Tesseract is told the one used for rendering.
  api.SetSourceResolution(static_cast<int>(kRenderDpi));
  // Tesseract hands over an array made with new[], hence the array form of unique_ptr.
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  api.End();
  return text ? std::string(text.get()) : std::string();
}
#endif

//! Text of the page's structured-text blocks (lines joined by "\n", blocks by "\n\n"), and,
//! when the page has no text, its rendering for recognition.
void read_page(fz_context* ctx, std::string_view pdf_bytes, std::string& text, GreyImage& image, bool render) {
  fz_buffer* buffer = nullptr;
  fz_stream* stream = nullptr;
  fz_document* document = nullptr;
  fz_page* page = nullptr;
  fz_stext_page* stext = nullptr;
  fz_buffer* out = nullptr;
  fz_pixmap* pixmap = nullptr;
  // fz_try is built on setjmp; fz_var keeps the values assigned inside the block intact after a
  // jump, so that the cleanup drops the right pointers.
  fz_var(buffer);
  fz_var(stream);
  fz_var(document);
  fz_var(page);
  fz_var(stext);
  fz_var(out);
  fz_var(pixmap);
  const char* failure = nullptr;
  // A MuPDF error leaves this block by longjmp, which runs no C++ destructors. Keep strings and
  // other owning objects out of it, and do not return from it.
  fz_try(ctx) {
    buffer =
        fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(pdf_bytes.data()), pdf_bytes.size());
    stream = fz_open_buffer(ctx, buffer);
    document = fz_open_document_with_stream(ctx, "application/pdf", stream);
    page = fz_load_page(ctx, document, 0);
    stext = fz_new_stext_page_from_page(ctx, page, nullptr);
    out = fz_new_buffer(ctx, 4096);
    for (fz_stext_block* block = stext->first_block; block; block = block->next) {
      if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
      // Each line already ends in a newline, so one more makes the blank line between blocks:
      // "a\nb\n" and "c\n" become "a\nb\n\nc\n".
      if (out->len > 0) fz_append_byte(ctx, out, '\n');
      for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
        for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) fz_append_rune(ctx, out, ch->c);
        fz_append_byte(ctx, out, '\n');
      }
    }
    bool has_text = false;
    // Bytes up to the space count as blank; the bytes of a non-ASCII character are all above it.
    for (size_t i = 0; i < out->len; ++i) has_text = has_text || (out->data[i] > ' ');
    if (!has_text && render) {
      // PDF units are 1/72 inch: at a zoom of about 4.17, a page 595 units wide becomes some 2479
      // pixels.
      const float zoom = kRenderDpi / 72.0f;
      pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom), fz_device_gray(ctx), 0);
    }
  }
  // Runs on success and on failure. Dropping a null pointer does nothing, so it does not matter
  // which step failed; out and pixmap stay alive because they are read below.
  fz_always(ctx) {
    fz_drop_stext_page(ctx, stext);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, document);
    fz_drop_stream(ctx, stream);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  if (failure) {
    // Copied first, since the message belongs to the context. The throw waits until the MuPDF
    // blocks are left.
    std::string message = failure;
    fz_drop_buffer(ctx, out);
    fz_drop_pixmap(ctx, pixmap);
    throw PageReadError(message);
  }
  text.assign(reinterpret_cast<const char*>(out->data), out->len);
  fz_drop_buffer(ctx, out);
  if (pixmap) {
    image.width = fz_pixmap_width(ctx, pixmap);
    image.height = fz_pixmap_height(ctx, pixmap);
    image.stride = fz_pixmap_stride(ctx, pixmap);
    image.pixels.assign(reinterpret_cast<const char*>(fz_pixmap_samples(ctx, pixmap)),
                        static_cast<std::size_t>(image.stride) * image.height);
    fz_drop_pixmap(ctx, pixmap);
  }
}

}  // namespace

bool ocr_engine_available() {
#ifdef LOCAL_MODELS_HAS_TESSERACT
  // Loading the language data takes a while: checked once.
  static const bool ready = [] {
    tesseract::TessBaseAPI api;
    const bool loaded = api.Init(nullptr, "chi_sim+eng") == 0;
    api.End();
    return loaded;
  }();
  return ready;
#else
  return false;
#endif
}

std::string page_markdown(std::string_view pdf_bytes) {
  std::unique_ptr<fz_context, ContextDeleter> context(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
  if (!context) throw PageReadError("cannot create the PDF context");
  fz_register_document_handlers(context.get());
  std::string text;
  GreyImage image;
#ifdef LOCAL_MODELS_HAS_TESSERACT
  read_page(context.get(), pdf_bytes, text, image, true);
  // Pixels are filled in only for a page without visible text, so they are the signal to
  // recognise.
  if (!image.pixels.empty()) return recognise(image);
#else
  read_page(context.get(), pdf_bytes, text, image, false);
#endif
  return text;
}

}  // namespace rag::local_models
