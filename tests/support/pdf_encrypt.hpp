// Writes a password-protected copy of a PDF (AES-256), for tests of encrypted input.
#pragma once

#include <string>

namespace rag::test {

//! Encrypts the PDF at plain into locked with the given user and owner passwords.
void write_encrypted_pdf(const std::string& plain, const std::string& locked, const std::string& user_password,
                         const std::string& owner_password);

}  // namespace rag::test
