"""The tables of the corpus: group headers over merged cells, cells merged across rows,
decimal-aligned columns, with booktabs rules, every border or no rule at all."""
from doc_model import Cell, Table


def _row(*texts):
    return [Cell(t) for t in texts]


def accuracy(lang, rules="booktabs"):
    """Two header rows: a group header over two decimal columns, two headers merged down."""
    en = lang == "en"
    rows = [[Cell("Method" if en else "方法", rowspan=2), Cell("Accuracy" if en else "准确率", colspan=2),
             Cell("Time" if en else "耗时", rowspan=2)],
            _row("Dev" if en else "验证集", "Test" if en else "测试集")]
    names = ["Baseline", "Font runs", "Cells", "Cells and rules"] if en else ["基线", "字体片段", "单元格", "单元格加表线"]
    values = [("85.4", "84.95", "120"), ("71.25", "70.3", "95"), ("92.8", "91.45", "101"), ("93.15", "92.6", "104")]
    rows += [_row(name, *v) for name, v in zip(names, values)]
    caption = "Accuracy of the grouping variants" if en else "各分组方法的准确率"
    return Table(caption, rows, rules, "lddr", header_rows=2)


def groups(lang, rules="grid"):
    """Cells merged down a column and across two columns."""
    en = lang == "en"
    rows = [_row("Group" if en else "类别", "Model" if en else "模型", "Pages" if en else "页数",
                 "Errors" if en else "错误数"),
            [Cell("Journal" if en else "期刊", rowspan=2), Cell("A"), Cell("120"), Cell("4")],
            _row("B", "98", "7"),
            [Cell("Thesis" if en else "学位论文", rowspan=2), Cell("C"), Cell("310"), Cell("12")],
            _row("D", "275", "9"),
            [Cell("Total" if en else "合计", colspan=2), Cell("803"), Cell("32")]]
    caption = "Errors per document group" if en else "各类文档的错误数"
    return Table(caption, rows, rules, "lccc")


def collections(lang, rules="none"):
    """Decimal-aligned columns of numbers with different counts of digits."""
    en = lang == "en"
    rows = [_row("Collection" if en else "文献集", "Papers" if en else "论文数", "Mean words" if en else "平均词数",
                 "Share" if en else "占比")]
    names = ["Journals", "Theses", "Manuals", "Reports"] if en else ["期刊", "学位论文", "手册", "报告"]
    values = [("12537.64", "812.5", "0.42"), ("845.3", "10240.75", "0.31"), ("96.125", "5.5", "0.27"),
              ("7.5", "431.0", "0.125")]
    rows += [_row(name, *v) for name, v in zip(names, values)]
    caption = "Size of the collections" if en else "各文献集的规模"
    return Table(caption, rows, rules, "lddd")


def settings(lang, rules="booktabs"):
    """A table of words: options, their values and what they do."""
    en = lang == "en"
    rows = [_row("Option" if en else "选项", "Default" if en else "默认值", "Effect" if en else "作用")]
    body = [("chunk_size", "512", "tokens per passage" if en else "每段词元数"),
            ("top_k", "10", "results per query" if en else "每次返回条数"),
            ("overlap", "64", "tokens shared" if en else "重叠词元数"),
            ("rerank", "off", "second stage" if en else "二次排序")]
    rows += [_row(*r) for r in body]
    caption = "Options of the import" if en else "导入选项"
    return Table(caption, rows, rules, "lrl")


def wide(lang, rules="booktabs"):
    """Six columns across the whole page."""
    en = lang == "en"
    header = (["Corpus", "Papers", "Pages", "Tables", "Headings", "Words"] if en
              else ["语料", "论文数", "页数", "表格数", "标题数", "字数"])
    names = ["Journals", "Theses", "Manuals", "Reports"] if en else ["期刊", "学位论文", "手册", "报告"]
    values = [("120", "1450", "310", "2210", "845120"), ("35", "4120", "512", "3105", "1920400"),
              ("12", "2100", "98", "1650", "610250"), ("48", "960", "144", "720", "402310")]
    rows = [_row(*header)] + [_row(name, *v) for name, v in zip(names, values)]
    caption = "The corpora at a glance" if en else "语料概况"
    return Table(caption, rows, rules, "lrrrrr")
