"""The documents of the parse-quality corpus: Chinese and English, one and two columns, LaTeX
(compiled by XeLaTeX) and word processor files (exported by LibreOffice); each page's content
is given, so that the ground truth knows what every page holds."""
from doc_model import CodeBlock, Document, Equation, Footnote, Heading, PageBreak
from prose import ProseMaker
import tables

EN_REFS = [("smith", "J. Smith and L. Wong. Layout analysis of scholarly documents. 2019."),
           ("lee", "K. Lee. Table detection with ruling lines. Proceedings of the Workshop on Documents, 2021."),
           ("garcia", "M. Garcia et al. Reading order in multi column pages. 2020."),
           ("chen", "Y. Chen. Dense and sparse retrieval for papers. 2022.")]
ZH_REFS = [("wang", "王明, 李华. 学术文献版面分析方法研究. 计算机学报, 2019."),
           ("zhao", "赵强. 基于表线的表格检测. 中文信息学报, 2021."),
           ("liu", "刘洋等. 双栏论文的阅读顺序恢复. 2020."),
           ("sun", "孙悦. 面向论文检索的稠密与稀疏方法. 2022.")]


EN_TOPICS = ["Discussion", "Limitations", "Deployment", "Related Systems", "Future Work", "Availability"]
ZH_TOPICS = ["讨论", "局限性", "部署", "相关系统", "未来工作", "可用性"]


def _keys(refs):
    return [key for key, _ in refs]


def prose_pages(p, count, paragraphs, sentences=6, last=None):
    """`count` pages of running prose, each opened by a heading: the pages of a paper that hold
    no table. Citations and inline code keep appearing, as they do in real prose."""
    blocks = []
    topics = EN_TOPICS if p.lang == "en" else ZH_TOPICS
    for page in range(count):
        blocks += [PageBreak(), Heading(1, topics[page % len(topics)])]
        for i in range(paragraphs if page + 1 < count or last is None else last):
            blocks.append(p.paragraph(sentences, [["cite", "code"], ["logo"], ["math", "code"], []][i % 4]))
    return blocks


def en_article():
    p = ProseMaker("en", 1, _keys(EN_REFS))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(6, ["code", "cite", Footnote("The corpus is built from sources we wrote ourselves."), "logo"]),
              p.paragraph(5, ["math", "cite"]),
              Heading(1, "Method"),
              p.paragraph(5, ["code", "logo"]),
              tables.accuracy("en"),
              p.paragraph(4, ["cite"]),
              PageBreak(),
              Heading(2, "Grouping"),
              p.paragraph(5, ["math", "code"]),
              p.paragraph(5, ["cite", Footnote("Rules are drawn as thin filled rectangles.")]),
              Equation("E = mc^{2}"),
              p.paragraph(4, ["code"]),
              tables.groups("en"),
              Heading(2, "Reading order"),
              p.paragraph(6, ["logo", "cite", "math"]),
              p.paragraph(4),
              PageBreak(),
              Heading(1, "Results"),
              p.paragraph(5, ["cite", "code"]),
              tables.collections("en", "booktabs"),
              p.paragraph(5, ["math"]),
              Heading(1, "Conclusion"),
              p.paragraph(4, ["logo"])]
    return Document("en-latex-article", "en", "latex", "Parsing Scholarly Papers into Clean Text",
                    "Ada Moreau and Ben Okafor", blocks, header="Journal of Document Studies, Vol. 12",
                    references=EN_REFS)


def en_two_column():
    p = ProseMaker("en", 2, _keys(EN_REFS))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(7, ["cite", "code", "logo"]),
              p.paragraph(6, ["math", "cite"]),
              Heading(1, "Related Work"),
              p.paragraph(6, ["cite", "cite"]),
              tables.settings("en"),
              p.paragraph(5, ["code", "logo"]),
              Heading(1, "Approach"),
              p.paragraph(6, ["code", "cite"]),
              tables.collections("en", "none"),
              p.paragraph(4),
              PageBreak(),
              Heading(2, "Cells"),
              p.paragraph(7, ["code", "math"]),
              p.paragraph(6, ["cite"]),
              tables.accuracy("en"),
              p.paragraph(6, ["logo"]),
              Heading(2, "Rules"),
              p.paragraph(7, ["code"]),
              Equation("a_{n} + b_{n} = c_{n}"),
              p.paragraph(6, ["cite", "math"]),
              Heading(1, "Evaluation"),
              p.paragraph(6, ["code"])]
    blocks += prose_pages(p, 5, 9, last=6)
    return Document("en-latex-two-column", "en", "latex", "Cells, Rules and Reading Order in Two Columns",
                    "Chloe Dubois, Dev Raman and Eva Lind", blocks, columns=2, font="Latin Modern Roman",
                    header="Proceedings of the Layout Workshop", references=EN_REFS)


