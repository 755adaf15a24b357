// The Open Packaging layer of OOXML files: content types, relationships and the main document part.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "engines/anydoc/xml_stream.hpp"
#include "engines/anydoc/zip_package.hpp"

namespace rag::anydoc {

class OpcPackage {
 public:
  OpcPackage(ZipPackage& zip, ConversionBudget& budget) : zip_(zip), budget_(budget) {}

  //! The part that _rels/.rels names as the office document ("" when none is named).
  std::string main_part();
  //! The content type of a part (overrides first, then defaults by extension; "" when unknown).
  std::string content_type(std::string_view part);
  //! Relationship id → resolved target part of one part's relationships.
  std::map<std::string, std::string> relationships(std::string_view part);
  //! Target of the first relationship of part whose type ends with type_suffix ("" when none).
  std::string related_part(std::string_view part, std::string_view type_suffix);
  //! Parses a part into doc; false when the part is absent.
  bool load_xml(std::string_view part, pugi::xml_document& doc);
  //! Parses a part as it is inflated, reporting to events; false when the part is absent.
  bool stream_xml(std::string_view part, XmlEvents& events);
  //! Parses a part that must exist; throws missing_part otherwise.
  void require_xml(std::string_view part, pugi::xml_document& doc);

  ZipPackage& zip() { return zip_; }
  ConversionBudget& budget() { return budget_; }

 private:
  ZipPackage& zip_;
  ConversionBudget& budget_;
};

}  // namespace rag::anydoc
