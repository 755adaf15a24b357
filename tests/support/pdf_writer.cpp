/*
 * Generates PDF files as plain strings of bytes, both ordinary documents and ones shaped to strain
 * a reader. Page descriptions become content streams, these and the dictionaries become a list of
 * object bodies, and one assembler numbers the bodies by position and adds the cross-reference
 * table and trailer. References inside the bodies are written as fixed numbers, so inserting or
 * reordering objects means renumbering them. The special documents build their own object lists
 * for the same assembler, while the two damaging functions work on finished bytes.
 */
#include "support/pdf_writer.hpp"

#include "base/utf8.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace rag::test {
namespace {

// Fixed notation with three decimals, because PDF numbers allow no exponent: 12 becomes "12.000".
std::string number(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

std::string latin_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    // Parentheses delimit a PDF string and the backslash is its escape character, so "f(x)" is
    // written as (f\(x\)).
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

std::string ucs2_hex(const std::string& text) {
  std::string out = "<";
  char buf[8];
  for (char32_t c : utf8::decode(text)) {
    // Each character must be exactly four hex digits, as in <4e00> for U+4E00. A fifth digit would
    // shift the pairing of the digits after it.
    if (c > 0xFFFF) throw std::invalid_argument("two-byte text outside the BMP");
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out + ">";
}

//! A letter-size page under the page tree of object 2, its content stream and its font given.
std::string letter_page(int contents, int font) {
  // Object 2 has to be the page tree in documents that use this, since the parent reference is
  // fixed.
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(contents) +
         " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>";
}

std::string content_of(const PdfPage& page) {
  std::string out;
  for (const PdfText& t : page.texts) {
    // Indexed by the value of PdfFont, so the order must match the enum as well as the font
    // resources that write_pdf gives its pages.
    const char* const names[] = {"/F1", "/F2", "/F3", "/F4"};
    const char* font = names[static_cast<int>(t.font)];
    bool two_byte = t.font == PdfFont::kCjk || t.font == PdfFont::kUnmapped;
    std::string shown = two_byte ? ucs2_hex(t.text) : latin_string(t.text);
    // Td moves relative to the current line start, and BT resets that to the origin. One BT/ET
    // pair per text therefore makes its position absolute. The page origin is added because
    // callers measure from the media box corner.
    out += "BT " + std::string(font) + " " + number(t.size) + " Tf " + number(page.origin_x + t.x) + " " +
           number(page.origin_y + t.y) + " Td " + shown + " Tj ET\n";
  }
  // An image fills the unit square, which cm scales to width x height and moves into place. q and
  // Q confine that matrix to one image; otherwise the next would be scaled by it too.
  for (const PdfImage& image : page.images)
    out += "q " + number(image.width) + " 0 0 " + number(image.height) + " " + number(page.origin_x + image.x) + " " +
           number(page.origin_y + image.y) + " cm /Im1 Do Q\n";
  return out + page.drawing;
}

std::string stream(const std::string& dictionary_entries, const std::string& data) {
  // /Length counts the data alone, without the newline before endstream.
  return "<< " + dictionary_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

// The zlib stream of data, as a /FlateDecode filter reads it.
std::string deflate(const std::string& data) {
  // compressBound gives the worst-case size. compress2 replaces it with the number of bytes really
  // written, to which the string is then cut.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

// RGB samples of the shared image: four distinct colours, or noise that no filter compresses.
std::string image_samples(int side) {
  // Four pixels of three bytes. The explicit length is needed because the data contains zero
  // bytes: as a C string it would end after the first byte.
  if (side <= 2) return std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
  std::string samples(3 * static_cast<std::size_t>(side) * static_cast<std::size_t>(side), '\0');
  // The fixed start value gives the same noise on every run. Samples take the top byte of the
  // state, as the low bits of such a generator repeat after short cycles.
  std::uint32_t state = 12345;
  for (char& sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<char>(state >> 24);
  }
  return samples;
}

}  // namespace

std::string write_pdf(const std::vector<PdfPage>& pages, int image_side) {
  // Objects 1-9 are shared; each page then takes two: its dictionary and its content stream.
  constexpr std::size_t kFirstPage = 10;
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 10 + 2i and its content stream the one after it, so three pages give the kids
  // 10, 12 and 14.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(kFirstPage + 2 * i) + " 0 R ";
  // From here on the order of the push_back calls fixes the object numbers: catalog 1, page tree
  // 2, fonts 3 to 6, image 7, and the unmapped font 8 and 9.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  objects.push_back(
      "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [6 0 R] >>");
  // Glyphs are 1000 units wide by default, and /W narrows CIDs 1 to 95 to 500.
  objects.push_back(
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (GB1) /Supplement 4 >> /DW 1000 /W [1 95 500] /FontDescriptor << /Type /FontDescriptor /FontName /STSong-Light "
      "/Flags 6 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> >>");
  // A side below 2 is raised to 2, matching the four pixels that image_samples returns for it.
  const std::string side = std::to_string(std::max(image_side, 2));
  objects.push_back(stream("/Type /XObject /Subtype /Image /Width " + side + " /Height " + side +
                               " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                           image_samples(image_side)));
  // Identity-encoded, without a ToUnicode map: readers cannot tell which characters it shows.
  objects.push_back(
      "<< /Type /Font /Subtype /Type0 /BaseFont /Unmapped /Encoding /Identity-H /DescendantFonts [9 0 R] >>");
  objects.push_back(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Unmapped /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /DW 500 /FontDescriptor << /Type /FontDescriptor /FontName /Unmapped /Flags 4 "
      "/FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& page = pages[i];
    // The dictionary must be pushed before its stream, because /Contents names the next object
    // number. The media box starts at the page origin, which need not be zero.
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [" + number(page.origin_x) + " " + number(page.origin_y) + " " +
        number(page.origin_x + page.width) + " " + number(page.origin_y + page.height) +
        "] /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R /F4 8 0 R >> /XObject << /Im1 7 0 R >> >> "
        "/Rotate " +
        std::to_string(page.rotate) + " /Contents " + std::to_string(kFirstPage + 1 + 2 * i) + " 0 R >>");
    objects.push_back(stream("", content_of(page)));
  }
  return assemble_pdf(objects);
}

std::string assemble_pdf(const std::vector<std::string>& objects) {
  // The comment line of bytes above 127 tells tools that the file is binary.
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number. The
    // header is 15 bytes long, which puts object 1 at offset 15.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  // Entry 0 is the head of the free list, hence one more entry than there are objects.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (std::size_t offset : offsets) {
    // Entries must be exactly 20 bytes, since readers find them by multiplying. The space before
    // the newline makes up the length.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string page_tree_cycle_pdf() {
  const std::string content = "BT /F1 12 Tf 72 700 Td (The first page reads) Tj ET";
  // The cycle runs from object 2 to its kid 5, whose only kid is 2 again. Object 3 is the page
  // that can be read before a reader enters the loop.
  return assemble_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                       letter_page(4, 6), stream("", content),
                       "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>",
                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

std::string many_pages_pdf(std::size_t pages) {
  std::string kids;
  // Four shared objects come first, so the pages start at object 5.
  for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
                                   stream("", "BT /F1 12 Tf 72 700 Td (One of many pages) Tj ET"),
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  // Appends equal page dictionaries, each still getting its own object number. They refer to the
  // one content stream in object 3 and the font in object 4.
  objects.insert(objects.end(), pages, letter_page(3, 4));
  return assemble_pdf(objects);
}

std::string text_operators_pdf(std::size_t operators, bool deflated) {
  std::string content = "BT /F1 1 Tf 10 10 Td ";
  // Each round adds 7 bytes, so 1000 operators make 7023 bytes of content before compression.
  for (std::size_t i = 0; i < operators; ++i) content += "(x) Tj ";
  content += "ET";
  return assemble_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       letter_page(4, 5),
                       deflated ? stream("/Filter /FlateDecode", deflate(content)) : stream("", content),
                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

std::string declared_image_pdf(int width, int height) {
  return assemble_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                       "/Resources << /XObject << /Im1 5 0 R >> >> >>",
                       stream("", "q 612 0 0 792 0 0 cm /Im1 Do Q"),
                       stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                  std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                              image_samples(2))});
}

std::string with_broken_xref(const std::string& pdf) {
  // Searches from the end, so the last startxref is the one replaced. The table and trailer before
  // it stay in the bytes, and a document without the keyword is refused.
  std::size_t at = pdf.rfind("startxref\n");
  if (at == std::string::npos) throw std::invalid_argument("no startxref");
  return pdf.substr(0, at) + "startxref\n999999\n%%EOF\n";
}

std::string with_trailing_garbage(std::string pdf) {
  // Adds 6090 bytes, which moves the end-of-file marker well out of the last 1024 bytes, where
  // readers commonly look for it.
  for (int i = 0; i < 200; ++i) pdf += "garbage line " + std::to_string(i) + " after the end\n";
  return pdf;
}

}  // namespace rag::test