def en_wide_table():
    refs = EN_REFS[:3]
    p = ProseMaker("en", 3, _keys(refs))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(7, ["cite", "code"]),
              p.paragraph(6, ["logo"]),
              p.paragraph(6, ["cite", "math"]),
              Heading(1, "Data"),
              p.paragraph(7, ["code", "cite"]),
              p.paragraph(5, ["logo"]),
              Heading(1, "Findings"),
              p.paragraph(4, ["math"])]
    blocks += prose_pages(p, 3, 9, last=6)
    return Document("en-latex-wide-table", "en", "latex", "A Survey of Paper Collections",
                    "Farid Nasser and Grace Holm", blocks, columns=2, wide_table=tables.wide("en"),
                    references=refs)


def en_default_gutter():
    """Two columns at LaTeX's own 10 pt gutter, which lies between the fixed positions a column
    split tries."""
    refs = EN_REFS[1:]
    p = ProseMaker("en", 6, _keys(refs))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(7, ["cite", "code"]),
              p.paragraph(6, ["logo", "math"]),
              Heading(1, "Method"),
              p.paragraph(7, ["code", "cite"]),
              p.paragraph(6, ["math"]),
              Heading(2, "Scoring"),
              p.paragraph(6, ["cite", "logo"])]
    blocks += prose_pages(p, 2, 10, last=7)
    return Document("en-latex-default-gutter", "en", "latex", "Reading Order at a Narrow Gutter",
                    "Hana Ito and Ivan Petrov", blocks, columns=2, gutter="", references=refs)


def en_unruled():
    refs = EN_REFS[:2]
    p = ProseMaker("en", 4, _keys(refs))
    blocks = [Heading(1, "Background"),
              p.paragraph(6, ["code", "cite"]),
              tables.collections("en", "none"),
              p.paragraph(5, ["math", "logo"]),
              Heading(1, "Settings"),
              p.paragraph(5, ["cite"]),
              tables.settings("en", "none"),
              p.paragraph(1, ["code"]),
              PageBreak(),
              Heading(1, "Outcome"),
              p.paragraph(6, ["cite", "math"]),
              tables.wide("en", "none"),
              p.paragraph(6, ["logo"]),
              p.paragraph(5)]
    return Document("en-latex-unruled", "en", "latex", "Tables Without Rules", "Hana Sato", blocks,
                    font="DejaVu Serif", references=refs)


def en_manual():
    """A long manual of running prose full of inline code and a few code listings."""
    p = ProseMaker("en", 5, _keys(EN_REFS))
    blocks = []
    listing = [CodeBlock(["ragctl parse paper.pdf --markdown", "ragctl import paper.pdf --server URL",
                          "ragctl search layout analysis --top-k 5"]),
               CodeBlock(["chunk_size = 512", "overlap = 64", "top_k = 10"])]
    for page in range(8):
        if page:
            blocks.append(PageBreak())
        blocks.append(Heading(1, ["Installation", "Configuration", "Importing", "Searching", "Parsing",
                                  "Chunking", "Indexing", "Troubleshooting"][page]))
        blocks.append(p.paragraph(6, ["code", "code", "logo"]))
        blocks.append(p.paragraph(5, ["code", "cite"]))
        blocks.append(listing[page % 2])
        blocks.append(Heading(2, "Options"))
        blocks.append(p.paragraph(6, ["code", "math", "code"]))
        if page == 4:
            blocks.append(tables.settings("en", "grid"))
        blocks.append(p.paragraph(5, ["code"]))
    return Document("en-latex-manual", "en", "latex", "The Import Manual", "The Library Team", blocks,
                    header="Import Manual", references=EN_REFS)


