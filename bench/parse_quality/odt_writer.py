"""Writes a corpus document as an OpenDocument text (.odt) for LibreOffice to export: heading
styles, a running header and page numbers, footnotes, tables with every border, with a rule
above and below the header row and below the last row, or with none; merged cells; numbered
and bulleted lists; display formulas as embedded formula objects with their numbers at the
right margin."""
from xml.sax.saxutils import escape

from doc_model import (Cite, Code, CodeBlock, Equation, Footnote, Heading, ItemList, Logo, Math, PageBreak,
                       Paragraph, Table, Text, cell_alignment, render_pieces)
from package import write_package
from truth import HeadingNumbers, caption_text

_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
       'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
       'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
       'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
       'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
       'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
       'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
       'xmlns:xlink="http://www.w3.org/1999/xlink" '
       'office:version="1.3"')

_RULE = "0.6pt solid #000000"
_ALIGN = {"left": "Left", "center": "Center", "right": "Right"}
_SCRIPT = {"super": "Sup", "sub": "Sub"}


def _fonts(doc):
    if doc.lang == "zh":
        return "Noto Serif CJK SC", "Noto Serif CJK SC", "10.5pt"
    return "DejaVu Serif", "Noto Serif CJK SC", "11pt"


def _styles(doc):
    western, asian, size = _fonts(doc)

    def text_props(extra=""):
        return ('<style:text-properties style:font-name="%s" fo:font-family="%s" style:font-name-asian="%s" '
                'style:font-family-asian="%s" %s/>' % (western, western, asian, asian, extra))

    def paragraph(name, size_pt, bold=False, align="justify", extra_par="", inner=""):
        weight = 'fo:font-weight="bold" style:font-weight-asian="bold"' if bold else ""
        return ('<style:style style:name="%s" style:family="paragraph"><style:paragraph-properties '
                'fo:text-align="%s" fo:margin-bottom="0.18cm" %s>%s</style:paragraph-properties>%s</style:style>'
                % (name, align, extra_par, inner,
                   text_props('fo:font-size="%s" style:font-size-asian="%s" %s' % (size_pt, size_pt, weight))))

    header = ""
    if doc.header:
        header = ('<style:header><text:p text:style-name="Running">%s<text:tab/><text:page-number '
                  'text:select-page="current">1</text:page-number></text:p></style:header>' % escape(doc.header))
    footer = ""
    if doc.page_numbers and not doc.header:
        footer = ('<style:footer><text:p text:style-name="Running"><text:page-number '
                  'text:select-page="current">1</text:page-number></text:p></style:footer>')
    running_align = "center" if not doc.header else "start"
    return ('<?xml version="1.0" encoding="UTF-8"?><office:document-styles %s><office:font-face-decls/>'
            '<office:styles>'
            '<style:default-style style:family="paragraph">%s</style:default-style>'
            '%s%s%s%s%s%s%s'
            '</office:styles><office:automatic-styles><style:page-layout style:name="PL">'
            '<style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="1.6cm" '
            'fo:margin-bottom="1.6cm" fo:margin-left="2.2cm" fo:margin-right="2.2cm"/>'
            '<style:header-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-bottom="0.4cm"/>'
            '</style:header-style><style:footer-style><style:header-footer-properties fo:min-height="0.6cm" '
            'fo:margin-top="0.4cm"/></style:footer-style></style:page-layout></office:automatic-styles>'
            '<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="PL">%s%s'
            '</style:master-page></office:master-styles></office:document-styles>'
            % (_NS, text_props('fo:font-size="%s" style:font-size-asian="%s"' % (size, size)),
               paragraph("Standard", size),
               paragraph("Title", "20pt", True, "center"),
               paragraph("Authors", size, False, "center"),
               paragraph("Heading_20_1", "15pt", True, "start", 'fo:margin-top="0.4cm" fo:keep-with-next="always"'),
               paragraph("Heading_20_2", "12.5pt", True, "start", 'fo:margin-top="0.3cm" fo:keep-with-next="always"'),
               paragraph("Caption", "10pt", False, "center", 'fo:margin-top="0.2cm"'),
               paragraph("Running", "9pt", False, running_align, "",
                         '<style:tab-stops><style:tab-stop style:position="16.5cm" style:type="right"/>'
                         '</style:tab-stops>'),
               header, footer))


