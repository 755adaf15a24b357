"""Peak memory of the service while hostile clients send bodies it must refuse: a 200 MiB JSON
body with its Content-Length to /search (refused from the head, 413) and 48 MiB multipart bodies
that cannot be forms to /api/import/upload (no boundary at all; a part header that never ends),
each streamed in full by the client. Prints how much the service's peak resident set (VmHWM)
grew over its level before them.

Usage: hostile_body_memory.py RAG_SERVICE SCRATCH_DIR
Prints: "hostile_body_peak_rss_growth_mb: X"
"""
import socket
import sys

from upload_memory import peak_rss_growth_mb

BLOCK = 1 << 20


def send_body(port, head, block, megabytes):
    """Sends the head and `megabytes` blocks of body, then returns the answer's status; the
    server may refuse and close before the body is through."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        try:
            s.sendall(head)
            for _ in range(megabytes):
                s.sendall(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1])


def post(path, content_type, megabytes):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {megabytes * BLOCK}\r\n\r\n").encode()


def send_all(port):
    form = "multipart/form-data; boundary=BenchBoundary7"
    cases = [
        (post("/search", "application/json", 200), b'{"query": "' + b"q" * (BLOCK - 11), 200, 413),
        (post("/api/import/upload", form, 48), b"A" * BLOCK, 48, 422),
        (post("/api/import/upload", form, 48) + b"--BenchBoundary7\r\n", b"h" * (BLOCK - 20) + b"\r\n" * 10, 48, 413),
    ]
    for head, block, megabytes, expected in cases:
        status = send_body(port, head, block, megabytes)
        if status != expected:
            raise RuntimeError(f"{head.splitlines()[0]!r} answered {status}, not {expected}")


def main():
    growth = peak_rss_growth_mb(sys.argv[1], sys.argv[2], send_all)
    print(f"hostile_body_peak_rss_growth_mb: {growth:.1f}")


if __name__ == "__main__":
    main()
