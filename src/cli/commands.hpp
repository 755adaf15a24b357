// The subcommands of ragctl; each takes the arguments after its name (argv[0] = its name).
#pragma once

namespace rag::cli {

//! ragctl config [--config FILE]: the effective configuration as JSON, secrets masked.
int run_config_command(int argc, char** argv);

//! ragctl import FILE.pdf... [--server URL]: uploads each file to a running service and
//! follows its progress with a progress bar, ending with the paper id or the failure.
int run_import_command(int argc, char** argv);

}  // namespace rag::cli
