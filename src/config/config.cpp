#include "config/config.hpp"

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "config/config_files.hpp"
#include "config/program_dir.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <variant>

namespace rag {

namespace json = boost::json;

namespace {

// Typed readers: a value of the wrong type keeps the default and is reported once.
void warn_type(const char* section, const char* key) {
  log::larkspur().warn("配置项 {}.{} 类型不符, 使用默认值", section, key);
}

void read(const json::object& o, const char* section, const char* key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    out = std::string(v->get_string());
  } else {
    warn_type(section, key);
  }
}

void read(const json::object& o, const char* section, const char* key, int& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_int64()) {
    out = static_cast<int>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<int>(v->get_uint64());
  } else if (v->is_double() && std::isfinite(v->get_double())) {
    out = static_cast<int>(v->get_double());
  } else if (v->is_bool()) {
    out = v->get_bool() ? 1 : 0;
  } else {
    warn_type(section, key);
  }
}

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

void read(const json::object& o, const char*, const char* key, bool& out) {
  const auto* v = o.if_contains(key);
  if (!v) return;
  out = is_set(v);
}

void read(const json::object& o, const char* section, const char* key, std::vector<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) {
    warn_type(section, key);
    return;
  }
  out.clear();
  for (const auto& item : v->get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
}

void read(const json::object& o, const char* section, const char* key, std::optional<int>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  int n = 0;
  read(o, section, key, n);
  out = n;
}

//! A count that must be an integer: numbers are truncated, a boolean counts 0 or 1, a string
//! must hold a whole integer; anything else refuses the whole configuration.
void read_strict_integer(const json::object& o, const char* key, int& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_number()) {
    out = static_cast<int>(v->to_number<double>());
  } else if (v->is_bool()) {
    out = v->get_bool() ? 1 : 0;
  } else if (v->is_string()) {
    const std::string text = utf8::trim(v->get_string());
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') throw std::invalid_argument(std::string(key) + " 不是整数: " + text);
    out = static_cast<int>(n);
  } else {
    throw std::invalid_argument(std::string(key) + " 不是整数");
  }
}

// How a value appears in the masked configuration.
json::value shown(const std::string& value, bool secret) {
  return json::string(secret ? log::mask_secret(value) : value);
}
json::value shown(int value, bool) { return value; }
json::value shown(double value, bool) { return value; }
json::value shown(bool value, bool) { return value; }
json::value shown(const std::vector<std::string>& items, bool secret) {
  json::array a;
  for (const auto& s : items) a.emplace_back(secret ? log::mask_secret(s) : s);
  return a;
}
json::value shown(const std::optional<int>& value, bool) { return value ? json::value(*value) : json::value(nullptr); }

// The configuration's keys, each spelled once: a key of a section struct (Part), what it
// holds, whether it is a secret (masked when shown), where its default comes from and how
// strictly it is read. Defaults are the structs' own initializers unless the deployment's
// ocr_defaults.json gives them.
enum class Default { kDeclared, kDeployment };
enum class Reading { kLenient, kStrictInteger };

template <class Part>
struct Field {
  const char* key;
  std::variant<std::string Part::*, int Part::*, double Part::*, bool Part::*, std::vector<std::string> Part::*,
               std::optional<int> Part::*>
      member;
  bool secret = false;
  Default origin = Default::kDeclared;
  Reading reading = Reading::kLenient;
};

template <class Part>
struct Section {
  const char* name;
  Part RAGDatabaseConfig::*part;
  std::vector<Field<Part>> fields;
  Part (*deployment_defaults)() = nullptr;  //!< the starting values when the deployment gives some
};

constexpr bool kSecret = true;

