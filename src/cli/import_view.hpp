// How ragctl import shows a run as it goes: a live terminal display, plain lines for a pipe or
// a file, or JSON lines for scripts. The scheduler calls the view; the view reads the board.
#pragma once

#include "cli/import_board.hpp"
#include "cli/import_result.hpp"

namespace rag::cli {

class ImportView {
 public:
  virtual ~ImportView() = default;
  //! The service has accepted the file's upload: the import has its paper id.
  virtual void started(const ImportBoard& board, const RunningImport& import) = 0;
  //! The import has moved to another stage.
  virtual void stage_changed(const ImportBoard& board, const RunningImport& import) = 0;
  //! A file has ended: imported, skipped or failed (the board counts it already).
  virtual void ended(const ImportBoard& board, const ImportResult& result) = 0;
  //! Called several times a second while the run goes on: a chance to redraw.
  virtual void refresh(const ImportBoard& board) = 0;
  //! The run is over: whatever is drawn for the moment is taken away.
  virtual void close() = 0;
};

}  // namespace rag::cli
