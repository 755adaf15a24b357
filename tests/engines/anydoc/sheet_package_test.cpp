// Workbooks zipped from their parts: the sheet and shared-string parts read as they are inflated.
#include "engines/anydoc/anydoc.hpp"

#include <gtest/gtest.h>

#include "support/zip_files.hpp"

namespace rag::anydoc {
namespace {

const char* const kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves both as the namespace of the r:id attribute and as the stem of the relationship types,
// which append a suffix such as /worksheet.
const char* const kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Wraps the body in a worksheet root with the default namespace, so the elements in the body need
// no prefix. The result begins with an XML declaration, which matters to a caller that wants to
// put something before the root.
std::string worksheet(const std::string& body) {
  return std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + kMain + "\">" + body + "</worksheet>";
}

// A workbook of one sheet named "S" with these sheet and shared-string parts (none when empty).
std::string workbook(const std::string& sheet, const std::string& shared = "") {
  // Only the workbook part has its own content type. The sheet and the shared strings fall under
  // the generic xml default, so they must be found through relationships.
  std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>";
  std::string root_rels = std::string(
                              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                              "relationships\"><Relationship Id=\"rId1\" Type=\"") +
                          kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  std::string book = std::string("<workbook xmlns=\"") + kMain + "\" xmlns:r=\"" + kRel +
                     "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  // The relationship to sharedStrings.xml is written even when that part is left out below, so the
  // cases without shared strings also check that a dangling target does no harm.
  std::string book_rels = std::string(
                              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                              "relationships\"><Relationship Id=\"rId1\" Type=\"") +
                          kRel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
                          kRel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  test::ZipEntries entries{{"[Content_Types].xml", types},
                           {"_rels/.rels", root_rels},
                           {"xl/workbook.xml", book},
                           {"xl/_rels/workbook.xml.rels", book_rels},
                           {"xl/worksheets/sheet1.xml", sheet}};
  if (!shared.empty()) entries.emplace_back("xl/sharedStrings.xml", shared);
  return test::zip_bytes(entries);
}

// Adds the heading that comes from the sheet's fixed name, S.
std::string table(const std::string& rows) { return "## S\n\n" + rows; }

struct SheetCase {
  const char* what;
  // The complete XML of the part, not just its rows, so a case can choose its own root element and
  // prefix.
  std::string sheet;
  std::string shared;
  std::string expected;
};

class SheetParts : public ::testing::TestWithParam<SheetCase> {};

// Each case is zipped into a one-sheet workbook and converted with the default limits; the
// description is printed only on a mismatch.
TEST_P(SheetParts, ConvertToTheExpectedTable) {
  EXPECT_EQ(convert_document(workbook(GetParam().sheet, GetParam().shared)), GetParam().expected) << GetParam().what;
}

// Index 0 is plain text. Index 1 joins two runs, keeps the leading space of the second and leaves
// out the phonetic text. Index 2 has a predefined entity and a character reference, both of which
// must be decoded: &#x4E59; is 乙.
const std::string kShared =
    std::string("<sst xmlns=\"") + kMain +
    "\"><si><t>甲</t></si><si><r><rPr><b/></rPr><t>粗</t></r><r><t xml:space=\"preserve\"> 体</t></r>"
    "<rPh sb=\"0\" eb=\"1\"><t>ふりがな</t></rPh></si><si><t>a &amp; b &#x4E59;</t></si></sst>";

// Cell D1 of the first case asks for string 9 where only 0 to 2 exist; it counts as empty, and the
// table ends at the third column. In the second case 3.0E2 is normalised to 300, and F1 keeps the
// first of its two values. In the third, the cell after B3 lands in C3 and the row after row 3 is
// row 4, while the blank row 2 is left out of the table.
INSTANTIATE_TEST_SUITE_P(
    EveryCellKind, SheetParts,
    ::testing::Values(
        SheetCase{"shared strings: plain, rich runs without the phonetic run, entities",
                  worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
                            "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>9</v></c></row></sheetData>"),
                  kShared, table("| 甲 | 粗 体 | a & b 乙 |\n| --- | --- | --- |\n")},
        SheetCase{"inline strings, booleans, errors, formula strings and numbers",
                  worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><t>行</t></r><t>内</t></is></c>"
                            "<c r=\"B1\" t=\"b\"><v>1</v></c><c r=\"C1\" t=\"e\"><v>#DIV/0!</v></c>"
                            "<c r=\"D1\" t=\"str\"><f>A1</f><v>x</v></c><c r=\"E1\"><v>3.0E2</v></c>"
                            "<c r=\"F1\"><v>0.5</v><v>9</v></c></row></sheetData>"),
                  "", table("| 行内 | TRUE | #DIV/0! | x | 300 | 0.5 |\n| --- | --- | --- | --- | --- | --- |\n")},
        SheetCase{"rows and cells without references follow the previous ones",
                  worksheet("<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row r=\"3\"><c r=\"B3\"><v>4</v>"
                            "</c><c><v>5</v></c></row><row><c t=\"inlineStr\"/><c><v>6</v></c></row></sheetData>"),
                  "", table("| 1 | 2 |  |\n| --- | --- | --- |\n|  | 4 | 5 |\n|  | 6 |  |\n")},
        SheetCase{"cells outside the first sheetData and rows outside sheetData are not read",
                  worksheet("<row r=\"1\"><c r=\"A1\"><v>7</v></c></row><sheetData><row r=\"2\"><c r=\"A2\"><v>8</v>"
                            "</c></row></sheetData><sheetData><row r=\"3\"><c r=\"A3\"><v>9</v></c></row></sheetData>"),
                  "", table("| 8 |\n| --- |\n")},
        SheetCase{"prefixed element names and a document type without entities",
                  std::string("<!DOCTYPE x><x:worksheet xmlns:x=\"") + kMain +
                      "\"><x:sheetData><x:row x:r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c></x:row>"
                      "</x:sheetData></x:worksheet>",
                  kShared, table("| 甲 |\n| --- |\n")}));

