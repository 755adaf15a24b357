// Tuning of the parse stage: whether the local parser runs, and the thresholds by which a local
// parse is judged too poor and the document routed to OCR.
#pragma once

namespace rag {

struct ParserConfig {
  bool local_enabled = true;
  double script_garbage_ratio = 0.1;
  int md_min_chars = 500;
  double table_heavy_ratio = 0.3;
};

}  // namespace rag
