// The subcommands of ragctl; each takes the arguments after its name (argv[0] = its name)
// and returns the process exit status.
#pragma once

namespace rag::cli {

//! ragctl config [--config FILE]: the effective configuration as JSON, secrets masked.
int run_config_command(int argc, char** argv);

//! ragctl store stats [--data-dir D]: what the stores record and the sizes of their files.
int run_store_command(int argc, char** argv);

}  // namespace rag::cli
