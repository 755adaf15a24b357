// The ragctl subcommands; each takes the arguments after its name (argv[0] is the subcommand)
// and returns the process exit code.
#pragma once

namespace rag::cli {

//! ragctl clean FILE.md [--stats]: the cleaned Markdown, or with --stats its statistics and logs.
int run_clean_command(int argc, char** argv);

//! ragctl chunk CONTENT_LIST.json|FILE.md [--config rag.json]: the chunks as JSON lines.
int run_chunk_command(int argc, char** argv);

}  // namespace rag::cli
