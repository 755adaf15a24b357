"""Sentences for the corpus documents, English and Chinese, and the paragraphs made of them with
inline code, logos, citations, formulas and footnotes among the words."""
import random

from doc_model import Cite, Code, Footnote, Logo, Math, Paragraph, Text

EN = [
    "Scholarly papers reach a library as files whose text layer was written by a typesetting system.",
    "The parser reads every glyph with its position and groups the glyphs into lines and blocks.",
    "A line of prose holds words of several fonts, yet it remains one piece of running text.",
    "Tables are recognised from the rules drawn around them and from columns that stay aligned.",
    "Reading order matters most on pages that are set in two columns with figures between them.",
    "Running headers and page numbers repeat on every page and carry no content of their own.",
    "The index stores short passages so that a search can point at the page a sentence came from.",
    "Each passage is embedded once and compared with the query by cosine similarity.",
    "Keyword search complements the dense ranking when the query names a rare technical term.",
    "Both rankings are fused by their reciprocal ranks before an optional second stage reorders them.",
    "We measured the effect of the grouping rules on a corpus of journal articles and theses.",
    "The results show that most errors come from lines that were cut into too many pieces.",
    "A decimal column keeps its numbers whole even when the point is set apart from the digits.",
    "Footnotes sit at the bottom of the page and are read after the text that refers to them.",
    "Formulas inside a sentence stay in the sentence, with their exponents and indices in place.",
    "Captions start with a fixed word and a number, which makes them easy to tell from headings.",
    "Headings are larger or bolder than the body text and rarely run longer than a single line.",
    "The same document exported by two programs may differ in spacing but not in its words.",
    "Every stage of the import records its progress so that an interrupted run can resume.",
    "Errors in the text layer are rare in born digital papers and common in scanned ones.",
    "Scanned pages have no text layer at all and must be recognised by an optical model.",
    "Sending a page to such a model costs time and money and replaces exact text by a guess.",
    "The routing rule therefore keeps every paper with a good text layer on the local path.",
    "Our evaluation compares the extracted text with the source text the document was made from.",
    "Edit distance counts the insertions, deletions and substitutions between the two texts.",
    "A table counts as found when most of its cells come out as cells of one extracted table.",
    "Prose lines with inline code or a citation must never be mistaken for rows of a table.",
    "Two column layouts leave a narrow gutter that no line of body text ever crosses.",
    "The gutter is found from the lines of prose alone, since tables have gaps of their own.",
    "Cells of a table are separated by gaps that are much wider than the space between words.",
    "Wrapped cells and merged cells make rows of different lengths within one table.",
    "The library keeps the original file so that a paper can be parsed again at any time.",
    "A paper that fails to import keeps its record and can be resumed from the failing stage.",
    "Search results name the paper, the page and the section heading of every passage.",
    "Short passages are merged with their neighbours so that no passage is too small to rank.",
    "The tokenizer counts words and characters the way the embedding model will see them.",
]

