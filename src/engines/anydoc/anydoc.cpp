/*
 * Turns a document's bytes into Markdown by recognising its format and calling the matching
 * reader. convert_document sets up one budget from the limits and passes it down through convert,
 * which goes by the leading bytes except for CSV. Zip archives go on to read_package, which tells
 * the package families apart by their entries, and then to reject_scans. Failures of standard
 * exception types leave as ConversionError with a FailureKind.
 */
#include "engines/anydoc/anydoc.hpp"

#include <new>

#include "engines/anydoc/format_readers.hpp"

namespace rag::anydoc {
namespace {

// substr stops at the end of the input, so bytes shorter than the prefix compare unequal and need
// no length check.
bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_csv_name(std::string_view format) {
  // Setting bit 0x20 lowers an ASCII capital: 'C' (0x43) becomes 'c' (0x63), so "CSV" and "Csv"
  // match too.
  return format.size() == 3 && (format[0] | 0x20) == 'c' && (format[1] | 0x20) == 's' && (format[2] | 0x20) == 'v';
}

[[noreturn]] void unsupported(const std::string& what) { throw ConversionError(FailureKind::unsupported, what); }

// OOXML: the main part's content type says which application wrote it.
std::string read_ooxml(ZipPackage& zip, ConversionBudget& budget) {
  OpcPackage package(zip, budget);
  std::string main = package.main_part();
  if (main.empty() || !zip.has(main)) {
    throw ConversionError(FailureKind::missing_part, "the package lacks its main document part");
  }
  std::string type = package.content_type(main);
  if (contains(type, "wordprocessingml") || contains(type, "ms-word")) return read_word_package(package, main);
  // Must come before the next test: a binary workbook's content type also contains "ms-excel" and
  // would otherwise go to the reader for XML sheets.
  if (contains(type, "sheet.binary")) return read_binary_sheet_package(package, main);
  if (contains(type, "spreadsheetml") || contains(type, "ms-excel")) return read_sheet_package(package, main);
  if (contains(type, "presentationml") || contains(type, "ms-powerpoint")) return read_slide_package(package, main);
  unsupported("unsupported package content: " + type);
}

// A package whose only content is pictures is a scan: it has no text to give.
std::string reject_scans(std::string markdown, const ZipPackage& zip) {
  if (!markdown.empty()) return markdown;
  for (const auto& name : zip.names()) {
    // The picture folder may sit below another one, as in word/media/image1.png, hence contains
    // for "media/" but a prefix test for the other two.
    if (contains(name, "media/") || starts_with(name, "Pictures/") || starts_with(name, "images/")) {
      unsupported("the document holds pictures but no text (a scan)");
    }
  }
  return markdown;
}

std::string read_package(ZipPackage& zip, ConversionBudget& budget) {
  if (zip.has("[Content_Types].xml")) return read_ooxml(zip, budget);
  if (zip.has("mimetype")) {
    std::string mimetype = zip.read("mimetype").value_or("");
    if (starts_with(mimetype, "application/epub+zip")) return read_epub(zip, budget);
    if (starts_with(mimetype, "application/vnd.oasis.opendocument.")) return read_opendocument(zip, mimetype, budget);
  }
  // Reached also when a mimetype entry exists but names neither family; the entries typical of
  // each format then decide.
  if (zip.has("META-INF/container.xml")) return read_epub(zip, budget);
  if (zip.has("content.xml") && zip.has("META-INF/manifest.xml")) return read_opendocument(zip, "", budget);
  unsupported("a zip archive that is not an office document");
}

std::string read_zip(std::string_view bytes, ConversionBudget& budget) {
  ZipPackage zip(bytes, budget);
  return reject_scans(read_package(zip, budget), zip);
}

std::string convert(std::string_view bytes, std::optional<std::string_view> format, ConversionBudget& budget) {
  // CSV has no signature, so the caller's format name alone selects it, before the bytes are
  // looked at. Any other format name has no effect here.
  if (format && is_csv_name(*format)) return read_csv(bytes, budget);
  // The second signature is that of an archive without entries, which starts directly with its end
  // record.
  if (starts_with(bytes, "PK\x03\x04") || starts_with(bytes, "PK\x05\x06")) return read_zip(bytes, budget);
  if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return read_compound_document(bytes, budget);
  if (starts_with(bytes, "{\\rtf")) return read_rtf(bytes, budget);
  if (starts_with(bytes, "%PDF-")) unsupported("a PDF document is not an office document");
  // Empty input matches none of the prefixes above, so it gets here and is reported as damaged,
  // not as unrecognised.
  if (bytes.empty()) throw ConversionError(FailureKind::damaged, "the document is empty");
  unsupported("unrecognised document format");
}

}  // namespace

std::string convert_document(std::string_view bytes, std::optional<std::string_view> format,
                             const SafetyLimits& limits) {
  ConversionBudget budget(limits);
  try {
    return convert(bytes, format, budget);
  } catch (const ConversionError&) {
    // Rethrown unchanged so that the kind chosen by a reader is kept.
    throw;
  } catch (const std::bad_alloc&) {
    throw ConversionError(FailureKind::safety_limits, "the document needs more memory than is available");
  } catch (const std::exception& e) {
    throw ConversionError(FailureKind::other, e.what());
  }
}

}  // namespace rag::anydoc
