#include "support/child_process.hpp"
#include "support/http_test_client.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace rag::test {
namespace {

const std::filesystem::path kService = std::filesystem::path(RAG_BIN_DIR) / "rag-service";

std::vector<SqlRow> table_names(const std::filesystem::path& db) {
  return sqlite_rows(db,
                     "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY name");
}

TEST(ServiceStart, ServesHealthAndCreatesTheDataDirectory) {
  TempDir dir;
  const auto port = free_port();
  const auto data = dir.path() / "root/data/rag";
  ChildProcess svc(kService, {},
                   {{"RAG_DATA_DIR", data.string()},
                    {"PORT", std::to_string(port)},
                    {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}},
                   dir.path() / "service.log", dir.path());
  ASSERT_TRUE(wait_healthy(port, 20)) << read_file(dir.path() / "service.log");
  const auto r = http_request(port, "GET", "/health");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(table_names(data / "metadata.db"),
            (std::vector<SqlRow>{{"idx_import_logs_status"}, {"idx_import_progress_stage"}, {"idx_papers_deleted_at"},
                                 {"import_logs"}, {"import_progress"}, {"papers"}}));
  const std::string log = read_file(dir.path() / "service.log");
  EXPECT_NE(log.find(" INFO RAG 微服务就绪"), std::string::npos) << log;
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(10), 0);
}

TEST(ServiceStart, PortThatIsNotAnIntegerStopsBeforeListening) {
  TempDir dir;
  ChildProcess svc(kService, {}, {{"RAG_DATA_DIR", (dir.path() / "d/rag").string()}, {"PORT", "eighty"}},
                   dir.path() / "service.log", dir.path());
  const auto code = svc.wait_exit(20);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_file(dir.path() / "service.log").find("PORT"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d/rag/metadata.db"));
}

}  // namespace
}  // namespace rag::test

namespace rag::test {
namespace {

TEST(Ragctl, ConfigPrintsTheMergedConfigurationWithSecretsMasked) {
  TempDir dir;
  dir.write("state/config/settings.json",
            R"({"rag_database": {"embedding": {"api_key": "sk-verysecret", "base_url": "http://e"},
                                 "ocr": {"api_keys": ["ocr-key-123"]}}})");
  dir.write("state/config/rag.json", R"({"embedding": {"batch_size": 8}})");
  ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl", {"config"},
                   {{"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}, {"RAG_DATA_DIR", std::nullopt}},
                   dir.path() / "out.txt", dir.path());
  ASSERT_EQ(ctl.wait_exit(20), 0);
  const std::string out = read_file(dir.path() / "out.txt");
  EXPECT_EQ(out.find("verysecret"), std::string::npos) << out;
  EXPECT_EQ(out.find("key-123"), std::string::npos) << out;
  EXPECT_NE(out.find("\"api_key\": \"sk-v\u2026\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"batch_size\": 8"), std::string::npos) << out;
}

// A settings.json that is not JSON leaves the configuration empty; the service and ragctl both
// say which file and where it breaks.
TEST(Ragctl, SettingsThatAreNotJsonAreReportedByTheServiceAndTheCommand) {
  TempDir dir;
  dir.write("state/config/settings.json", "{\"rag_database\": {\n  \"embedding\": {\"api_key\": \"k\",}}}");
  const std::string settings = (dir.path() / "state/config/settings.json").string();
  const std::string expected = "ERROR 配置文件 " + settings + " 无法使用 (JSON 解析失败, 第 2 行第 ";
  const auto port = free_port();
  ChildProcess svc(kService, {},
                   {{"RAG_DATA_DIR", (dir.path() / "data/rag").string()},
                    {"PORT", std::to_string(port)},
                    {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}},
                   dir.path() / "service.log", dir.path());
  ASSERT_TRUE(wait_healthy(port, 20)) << read_file(dir.path() / "service.log");
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(10), 0);
  const std::string log = read_file(dir.path() / "service.log");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(log.find(expected, log.find(expected) + 1), std::string::npos) << "reported once: " << log;

  ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl", {"config"},
                   {{"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}, {"RAG_DATA_DIR", std::nullopt}},
                   dir.path() / "out.txt", dir.path());
  ASSERT_EQ(ctl.wait_exit(20), 0);
  const std::string out = read_file(dir.path() / "out.txt");
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST(Ragctl, ConvertPrintsTheMarkdownOfADocument) {
  TempDir dir;
  ChildProcess ctl(std::filesystem::path(RAG_BIN_DIR) / "ragctl",
                   {"convert", std::string(RAG_TEST_FIXTURES) + "/anydoc/report.docx"}, {}, dir.path() / "out.txt");
  ASSERT_EQ(ctl.wait_exit(20), 0) << read_file(dir.path() / "out.txt");
  EXPECT_EQ(read_file(dir.path() / "out.txt").rfind("# 年度报告\n", 0), 0u) << read_file(dir.path() / "out.txt");
}

}  // namespace
}  // namespace rag::test
