/*
 * Builds the components the service runs on: the configuration decides the data directory, which
 * is created first because the metadata database is opened inside it.
 */
#include "rag_setup.hpp"

#include "base/log.hpp"
#include "stores/sqlite_store.hpp"

#include <cstdlib>

namespace rag {

namespace fs = std::filesystem;

fs::path choose_data_dir(const RAGDatabaseConfig& config) {
  // A variable set to an empty string counts as unset, so the configured directory still applies.
  if (const char* env = std::getenv("RAG_DATA_DIR"); env && *env) return fs::path(env);
  if (!config.storage.data_dir.empty()) return fs::path(config.storage.data_dir);
  return fs::current_path();
}

RagComponents create_rag_database(const std::optional<std::string>& config_path) {
  RagComponents c;
  c.config = load_rag_config(config_path);
  c.data_dir = choose_data_dir(c.config);
  fs::create_directories(c.data_dir);

  c.sqlite = std::make_shared<SQLiteStore>(c.data_dir / "metadata.db");
  c.sqlite->initialize();

  log::larkspur().info("Stores 初始化完成: {}", c.data_dir.string());
  log::larkspur().info("rag_database 初始化完成");
  return c;
}

}  // namespace rag
