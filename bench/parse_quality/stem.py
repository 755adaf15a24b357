"""The material of STEM papers that is no table, in English and Chinese: numbered and aligned
equations, matrices and cases, code listings (numbered, with aligned trailing comments, LaTeX
and BibTeX source), an algorithm, lists with wide labels, a theorem with its proof, a table of
contents with dot leaders, and plots drawn by pgfplots; for word processors, code paragraphs
and lists. Each comes with the lines its glyphs read, as the ground truth needs them."""
from doc_model import CodeBlock, Display, Figure, Heading, ItemList, PageBreak
from truth import HeadingNumbers


def aligned_equations(lang):
    """Three equations aligned at their equals signs, a number on each line."""
    latex = "\n".join([r"\begin{align}",
                       r"f(x) &= a_{0} + a_{1}x + a_{2}x^{2} \\",
                       r"g(x) &= b_{0} + b_{1}x \\",
                       r"h(x) &= f(x) + g(x)",
                       r"\end{align}"])
    return Display(latex, ["f(x) = a0 + a1x + a2x2", "g(x) = b0 + b1x", "h(x) = f(x) + g(x)"], (0, 1, 2))


def long_equation(lang):
    """A numbered equation as wide as a column, so that its number sits at the gutter."""
    latex = r"\begin{equation}s(q, d) = \alpha s_{b}(q, d) + (1 - \alpha) s_{v}(q, d)\end{equation}"
    return Display(latex, ["s(q, d) = αsb(q, d) + (1 − α)sv(q, d)"], (0,))


def matrix(lang):
    """A matrix in parentheses, its rows and columns set like the cells of a table."""
    latex = "\n".join([r"\begin{equation}",
                       r"A = \begin{pmatrix} a_{11} & a_{12} & \cdots & a_{1n} \\ a_{21} & a_{22} & \cdots & a_{2n} \\",
                       r"\vdots & \vdots & \ddots & \vdots \\ a_{m1} & a_{m2} & \cdots & a_{mn} \end{pmatrix}",
                       r"\end{equation}"])
    return Display(latex, ["a11 a12 ··· a1n", "a21 a22 ··· a2n", "A =", "... ... ... ...",
                           "am1 am2 ··· amn"], (4,))


def cases(lang):
    """A function defined by cases: three rows of a value and its condition."""
    word = "if " if lang == "en" else "当 "
    latex = "\n".join([r"\begin{equation}",
                       r"\operatorname{sign}(x) = \begin{cases} 1 & \text{%s}x > 0, \\" % word,
                       r"0 & \text{%s}x = 0, \\ -1 & \text{%s}x < 0. \end{cases}" % (word, word),
                       r"\end{equation}"])
    return Display(latex, ["1 %sx > 0," % word, "sign(x) = 0 %sx = 0," % word, "−1 %sx < 0." % word], (1,))


def _verbatim(lines, numbered=False):
    options = "[numbers=left,xleftmargin=2em]" if numbered else ""
    latex = "\n".join([r"\begin{Verbatim}" + options] + lines + [r"\end{Verbatim}"])
    shown = ["%d %s" % (i + 1, line.strip()) if numbered else line.strip() for i, line in enumerate(lines)]
    return Display(latex, shown)


def numbered_listing(lang):
    """Line-numbered code whose trailing comments stand in an aligned column."""
    comments = (["candidate gutters", "fewest crossings", "left, then right"] if lang == "en"
                else ["候选栏缝", "穿越最少", "先左后右"])
    return _verbatim(["def split_columns(items, width):",
                      "    gaps = find_gaps(items, width)  # " + comments[0],
                      "    best = min(gaps, key=crossers)  # " + comments[1],
                      "    return assign(items, best)      # " + comments[2]], numbered=True)


def _commented_lines(lang):
    """LaTeX preamble lines with aligned trailing comments: three pieces a line."""
    notes = (["Chinese support", "three rules", "code listings", "takes the form a-b"] if lang == "en"
             else ["中文支持", "三线表", "代码清单", "可用 a-b 的形式指定"])
    return [r"\usepackage{ctex}      % " + notes[0],
            r"\usepackage{booktabs}  % " + notes[1],
            r"\usepackage{listings}  % " + notes[2],
            r"\lipsum[2-4]           % " + notes[3]]