def _list_style(name, level):
    """A list style whose labels hang in a margin of 1 cm, the text after a tab."""
    return ('<text:list-style style:name="%s">%s</text:list-style>'
            % (name, level % ('<style:list-level-properties text:list-level-position-and-space-mode="label-alignment">'
                              '<style:list-level-label-alignment text:label-followed-by="listtab" '
                              'text:list-tab-stop-position="1cm" fo:text-indent="-0.6cm" fo:margin-left="1cm"/>'
                              '</style:list-level-properties>')))


def _mathml(latex):
    """The MathML of a formula in the subset of Math: letters as identifiers, digits as numbers,
    the rest as operators; a script raises or lowers the token before it."""
    def tokens(text):
        out = []
        for ch in text.replace(" ", ""):
            if ch.isdigit() and out and out[-1][0] == "mn":
                out[-1] = ("mn", out[-1][1] + ch)
            else:
                out.append(("mn" if ch.isdigit() else "mi" if ch.isalpha() else "mo", ch))
        return ["<%s>%s</%s>" % (tag, escape(token), tag) for tag, token in out]

    elements = []
    for text, position in Math(latex).segments():
        if position:
            base = elements.pop()
            tag = "msup" if position == "super" else "msub"
            elements.append("<%s>%s<mrow>%s</mrow></%s>" % (tag, base, "".join(tokens(text)), tag))
        else:
            elements += tokens(text)
    return ('<?xml version="1.0" encoding="UTF-8"?><math xmlns="http://www.w3.org/1998/Math/MathML" '
            'display="block"><semantics><mrow>%s</mrow></semantics></math>' % "".join(elements))


def _automatic_styles():
    cell = lambda name, props: ('<style:style style:name="%s" style:family="table-cell">'
                                '<style:table-cell-properties fo:padding="0.1cm" %s/></style:style>' % (name, props))
    return ('<office:automatic-styles>'
            '<style:style style:name="Code" style:family="text"><style:text-properties '
            'style:font-name="DejaVu Sans Mono" fo:font-family="DejaVu Sans Mono" fo:font-size="9.5pt"/></style:style>'
            '<style:style style:name="Sup" style:family="text"><style:text-properties '
            'style:text-position="super 58%"/></style:style>'
            '<style:style style:name="Sub" style:family="text"><style:text-properties '
            'style:text-position="sub 58%"/></style:style>'
            '<style:style style:name="PB" style:family="paragraph" style:parent-style-name="Standard">'
            '<style:paragraph-properties fo:break-before="page"/></style:style>'
            '<style:style style:name="CodeLine" style:family="paragraph" style:parent-style-name="Standard">'
            '<style:paragraph-properties fo:text-align="start" fo:margin-bottom="0cm"/><style:text-properties '
            'style:font-name="DejaVu Sans Mono" fo:font-family="DejaVu Sans Mono" fo:font-size="9pt"/></style:style>'
            '<style:style style:name="Left" style:family="paragraph" style:parent-style-name="Standard">'
            '<style:paragraph-properties fo:text-align="start" fo:margin-bottom="0cm"/></style:style>'
            '<style:style style:name="Right" style:family="paragraph" style:parent-style-name="Standard">'
            '<style:paragraph-properties fo:text-align="end" fo:margin-bottom="0cm"/></style:style>'
            '<style:style style:name="Center" style:family="paragraph" style:parent-style-name="Standard">'
            '<style:paragraph-properties fo:text-align="center" fo:margin-bottom="0cm"/></style:style>'
            '<style:style style:name="Formula" style:family="paragraph" style:parent-style-name="Standard">'
            '<style:paragraph-properties fo:text-align="start"><style:tab-stops><style:tab-stop '
            'style:position="8.3cm" style:type="center"/><style:tab-stop style:position="16.6cm" style:type="right"/>'
            '</style:tab-stops></style:paragraph-properties></style:style>'
            + _list_style("Numbered", '<text:list-level-style-number text:level="1" style:num-suffix="." '
                                      'style:num-format="1">%s</text:list-level-style-number>')
            + _list_style("Bulleted", '<text:list-level-style-bullet text:level="1" text:bullet-char="\u2022">%s'
                                      '</text:list-level-style-bullet>')
            + '<style:style style:name="Tbl" style:family="table"><style:table-properties '
            'style:width="14cm" table:align="center" fo:margin-top="0.2cm" fo:margin-bottom="0.3cm"/></style:style>'
            + "".join('<style:style style:name="Col%d" style:family="table-column"><style:table-column-properties '
                      'style:column-width="%.3fcm"/></style:style>' % (n, 14.0 / n) for n in range(2, 9))
            + cell("Grid", 'fo:border="%s"' % _RULE)
            + cell("Plain", 'fo:border="none"')
            + cell("HeadTop", 'fo:border-top="%s" fo:border-bottom="none" fo:border-left="none" fo:border-right="none"' % _RULE)
            + cell("HeadBoth", 'fo:border-top="%s" fo:border-bottom="%s" fo:border-left="none" fo:border-right="none"'
                   % (_RULE, _RULE))
            + cell("HeadBottom", 'fo:border-bottom="%s" fo:border-top="none" fo:border-left="none" fo:border-right="none"'
                   % _RULE)
            + cell("Last", 'fo:border-bottom="%s" fo:border-top="none" fo:border-left="none" fo:border-right="none"'
                   % _RULE)
            + '</office:automatic-styles>')


