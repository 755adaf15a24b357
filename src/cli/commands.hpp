// The ragctl subcommands. Each receives the arguments from its own name on (argv[0] is the
// subcommand's name) and returns the process exit status.
#pragma once

namespace rag::cli {

//! `store stats [--data-dir D]`: what the vector store records and the sizes of its files.
int run_store_command(int argc, char** argv);

}  // namespace rag::cli
