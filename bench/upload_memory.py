"""Peak memory of the service while it receives uploads: starts rag-service on a scratch
deployment, uploads a small PDF-named file (which warms the upload path up) and a large one
through /api/import/upload, streamed from disk, and prints how much the service's peak
resident set (VmHWM) grew over its level before the uploads.

Usage: upload_memory.py RAG_SERVICE SCRATCH_DIR
Prints: "upload_peak_rss_growth_mb: X" (for the large file) and
        "upload_rss_growth_per_file_mb: Y" (that growth divided by the file's size in MB).
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import time

SMALL_MB, LARGE_MB = 16, 256
BOUNDARY = "BenchBoundary7"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    """A memory field of /proc/PID/status ("VmHWM", "VmRSS"), in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def peak_rss_kb(pid):
    return status_kb(pid, "VmHWM")


def make_file(path, megabytes):
    block = b"%PDF-1.4\n" + b"0" * (1024 * 1024 - 9)
    with open(path, "wb") as f:
        for _ in range(megabytes):
            f.write(block)


class MultipartFile:
    """A file-like multipart body read in blocks, so that the client never holds it whole."""

    def __init__(self, path, name):
        self.parts = [
            (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
             "Content-Type: application/pdf\r\n\r\n").encode(),
            open(path, "rb"),
            f"\r\n--{BOUNDARY}--\r\n".encode(),
        ]
        self.length = len(self.parts[0]) + os.path.getsize(path) + len(self.parts[2])

    def read(self, size=-1):
        while self.parts:
            head = self.parts[0]
            if isinstance(head, bytes):
                self.parts.pop(0)
                return head
            data = head.read(1 << 20)
            if data:
                return data
            head.close()
            self.parts.pop(0)
        return b""


def upload(port, path, name):
    body = MultipartFile(path, name)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/api/import/upload", body=body,
                 headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                          "Content-Length": str(body.length)})
    answer = conn.getresponse()
    text = answer.read()
    if answer.status != 200:
        raise RuntimeError(f"upload answered {answer.status}: {text!r}")
    return json.loads(text)["paper_id"]


def start_service(service, scratch, rag=None, settings=None):
    """Starts rag-service on a scratch deployment, by default one whose imports stop at once in
    the parse stage (no channel), so that only the receiving of requests is measured; `rag` and
    `settings` replace the two configuration files. Returns (process, port) once /health answers."""
    state = os.path.join(scratch, "state")
    os.makedirs(os.path.join(state, "config"))
    with open(os.path.join(state, "config", "rag.json"), "w") as f:
        json.dump({"parser": {"local_enabled": False}} if rag is None else rag, f)
    with open(os.path.join(state, "config", "settings.json"), "w") as f:
        json.dump({"rag_database": {}} if settings is None else settings, f)
    port = free_port()
    env = dict(os.environ, RAG_DATA_DIR=os.path.join(scratch, "root", "data", "rag"), PORT=str(port),
               LARKSPUR_STATE_ROOT=state)
    proc = subprocess.Popen([service], env=env, cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            conn.request("GET", "/health")
            if conn.getresponse().status == 200:
                break
        except OSError:
            time.sleep(0.05)
    return proc, port


def peak_rss_growth_mb(service, scratch, work):
    """Runs work(port) against a service started by start_service and returns how much its peak
    resident set grew meanwhile, in MB."""
    proc, port = start_service(service, scratch)
    try:
        base = peak_rss_kb(proc.pid)
        work(port)
        return (peak_rss_kb(proc.pid) - base) / 1024.0
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def upload_files(port, scratch):
    for megabytes in (SMALL_MB, LARGE_MB):
        path = os.path.join(scratch, f"upload-{megabytes}.pdf")
        make_file(path, megabytes)
        upload(port, path, f"upload-{megabytes}.pdf")
        os.remove(path)


def main():
    service, scratch = sys.argv[1], sys.argv[2]
    growth = peak_rss_growth_mb(service, scratch, lambda port: upload_files(port, scratch))
    print(f"upload_peak_rss_growth_mb: {growth:.1f}")
    print(f"upload_rss_growth_per_file_mb: {growth / LARGE_MB:.4f}")


if __name__ == "__main__":
    main()
