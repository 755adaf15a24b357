// ragctl import: imports PDF files and folders into a running service, several at a time, with
// a live progress display on a terminal, plain lines elsewhere, or JSON lines for scripts.
#include "cli/async_service.hpp"
#include "cli/commands.hpp"
#include "cli/file_import.hpp"
#include "cli/import_limit.hpp"
#include "cli/import_scheduler.hpp"
#include "cli/import_texts.hpp"
#include "cli/line_progress.hpp"
#include "cli/pdf_scan.hpp"
#include "cli/terminal_progress.hpp"
#include "cli/terminal_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rag::cli {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

//! How often the live display is redrawn.
constexpr std::chrono::milliseconds kRefreshInterval{100};

//! The conventional status of a program stopped by Ctrl-C.
constexpr int kInterruptedStatus = 130;

struct Options {
  std::vector<fs::path> paths;
  std::size_t jobs = 0;
  bool json = false;
  std::string server_url;
};

std::unique_ptr<ImportView> make_view(bool json) {
  if (json) return std::make_unique<JsonLinesProgress>(stdout);
  if (is_live_terminal(stdout)) return std::make_unique<TerminalProgress>(stdout);
  return std::make_unique<PlainProgress>(stdout);
}

//! The files that cannot be imported at all, reported as failed before any upload.
void report_problems(const ImportScan& scan, ImportBoard& board, ImportView& view,
                     std::vector<ImportResult>& failures) {
  for (const PathProblem& problem : scan.problems) {
    ImportResult result;
    result.path = problem.path.string();
    result.error_code = problem.error_code;
    result.message = problem.message;
    board.count(result);
    view.ended(board, result);
    failures.push_back(std::move(result));
  }
}

//! Every file of a run whose service cannot be reached fails with service_unreachable, so that
//! each has its line, as in any other outcome.
void report_unreachable(const std::vector<ScannedFile>& files, const std::string& message, ImportBoard& board,
                        ImportView& view) {
  for (const ScannedFile& file : files) {
    ImportResult result;
    result.path = file.path.string();
    result.error_code = "service_unreachable";
    result.message = message;
    board.count(result);
    view.ended(board, result);
  }
}

//! The first line of a run: what was found and how many go at once.
std::string found_line(const ImportScan& scan, std::size_t jobs) {
  std::string found = "找到 " + std::to_string(scan.files.size()) + " 个 PDF 文件";
  if (scan.ignored > 0) found += " (忽略 " + std::to_string(scan.ignored) + " 个非 PDF 文件)";
  if (!scan.problems.empty()) found += ", " + std::to_string(scan.problems.size()) + " 个路径无法导入";
  return found + ", 同时导入 " + std::to_string(jobs) + " 个";
}

