"""The STEM part of the parse-quality corpus: papers and a manual full of equations, plots, code,
algorithms, lists and theorems, with real tables beside them so that recall stays measured;
English and Chinese, one and two columns, compiled by XeLaTeX; and a report exported by
LibreOffice Writer with formulas, code and lists."""
from doc_model import Document, Equation, Heading, PageBreak
from documents import EN_REFS, ZH_REFS, _keys, prose_pages
from prose import ProseMaker
import stem
import tables


def _with_contents(lang, blocks):
    """The blocks after a table of contents that lists them, on a page of its own."""
    return [stem.contents(lang, blocks), PageBreak()] + blocks


def _stem_article(lang, seed, refs):
    """The body of a one-column STEM article: every kind of display material on five pages."""
    en = lang == "en"
    p = ProseMaker(lang, seed, _keys(refs))
    heads = (["Introduction", "Model", "Implementation", "Experiments", "Collections", "Options"] if en
             else ["引言", "模型", "实现", "实验", "文献集", "选项"])
    return [Heading(1, heads[0]),
            p.paragraph(5, ["cite", "math"]),
            Equation("E = mc^{2}"),
            p.paragraph(3, ["code"]),
            stem.aligned_equations(lang),
            p.paragraph(3, ["cite"]),
            tables.accuracy(lang),
            PageBreak(),
            Heading(1, heads[1]),
            p.paragraph(4, ["math"]),
            stem.matrix(lang),
            p.paragraph(3),
            stem.cases(lang),
            stem.theorem(lang),
            p.paragraph(3, ["cite"]),
            PageBreak(),
            Heading(1, heads[2]),
            p.paragraph(3, ["code"]),
            stem.numbered_listing(lang),
            stem.commented_source(lang),
            stem.algorithm(lang),
            p.paragraph(3, ["logo"]),
            tables.settings(lang),
            PageBreak(),
            Heading(1, heads[3]),
            p.paragraph(3, ["cite"]),
            stem.line_plot(lang),
            p.paragraph(3, ["math"]),
            stem.scatter_plot(lang),
            PageBreak(),
            Heading(2, heads[4]),
            p.paragraph(3),
            stem.bar_chart(lang),
            tables.collections(lang, "booktabs"),
            Heading(1, heads[5]),
            stem.description_list(lang),
            stem.enumerate_list(lang)] + prose_pages(p, 5, 6, 6 if en else 7)


def en_stem_article():
    return Document("en-stem-article", "en", "latex", "Equations, Plots and Code Are Not Tables",
                    "Kai Berg and Lena Voss", _with_contents("en", _stem_article("en", 21, EN_REFS)),
                    header="Journal of Document Studies", references=EN_REFS, part="stem")


def en_stem_two_column():
    lang = "en"
    p = ProseMaker(lang, 22, _keys(EN_REFS))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(6, ["cite", "code"]),
              stem.long_equation(lang),
              p.paragraph(5, ["math"]),
              stem.aligned_equations(lang),
              p.paragraph(4, ["cite"]),
              tables.settings(lang),
              p.paragraph(3),
              stem.cases(lang),
              p.paragraph(4, ["logo"]),
              Heading(1, "Method"),
              p.paragraph(4, ["code"]),
              stem.numbered_listing(lang),
              p.paragraph(4),
              stem.tabular_source(lang),
              p.paragraph(3, ["cite"]),
              PageBreak(),
              Heading(2, "Plots"),
              p.paragraph(4),
              stem.line_plot(lang),
              p.paragraph(4, ["math"]),
              tables.accuracy(lang),
              p.paragraph(3, ["code"]),
              stem.bar_chart(lang),
              p.paragraph(4, ["cite"]),
              Equation("a_{n} + b_{n} = c_{n}"),
              p.paragraph(3),
              Heading(1, "Sources"),
              stem.bibtex_source(lang),
              p.paragraph(3, ["logo"]),
              stem.enumerate_list(lang),
              p.paragraph(3, ["cite"])]
    blocks += prose_pages(p, 5, 8, last=5)
    return Document("en-stem-two-column", lang, "latex", "Display Material in Two Columns",
                    "Mira Holt, Nils Aberg and Omar Saleh", blocks, columns=2, font="Latin Modern Roman",
                    header="Proceedings of the Layout Workshop", references=EN_REFS, part="stem")