def commented_source(lang):
    """The preamble with aligned comments as a LaTeX listing."""
    return _verbatim(_commented_lines(lang))


def commented_code(lang):
    """The preamble with aligned comments as a word processor's code paragraphs."""
    return CodeBlock(_commented_lines(lang))


def steps(lang):
    """A numbered list of three steps, each item a sentence."""
    return ItemList(["Tables keep their rules and their header row.", "Formulas keep their numbers at the margin.",
                     "Code keeps its line breaks and its comments."] if lang == "en" else
                    ["表格保留表线与表头。", "公式的编号留在页边。", "代码保留换行与注释。"])


def notes_list(lang):
    """A bulleted list of short notes."""
    return ItemList(["Each formula is an embedded object.", "Each code line is a paragraph of its own."]
                    if lang == "en" else ["每个公式都是嵌入的对象。", "每行代码都是一个段落。"], numbered=False)


def tabular_source(lang):
    """The LaTeX source of a table, shown as code: its & and \\\\ line up like cells."""
    return _verbatim([r"\begin{tabular}{lrr}",
                      r"  row 1 & data 1 & 0.50 \\",
                      r"  row 2 & data 2 & 0.75 \\",
                      r"  row 3 & data 3 & 1.25 \\",
                      r"\end{tabular}"])


def bibtex_source(lang):
    """A BibTeX entry with its equals signs aligned."""
    return _verbatim(["@article{surname2024,",
                      "  author  = {Surname, Name},",
                      "  title   = {Reading Order of Pages},",
                      "  journal = {Journal of Layout},",
                      "  year    = {2024},",
                      "}"])


def algorithm(lang):
    """An algorithm box between rules, its lines numbered."""
    en = lang == "en"
    name, title = ("Algorithm", "Column split") if en else ("算法", "栏的切分")
    latex = "\n".join([r"\begin{algorithm}[H]",
                       r"\floatname{algorithm}{%s}" % name,
                       r"\caption{%s}" % title,
                       r"\begin{algorithmic}[1]",
                       r"\Require items $I$, page width $w$",
                       r"\State $b \gets \infty$",
                       r"\For{$k = 1$ to $20$}",
                       r"\State $g \gets w (0.3 + 0.4 k / 21)$",
                       r"\If{$c(g) < b$}",
                       r"\State $b \gets c(g)$",
                       r"\EndIf",
                       r"\EndFor",
                       r"\State \Return $b$",
                       r"\end{algorithmic}",
                       r"\end{algorithm}"])
    return Display(latex, ["%s 1 %s" % (name, title), "Require: items I, page width w", "1: b ← ∞",
                           "2: for k = 1 to 20 do", "3: g ← w(0.3 + 0.4k/21)", "4: if c(g) < b then",
                           "5: b ← c(g)", "6: end if", "7: end for", "8: return b"])


def description_list(lang):
    """A description list whose labels are wide and whose items hang beside them."""
    items = ([("chunk_size", "Tokens per passage; larger passages carry more context but rank less precisely."),
              ("overlap", "Tokens that two neighbouring passages share, so that no sentence is lost at a cut."),
              ("top_k", "Results that a query returns after fusion and the optional second stage.")]
             if lang == "en" else
             [("chunk_size", "每个片段的词元数；片段越大，上下文越多，但排序越不精确。"),
              ("overlap", "相邻两个片段共享的词元数，切分处不会丢失句子。"),
              ("top_k", "一次查询在融合与可选的二次排序之后返回的结果数。")])
    latex = [r"\begin{description}[labelwidth=2.4cm,leftmargin=2.8cm,labelsep=0.4cm,labelindent=0pt,align=left]"]
    latex += [r"\item[\texttt{%s}] %s" % (label.replace("_", r"\_"), text) for label, text in items]
    latex.append(r"\end{description}")
    return Display("\n".join(latex), ["%s %s" % item for item in items])


