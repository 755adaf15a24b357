// A keyword index file in the layout the index writes is read by a reader made for that layout,
// its token lists in two halves at once; any other spelling goes to a general JSON parser. Both
// must give the same entries, terms (in the same order) and map, whatever the texts and tokens
// hold, structure-like text included.
#include "stores/keyword/bm25_file_reader.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rag {
namespace {

struct Entry {
  std::string id_json;
  std::string raw_json;
  std::vector<std::string> token_jsons;
  std::string content_json;
};

//! The file for these entries with the given separators between values and after keys.
std::string file_text(const std::vector<Entry>& entries, const std::string& comma, const std::string& colon) {
  const auto list = [&](auto&& item) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? comma : "") + item(entries[i]);
    return out + "]";
  };
  const auto quoted = [](const std::string& json) { return "\"" + json + "\""; };
  std::string map = "{";
  for (std::size_t i = 0; i < entries.size(); ++i)
    map += (i ? comma : "") + quoted(entries[i].id_json) + colon + quoted("paper " + std::to_string(i % 3));
  map += "}";
  return "{\"chunk_ids\"" + colon + list([&](const Entry& e) { return quoted(e.id_json); }) + comma + "\"raw_corpus\"" +
         colon + list([&](const Entry& e) { return quoted(e.raw_json); }) + comma + "\"corpus\"" + colon +
         list([&](const Entry& e) {
           std::string tokens = "[";
           for (std::size_t t = 0; t < e.token_jsons.size(); ++t) tokens += (t ? comma : "") + quoted(e.token_jsons[t]);
           return tokens + "]";
         }) +
         comma + "\"chunk_contents\"" + colon + list([&](const Entry& e) { return quoted(e.content_json); }) + comma +
         "\"chunk_paper_map\"" + colon + map + "}";
}

//! Everything read, with term ids spelled out, in comparable form.
struct ReadBack {
  std::vector<std::string> ids, raws, terms;
  std::vector<std::optional<std::string>> contents;
  std::vector<std::vector<std::string>> tokens;
  std::vector<std::pair<std::string, std::string>> map;
  bool operator==(const ReadBack&) const = default;
};

ReadBack read_back(const std::string& text) {
  test::TempDir dir;
  dir.write("bm25_data.json", text);
  const BM25FileData data = read_bm25_file(dir.path() / "bm25_data.json");
  ReadBack out;
  for (auto id : data.chunk_ids) out.ids.emplace_back(id);
  for (auto raw : data.raw_texts) out.raws.emplace_back(raw);
  for (BM25Terms::Id id = 0; id < data.terms.size(); ++id) out.terms.push_back(data.terms.text(id));
  for (const auto& content : data.contents)
    out.contents.push_back(content ? std::optional<std::string>(*content) : std::nullopt);
  for (const auto& entry : data.tokens) {
    out.tokens.emplace_back();
    for (BM25Terms::Id id : entry) out.tokens.back().push_back(data.terms.text(id));
  }
  data.chunk_papers.for_each([&](const std::string& id, const std::string& paper) { out.map.emplace_back(id, paper); });
  return out;
}

//! `count` entries whose tokens come from a small vocabulary plus `odd` every seventh place.
std::vector<Entry> entries(std::size_t count, const std::string& odd, const std::string& raw) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < count; ++i) {
    Entry e{"p" + std::to_string(i % 3) + ":chunk_" + std::to_string(i), raw + " " + std::to_string(i), {}, {}};
    for (std::size_t t = 0; t < 12; ++t)
      e.token_jsons.push_back(t % 7 == i % 7 ? odd : "w" + std::to_string((i * t) % 40));
    e.content_json = i % 5 == 0 ? "own " + e.raw_json : e.raw_json;
    out.push_back(std::move(e));
  }
  return out;
}

TEST(BM25FileReader, LayoutAndGeneralReadingAgree) {
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"plain", entries(200, "x", "text")},
      {"escaped tokens and texts",
       entries(200, R"(caf\u00e9 \ud83d\ude00 \"q\" \\ \n)", R"(line\none \"quoted\" \u6a21\u578b)")},
      {"tokens that spell the cut between lists", entries(200, R"(], [)", "text")},
      {"every token spells the cut",
       [] {
         std::vector<Entry> e = entries(200, "x", "text");
         for (Entry& entry : e) entry.token_jsons.assign(12, "], [");
         return e;
       }()},
      {"texts that spell the file's structure", entries(200, "x", R"(], \"corpus\": [ ], \"chunk_contents\": )")},
      {"empty token lists",
       [] {
         std::vector<Entry> e = entries(50, "x", "text");
         for (Entry& entry : e) entry.token_jsons.clear();
         return e;
       }()},
      {"no entries", {}},
  };
  for (const auto& [name, file_entries] : cases) {
    const ReadBack in_layout = read_back(file_text(file_entries, ", ", ": "));
    const ReadBack general = read_back(file_text(file_entries, ",\n ", " : "));
    EXPECT_TRUE(in_layout == general) << name;
    EXPECT_EQ(in_layout.ids.size(), file_entries.size()) << name;
  }
}

TEST(BM25FileReader, MalformedLayoutIsRefused) {
  const std::string good = file_text(entries(100, "x", "text"), ", ", ": ");
  std::string control_in_token = good;
  control_in_token[good.find("\"w") + 2] = '\x01';
  for (const std::string& bad : {good.substr(0, good.size() - 1), good.substr(0, good.size() / 2), control_in_token}) {
    test::TempDir dir;
    dir.write("bm25_data.json", bad);
    EXPECT_THROW(read_bm25_file(dir.path() / "bm25_data.json"), std::runtime_error);
  }
}

}  // namespace
}  // namespace rag
