/*
 * Runs the built rag-service and ragctl programs as child processes and checks them from outside,
 * by exit status, printed output, HTTP answers and the files they leave. Every test works in a
 * temporary directory and steers the program through arguments, environment variables and settings
 * files written before the start. Output goes to a file there, which is read once the process has
 * ended or, for a running service, once /health answers. The service tests choose a free port
 * first, because the child gets it through PORT, and stop a running service with SIGTERM where its
 * exit status matters.
 */
#include "support/child_process.hpp"
#include "support/http_test_client.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rag::test {
namespace {

// RAG_BIN_DIR has to be a string known at compile time; the ragctl tests build their program path
// from the same directory.
const std::filesystem::path kService = std::filesystem::path(RAG_BIN_DIR) / "rag-service";

// Gives one single-column row per table or index, sorted by name, so that a test can compare the
// whole schema with a literal list. The name filter drops SQLite's own entries, such as the
// sqlite_autoindex_ ones it makes for UNIQUE constraints.
std::vector<SqlRow> table_names(const std::filesystem::path& db) {
  return sqlite_rows(db,
                     "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY name");
}

TEST(ServiceStart, ServesHealthAndCreatesTheDataDirectory) {
  TempDir dir;
  const auto port = free_port();
  // None of root, data and rag exists yet, so the service has to create the whole chain of
  // directories.
  const auto data = dir.path() / "root/data/rag";
  ChildProcess svc(kService, {},
                   {{"RAG_DATA_DIR", data.string()},
                    {"PORT", std::to_string(port)},
                    {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}},
                   dir.path() / "service.log", dir.path());
  // Waiting for health comes first: before that the database may not exist or may hold only part
  // of its schema.
  ASSERT_TRUE(wait_healthy(port, 20)) << read_file(dir.path() / "service.log");
  const auto r = http_request(port, "GET", "/health");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // The comparison is exact, so a table or index added to the schema must be added here too, in
  // name order: "idx_" sorts before "import_" because 'd' comes before 'm'.
  EXPECT_EQ(table_names(data / "metadata.db"), (std::vector<SqlRow>{{"idx_import_logs_status"},
                                                                    {"idx_import_progress_stage"},
                                                                    {"idx_papers_deleted_at"},
                                                                    {"import_logs"},
                                                                    {"import_progress"},
                                                                    {"papers"}}));
  const std::string log = read_file(dir.path() / "service.log");
  EXPECT_NE(log.find(" INFO RAG 微服务就绪"), std::string::npos) << log;
  svc.signal(SIGTERM);
  // A status of 0 shows that SIGTERM led to an orderly end; a process killed by the signal would
  // not exit normally.
  EXPECT_EQ(svc.wait_exit(10), 0);
}

TEST(ServiceStart, PortThatIsNotAnIntegerStopsBeforeListening) {
  TempDir dir;
  ChildProcess svc(kService, {}, {{"RAG_DATA_DIR", (dir.path() / "d/rag").string()}, {"PORT", "eighty"}},
                   dir.path() / "service.log", dir.path());
  const auto code = svc.wait_exit(20);
  // An empty result means the process did not end in time. It has to stop the test here, since the
  // next line dereferences the value.
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_file(dir.path() / "service.log").find("PORT"), std::string::npos);
  // The missing database shows that PORT is checked before the store is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d/rag/metadata.db"));
}

