"""The documents of the parse-quality corpus as plain values: one model that the LaTeX, ODT and
DOCX writers render and that the ground truth is read from, so that the truth is the source's."""
from dataclasses import dataclass, field
from typing import List, Optional, Union


@dataclass
class Text:
    s: str


@dataclass
class Code:
    """Inline code, set in a monospaced face."""
    s: str


@dataclass
class Logo:
    """A typeset logo; `shown` is the text of its glyphs."""
    name: str  # "LaTeX" or "TeX"

    @property
    def shown(self) -> str:
        return "LATEX" if self.name == "LaTeX" else "TEX"


@dataclass
class Cite:
    key: str


@dataclass
class Math:
    """Inline formula in a small LaTeX subset: characters as they are, ^{..} and _{..} for
    super- and subscripts (spaces are kept, so word processors set it alike)."""
    latex: str

    def segments(self):
        """[(text, "" | "super" | "sub")] in reading order."""
        out, i, s = [], 0, self.latex
        while i < len(s):
            if s[i] in "^_" and i + 1 < len(s) and s[i + 1] == "{":
                end = s.index("}", i)
                out.append((s[i + 2:end], "super" if s[i] == "^" else "sub"))
                i = end + 1
            else:
                if out and out[-1][1] == "":
                    out[-1] = (out[-1][0] + s[i], "")
                else:
                    out.append((s[i], ""))
                i += 1
        return out

    @property
    def shown(self):
        return "".join(text for text, _ in self.segments())


@dataclass
class Footnote:
    s: str


Piece = Union[Text, Code, Logo, Cite, Math, Footnote]


def render_pieces(pieces, renderers):
    """The pieces rendered each by the function `renderers` holds for its type, joined."""
    return "".join(renderers[type(p)](p) for p in pieces)


@dataclass
class Heading:
    level: int  # 1 section, 2 subsection
    text: str


@dataclass
class Paragraph:
    pieces: List[Piece]


@dataclass
class Cell:
    text: str
    colspan: int = 1
    rowspan: int = 1


@dataclass
class Slot:
    """A place in a table row: a cell that starts there, or the part of a cell merged down from
    a row above (`covered`), at its first column."""
    column: int
    cell: Cell
    covered: bool
    reaches_bottom: bool  # the cell's last row is the table's last


@dataclass
class Table:
    caption: str
    rows: List[List[Cell]]  # each row lists the cells that start in it
    rules: str = "booktabs"  # "booktabs" (three rules), "grid" (every border), "none"
    columns: str = ""  # LaTeX column types, one letter a column: l, c, r, or d (decimal aligned)
    header_rows: int = 1

    def slots(self):
        """The rows as lists of slots, left to right, covering every column once."""
        out, merged = [], {}  # merged: first column -> (cell, its first row) of cells merged down
        for r, row in enumerate(self.rows):
            slots, cells, col = [], iter(row), 0
            while col < len(self.columns):
                cell, first = merged.get(col, (None, r))
                covered = cell is not None and first + cell.rowspan > r
                if not covered:
                    cell, first = next(cells), r
                    merged[col] = (cell, r)
                slots.append(Slot(col, cell, covered, first + cell.rowspan == len(self.rows)))
                col += cell.colspan
            out.append(slots)
        return out


def cell_alignment(table, row, slot):
    """Where a word processor sets a cell's text: headers and merged cells centred, columns as
    their LaTeX type says (decimal columns to the right)."""
    if row < table.header_rows or slot.cell.colspan > 1:
        return "center"
    kind = table.columns[slot.column]
    return {"r": "right", "d": "right", "c": "center"}.get(kind, "left")


@dataclass
class Equation:
    """A numbered display formula, in the subset of Math."""
    latex: str

    @property
    def shown(self):
        return Math(self.latex).shown


@dataclass
class CodeBlock:
    lines: List[str]


@dataclass
class Display:
    """Display material that LaTeX sets and a word processor would not: aligned equations,
    matrices and cases, numbered listings, an algorithm, lists, a theorem, a table of contents.
    `latex` is its source; `lines` are what its glyphs read, top to bottom; each line whose index
    is in `numbered` ends with the next equation number. None of it is a table."""
    latex: str
    lines: List[str]
    numbered: tuple = ()


@dataclass
class Figure:
    """A plot drawn as vector graphics by TikZ or pgfplots, with its caption. The text inside the
    drawing (ticks, axis titles, legend, markers) is no part of the reading order."""
    latex: str  # the tikzpicture
    caption: str


@dataclass
class ItemList:
    """A word processor's list: each item a paragraph with a hanging label, "1." and on when
    numbered, a bullet otherwise."""
    items: List[str]
    numbered: bool = True

    def labels(self):
        return ["%d." % (i + 1) if self.numbered else "\u2022" for i in range(len(self.items))]


@dataclass
class PageBreak:
    pass


Block = Union[Heading, Paragraph, Table, Equation, CodeBlock, Display, Figure, ItemList, PageBreak]


@dataclass
class Document:
    name: str
    lang: str  # "en" or "zh"
    writer: str  # "latex", "odt" or "docx"
    title: str
    authors: str
    blocks: List[Block]
    columns: int = 1
    gutter: str = "18pt"  # LaTeX's column separation of two columns; "" keeps LaTeX's own 10 pt
    font: str = ""  # LaTeX: "" for Computer Modern, else a fontspec family
    header: str = ""  # running header text, "" for none
    page_numbers: bool = True
    references: List[tuple] = field(default_factory=list)  # (key, text) in citation order
    # Full-width top matter of a two-column LaTeX document, after its title and authors:
    abstract: Optional[Paragraph] = None  # with its keywords, as a journal sets them
    keywords: str = ""
    wide_table: Optional[Table] = None
    part: str = "base"  # the part of the corpus it belongs to: "base" or "stem"
