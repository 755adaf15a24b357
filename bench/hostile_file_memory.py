"""Peak memory and time to refusal of the service for hostile files: each case starts a fresh
service, sends one file and waits for its refusal, and reports how much the peak resident set
(VmHWM) grew over its level before, how much of that the service still holds afterwards
(VmRSS), and the seconds the refusal took.

Cases: a PDF of 100,000 pages through /api/internal/extract-text and through an import with OCR
configured (refused before any page is read, never sent to OCR); a page of 1,000,000 text-show
operators, and a small file whose deflated page holds 3,000,000; an .xlsx of 1,000,000 rows x 3
cells, and one of 100,000 rows whose 15 MB sheet is just within the part limit (converted, not
refused); a CSV of one 200 MB line and one line of 100,000,000 fields; a PDF whose page tree holds
itself (the import fails with a code).

Usage: hostile_file_memory.py RAG_SERVICE SCRATCH_DIR
Prints one "hostile_file_<case>_{peak_growth_mb,held_after_mb,seconds}: X" line each.
"""
import http.client
import json
import os
import shutil
import sys
import time
import zipfile
import zlib

from upload_memory import BOUNDARY, MultipartFile, peak_rss_kb, start_service, status_kb

OCR_SETTINGS = {"rag_database": {"ocr": {"api_keys": ["k"], "base_url": "http://127.0.0.1:9"}}}


def assemble_pdf(objects):
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(data):
    return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def many_pages_pdf(pages):
    """`pages` pages under one /Pages node, sharing one content stream and one font."""
    kids = b" ".join(b"%d 0 R" % (5 + i) for i in range(pages))
    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R /Resources << /Font << /F1 4 0 R >> >> >>"
    return assemble_pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                         b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % pages,
                         stream(b"BT /F1 12 Tf 72 700 Td (A page of many) Tj ET"), FONT] + [page] * pages)


def text_bomb_pdf(operators, deflate=False):
    content = b"BT /F1 1 Tf 10 10 Td " + b"(x) Tj " * operators + b"ET"
    contents = (b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(packed := zlib.compress(content, 9)) +
                packed + b"\nendstream") if deflate else stream(content)
    return assemble_pdf([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                         b"/Resources << /Font << /F1 5 0 R >> >> >>", contents, FONT])


def cycle_pdf():
    return assemble_pdf([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                         b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                         b"/Resources << /Font << /F1 6 0 R >> >> >>",
                         stream(b"BT /F1 12 Tf 72 700 Td (The first page reads) Tj ET"),
                         b"<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>", FONT])


def write_xlsx(path, rows, columns):
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                   'spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   f'package/2006/relationships"><Relationship Id="rId1" Type="{rel}/officeDocument" '
                   'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook {ns} xmlns:r="{rel}"><sheets>'
                   '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.'
                   f'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{rel}/worksheet" '
                   'Target="worksheets/sheet1.xml"/></Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(f'<?xml version="1.0"?><worksheet {ns}><sheetData>'.encode())
            for r in range(1, rows + 1):
                cells = "".join(f'<c t="inlineStr"><is><t>v{r}x{c}</t></is></c>' for c in range(columns))
                sheet.write(f'<row r="{r}">{cells}</row>'.encode())
            sheet.write(b"</sheetData></worksheet>")


def write_repeated(path, head, unit, count):
    with open(path, "wb") as f:
        f.write(head)
        block = unit * (1 << 16)
        for _ in range(count // (1 << 16)):
            f.write(block)


def post_file(port, target, path, name):
    body = MultipartFile(path, name)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
    conn.request("POST", target, body=body, headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                                                     "Content-Length": str(body.length)})
    answer = conn.getresponse()
    return answer.status, answer.read()


def extract_refused(port, path, name):
    status, text = post_file(port, "/api/internal/extract-text", path, name)
    if status != 422:
        raise RuntimeError(f"{name}: extract-text answered {status}: {text[:200]!r}")


def extract_answered(port, path, name):
    status, text = post_file(port, "/api/internal/extract-text", path, name)
    if status != 200:
        raise RuntimeError(f"{name}: extract-text answered {status}: {text[:200]!r}")


def import_failed(port, path, name):
    status, text = post_file(port, "/api/import/upload", path, name)
    if status != 200:
        raise RuntimeError(f"{name}: upload answered {status}: {text[:200]!r}")
    paper_id = json.loads(text)["paper_id"]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
    conn.request("GET", f"/api/import/{paper_id}/progress")
    events = conn.getresponse().read().decode()
    if '"stage": "failed"' not in events or '"error_code": null' in events:
        raise RuntimeError(f"{name}: the import did not fail with a code: {events[-400:]}")


def measure(service, scratch, label, send, path, name, settings=None):
    workdir = os.path.join(scratch, label)
    os.makedirs(workdir)
    proc, port = start_service(service, workdir, rag={}, settings=settings or {"rag_database": {}})
    try:
        base_peak, base_rss = peak_rss_kb(proc.pid), status_kb(proc.pid, "VmRSS")
        started = time.monotonic()
        send(port, path, name)
        seconds = time.monotonic() - started
        time.sleep(1)
        print(f"hostile_file_{label}_peak_growth_mb: {(peak_rss_kb(proc.pid) - base_peak) / 1024:.1f}")
        held = status_kb(proc.pid, "VmRSS") - base_rss
        print(f"hostile_file_{label}_held_after_mb: {held / 1024:.1f}")
        print(f"hostile_file_{label}_seconds: {seconds:.2f}")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    service, scratch = sys.argv[1], sys.argv[2]
    files = os.path.join(scratch, "files")
    os.makedirs(files)

    def file_of(name, data):
        path = os.path.join(files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    pages = file_of("pages.pdf", many_pages_pdf(100000))
    measure(service, scratch, "pdf_100k_pages_extract", extract_refused, pages, "pages.pdf")
    measure(service, scratch, "pdf_100k_pages_import", import_failed, pages, "pages.pdf", OCR_SETTINGS)
    measure(service, scratch, "pdf_1m_text_operators", extract_refused,
            file_of("bomb.pdf", text_bomb_pdf(1000000)), "bomb.pdf")
    measure(service, scratch, "pdf_3m_text_operators", extract_refused,
            file_of("bomb3.pdf", text_bomb_pdf(3000000, deflate=True)), "bomb3.pdf")
    measure(service, scratch, "pdf_page_tree_cycle_import", import_failed, file_of("cycle.pdf", cycle_pdf()),
            "cycle.pdf")
    xlsx = os.path.join(files, "rows.xlsx")
    write_xlsx(xlsx, 1000000, 3)
    measure(service, scratch, "xlsx_1m_rows", extract_refused, xlsx, "rows.xlsx")
    largest = os.path.join(files, "largest.xlsx")
    write_xlsx(largest, 100000, 3)
    measure(service, scratch, "xlsx_15mb_sheet_converted", extract_answered, largest, "largest.xlsx")
    line = os.path.join(files, "line.csv")
    write_repeated(line, b"a,", b"x", 200 << 20)
    measure(service, scratch, "csv_200mb_line", extract_refused, line, "line.csv")
    fields = os.path.join(files, "fields.csv")
    write_repeated(fields, b"", b",", 100 << 20)
    measure(service, scratch, "csv_100m_fields", extract_refused, fields, "fields.csv")


if __name__ == "__main__":
    main()
