/*
 * Reads, merges and displays the configuration from one table, which gives each key its struct
 * member, flags and merge rule. load_rag_config gathers JSON from settings.json and rag.json, or
 * from one explicit file, and hands it to build_sections. For each field, chosen_source picks the
 * file and read_field converts the value over the default. The files used and their problems are
 * recorded in the result's sources, so a bad file yields defaults plus a problem that
 * first_config_problem returns. to_masked_json walks the same table, so a key added there is read
 * and shown without further code.
 */
#include "config/config.hpp"

#include "base/log.hpp"
#include "base/program_dir.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "config/config_files.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <variant>

namespace rag {

namespace json = boost::json;

namespace {

// Typed readers: a value of the wrong type keeps the default and is reported once.
void warn_type(const char* section, const char* key) {
  log::larkspur().warn("配置项 {}.{} 类型不符, 使用默认值", section, key);
}

// read_field calls these overloads through the member's type, so the struct field decides how its
// JSON is parsed. A missing or null value leaves `out` alone, which at that point holds the
// default.
void read(const json::object& o, const char* section, const char* key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    out = std::string(v->get_string());
  } else {
    warn_type(section, key);
  }
}

// Truncates toward zero, 7.8 to 7, and takes true as 1. Strings are not parsed here, unlike in
// read_strict_integer.
void read(const json::object& o, const char* section, const char* key, int& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (v->is_int64()) {
    out = static_cast<int>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<int>(v->get_uint64());
  } else if (v->is_double() && std::isfinite(v->get_double())) {
    // Only a finite double is cast; an infinity or NaN goes on to the warning and leaves `out`
    // unchanged.
    out = static_cast<int>(v->get_double());
  } else if (v->is_bool()) {
    out = v->get_bool() ? 1 : 0;
  } else {
    warn_type(section, key);
  }
}

// Integers are accepted too, so a timeout may be written as 30 or 30.0.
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

// Goes by is_set and not by JSON type, so it has nothing to report. A null that is present reads
// as false here, while the other readers treat it as absent.
void read(const json::object& o, const char*, const char* key, bool& out) {
  const auto* v = o.if_contains(key);
  if (!v) return;
  out = is_set(v);
}

// The given list takes the place of the default one; entries that are not strings are skipped
// silently, so ["k1", null] leaves just k1.
void read(const json::object& o, const char* section, const char* key, std::vector<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) {
    warn_type(section, key);
    return;
  }
  // Comes after the type check so that a wrong type does not wipe the default list.
  out.clear();
  for (const auto& item : v->get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
}

// Absent or null leaves the optional as it was, which keeps "no value given" apart from a number.
// A number goes through the int reader, so 5.9 gives 5.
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
  // Absent and null are not errors even here; they keep the default. The exceptions below are not
  // caught in this file and come out of load_rag_config.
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
    // strtol leaves end at the first unused character: "12" reaches the terminator, "12 MB" stops
    // at the space and is refused. Empty text would pass that test, so it is checked separately.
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
// The unnamed parameter keeps one signature for all overloads, so that shown_field can call any of
// them. Masking has an effect on strings and string lists only.
json::value shown(int value, bool) { return value; }
json::value shown(double value, bool) { return value; }
json::value shown(bool value, bool) { return value; }
// Each entry is masked by itself, so the output still tells how many keys are configured.
json::value shown(const std::vector<std::string>& items, bool secret) {
  json::array a;
  for (const auto& s : items) a.emplace_back(secret ? log::mask_secret(s) : s);
  return a;
}
json::value shown(const std::optional<int>& value, bool) { return value ? json::value(*value) : json::value(nullptr); }

// The configuration's keys, each spelled once with what it holds and how it is read: a key of
// a section struct (Part), whether it is a secret (masked when shown), where its default comes
// from, which values mean "not given", and which file may give it. Defaults are the structs'
// own initializers unless the deployment's ocr_defaults.json gives them.
enum FieldFlag : unsigned {
  // Each flag is its own bit, so they combine with |: kSecret | kSettingsOnly is 1 | 32 = 33, and
  // Field::has tests one bit at a time.
  kSecret = 1u << 0,
  kDeploymentDefault = 1u << 1,        //!< ocr_defaults.json beside the program may give the default
  kStrictInteger = 1u << 2,            //!< a count that refuses the configuration when not an integer
  kZeroMeansDefault = 1u << 3,         //!< 0 stands for the default
  kNotPositiveMeansDefault = 1u << 4,  //!< 0 or less stands for the default
  kSettingsOnly = 1u << 5,             //!< in merge mode only settings.json gives it
};

// Ties a JSON key to a member of Part through a pointer to member, so one table entry serves for
// reading a value, restoring its default and showing it.
template <class Part>
struct Field {
  // Stored as a bare pointer, so it must refer to text that lives as long as the table, as the
  // string literals do.
  const char* key;
  // The alternative held here selects the read and shown overloads at std::visit. A field of a new
  // type needs an alternative in this list and an overload of each.
  std::variant<std::string Part::*, int Part::*, double Part::*, bool Part::*, std::vector<std::string> Part::*,
               std::optional<int> Part::*>
      member;
  unsigned flags = 0;
  bool has(FieldFlag flag) const { return (flags & flag) != 0; }
};

//! Which file wins, in merge mode, for a key that settings.json and rag.json both give.
enum class Merge { kRagWins, kSettingsWins, kSettingsOnly };

// Describes one named object of the configuration. Part differs from section to section, which is
// why the whole set is a tuple and not a vector.
template <class Part>
struct Section {
  const char* name;
  // Locates the section's struct inside RAGDatabaseConfig; applied as c.*section.part, so it must
  // not be null for a section in the table.
  Part RAGDatabaseConfig::*part;
  Merge merge;
  std::vector<Field<Part>> fields;
  // When null, a value-initialised Part supplies the defaults.
  Part (*deployment_defaults)() = nullptr;  //!< the starting values when the deployment gives some
};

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
  using D = ConverterConfig;
  // Built once, on the first call. deployment_ocr_defaults is stored as a pointer and must not be
  // called while the table is being built, because it calls sections() itself and would re-enter
  // this initialisation. It also finds its section by type, so Section<OcrConfig> may appear only
  // once.
  static const auto table =
      std::make_tuple(Section<E>{"embedding",
                                 &C::embedding,
                                 Merge::kRagWins,
                                 {{"api_key", &E::api_key, kSecret},
                                  {"base_url", &E::base_url},
                                  {"model", &E::model},
                                  {"embedding_dim", &E::embedding_dim, kZeroMeansDefault},
                                  {"batch_size", &E::batch_size, kZeroMeansDefault},
                                  {"max_concurrency", &E::max_concurrency, kZeroMeansDefault},
                                  {"max_retries", &E::max_retries, kZeroMeansDefault},
                                  {"base_backoff", &E::base_backoff},
                                  {"timeout", &E::timeout, kZeroMeansDefault}}},
                      Section<O>{"ocr",
                                 &C::ocr,
                                 Merge::kSettingsOnly,
                                 {{"api_keys", &O::api_keys, kSecret | kDeploymentDefault},
                                  {"base_url", &O::base_url, kDeploymentDefault},
                                  {"model", &O::model},
                                  {"concurrency", &O::concurrency},
                                  {"timeout", &O::timeout},
                                  {"page_retries", &O::page_retries},
                                  {"retry_backoff", &O::retry_backoff},
                                  {"max_pages", &O::max_pages}},
                                 deployment_ocr_defaults},
                      Section<P>{"parser",
                                 &C::parser,
                                 Merge::kRagWins,
                                 {{"local_enabled", &P::local_enabled},
                                  {"script_garbage_ratio", &P::script_garbage_ratio},
                                  {"md_min_chars", &P::md_min_chars},
                                  {"table_heavy_ratio", &P::table_heavy_ratio},
                                  {"max_pages", &P::max_pages},
                                  {"max_page_glyphs", &P::max_page_glyphs}}},
                      Section<S>{"storage",
                                 &C::storage,
                                 Merge::kRagWins,
                                 {{"data_dir", &S::data_dir},
                                  {"vector_compact_free_ratio", &S::vector_compact_free_ratio},
                                  {"min_free_mb", &S::min_free_mb}}},
                      Section<K>{"chunker",
                                 &C::chunker,
                                 Merge::kRagWins,
                                 {{"min_chunk_tokens", &K::min_chunk_tokens},
                                  {"max_chunk_tokens", &K::max_chunk_tokens},
                                  {"overlap_ratio", &K::overlap_ratio},
                                  {"merge_max_factor", &K::merge_max_factor}}},
                      Section<G>{"progress",
                                 &C::progress,
                                 Merge::kRagWins,
                                 {{"throttle_interval", &G::throttle_interval, kNotPositiveMeansDefault},
                                  {"throttle_ratio", &G::throttle_ratio, kNotPositiveMeansDefault},
                                  {"failed_settle_delay", &G::failed_settle_delay, kNotPositiveMeansDefault}}},
                      Section<R>{"retrieval",
                                 &C::retrieval,
                                 Merge::kRagWins,
                                 {{"rrf_k", &R::rrf_k},
                                  {"candidate_multiplier", &R::candidate_multiplier},
                                  {"dense_fetch", &R::dense_fetch},
                                  {"bm25_fetch", &R::bm25_fetch},
                                  {"keyword_fallback", &R::keyword_fallback},
                                  {"search_timeout", &R::search_timeout, kNotPositiveMeansDefault}}},
                      // rag.json may tune re-ranking but never switch it on or name the reranker service.
                      Section<Q>{"rerank",
                                 &C::rerank,
                                 Merge::kSettingsWins,
                                 {{"enabled", &Q::enabled, kSettingsOnly},
                                  {"top_n", &Q::top_n},
                                  {"api_key", &Q::api_key, kSecret | kSettingsOnly},
                                  {"base_url", &Q::base_url, kSettingsOnly},
                                  {"model", &Q::model, kSettingsOnly},
                                  {"timeout", &Q::timeout, kSettingsOnly},
                                  {"max_retries", &Q::max_retries, kSettingsOnly},
                                  {"base_backoff", &Q::base_backoff, kSettingsOnly}}},
                      Section<V>{"server",
                                 &C::server,
                                 Merge::kRagWins,
                                 {{"max_request_body_mb", &V::max_request_body_mb, kNotPositiveMeansDefault},
                                  {"max_upload_mb", &V::max_upload_mb},
                                  {"max_connections", &V::max_connections},
                                  {"head_timeout", &V::head_timeout},
                                  {"shutdown_grace", &V::shutdown_grace, kNotPositiveMeansDefault}}},
                      Section<H>{"cache",
                                 &C::cache,
                                 Merge::kRagWins,
                                 {{"ocr_pages", &H::ocr_pages},
                                  {"ocr_pages_max_mb", &H::ocr_pages_max_mb, kNotPositiveMeansDefault},
                                  {"embeddings", &H::embeddings},
                                  {"embeddings_max_mb", &H::embeddings_max_mb, kNotPositiveMeansDefault}}},
                      Section<D>{"converter",
                                 &C::converter,
                                 Merge::kRagWins,
                                 {{"max_document_mb", &D::max_document_mb, kNotPositiveMeansDefault},
                                  {"max_decompressed_mb", &D::max_decompressed_mb, kNotPositiveMeansDefault},
                                  {"max_zip_entries", &D::max_zip_entries, kNotPositiveMeansDefault},
                                  {"max_part_mb", &D::max_part_mb, kNotPositiveMeansDefault},
                                  {"max_xml_depth", &D::max_xml_depth, kNotPositiveMeansDefault},
                                  {"max_cells", &D::max_cells, kNotPositiveMeansDefault},
                                  {"max_cell_memory_mb", &D::max_cell_memory_mb, kNotPositiveMeansDefault},
                                  {"max_markdown_mb", &D::max_markdown_mb, kNotPositiveMeansDefault},
                                  {"max_csv_line_kb", &D::max_csv_line_kb, kNotPositiveMeansDefault},
                                  {"max_csv_fields", &D::max_csv_fields, kNotPositiveMeansDefault},
                                  {"timeout", &D::timeout, kNotPositiveMeansDefault}}});
  return table;
}

