"""Scores the local parse of the labelled corpus against its ground truth, beside two peers.

Usage: evaluate.py CORPUS_DIR RAGCTL

Prints "name: value" lines:
- table precision and recall: a true table is found when at least 80% of its cells are cells of
  one table block; a table block is right when it finds a true table of its document; over the
  whole corpus, then over its STEM part alone;
- heading recall: true headings that some title block reads exactly (numbers aside);
- the normalised edit distance of the text in reading order (distance / length of the longer
  text, over the whole corpus, then over its one- and two-column documents) of our content
  list, of `mutool draw -F txt` and of `pdftotext`;
- for each document, whether it would be sent to OCR (with OCR configured), the documents sent
  there for their tables with the engine's share of table pages and the true share, and those
  without images whose tables fill fewer pages than the routing threshold but go to OCR."""
import collections
import glob
import json
import os
import re
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from edit_distance import levenshtein  # noqa: E402

MATCH_SHARE = 0.8
TABLE_HEAVY_RATIO = 0.3  # the routing threshold's default (parser.table_heavy_ratio)

_FOLD = str.maketrans({"\u2212": "-", "\u2013": "-", "\u2014": "-", "\u2018": "'", "\u2019": "'",
                       "\u201c": '"', "\u201d": '"', "|": None})
_HYPHENATED = re.compile(r"(\w)-\n(?=[a-z])")
_SPACE = re.compile(r"\s+")
_NUMBER = re.compile(r"^[0-9.]+")
_LEADER = re.compile(r"(?:\.\s*){3,}")  # dot leaders of a table of contents: layout, not text


def normalise(text):
    """Compared form: compatibility forms folded, line-end hyphenation undone, dashes and quotes
    plain, dot leaders dropped, lower case, and no white space or table bars (their spacing
    differs by tool)."""
    text = unicodedata.normalize("NFKC", text)
    text = _HYPHENATED.sub(r"\1", text)
    text = _LEADER.sub(" ", text)
    return _SPACE.sub("", text.translate(_FOLD)).lower()


def block_cells(block):
    return [normalise(cell) for row in block["text"].split("\n") for cell in row.split(" | ") if normalise(cell)]


def finds(block, cells):
    """True when at least 80% of the true table's cells are cells of the block."""
    have = collections.Counter(block_cells(block))
    hits = 0
    for cell in cells:
        if have[cell] > 0:
            have[cell] -= 1
            hits += 1
    return hits >= MATCH_SHARE * len(cells)


def heading_hits(truth_headings, blocks):
    titles = [normalise(b["text"]) for b in blocks if b["type"] == "title"]
    hits = 0
    for heading in truth_headings:
        h = normalise(heading)
        if any(t == h or _NUMBER.sub("", t) == _NUMBER.sub("", h) for t in titles):
            hits += 1
    return hits


def run(command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def evaluate(corpus, ragctl):
    totals = collections.Counter()
    distances = collections.Counter()
    lengths = collections.Counter()
    details, misrouted, routed = [], [], []
    pdfs = []
    for truth_path in sorted(glob.glob(os.path.join(corpus, "*.truth.json"))):
        truth = json.load(open(truth_path, encoding="utf-8"))
        pdf = truth_path[: -len(".truth.json")] + ".pdf"
        pdfs.append(pdf)
        ours = json.loads(run([ragctl, "parse", pdf, "--ocr-configured"]))
        blocks = ours["content_list"]
        table_blocks = [b for b in blocks if b["type"] == "table"]
        true_cells = [[normalise(c) for c in t["cells"]] for t in truth["tables"]]
        found = sum(any(finds(b, cells) for b in table_blocks) for cells in true_cells)
        right = sum(any(finds(b, cells) for cells in true_cells) for b in table_blocks)
        headings = heading_hits(truth["headings"], blocks)
        counts = dict(true_tables=len(true_cells), found=found, blocks=len(table_blocks), right=right,
                      headings=len(truth["headings"]), heading_hits=headings)
        totals.update(counts)
        if truth.get("part") == "stem":
            totals.update({"stem_" + key: value for key, value in counts.items()})

        reference = normalise("\n".join(truth["pages"]))
        texts = {"ours": "\n".join(b["text"] for b in blocks),
                 "mutool": run(["mutool", "draw", "-F", "txt", "-o", "-", pdf]),
                 "pdftotext": run(["pdftotext", "-enc", "UTF-8", pdf, "-"])}
        doc_distance = {}
        layout = "one_column" if truth["columns"] == 1 else "two_columns"
        for system, text in texts.items():
            candidate = normalise(text)
            d = levenshtein(reference, candidate)
            longer = max(len(reference), len(candidate))
            for key in (system, system + "_" + layout):
                distances[key] += d
                lengths[key] += longer
            doc_distance[system] = d / max(longer, 1)

        route = ours["route"]
        table_pages = {t["page"] for t in truth["tables"]}
        share = len(table_pages) / max(ours["page_count"], 1)
        to_ocr = route["backend"] == "ocr"
        if to_ocr and not truth["has_images"] and share < TABLE_HEAVY_RATIO:
            misrouted.append(truth["name"])
        if to_ocr and ours["probe"]["table_page_ratio"] >= TABLE_HEAVY_RATIO:
            routed.append("%s (engine %.2f, true %.2f)" % (truth["name"], ours["probe"]["table_page_ratio"], share))
        details.append("parse_quality_doc %s: tables found %d/%d, table blocks right %d/%d, headings %d/%d, "
                       "distance ours %.4f mutool %.4f pdftotext %.4f, table pages %d/%d (engine %.2f), %s (%s)"
                       % (truth["name"], found, len(true_cells), right, len(table_blocks), headings,
                          len(truth["headings"]), doc_distance["ours"], doc_distance["mutool"],
                          doc_distance["pdftotext"], len(table_pages), ours["page_count"],
                          ours["probe"]["table_page_ratio"], "OCR" if to_ocr else "local", route["reason"]))

    def ratio(a, b):
        return a / b if b else 1.0

    print("parse_quality_documents: %d" % len(pdfs))
    for part in ("", "stem_"):
        print("parse_quality_%stable_precision: %.3f" % (part, ratio(totals[part + "right"], totals[part + "blocks"])))
        print("parse_quality_%stable_recall: %.3f" % (part, ratio(totals[part + "found"], totals[part + "true_tables"])))
    print("parse_quality_heading_recall: %.3f" % ratio(totals["heading_hits"], totals["headings"]))
    for layout in ("", "_one_column", "_two_columns"):
        for system in ("ours", "mutool", "pdftotext"):
            key = system + layout
            print("parse_quality_text_distance%s_%s: %.4f" % (layout, system, ratio(distances[key], lengths[key])))
    print("parse_quality_table_heavy: %d%s" % (len(routed), " (%s)" % ", ".join(routed) if routed else ""))
    print("parse_quality_misrouted_to_ocr: %d%s" % (len(misrouted), " (%s)" % ", ".join(misrouted) if misrouted else ""))
    for line in details:
        print(line)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    evaluate(sys.argv[1], sys.argv[2])