def en_stem_manual():
    """A manual dominated by code examples, with a few real tables."""
    lang = "en"
    p = ProseMaker(lang, 23, _keys(EN_REFS))
    body = [Heading(1, "Writing a Paper"),
            p.paragraph(3, ["code"]),
            stem.commented_source(lang),
            p.paragraph(2, ["logo"]),
            stem.tabular_source(lang),
            p.paragraph(2),
            tables.settings(lang, "grid"),
            PageBreak(),
            Heading(1, "Citing"),
            p.paragraph(3, ["code"]),
            stem.bibtex_source(lang),
            p.paragraph(2, ["cite"]),
            stem.numbered_listing(lang),
            Heading(2, "Options"),
            stem.description_list(lang),
            PageBreak(),
            Heading(1, "Algorithms"),
            p.paragraph(2, ["code"]),
            stem.algorithm(lang),
            p.paragraph(2),
            tables.collections(lang, "booktabs"),
            stem.enumerate_list(lang),
            p.paragraph(2, ["logo"])]
    for title in ["Macros", "Environments", "Packages"]:
        body += [PageBreak(), Heading(1, title), p.paragraph(3, ["code"]), stem.commented_source(lang),
                 p.paragraph(2), stem.bibtex_source(lang), p.paragraph(2, ["code"]), stem.numbered_listing(lang)]
    return Document("en-stem-manual", lang, "latex", "The Typesetting Manual", "The Library Team",
                    _with_contents(lang, body), header="Typesetting Manual", references=EN_REFS[:2], part="stem")


def zh_stem_article():
    return Document("zh-stem-article", "zh", "latex", "公式、图与代码不是表格", "孙磊　周静",
                    _with_contents("zh", _stem_article("zh", 24, ZH_REFS)), header="文献处理学报",
                    references=ZH_REFS, part="stem")


def zh_stem_two_column():
    lang = "zh"
    p = ProseMaker(lang, 25, _keys(ZH_REFS))
    blocks = [Heading(1, "引言"),
              p.paragraph(5, ["cite", "code"]),
              stem.long_equation(lang),
              p.paragraph(4, ["math"]),
              tables.collections(lang, "booktabs"),
              p.paragraph(4, ["cite"]),
              stem.aligned_equations(lang),
              p.paragraph(3),
              Heading(1, "方法"),
              p.paragraph(4, ["code"]),
              stem.commented_source(lang),
              p.paragraph(3),
              stem.cases(lang),
              p.paragraph(3, ["logo"]),
              PageBreak(),
              Heading(2, "实验"),
              p.paragraph(5),
              stem.scatter_plot(lang),
              p.paragraph(6, ["math"]),
              tables.groups(lang, "booktabs"),
              p.paragraph(5, ["code"]),
              stem.algorithm(lang),
              p.paragraph(5, ["cite"]),
              stem.bibtex_source(lang),
              p.paragraph(4)]
    blocks += prose_pages(p, 5, 8, 7, last=5)
    return Document("zh-stem-two-column", lang, "latex", "双栏论文中的公式与代码", "韩雪　邓超　冯琳", blocks,
                    columns=2, header="版面分析研讨会论文集", references=ZH_REFS, part="stem")


def en_stem_writer():
    """A Writer report: numbered formula objects, code with aligned comments and lists, tables on
    two of its pages."""
    lang = "en"
    refs = EN_REFS[:3]
    p = ProseMaker(lang, 26, _keys(refs))
    blocks = [Heading(1, "Introduction"),
              p.paragraph(5, ["cite", "code"]),
              Equation("E = mc^{2}"),
              p.paragraph(4, ["math"]),
              Equation("a^{2} + b^{2} = c^{2}"),
              p.paragraph(3),
              tables.accuracy(lang, "booktabs"),
              p.paragraph(3, ["cite"]),
              PageBreak(),
              Heading(1, "Method"),
              p.paragraph(4, ["code"]),
              stem.commented_code(lang),
              p.paragraph(3),
              stem.steps(lang),
              p.paragraph(3, ["math"]),
              Equation("f(x) = a_{0} + a_{1}x + a_{2}x^{2}"),
              p.paragraph(3, ["code"]),
              stem.notes_list(lang),
              p.paragraph(3),
              PageBreak(),
              Heading(1, "Results"),
              p.paragraph(4, ["cite"]),
              tables.settings(lang, "grid"),
              p.paragraph(3, ["math"]),
              Equation("s_{i} = w_{1}x_{i} + w_{2}y_{i}"),
              p.paragraph(3, ["code"])]
    blocks += prose_pages(p, 5, 5, last=3)
    return Document("en-stem-writer", lang, "odt", "Formulas and Code in a Word Processor", "Ada Lind", blocks,
                    header="Technical Report 12", references=refs, part="stem")


def stem_corpus():
    return [en_stem_article(), en_stem_two_column(), en_stem_manual(), zh_stem_article(), zh_stem_two_column(),
            en_stem_writer()]