//! The keys at the top level of the configuration, shown after the sections.
const Section<RAGDatabaseConfig>& top_level() {
  // The part pointer is null because these keys belong to the configuration object itself. That
  // keeps this section out of the tuple, whose visitors apply the pointer; callers handle it
  // separately.
  static const Section<RAGDatabaseConfig> section{
      "",
      nullptr,
      Merge::kRagWins,
      {{"max_concurrent_imports", &RAGDatabaseConfig::max_concurrent_imports, kStrictInteger}}};
  return section;
}

// The visitor is instantiated anew for each Section type, so it has to be a generic lambda. The
// comma fold runs it in table order, which is also the order of the displayed keys.
template <class Visit>
void for_each_section(Visit&& visit) {
  std::apply([&](const auto&... section) { (visit(section), ...); }, sections());
}

//! Whether a read value stands for the field's default.
template <class T>
bool means_default(unsigned flags, const T& value) {
  // bool is excluded although it counts as arithmetic, since false is a real choice and not a
  // missing value. Strings, lists and optionals never stand for the default.
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    // Tested first, so with this flag a negative number is kept: -1 stays -1 under
    // kZeroMeansDefault but is replaced under kNotPositiveMeansDefault.
    if (flags & kZeroMeansDefault) return value == 0;
    if (flags & kNotPositiveMeansDefault) return value <= 0;
  }
  return false;
}

