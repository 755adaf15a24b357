// End-to-end with the real binaries: ragctl import of a folder tree into a running service with
// local models and no OCR. Each kind of file ends as it should (imported, skipped as already in
// the library, failed with its code) in the JSON lines, the plain lines and the exit status; on a
// terminal of fixed width no line is wider than the terminal; Ctrl-C leaves the running imports
// to the service, and running the command again follows them and imports the rest.
#include "support/paper_fixtures.hpp"
#include "support/service_process.hpp"
#include "support/terminal_run.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace rag::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path kRagctl = fs::path(RAG_BIN_DIR) / "ragctl";

std::string server_of(const RagServiceProcess& service) { return "http://127.0.0.1:" + std::to_string(service.port()); }

struct CommandRun {
  std::optional<int> exit_code;
  std::string output;  // standard output and standard error
};

CommandRun run_ragctl(const std::vector<std::string>& args) {
  TempDir dir;
  ChildProcess ragctl(kRagctl, args, {}, dir.path() / "out.txt");
  CommandRun run;
  run.exit_code = ragctl.wait_exit(120);
  run.output = read_file(dir.path() / "out.txt");
  return run;
}

//! The JSON lines of an output, by the file name they report.
std::map<std::string, json::object> json_lines_by_name(const std::string& output) {
  std::map<std::string, json::object> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    if (line.empty() || line[0] != '{') continue;
    json::object object = json::parse(line).as_object();
    lines[fs::path(std::string(object.at("path").as_string())).filename().string()] = std::move(object);
  }
  return lines;
}

std::string text_of(const json::object& line, const char* key) {
  const json::value& value = line.at(key);
  return value.is_null() ? "null" : value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

//! The whole line of the output that holds the text ("" when none does).
std::string line_with(const std::string& output, const std::string& text) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) return "";
  const std::size_t start = output.rfind('\n', at);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       output.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
}

std::string imported_paper(const RagServiceProcess& service, const std::string& name, const std::string& pdf) {
  std::string paper_id = service.upload(name, pdf);
  EXPECT_NE(service.follow_progress(paper_id).find(R"("stage": "done")"), std::string::npos) << service.log();
  return paper_id;
}

TEST(RagctlImport, FolderTreeEndsInTheRightOutcomes) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  const std::string english = write_pdf(english_two_column_paper(3));
  TempDir dir;
  dir.write("lib/english.pdf", english);
  dir.write("lib/2024/copy of english.pdf", english);
  dir.write("lib/2024/deep/论文.PDF", write_pdf(chinese_paper()));
  dir.write("lib/scans/scan.pdf", write_pdf(scanned_page()));
  dir.write("lib/readme.txt", "not a paper");
  dir.write("lib/.drafts/draft.pdf", write_pdf(english_two_column_paper(1)));
  const std::string irrigation = write_pdf(chinese_irrigation_paper());
  dir.write("lib/known.pdf", irrigation);
  const std::string known = imported_paper(service, "灌溉.pdf", irrigation);

  const CommandRun run =
      run_ragctl({"import", (dir.path() / "lib").string(), "--json", "--server", server_of(service)});
  EXPECT_EQ(run.exit_code, 1) << run.output;  // the scan fails
  EXPECT_NE(run.output.find("找到 5 个 PDF 文件 (忽略 1 个非 PDF 文件)"), std::string::npos) << run.output;
  auto lines = json_lines_by_name(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;

  // Two files of one content: the first to reach the paper imports it, the other is a copy.
  json::object& original = lines["english.pdf"];
  json::object& copy = lines["copy of english.pdf"];
  if (text_of(copy, "outcome") == "imported") std::swap(original, copy);
  EXPECT_EQ(text_of(original, "outcome"), "imported");
  EXPECT_EQ(text_of(original, "pages"), "3");
  EXPECT_NE(text_of(original, "chunks"), "null");
  EXPECT_EQ(text_of(copy, "outcome"), "skipped");
  EXPECT_EQ(text_of(copy, "paper_id"), text_of(original, "paper_id"));

  const json::object& chinese = lines["论文.PDF"];
  EXPECT_EQ(text_of(chinese, "outcome"), "imported");
  EXPECT_EQ(text_of(chinese, "pages"), "4");
  EXPECT_EQ(text_of(chinese, "error_code"), "null");

  const json::object& duplicate = lines["known.pdf"];
  EXPECT_EQ(text_of(duplicate, "outcome"), "skipped");
  EXPECT_EQ(text_of(duplicate, "paper_id"), known);
  EXPECT_EQ(text_of(duplicate, "message"), "已在库中");
  EXPECT_EQ(text_of(duplicate, "pages"), "2");

  const json::object& scan = lines["scan.pdf"];
  EXPECT_EQ(text_of(scan, "outcome"), "failed");
  EXPECT_EQ(text_of(scan, "error_code"), "parse_local_unsupported");
  EXPECT_NE(text_of(scan, "paper_id"), "null");
  EXPECT_NE(text_of(scan, "message").find("OCR"), std::string::npos);

  // Plain lines when the output is no terminal: each file's start, stages and end; every file of
  // this run was imported or skipped, so the status is 0. The new paper's embedding is held for a
  // second so that its stream is open while a stage is running.
  dir.write("more/new.pdf", write_pdf(english_two_column_paper(2)));
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 1.0, "times": 1}])");
  const CommandRun again =
      run_ragctl({"import", (dir.path() / "lib/english.pdf").string(), (dir.path() / "lib/known.pdf").string(),
                  (dir.path() / "more").string(), "--server", server_of(service)});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("known.pdf: 已跳过, 已在库中 paper_id=" + known), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("english.pdf: 已跳过, 已在库中 paper_id=" + text_of(original, "paper_id")),
            std::string::npos);
  for (const char* event :
       {"new.pdf: 开始导入 paper_id=", "new.pdf: embed ", "完成 1 · 跳过 2 · 失败 0 · 剩余 0 | 2 页"})
    EXPECT_NE(again.output.find(event), std::string::npos) << event << "\n" << again.output;
  EXPECT_NE(line_with(again.output, "new.pdf: 导入完成 ").find(" 2 页 "), std::string::npos) << again.output;
}

