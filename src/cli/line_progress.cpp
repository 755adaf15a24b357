#include "cli/line_progress.hpp"

#include "cli/import_texts.hpp"

namespace rag::cli {

namespace {

void print_line(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);  // a reader at the other end of a pipe sees each event as it happens
}

}  // namespace

void PlainProgress::started(const ImportBoard&, const RunningImport& import) { print_line(out_, started_line(import)); }

void PlainProgress::stage_changed(const ImportBoard&, const RunningImport& import) {
  print_line(out_, stage_line(import));
}

void PlainProgress::ended(const ImportBoard&, const ImportResult& result) { print_line(out_, ended_line(result)); }

void JsonLinesProgress::ended(const ImportBoard&, const ImportResult& result) {
  print_line(out_, result_json_line(result));
}

}  // namespace rag::cli
