/*
 * Drives a running service from a test: puts a PDF under its root, imports it over HTTP, then
 * looks at the result in the database or through ragctl. The paper id returned by the import is
 * the key for paper_status.
 */
#include "support/library_session.hpp"

#include "support/child_process.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <stdexcept>

namespace rag::test {

namespace fs = std::filesystem;

fs::path write_paper(const RagServiceProcess& service, const std::string& name, const std::vector<PdfPage>& pages) {
  fs::path path = service.root() / "incoming" / name;
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << write_pdf(pages);
  return path;
}

std::string import_and_follow(const RagServiceProcess& service, const fs::path& pdf) {
  // The path goes into the JSON unescaped, so it must hold no quotes or backslashes.
  const auto answer = service.request("POST", "/api/import", R"({"file_path": ")" + pdf.string() + R"("})");
  if (answer.status != 200) throw std::runtime_error("import answered " + answer.body);
  std::string id(boost::json::parse(answer.body).at("paper_id").as_string());
  service.follow_progress(id);
  return id;
}

std::string paper_status(const RagServiceProcess& service, const std::string& paper_id) {
  const auto rows =
      sqlite_rows(service.data_dir() / "metadata.db", "SELECT status FROM papers WHERE paper_id = '" + paper_id + "'");
  // The placeholder lets a comparison fail with a readable text when the paper has no row.
  return rows.empty() ? "<no paper>" : rows[0][0];
}

std::pair<std::optional<int>, std::string> run_ragctl(const RagServiceProcess& service,
                                                      const std::vector<std::string>& args, double timeout_s) {
  // Each run uses this same path, so the output is read back before returning.
  const fs::path out = service.root() / "ragctl-output.txt";
  ChildProcess ragctl(fs::path(RAG_BIN_DIR) / "ragctl", args, {}, out);
  const auto code = ragctl.wait_exit(timeout_s);
  return {code, read_file(out)};
}

std::pair<std::optional<int>, std::string> library_check(const RagServiceProcess& service) {
  return run_ragctl(service, {"check", "--data-dir", service.data_dir().string()});
}

std::vector<std::string> against(const RagServiceProcess& service, std::vector<std::string> args) {
  args.push_back("--server");
  args.push_back("http://127.0.0.1:" + std::to_string(service.port()));
  return args;
}

}  // namespace rag::test
