// Every ragctl command keeps one convention: --help on standard output with status 0, usage
// errors (an unknown option, a missing value or operand) on standard error with status 2 and
// the synopsis, options as "--opt value" or "--opt=value", RAG_SERVER as the default server,
// and a path that does not exist is an error that names it.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rag::test {
namespace {

namespace fs = std::filesystem;

struct RagctlRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

//! ragctl with args in a fresh directory, with no configuration and no RAG_SERVER unless given.
RagctlRun ragctl(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& extra = {}) {
  TempDir dir;
  std::map<std::string, std::optional<std::string>> env{{"RAG_SERVER", std::nullopt},
                                                        {"RAG_DATA_DIR", std::nullopt},
                                                        {"LARKSPUR_STATE_ROOT", (dir.path() / "state").string()}};
  for (const auto& [name, value] : extra) env[name] = value;
  ChildProcess process(fs::path(RAG_BIN_DIR) / "ragctl", args, env, dir.path() / "out.txt", dir.path(),
                       dir.path() / "err.txt");
  RagctlRun run{process.wait_exit(60), {}, {}};
  run.out = read_file(dir.path() / "out.txt");
  run.err = read_file(dir.path() / "err.txt");
  return run;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

struct CommandCase {
  std::string name;
  bool needs_operand;
};

const CommandCase kCommands[] = {
    {"config", false}, {"parse", true}, {"convert", true}, {"store", true},  {"check", false},  {"segment", false},
    {"clean", true},   {"chunk", true}, {"import", true},  {"search", true}, {"status", false},
};

TEST(RagctlConventions, EveryCommandAnswersHelpAndRefusesWrongArgumentsAlike) {
  for (const CommandCase& c : kCommands) {
    const RagctlRun help = ragctl({c.name, "--help"});
    EXPECT_EQ(help.status, 0) << c.name;
    EXPECT_EQ(help.out.rfind("usage: ragctl " + c.name, 0), 0u) << c.name << ": " << help.out;
    EXPECT_NE(help.out.find("  --help"), std::string::npos) << c.name;
    EXPECT_EQ(help.err, "") << c.name;

    const RagctlRun bogus = ragctl({c.name, "--bogus"});
    EXPECT_EQ(bogus.status, 2) << c.name;
    EXPECT_EQ(bogus.out, "") << c.name;
    EXPECT_EQ(bogus.err.rfind("ragctl " + c.name + ": unknown option: --bogus\nusage: ragctl " + c.name, 0), 0u)
        << c.name << ": " << bogus.err;

    if (!c.needs_operand) continue;
    const RagctlRun missing = ragctl({c.name});
    EXPECT_EQ(missing.status, 2) << c.name;
    EXPECT_EQ(missing.out, "") << c.name;
    EXPECT_EQ(missing.err.rfind("ragctl " + c.name + ": missing operand: ", 0), 0u) << c.name << ": " << missing.err;
  }
}

TEST(RagctlConventions, TheToolItself) {
  const RagctlRun version = ragctl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ragctl 1.0.0\n");
  const RagctlRun help = ragctl({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const CommandCase& c : kCommands) EXPECT_NE(help.out.find("\n  " + c.name + " "), std::string::npos) << c.name;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"bogus"}}) {
    const RagctlRun wrong = ragctl(args);
    EXPECT_EQ(wrong.status, 2) << joined(args);
    EXPECT_EQ(wrong.out, "") << joined(args);
    EXPECT_NE(wrong.err.find("usage: ragctl"), std::string::npos) << wrong.err;
  }
}

// Options with their value in the next argument or after "=", values checked, RAG_SERVER as the
// server when no --server is given, and a missing path named.
TEST(RagctlConventions, OptionFormsDefaultsAndMissingPaths) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"search", "q", "--top-k=0"}, {}, 2, "ragctl search: --top-k needs a positive integer: 0\n"},
      {{"search", "q", "--top-k"}, {}, 2, "ragctl search: --top-k needs a value: N\n"},
      {{"search", "--json=yes", "q"}, {}, 2, "ragctl search: --json takes no value\n"},
      {{"status", "--server=http://h/x"}, {}, 2, "无法识别的服务地址: http://h/x"},
      {{"status", "--server", nobody}, {}, 1, "ragctl status: 无法连接服务"},
      {{"status"}, {{"RAG_SERVER", nobody}}, 1, "ragctl status: 无法连接服务"},
      {{"status"}, {{"RAG_SERVER", "http://h/x"}}, 2, "无法识别的服务地址: http://h/x"},
      {{"status", "extra"}, {}, 2, "ragctl status: unexpected operand\n"},
      {{"store", "list"}, {}, 2, "ragctl store: unknown subcommand: list\n"},
      {{"parse", "/nonexistent/a.pdf"}, {}, 1, "ragctl parse: 文件不存在: /nonexistent/a.pdf\n"},
      {{"convert", "/nonexistent/a.docx"}, {}, 1, "ragctl convert: 无法读取文件: /nonexistent/a.docx\n"},
      {{"clean", "/nonexistent/a.md"}, {}, 1, "ragctl clean: 无法读取文件: /nonexistent/a.md\n"},
      {{"config", "--config", "/nonexistent.json"},
       {},
       2,
       "ragctl config: 配置文件无法使用: /nonexistent.json: 文件不存在\n"},
      {{"config", "--config=/nonexistent.json"}, {}, 2, "/nonexistent.json: 文件不存在\n"},
      {{"store", "stats", "--data-dir", "/nonexistent/rag"}, {}, 1, "ragctl store: 数据目录不存在: /nonexistent/rag\n"},
  };
  for (const Case& c : cases) {
    const RagctlRun run = ragctl(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << joined(c.args) << "\n" << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << joined(c.args) << "\n" << run.err;
  }
}

// With --json every file has its line, whatever happens to it: one that does not exist, and
// each file of a run whose service cannot be reached.
TEST(RagctlConventions, ImportJsonHasALineForEveryFileInEveryOutcome) {
  TempDir dir;
  const auto pdf = dir.write("a.pdf", "%PDF-1.4 not imported");
  const auto missing = dir.path() / "gone.pdf";
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port());
  const RagctlRun run = ragctl({"import", "--json", pdf.string(), missing.string(), "--server=" + nobody});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(R"({"path": ")" + missing.string() + R"(", "paper_id": null, "outcome": "failed", )"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"("error_code": "file_not_found")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"({"path": ")" + pdf.string() + R"(", "paper_id": null, "outcome": "failed", )"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"("error_code": "service_unreachable")"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("1 个路径无法导入"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace rag::test
