"""Builds the labelled parse-quality corpus: for every document its source (.tex, .odt or .docx),
its ground truth (.truth.json) and its PDF, compiled by XeLaTeX or exported by LibreOffice.
PDFs are cached: a document is compiled again only when its source or the tools changed.

Usage: build_corpus.py DIR    (prints the PDF paths, one a line)"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from docx_writer import write_docx  # noqa: E402
from documents import corpus  # noqa: E402
from latex_writer import write_latex  # noqa: E402
from odt_writer import write_odt  # noqa: E402
from stem_documents import stem_corpus  # noqa: E402
from truth import build_truth  # noqa: E402


def _tool_versions():
    versions = []
    for command in (["xelatex", "--version"], ["soffice", "--version"]):
        out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
        versions.append(out.splitlines()[0] if out else "")
    return "\n".join(versions)


def _write_source(doc, directory):
    if doc.writer == "latex":
        path = os.path.join(directory, doc.name + ".tex")
        with open(path, "w", encoding="utf-8") as f:
            f.write(write_latex(doc))
    else:
        path = os.path.join(directory, doc.name + "." + doc.writer)
        (write_odt if doc.writer == "odt" else write_docx)(doc, path)
    return path


def _compile(source, work):
    """The PDF of `source`, made in the scratch directory `work`."""
    name, ext = os.path.splitext(os.path.basename(source))
    shutil.copy(source, work)
    if ext == ".tex":
        for _ in range(2):  # the second pass resolves citations
            result = subprocess.run(["xelatex", "-interaction=nonstopmode", "-halt-on-error", name + ext],
                                    cwd=work, capture_output=True, text=True)
            if result.returncode != 0:
                raise RuntimeError("xelatex failed on %s:\n%s" % (source, result.stdout[-3000:]))
    else:
        profile = "file://" + os.path.join(work, "profile")
        subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                        "--outdir", work, os.path.join(work, name + ext)], check=True, capture_output=True)
    return os.path.join(work, name + ".pdf")


def _page_count(pdf):
    out = subprocess.run(["mutool", "info", pdf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split(":")[1])
    raise RuntimeError("no page count for " + pdf)


def build(directory):
    os.makedirs(directory, exist_ok=True)
    versions = _tool_versions()
    pdfs = []
    for doc in corpus() + stem_corpus():
        truth = build_truth(doc)
        with open(os.path.join(directory, doc.name + ".truth.json"), "w", encoding="utf-8") as f:
            json.dump(truth, f, ensure_ascii=False, indent=1)
        source = _write_source(doc, directory)
        with open(source, "rb") as f:
            key = hashlib.sha256(f.read() + versions.encode()).hexdigest()
        pdf = os.path.join(directory, doc.name + ".pdf")
        key_file = pdf + ".key"
        cached = os.path.exists(pdf) and os.path.exists(key_file) and open(key_file).read() == key
        if not cached:
            with tempfile.TemporaryDirectory() as work:
                shutil.move(_compile(source, work), pdf)
            with open(key_file, "w") as f:
                f.write(key)
        pages = _page_count(pdf)
        if pages != len(truth["pages"]):
            raise RuntimeError("%s has %d pages, its truth %d: the content of a page does not fit"
                               % (pdf, pages, len(truth["pages"])))
        pdfs.append(pdf)
    return pdfs


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for path in build(sys.argv[1]):
        print(path)
