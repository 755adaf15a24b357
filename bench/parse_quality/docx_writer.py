"""Writes a corpus document as a Word document (.docx) for LibreOffice to export: heading
styles, a running header or page-number footer, footnotes, and tables with every border, with
rules above and below the header row and below the last row, or with none; merged cells."""
from xml.sax.saxutils import escape

from doc_model import (Cite, Code, CodeBlock, Footnote, Heading, Logo, Math, PageBreak, Paragraph, Table, Text,
                       cell_alignment, render_pieces)
from package import write_package
from truth import HeadingNumbers, caption_text

_W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' \
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
_RULE = '<w:%s w:val="single" w:sz="6" w:space="0" w:color="000000"/>'
_NONE = '<w:%s w:val="nil"/>'

_CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
    '<Override PartName="/word/styles.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>'
    '<Override PartName="/word/header1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"/>'
    '<Override PartName="/word/footer1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/>'
    '<Override PartName="/word/footnotes.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"/>'
    '</Types>')

_PACKAGE_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    'Target="word/document.xml"/></Relationships>')

_DOCUMENT_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" '
    'Target="styles.xml"/>'
    '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" '
    'Target="header1.xml"/>'
    '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer" '
    'Target="footer1.xml"/>'
    '<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes" '
    'Target="footnotes.xml"/></Relationships>')


def _styles(doc):
    western = "Noto Serif CJK SC" if doc.lang == "zh" else "DejaVu Serif"
    size = 21 if doc.lang == "zh" else 22  # half points

    def para(style_id, name, half_points, bold=False, align="both", before=0):
        return ('<w:style w:type="paragraph" w:styleId="%s"><w:name w:val="%s"/><w:basedOn w:val="Normal"/>'
                '<w:pPr><w:spacing w:before="%d" w:after="100"/><w:jc w:val="%s"/>%s</w:pPr>'
                '<w:rPr>%s<w:sz w:val="%d"/><w:szCs w:val="%d"/></w:rPr></w:style>'
                % (style_id, name, before, align, '<w:keepNext/>' if before else "",
                   "<w:b/><w:bCs/>" if bold else "", half_points, half_points))

    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles %s>'
            '<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="%s" w:hAnsi="%s" w:eastAsia="Noto Serif CJK SC" '
            'w:cs="%s"/><w:sz w:val="%d"/><w:szCs w:val="%d"/><w:lang w:val="%s" w:eastAsia="zh-CN"/></w:rPr>'
            '</w:rPrDefault></w:docDefaults>'
            '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>'
            '<w:pPr><w:spacing w:after="100"/><w:jc w:val="both"/></w:pPr></w:style>'
            '%s%s%s%s%s'
            '<w:style w:type="character" w:styleId="Code"><w:name w:val="Code"/><w:rPr>'
            '<w:rFonts w:ascii="DejaVu Sans Mono" w:hAnsi="DejaVu Sans Mono"/><w:sz w:val="19"/></w:rPr></w:style>'
            '</w:styles>'
            % (_W, western, western, western, size, size, "zh-CN" if doc.lang == "zh" else "en-US",
               para("Title", "Title", 40, True, "center"),
               para("Authors", "Authors", size, False, "center"),
               para("Heading1", "heading 1", 30, True, "left", 240),
               para("Heading2", "heading 2", 25, True, "left", 180),
               para("Caption", "caption", 20, False, "center", 120)))


def _runs(text, props=""):
    return '<w:r>%s<w:t xml:space="preserve">%s</w:t></w:r>' % ("<w:rPr>%s</w:rPr>" % props if props else "",
                                                                escape(text))


def _page_field():
    return ('<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> PAGE </w:instrText>'
            '</w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>1</w:t></w:r>'
            '<w:r><w:fldChar w:fldCharType="end"/></w:r>')


