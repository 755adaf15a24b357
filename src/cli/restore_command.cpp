// ragctl restore SRC [--data-dir D]: puts a backup in place of a stopped service's library.
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"

#include "library/library_restore.hpp"

#include <cstdio>
#include <filesystem>

namespace rag::cli {

namespace {

int run(const Arguments& args) {
  // The path is made absolute and tidied before the deployment paths are derived from it: run in
  // /srv, "./old/../data" becomes "/srv/data". The tidying is purely textual and does not resolve
  // symbolic links.
  const std::filesystem::path data_dir = std::filesystem::absolute(data_dir_of(args)).lexically_normal();
  const LibraryLocation where{data_dir, DeploymentPaths::of_data_dir(data_dir)};
  // Declared outside the try because the report after it reads the manifest.
  BackupManifest manifest;
  try {
    // front() needs at least one operand, which is why restore_spec sets min_operands to 1.
    // Exceptions other than BackupRefused pass to the caller in ragctl.cpp, which prints them
    // under the same "ragctl restore:" prefix and also returns 1.
    manifest = restore_library(args.operands.front(), where);
  } catch (const BackupRefused& e) {
    std::fprintf(stderr, "ragctl restore: %s\n", e.what());
    return 1;
  }
  std::printf("已恢复到 %s: %zu 个文件, 备份于 %s, 向量模型 %s\n", data_dir.c_str(), manifest.files.size(),
              manifest.created_at.c_str(), manifest.embedding_model.c_str());
  // A backup without uploads is still a success: the note tells the user which directory was left
  // alone, and the exit code stays 0.
  if (!manifest.uploads)
    std::printf("备份不含上传的文件: 上传目录 %s 保持原样\n", where.deployment.uploads_dir().c_str());
  return 0;
}

CommandSpec restore_spec() {
  return {.operands = "SRC",
          .description =
              "Puts the backup at SRC (made by ragctl backup) in place of the library of a stopped service.\n"
              "Refused while a service holds the data directory, and for a backup without manifest.json or\n"
              "with a file that disagrees with it. The backup is copied beside the data directory and then\n"
              "exchanged with it in one step: a restore cut off leaves the old library whole. Uploads in the\n"
              "backup are added to the uploads directory. Run ragctl check afterwards.\n",
          .options = {data_dir_option()},
          .min_operands = 1,
          .max_operands = 1};
}

}  // namespace

Command restore_command() {
  return {"restore", "put a backup in place of a stopped service's library", restore_spec, run};
}

}  // namespace rag::cli
