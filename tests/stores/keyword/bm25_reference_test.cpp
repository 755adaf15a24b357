// BM25Store against a plain model of the index: four lists and a map changed exactly as the
// operations define, every query scoring every entry. Random operations on small corpora
// (where IDFs go negative and the floor matters) must give identical lists and results.
#include "stores/keyword/bm25_store.hpp"

#include "base/utf8.hpp"
#include "print_hit.hpp"
#include "stores/keyword/bm25_entry_text.hpp"
#include "stores/keyword/bm25_tokenizer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

namespace rag {

namespace {

// The four lists run in parallel: position i in each belongs to the same entry, so every operation
// must change them together. The map is a list of pairs, since its order is compared with the
// store's as well.
class ReferenceIndex {
 public:
  std::vector<std::string> ids, raw, contents;
  std::vector<std::vector<std::string>> corpus;
  ChunkPaperPairs map;

  // Scans the pairs and gives null for a chunk without a paper, which is not the same as a paper
  // with an empty name. The pointer goes into the map and holds only until the map changes.
  const std::string* paper_of(const std::string& chunk_id) const {
    for (const auto& [c, p] : map)
      if (c == chunk_id) return &p;
    return nullptr;
  }

  // Works in three steps whose order counts: apply the mappings, note which papers already have
  // entries, then append the chunks. Noting the papers after the append would make each new paper
  // look old and keep its metadata out.
  void add(const std::vector<BM25Chunk>& chunks, const boost::json::object& meta, const ChunkPaperPairs& given) {
    for (const auto& pair : given) {
      const std::string& c = pair.first;
      // A chunk that is already mapped keeps its place and only changes its paper; a new one goes
      // to the end.
      auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == c; });
      if (it != map.end())
        it->second = pair.second;
      else
        map.emplace_back(c, pair.second);
    }
    // Uses the new mappings, so a paper that has just been given an older entry counts as present
    // and gets no metadata on its new chunks.
    std::set<std::string> existing;
    for (const auto& id : ids)
      if (const auto* p = paper_of(id)) existing.insert(*p);
    std::set<std::string> seen;
    const boost::json::object empty;
    for (const auto& chunk : chunks) {
      contents.push_back(chunk.content);
      const auto* p = paper_of(chunk.chunk_id);
      std::string text = chunk.content;
      // Only the first mapped chunk of a paper new to the index carries the metadata. The insert
      // into seen stands last, so a chunk that fails an earlier test does not use up the paper's
      // turn. For three chunks of a new paper with the first unmapped, the second gets the title.
      if (p && !p->empty() && !existing.count(*p) && seen.insert(*p).second) {
        const auto* record = meta.if_contains(*p);
        text = bm25_entry_text(chunk.content, record && record->is_object() ? &record->get_object() : &empty);
      }
      ids.push_back(chunk.chunk_id);
      raw.push_back(text);
      corpus.push_back(bm25_tokenize(text));
    }
  }

