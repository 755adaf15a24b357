// import_corpus [--large] DIR: writes the library that bench/run's import section imports:
// generated papers in nested folders, English and Chinese, one and two columns, a few large
// documents and many small ones, each with text of its own (no two files share their content);
// with --large, a library of larger papers (20 to 100 pages each) instead. Prints the number of
// files and pages. Files already present are kept, so a cached corpus is reused.
#include "support/pdf_writer.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rag::test::PdfFont;
using rag::test::PdfPage;

const char* const kEnglishWords[] = {
    "retrieval", "layout",    "model",      "corpus",   "paper",     "column",   "section",   "table",
    "figure",    "measure",   "result",     "method",   "dataset",   "index",    "query",     "vector",
    "token",     "parser",    "page",       "reading",  "order",     "heading",  "caption",   "evaluation",
    "baseline",  "precision", "recall",     "noise",    "sample",    "training", "language",  "document",
    "structure", "analysis",  "experiment", "the",      "of",        "and",      "in",        "with",
    "for",       "each",      "we",         "our",      "shows",     "improves", "compared",  "across",
    "library",   "scholarly", "extraction", "grouping", "segment",   "chunk",    "embedding", "ranking",
    "keyword",   "fusion",    "dense",      "sparse",   "threshold", "accuracy", "error",     "robust"};

const char* const kChineseWords[] = {
    "本文", "研究",   "学术", "论文", "版面",   "分析",   "文本",   "抽取", "方法", "实验", "结果", "表明",
    "中文", "模型",   "数据", "检索", "索引",   "向量",   "关键词", "排序", "融合", "标题", "图表", "结构",
    "页面", "阅读",   "顺序", "识别", "准确率", "召回率", "基线",   "改进", "提出", "一种", "基于", "几何",
    "信息", "行分组", "段落", "章节", "引用",   "作者",   "摘要",   "评估", "语料", "训练", "测试", "系统"};

//! Deterministic text for one document: the same seed gives the same lines.
class TextSource {
 public:
  explicit TextSource(std::uint32_t seed) : random_(seed) {}

  //! An English line of at most max_chars characters, ending in a full stop.
  std::string english_line(std::size_t max_chars) {
    std::string line;
    for (;;) {
      const std::string word = kEnglishWords[pick(std::size(kEnglishWords))];
      if (line.size() + word.size() + 2 > max_chars) break;
      line += (line.empty() ? "" : " ") + word;
    }
    return line + ".";
  }

  //! A Chinese line of at most max_chars characters, ending in a full stop.
  std::string chinese_line(std::size_t max_chars) {
    std::string line;
    std::size_t chars = 0;
    for (;;) {
      const std::string word = kChineseWords[pick(std::size(kChineseWords))];
      const std::size_t word_chars = word.size() / 3;
      if (chars + word_chars + 1 > max_chars) break;
      line += word;
      chars += word_chars;
    }
    return line + "。";
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  std::mt19937 random_;
};

struct DocumentPlan {
  std::string path;  //!< relative to the corpus folder
  bool chinese = false;
  bool two_columns = false;
  int pages = 1;
};

constexpr double kTop = 700;
constexpr double kLineGap = 13;
constexpr int kLinesPerColumn = 44;
constexpr int kLinesPerSection = 15;

std::vector<PdfPage> write_document(const DocumentPlan& plan, std::uint32_t seed) {
  TextSource text(seed);
  const PdfFont body_font = plan.chinese ? PdfFont::kCjk : PdfFont::kRegular;
  const PdfFont heading_font = plan.chinese ? PdfFont::kCjk : PdfFont::kBold;
  const double size = plan.chinese ? 10.5 : 10;
  // Characters per line: a column of 468 points, or two of 220.
  const std::size_t chars = plan.chinese ? (plan.two_columns ? 19 : 40) : (plan.two_columns ? 38 : 80);
  auto line = [&] { return plan.chinese ? text.chinese_line(chars) : text.english_line(chars); };
  const std::vector<double> columns = plan.two_columns ? std::vector<double>{72, 320} : std::vector<double>{72};

  std::vector<PdfPage> pages;
  int section = 0;
  for (int p = 1; p <= plan.pages; ++p) {
    PdfPage page;
    page.texts.push_back({72, 760, 9, plan.chinese ? "计算机学报 第 12 卷" : "Journal of Things, Vol. 12", body_font});
    page.texts.push_back({300, 30, 9, std::to_string(p), PdfFont::kRegular});
    double top = kTop;
    if (p == 1) {
      page.texts.push_back({72, kTop, plan.chinese ? 18.0 : 16.0, line(), heading_font});
      top = kTop - 40;
    }
    for (double x : columns) {
      for (int i = 0; i < kLinesPerColumn - (p == 1 ? 3 : 0); ++i) {
        const double y = top - kLineGap * i;
        if (i % kLinesPerSection == 0) {
          ++section;
          const std::string number = std::to_string(section);
          const std::string name =
              plan.chinese ? "第" + number + "节 " + text.chinese_line(8) : number + " " + text.english_line(24);
          page.texts.push_back({x, y, 12, name, heading_font});
        } else {
          page.texts.push_back({x, y, size, line(), body_font});
        }
      }
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

//! Four large documents (English and Chinese, one and two columns) and 64 small ones of 2 to 9
//! pages in two levels of folders: 542 pages.
std::vector<DocumentPlan> corpus_plan() {
  std::vector<DocumentPlan> plans = {{"large/handbook-en.pdf", false, true, 60},
                                     {"large/thesis-en.pdf", false, false, 50},
                                     {"large/综述-一栏.pdf", true, false, 40},
                                     {"large/专著-两栏.pdf", true, true, 40}};
  for (int i = 0; i < 64; ++i) {
    const bool chinese = i % 2 == 1;
    const bool two_columns = i % 4 >= 2;
    const std::string folder = std::string(chinese ? "zh/" : "en/") + (two_columns ? "two-column/" : "one-column/");
    plans.push_back(
        {folder + (chinese ? "论文-" : "paper-") + std::to_string(i) + ".pdf", chinese, two_columns, 2 + i % 8});
  }
  return plans;
}

//! Twelve papers of 20 to 100 pages, English and Chinese, one and two columns: 657 pages.
std::vector<DocumentPlan> large_corpus_plan() {
  std::vector<DocumentPlan> plans;
  for (int i = 0; i < 12; ++i) {
    const bool chinese = i % 2 == 1;
    const bool two_columns = i % 4 >= 2;
    plans.push_back({std::string(chinese ? "zh/论文-" : "en/paper-") + std::to_string(i) + ".pdf", chinese, two_columns,
                     20 + (i * 37) % 81});
  }
  return plans;
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc == 3 && std::string(argv[1]) == "--large";
  if (argc != 2 && !large) {
    std::fprintf(stderr, "usage: import_corpus [--large] DIR\n");
    return 2;
  }
  const fs::path dir(argv[argc - 1]);
  int files = 0, pages = 0;
  // The large library's texts differ from the other's: the seeds go on after them.
  std::uint32_t seed = large ? 1000 : 1;
  for (const DocumentPlan& plan : large ? large_corpus_plan() : corpus_plan()) {
    const fs::path path = dir / plan.path;
    if (!fs::exists(path)) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << rag::test::write_pdf(write_document(plan, seed));
    }
    ++seed;
    ++files;
    pages += plan.pages;
  }
  std::printf("files: %d\npages: %d\n", files, pages);
  return 0;
}
