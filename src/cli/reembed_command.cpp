// ragctl reembed: has a running service embed every chunk of its library again with the
// configured embedding model (POST /api/internal/reembed) and follows it to its end
// (GET /api/internal/reembed), one line whenever the count of chunks done moves.
#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "cli/commands.hpp"
#include "cli/service_client.hpp"

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace rag::cli {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;

constexpr auto kPollInterval = std::chrono::milliseconds(500);

//! The progress object of an answer, or nullopt (with a message) when the service refused.
std::optional<json::object> progress_of(const StringResponse& res) {
  if (res.result_int() != 200) {
    std::fprintf(stderr, "ragctl reembed: 服务拒绝 (HTTP %u): %s\n", res.result_int(), error_detail(res).c_str());
    return std::nullopt;
  }
  const json::value answer = pyjson::loads(res.body());
  if (!answer.is_object()) return std::nullopt;
  return answer.as_object();
}

// A missing or non-numeric member counts as 0. Reading through double accepts both integer and
// floating JSON numbers, and is exact for counts up to 2^53.
long long count_member(const json::object& progress, const char* key) {
  const json::value* value = progress.if_contains(key);
  return value && value->is_number() ? static_cast<long long>(value->to_number<double>()) : 0;
}

int run(const Arguments& args) {
  const std::string url = server_url(args);
  const auto server = parse_server(url);
  // Thrown before any request is sent, so a mistyped address starts nothing in the service.
  if (!server) throw UsageError("无法识别的服务地址: " + url);
  const bool detach = args.has("--detach");
  // The answer to the POST is read as the same kind of progress object that the later GETs return,
  // so the model and the first status are known without a second request.
  auto progress = progress_of(send_request(*server, bhttp::verb::post, "/api/internal/reembed"));
  if (!progress) return 1;
  std::printf("重新生成向量: 模型 %s\n", string_member(*progress, "model").c_str());
  // With --detach, 0 means only that the service accepted the request, not that the run completed.
  if (detach) return 0;
  // No count of chunks done equals -1, so the first pass prints a line even at 0, for example "0 /
  // 1200".
  long long shown = -1;
  // Any status other than "running" ends the loop, a missing one included, and the check below
  // accepts only "completed". When the first answer is no longer running, no count line is
  // printed.
  while (string_member(*progress, "status") == "running") {
    const long long done = count_member(*progress, "done");
    if (done != shown) {
      std::printf("%lld / %lld\n", done, count_member(*progress, "total"));
      // A stdout that leads to a pipe or file is buffered in blocks; without the flush the counts
      // would show up late and all together.
      std::fflush(stdout);
      shown = done;
    }
    std::this_thread::sleep_for(kPollInterval);
    // Each poll replaces the whole object, so the final status, message and total come from the
    // last answer.
    progress = progress_of(send_request(*server, bhttp::verb::get, "/api/internal/reembed"));
    if (!progress) return 1;
  }
  if (string_member(*progress, "status") != "completed") {
    std::fprintf(stderr, "ragctl reembed: 失败: %s\n", string_member(*progress, "message").c_str());
    return 1;
  }
  std::printf("完成: %lld 个分块, 已换用新的向量库\n", count_member(*progress, "total"));
  return 0;
}

CommandSpec reembed_spec() {
  return {.operands = "",
          .description =
              "Embeds every chunk of a running service's library again with the configured embedding model,\n"
              "from the stored chunk texts (nothing is parsed again), into a new vector store that replaces\n"
              "the old one when it holds every chunk; the old one serves searches until then. A run cut off\n"
              "by a stop continues at the next start. Prints the chunks done as they grow; 0 when it ends\n"
              "completed, 1 when it fails.\n",
          .options = {{"--detach", nullptr, "start it and return at once"}, server_option()},
          .max_operands = 0};
}

}  // namespace

Command reembed_command() {
  return {"reembed", "embed the library again with the configured embedding model", reembed_spec, run};
}

}  // namespace rag::cli