def enumerate_list(lang):
    """Numbered steps with long labels, each item a short justified sentence."""
    en = lang == "en"
    label, word = ("Step", "Step %d:") if en else ("步骤", "步骤%d：")
    steps = (["Lengthy tables which do not fit within textwidth are rotated.",
              "Plots keep their tick labels inside the drawing.",
              "Listings keep their line breaks and their comments."] if en else
             ["超出版心宽度的长表格旋转排版。", "图中的刻度标签留在图内。", "代码清单保留换行与注释。"])
    latex = [r"\begin{enumerate}[label=%s\arabic*%s,leftmargin=5em,labelwidth=4.5em,align=left]"
             % (label, ":" if en else "：")]
    latex += [r"\item " + step for step in steps]
    latex.append(r"\end{enumerate}")
    return Display("\n".join(latex), [word % (i + 1) + " " + step for i, step in enumerate(steps)])


def theorem(lang):
    en = lang == "en"
    statement = ("If every row of a block holds three cells that line up with the rows above and below, "
                 "the block is set as a table." if en else
                 "若一个区块的每一行都有三个与上下行对齐的单元格，则该区块按表格排版。")
    proof = ("Rows of prose hold one run of text, so no three cells of them line up." if en else
             "正文的每一行只有一段连续文字，因此不会有三个对齐的单元格。")
    latex = "\n".join([r"\begin{theorem}", statement, r"\end{theorem}", r"\begin{proof}", proof, r"\end{proof}"])
    return Display(latex, [("Theorem 1. " if en else "定理 1. ") + statement,
                           ("Proof. " if en else "证明. ") + proof + " □"])


def contents(lang, blocks):
    """The table of contents of `blocks` (entries with dot leaders and page numbers), to stand
    on the first page, the blocks starting on the second."""
    numbers, page, lines = HeadingNumbers(), 2, ["Contents" if lang == "en" else "目录"]
    for block in blocks:
        if isinstance(block, PageBreak):
            page += 1
        elif isinstance(block, Heading):
            lines.append("%s %d" % (numbers.text(block), page))
    return Display(r"\tableofcontents", lines)


def _plot(axis, plots):
    return "\n".join([r"\begin{tikzpicture}", r"\begin{axis}[%s]" % axis] + plots + [r"\end{axis}", r"\end{tikzpicture}"])


def line_plot(lang):
    en = lang == "en"
    axis = ("width=0.9\\linewidth,height=5cm,xlabel={%s},ylabel={%s},legend pos=north west"
            % (("Pages", "Seconds") if en else ("页数", "秒")))
    plots = [r"\addplot coordinates {(100,0.4) (200,0.9) (400,1.7) (800,3.5)};",
             r"\addlegendentry{%s}" % ("local" if en else "本地"),
             r"\addplot coordinates {(100,1.2) (200,2.5) (400,5.1) (800,10.3)};",
             r"\addlegendentry{OCR}"]
    return Figure(_plot(axis, plots), "Parse time by document length" if en else "解析时间与文档页数")


def scatter_plot(lang):
    en = lang == "en"
    axis = ("width=0.9\\linewidth,height=5cm,only marks,xlabel={%s},ylabel={%s}"
            % (("Recall", "Precision") if en else ("召回率", "精确率")))
    points = " ".join("(%.2f,%.2f)" % (0.55 + 0.04 * i, 0.6 + 0.03 * ((i * 7) % 11)) for i in range(10))
    plots = [r"\addplot+[mark=text,text mark={G}] coordinates {%s};" % points]
    return Figure(_plot(axis, plots), "Precision against recall" if en else "精确率与召回率")


def bar_chart(lang):
    en = lang == "en"
    names = ["Journals", "Theses", "Manuals", "Reports"] if en else ["期刊", "学位论文", "手册", "报告"]
    axis = ("width=0.9\\linewidth,height=5cm,ybar,symbolic x coords={%s},xtick=data,nodes near coords,"
            "ymin=0,ylabel={%s}" % (",".join(names), "Papers" if en else "论文数"))
    plots = [r"\addplot coordinates {%s};" % " ".join("(%s,%d)" % (n, v) for n, v in zip(names, (120, 35, 12, 48)))]
    return Figure(_plot(axis, plots), "Papers per collection" if en else "各文献集的论文数")