//! The sections in the order the configuration is read and shown.
const auto& sections() {
  using C = RAGDatabaseConfig;
  using E = EmbeddingConfig;
  using O = OcrConfig;
  using P = ParserConfig;
  using S = StorageConfig;
  using K = ChunkerConfig;
  using G = ProgressConfig;
  using R = RetrievalConfig;
  using Q = RerankConfig;
  using V = ServerConfig;
  using H = CacheConfig;
  static const auto table = std::make_tuple(
      Section<E>{"embedding",
                 &C::embedding,
                 {{"api_key", &E::api_key, kSecret},
                  {"base_url", &E::base_url},
                  {"model", &E::model},
                  {"embedding_dim", &E::embedding_dim},
                  {"batch_size", &E::batch_size},
                  {"max_concurrency", &E::max_concurrency},
                  {"max_retries", &E::max_retries},
                  {"base_backoff", &E::base_backoff},
                  {"timeout", &E::timeout}}},
      Section<O>{"ocr",
                 &C::ocr,
                 {{"api_keys", &O::api_keys, kSecret, Default::kDeployment},
                  {"base_url", &O::base_url, false, Default::kDeployment},
                  {"model", &O::model},
                  {"concurrency", &O::concurrency},
                  {"timeout", &O::timeout},
                  {"page_retries", &O::page_retries},
                  {"retry_backoff", &O::retry_backoff}},
                 deployment_ocr_defaults},
      Section<P>{"parser",
                 &C::parser,
                 {{"local_enabled", &P::local_enabled},
                  {"script_garbage_ratio", &P::script_garbage_ratio},
                  {"md_min_chars", &P::md_min_chars},
                  {"table_heavy_ratio", &P::table_heavy_ratio}}},
      Section<S>{"storage",
                 &C::storage,
                 {{"data_dir", &S::data_dir}, {"vector_compact_free_ratio", &S::vector_compact_free_ratio}}},
      Section<K>{"chunker",
                 &C::chunker,
                 {{"min_chunk_tokens", &K::min_chunk_tokens},
                  {"max_chunk_tokens", &K::max_chunk_tokens},
                  {"overlap_ratio", &K::overlap_ratio},
                  {"merge_max_factor", &K::merge_max_factor}}},
      Section<G>{"progress",
                 &C::progress,
                 {{"throttle_interval", &G::throttle_interval},
                  {"throttle_ratio", &G::throttle_ratio},
                  {"failed_settle_delay", &G::failed_settle_delay}}},
      Section<R>{"retrieval",
                 &C::retrieval,
                 {{"rrf_k", &R::rrf_k},
                  {"candidate_multiplier", &R::candidate_multiplier},
                  {"dense_fetch", &R::dense_fetch},
                  {"bm25_fetch", &R::bm25_fetch},
                  {"keyword_fallback", &R::keyword_fallback},
                  {"search_timeout", &R::search_timeout}}},
      Section<Q>{"rerank", &C::rerank, {{"enabled", &Q::enabled}, {"top_n", &Q::top_n}}},
      Section<V>{"server",
                 &C::server,
                 {{"max_request_body_mb", &V::max_request_body_mb},
                  {"max_upload_mb", &V::max_upload_mb},
                  {"shutdown_grace", &V::shutdown_grace}}},
      Section<H>{"cache",
                 &C::cache,
                 {{"ocr_pages", &H::ocr_pages},
                  {"ocr_pages_max_mb", &H::ocr_pages_max_mb},
                  {"embeddings", &H::embeddings},
                  {"embeddings_max_mb", &H::embeddings_max_mb}}});
  return table;
}

//! The keys at the top level of the configuration, shown after the sections.
const std::vector<Field<RAGDatabaseConfig>>& top_level_fields() {
  static const std::vector<Field<RAGDatabaseConfig>> fields{
      {"max_concurrent_imports", &RAGDatabaseConfig::max_concurrent_imports, false, Default::kDeclared,
       Reading::kStrictInteger}};
  return fields;
}

template <class Visit>
void for_each_section(Visit&& visit) {
  std::apply([&](const auto&... section) { (visit(section), ...); }, sections());
}

template <class Part>
void read_field(const json::object& source, const char* section, const Field<Part>& field, Part& part) {
  if (field.reading == Reading::kStrictInteger) {
    read_strict_integer(source, field.key, part.*std::get<int Part::*>(field.member));
    return;
  }
  std::visit([&](auto member) { read(source, section, field.key, part.*member); }, field.member);
}