//! Reads a field's value from source into part; a value meaning "not given" restores `defaults`.
template <class Part>
void read_field(const json::object& source, const char* section, const Field<Part>& field, Part& part,
                const Part& defaults) {
  // This flag belongs on int members only: std::get throws std::bad_variant_access for any other
  // alternative. The "means default" flags are not consulted on this path.
  if (field.has(kStrictInteger)) {
    read_strict_integer(source, field.key, part.*std::get<int Part::*>(field.member));
    return;
  }
  std::visit(
      [&](auto member) {
        read(source, section, field.key, part.*member);
        // Runs after every read, even when the key was absent; a timeout of 0 under
        // kZeroMeansDefault thus ends up as the value in `defaults`, not as 0.
        if (means_default(field.flags, part.*member)) part.*member = defaults.*member;
      },
      field.member);
}

// Secrecy comes from the flag in the table alone, so a new key holding a credential needs kSecret
// there to be masked.
template <class Part>
json::value shown_field(const Field<Part>& field, const Part& part) {
  return std::visit([&](auto member) { return shown(part.*member, field.has(kSecret)); }, field.member);
}

// The result refers into root or to a shared empty object, so it is valid only as long as root.
// Anything but an object under this name is treated as an empty section.
const json::object& section_of(const json::object& root, const char* name) {
  static const json::object kEmpty;
  const auto* v = root.if_contains(name);
  return v && v->is_object() ? v->get_object() : kEmpty;
}

