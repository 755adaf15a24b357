// The subcommands of ragctl; each takes the arguments after its name (argv[0] = its name)
// and returns the process exit status.
#pragma once

namespace rag::cli {

//! ragctl config [--config FILE]: the effective configuration as JSON, secrets masked.
int run_config_command(int argc, char** argv);

//! ragctl import PATH... [--jobs N] [--json] [--server URL]: imports PDF files and the PDFs of
//! folders into a running service, several at a time, following each to its end; 0 when every
//! file was imported or skipped as already in the library, 1 when any failed, 130 after Ctrl-C.
int run_import_command(int argc, char** argv);

//! ragctl search QUERY... [--paper ID]... [--top-k N] [--server URL]: a hybrid search on a
//! running service, one block per result (rank, paper, page, section, score, excerpt).
int run_search_command(int argc, char** argv);

//! ragctl status [--server URL]: a short summary of a running service from its metrics.
int run_status_command(int argc, char** argv);

//! ragctl reembed [--detach] [--server URL]: a running service embeds its library again with the
//! configured model; followed to its end unless detached; 0 when it completed, 1 when it failed.
int run_reembed_command(int argc, char** argv);

//! `store stats [--data-dir D]`: what the vector store records and the sizes of its files.
int run_store_command(int argc, char** argv);

//! ragctl check [--data-dir D] [--repair]: one line per disagreement between the stores of a
//! data directory and its stored files, then a closing line; 0 when everything agrees, else 1.
//! --repair repairs what can be repaired and exits by a second check.
int run_check_command(int argc, char** argv);

//! ragctl parse FILE.pdf [--ocr-configured] [--markdown]: the probe, the route decision,
//! the page count and the content list of one PDF as one JSON object on standard output.
int run_parse_command(int argc, char** argv);

//! ragctl convert FILE [--format csv]: prints the document's Markdown, or the failure kind and message.
int run_convert_command(int argc, char** argv);

//! ragctl segment [TEXT...]: the keyword index's tokens of TEXT (or of standard input), one per line.
int run_segment_command(int argc, char** argv);

//! ragctl clean FILE.md [--stats]: the cleaned Markdown, or with --stats its statistics and logs.
int run_clean_command(int argc, char** argv);

//! ragctl chunk FILE.pdf|CONTENT_LIST.json|FILE.md [--config rag.json]: the chunks as JSON lines,
//! chunked with the configured (or the given file's) chunker settings.
int run_chunk_command(int argc, char** argv);

}  // namespace rag::cli