  // Collects the positions to keep and cuts all four lists by them; entries without a paper stay.
  void remove(const std::string& paper) {
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto* p = paper_of(ids[i]);
      if (!p || *p != paper) keep.push_back(i);
    }
    const auto filter = [&](auto& list) {
      std::remove_reference_t<decltype(list)> out;
      for (auto i : keep) out.push_back(list[i]);
      list = out;
    };
    filter(ids);
    filter(raw);
    filter(contents);
    filter(corpus);
    // Comes after the positions are found, because paper_of needs the map. It also drops pairs
    // whose chunk has no entry.
    std::erase_if(map, [&](const auto& kv) { return kv.second == paper; });
  }

  void rebuild_for(const std::string& paper, const boost::json::object& meta) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (const auto* p = paper_of(ids[i]); p && *p == paper) idx.push_back(i);
    // Metadata goes to the smallest chunk id here, not to the earliest entry as in add. The test
    // adds ids in falling order, so with three chunks it moves from chunk_0003 to chunk_0001.
    std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return ids[a] < ids[b]; });
    for (std::size_t k = 0; k < idx.size(); ++k) {
      // Starts from the chunk's own content instead of the raw text, so metadata from an earlier
      // call is replaced and does not pile up.
      raw[idx[k]] = bm25_entry_text(contents[idx[k]], k == 0 ? &meta : nullptr);
      corpus[idx[k]] = bm25_tokenize(raw[idx[k]]);
    }
  }

  // Scores each entry that passes the paper filter with BM25 straight from the lists, without any
  // index.
  std::vector<BM25Hit> query(const std::string& q, int top_k, const std::vector<std::string>& papers) const {
    if (utf8::trim(q).empty() || corpus.empty()) return {};
    const std::size_t n = corpus.size();
    std::size_t total = 0;
    // Terms in the order they are first seen. The IDFs are summed in this order, since
    // floating-point sums can differ in the last bits when the order changes and the results are
    // compared for equality.
    std::vector<std::string> order;
    std::map<std::string, int> df;
    for (const auto& doc : corpus) {
      total += doc.size();
      std::set<std::string> distinct;
      for (const auto& t : doc) {
        if (!distinct.insert(t).second) continue;
        if (df[t]++ == 0) order.push_back(t);
      }
    }
    // Entries may all be without tokens; the average length would then be 0 and is used as a
    // divisor below.
    if (total == 0) return {};
    const double avgdl = static_cast<double>(total) / static_cast<double>(n);
    std::map<std::string, double> idf;
    double sum = 0;
    for (const auto& t : order) {
      // Goes negative once a term is in more than half of the entries: with n = 3, a term in one
      // entry gives ln 2.5 - ln 1.5 = 0.51, and a term in two gives -0.51.
      const double v = std::log(static_cast<double>(n - df[t]) + 0.5) - std::log(df[t] + 0.5);
      idf[t] = v;
      sum += v;
    }
    // The floor is a quarter of the mean IDF, taken before any value is replaced. It can be
    // negative itself when common terms prevail.
    const double eps = 0.25 * (sum / static_cast<double>(order.size()));
    for (auto& [t, v] : idf)
      if (v < 0) v = eps;
    std::vector<BM25Hit> hits;
    for (std::size_t i = 0; i < n; ++i) {
      const auto* p = paper_of(ids[i]);
      // An entry without a paper counts as paper "", so a filter that holds the empty string
      // selects it.
      const std::string paper = p ? *p : "";
      if (!papers.empty() && std::find(papers.begin(), papers.end(), paper) == papers.end()) continue;
      double score = 0;
      // A word repeated in the query adds its weight each time, and a word unknown to the index
      // adds 0, so entries that match nothing stay in the result.
      for (const auto& t : bm25_tokenize(q)) {
        const double f = static_cast<double>(std::count(corpus[i].begin(), corpus[i].end(), t));
        const auto found = idf.find(t);
        const double w = found == idf.end() ? 0 : found->second;
        // BM25 with k1 = 1.5 and b = 0.75, where 2.5 is k1 + 1. For an entry of average length,
        // one occurrence gives 2.5 / 2.5 = 1 times the IDF and two give 5 / 3.5 = 1.43 times.
        score += w * (f * 2.5 / (f + 1.5 * (1 - 0.75 + 0.75 * static_cast<double>(corpus[i].size()) / avgdl)));
      }
      hits.push_back(BM25Hit{ids[i], score});
    }
    // A stable sort leaves equal scores in index order, which the store must match.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    const long long size = static_cast<long long>(hits.size());
    // A negative top_k drops that many hits from the end: -2 keeps 3 of 5 hits and none of 1.
    const long long keep = top_k >= 0 ? std::min<long long>(top_k, size) : std::max<long long>(0, size + top_k);
    hits.resize(static_cast<std::size_t>(keep));
    return hits;
  }
};

// Checks the store's visible entries after each operation, including deletes that were not
// compacted, so count must leave out what was deleted.
void expect_same_lists(const BM25Store& store, const ReferenceIndex& ref) {
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), ref.ids.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].chunk_id, ref.ids[i]);
    EXPECT_EQ(entries[i].raw_text, ref.raw[i]);
    EXPECT_EQ(entries[i].tokens, ref.corpus[i]);
    EXPECT_EQ(entries[i].content, ref.contents[i]);
  }
  EXPECT_EQ(store.chunk_paper_map(), ref.map);
  EXPECT_EQ(store.count(), ref.ids.size());
}

