// local-models: the embeddings, rerank and OCR chat-completions services on loopback for the
// out-of-the-box setup and the tests.
//   local-models [--host 127.0.0.1] [--port 0] [--port-file PATH] [--dimension 1024]
//                [--faults JSON-ARRAY] [--log-requests]
// Prints the bound port on the first line of stdout (and writes it to --port-file).
#include "model_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

namespace asio = boost::asio;

int usage(const std::string& problem) {
  std::cerr << "local-models: " << problem << "\n"
            << "usage: local-models [--host ADDR] [--port N] [--port-file PATH] [--dimension N]"
               " [--faults JSON-ARRAY] [--log-requests]\n";
  return 2;
}

//! Written to a temporary name first, so a reader never sees a partial number.
void write_port_file(const std::filesystem::path& path, unsigned short port) {
  const auto temporary = path.string() + ".tmp";
  std::ofstream(temporary) << port << "\n";
  std::filesystem::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string port_file;
  rag::local_models::ServerSettings settings;
  boost::json::value faults = boost::json::array();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--log-requests") {
      settings.log_requests = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value for " + option);
    const std::string value = argv[++i];
    try {
      if (option == "--host")
        host = value;
      else if (option == "--port")
        port = static_cast<unsigned short>(std::stoul(value));
      else if (option == "--port-file")
        port_file = value;
      else if (option == "--dimension")
        settings.dimension = std::stoul(value);
      else if (option == "--faults")
        faults = boost::json::parse(value);
      else
        return usage("unknown option " + option);
    } catch (const std::exception& error) {
      return usage("bad value for " + option + ": " + error.what());
    }
  }
  if (settings.dimension < 1) return usage("--dimension must be at least 1");

  try {
    asio::io_context io;
    rag::local_models::ModelServer server(settings);
    server.set_faults(faults);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(host), port});
    const auto bound = acceptor.local_endpoint().port();
    std::cout << bound << std::endl;
    if (!port_file.empty()) write_port_file(port_file, bound);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, server.serve(acceptor), asio::detached);
    io.run();
  } catch (const std::exception& error) {
    std::cerr << "local-models: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