class _Writer:
    def __init__(self, doc):
        self.doc = doc
        self.headings = HeadingNumbers()
        self.tables = 0
        self.notes = []
        self.citations = {key: i + 1 for i, (key, _) in enumerate(doc.references)}

    def pieces(self, pieces):
        return render_pieces(pieces, {
            Text: lambda p: _runs(p.s),
            Code: lambda p: _runs(p.s, '<w:rStyle w:val="Code"/>'),
            Logo: lambda p: _runs(p.name),
            Cite: lambda p: _runs(" [%d]" % self.citations[p.key]),
            Math: lambda p: "".join(_runs(text, '<w:vertAlign w:val="%sscript"/>' % pos if pos else "")
                                    for text, pos in p.segments()),
            Footnote: self.footnote})

    def footnote(self, note):
        self.notes.append(note.s)
        return ('<w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="%d"/></w:r>'
                % len(self.notes))

    @staticmethod
    def para(style, runs, align=""):
        props = '<w:pStyle w:val="%s"/>' % style if style else ""
        if align:
            props += '<w:jc w:val="%s"/>' % align
        return "<w:p><w:pPr>%s</w:pPr>%s</w:p>" % (props, runs)

    def borders(self, table, r, bottom_row):
        sides = ("top", "left", "bottom", "right")
        if table.rules == "grid":
            return "".join(_RULE % s for s in sides)
        on = set()
        if table.rules == "booktabs":
            if r == 0:
                on.add("top")
            if r == table.header_rows - 1 or bottom_row:
                on.add("bottom")
        return "".join((_RULE if s in on else _NONE) % s for s in sides)

    def table(self, table):
        self.tables += 1
        out = [self.para("Caption", _runs(caption_text(self.doc, self.tables, table.caption)))]
        ncols = len(table.columns)
        width = 8000 // ncols
        out.append('<w:tbl><w:tblPr><w:tblW w:w="%d" w:type="dxa"/><w:jc w:val="center"/>'
                   '<w:tblCellMar><w:left w:w="100" w:type="dxa"/><w:right w:w="100" w:type="dxa"/></w:tblCellMar>'
                   '</w:tblPr><w:tblGrid>%s</w:tblGrid>' % (width * ncols, '<w:gridCol w:w="%d"/>' % width * ncols))
        for r, slots in enumerate(table.slots()):
            out.append("<w:tr>")
            for slot in slots:
                cell = slot.cell
                borders = "<w:tcBorders>%s</w:tcBorders>" % self.borders(table, r, slot.reaches_bottom)
                span = '<w:gridSpan w:val="%d"/>' % cell.colspan if cell.colspan > 1 else ""
                if slot.covered:
                    out.append("<w:tc><w:tcPr>%s<w:vMerge/>%s</w:tcPr><w:p/></w:tc>" % (span, borders))
                    continue
                props = '<w:tcW w:w="%d" w:type="dxa"/>%s' % (width * cell.colspan, span)
                if cell.rowspan > 1:
                    props += '<w:vMerge w:val="restart"/>'
                out.append("<w:tc><w:tcPr>%s%s</w:tcPr>%s</w:tc>"
                           % (props, borders, self.para("", _runs(cell.text), cell_alignment(table, r, slot))))
            out.append("</w:tr>")
        out.append("</w:tbl>")
        return "".join(out)

    def block(self, block, break_before):
        prefix = '<w:r><w:br w:type="page"/></w:r>' if break_before else ""
        if isinstance(block, Heading):
            return self.para("Heading%d" % block.level, prefix + _runs(self.headings.text(block)))
        if isinstance(block, Paragraph):
            return self.para("", prefix + self.pieces(block.pieces))
        if isinstance(block, Table):
            return (self.para("", prefix) if prefix else "") + self.table(block)
        if isinstance(block, CodeBlock):
            lines = [self.para("", (prefix if i == 0 else "") + _runs(line, '<w:rStyle w:val="Code"/>'), "left")
                     for i, line in enumerate(block.lines)]
            return "".join(lines)
        raise TypeError(block)

    def document(self):
        body = [self.para("Title", _runs(self.doc.title)), self.para("Authors", _runs(self.doc.authors))]
        pending_break = False
        for block in self.doc.blocks:
            if isinstance(block, PageBreak):
                pending_break = True
                continue
            body.append(self.block(block, pending_break))
            pending_break = False
        if self.doc.references:
            body.append(self.para("Heading1", _runs("参考文献" if self.doc.lang == "zh" else "References")))
            body += [self.para("", _runs("[%d] %s" % (i + 1, text))) for i, (_, text) in enumerate(self.doc.references)]
        refs = '<w:headerReference w:type="default" r:id="rId2"/><w:footerReference w:type="default" r:id="rId3"/>'
        section = ('<w:sectPr>%s<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1247" w:bottom="1134" '
                   'w:left="1247" w:header="567" w:footer="567" w:gutter="0"/></w:sectPr>' % refs)
        return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document %s><w:body>%s%s</w:body>'
                '</w:document>' % (_W, "".join(body), section))

    def header(self):
        text = _runs(self.doc.header) + '<w:r><w:tab/></w:r>' + _page_field() if self.doc.header else ""
        return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:hdr %s><w:p><w:pPr><w:tabs>'
                '<w:tab w:val="right" w:pos="9400"/></w:tabs><w:rPr><w:sz w:val="18"/></w:rPr></w:pPr>%s</w:p></w:hdr>'
                % (_W, text))

    def footer(self):
        text = _page_field() if self.doc.page_numbers and not self.doc.header else ""
        return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:ftr %s><w:p><w:pPr><w:jc w:val="center"/>'
                '</w:pPr>%s</w:p></w:ftr>' % (_W, text))

    def footnotes(self):
        notes = ['<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>',
                 '<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r>'
                 '</w:p></w:footnote>']
        for i, text in enumerate(self.notes, 1):
            notes.append('<w:footnote w:id="%d"><w:p><w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr>'
                         '<w:footnoteRef/></w:r>%s</w:p></w:footnote>' % (i, _runs(" " + text)))
        return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:footnotes %s>%s</w:footnotes>' % (
            _W, "".join(notes))


def write_docx(doc, path):
    writer = _Writer(doc)
    document = writer.document()  # first: it numbers the footnotes
    parts = [("[Content_Types].xml", _CONTENT_TYPES), ("_rels/.rels", _PACKAGE_RELS),
             ("word/_rels/document.xml.rels", _DOCUMENT_RELS), ("word/document.xml", document),
             ("word/styles.xml", _styles(doc)), ("word/header1.xml", writer.header()),
             ("word/footer1.xml", writer.footer()), ("word/footnotes.xml", writer.footnotes())]
    write_package(path, [(name, text, True) for name, text in parts])
