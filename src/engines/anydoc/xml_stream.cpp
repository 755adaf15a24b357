/*
 * Drives an expat parser over pieces of one part and passes what it finds to an XmlEvents. Feed
 * and finish both go through parse, and expat calls back into the static handlers, which recover
 * the object from the user data pointer. Each handler that reports an event runs it inside
 * guarded, which stores an exception in failure_ for parse to rethrow. Pieces go in document
 * order, with finish last.
 */
#include "engines/anydoc/xml_stream.hpp"

#include <expat.h>

#include <algorithm>
#include <limits>
#include <new>

#include "engines/anydoc/conversion_error.hpp"

namespace rag::anydoc {
namespace {

std::string_view without_prefix(std::string_view name) {
  // Cuts at the first colon, so "r:id" gives "id" and a bare "id" stays whole.
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::string_view XmlAttributes::get(std::string_view local) const {
  for (const char** p = pairs_; p && *p; p += 2) {
    // The first match in tag order wins, so "id" and "r:id" on one tag both answer to "id".
    if (without_prefix(p[0]) == local) return p[1];
  }
  return {};
}

XmlStreamParser::XmlStreamParser(XmlEvents& events, ConversionBudget& budget, std::string_view part_name)
    : events_(events), budget_(budget), part_name_(part_name), parser_(XML_ParserCreate(nullptr)) {
  if (!parser_) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XmlStreamParser::on_start, &XmlStreamParser::on_end);
  XML_SetCharacterDataHandler(parser_, &XmlStreamParser::on_text);
  // A default handler turns off the expansion of internally declared entities: their references
  // reach it instead, and it drops them, as it drops everything else no other handler takes.
  XML_SetDefaultHandler(parser_, &XmlStreamParser::on_other);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStreamParser::~XmlStreamParser() { XML_ParserFree(parser_); }

template <typename Call>
void XmlStreamParser::guarded(Call call) {
  // Expat may still deliver some callbacks after being stopped; they must not reach the events or
  // replace the first failure.
  if (failure_) return;
  try {
    call();
  } catch (...) {
    failure_ = std::current_exception();
    XML_StopParser(parser_, XML_FALSE);
  }
}

void XmlStreamParser::on_start(void* self, const char* name, const char** attributes) {
  auto& parser = *static_cast<XmlStreamParser*>(self);
  parser.guarded([&] {
    if (++parser.depth_ > parser.budget_.limits().max_xml_depth)
      throw ConversionError(FailureKind::safety_limits, "XML nested too deeply: " + parser.part_name_);
    parser.events_.start(without_prefix(name), XmlAttributes(attributes), parser.depth_);
  });
}

void XmlStreamParser::on_end(void* self, const char* name) {
  auto& parser = *static_cast<XmlStreamParser*>(self);
  // The decrement comes after the value is taken, so an element ends with the depth it started
  // with: 1 for the root, leaving 0.
  parser.guarded([&] { parser.events_.end(without_prefix(name), parser.depth_--); });
}

void XmlStreamParser::on_text(void* self, const char* text, int length) {
  auto& parser = *static_cast<XmlStreamParser*>(self);
  parser.guarded([&] { parser.events_.text(std::string_view(text, static_cast<std::size_t>(length))); });
}

void XmlStreamParser::on_other(void*, const char*, int) {}

void XmlStreamParser::parse(std::string_view piece, bool last) {
  budget_.check_time();
  while (true) {
    // XML_Parse takes an int length, so a larger piece goes in slices, and only the slice that
    // reaches its end may be final.
    int length = static_cast<int>(std::min<std::size_t>(piece.size(), std::numeric_limits<int>::max()));
    bool final = last && static_cast<std::size_t>(length) == piece.size();
    XML_Status status = XML_Parse(parser_, piece.data(), length, final ? XML_TRUE : XML_FALSE);
    // This comes before the status check, because a stopped parser also returns an error and would
    // be reported as damaged XML.
    if (failure_) std::rethrow_exception(failure_);
    if (status != XML_STATUS_OK) {
      if (XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
      throw ConversionError(FailureKind::damaged,
                            "malformed XML in " + part_name_ + ": " + XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    piece.remove_prefix(static_cast<std::size_t>(length));
    // Testing at the bottom lets the empty piece from finish reach XML_Parse once with the final
    // flag.
    if (piece.empty()) return;
  }
}

void XmlStreamParser::feed(std::string_view piece) { parse(piece, false); }

void XmlStreamParser::finish() { parse({}, true); }

}  // namespace rag::anydoc
