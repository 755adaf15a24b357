/*
 * Reads an existing PDF with qpdf and writes an encrypted copy to a second path.
 */
#include "support/pdf_encrypt.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace rag::test {

void write_encrypted_pdf(const std::string& plain, const std::string& locked, const std::string& user_password,
                         const std::string& owner_password) {
  QPDF pdf;
  pdf.processFile(plain.c_str());
  QPDFWriter writer(pdf, locked.c_str());
  // Grants every permission, full printing included; the last flag encrypts the metadata as well.
  writer.setR6EncryptionParameters(user_password.c_str(), owner_password.c_str(), true, true, true, true, true, true,
                                   qpdf_r3p_full, true);
  writer.write();
}

}  // namespace rag::test
