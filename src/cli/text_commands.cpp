// ragctl clean and ragctl chunk: the cleaning and chunking stages run on one file (a PDF goes
// through the local parse path first).
#include "cli/cli_config.hpp"
#include "cli/commands.hpp"

#include "base/py_json.hpp"
#include "config/config.hpp"
#include "ingestion/chunker/semantic_chunker.hpp"
#include "ingestion/cleaner/markdown_cleaner.hpp"
#include "ingestion/parser/pdf_inspector_parser.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag::cli {
namespace {

// Returns the file's bytes unchanged: binary mode rules out line-end translation, and the encoding
// is not checked. An empty file gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取文件: " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes an anchor's fields as a JSON object. The two lists are copied into JSON arrays first and
// then moved into the object.
boost::json::object anchor_json(const Anchor& a) {
  boost::json::array bbox(a.bbox.begin(), a.bbox.end());
  boost::json::array heading_path(a.heading_path.begin(), a.heading_path.end());
  return {{"anchor_id", a.anchor_id},
          {"page", a.page},
          {"bbox", std::move(bbox)},
          {"block_type", a.block_type},
          {"heading_path", std::move(heading_path)},
          {"char_start", a.char_start},
          {"char_end", a.char_end},
          {"source_file_path", a.source_file_path},
          {"block_id", a.block_id},
          {"parent_anchor_id", a.parent_anchor_id},
          {"source_text_hash", a.source_text_hash}};
}

// Nests the anchors through anchor_json, so one chunk with its source positions becomes a single
// JSON value for run_chunk to print.
boost::json::object chunk_json(const Chunk& c) {
  boost::json::array anchors;
  for (const Anchor& a : c.anchors) anchors.push_back(anchor_json(a));
  return {{"chunk_id", c.chunk_id},
          {"content", c.content},
          {"anchors", std::move(anchors)},
          {"token_count", c.token_count},
          {"section_title", c.section_title},
          {"section_level", c.section_level},
          {"chunk_type", c.chunk_type},
          {"parent_chunk_id", c.parent_chunk_id},
          {"image_refs", boost::json::array(c.image_refs.begin(), c.image_refs.end())}};
}

// Markdown standing in for a parse's raw Markdown: the texts of the content list's blocks.
std::string markdown_of(const boost::json::array& content_list) {
  std::string out;
  // Skips whatever has no string "text", such as a block without text, and puts an empty line
  // between texts, so that each block stays a Markdown paragraph of its own.
  const auto add = [&](const boost::json::value& item) {
    const boost::json::object* block = item.if_object();
    const boost::json::value* text = block ? block->if_contains("text") : nullptr;
    if (!text || !text->is_string()) return;
    if (!out.empty()) out += "\n\n";
    out += text->as_string();
  };
  for (const boost::json::value& item : content_list) {
    // An item may itself be a list of blocks, which is opened one level deep.
    // [{"text":"A"},[{"text":"B"},{}]] gives "A", an empty line and "B"; a list nested further is
    // skipped by add.
    if (item.is_array()) {
      for (const boost::json::value& member : item.as_array()) add(member);
    } else {
      add(item);
    }
  }
  return out;
}

int run_clean(const Arguments& args) {
  const CleaningResult result = clean_mineru_output(read_text(args.operands.front()));
  if (args.has("--stats")) {
    // The cleaning has run in full either way; --stats just replaces the Markdown on stdout with
    // the report.
    const boost::json::object report{{"stats", result.stats}, {"logs", result.logs}};
    std::cout << pyjson::dumps(report, {.ensure_ascii = false}) << "\n";
  } else {
    // No line break is added, so redirected output is exactly the cleaned text.
    std::cout << result.markdown;
  }
  return 0;
}

// Brings the three kinds of input to the same form, cleaned Markdown plus optional metadata, and
// chunks it. The extension alone picks the route, and anything other than .pdf and .json is read
// as Markdown.
int run_chunk(const Arguments& args) {
  const std::string& path = args.operands.front();
  const std::string extension = std::filesystem::path(path).extension().string();
  // The settings are read before the input file, so a problem in them shows up before a possibly
  // long parse.
  const SemanticChunker chunker(checked_config(args.value("--config")).chunker);
  std::vector<Chunk> chunks;
  if (extension == ".pdf") {
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("文件不存在: " + path);
    const LocalExtract extract = PdfInspectorParser().parse_with_probe(path).second;
    MineruMetadata metadata;
    // The chunker gets the content list beside the Markdown, because cleaned text alone does not
    // carry the structure the parse recorded.
    metadata.content_list = extract.build_content_list();
    chunks = chunker.chunk(clean_mineru_output(extract.markdown).markdown, path, metadata);
  } else if (extension == ".json") {
    const boost::json::value parsed = pyjson::loads(read_text(path));
    boost::json::object metadata;
    // An object is taken as the metadata itself; any other value, normally a bare content list, is
    // wrapped under "content_list", so both shapes continue alike.
    if (parsed.is_object()) {
      metadata = parsed.as_object();
    } else {
      metadata["content_list"] = parsed;
    }
    const boost::json::value* list = metadata.if_contains("content_list");
    // Without a content list the Markdown is empty, and the chunker still receives the metadata.
    const std::string raw = list && list->is_array() ? markdown_of(list->as_array()) : "";
    chunks = chunker.chunk(clean_mineru_output(raw).markdown, path, &metadata);
  } else {
    chunks = chunker.chunk(clean_mineru_output(read_text(path)).markdown, path);
  }
  // Printing starts after all chunks are built, so a failure in chunking leaves no partial output.
  // Line breaks inside a chunk's content are escaped by JSON, which keeps one chunk to one line,
  // and non-ASCII text stays readable.
  for (const Chunk& chunk : chunks) std::cout << pyjson::dumps(chunk_json(chunk), {.ensure_ascii = false}) << "\n";
  return 0;
}

CommandSpec clean_spec() {
  return {.operands = "FILE.md",
          .description = "Runs the cleaning stage over one Markdown file and prints the result.\n",
          .options = {{"--stats", nullptr, "print the cleaning's statistics and logs as JSON instead"}},
          .min_operands = 1,
          .max_operands = 1};
}

CommandSpec chunk_spec() {
  return {
      .operands = "FILE.pdf|CONTENT_LIST.json|FILE.md",
      .description =
          "Chunks one file with the configured chunker settings (a PDF goes through the local\n"
          "parse and the cleaning first) and prints one JSON line per chunk.\n",
      .options = {{"--config", "FILE", "take the chunker settings from this file (settings.json or rag.json shape)"}},
      .min_operands = 1,
      .max_operands = 1};
}

}  // namespace

Command clean_command() {
  return {"clean", "the cleaned Markdown of a parse (or its statistics)", clean_spec, run_clean};
}

Command chunk_command() { return {"chunk", "the chunks of one file as JSON lines", chunk_spec, run_chunk}; }

}  // namespace rag::cli
