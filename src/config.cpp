/*
 * Turns JSON configuration into a RAGDatabaseConfig and renders one back with its keys masked.
 * Without a path, load_rag_config merges the settings' rag_database object with the rag file; with
 * a path, it reads that file alone and expands its ${NAME} placeholders. Both ways end in
 * build_sections, which lays the typed read overloads over the struct defaults, so a missing key
 * changes nothing. The OCR section starts from ocr_defaults.json in the program's directory. A
 * value of the wrong type costs a warning at worst, except max_concurrent_imports, which throws.
 */
#include "config.hpp"

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "config_files.hpp"
#include "program_dir.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rag {

namespace json = boost::json;

namespace {

// Typed readers: a value of the wrong type keeps the default and is reported once.
void warn_type(const char* section, const char* key) {
  log::larkspur().warn("配置项 {}.{} 类型不符, 使用默认值", section, key);
}

// The type of `out` selects the overload, so changing a field's type in a config struct also
// changes which JSON values it accepts. Missing and null both leave `out` as the caller set it.
void read(const json::object& o, const char* section, const char* key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    out = std::string(v->get_string());
  } else {
    warn_type(section, key);
  }
}

// Doubles are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. A number written as a
// string, such as "5", is not converted: it is reported and the old value stays.
void read(const json::object& o, const char* section, const char* key, int& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_int64()) {
    out = static_cast<int>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<int>(v->get_uint64());
  } else if (v->is_double() && std::isfinite(v->get_double())) {
    // An infinity or NaN has no int value, so it skips this branch and ends in the warning.
    out = static_cast<int>(v->get_double());
  } else if (v->is_bool()) {
    out = v->get_bool() ? 1 : 0;
  } else {
    warn_type(section, key);
  }
}

// is_number() covers signed, unsigned and floating kinds, so 2 and 2.0 in the file read the same.
void read(const json::object& o, const char* section, const char* key, double& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_number()) {
    out = v->to_number<double>();
  } else if (v->is_bool()) {
    out = v->get_bool() ? 1.0 : 0.0;
  } else {
    warn_type(section, key);
  }
}

// Differs from the other readers: any JSON type is accepted through is_set, so nothing is reported
// and the section name is not needed. A present null turns the option off instead of keeping its
// default.
void read(const json::object& o, const char*, const char* key, bool& out) {
  const auto* v = o.if_contains(key);
  if (!v) return;
  out = is_set(v);
}

// A given array replaces the default list whole, it does not extend it. Items that are not strings
// are dropped without a warning: ["a", 1, "b"] gives a and b, and [] gives an empty list.
void read(const json::object& o, const char* section, const char* key, std::vector<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) {
    warn_type(section, key);
    return;
  }
  // Cleared only after the type check, so a value that is not an array leaves the default list
  // intact.
  out.clear();
  for (const auto& item : v->get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
}

// Returns a reference into root, or to a static empty object, so root must outlive the result. A
// section that is not an object counts as empty, and its keys all keep their defaults.
const json::object& section_of(const json::object& root, const char* name) {
  static const json::object kEmpty;
  const auto* v = root.if_contains(name);
  return v && v->is_object() ? v->get_object() : kEmpty;
}

