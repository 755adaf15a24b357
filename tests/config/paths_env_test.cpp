/*
 * Checks how file locations and settings are derived from the process environment. The path tests
 * go from a data directory to a deployment root, then resolve stored file names against it; the
 * last test loads a .env file and reads the results back through getenv. Working directory and
 * environment are process-wide state, so each test sets them through scoped helpers before the
 * call it checks.
 */
#include "config/paths.hpp"

#include "config/dotenv.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rag {
namespace {

namespace fs = std::filesystem;

TEST(DeploymentPaths, RootFollowsDataDir) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  {
    // The root lies two levels above the data directory: /srv/lib/data/rag gives /srv/lib, and
    // uploads sits beside rag under data.
    test::ScopedEnv env("RAG_DATA_DIR", "/srv/lib/data/rag");
    EXPECT_EQ(paths::deployment_from_environment().root, fs::path("/srv/lib"));
    EXPECT_EQ(paths::deployment_from_environment().uploads_dir(), fs::path("/srv/lib/data/uploads"));
  }
  {
    // A relative value counts from the working directory, so two levels up from data/rag is the
    // temporary directory itself.
    test::ScopedEnv env("RAG_DATA_DIR", "data/rag");
    EXPECT_EQ(paths::deployment_from_environment().root, dir.path());
  }
  {
    test::ScopedEnv env("RAG_DATA_DIR", "");
    EXPECT_EQ(paths::deployment_from_environment().root, dir.path());
  }
}

TEST(DeploymentPaths, StoredPathsResolveAgainstTheRoot) {
  test::TempDir dir;
  const DeploymentPaths deployment = DeploymentPaths::of_data_dir(dir.path() / "data/rag");
  dir.write("data/uploads/abc_paper.pdf", "%PDF");
  // resolve only builds the path; the file need not exist.
  EXPECT_EQ(deployment.resolve("data/uploads/missing.pdf"), dir.path() / "data/uploads/missing.pdf");
  EXPECT_EQ(deployment.resolve("/abs/x.pdf"), fs::path("/abs/x.pdf"));
  EXPECT_EQ(deployment.existing_file("data/uploads/abc_paper.pdf"), dir.path() / "data/uploads/abc_paper.pdf");
  EXPECT_EQ(deployment.existing_file((dir.path() / "data/uploads/abc_paper.pdf").string()),
            dir.path() / "data/uploads/abc_paper.pdf");
  EXPECT_FALSE(deployment.existing_file("/gone/x.pdf"));
  // Joined to the root, an empty name would give the root directory, which exists but is no file.
  EXPECT_FALSE(deployment.existing_file(""));
  EXPECT_FALSE(deployment.existing_file(std::nullopt));
}

TEST(DotEnv, FillsOnlyMissingVariables) {
  test::TempDir dir;
  test::ScopedEnv present("RAG_T_PRESENT", "env");
  // Set but empty still counts as present, so the file's value must not replace it.
  test::ScopedEnv empty("RAG_T_EMPTY", "");
  // These four must start unset, since a value inherited from the shell would be kept and change
  // the count below.
  test::ScopedEnv a("RAG_T_QUOTED", nullptr);
  test::ScopedEnv b("RAG_T_SINGLE", nullptr);
  test::ScopedEnv c("RAG_T_COMMENT", nullptr);
  test::ScopedEnv d("RAG_T_SPACED", nullptr);
  const auto file = dir.write(".env",
                              "# RAG_T_COMMENT=1\n"
                              "RAG_T_PRESENT=file\n"
                              "RAG_T_EMPTY=file\n"
                              "  RAG_T_QUOTED = \"\"a=b\"\"  \n"
                              "RAG_T_SINGLE='x'\n"
                              "no equals sign\n"
                              "RAG_T_SPACED =  two words \n");
  // Counts variables set, not lines read: QUOTED, SINGLE and SPACED.
  EXPECT_EQ(load_dotenv(file), 3);
  EXPECT_STREQ(std::getenv("RAG_T_PRESENT"), "env");
  EXPECT_STREQ(std::getenv("RAG_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("RAG_T_QUOTED"), "a=b");
  EXPECT_STREQ(std::getenv("RAG_T_SINGLE"), "x");
  EXPECT_STREQ(std::getenv("RAG_T_SPACED"), "two words");
  EXPECT_EQ(std::getenv("RAG_T_COMMENT"), nullptr);
  EXPECT_EQ(load_dotenv(dir.path() / "absent.env"), 0);
}

}  // namespace
}  // namespace rag