template <class Part>
json::value shown_field(const Field<Part>& field, const Part& part) {
  return std::visit([&](auto member) { return shown(part.*member, field.secret); }, field.member);
}

const json::object& section_of(const json::object& root, const char* name) {
  static const json::object kEmpty;
  const auto* v = root.if_contains(name);
  return v && v->is_object() ? v->get_object() : kEmpty;
}

//! The configuration from its merged sections: every key of the table over its default.
RAGDatabaseConfig build_sections(const json::object& sections) {
  RAGDatabaseConfig c;
  for_each_section([&](const auto& section) {
    if (section.deployment_defaults) c.*section.part = section.deployment_defaults();
    const json::object& source = section_of(sections, section.name);
    for (const auto& field : section.fields) read_field(source, section.name, field, c.*section.part);
  });
  for (const auto& field : top_level_fields()) read_field(sections, "", field, c);
  return c;
}

RAGDatabaseConfig merged_config() {
  const json::object settings = config::read_config();
  std::optional<json::value> settings_enabled;
  const auto& settings_db = section_of(settings, "rag_database");
  if (const auto* rr = settings_db.if_contains("rerank"); rr && rr->is_object()) {
    if (const auto* en = rr->get_object().if_contains("enabled"); en && !en->is_null()) settings_enabled = *en;
  }
  json::object working = settings_db;

  const json::object rag = config::load("rag");
  for (const char* key : {"embedding", "mineru", "parser", "chunker", "storage", "max_concurrent_imports", "progress",
                          "retrieval", "presentation", "server", "cache"}) {
    const auto* value = rag.if_contains(key);
    if (!value) continue;
    auto* current = working.if_contains(key);
    if (value->is_object() && current && current->is_object()) {
      for (const auto& kv : value->get_object()) current->get_object()[kv.key()] = kv.value();
    } else {
      working[key] = *value;
    }
  }
  if (const auto* rag_rerank = rag.if_contains("rerank")) {
    json::object merged = rag_rerank->is_object() ? rag_rerank->get_object() : json::object();
    if (const auto* cur = working.if_contains("rerank"); cur && cur->is_object()) {
      for (const auto& kv : cur->get_object()) merged[kv.key()] = kv.value();
    }
    working["rerank"] = std::move(merged);
  }
  if (settings_enabled) {
    auto* cur = working.if_contains("rerank");
    if (!cur || !cur->is_object()) {
      working["rerank"] = json::object();
      cur = working.if_contains("rerank");
    }
    cur->get_object()["enabled"] = *settings_enabled;
  }
  return build_sections(working);
}

json::object read_explicit_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file");
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (!utf8::is_valid(text)) throw std::runtime_error("text is not UTF-8");
    json::value v = json::parse(text);
    if (!v.is_object()) throw std::runtime_error("top level is not an object");
    return std::move(v.get_object());
  } catch (const std::exception& e) {
    log::larkspur().warn("加载配置失败 ({}): {}", path, e.what());
    return {};
  }
}

}  // namespace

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
  const auto& ocr = std::get<Section<OcrConfig>>(sections());
  for (const auto& field : ocr.fields)
    if (field.origin == Default::kDeployment) read_field(v.get_object(), ocr.name, field, c);
  return c;
}

json::value expand_env_placeholders(const json::value& value) {
  static const Regex kPlaceholder(R"(\$\{(\w+)\})");
  switch (value.kind()) {
    case json::kind::string:
      return json::value(kPlaceholder.sub(value.get_string(), [](const Regex::Match& m) {
        const std::string name(m.group(1));
        const char* env = std::getenv(name.c_str());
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
  const json::value expanded = expand_env_placeholders(read_explicit_file(*config_path));
  return build_sections(section_of(expanded.get_object(), "rag_database"));
}

json::object to_masked_json(const RAGDatabaseConfig& c) {
  json::object o;
  for_each_section([&](const auto& section) {
    json::object& shown_section = o[section.name].emplace_object();
    for (const auto& field : section.fields) shown_section[field.key] = shown_field(field, c.*section.part);
  });
  for (const auto& field : top_level_fields()) o[field.key] = shown_field(field, c);
  return o;
}

}  // namespace rag
