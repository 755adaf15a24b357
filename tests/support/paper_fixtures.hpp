// Generated papers for parser tests and benchmarks: page layouts that exercise reading order,
// running headers, page numbers, headings, captions and tables.
#pragma once

#include "support/pdf_writer.hpp"

#include <vector>

namespace rag::test {

//! An English two-column paper: a title spanning both columns on page 1, section headings,
//! a running header "Journal of Things, Vol. 12" and a page number on every page.
std::vector<PdfPage> english_two_column_paper(int pages);

//! A four-page Chinese paper: title, headings, body text, the captions "图 1 实验结果" and
//! "表２ 数据集统计" and a three-column table on page 1, body text on pages 2 to 4.
std::vector<PdfPage> chinese_paper();

//! A two-page Chinese paper on rice irrigation, sharing no topic words with chinese_paper():
//! the title "水稻节水灌溉的田间观测", headings and body text on soil moisture and water use.
std::vector<PdfPage> chinese_irrigation_paper();

//! One page that is a single full-page image and has no text.
std::vector<PdfPage> scanned_page();

}  // namespace rag::test
