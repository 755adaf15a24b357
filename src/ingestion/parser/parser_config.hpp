// Tuning of the parse stage: whether the local parser runs, the thresholds by which a local
// parse is judged too poor and the document routed to OCR, and the page limit of any parse.
#pragma once

namespace rag {

struct ParserConfig {
  bool local_enabled = true;
  double script_garbage_ratio = 0.1;
  int md_min_chars = 500;
  double table_heavy_ratio = 0.3;
  int max_pages = 2000;          //!< a PDF whose page tree declares more is refused before it is parsed
  int max_page_glyphs = 100000;  //!< a page showing more glyphs fails the local parse
};

}  // namespace rag
