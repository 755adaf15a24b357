// ragctl backup DEST: has a running service copy its library into DEST
// (POST /api/internal/backup) and prints what the copy holds and how long writes waited.
#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "cli/commands.hpp"
#include "cli/service_client.hpp"

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

namespace rag::cli {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;

// A member that is missing or not a number counts as 0, so the summary can still be printed;
// integers and floating-point values are both accepted.
double number_member(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_number() ? value->to_number<double>() : 0;
}

// The destination is made absolute against this process's working directory before it is sent:
// ../b typed in /home/x goes out as /home/b. Nothing is copied here; the service does the work
// while this call waits for its answer.
int run(const Arguments& args) {
  const std::string url = server_url(args);
  const auto server = parse_server(url);
  if (!server) throw UsageError("无法识别的服务地址: " + url);
  // The service resolves the path on its own file system, from its own working directory.
  const std::filesystem::path dest = std::filesystem::absolute(args.operands.front()).lexically_normal();
  // Both switches are sent every time, as false when the flag was not given.
  const json::object body{
      {"dest", dest.string()}, {"uploads", args.has("--uploads")}, {"caches", args.has("--caches")}};
  const StringResponse res = send_request(*server, bhttp::verb::post, "/api/internal/backup", pyjson::dumps(body));
  // A refusal ends with status 1, distinct from the 2 of a usage error.
  if (res.result_int() != 200) {
    std::fprintf(stderr, "ragctl backup: 服务拒绝 (HTTP %u): %s\n", res.result_int(), error_detail(res).c_str());
    return 1;
  }
  // The answer must be an object with a files array, else these accesses throw; the figures read
  // through number_member may be absent.
  const json::value answer = pyjson::loads(res.body());
  const json::object& summary = answer.as_object();
  std::printf("备份完成: %s\n", dest.c_str());
  // Megabytes are decimal: 52,400,000 bytes print as 52.4 MB.
  std::printf("%zu 个文件, %.1f MB, 用时 %.2f 秒, 写入暂停 %.3f 秒\n", summary.at("files").as_array().size(),
              number_member(summary, "bytes") / 1e6, number_member(summary, "seconds"),
              number_member(summary, "writes_held_seconds"));
  std::printf("向量模型: %s\n", string_member(summary, "embedding_model").c_str());
  return 0;
}

// Exactly one operand is required, which is what lets run take operands.front() without a check.
CommandSpec backup_spec() {
  return {.operands = "DEST",
          .description =
              "Has a running service copy its library into DEST, a directory that does not exist or is\n"
              "empty, outside the data directory: the metadata database, the vector store and the keyword\n"
              "index as they stand at one moment (imports, deletes and other writes wait while they are\n"
              "copied; searches go on), then manifest.json with each file's size and SHA-256. A backup\n"
              "without manifest.json is incomplete. Restore it with ragctl restore.\n",
          .options = {{"--uploads", nullptr, "also copy the uploaded PDFs (data/uploads)"},
                      {"--caches", nullptr, "also copy the stores of model answers (OCR pages, embeddings)"},
                      server_option()},
          .min_operands = 1,
          .max_operands = 1};
}

}  // namespace

Command backup_command() {
  return {"backup", "copy a running service's library, consistent at one moment", backup_spec, run};
}

}  // namespace rag::cli