// A failure without a code is retried by the service once by itself (here the embedding service
// answers 500 until the retry): ragctl follows the retry and reports its outcome.
TEST(RagctlImport, AFailureTheServiceRetriesIsFollowedThroughTheRetry) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  models.set_faults(R"([{"endpoint": "embeddings", "status": 500, "times": 4}])");
  TempDir dir;
  const fs::path pdf = dir.write("paper.pdf", write_pdf(english_two_column_paper(2)));
  const CommandRun run = run_ragctl({"import", pdf.string(), "--json", "--server", server_of(service)});
  EXPECT_EQ(run.exit_code, 0) << run.output << service.log();
  const auto lines = json_lines_by_name(run.output);
  ASSERT_EQ(lines.count("paper.pdf"), 1u) << run.output;
  EXPECT_EQ(text_of(lines.at("paper.pdf"), "outcome"), "imported") << run.output;
  EXPECT_NE(service.log().find("自动重传"), std::string::npos) << service.log();
}

// The default number of files at once comes from the service's configuration; wrong
// arguments end with status 2.
TEST(RagctlImport, DefaultJobsFollowTheServiceImportLimitAndWrongArgumentsAreRefused) {
  TempDir dir;
  dir.write("state/config/rag.json", R"({"max_concurrent_imports": 3})");
  const fs::path out = dir.path() / "help.txt";
  ChildProcess help(kRagctl, {"import", "--help"}, {{"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}}, out,
                    dir.path());
  EXPECT_EQ(help.wait_exit(60), 0);
  EXPECT_NE(read_file(out).find("--jobs N      files uploaded and followed at once (default 3:"), std::string::npos)
      << read_file(out);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"import"},
                                               {"import", "a.pdf", "--jobs", "0"},
                                               {"import", "a.pdf", "--server", "http://h/x"},
                                               {"import", "--bogus"}})
    EXPECT_EQ(run_ragctl(args).exit_code, 2) << args.back();
  EXPECT_EQ(run_ragctl({"import", "a.pdf", "--server", "127.0.0.1:1"}).exit_code, 1);  // nobody answers there
}

