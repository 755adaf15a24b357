// Legacy binary documents by the streams their compound file holds.
#include "engines/anydoc/compound_file.hpp"
#include "engines/anydoc/format_readers.hpp"
#include "engines/anydoc/legacy_slides.hpp"
#include "engines/anydoc/legacy_word.hpp"
#include "engines/anydoc/legacy_workbook.hpp"

namespace rag::anydoc {

std::string read_compound_document(std::string_view bytes, ConversionBudget& budget) {
  CompoundFile file(bytes);
  // Password-protected OOXML packages are stored as an encrypted stream inside a compound file.
  if (file.has("EncryptionInfo") || file.has("EncryptedPackage") || file.has("EncryptedSummary")) {
    throw ConversionError(FailureKind::encrypted, "the document is encrypted");
  }
  if (file.has("WordDocument")) return read_legacy_word(file, budget);
  for (const char* name : {"Workbook", "Book"}) {
    if (auto stream = file.stream(name)) return read_legacy_workbook(*stream, budget);
  }
  if (auto stream = file.stream("PowerPoint Document")) return read_legacy_slides(*stream, budget);
  throw ConversionError(FailureKind::unsupported, "a compound file that is not a Word, Excel or PowerPoint document");
}

}  // namespace rag::anydoc