// The command line is answered before anything starts: nothing is created in the working
// directory, whatever the arguments.
TEST(ServiceStart, HelpAndVersionAnswerAndOtherArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  // The last case shows that a valid first option does not excuse what follows it: "--help" alone
  // ends with 0, "--help now" with 2, and the message names "now".
  const Case cases[] = {
      {{"--help"}, 0, "usage: rag-service [--help] [--version]\n", ""},
      {{"-h"}, 0, "usage: rag-service", ""},
      {{"--version"}, 0, "rag-service 1.0.0\n", ""},
      {{"--port=9"}, 2, "", "rag-service: unexpected argument: --port=9\nusage: rag-service"},
      {{"--help", "now"}, 2, "", "rag-service: unexpected argument: now\n"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the output and files of one run from being taken for
    // those of the next.
    TempDir dir;
    ChildProcess svc(kService, c.args, {{"RAG_DATA_DIR", std::nullopt}}, dir.path() / "out.txt", dir.path(),
                     dir.path() / "err.txt");
    EXPECT_EQ(svc.wait_exit(20), c.status) << c.args.front();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". An
    // empty expected text matches any output.
    EXPECT_EQ(read_file(dir.path() / "out.txt").rfind(c.out, 0), 0u) << read_file(dir.path() / "out.txt");
    EXPECT_EQ(read_file(dir.path() / "err.txt").rfind(c.err, 0), 0u) << read_file(dir.path() / "err.txt");
    // The prefix check above passes for any text when err is empty, so silence on standard error
    // needs this exact comparison.
    if (c.err.empty()) EXPECT_EQ(read_file(dir.path() / "err.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "metadata.db")) << c.args.front();
  }
}

// Without the segmenter's data every import would fail in its index stage: the start stops,
// naming the file, before any store is created.
TEST(ServiceStart, MissingDataFileStopsTheStartNamingIt) {
  TempDir dir;
  const auto missing = dir.path() / "nowhere/segmenter_data.bin";
  // The other variables are set as for a start that succeeds, which leaves the segmenter path as
  // the reason to stop.
  ChildProcess svc(kService, {},
                   {{"RAG_DATA_DIR", (dir.path() / "data/rag").string()},
                    {"PORT", std::to_string(free_port())},
                    {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()},
                    {"RAG_SEGMENTER_DATA", missing.string()}},
                   dir.path() / "service.log", dir.path());
  EXPECT_EQ(svc.wait_exit(20), 1);
  const std::string log = read_file(dir.path() / "service.log");
  EXPECT_NE(log.find("启动失败: segmenter data file not found: " + missing.string()), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/rag/metadata.db"));
}

// One data directory, one service: a second service over it refuses to start, naming the
// directory and the holder; once the first has stopped, a new one starts.
TEST(ServiceStart, SecondServiceOverTheSameDataDirectoryIsRefused) {
  TempDir dir;
  const auto data = dir.path() / "data/rag";
  // All services started here share the data directory and state root and differ only in port and
  // log file. The argument types are spelled out because make_unique cannot deduce them from
  // braces.
  const auto start = [&](unsigned short port, const std::string& log) {
    return std::make_unique<ChildProcess>(
        kService, std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"RAG_DATA_DIR", data.string()},
                                                          {"PORT", std::to_string(port)},
                                                          {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}},
        dir.path() / log, dir.path());
  };
  const auto first_port = free_port();
  auto first = start(first_port, "first.log");
  // The first service must be up before the second starts, or the two would race for the directory
  // and either could be the one refused.
  ASSERT_TRUE(wait_healthy(first_port, 20)) << read_file(dir.path() / "first.log");

  // A port of its own rules out a port clash as the cause of the refusal.
  auto second = start(free_port(), "second.log");
  EXPECT_EQ(second->wait_exit(20), 1);
  const std::string log = read_file(dir.path() / "second.log");
  EXPECT_NE(log.find("启动失败: 数据目录 " + data.string() + " 正被另一个服务使用 (pid " +
                     std::to_string(first->pid()) + ")"),
            std::string::npos)
      << log;
  // The refused start must not have disturbed the service that holds the directory.
  EXPECT_EQ(http_request(first_port, "GET", "/health").status, 200u);

  first->signal(SIGTERM);
  // The third start depends on this exit: while the first process lives, the directory still
  // counts as in use.
  ASSERT_EQ(first->wait_exit(10), 0);
  const auto third_port = free_port();
  auto third = start(third_port, "third.log");
  EXPECT_TRUE(wait_healthy(third_port, 20)) << read_file(dir.path() / "third.log");
}

}  // namespace
}  // namespace rag::test