// ocr_section and max_imports come separately from the other sections because the callers pick
// their source; max_imports may be a null pointer, which keeps the struct's default.
RAGDatabaseConfig build_sections(const json::object& sections, const json::object& ocr_section,
                                 const json::value* max_imports) {
  RAGDatabaseConfig c;
  const auto& e = section_of(sections, "embedding");
  read(e, "embedding", "api_key", c.embedding.api_key);
  read(e, "embedding", "base_url", c.embedding.base_url);
  read(e, "embedding", "model", c.embedding.model);
  read(e, "embedding", "embedding_dim", c.embedding.embedding_dim);
  read(e, "embedding", "batch_size", c.embedding.batch_size);
  read(e, "embedding", "max_concurrency", c.embedding.max_concurrency);
  read(e, "embedding", "max_retries", c.embedding.max_retries);
  read(e, "embedding", "base_backoff", c.embedding.base_backoff);
  read(e, "embedding", "timeout", c.embedding.timeout);

  // Must come before the reads below: it replaces the whole OCR struct, so running it later would
  // discard what the configuration gave. Keys read afterwards override the deployment's values one
  // by one.
  c.ocr = deployment_ocr_defaults();
  read(ocr_section, "ocr", "api_keys", c.ocr.api_keys);
  read(ocr_section, "ocr", "base_url", c.ocr.base_url);
  read(ocr_section, "ocr", "model", c.ocr.model);
  read(ocr_section, "ocr", "concurrency", c.ocr.concurrency);
  read(ocr_section, "ocr", "timeout", c.ocr.timeout);
  read(ocr_section, "ocr", "page_retries", c.ocr.page_retries);
  read(ocr_section, "ocr", "retry_backoff", c.ocr.retry_backoff);

  const auto& p = section_of(sections, "parser");
  read(p, "parser", "local_enabled", c.parser.local_enabled);
  read(p, "parser", "script_garbage_ratio", c.parser.script_garbage_ratio);
  read(p, "parser", "md_min_chars", c.parser.md_min_chars);
  read(p, "parser", "table_heavy_ratio", c.parser.table_heavy_ratio);

  const auto& ch = section_of(sections, "chunker");
  read(ch, "chunker", "min_chunk_tokens", c.chunker.min_chunk_tokens);
  read(ch, "chunker", "max_chunk_tokens", c.chunker.max_chunk_tokens);
  read(ch, "chunker", "overlap_ratio", c.chunker.overlap_ratio);
  read(ch, "chunker", "merge_max_factor", c.chunker.merge_max_factor);

  const auto& s = section_of(sections, "storage");
  read(s, "storage", "data_dir", c.storage.data_dir);
  read(s, "storage", "vector_compact_free_ratio", c.storage.vector_compact_free_ratio);

  const auto& pr = section_of(sections, "progress");
  read(pr, "progress", "throttle_interval", c.progress.throttle_interval);
  read(pr, "progress", "throttle_ratio", c.progress.throttle_ratio);
  read(pr, "progress", "failed_settle_delay", c.progress.failed_settle_delay);

  const auto& r = section_of(sections, "retrieval");
  read(r, "retrieval", "rrf_k", c.retrieval.rrf_k);
  read(r, "retrieval", "candidate_multiplier", c.retrieval.candidate_multiplier);
  read(r, "retrieval", "dense_fetch", c.retrieval.dense_fetch);
  read(r, "retrieval", "bm25_fetch", c.retrieval.bm25_fetch);
  read(r, "retrieval", "keyword_fallback", c.retrieval.keyword_fallback);

  const auto& rr = section_of(sections, "rerank");
  read(rr, "rerank", "enabled", c.rerank.enabled);
  // There is no reader for an optional, so the number passes through an int. An absent or null
  // top_n leaves the optional as the struct initialised it.
  if (const auto* top_n = rr.if_contains("top_n"); top_n && !top_n->is_null()) {
    int n = 0;
    read(rr, "rerank", "top_n", n);
    c.rerank.top_n = n;
  }

  const auto& sv = section_of(sections, "server");
  read(sv, "server", "max_request_body_mb", c.server.max_request_body_mb);
  read(sv, "server", "max_upload_mb", c.server.max_upload_mb);

  const auto& ca = section_of(sections, "cache");
  read(ca, "cache", "ocr_pages", c.cache.ocr_pages);
  read(ca, "cache", "ocr_pages_max_mb", c.cache.ocr_pages_max_mb);
  read(ca, "cache", "embeddings", c.cache.embeddings);
  read(ca, "cache", "embeddings_max_mb", c.cache.embeddings_max_mb);

  // Stricter than the int reader: a whole integer in a string is accepted, and a value that is no
  // integer throws std::invalid_argument, which leaves load_rag_config without a configuration.
  // Numbers are still truncated, 3.7 to 3.
  if (max_imports && !max_imports->is_null()) {
    if (max_imports->is_number()) {
      c.max_concurrent_imports = static_cast<int>(max_imports->to_number<double>());
    } else if (max_imports->is_bool()) {
      c.max_concurrent_imports = max_imports->get_bool() ? 1 : 0;
    } else if (max_imports->is_string()) {
      const std::string text = utf8::trim(max_imports->get_string());
      char* end = nullptr;
      const long v = std::strtol(text.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "4x" leaves end on the x and is
      // refused, while " 4 " was trimmed and gives 4. Empty text needs its own test, since there
      // end already points at the terminator.
      if (text.empty() || *end != '\0') {
        throw std::invalid_argument("max_concurrent_imports 不是整数: " + text);
      }
      c.max_concurrent_imports = static_cast<int>(v);
    } else {
      throw std::invalid_argument("max_concurrent_imports 不是整数");
    }
  }
  return c;
}

// Merge order: the settings are the base and the rag file overrides them, except for rerank, where
// the settings override the rag file, and ocr, which comes from the settings alone.
RAGDatabaseConfig merged_config() {
  const json::object settings = config::read_config();
  // Held as a copy, because the rerank object it comes from is replaced in `working` further down.
  std::optional<json::value> settings_enabled;
  const auto& settings_db = section_of(settings, "rag_database");
  if (const auto* rr = settings_db.if_contains("rerank"); rr && rr->is_object()) {
    if (const auto* en = rr->get_object().if_contains("enabled"); en && !en->is_null()) settings_enabled = *en;
  }
  // A copy, so the overlay below leaves settings_db as read; the ocr section is still taken from
  // there at the end.
  json::object working = settings_db;

  const json::object rag = config::load("rag");
  // Keys of the rag file outside this list are ignored here. A value that is not an object on both
  // sides replaces the settings' value outright, and so does a null, after which the readers fall
  // back to defaults.
  for (const char* key : {"embedding", "mineru", "parser", "chunker", "storage", "max_concurrent_imports", "progress",
                          "retrieval", "presentation", "server", "cache"}) {
    const auto* value = rag.if_contains(key);
    if (!value) continue;
    auto* current = working.if_contains(key);
    if (value->is_object() && current && current->is_object()) {
      // The merge is one level deep. Settings {model: a, timeout: 5} with rag {model: b} give
      // {model: b, timeout: 5}; a nested array or object is replaced, not combined.
      for (const auto& kv : value->get_object()) current->get_object()[kv.key()] = kv.value();
    } else {
      working[key] = *value;
    }
  }
  // Reversed order: the rag file's object is the base and the settings' keys are written over it,
  // so the rag file only fills in keys that the settings lack. If its rerank is not an object, the
  // settings' keys stand alone.
  if (const auto* rag_rerank = rag.if_contains("rerank")) {
    json::object merged = rag_rerank->is_object() ? rag_rerank->get_object() : json::object();
    if (const auto* cur = working.if_contains("rerank"); cur && cur->is_object()) {
      for (const auto& kv : cur->get_object()) merged[kv.key()] = kv.value();
    }
    working["rerank"] = std::move(merged);
  }
  // A non-null rerank.enabled in the settings has the last word: false there with true in the rag
  // file gives false.
  if (settings_enabled) {
    auto* cur = working.if_contains("rerank");
    if (!cur || !cur->is_object()) {
      working["rerank"] = json::object();
      // Looked up again because inserting a key can move the object's elements and leave an older
      // pointer dangling.
      cur = working.if_contains("rerank");
    }
    cur->get_object()["enabled"] = *settings_enabled;
  }
  return build_sections(working, section_of(settings_db, "ocr"), working.if_contains("max_concurrent_imports"));
}

// Does not throw for a bad file. A missing one gives an empty object silently; one that cannot be
// opened, is not UTF-8, does not parse or has no object at its top is logged and also gives an
// empty object, so the caller ends up with defaults.
json::object read_explicit_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as "not there" instead of throwing outside the
  // try block.
  if (!std::filesystem::exists(path, ec)) return {};
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file");
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Checked before parsing, so the warning names the encoding as the cause and not some parse
    // error.
    if (!utf8::is_valid(text)) throw std::runtime_error("text is not UTF-8");
    json::value v = json::parse(text);
    if (!v.is_object()) throw std::runtime_error("top level is not an object");
    return std::move(v.get_object());
  } catch (const std::exception& e) {
    log::larkspur().warn("加载配置失败 ({}): {}", path, e.what());
    return {};
  }
}

