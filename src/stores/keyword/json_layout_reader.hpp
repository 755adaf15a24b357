// Reads JSON written in one exact layout (the separators ", " and ": ", no other whitespace, only
// strings where strings are expected) much faster than a general parser: strings are found by
// scanning for their closing quote many bytes at a time and decoded only when they hold escapes.
// Anything else in the text makes a call return false, and the caller reads the text with a
// general parser instead; what the reader accepts, a general parser reads the same way, except
// that the reader does not check that the bytes of a string are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rag {

class JsonLayoutReader {
 public:
  explicit JsonLayoutReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  //! Takes `literal` when the text goes on with it.
  bool take(std::string_view literal);
  //! Takes the next string; `out` holds its decoded text until the next call.
  bool string(std::string_view& out);
  //! Takes `[` then strings separated by ", " up to `]`, calling each(text) for each string.
  template <typename Each>
  bool string_list(Each&& each) {
    if (!take("[")) return false;
    if (take("]")) return true;
    std::string_view text;
    do {
      if (!string(text)) return false;
      each(text);
    } while (take(", "));
    return take("]");
  }
  //! Whether only whitespace is left.
  bool at_end() const;
  //! The first byte not read yet.
  const char* position() const { return at_; }

 private:
  //! Decodes the escapes of the string from at_ (past its opening quote) into decoded_.
  bool decode(std::string_view& out);

  const char* at_;
  const char* end_;
  std::string decoded_;
};

}  // namespace rag
