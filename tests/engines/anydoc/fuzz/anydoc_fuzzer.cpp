// libFuzzer entry point of the document converter (built and run by tests/anydoc/fuzz/run).
#include <cstddef>
#include <cstdint>

#include "engines/anydoc/fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rag::anydoc::convert_fuzz_input(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