// Masks item by item, so the number of configured keys stays visible in the output.
json::array str_array(const std::vector<std::string>& items, bool mask) {
  json::array a;
  for (const auto& s : items) a.emplace_back(mask ? log::mask_secret(s) : s);
  return a;
}

}  // namespace

// Truth test for loosely typed values: missing, null, false, zero and empty strings, arrays or
// objects are unset. Content is not interpreted, so the string "0" counts as set.
bool is_set(const json::value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v->get_bool();
    case json::kind::int64: return v->get_int64() != 0;
    case json::kind::uint64: return v->get_uint64() != 0;
    case json::kind::double_: return v->get_double() != 0.0;
    case json::kind::string: return !v->get_string().empty();
    case json::kind::array: return !v->get_array().empty();
    case json::kind::object: return !v->get_object().empty();
  }
  return false;
}

bool usable_http_url(const std::string& url) {
  if (url.empty() || url.find("${") != std::string::npos) return false;
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// An absent file is normal and silent; one that is not a JSON object is logged. Either way the
// struct's own defaults are returned. Only the keys and the base address are taken from the file,
// and its placeholders are not expanded here.
OcrConfig deployment_ocr_defaults() {
  OcrConfig c;
  const auto path = program_dir() / "ocr_defaults.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return c;
  std::ostringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  const json::value v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) {
    log::larkspur().warn("OCR 默认配置无法读取: {}", path.string());
    return c;
  }
  // The keys sit at the top level of this file; "ocr" serves only to name the section in a
  // warning.
  read(v.get_object(), "ocr", "api_keys", c.api_keys);
  read(v.get_object(), "ocr", "base_url", c.base_url);
  return c;
}

