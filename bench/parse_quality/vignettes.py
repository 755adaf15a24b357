"""Our parse of documents nobody here wrote: the PDF vignettes that Debian's R packages ship
beside their Sweave sources (real LaTeX papers and manuals full of code, equations and plots).

Usage: vignettes.py RAGCTL

Prints "name: value" lines: for each vignette its table blocks against the tables its source
sets (tabular and longtable environments, and the tables that code chunks print with xtable),
its pages with tables as the engine counts them and where it would be sent with OCR configured;
then the totals and the vignettes sent to OCR as table heavy, with the engine's share."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from evaluate import TABLE_HEAVY_RATIO, run  # noqa: E402

# (package, vignette): one or two of each package that deps/bench-packages.txt installs.
VIGNETTES = [("lmtest", "lmtest-intro"), ("zoo", "zoo-design"), ("zoo", "zoo-quickref"), ("zoo", "zoo-faq"),
             ("sandwich", "sandwich-OOP"), ("strucchange", "strucchange-intro"), ("mvtnorm", "MVT_Rnews"),
             ("multcomp", "chfls1"), ("TH.data", "blood_loss_report"), ("Matrix", "Introduction"),
             ("Matrix", "Comparisons"), ("xtable", "margintable"), ("xtable", "xtableGallery")]
LIBRARIES = ["/usr/lib/R/site-library", "/usr/lib/R/library"]

_TABULAR = re.compile(r"^[^%\n]*\\begin\{(?:tabular\*?|tabularx|longtable)\}", re.M)
_CHUNK = re.compile(r"^<<([^>]*)>>=\n(.*?)^@", re.M | re.S)
_PRINTS_TEX = re.compile(r"results\s*=\s*(?:tex|[\"']asis[\"'])")
_XTABLE = re.compile(r"\bxtable\s*\(")
_PRINT = re.compile(r"\bprint\s*\(")


def source_tables(source):
    """The tables a Sweave source sets: tabular environments in its text, and in the code chunks
    whose output is LaTeX the tables they print (or, printing none, the xtable values they show)."""
    text = _CHUNK.sub(lambda m: "", source)
    printed = 0
    for chunk in _CHUNK.finditer(source):
        if _PRINTS_TEX.search(chunk.group(1)):
            code = chunk.group(2)
            printed += len(_PRINT.findall(code)) or len(_XTABLE.findall(code))
    return len(_TABULAR.findall(text)) + printed


def vignette_path(package, name):
    for library in LIBRARIES:
        path = os.path.join(library, package, "doc", name)
        if os.path.exists(path + ".pdf"):
            return path
    raise SystemExit("vignette %s/%s is not installed: install deps/bench-packages.txt" % (package, name))


def evaluate(ragctl):
    blocks_total = sources_total = 0
    routed = []
    for package, name in VIGNETTES:
        path = vignette_path(package, name)
        with open(path + ".Rnw", encoding="utf-8", errors="replace") as f:
            in_source = source_tables(f.read())
        ours = json.loads(run([ragctl, "parse", path + ".pdf", "--ocr-configured"]))
        tables = [b for b in ours["content_list"] if b["type"] == "table"]
        share = ours["probe"]["table_page_ratio"]
        to_ocr = ours["route"]["backend"] == "ocr"
        if to_ocr and share >= TABLE_HEAVY_RATIO:
            routed.append("%s/%s (engine %.2f)" % (package, name, share))
        blocks_total += len(tables)
        sources_total += in_source
        print("parse_quality_vignette %s/%s: table blocks %d, tables in the source %d, pages %d (engine table share "
              "%.2f), %s (%s)" % (package, name, len(tables), in_source, ours["page_count"], share,
                                  "OCR" if to_ocr else "local", ours["route"]["reason"]))
    print("parse_quality_vignette_table_blocks: %d (tables in the sources %d)" % (blocks_total, sources_total))
    print("parse_quality_vignette_table_heavy: %d%s" % (len(routed), " (%s)" % ", ".join(routed) if routed else ""))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    evaluate(sys.argv[1])
