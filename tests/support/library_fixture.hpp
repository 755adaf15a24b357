// A library on a fresh data directory served in-process: the real stores and routes, papers
// and chunks written straight into the stores.
#pragma once

#include "app/service_app.hpp"
#include "library/doc_manager.hpp"
#include "stores/keyword/bm25_store.hpp"
#include "stores/metadata/sqlite_store.hpp"
#include "stores/vectors/vector_store.hpp"
#include "support/http_test_client.hpp"
#include "support/library_writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace rag::test {

class LibraryFixture : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv state_root{"LARKSPUR_STATE_ROOT", (dir.path() / "state").c_str()};
  // The server (and its event loop) outlives the components: pooled client connections
  // belong to its loop.
  std::unique_ptr<TestServer> server;
  ServiceApp app;

  //! Writes settings.json under the state root before the components are built.
  void write_settings(const std::string& json) { dir.write("state/config/settings.json", json); }

  void start() {
    start_components(app, load_rag_config(), {dir.path() / "data/rag", {dir.path()}});
    mount_routes(app);
    server = std::make_unique<TestServer>(app.router);
  }

  SQLiteStore& sqlite() { return *app.components.sqlite; }

  //! A paper with a stored file and n chunks (see LibraryWriter::add_paper).
  std::string add_paper(const std::string& title, int chunks, std::optional<std::int64_t> year = std::nullopt,
                        const std::string& text = "") {
    return LibraryWriter(dir.path(), sqlite(), *app.components.vector_store, *app.components.bm25)
        .add_paper(title, chunks, year, text);
  }

  HttpResult call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(server->port(), method, target, body, headers);
  }

  boost::json::value json_of(const HttpResult& r) { return boost::json::parse(r.body); }
};

}  // namespace rag::test