json::value expand_env_placeholders(const json::value& value) {
  static const Regex kPlaceholder(R"(\$\{(\w+)\})");
  switch (value.kind()) {
    case json::kind::string:
      return json::value(kPlaceholder.sub(value.get_string(), [](const Regex::Match& m) {
        const std::string name(m.group(1));
        const char* env = std::getenv(name.c_str());
        // An unset variable leaves its placeholder in the text, which usable_http_url can then
        // recognise; a variable set to nothing yields an empty replacement.
        return env ? std::string(env) : std::string(m.group(0));
      }));
    case json::kind::array: {
      json::array out;
      for (const auto& item : value.get_array()) out.push_back(expand_env_placeholders(item));
      return out;
    }
    case json::kind::object: {
      json::object out;
      for (const auto& kv : value.get_object()) out[kv.key()] = expand_env_placeholders(kv.value());
      return out;
    }
    default:
      return value;
  }
}

RAGDatabaseConfig load_rag_config(const std::optional<std::string>& config_path) {
  if (!config_path) return merged_config();
  // Kept in a named local because the sections passed on below are references into it.
  const json::value expanded = expand_env_placeholders(read_explicit_file(*config_path));
  const auto& db = section_of(expanded.get_object(), "rag_database");
  return build_sections(db, section_of(db, "ocr"), db.if_contains("max_concurrent_imports"));
}

// Lists its keys by hand, so a new option needs a line here as well as in build_sections, and a
// new secret must be passed through mask_secret.
json::object to_masked_json(const RAGDatabaseConfig& c) {
  json::object o;
  o["embedding"] = {{"api_key", log::mask_secret(c.embedding.api_key)},
                    {"base_url", c.embedding.base_url},
                    {"model", c.embedding.model},
                    {"embedding_dim", c.embedding.embedding_dim},
                    {"batch_size", c.embedding.batch_size},
                    {"max_concurrency", c.embedding.max_concurrency},
                    {"max_retries", c.embedding.max_retries},
                    {"base_backoff", c.embedding.base_backoff},
                    {"timeout", c.embedding.timeout}};
  o["ocr"] = {{"api_keys", str_array(c.ocr.api_keys, true)},
              {"base_url", c.ocr.base_url},
              {"model", c.ocr.model},
              {"concurrency", c.ocr.concurrency},
              {"timeout", c.ocr.timeout},
              {"page_retries", c.ocr.page_retries},
              {"retry_backoff", c.ocr.retry_backoff}};
  o["parser"] = {{"local_enabled", c.parser.local_enabled},
                 {"script_garbage_ratio", c.parser.script_garbage_ratio},
                 {"md_min_chars", c.parser.md_min_chars},
                 {"table_heavy_ratio", c.parser.table_heavy_ratio}};
  o["storage"] = {{"data_dir", c.storage.data_dir},
                  {"vector_compact_free_ratio", c.storage.vector_compact_free_ratio}};
  o["chunker"] = {{"min_chunk_tokens", c.chunker.min_chunk_tokens},
                  {"max_chunk_tokens", c.chunker.max_chunk_tokens},
                  {"overlap_ratio", c.chunker.overlap_ratio},
                  {"merge_max_factor", c.chunker.merge_max_factor}};
  o["progress"] = {{"throttle_interval", c.progress.throttle_interval},
                   {"throttle_ratio", c.progress.throttle_ratio},
                   {"failed_settle_delay", c.progress.failed_settle_delay}};
  o["retrieval"] = {{"rrf_k", c.retrieval.rrf_k},
                    {"candidate_multiplier", c.retrieval.candidate_multiplier},
                    {"dense_fetch", c.retrieval.dense_fetch},
                    {"bm25_fetch", c.retrieval.bm25_fetch},
                    {"keyword_fallback", c.retrieval.keyword_fallback}};
  json::object rerank{{"enabled", c.rerank.enabled}};
  // An absent top_n is written as null, so the key is present in either case.
  rerank["top_n"] = c.rerank.top_n ? json::value(*c.rerank.top_n) : json::value(nullptr);
  o["rerank"] = std::move(rerank);
  o["server"] = {{"max_request_body_mb", c.server.max_request_body_mb}, {"max_upload_mb", c.server.max_upload_mb}};
  o["cache"] = {{"ocr_pages", c.cache.ocr_pages},
                {"ocr_pages_max_mb", c.cache.ocr_pages_max_mb},
                {"embeddings", c.cache.embeddings},
                {"embeddings_max_mb", c.cache.embeddings_max_mb}};
  o["max_concurrent_imports"] = c.max_concurrent_imports;
  return o;
}

}  // namespace rag
