// cmake --install lays out the installation tree README describes, and the installed programs
// run from it: the service finds its data file beside it, ragctl the configuration two levels up.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace rag::test {
namespace {

namespace fs = std::filesystem;

// The test installs from the tree that was built into a temporary prefix, so it leaves nothing on
// the machine, then starts the installed copies rather than the built ones.
TEST(InstallTree, ProgramsDataFilesAndConfigurationFindEachOther) {
  TempDir dir;
  const fs::path prefix = dir.path() / "opt/rag";
  // The build tree is taken to be the parent of RAG_BIN_DIR. The command's output goes to a log so
  // that a failed install can show it in the assertion message.
  const std::string install = "cmake --install '" + fs::path(RAG_BIN_DIR).parent_path().string() + "' --prefix '" +
                              prefix.string() + "' > '" + (dir.path() / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << read_file(dir.path() / "install.log");
  for (const char* file : {"service/bin/rag-service", "service/bin/ragctl", "service/bin/segmenter_data.bin",
                           "service/bin/ocr_defaults.json", "config/settings.example.json", "config/rag.example.json"})
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;

  ChildProcess version(prefix / "service/bin/rag-service", {"--version"}, {}, dir.path() / "version.txt");
  EXPECT_EQ(version.wait_exit(20), 0);
  EXPECT_EQ(read_file(dir.path() / "version.txt"), "rag-service 1.0.0\n");

  // The installation provides the example settings, while the expected files_read names
  // settings.json, so the copy has to exist before ragctl starts.
  fs::copy_file(prefix / "config/settings.example.json", prefix / "config/settings.json");
  ChildProcess config(prefix / "service/bin/ragctl", {"config"},
                      {{"RAG_DATA_DIR", std::nullopt}, {"LARKSPUR_STATE_ROOT", std::nullopt}},
                      dir.path() / "config.txt", dir.path());
  EXPECT_EQ(config.wait_exit(20), 0) << read_file(dir.path() / "config.txt");
  const std::string out = read_file(dir.path() / "config.txt");
  // The bracket straight after the path makes this an exact one-element list: a second settings
  // file read from elsewhere would fail the test.
  EXPECT_NE(out.find("\"files_read\": [\"" + (prefix / "config/settings.json").string() + "\"]"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"model\": \"BAAI/bge-m3\""), std::string::npos) << out;
}

}  // namespace
}  // namespace rag::test
