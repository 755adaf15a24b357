// Names the fuzz input a test is trying when the process dies on it (a fatal signal, an abort, a
// sanitizer's error report): its iteration and its bytes in hexadecimal go to stderr, so that the
// failing input can be replayed on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace rag::test {

class InputInFlight {
 public:
  //! Installs the report for the object's lifetime; one object at a time.
  InputInFlight();
  ~InputInFlight();
  InputInFlight(const InputInFlight&) = delete;
  InputInFlight& operator=(const InputInFlight&) = delete;

  //! The input about to be tried; its bytes must stay alive until the next call or the end.
  void set(std::size_t iteration, std::string_view bytes);
};

}  // namespace rag::test
