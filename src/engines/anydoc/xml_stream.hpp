// Event-driven XML parsing for package parts read as they are inflated, so that a large part never
// becomes a tree in memory.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "engines/anydoc/safety_limits.hpp"

struct XML_ParserStruct;

namespace rag::anydoc {

//! The attributes of one start tag, looked up by local name.
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  //! The value of the attribute with this local name ("" when absent).
  std::string_view get(std::string_view local) const;

 private:
  const char** pairs_;  //!< name, value, name, value, ..., nullptr (the parser's own array)
};

//! What a streamed part reports. Names are local names; the root element has depth 1.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void start(std::string_view name, const XmlAttributes& attributes, std::uint32_t depth) = 0;
  virtual void end(std::string_view name, std::uint32_t depth) = 0;
  //! Character data of the innermost open element; one run of text may come in several pieces.
  virtual void text(std::string_view piece) = 0;
};

//! Parses one part fed in pieces. Too deep → safety-limits; malformed → damaged. Nothing outside the
//! part is ever loaded, and references to entities the part declares itself are dropped, not expanded.
class XmlStreamParser {
 public:
  XmlStreamParser(XmlEvents& events, ConversionBudget& budget, std::string_view part_name);
  ~XmlStreamParser();
  XmlStreamParser(const XmlStreamParser&) = delete;
  XmlStreamParser& operator=(const XmlStreamParser&) = delete;

  //! Parses the next piece of the part; an exception thrown by an event handler comes out here.
  void feed(std::string_view piece);
  //! Ends the part; throws damaged when it is incomplete.
  void finish();

 private:
  static void on_start(void* self, const char* name, const char** attributes);
  static void on_end(void* self, const char* name);
  static void on_text(void* self, const char* text, int length);
  static void on_other(void* self, const char* text, int length);
  void parse(std::string_view piece, bool last);
  // Runs an event handler, keeping what it throws to rethrow once the parser has stopped.
  template <typename Call>
  void guarded(Call call);

  XmlEvents& events_;
  ConversionBudget& budget_;
  std::string part_name_;
  XML_ParserStruct* parser_;
  std::uint32_t depth_ = 0;
  std::exception_ptr failure_;  //!< what a handler threw, set only while the parser is stopped
};

}  // namespace rag::anydoc
