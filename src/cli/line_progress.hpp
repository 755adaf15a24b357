// ragctl import's output where standard output is no terminal: plain lines, one for each event
// that matters (an import's start, its stage changes and its end), or with --json one JSON line
// per file at its end.
#pragma once

#include "cli/import_view.hpp"

#include <cstdio>

namespace rag::cli {

class PlainProgress : public ImportView {
 public:
  explicit PlainProgress(std::FILE* out) : out_(out) {}
  void started(const ImportBoard& board, const RunningImport& import) override;
  void stage_changed(const ImportBoard& board, const RunningImport& import) override;
  void ended(const ImportBoard& board, const ImportResult& result) override;
  void refresh(const ImportBoard&) override {}
  void close() override {}

 private:
  std::FILE* out_;
};

class JsonLinesProgress : public ImportView {
 public:
  explicit JsonLinesProgress(std::FILE* out) : out_(out) {}
  void started(const ImportBoard&, const RunningImport&) override {}
  void stage_changed(const ImportBoard&, const RunningImport&) override {}
  void ended(const ImportBoard& board, const ImportResult& result) override;
  void refresh(const ImportBoard&) override {}
  void close() override {}

 private:
  std::FILE* out_;
};

}  // namespace rag::cli
