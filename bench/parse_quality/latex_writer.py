"""Writes a corpus document as a LaTeX source for XeLaTeX: article or ctexart, one or two
columns, fancyhdr headers, booktabs/dcolumn/multirow tables, footnotes and a bibliography."""
from doc_model import (Cite, Code, CodeBlock, Display, Equation, Figure, Footnote, Heading, Logo, Math,
                       PageBreak, Paragraph, Table, Text)
from truth import ABSTRACT_WORDS

_SPECIAL = {"\\": r"\textbackslash{}", "&": r"\&", "%": r"\%", "$": r"\$", "#": r"\#",
            "_": r"\_", "{": r"\{", "}": r"\}", "~": r"\textasciitilde{}", "^": r"\^{}"}


def escape(s):
    return "".join(_SPECIAL.get(c, c) for c in s)


def _piece(p):
    if isinstance(p, Text):
        return escape(p.s)
    if isinstance(p, Code):
        return r"\texttt{" + escape(p.s) + "}"
    if isinstance(p, Logo):
        return "\\" + p.name + "{}"
    if isinstance(p, Cite):
        return r"~\cite{" + p.key + "}"
    if isinstance(p, Math):
        return "$" + p.latex + "$"
    if isinstance(p, Footnote):
        return r"\footnote{" + escape(p.s) + "}"
    raise TypeError(p)


def _column_spec(table):
    spec = []
    for c in table.columns:
        spec.append(r"D{.}{.}{-1}" if c == "d" else c)
    sep = "|" if table.rules == "grid" else ""
    return sep + sep.join(spec) + sep


def _cell(table, col, cell, header):
    text = escape(cell.text)
    if cell.rowspan > 1:
        text = r"\multirow{%d}{*}{%s}" % (cell.rowspan, text)
    if cell.colspan == 1 and not (header and table.columns[col] == "d"):
        return text
    # Spanning cells, and text in a decimal column's header, are set centred across their columns.
    spec = "c"
    if table.rules == "grid":
        spec = ("|" if col == 0 else "") + "c|"
    return r"\multicolumn{%d}{%s}{%s}" % (cell.colspan, spec, text)


def _rule_ranges(columns, covered):
    """Ranges (1-based, inclusive) of the columns not in `covered`."""
    ranges, start = [], None
    for c in range(columns + 1):
        free = c < columns and c not in covered
        if free and start is None:
            start = c
        elif not free and start is not None:
            ranges.append((start + 1, c))
            start = None
    return ranges


def _tabular(table):
    lines = [r"\begin{tabular}{%s}" % _column_spec(table)]
    grid = table.rules == "grid"
    top, mid, bottom = {"booktabs": (r"\toprule", r"\midrule", r"\bottomrule"),
                        "grid": (r"\hline", r"\hline", r"\hline"),
                        "none": ("", "", "")}[table.rules]
    if top:
        lines.append(top)
    rows = table.slots()
    ncols = len(table.columns)
    for r, slots in enumerate(rows):
        out = [(r"\multicolumn{%d}{c}{}" % s.cell.colspan if s.cell.colspan > 1 else "") if s.covered
               else _cell(table, s.column, s.cell, r < table.header_rows) for s in slots]
        lines.append(" & ".join(out) + r" \\")
        if r == len(rows) - 1:
            continue
        if r == table.header_rows - 1 and mid and not grid:
            lines.append(mid)
        elif r < table.header_rows - 1 and table.rules == "booktabs":
            lines.extend(r"\cmidrule(lr){%d-%d}" % (s.column + 1, s.column + s.cell.colspan)
                         for s in slots if s.cell.colspan > 1 and not s.covered)
        elif grid:
            # A rule under the row stops where a merged cell carries on below it.
            covered = {c for s in rows[r + 1] if s.covered for c in range(s.column, s.column + s.cell.colspan)}
            if covered:
                lines.extend(r"\cline{%d-%d}" % rng for rng in _rule_ranges(ncols, covered))
            else:
                lines.append(r"\hline")
    if bottom:
        lines.append(bottom)
    lines.append(r"\end{tabular}")
    return "\n".join(lines)


def _table(table):
    return "\n".join([r"\begin{table}[H]", r"\centering", r"\caption{%s}" % escape(table.caption),
                      _tabular(table), r"\end{table}"])


