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
#include <memory>
#include <string>
#include <vector>

namespace rag::cli {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: ragctl import PATH... [--jobs N] [--json] [--server URL]\n"
    "\n"
    "Imports PDF files into a running service and follows each import to its end.\n"
    "  PATH          a PDF file, or a folder searched for PDFs in all its subfolders (names ending\n"
    "                in .pdf, letters in any case; hidden files and folders are skipped, and links\n"
    "                that lead out of the folder are not followed)\n"
    "  --jobs N      files uploaded and followed at once (default %zu: the service's import\n"
    "                limit, max_concurrent_imports, read from its configuration)\n"
    "  --json        one JSON line per file at its end (path, paper_id, outcome, pages, chunks,\n"
    "                seconds, error_code, message) instead of the progress display\n"
    "  --server URL  the service (default http://127.0.0.1:8002)\n"
    "\n"
    "A file whose content is already in the library is skipped. Exit status: 0 when every file\n"
    "was imported or skipped, 1 when any failed, 2 for wrong arguments, 130 after Ctrl-C (the\n"
    "imports already started go on in the service).\n";

//! How often the live display is redrawn.
constexpr std::chrono::milliseconds kRefreshInterval{100};

//! The conventional status of a program stopped by Ctrl-C.
constexpr int kInterruptedStatus = 130;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "ragctl import: %s\n", message.c_str());
  std::fprintf(stderr, kUsage, default_import_jobs());
  return 2;
}

struct Options {
  std::vector<fs::path> paths;
  std::size_t jobs = 0;  // 0: default_import_jobs()
  bool json = false;
  std::string server_url = kDefaultServer;
};

std::unique_ptr<ImportView> make_view(bool json) {
  if (json) return std::make_unique<JsonLinesProgress>(stdout);
  if (is_live_terminal(stdout)) return std::make_unique<TerminalProgress>(stdout);
  return std::make_unique<PlainProgress>(stdout);
}

//! The files that cannot be imported at all, reported as failed before any upload.
void report_problems(const ImportScan& scan, ImportBoard& board, ImportView& view, std::vector<ImportResult>& failures) {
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

}  // namespace

int run_import_command(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::printf(kUsage, default_import_jobs());
      return 0;
    } else if (arg == "--server" && has_value) {
      options.server_url = argv[++i];
    } else if (arg == "--jobs" && has_value) {
      char* end = nullptr;
      const long long jobs = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || jobs < 1) return usage_error("--jobs needs a positive integer");
      options.jobs = static_cast<std::size_t>(jobs);
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg.rfind("--", 0) == 0) {
      return usage_error("unknown option or missing value: " + arg);
    } else {
      options.paths.emplace_back(arg);
    }
  }
  if (options.paths.empty()) return usage_error("PATH is missing");
  const auto server = parse_server(options.server_url);
  if (!server) {
    std::fprintf(stderr, "ragctl import: 无法识别的服务地址: %s\n", options.server_url.c_str());
    return 2;
  }
  if (options.jobs == 0) options.jobs = default_import_jobs();

  ImportScan scan = scan_import_paths(options.paths);
  // With --json, standard output holds the JSON lines alone.
  std::FILE* notes = options.json ? stderr : stdout;
  // On a terminal every line stays within its width (one cell spare), so that nothing wraps.
  const bool terminal = !options.json && is_live_terminal(stdout);
  const std::size_t width = terminal ? std::max<std::size_t>(terminal_size(stdout).columns, 2) - 1 : 0;
  std::string found = "找到 " + std::to_string(scan.files.size()) + " 个 PDF 文件";
  if (scan.ignored > 0) found += " (忽略 " + std::to_string(scan.ignored) + " 个非 PDF 文件)";
  found += ", 同时导入 " + std::to_string(options.jobs) + " 个";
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

  ImportScheduler scheduler(context, board, *view, options.jobs);
  asio::signal_set interrupts(io, SIGINT, SIGTERM);
  interrupts.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) scheduler.stop();
  });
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
      [&](std::exception_ptr error) {
        running = false;
        refresh_timer.cancel();
        interrupts.cancel();
        if (error) std::rethrow_exception(error);
      });
  try {
    io.run();
  } catch (const std::exception& e) {
    view->close();
    std::fprintf(stderr, "ragctl import: %s\n", e.what());
    return 1;
  }
  view->close();

  for (const ImportResult& result : scheduler.results())
    if (result.outcome == ImportOutcome::kFailed) failures.push_back(result);
  for (const std::string& line : summary_lines(board, failures, scheduler.stopped(), service.url(), width))
    std::fprintf(notes, "%s\n", line.c_str());
  if (scheduler.stopped()) return kInterruptedStatus;
  return failures.empty() ? 0 : 1;
}

}  // namespace rag::cli