//! Redraws the view until the run ends.
asio::awaitable<void> keep_refreshing(asio::steady_timer& timer, ImportView& view, const ImportBoard& board,
                                      const bool& running) {
  while (running) {
    view.refresh(board);
    timer.expires_after(kRefreshInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

int run(const Arguments& args) {
  Options options;
  options.paths.assign(args.operands.begin(), args.operands.end());
  options.json = args.has("--json");
  options.server_url = server_url(args);
  const auto server = parse_server(options.server_url);
  if (!server) throw UsageError("无法识别的服务地址: " + options.server_url);
  options.jobs = static_cast<std::size_t>(positive_integer(args, "--jobs", 0));
  if (options.jobs == 0) options.jobs = default_import_jobs();

  ImportScan scan = scan_import_paths(options.paths);
  // With --json, standard output holds the JSON lines alone.
  std::FILE* notes = options.json ? stderr : stdout;
  // On a terminal every line stays within its width (one cell spare), so that nothing wraps.
  const bool terminal = !options.json && is_live_terminal(stdout);
  const std::size_t width = terminal ? std::max<std::size_t>(terminal_size(stdout).columns, 2) - 1 : 0;
  const std::string found = found_line(scan, options.jobs);
  std::fprintf(notes, "%s\n", (terminal ? fit_width(found, width) : found).c_str());
  std::fflush(notes);

  asio::io_context io;
  AsyncService service(io.get_executor(), *server);
  ImportContext context{service, {}, {}};
  ImportBoard board;
  board.files = scan.files.size() + scan.problems.size();
  const std::unique_ptr<ImportView> view = make_view(options.json);
  std::vector<ImportResult> failures;
  report_problems(scan, board, *view, failures);

  const std::vector<ScannedFile> files = scan.files;
  ImportScheduler scheduler(context, board, *view, options.jobs);
  asio::signal_set interrupts(io, SIGINT, SIGTERM);
  interrupts.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) scheduler.stop();
  });
  // A resized terminal is redrawn at once, at its new width.
  asio::signal_set resizes(io, SIGWINCH);
  std::function<void(const boost::system::error_code&, int)> on_resize = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    view->refresh(board);
    resizes.async_wait(on_resize);
  };
  resizes.async_wait(on_resize);
  asio::steady_timer refresh_timer(io);
  bool running = true;
  asio::co_spawn(io, keep_refreshing(refresh_timer, *view, board, running), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A service that cannot be reached fails the run at once, not file by file.
        std::string health = "/health";
        co_await service.get(std::move(health));
        co_await scheduler.run(std::move(scan.files));
      },
      [&](const std::exception_ptr& error) {
        running = false;
        refresh_timer.cancel();
        interrupts.cancel();
        resizes.cancel();
        if (error) std::rethrow_exception(error);
      });
  try {
    io.run();
  } catch (const std::exception& e) {
    // The run fails before any upload when the service cannot be reached.
    if (options.json && board.ended() == scan.problems.size()) report_unreachable(files, e.what(), board, *view);
    view->close();
    std::fprintf(stderr, "ragctl import: %s\n", e.what());
    return 1;
  }
  view->close();

  for (const ImportResult& result : scheduler.results())
    if (result.outcome == ImportOutcome::kFailed) failures.push_back(result);
  // The terminal may have been resized meanwhile: the closing words take its width of now.
  const std::size_t final_width = terminal ? std::max<std::size_t>(terminal_size(stdout).columns, 2) - 1 : 0;
  for (const std::string& line : summary_lines(board, failures, scheduler.stopped(), service.url(), final_width))
    std::fprintf(notes, "%s\n", line.c_str());
  if (scheduler.stopped()) return kInterruptedStatus;
  return failures.empty() ? 0 : 1;
}

CommandSpec import_spec() {
  return {.operands = "PATH...",
          .description =
              "Imports PDF files into a running service and follows each import to its end. PATH is a\n"
              "PDF file, or a folder searched for PDFs in all its subfolders (names ending in .pdf,\n"
              "letters in any case; hidden files and folders are skipped, and links that lead out of\n"
              "the folder are not followed); a path that does not exist fails with file_not_found.\n"
              "A file whose content is already in the library is skipped. Exit status: 0 when every\n"
              "file was imported or skipped, 1 when any failed, 2 for wrong arguments, 130 after\n"
              "Ctrl-C (the imports already started go on in the service).\n",
          .options = {{"--jobs", "N",
                       "files uploaded and followed at once (default " + std::to_string(default_import_jobs()) +
                           ": the service's import\nlimit, max_concurrent_imports, read from its configuration)"},
                      {"--json", nullptr,
                       "one JSON line per file at its end, whatever the outcome (path,\n"
                       "paper_id, outcome, pages, chunks, seconds, error_code, message)\n"
                       "instead of the progress display"},
                      server_option()},
          .min_operands = 1};
}

}  // namespace

Command import_command() { return {"import", "import PDF files and folders into a running service", import_spec, run}; }

}  // namespace rag::cli