def zh_article():
    p = ProseMaker("zh", 6, _keys(ZH_REFS))
    blocks = [Heading(1, "引言"),
              p.paragraph(7, ["code", "cite", Footnote("语料由我们自己编写的源文件生成。"), "logo"]),
              p.paragraph(6, ["math", "cite"]),
              Heading(1, "方法"),
              p.paragraph(6, ["code"]),
              tables.accuracy("zh"),
              p.paragraph(3, ["cite", "logo"]),
              PageBreak(),
              Heading(2, "单元格"),
              p.paragraph(7, ["code", "math"]),
              tables.groups("zh"),
              p.paragraph(6, ["cite", Footnote("表线通常是细长的填充矩形。")]),
              Heading(2, "表线"),
              p.paragraph(6, ["code"]),
              PageBreak(),
              Heading(1, "实验"),
              p.paragraph(7, ["cite", "code"]),
              tables.collections("zh", "booktabs"),
              p.paragraph(6, ["math"]),
              Heading(1, "结论"),
              p.paragraph(5, ["logo"])]
    return Document("zh-latex-article", "zh", "latex", "学术论文解析为干净文本的方法", "张伟　李娜", blocks,
                    header="文献处理学报 第12卷", references=ZH_REFS)


def zh_two_column():
    p = ProseMaker("zh", 7, _keys(ZH_REFS))
    blocks = [Heading(1, "引言"),
              p.paragraph(8, ["cite", "code", "logo"]),
              p.paragraph(7, ["math"]),
              Heading(1, "相关工作"),
              p.paragraph(5, ["cite", "cite"]),
              tables.settings("zh"),
              p.paragraph(7, ["code"]),
              Heading(1, "方法"),
              p.paragraph(8, ["logo", "cite"]),
              tables.collections("zh", "none"),
              PageBreak(),
              Heading(2, "阅读顺序"),
              p.paragraph(8, ["code", "math"]),
              p.paragraph(7, ["cite"]),
              tables.accuracy("zh"),
              p.paragraph(7, ["logo"]),
              Heading(1, "结论"),
              p.paragraph(8, ["code"]),
              p.paragraph(6)]
    blocks += prose_pages(p, 5, 8, 7, last=5)
    return Document("zh-latex-two-column", "zh", "latex", "双栏论文的单元格与阅读顺序", "王芳　陈杰　刘洋", blocks,
                    columns=2, header="版面分析研讨会论文集", references=ZH_REFS)


def zh_journal():
    """A Chinese journal article: title, authors, abstract and keywords across the page, the body
    in two columns below."""
    p = ProseMaker("zh", 13, _keys(ZH_REFS))
    abstract = p.paragraph(9, ["code", "math"])
    blocks = [Heading(1, "引言"),
              p.paragraph(8, ["cite", "code"]),
              p.paragraph(7, ["logo"]),
              Heading(1, "方法"),
              p.paragraph(8, ["cite", "math"]),
              tables.collections("zh", "booktabs"),
              p.paragraph(7, ["code"]),
              p.paragraph(6)]
    blocks += prose_pages(p, 3, 8, 7, last=5)
    return Document("zh-latex-journal", "zh", "latex", "学术论文版面分析与表格检测", "李明　王丽　张强", blocks,
                    columns=2, header="计算机工程与应用", references=ZH_REFS, abstract=abstract,
                    keywords="版面分析；表格检测；阅读顺序；文献检索")


def zh_prose():
    """Running prose over six pages with a single table."""
    p = ProseMaker("zh", 8, _keys(ZH_REFS))
    blocks = []
    titles = ["绪论", "研究现状", "总体设计", "文本抽取", "检索方法", "总结与展望"]
    for page, title in enumerate(titles):
        if page:
            blocks.append(PageBreak())
        blocks.append(Heading(1, title))
        blocks.append(p.paragraph(8, ["code", "cite", "logo"]))
        blocks.append(p.paragraph(7, ["code"]))
        blocks.append(Heading(2, "小结"))
        blocks.append(p.paragraph(8, ["math", "code"]))
        if page == 3:
            blocks.append(tables.groups("zh", "booktabs"))
        blocks.append(p.paragraph(7, ["cite"]))
    return Document("zh-latex-prose", "zh", "latex", "论文检索系统的设计与实现", "赵敏", blocks,
                    header="硕士学位论文", references=ZH_REFS)