ZH = [
    "学术论文多由排版系统生成，其文本层记录了每个字形的位置。",
    "解析器读取字形及其坐标，并把它们归并为行和段落。",
    "一行正文可能包含多种字体，但它仍是一段连续的文字。",
    "表格可以通过四周的表线和对齐的列来识别。",
    "双栏排版的页面上，阅读顺序对检索质量影响最大。",
    "页眉和页码在每一页重复出现，本身并不携带正文内容。",
    "索引保存较短的文本片段，检索结果可以指向原文所在的页。",
    "每个片段只计算一次向量，并按余弦相似度与查询比较。",
    "当查询包含罕见的专业术语时，关键词检索可以弥补向量检索的不足。",
    "两种排序按倒数排名融合，之后还可以经过重排序模型调整。",
    "我们在期刊论文和学位论文组成的语料上评估了分组规则的效果。",
    "结果表明，大多数错误来自被切成过多片段的文本行。",
    "小数对齐的列应当保持数字完整，即使小数点与数字分开排版。",
    "脚注位于页面底部，应在引用它的正文之后阅读。",
    "句中的公式留在句子里，上标和下标保持原来的位置。",
    "图表标题以固定的字和编号开头，因此容易与章节标题区分。",
    "章节标题的字号大于正文或使用粗体，通常不超过一行。",
    "同一文档由不同程序导出时，间距可能不同，但文字相同。",
    "导入的每个阶段都会记录进度，中断后可以从断点继续。",
    "原生电子版论文的文本层很少出错，扫描件则常常没有文本层。",
    "扫描页面必须交给光学识别模型处理，这会消耗时间和费用。",
    "因此，路由规则让文本层完好的论文始终走本地解析通道。",
    "评估时，我们把抽取的文本与生成文档的源文本逐字比较。",
    "编辑距离统计两段文本之间的插入、删除和替换次数。",
    "如果一个表格的大部分单元格出现在同一个抽取表格中，就算找到了它。",
    "含有行内代码或引用标记的正文行绝不能被当成表格的行。",
    "双栏版式在两栏之间留有窄缝，正文行不会跨越这条窄缝。",
    "窄缝只根据正文行来确定，因为表格本身也有空隙。",
    "表格单元格之间的空隙远大于词与词之间的空格。",
    "换行的单元格和合并的单元格会使同一表格中的行长度不同。",
    "文献库保存原始文件，因此任何时候都可以重新解析论文。",
    "导入失败的论文保留记录，可以从失败的阶段继续导入。",
    "检索结果给出每个片段所在的论文、页码和章节标题。",
    "过短的片段会与相邻片段合并，避免片段太小而无法排序。",
]

CODE_WORDS = ["build_content_list", "booktabs", "array", "longtable", "parse_with_probe", "\\section",
              "top_k", "chunk_size", "pdf_type", "ragctl parse", "split_columns"]
FORMULAS = ["x^{2} + y_{i} = 3", "E = mc^{2}", "a_{n} + b_{n}", "k = 2^{10}", "r_{t} = 0.5"]


class ProseMaker:
    """Paragraphs in one language, the same for the same seed."""

    def __init__(self, lang, seed, citations=()):
        self.sentences = EN if lang == "en" else ZH
        self.lang = lang
        self.random = random.Random(seed)
        self.next = self.random.randrange(len(self.sentences))
        self.citations = list(citations)
        self.cited = 0

    def _citation(self):
        """The next key not cited yet, then keys cited before: numbers follow first citation."""
        if self.cited < len(self.citations):
            self.cited += 1
            return self.citations[self.cited - 1]
        return self.citations[self.random.randrange(len(self.citations))]

    def sentence(self):
        s = self.sentences[self.next % len(self.sentences)]
        self.next += 1
        return s

    def paragraph(self, sentences=5, extras=()):
        """A paragraph of `sentences` sentences; after each of the first ones a short clause with
        one inline piece of `extras` ("code", "logo", "cite", "math", or a Footnote)."""
        en = self.lang == "en"
        joiner = " " if en else ""
        pieces = []
        extras = list(extras)
        for _ in range(sentences):
            if pieces:
                pieces.append(Text(joiner))
            pieces.append(Text(self.sentence()))
            if extras:
                pieces.append(Text(joiner))
                pieces += self._extra(extras.pop(0))
                pieces.append(Text("." if en else "。"))
        return Paragraph(pieces)

    def _extra(self, kind):
        en = self.lang == "en"
        if isinstance(kind, Footnote):
            return [Text("See the note" if en else "详见脚注"), kind]
        if kind == "code":
            word = self.random.choice(CODE_WORDS)
            return [Text("The option " if en else "命令"), Code(word), Text(" applies" if en else "同样适用")]
        if kind == "logo":
            return [Text("It was typeset with " if en else "全文用"), Logo(self.random.choice(["LaTeX", "TeX"])),
                    Text(" as usual" if en else "排版")]
        if kind == "cite":
            return [Text("This was reported before" if en else "已有研究报道"), Cite(self._citation())]
        if kind == "math":
            return [Text("Here " if en else "其中"), Math(self.random.choice(FORMULAS)),
                    Text(" holds" if en else "成立")]
        raise ValueError(kind)
