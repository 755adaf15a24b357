// The office suite cannot write binary workbooks, so this test builds one from its records.
#include "engines/anydoc/anydoc.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/zip_files.hpp"

namespace rag::anydoc {
namespace {

// Writes the value as four bytes, lowest first, whatever the byte order of the host.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes seven bits per byte, lowest group first, with the high bit set while more bytes follow.
// For example, 131 becomes 83 01 and 626 becomes F2 04. The loop tests at its end so that zero
// still writes one byte, which the empty bodies in these tests need for their size.
void put_varint(std::string& out, std::uint32_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    out += static_cast<char>(value ? byte | 0x80 : byte);
  } while (value);
}

// XLWideString of an ASCII or BMP UTF-16 text given as code units.
void put_wide(std::string& out, std::u16string_view text) {
  // The count is in UTF-16 units, not bytes: a two-character name writes 2 and then four bytes of
  // text.
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  for (char16_t unit : text) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
}

// Frames a body as type, body size, body, with both numbers as varints. The size comes from the
// body, so a record that lies about its length has to be made by cutting the result.
std::string record(std::uint32_t type, const std::string& body) {
  std::string out;
  put_varint(out, type);
  put_varint(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// Builds the body of a cell record: column, style, then the value, whose layout depends on the
// record type the caller wraps it in. The row is not stored here; a cell belongs to the last row
// record written before it.
std::string cell(std::uint32_t column, const std::string& value, std::uint32_t style = 0) {
  std::string body;
  put_u32(body, column);
  put_u32(body, style);
  return body + value;
}

std::string u32_bytes(std::uint32_t value) {
  std::string out;
  put_u32(out, value);
  return out;
}

// A binary workbook package around the workbook part and further parts.
std::string binary_workbook(const std::string& workbook, std::vector<std::pair<std::string, std::string>> parts) {
  // The parts are taken by value, so the fixed ones can be appended to the caller's list without
  // changing it.
  parts.emplace_back("[Content_Types].xml",
                     "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                     "<Override PartName=\"/xl/workbook.bin\" "
                     "ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/></Types>");
  parts.emplace_back("_rels/.rels",
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>");
  parts.emplace_back("xl/workbook.bin", workbook);
  return test::zip_bytes(parts);
}

TEST(BinaryWorkbook, SheetsSharedStringsAndNumberKinds) {
  // The sheet entry ends with a relationship id and a name: rId1 leads through workbook.bin.rels
  // to the sheet part, and the name becomes the heading.
  std::string bundle = u32_bytes(0) + u32_bytes(1);
  put_wide(bundle, u"rId1");
  put_wide(bundle, u"\u6570\u636E");  // 数据
  std::string workbook = record(131, "") + record(156, bundle) + record(132, "");

  std::string strings;
  for (std::u16string_view text : {std::u16string_view(u"\u540D\u79F0"), std::u16string_view(u"\u82F9\u679C")}) {
    // Each shared string starts with a flag byte before its text; zero means that no formatting
    // runs or phonetic data follow.
    std::string item(1, '\0');
    put_wide(item, text);
    strings += record(19, item);
  }
  double real = 2.5;
  std::string real_bytes(8, '\0');
  std::memcpy(real_bytes.data(), &real, 8);
  std::string value_text;
  put_wide(value_text, u"\u503C");  // 值
  // Record 0 opens a row by its index, and the cell records after it cover the value kinds: 7 is
  // an index into the shared strings, 6 inline text, 5 a double, 4 a boolean and 2 a packed
  // number. In a packed number the two low bits are flags: bit 1 marks an integer and bit 0 a
  // division by 100. So (7 << 2) | 2 reads as 7, and (1234 << 2) | 3 as 12.34.
  std::string sheet = record(0, u32_bytes(0) + std::string(8, '\0')) + record(7, cell(0, u32_bytes(0))) +
                      record(6, cell(1, value_text)) + record(0, u32_bytes(1) + std::string(8, '\0')) +
                      record(7, cell(0, u32_bytes(1))) + record(5, cell(1, real_bytes)) +
                      record(0, u32_bytes(2) + std::string(8, '\0')) + record(2, cell(0, u32_bytes((7 << 2) | 2))) +
                      record(4, cell(1, std::string(1, '\1'))) + record(2, cell(2, u32_bytes((1234 << 2) | 3)));

  std::string xlsb = binary_workbook(
      workbook,
      {{"xl/_rels/workbook.bin.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.bin\"/>"
        "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
        "Target=\"sharedStrings.bin\"/></Relationships>"},
       {"xl/sharedStrings.bin", strings},
       {"xl/worksheets/sheet1.bin", sheet}});

  // Only the last row has a third cell, so the rows above it must be padded to three columns.
  EXPECT_EQ(convert_document(xlsb),
            "## 数据\n\n| 名称 | 值 |  |\n| --- | --- | --- |\n| 苹果 | 2.5 |  |\n| 7 | TRUE | 12.34 |\n");

  // A record that claims more bytes than its part holds is damage, not a crash.
  std::string broken = binary_workbook(record(156, bundle).substr(0, 10), {});
  // The whole record is 31 bytes: two for the type, one for the size and a body of 28. Cut to ten
  // bytes, it still claims 28 but has only 7.
  try {
    convert_document(broken);
    ADD_FAILURE() << "a cut record converted";
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), FailureKind::damaged);
  }
}

// Keeps the first two of the four little-endian bytes, which are the low half of the value.
std::string u16_bytes(std::uint16_t value) { return u32_bytes(value).substr(0, 2); }

// Copies the double as it lies in memory, which matches the file's byte order on a little-endian
// host.
std::string f64_bytes(double value) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &value, 8);
  return out;
}