def _block(block):
    if isinstance(block, Heading):
        return (r"\section{%s}" if block.level == 1 else r"\subsection{%s}") % escape(block.text)
    if isinstance(block, Paragraph):
        return "".join(_piece(p) for p in block.pieces) + "\n"
    if isinstance(block, Table):
        return _table(block)
    if isinstance(block, Equation):
        return r"\begin{equation}" + block.latex + r"\end{equation}"
    if isinstance(block, CodeBlock):
        return "\\begin{verbatim}\n" + "\n".join(block.lines) + "\n\\end{verbatim}"
    if isinstance(block, Display):
        return block.latex
    if isinstance(block, Figure):
        return "\n".join([r"\begin{figure}[H]", r"\centering", block.latex,
                          r"\caption{%s}" % escape(block.caption), r"\end{figure}"])
    if isinstance(block, PageBreak):
        return r"\clearpage"
    raise TypeError(block)


# What STEM material needs: verbatim with line numbers, plots, algorithms, lists with labels of
# their own, theorems. Loaded only by documents that hold such material.
def _stem_preamble(zh):
    words = ("定理", "证明") if zh else ("Theorem", "Proof")
    return [r"\usepackage{fancyvrb,tikz,pgfplots,algorithm,algpseudocode,amsthm,enumitem}",
            r"\pgfplotsset{compat=1.18}",
            r"\newtheorem{theorem}{%s}" % words[0], r"\renewcommand{\proofname}{%s}" % words[1]]


def write_latex(doc):
    zh = doc.lang == "zh"
    options = ["10pt" if doc.columns == 2 else "11pt", "a4paper"]
    if doc.columns == 2:
        options.append("twocolumn")
    cls = "ctexart" if zh else "article"
    head = [r"\documentclass[%s]{%s}" % (",".join(options), cls),
            r"\usepackage[margin=2.2cm,headheight=14pt]{geometry}",
            r"\usepackage{amsmath,booktabs,dcolumn,multirow,float,fancyhdr,caption}"]
    if any(isinstance(b, (Display, Figure)) for b in doc.blocks):
        head += _stem_preamble(zh)
    if doc.columns == 2 and doc.gutter:
        head.append(r"\setlength{\columnsep}{%s}" % doc.gutter)
    if doc.font and not zh:
        head.append(r"\usepackage{fontspec}")
        head.append(r"\setmainfont{%s}" % doc.font)
    head += [r"\pagestyle{fancy}", r"\fancyhf{}", r"\renewcommand{\headrulewidth}{0pt}"]
    if doc.header:
        head.append(r"\fancyhead[L]{%s}" % escape(doc.header))
        head.append(r"\fancyhead[R]{\thepage}" if doc.page_numbers else "")
    elif doc.page_numbers:
        head.append(r"\fancyfoot[C]{\thepage}")
    head.append(r"\title{%s}" % escape(doc.title))
    head.append(r"\author{%s}" % escape(doc.authors))
    head.append(r"\date{}")
    body = [r"\begin{document}"]
    if doc.abstract or doc.wide_table:
        # Top matter across both columns, the body in two below it.
        body.append(r"\twocolumn[{\begin{center}{\LARGE %s\par}\vspace{1em}{\large %s\par}\end{center}\vspace{1em}"
                    % (escape(doc.title), escape(doc.authors)))
        if doc.abstract:
            words = ABSTRACT_WORDS[doc.lang]
            body.append(r"\noindent\textbf{%s}%s\par" % (words[0], "".join(_piece(p) for p in doc.abstract.pieces)))
            body.append(r"\noindent\textbf{%s}%s\par\vspace{1.5em}" % (words[1], escape(doc.keywords)))
        if doc.wide_table:
            body.append(r"\begin{center}\captionof{table}{%s}" % escape(doc.wide_table.caption))
            body.append(_tabular(doc.wide_table))
            body.append(r"\end{center}\vspace{1em}")
        body.append("}]")
        body.append(r"\thispagestyle{fancy}")
    else:
        body.append(r"\maketitle")
        body.append(r"\thispagestyle{fancy}")
    for block in doc.blocks:
        body.append(_block(block))
    if doc.references:
        body.append(r"\begin{thebibliography}{99}")
        for key, text in doc.references:
            body.append(r"\bibitem{%s} %s" % (key, escape(text)))
        body.append(r"\end{thebibliography}")
    body.append(r"\end{document}")
    return "\n".join(head + body) + "\n"
