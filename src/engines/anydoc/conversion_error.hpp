// The failure of a document conversion, classified by kind so callers can explain it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace rag::anydoc {

//! Why a document could not be converted.
enum class FailureKind {
  encrypted,      //!< encrypted or password-protected
  unsupported,    //!< not a format the converter reads, or a scan without text
  damaged,        //!< the bytes are corrupt or truncated
  missing_part,   //!< a required part of the package is absent
  safety_limits,  //!< the document exceeds the converter's safety limits
  needs_ocr,      //!< the content exists only as images
  other,          //!< anything else
};

//! Stable lower-case name of a kind ("encrypted", "missing_part", ...).
std::string_view failure_kind_name(FailureKind kind);

//! A conversion failure of one kind with a human-readable message.
class ConversionError : public std::runtime_error {
 public:
  ConversionError(FailureKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

}  // namespace rag::anydoc