TEST(SheetPartsTest, InternalEntitiesAreDroppedAndNothingOutsideIsRead) {
  // The document type has to stand between the XML declaration and the root. A declaration is
  // allowed only at the very start, so the one that worksheet() adds is cut off by its length.
  std::string sheet =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
      worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&b;&x;ok</t></is></c></row></sheetData>")
          .substr(std::string("<?xml version=\"1.0\"?>").size());
  // Both references vanish without leaving a trace in the cell, and the text after them stays.
  EXPECT_EQ(convert_document(workbook(sheet)), table("| ok |\n| --- |\n"));
}

struct RefusalCase {
  const char* what;
  std::string sheet;
  SafetyLimits limits;
  FailureKind kind;
};

// Lets a table entry change one default limit in place. The parameter is a plain function pointer,
// so the lambda passed in must not capture anything.
SafetyLimits with(void (*set)(SafetyLimits&)) {
  SafetyLimits limits;
  set(limits);
  return limits;
}

class SheetRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A conversion that succeeds is reported explicitly, since otherwise the test would pass without
// checking a kind.
TEST_P(SheetRefusals, FailWithTheirKind) {
  try {
    convert_document(workbook(GetParam().sheet), std::nullopt, GetParam().limits);
    ADD_FAILURE() << GetParam().what << ": converted";
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), GetParam().kind) << GetParam().what << ": " << e.what();
  }
}

// Writes two cells per row, without references, so 200 rows give 400 cells, above the limit of 300
// used below. A row takes at least 47 bytes, so the same sheet is over 9000 bytes and also passes
// the 4000-byte limit.
std::string rows_of_cells(int rows) {
  std::string body = "<sheetData>";
  for (int r = 1; r <= rows; ++r) body += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c><c><v>2</v></c></row>";
  return worksheet(body + "</sheetData>");
}

// Opens and closes the same number of elements, so the XML is well formed and depth is the one
// thing to object to. The name g means nothing in a sheet, which shows that nesting is counted in
// skipped content too.
std::string nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "<g>";
  for (int i = 0; i < depth; ++i) out += "</g>";
  return out;
}

// In the malformed case the v element is closed by </c>. In the truncated case, 120 characters end
// just after the first row's start tag, leaving three elements open. Both must be reported as
// damage and not as an exceeded limit.
INSTANTIATE_TEST_SUITE_P(
    EveryLimit, SheetRefusals,
    ::testing::Values(RefusalCase{"nesting", worksheet(nested(300)), SafetyLimits{}, FailureKind::safety_limits},
                      RefusalCase{"part size", rows_of_cells(200),
                                  with([](SafetyLimits& l) { l.max_xml_bytes = 4000; }), FailureKind::safety_limits},
                      RefusalCase{"cells", rows_of_cells(200), with([](SafetyLimits& l) { l.max_cells = 300; }),
                                  FailureKind::safety_limits},
                      RefusalCase{"malformed", worksheet("<sheetData><row><c><v>1</c></row></sheetData>"),
                                  SafetyLimits{}, FailureKind::damaged},
                      RefusalCase{"truncated", rows_of_cells(3).substr(0, 120), SafetyLimits{}, FailureKind::damaged}));

}  // namespace
}  // namespace rag::anydoc
