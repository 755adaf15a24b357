/*
 * Reads NAME=value lines one at a time and adds the missing names to the process environment,
 * skipping blank lines, # lines and lines without "=".
 */
#include "config/dotenv.hpp"

#include "base/utf8.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace rag {
namespace {

std::string strip_char(const std::string& s, char c) {
  const auto b = s.find_first_not_of(c);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

}  // namespace

int load_dotenv(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  int set = 0;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = utf8::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" splits, so A=b=c gives A the value b=c.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = utf8::trim(line.substr(0, eq));
    // Double quotes go first, then single ones: "'x'" becomes x, but '"x"' keeps its double
    // quotes.
    const std::string value = strip_char(strip_char(utf8::trim(line.substr(eq + 1)), '"'), '\'');
    if (name.empty() || std::getenv(name.c_str()) != nullptr) continue;
    if (setenv(name.c_str(), value.c_str(), 0) == 0) ++set;
  }
  return set;
}

}  // namespace rag
