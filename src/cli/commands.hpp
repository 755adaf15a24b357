// ragctl's subcommands. Each receives argv[0] = the subcommand's name and its own arguments
// after it, and returns the process exit status.
#pragma once

namespace rag::cli {

//! ragctl segment [TEXT...]: the keyword index's tokens of TEXT (or of standard input), one per line.
int run_segment_command(int argc, char** argv);

}  // namespace rag::cli