def en_odt():
    refs = EN_REFS[:3]
    p = ProseMaker("en", 9, _keys(refs))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(6, ["code", "cite", Footnote("Exported by LibreOffice from an OpenDocument file.")]),
              p.paragraph(5, ["math"]),
              tables.groups("en", "grid"),
              p.paragraph(5, ["cite"]),
              PageBreak(),
              Heading(1, "Tables in Word Processors"),
              p.paragraph(6, ["code", Footnote("Cell borders are drawn as lines.")]),
              tables.accuracy("en", "booktabs"),
              p.paragraph(5, ["math", "cite"]),
              Heading(2, "Without borders"),
              p.paragraph(5),
              tables.collections("en", "none"),
              p.paragraph(2, ["code"]),
              PageBreak(),
              Heading(1, "Summary"),
              p.paragraph(6, ["cite", "code"]),
              p.paragraph(5)]
    blocks += prose_pages(p, 4, 5, last=3)
    return Document("en-odt-report", "en", "odt", "Word Processor Tables in Practice", "Iris Novak", blocks,
                    header="Technical Report 7", references=refs)


def zh_odt():
    refs = ZH_REFS[:3]
    p = ProseMaker("zh", 10, _keys(refs))
    blocks = [Heading(1, "概述"),
              p.paragraph(7, ["code", "cite", Footnote("本文件由办公软件导出为PDF。")]),
              tables.groups("zh", "grid"),
              p.paragraph(6, ["math"]),
              Heading(1, "数据"),
              p.paragraph(6, ["cite"]),
              tables.collections("zh", "none"),
              p.paragraph(3, ["code"]),
              PageBreak(),
              Heading(1, "讨论"),
              p.paragraph(7, ["cite", "math"]),
              tables.settings("zh", "booktabs"),
              p.paragraph(6)]
    blocks += prose_pages(p, 5, 5, 7, last=3)
    return Document("zh-odt-report", "zh", "odt", "办公文档表格的解析", "周婷", blocks, header="技术报告",
                    references=refs)


def en_docx():
    refs = EN_REFS[:2]
    p = ProseMaker("en", 11, _keys(refs))
    blocks = [Heading(1, "Overview"),
              p.paragraph(6, ["code", "cite", Footnote("Written as a Word document.")]),
              tables.accuracy("en", "grid"),
              p.paragraph(5, ["math"]),
              Heading(1, "Numbers"),
              p.paragraph(5, ["cite"]),
              tables.collections("en", "booktabs"),
              p.paragraph(3, ["code"]),
              PageBreak(),
              Heading(1, "Notes"),
              p.paragraph(6, ["cite"]),
              tables.settings("en", "none"),
              p.paragraph(5)]
    blocks += prose_pages(p, 5, 5, last=3)
    return Document("en-docx-memo", "en", "docx", "Tables in Word Documents", "Jon Ekström", blocks,
                    references=refs)


def zh_docx():
    refs = ZH_REFS[:2]
    p = ProseMaker("zh", 12, _keys(refs))
    blocks = [Heading(1, "背景"),
              p.paragraph(7, ["code", "cite"]),
              tables.collections("zh", "grid"),
              p.paragraph(6, ["math", Footnote("本文件以Word格式编写。")]),
              Heading(1, "结果"),
              p.paragraph(6, ["cite"]),
              tables.accuracy("zh", "booktabs"),
              p.paragraph(6, ["code"]),
              PageBreak(),
              Heading(1, "结语"),
              p.paragraph(7),
              tables.groups("zh", "none"),
              p.paragraph(5, ["cite"])]
    blocks += prose_pages(p, 5, 5, 7, last=3)
    return Document("zh-docx-memo", "zh", "docx", "Word文档中的表格", "吴昊", blocks, header="内部备忘录",
                    references=refs)


def corpus():
    return [en_article(), en_two_column(), en_wide_table(), en_default_gutter(), en_unruled(), en_manual(),
            zh_article(), zh_two_column(), zh_journal(), zh_prose(), en_odt(), zh_odt(), en_docx(), zh_docx()]