//! The object a field is read from: settings.json's or rag.json's section, by the merge rule.
template <class Part>
const json::object& chosen_source(const Section<Part>& section, const Field<Part>& field, const json::object& settings,
                                  const json::object& rag) {
  // Returns settings even if only rag holds the key, so a restricted key in rag.json has no effect
  // and the field keeps its default.
  if (section.merge == Merge::kSettingsOnly || field.has(kSettingsOnly)) return settings;
  const bool in_settings = settings.contains(field.key);
  const bool in_rag = rag.contains(field.key);
  // Presence decides, not the value. With timeout 5 in settings and timeout null in rag, rag is
  // chosen, its null reads as absent, and the default applies instead of 5. When neither file has
  // the key, either object serves, as nothing will be read.
  if (section.merge == Merge::kRagWins) return in_rag || !in_settings ? rag : settings;
  return in_settings || !in_rag ? settings : rag;
}

template <class Part>
void read_section(const Section<Part>& section, const json::object& settings, const json::object& rag, Part& part) {
  // Obtained once and used twice: as the starting value of the section and as what read_field
  // restores when a value stands for the default.
  const Part defaults = section.deployment_defaults ? section.deployment_defaults() : Part{};
  part = defaults;
  // The source is chosen per field, so one section can mix keys from both files: a model from
  // rag.json and an api_key from settings.json.
  for (const auto& field : section.fields)
    read_field(chosen_source(section, field, settings, rag), section.name, field, part, defaults);
}

