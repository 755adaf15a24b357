// Entry points of the ragctl subcommands; each takes the arguments after its own name.
#pragma once

namespace rag::cli {

//! ragctl convert FILE [--format csv]: prints the document's Markdown, or the failure kind and message.
int run_convert_command(int argc, char** argv);

}  // namespace rag::cli