// On a terminal of 50 columns no line is wider than the terminal, finished lines keep their
// paper ids, and after the terminal narrows to 40 columns every line drawn is within the new
// width.
TEST(RagctlImport, TerminalLinesStayWithinTheWidth) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  TempDir dir;
  dir.write("库/基于版面分析与几何信息的中文学术论文解析方法研究（第二版）.pdf", write_pdf(chinese_paper()));
  dir.write("库/A very long English file name about layout aware parsing of papers.pdf",
            write_pdf(english_two_column_paper(4)));
  dir.write("库/扫描件/一份只有图片没有文字层的扫描版会议论文.pdf", write_pdf(scanned_page()));

  constexpr unsigned short kColumns = 50;
  const TerminalRun run =
      run_on_terminal(kRagctl,
                      {"import", (dir.path() / "库").string(), (dir.path() / "不存在的文件夹").string(), "--jobs", "2",
                       "--server", server_of(service)},
                      {}, kColumns, 20, 120);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_LE(widest_screen_line(run.output), kColumns) << run.output;
  EXPECT_NE(run.output.find("\x1b["), std::string::npos);  // redrawn in place
  EXPECT_NE(run.output.find("完成 2 · 跳过 0 · 失败 2"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("parse_local_unsupported"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("file_not_found"), std::string::npos) << run.output;
  // A finished line is whole: its paper id follows "导入完成", on the same row or the next.
  const std::size_t finished = run.output.find("导入完成");
  ASSERT_NE(finished, std::string::npos) << run.output;
  const std::size_t row_end = run.output.find("\r\n", finished);
  const std::string whole = run.output.substr(finished, run.output.find("\r\n", row_end + 2) - finished);
  EXPECT_NE(whole.find("paper_id="), std::string::npos) << whole;

  // The terminal narrows while a run goes on: from the first redraw after it, every line drawn,
  // the closing words included, fits the new width.
  constexpr unsigned short kNarrowed = 40;
  dir.write("新/A second long English file name about layout aware parsing.pdf",
            write_pdf(english_two_column_paper(2)));
  const TerminalRun resized =
      run_on_terminal(kRagctl, {"import", (dir.path() / "新").string(), "--server", server_of(service)}, {}, kColumns,
                      20, 120, TerminalResize{"剩余", kNarrowed, 20});
  EXPECT_EQ(resized.exit_code, 0) << resized.output;
  ASSERT_TRUE(resized.resized_at.has_value()) << resized.output;
  const std::size_t redraw = resized.output.find("\x1b[", *resized.resized_at);
  ASSERT_NE(redraw, std::string::npos) << resized.output.substr(*resized.resized_at);
  EXPECT_LE(widest_screen_line(resized.output.substr(redraw)), kNarrowed) << resized.output.substr(redraw);
  EXPECT_NE(resized.output.find("完成 1 · 跳过 0 · 失败 0"), std::string::npos) << resized.output;
}

TEST(RagctlImport, InterruptedRunLeavesImportsToTheServiceAndAnotherRunFollowsThem) {
  LocalModelsProcess models({"--dimension", "8"});
  RagServiceProcess service(local_models_settings(models, 8, false));
  models.set_faults(R"([{"endpoint": "embeddings", "delay": 3.0}])");  // imports stay in flight a while
  TempDir dir;
  for (int i = 0; i < 4; ++i)
    dir.write("lib/paper-" + std::to_string(i) + ".pdf", write_pdf(english_two_column_paper(i + 1)));

  const fs::path out = dir.path() / "interrupted.txt";
  ChildProcess first(kRagctl, {"import", (dir.path() / "lib").string(), "--jobs", "2", "--server", server_of(service)},
                     {}, out);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto started = [&] {
    const std::string text = read_file(out);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("开始导入", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  while (started() < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(30), 130);
  const std::string said = read_file(out);
  EXPECT_NE(said.find("已中断: 不再上传新文件, 2 个导入仍在服务中继续:"), std::string::npos) << said;
  EXPECT_NE(said.find("再次运行同一条 ragctl import 命令"), std::string::npos) << said;

  // The next run follows the two imports still running and imports the two files never uploaded.
  const CommandRun second =
      run_ragctl({"import", (dir.path() / "lib").string(), "--json", "--server", server_of(service)});
  EXPECT_EQ(second.exit_code, 0) << second.output << service.log();
  const auto lines = json_lines_by_name(second.output);
  ASSERT_EQ(lines.size(), 4u) << second.output;
  for (const auto& [name, line] : lines) {
    EXPECT_EQ(text_of(line, "outcome"), "imported") << name;
    const bool was_running = said.find(name + ": 开始导入 paper_id=" + text_of(line, "paper_id")) != std::string::npos;
    const bool started_before = said.find(name + ": 开始导入") != std::string::npos;
    EXPECT_EQ(was_running, started_before) << name << "\n" << said;
  }
}

}  // namespace
}  // namespace rag::test
