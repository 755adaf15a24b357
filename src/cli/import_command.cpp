// ragctl import: uploads PDFs to a running service and follows each one's progress stream
// with a progress bar, ending with the paper id or the failure's message and code.
#include "base/json_members.hpp"
#include "base/py_json.hpp"
#include "cli/commands.hpp"
#include "cli/service_client.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rag::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kBoundary = "----ragctl-import-boundary";
constexpr int kBarWidth = 30;

//! Uploads one file as multipart form data, streamed from disk; returns the answer.
StringResponse upload(const ServerAddress& server, const fs::path& file) {
  Connection c(server);
  std::string name = file.filename().string();
  std::string head = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  const auto size = fs::file_size(file);

  bhttp::request<bhttp::empty_body> req{bhttp::verb::post, "/api/import/upload", 11};
  req.set(bhttp::field::host, c.host);
  req.set(bhttp::field::content_type, std::string("multipart/form-data; boundary=") + kBoundary);
  req.content_length(head.size() + size + tail.size());
  req.keep_alive(false);
  bhttp::request_serializer<bhttp::empty_body> serializer(req);
  bhttp::write_header(c.socket, serializer);
  asio::write(c.socket, asio::buffer(head));
  std::ifstream in(file, std::ios::binary);
  std::array<char, 64 * 1024> block{};
  while (in) {
    in.read(block.data(), block.size());
    if (in.gcount() > 0) asio::write(c.socket, asio::buffer(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  asio::write(c.socket, asio::buffer(tail));

  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(c.socket, buffer, res);
  return res;
}

//! One progress line, redrawn in place: bar, percent, stage, detail and pages.
void draw(const std::string& label, const json::object& event) {
  const std::int64_t percent = std::clamp<std::int64_t>(int64_member(event, "percent"), 0, 100);
  const int filled = static_cast<int>(percent * kBarWidth / 100);
  std::string line = "\r" + label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
                     std::to_string(percent) + "% " + string_member(event, "stage");
  if (const auto detail = string_member(event, "stage_detail"); !detail.empty()) line += " " + detail;
  if (event.contains("total_pages") && int64_member(event, "total_pages") > 0)
    line += " " + std::to_string(int64_member(event, "extracted_pages")) + "/" + std::to_string(int64_member(event, "total_pages")) + " 页";
  std::fprintf(stdout, "%s\033[K", line.c_str());
  std::fflush(stdout);
}

//! Follows the paper's progress stream to its end; true when the import finished "done".
bool follow(const ServerAddress& server, const std::string& label, const std::string& paper_id) {
  Connection c(server);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/import/" + paper_id + "/progress", 11};
  req.set(bhttp::field::host, c.host);
  req.set(bhttp::field::accept, "text/event-stream");
  bhttp::write(c.socket, req);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  bhttp::read_header(c.socket, buffer, parser);
  if (parser.get().result_int() != 200) {
    std::fprintf(stdout, "%s: 进度流打开失败 (HTTP %u)\n", label.c_str(), parser.get().result_int());
    return false;
  }

  std::string pending;  // undispatched stream text
  std::string event_name, data;
  json::object last;
  std::array<char, 8192> block{};
  while (!parser.is_done()) {
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    beast::error_code ec;
    bhttp::read(c.socket, buffer, parser, ec);
    if (ec && ec != bhttp::error::need_buffer) break;
    pending.append(block.data(), block.size() - parser.get().body().size);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("event:", 0) == 0) {
        event_name = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
      } else if (line.rfind("data:", 0) == 0) {
        data += (data.empty() ? "" : "\n") + line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
      } else if (line.empty() && !data.empty()) {
        const json::value value = pyjson::loads(data);
        if (event_name == "message" && value.is_object()) {
          last = value.as_object();
          draw(label, last);
        } else if (event_name == "import_complete" && value.is_object()) {
          std::fprintf(stdout, "\n");
          if (value.as_object().at("stage").as_string() == "done") {
            std::fprintf(stdout, "%s: 导入完成 paper_id=%s\n", label.c_str(), paper_id.c_str());
            return true;
          }
          const json::value* error = last.if_contains("error");
          const json::value* code = last.if_contains("error_code");
          std::fprintf(stdout, "%s: 导入失败 paper_id=%s: %s (error_code=%s)\n", label.c_str(), paper_id.c_str(),
                       error && error->is_string() ? error->as_string().c_str() : "",
                       code && code->is_string() ? code->as_string().c_str() : "None");
          return false;
        }
        event_name.clear();
        data.clear();
      } else if (line.empty()) {
        event_name.clear();
      }
    }
  }
  std::fprintf(stdout, "\n%s: 进度流意外结束 paper_id=%s\n", label.c_str(), paper_id.c_str());
  return false;
}

int usage() {
  std::fprintf(stderr, "usage: ragctl import FILE.pdf... [--server URL]\n");
  return 2;
}

}  // namespace

int run_import_command(int argc, char** argv) {
  std::string server_url = kDefaultServer;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      server_url = argv[++i];
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) return usage();
  const auto server = parse_server(server_url);
  if (!server) {
    std::fprintf(stderr, "ragctl import: 无法识别的服务地址: %s\n", server_url.c_str());
    return 2;
  }

  int failures = 0;
  for (const auto& file : files) {
    const std::string label = file.filename().string();
    if (!fs::is_regular_file(file)) {
      std::fprintf(stdout, "%s: 文件不存在: %s\n", label.c_str(), file.string().c_str());
      ++failures;
      continue;
    }
    const auto res = upload(*server, file);
    if (res.result_int() != 200) {
      std::fprintf(stdout, "%s: 上传被拒绝 (HTTP %u): %s\n", label.c_str(), res.result_int(),
                   error_detail(res).c_str());
      ++failures;
      continue;
    }
    const json::value body = pyjson::loads(res.body());
    if (!follow(*server, label, std::string(body.as_object().at("paper_id").as_string()))) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace rag::cli