class _Writer:
    def __init__(self, doc):
        self.doc = doc
        self.headings = HeadingNumbers()
        self.tables = 0
        self.footnotes = 0
        self.formulas = []  # MathML of the embedded formula objects, "Object 1" on
        self.citations = {key: i + 1 for i, (key, _) in enumerate(doc.references)}

    def pieces(self, pieces):
        return render_pieces(pieces, {
            Text: lambda p: escape(p.s),
            Code: lambda p: '<text:span text:style-name="Code">%s</text:span>' % escape(p.s),
            Logo: lambda p: p.name,
            Cite: lambda p: " [%d]" % self.citations[p.key],
            Math: lambda p: "".join('<text:span text:style-name="%s">%s</text:span>' % (_SCRIPT[pos], escape(text))
                                    if pos else escape(text) for text, pos in p.segments()),
            Footnote: self.footnote})

    def footnote(self, note):
        self.footnotes += 1
        return ('<text:note text:id="n%d" text:note-class="footnote"><text:note-citation>%d</text:note-citation>'
                '<text:note-body><text:p text:style-name="Standard">%s</text:p></text:note-body></text:note>'
                % (self.footnotes, self.footnotes, escape(note.s)))

    def para(self, style, content, level=0):
        if level:
            return '<text:h text:style-name="%s" text:outline-level="%d">%s</text:h>' % (style, level, content)
        return '<text:p text:style-name="%s">%s</text:p>' % (style, content)

    def cell_style(self, table, r, bottom_row):
        if table.rules == "grid":
            return "Grid"
        if table.rules == "none":
            return "Plain"
        header_last = r == table.header_rows - 1
        if r == 0:
            return "HeadBoth" if header_last else "HeadTop"
        if header_last:
            return "HeadBottom"
        return "Last" if bottom_row else "Plain"

    def table(self, table):
        self.tables += 1
        out = [self.para("Caption", escape(caption_text(self.doc, self.tables, table.caption)))]
        ncols = len(table.columns)
        out.append('<table:table table:name="Table%d" table:style-name="Tbl"><table:table-column '
                   'table:style-name="Col%d" table:number-columns-repeated="%d"/>' % (self.tables, ncols, ncols))
        for r, slots in enumerate(table.slots()):
            out.append("<table:table-row>")
            for slot in slots:
                cell = slot.cell
                if slot.covered:
                    out += ["<table:covered-table-cell/>"] * cell.colspan
                    continue
                attrs = ""
                if cell.colspan > 1:
                    attrs += ' table:number-columns-spanned="%d"' % cell.colspan
                if cell.rowspan > 1:
                    attrs += ' table:number-rows-spanned="%d"' % cell.rowspan
                out.append('<table:table-cell table:style-name="%s" office:value-type="string"%s>'
                           '<text:p text:style-name="%s">%s</text:p></table:table-cell>'
                           % (self.cell_style(table, r, slot.reaches_bottom), attrs,
                              _ALIGN[cell_alignment(table, r, slot)], escape(cell.text)))
                out += ["<table:covered-table-cell/>"] * (cell.colspan - 1)
            out.append("</table:table-row>")
        out.append("</table:table>")
        return "".join(out)

    def block(self, block):
        if isinstance(block, PageBreak):
            return '<text:p text:style-name="PB"/>'
        if isinstance(block, Heading):
            return self.para("Heading_20_%d" % block.level, escape(self.headings.text(block)), block.level)
        if isinstance(block, Paragraph):
            return self.para("Standard", self.pieces(block.pieces))
        if isinstance(block, Table):
            return self.table(block)
        if isinstance(block, CodeBlock):
            return "".join(self.para("CodeLine", escape(line).replace("  ", " <text:s/>")) for line in block.lines)
        if isinstance(block, Equation):
            return self.equation(block)
        if isinstance(block, ItemList):
            style = "Numbered" if block.numbered else "Bulleted"
            items = "".join("<text:list-item>%s</text:list-item>" % self.para("Left", escape(item)) for item in block.items)
            return '<text:list text:style-name="%s">%s</text:list>' % (style, items)
        raise TypeError(block)

    def equation(self, equation):
        """A formula object centred on the line, its number at the right margin."""
        self.formulas.append(_mathml(equation.latex))
        number = len(self.formulas)
        return ('<text:p text:style-name="Formula"><text:tab/><draw:frame draw:name="Formula%d" '
                'text:anchor-type="as-char" svg:width="%.2fcm" svg:height="0.6cm"><draw:object '
                'xlink:href="./Object %d" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame>'
                '<text:tab/>(%d)</text:p>' % (number, 0.25 * len(equation.shown), number, number))

    def content(self):
        body = [self.para("Title", escape(self.doc.title)), self.para("Authors", escape(self.doc.authors))]
        body += [self.block(b) for b in self.doc.blocks]
        if self.doc.references:
            heading = "参考文献" if self.doc.lang == "zh" else "References"
            body.append(self.para("Heading_20_1", heading, 1))
            body += [self.para("Standard", escape("[%d] %s" % (i + 1, text)))
                     for i, (_, text) in enumerate(self.doc.references)]
        return ('<?xml version="1.0" encoding="UTF-8"?><office:document-content %s>%s<office:body><office:text>'
                '%s</office:text></office:body></office:document-content>' % (_NS, _automatic_styles(), "".join(body)))


def _manifest(objects):
    entries = [("/", "application/vnd.oasis.opendocument.text"), ("content.xml", "text/xml"),
               ("styles.xml", "text/xml")]
    for name in objects:
        entries += [(name + "/", "application/vnd.oasis.opendocument.formula"), (name + "/content.xml", "text/xml")]
    return ('<?xml version="1.0" encoding="UTF-8"?><manifest:manifest '
            'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">%s'
            '</manifest:manifest>' % "".join('<manifest:file-entry manifest:full-path="%s" manifest:media-type="%s"/>'
                                             % entry for entry in entries))


def write_odt(doc, path):
    writer = _Writer(doc)
    content = writer.content()
    objects = ["Object %d" % (i + 1) for i in range(len(writer.formulas))]
    write_package(path, [("mimetype", "application/vnd.oasis.opendocument.text", False),
                         ("META-INF/manifest.xml", _manifest(objects), True),
                         ("content.xml", content, True),
                         ("styles.xml", _styles(doc), True)]
                  + [(name + "/content.xml", mathml, True) for name, mathml in zip(objects, writer.formulas)])