//! The configuration from settings.json's sections and rag.json's: each key of the table from
//! the file its merge rule chooses, over its default. Keys that the table lacks are not read.
RAGDatabaseConfig build_sections(const json::object& settings, const json::object& rag) {
  RAGDatabaseConfig c;
  for_each_section([&](const auto& section) {
    // A section missing from a file becomes an empty object here, so its fields fall to the other
    // file or to their defaults.
    read_section(section, section_of(settings, section.name), section_of(rag, section.name), c.*section.part);
  });
  const Section<RAGDatabaseConfig>& top = top_level();
  const RAGDatabaseConfig defaults;
  // These keys are looked up in the two objects themselves, not in a nested section, and written
  // straight into c.
  for (const auto& field : top.fields) read_field(chosen_source(top, field, settings, rag), "", field, c, defaults);
  return c;
}

// A file without a path gets an empty string; its problem text is carried over unchanged.
ConfigSource source_of(const config::ConfigFile& file) {
  return {file.path ? file.path->string() : std::string(), file.problem};
}

RAGDatabaseConfig merged_config() {
  const config::ConfigFile settings = config::load_file("settings");
  const config::ConfigFile rag = config::load_file("rag");
  // The files differ in shape: settings.json nests the sections under rag_database, while rag.json
  // has them at its top level.
  RAGDatabaseConfig c = build_sections(section_of(settings.object, "rag_database"), rag.object);
  // Settings come before rag, which fixes whose problem first_config_problem returns when both
  // have one. A file without a path adds no source.
  for (const config::ConfigFile* file : {&settings, &rag})
    if (file->path) c.sources.push_back(source_of(*file));
  return c;
}

//! Whether an object has the shape of rag.json: one of the configuration's keys at its top.
bool has_rag_shape(const json::object& o) {
  // One known key is enough, and only its name is checked: {"embedding": 3} passes and is then
  // read as an empty section.
  bool found = false;
  for_each_section([&](const auto& section) { found = found || o.contains(section.name); });
  for (const auto& field : top_level().fields) found = found || o.contains(field.key);
  return found;
}

//! The sections of one explicit file: its rag_database object (the shape of settings.json) or
//! its top level (the shape of rag.json); a problem when it has neither shape.
json::object explicit_sections(const std::string& path, ConfigSource& source) {
  std::error_code ec;
  // With the error_code overload a failed lookup counts as a missing file and does not throw. The
  // problem is recorded in source, not logged.
  if (!std::filesystem::exists(path, ec)) {
    source.problem = "文件不存在";
    return {};
  }
  config::ConfigFile file = config::read_file(path);
  // Copied before the early return, so the caller learns of the problem even though it receives an
  // empty object and therefore defaults.
  source.problem = file.problem;
  if (!file.problem.empty()) {
    log::larkspur().warn("加载配置失败 ({}): {}", path, file.problem);
    return {};
  }
  // Expanding an object always yields an object, so get_object() holds here. Keys are not
  // expanded, which leaves the shape tests below unaffected.
  json::object expanded = expand_env_placeholders(file.object).get_object();
  // The nested object wins: in a file with both rag_database and top-level sections, the latter
  // are ignored.
  if (const auto* db = expanded.if_contains("rag_database"); db && db->is_object()) return db->get_object();
  if (has_rag_shape(expanded)) return expanded;
  source.problem =
      "既没有 settings.json 的形状 (顶层的 \"rag_database\" 对象), 也没有 rag.json 的形状 (顶层的 \"embedding\"、"
      "\"retrieval\" 等段)";
  return {};
}

}  // namespace

