"""The ground truth of a corpus document, read from its model: headings, table cells and the
text in reading order, page by page (running headers, footers and page numbers are no part of
it; footnotes close the page they are on)."""
from doc_model import (Cite, Code, CodeBlock, Display, Equation, Figure, Footnote, Heading, ItemList, Logo, Math,
                       PageBreak, Paragraph, Table, Text, render_pieces)


# How a journal introduces the abstract and the keywords, by language.
ABSTRACT_WORDS = {"en": ("Abstract: ", "Keywords: "), "zh": ("摘要：", "关键词：")}


class HeadingNumbers:
    """Numbers headings as LaTeX does: "1", "1.1"; the word processor writers type them in."""

    def __init__(self):
        self.section = 0
        self.subsection = 0

    def text(self, heading):
        if heading.level == 1:
            self.section += 1
            self.subsection = 0
            return "%d %s" % (self.section, heading.text)
        self.subsection += 1
        return "%d.%d %s" % (self.section, self.subsection, heading.text)


class _Numbers:
    def __init__(self, doc):
        self.headings = HeadingNumbers()
        self.table = 0
        self.figure = 0
        self.equation = 0
        self.footnote = 0
        self.citations = {key: i + 1 for i, (key, _) in enumerate(doc.references)}


def caption_text(doc, number, caption):
    if doc.lang == "zh":
        return "表%d：%s" % (number, caption)
    return "Table %d: %s" % (number, caption)


def figure_caption_text(doc, number, caption):
    if doc.lang == "zh":
        return "图%d：%s" % (number, caption)
    return "Figure %d: %s" % (number, caption)


def _display_lines(numbers, display):
    out = []
    for i, line in enumerate(display.lines):
        if i in display.numbered:
            numbers.equation += 1
            line = "%s (%d)" % (line, numbers.equation)
        out.append(line)
    return out


def _paragraph_text(doc, numbers, paragraph, notes):
    """The paragraph as its glyphs read; a footnote leaves its number and closes the page."""
    def footnote(note):
        numbers.footnote += 1
        notes.append("%d %s" % (numbers.footnote, note.s))
        return str(numbers.footnote)

    return render_pieces(paragraph.pieces, {
        Text: lambda p: p.s,
        Code: lambda p: p.s,
        Logo: lambda p: p.shown if doc.writer == "latex" else p.name,
        Cite: lambda p: "[%d]" % numbers.citations[p.key],
        Math: lambda p: p.shown,
        Footnote: footnote})


def table_cells(table):
    return [cell.text for row in table.rows for cell in row if cell.text]


def _table_lines(doc, numbers, table):
    """The caption, then the table's text line by line as it stands on the page. A cell merged
    down several rows stands in its first row in word processors; LaTeX centres it vertically,
    in the middle row or, for an even count, on a line of its own between the middle two."""
    numbers.table += 1
    placed = []  # (line position, column, text)
    for r, slots in enumerate(table.slots()):
        for slot in slots:
            if slot.covered:
                continue
            middle = (slot.cell.rowspan - 1) / 2 if doc.writer == "latex" else 0
            placed.append((r + middle, slot.column, slot.cell.text))
    lines = [caption_text(doc, numbers.table, table.caption)]
    for position in sorted({p for p, _, _ in placed}):
        lines.append(" ".join(text for p, _, text in sorted(placed) if p == position and text))
    return lines


def build_truth(doc):
    """{"pages": [text of each page], "headings": [...], "tables": [{"page", "cells"}]}."""
    numbers = _Numbers(doc)
    pages, headings, tables = [], [doc.title], []
    lines, notes = [doc.title, doc.authors], []
    if doc.abstract:
        words = ABSTRACT_WORDS[doc.lang]
        lines += [words[0] + _paragraph_text(doc, numbers, doc.abstract, notes), words[1] + doc.keywords]
    if doc.wide_table:
        lines += _table_lines(doc, numbers, doc.wide_table)
        tables.append({"page": 1, "cells": table_cells(doc.wide_table)})

    def close_page():
        pages.append("\n".join(lines + notes))
        lines.clear()
        notes.clear()

    for block in doc.blocks:
        if isinstance(block, PageBreak):
            close_page()
        elif isinstance(block, Heading):
            text = numbers.headings.text(block)
            headings.append(text)
            lines.append(text)
        elif isinstance(block, Paragraph):
            lines.append(_paragraph_text(doc, numbers, block, notes))
        elif isinstance(block, Table):
            lines.extend(_table_lines(doc, numbers, block))
            tables.append({"page": len(pages) + 1, "cells": table_cells(block)})
        elif isinstance(block, Equation):
            numbers.equation += 1
            lines.append("%s (%d)" % (block.shown, numbers.equation))
        elif isinstance(block, CodeBlock):
            lines.extend(block.lines)
        elif isinstance(block, Display):
            lines.extend(_display_lines(numbers, block))
        elif isinstance(block, ItemList):
            lines.extend("%s %s" % item for item in zip(block.labels(), block.items))
        elif isinstance(block, Figure):
            numbers.figure += 1
            lines.append(figure_caption_text(doc, numbers.figure, block.caption))
        else:
            raise TypeError(block)
    if doc.references:
        heading = "参考文献" if doc.lang == "zh" else "References"
        headings.append(heading)
        lines.append(heading)
        lines += ["[%d] %s" % (i + 1, text) for i, (_, text) in enumerate(doc.references)]
    close_page()
    return {"name": doc.name, "lang": doc.lang, "writer": doc.writer, "columns": doc.columns, "part": doc.part,
            "pages": pages, "headings": headings, "tables": tables, "has_images": False}
