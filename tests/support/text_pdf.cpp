/*
 * Builds the objects as strings first, then writes them out while noting their byte offsets, from
 * which the cross-reference table and trailer follow. An object's number is its index in the
 * vector plus one, so the references written into the strings hold only while the push order stays
 * as it is.
 */
#include "support/text_pdf.hpp"

#include <string>

namespace rag::test {

namespace {

std::string escape_pdf_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Unescaped, these could end or nest the PDF string, or start an escape.
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string make_text_pdf(const std::vector<std::string>& page_texts) {
  // Objects: 1 catalog, 2 pages, 3 font, then a page and its content stream per text.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its content stream 5 + 2i: two texts give pages 4 and 6, streams 5
  // and 7.
  for (std::size_t i = 0; i < page_texts.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_texts.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < page_texts.size(); ++i) {
    const std::string stream = "BT /F1 18 Tf 72 720 Td (" + escape_pdf_string(page_texts[i]) + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Table entries have a fixed width of 20 bytes, so the offset is padded to 10 digits: 9
    // becomes 0000000009.
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace rag::test