// The short list makes words common enough for negative IDFs. It holds a word in both letter cases
// and punctuation marks.
const std::vector<std::string> kWords = {"深度学习", "模型",       "的",   "，",        "。",       "BERT", "bert",
                                         "检索",     "图神经网络", "实验", "结果",      "2021",     "3.5%", "数据集",
                                         "我们",     "提出",       "方法", "attention", "知识图谱", "分词", "和",
                                         "在",       "NLP",        "（",   "）"};

// Can return an empty text. About two words in three are followed directly by the next, so the
// tokenizer has to find the borders itself.
std::string random_text(std::mt19937& rng, int max_words) {
  std::uniform_int_distribution<int> count(0, max_words);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string out;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    out += kWords[pick(rng)];
    if (rng() % 3 == 0) out += ' ';
  }
  return out;
}

TEST(BM25Reference, RandomOperationsMatchFullScan) {
  test::TempDir dir;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // A fixed seed per round makes a failure repeatable from the seed and step in the message.
    std::mt19937 rng(seed);
    BM25Store store(dir.path() / std::to_string(seed));
    ReferenceIndex ref;
    std::vector<std::string> papers;
    int next_paper = 0;
    for (int step = 0; step < 40; ++step) {
      // Of ten values, five add a paper, two delete, one rebuilds the index and two renew a
      // paper's metadata. With no papers yet an add is forced, since the other branches pick a
      // name from the list.
      const unsigned op = rng() % 10;
      if (op < 5 || papers.empty()) {
        const std::string paper = std::to_string(next_paper++).insert(0, 1, 'p');
        std::vector<BM25Chunk> chunks;
        ChunkPaperPairs map;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
          // Ids fall while the entries are added, so the first entry and the smallest id of a
          // paper differ.
          const std::string id = paper + ":chunk_000" + std::to_string(n - i);
          chunks.push_back({id, random_text(rng, 12)});
          // About one chunk in eight stays without a paper.
          if (rng() % 8 != 0) map.emplace_back(id, paper);
        }
        boost::json::object meta;
        if (rng() % 2) {
          meta[paper] = {{"title", random_text(rng, 3)},
                         {"authors", rng() % 2 ? "王明" : ""},
                         {"year", rng() % 3 ? boost::json::value(2000 + static_cast<int>(rng() % 30)) : nullptr},
                         {"keywords", boost::json::array{"检索", "BERT"}}};
        }
        store.add_chunks(chunks, meta, map);
        ref.add(chunks, meta, map);
        // Names stay in this list after a delete, so later steps also delete, renew and filter by
        // papers that have no entries.
        papers.push_back(paper);
      } else if (op < 7) {
        const std::string paper = papers[rng() % papers.size()];
        const bool rebuild = rng() % 2;
        // The reference has no such flag: whether the store compacts at once must not show in any
        // result.
        store.delete_by_paper(paper, rebuild);
        ref.remove(paper);
      } else if (op < 8) {
        // The reference does nothing here, because a rebuild must leave lists and scores as they
        // were.
        store.rebuild_index();
      } else {
        const std::string paper = papers[rng() % papers.size()];
        const boost::json::object meta{{"title", random_text(rng, 2)}, {"year", 0}};
        store.rebuild_for_paper(paper, meta);
        ref.rebuild_for(paper, meta);
      }
      expect_same_lists(store, ref);
      for (int q = 0; q < 4; ++q) {
        const std::string text = random_text(rng, 5);
        const int top_k = std::vector<int>{20, 1, 3, 0, -2, 100}[rng() % 6];
        std::vector<std::string> filter;
        // The second name matches no paper and must not disturb the first.
        if (rng() % 3 == 0) filter = {papers[rng() % papers.size()], "p-none"};
        if (rng() % 4 == 0) filter.push_back(papers[rng() % papers.size()]);
        if (rng() % 7 == 0) filter.push_back("");
        // Stops at the first difference, since the two indexes could disagree in every later step.
        ASSERT_EQ(store.query(text, top_k, filter), ref.query(text, top_k, filter))
            << "seed " << seed << " step " << step << " query " << text;
      }
    }
    store.persist();
    // The reference is still the measure after a save and a load, so the saved form must keep
    // order, texts, tokens and map.
    BM25Store loaded(dir.path() / std::to_string(seed));
    loaded.load();
    expect_same_lists(loaded, ref);
    EXPECT_EQ(loaded.query("深度学习 模型 的", 50), ref.query("深度学习 模型 的", 50, {}));
  }
}

}  // namespace
}  // namespace rag