namespace rag::test {
namespace {

TEST(Ragctl, ConfigPrintsTheMergedConfigurationWithSecretsMasked) {
  TempDir dir;
  // settings.json keeps these settings under "rag_database", while rag.json has them at the top
  // level; the output must combine both.
  dir.write("state/config/settings.json",
            R"({"rag_database": {"embedding": {"api_key": "sk-verysecret", "base_url": "http://e"},
                                 "ocr": {"api_keys": ["ocr-key-123"]}}})");
  dir.write("state/config/rag.json", R"({"embedding": {"batch_size": 8}})");
  ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl", {"config"},
                   {{"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}, {"RAG_DATA_DIR", std::nullopt}},
                   dir.path() / "out.txt", dir.path());
  ASSERT_EQ(ctl.wait_exit(20), 0);
  const std::string out = read_file(dir.path() / "out.txt");
  // Only part of each key is searched for, because a masked key may keep its tail: "sk-verysecret"
  // is printed as "***cret", so "cret" alone would prove nothing.
  EXPECT_EQ(out.find("verysecret"), std::string::npos) << out;
  EXPECT_EQ(out.find("key-123"), std::string::npos) << out;
  EXPECT_NE(out.find("\"api_key\": \"***cret\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"api_keys\": [\"***\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"batch_size\": 8"), std::string::npos) << out;
  // The values in force, defaults included, and the files they came from.
  EXPECT_NE(out.find("\"max_retries\": 3, \"base_backoff\": 0.0, \"timeout\": 60.0}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"rerank\": {\"enabled\": false"), std::string::npos) << out;
  const std::string state = (dir.path() / "state/config/").string();
  // The list is compared in order, settings.json before rag.json.
  EXPECT_NE(out.find("\"files_read\": [\"" + state + "settings.json\", \"" + state + "rag.json\"]"), std::string::npos)
      << out;
}

// A settings.json that is not JSON leaves the service's configuration empty, and it says which
// file and where it breaks; ragctl config refuses it (status 2) with the same words.
TEST(Ragctl, SettingsThatAreNotJsonAreReportedByTheServiceAndTheCommand) {
  TempDir dir;
  dir.write("state/config/settings.json", "{\"rag_database\": {\n  \"embedding\": {\"api_key\": \"k\",}}}");
  const std::string settings = (dir.path() / "state/config/settings.json").string();
  // The text stops just before the column number, so the tests fix the line but not the column.
  const std::string expected = "ERROR 配置文件 " + settings + " 无法使用 (JSON 解析失败, 第 2 行第 ";
  const auto port = free_port();
  ChildProcess svc(kService, {},
                   {{"RAG_DATA_DIR", (dir.path() / "data/rag").string()},
                    {"PORT", std::to_string(port)},
                    {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}},
                   dir.path() / "service.log", dir.path());
  // The service must become healthy even though its settings file cannot be used.
  ASSERT_TRUE(wait_healthy(port, 20)) << read_file(dir.path() / "service.log");
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(10), 0);
  const std::string log = read_file(dir.path() / "service.log");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  // The second search starts one character after the first match; finding nothing there means the
  // message occurs exactly once. The log is read after the exit, so a repeat during shutdown would
  // count too.
  EXPECT_EQ(log.find(expected, log.find(expected) + 1), std::string::npos) << "reported once: " << log;

  ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl", {"config"},
                   {{"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}, {"RAG_DATA_DIR", std::nullopt}},
                   dir.path() / "out.txt", dir.path());
  ASSERT_EQ(ctl.wait_exit(20), 2);
  const std::string out = read_file(dir.path() / "out.txt");
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_NE(out.find("ragctl config: 配置文件无法使用: " + settings + ": JSON 解析失败, 第 2 行第 "), std::string::npos)
      << out;
  // The parser library's own wording must not reach the user.
  EXPECT_EQ(out.find("boost"), std::string::npos) << out;
}

TEST(Ragctl, ConvertPrintsTheMarkdownOfADocument) {
  TempDir dir;
  ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl",
                   {"convert", std::string(RAG_TEST_FIXTURES) + "/anydoc/report.docx"}, {}, dir.path() / "out.txt");
  ASSERT_EQ(ctl.wait_exit(20), 0) << read_file(dir.path() / "out.txt");
  // Only the first line is fixed: the line break after the title means the heading holds nothing
  // more, and the rest of the document may vary.
  EXPECT_EQ(read_file(dir.path() / "out.txt").rfind("# 年度报告\n", 0), 0u) << read_file(dir.path() / "out.txt");
}

// The converter's settings bound ragctl convert as they bound the service: those of the
// configuration in force, or of the file given with --config.
TEST(Ragctl, ConvertKeepsTheConverterSettings) {
  TempDir dir;
  // The limit of 2 fields is one below the 3 in each row of wide.csv. The same text serves as the
  // state root's settings.json and as the --config file.
  const std::string settings = R"({"rag_database": {"converter": {"max_csv_fields": 2}}})";
  dir.write("state/config/settings.json", settings);
  const std::string narrow = dir.write("narrow.json", settings).string();
  const std::string csv = dir.write("wide.csv", "a,b,c\n1,2,3\n").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> state_root;
    int status;
    std::string output;  // a part of what it prints
  };
  // The same CSV file passes with no configuration and becomes a Markdown table, then fails under
  // the limit, once found through the state root and once given by --config with no state root.
  const Case cases[] = {
      {{"convert", csv, "--format", "csv"}, std::nullopt, 0, "| a | b | c |"},
      {{"convert", csv, "--format", "csv"}, (dir.path() / "state").string(), 1, "safety_limits: "},
      {{"convert", csv, "--format", "csv", "--config", narrow}, std::nullopt, 1, "safety_limits: "},
  };
  for (const Case& c : cases) {
    ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl", c.args,
                     {{"LARKSPUR_STATE_ROOT", c.state_root}, {"RAG_DATA_DIR", std::nullopt}}, dir.path() / "out.txt",
                     dir.path());
    const std::optional<int> status = ctl.wait_exit(20);
    const std::string out = read_file(dir.path() / "out.txt");
    // An empty status, from a process that did not end in time, equals no expected number and so
    // fails here as well.
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace rag::test
