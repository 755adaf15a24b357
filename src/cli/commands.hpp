// The subcommands of ragctl: each is its name, its argument description (what --help prints
// and the parser checks) and the function that runs it over the parsed arguments, returning the
// exit status. ragctl.cpp lists them; a new command is one more function here and one more line there.
#pragma once

#include "cli/arguments.hpp"

namespace rag::cli {

struct Command {
  const char* name;       //!< as typed after ragctl
  const char* summary;    //!< its line in ragctl --help
  CommandSpec (*spec)();  //!< built when the command runs (a default may read the configuration)
  int (*run)(const Arguments&);
};

//! ragctl config: the configuration in force as JSON, secrets masked, with the files read.
Command config_command();

//! ragctl parse FILE.pdf: the probe, the route decision, the page count and the content list.
Command parse_command();

//! ragctl convert FILE: an office document's Markdown, or the failure kind and message.
Command convert_command();

//! ragctl store stats: what the vector store records and the sizes of its files.
Command store_command();

//! ragctl reembed: a running service embeds its library again with the configured model.
Command reembed_command();

//! ragctl check: the stores of a data directory against each other and the stored files;
//! --repair repairs what can be repaired (refused while a service holds the directory).
Command check_command();

//! ragctl backup DEST: a running service copies its library, consistent at one moment.
Command backup_command();

//! ragctl restore SRC: a backup takes the place of a stopped service's library.
Command restore_command();

//! ragctl segment [TEXT...]: the keyword index's tokens, one per line.
Command segment_command();

//! ragctl clean FILE.md: the cleaned Markdown, or with --stats its statistics and logs.
Command clean_command();

//! ragctl chunk FILE: the chunks as JSON lines.
Command chunk_command();

//! ragctl import PATH...: imports PDFs into a running service and follows each to its end.
Command import_command();

//! ragctl search QUERY...: a hybrid search on a running service.
Command search_command();

//! ragctl status: a short summary of a running service from its metrics.
Command status_command();

}  // namespace rag::cli