// Decides what a bool option means for each JSON kind: zero, empty and null are off, anything else
// is on. The text of a string does not matter, only whether there is any.
bool is_set(const json::value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v->get_bool();
    case json::kind::int64:
      return v->get_int64() != 0;
    case json::kind::uint64:
      return v->get_uint64() != 0;
    case json::kind::double_:
      return v->get_double() != 0.0;
    case json::kind::string:
      return !v->get_string().empty();
    case json::kind::array:
      return !v->get_array().empty();
    case json::kind::object:
      return !v->get_object().empty();
  }
  return false;
}

// Refuses an address that still contains "${", the sign of a placeholder whose variable was unset.
// The scheme has to be in lower case and at the very start, since rfind from position 0 looks
// nowhere else.
bool usable_http_url(const std::string& url) {
  if (url.empty() || url.find("${") != std::string::npos) return false;
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// Supplies the OCR section's starting values. No file means the struct's own defaults without a
// message; a file that is not a JSON object means the same with a warning.
OcrConfig deployment_ocr_defaults() {
  OcrConfig c;
  const auto path = program_dir() / "ocr_defaults.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return c;
  std::ostringstream ss;
  ss << in.rdbuf();
  // The error_code form of parse keeps a malformed file from throwing, so loading goes on with the
  // struct's defaults.
  boost::system::error_code ec;
  const json::value v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) {
    log::larkspur().warn("OCR 默认配置无法读取: {}", path.string());
    return c;
  }
  const auto& ocr = std::get<Section<OcrConfig>>(sections());
  const OcrConfig declared;
  for (const auto& field : ocr.fields)
    if (field.has(kDeploymentDefault)) read_field(v.get_object(), ocr.name, field, c, declared);
  return c;
}

// Returns a new value and descends into arrays and objects. With REGION set to eu, "${REGION}-1"
// becomes "eu-1"; strings used as object keys are not touched.
json::value expand_env_placeholders(const json::value& value) {
  // Static, so the pattern is compiled once and not for each string visited. The name must be one
  // or more word characters, so "${}" and "${A-B}" stay as written.
  static const Regex kPlaceholder(R"(\$\{(\w+)\})");
  switch (value.kind()) {
    case json::kind::string:
      return json::value(kPlaceholder.sub(value.get_string(), [](const Regex::Match& m) {
        const std::string name(m.group(1));
        const char* env = std::getenv(name.c_str());
        // Without such a variable the whole placeholder is put back, so usable_http_url can still
        // see that it was not filled in.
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
  ConfigSource source{*config_path, ""};
  // The explicit file is passed as settings with an empty rag object, so chosen_source settles on
  // it for each key it holds, settings-only keys included, whichever of the two shapes it has.
  RAGDatabaseConfig c = build_sections(explicit_sections(*config_path, source), {});
  // Must follow the call above, which fills in source.problem. A problem does not throw; the
  // configuration is returned with defaults and the problem beside it.
  c.sources.push_back(std::move(source));
  return c;
}

// Reports in the order the sources were added, as "path: problem". An empty result means no source
// recorded a problem; problems after the first are not returned.
std::optional<std::string> first_config_problem(const RAGDatabaseConfig& config) {
  for (const ConfigSource& source : config.sources)
    if (!source.problem.empty()) return source.path + ": " + source.problem;
  return std::nullopt;
}

json::object to_masked_json(const RAGDatabaseConfig& c) {
  json::object o;
  for_each_section([&](const auto& section) {
    // The reference is used only within this visit, because adding the next section to o can move
    // its elements.
    json::object& shown_section = o[section.name].emplace_object();
    for (const auto& field : section.fields) shown_section[field.key] = shown_field(field, c.*section.part);
  });
  // Top-level keys sit beside the sections in the result. The recorded sources are not part of the
  // table and so do not appear.
  for (const auto& field : top_level().fields) o[field.key] = shown_field(field, c);
  return o;
}

}  // namespace rag