TEST(BinaryWorkbook, NumbersUnderDateFormatsBecomeDates) {
  // Cell formats: general, a custom date code, a built-in date (14). The style formats before
  // them are not cell formats and must not shift the indexes.
  std::string custom_format = u16_bytes(164);
  put_wide(custom_format, u"yyyy/mm/dd");
  // Record 47 carries a number format id in its second field. Those between 626 and 627 are style
  // formats; those between 617 and 618 are cell formats, giving index 0 general, 1 the custom code
  // 164 and 2 the built-in 14. Were the style format counted as well, index 0 would become a date
  // and the first cell would no longer print 45000.
  const std::string styles = record(44, custom_format) + record(626, "") + record(47, u16_bytes(0) + u16_bytes(14)) +
                             record(627, "") + record(617, "") + record(47, u16_bytes(0) + u16_bytes(0)) +
                             record(47, u16_bytes(0) + u16_bytes(164)) + record(47, u16_bytes(0) + u16_bytes(14)) +
                             record(618, "");
  std::string bundle = u32_bytes(0) + u32_bytes(1);
  put_wide(bundle, u"rId1");
  put_wide(bundle, u"S");
  // The same day number goes under each style, as a double and as a packed integer. The last cell
  // sets bit 24 above style index 2; that bit is a flag outside the index and must be masked off
  // before the lookup. Its fraction .5 is half a day, hence 12:00:00.
  const std::string sheet = record(0, u32_bytes(0) + std::string(8, '\0')) + record(5, cell(0, f64_bytes(45000), 0)) +
                            record(5, cell(1, f64_bytes(45000), 1)) +
                            record(2, cell(2, u32_bytes((45000 << 2) | 2), 2)) +
                            record(5, cell(3, f64_bytes(45000.5), 2 | (1u << 24)));
  // Only the workbook part varies between the two calls, so a difference in the output can come
  // only from its records.
  const auto convert = [&](const std::string& workbook) {
    return convert_document(binary_workbook(
        workbook,
        {{"xl/_rels/workbook.bin.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "worksheet\" Target=\"worksheets/sheet1.bin\"/>"
          "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "styles\" Target=\"styles.bin\"/></Relationships>"},
         {"xl/styles.bin", styles},
         {"xl/worksheets/sheet1.bin", sheet}}));
  };
  // A custom code of yyyy/mm/dd still prints 2023-03-15: the format decides that the number is a
  // date, not how it is written. The second call adds record 153 with its lowest bit set, which
  // selects the 1904 system and moves each date on by 1462 days, to 2027-03-16.
  EXPECT_EQ(convert(record(131, "") + record(156, bundle) + record(132, "")),
            "## S\n\n| 45000 | 2023-03-15 | 2023-03-15 | 2023-03-15 12:00:00 |\n| --- | --- | --- | --- |\n");
  // The 1904 date system counts from a later day.
  EXPECT_EQ(convert(record(131, "") + record(153, u32_bytes(1) + std::string(8, '\0')) + record(156, bundle) +
                    record(132, "")),
            "## S\n\n| 45000 | 2027-03-16 | 2027-03-16 | 2027-03-16 12:00:00 |\n| --- | --- | --- | --- |\n");
}

}  // namespace
}  // namespace rag::anydoc
