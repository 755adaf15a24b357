// The ragctl subcommands. Each takes the arguments from its own name on (argv[0] is the
// subcommand, e.g. "parse") and returns the process exit status.
#pragma once

namespace rag::cli {

//! ragctl parse FILE.pdf [--ocr-configured] [--markdown]: the probe, the route decision,
//! the page count and the content list of one PDF as one JSON object on standard output.
int run_parse_command(int argc, char** argv);

}  // namespace rag::cli
