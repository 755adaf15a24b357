"""How the service behaves as its library grows: builds libraries of a small and a large number of
chunks in the stores' own formats from the texts of a few real imports, starts the real service
on each (with local-models for embeddings and reranking) and measures start-up until /health
answers, the import of one small paper (upload until "completed", median of three), one search
of a new question (median of twenty) and the resident memory after all that (the vectors included).

Usage: library_scale.py BIN_DIR SCRATCH_DIR [SMALL LARGE]   (chunk counts; 10000 300000)
Prints one "name: value" line per figure and size, and the large-to-small ratios.
"""
import http.client
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import numpy

CHUNKS_PER_PAPER = 60
DIM = 1024
SOURCE_PAPERS = ("en-6.pdf", "en-12.pdf", "cn.pdf")
PROBE_PAPER = "probe.pdf"
QUERIES = ("two column layout of the results", "实验结果 数据集统计", "section headings and captions",
           "水稻 灌溉 土壤", "journal of things", "表格 数据")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    answer = conn.getresponse()
    return answer.status, answer.read()


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


class LocalModels:
    def __init__(self, bin_dir, scratch):
        port_file = os.path.join(scratch, "local-models.port")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "local-models"), "--port", "0", "--port-file", port_file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file) and os.path.getsize(port_file):
                break
            time.sleep(0.05)
        self.port = int(open(port_file).read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Service:
    """rag-service on a deployment root (root/data/rag is its data directory)."""

    def __init__(self, bin_dir, root, models_port):
        self.bin_dir, self.root = bin_dir, root
        state = os.path.join(root, "state", "config")
        os.makedirs(state, exist_ok=True)
        base = f"http://127.0.0.1:{models_port}/v1"
        with open(os.path.join(state, "settings.json"), "w") as f:
            json.dump({"rag_database": {
                "embedding": {"api_key": "local", "base_url": base, "model": "local-hash-embedding",
                              "batch_size": 32, "max_concurrency": 4, "max_retries": 3, "base_backoff": 0.5},
                "rerank": {"enabled": True, "api_key": "local", "base_url": base, "model": "local-lexical-rerank"}}}, f)
        self.data_dir = os.path.join(root, "root", "data", "rag")
        self.proc = None

    def start(self):
        """Starts the service; returns the seconds until /health answered."""
        self.port = free_port()
        env = dict(os.environ, RAG_DATA_DIR=self.data_dir, PORT=str(self.port),
                   LARKSPUR_STATE_ROOT=os.path.join(self.root, "state"))
        started = time.perf_counter()
        self.proc = subprocess.Popen([os.path.join(self.bin_dir, "rag-service")], env=env, cwd=self.root,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            try:
                if request(self.port, "GET", "/health", timeout=1)[0] == 200:
                    return time.perf_counter() - started
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("rag-service ended during start-up")
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=120)

    def upload(self, path):
        boundary = "ScaleBoundary"
        with open(path, "rb") as f:
            content = f.read()
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{os.path.basename(path)}\"\r\n"
                "Content-Type: application/pdf\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
        status, text = request(self.port, "POST", "/api/import/upload", body,
                               {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        if status != 200:
            raise RuntimeError(f"upload answered {status}: {text!r}")
        return json.loads(text)["paper_id"]

    def wait_completed(self, paper_id):
        while True:
            status, text = request(self.port, "GET", f"/api/papers/{paper_id}")
            paper = json.loads(text)
            if paper.get("status") == "completed":
                return
            if paper.get("status") == "failed":
                raise RuntimeError(f"import of {paper_id} failed: {paper.get('error_msg')}")
            time.sleep(0.005)

    def search_seconds(self, query):
        body = json.dumps({"query": query, "top_k": 10, "paper_ids": None}).encode()
        started = time.perf_counter()
        status, text = request(self.port, "POST", "/search", body, {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"search answered {status}: {text!r}")
        return time.perf_counter() - started

    def search_latencies_ms(self, until):
        """Latencies of searches sent back to back until the event `until` is set (at least one)."""
        latencies, i = [], 0
        while not latencies or not until.is_set():
            latencies.append(1000 * self.search_seconds(QUERIES[i % len(QUERIES)]))
            i += 1
        return latencies

    def searched_while(self, action):
        """action() while one client searches back to back: its result, and the latencies (ms) of
        that client's searches during 5 s with nothing else running and while action ran."""
        self.search_seconds(QUERIES[0])  # the matrix pages are in memory before anything is timed
        idle_done = threading.Event()
        threading.Timer(5.0, idle_done.set).start()
        idle = self.search_latencies_ms(idle_done)
        done, during = threading.Event(), []
        searcher = threading.Thread(target=lambda: during.extend(self.search_latencies_ms(done)))
        searcher.start()
        try:
            result = action()
        finally:
            done.set()
            searcher.join()
        return result, idle, during


def build_source(bin_dir, scratch, papers_dir, models_port):
    """Imports the source papers for real and returns the library they leave."""
    service = Service(bin_dir, os.path.join(scratch, "source"), models_port)
    service.start()
    try:
        for name in SOURCE_PAPERS:
            service.wait_completed(service.upload(os.path.join(papers_dir, name)))
    finally:
        service.stop()
    return service.data_dir


def read_source(data_dir):
    keywords = json.load(open(os.path.join(data_dir, "bm25", "bm25_data.json"), encoding="utf-8"))
    vectors = sqlite3.connect(os.path.join(data_dir, "vector_store", "vectors.db"))
    vectors.row_factory = sqlite3.Row
    rows = {r["id"]: dict(r) for r in vectors.execute("SELECT * FROM chunks WHERE chunk_type != 'summary'")}
    metadata = sqlite3.connect(os.path.join(data_dir, "metadata.db"))
    metadata.row_factory = sqlite3.Row
    papers = [dict(r) for r in metadata.execute("SELECT * FROM papers")]
    progress = {r["paper_id"]: dict(r) for r in metadata.execute("SELECT * FROM import_progress")}
    entries = [(keywords["chunk_ids"][i], keywords["raw_corpus"][i], keywords["corpus"][i], keywords["chunk_contents"][i])
               for i in range(len(keywords["chunk_ids"])) if keywords["chunk_ids"][i] in rows]
    return {"entries": entries, "rows": rows, "papers": papers, "progress": progress}


def schema(path):
    db = sqlite3.connect(path)
    return [sql for (sql,) in db.execute("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name != 'sqlite_sequence'")]


def insert(db, table, row):
    db.execute(f"INSERT INTO {table} ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})", list(row.values()))


def build_library(source_dir, source, root, chunks):
    """A library of `chunks` body chunks in papers of CHUNKS_PER_PAPER, each paper's chunks taken in
    turn from the source entries, with random unit vectors."""
    data_dir = os.path.join(root, "root", "data", "rag")
    uploads = os.path.join(root, "root", "data", "uploads")
    for sub in ("bm25", "vector_store"):
        os.makedirs(os.path.join(data_dir, sub), exist_ok=True)
    os.makedirs(uploads, exist_ok=True)
    rng = random.Random(7)
    metadata = sqlite3.connect(os.path.join(data_dir, "metadata.db"))
    for sql in schema(os.path.join(source_dir, "metadata.db")):
        metadata.execute(sql)
    vectors_db = sqlite3.connect(os.path.join(data_dir, "vector_store", "vectors.db"))
    for sql in schema(os.path.join(source_dir, "vector_store", "vectors.db")):
        vectors_db.execute(sql)
    template_file = os.path.join(os.path.dirname(os.path.dirname(source_dir)), source["papers"][0]["file_path"])
    entries = source["entries"]
    chunk_ids, raw_corpus, corpus, contents, chunk_map = [], [], [], [], {}
    row = 0
    paper_number = 0
    while row < chunks:
        paper_number += 1
        paper_id = f"{rng.getrandbits(64):016x}"
        file_hash = f"{rng.getrandbits(256):064x}"
        template = source["papers"][paper_number % len(source["papers"])]
        relative = f"data/uploads/{paper_id}.pdf"
        os.link(template_file, os.path.join(root, "root", relative))
        insert(metadata, "papers", dict(template, paper_id=paper_id, title=f"Paper {paper_number}", file_path=relative,
                                        file_hash=file_hash, chunk_count=min(CHUNKS_PER_PAPER, chunks - row)))
        insert(metadata, "import_progress", dict(source["progress"][template["paper_id"]], paper_id=paper_id,
                                                 file_path=relative, file_hash=file_hash))
        for index in range(min(CHUNKS_PER_PAPER, chunks - row)):
            source_id, raw, tokens, content = entries[(paper_number * 7 + index) % len(entries)]
            chunk_id = f"{paper_id}:chunk_{index:04d}"
            chunk_ids.append(chunk_id)
            raw_corpus.append(raw)
            corpus.append(tokens)
            contents.append(content)
            chunk_map[chunk_id] = paper_id
            insert(vectors_db, "chunks", dict(source["rows"][source_id], id=chunk_id, row_idx=row, paper_id=paper_id,
                                              chunk_index=index, file_hash=file_hash))
            row += 1
    # The matrix grows by doubling from 1024 rows, as the store grows it.
    capacity = 1024
    while capacity < row:
        capacity *= 2
    for key, value in (("dim", DIM), ("capacity", capacity), ("next_row", row), ("free_rows", "[]")):
        vectors_db.execute("INSERT INTO meta (key, value) VALUES (?, ?)", (key, str(value)))
    metadata.commit()
    vectors_db.commit()
    generator = numpy.random.default_rng(7)
    with open(os.path.join(data_dir, "vector_store", "vectors.bin"), "wb") as f:
        for start in range(0, row, 20000):
            block = generator.standard_normal((min(20000, row - start), DIM), dtype=numpy.float32)
            block /= numpy.linalg.norm(block, axis=1, keepdims=True)
            f.write(block.tobytes())
        f.truncate(capacity * DIM * 4)
    with open(os.path.join(data_dir, "bm25", "bm25_data.json"), "w", encoding="utf-8") as f:
        json.dump({"chunk_ids": chunk_ids, "raw_corpus": raw_corpus, "corpus": corpus,
                   "chunk_contents": contents, "chunk_paper_map": chunk_map}, f, ensure_ascii=False)
    return root


def on_library(bin_dir, scratch, chunks, measure):
    """measure(root, models_port, papers_dir) on a library of `chunks` chunks built under scratch,
    with local-models running for the source import and for the measurement."""
    papers_dir = os.path.join(scratch, "papers")
    subprocess.run([os.path.join(bin_dir, "bench_papers"), papers_dir], check=True)
    models = LocalModels(bin_dir, scratch)
    try:
        source_dir = build_source(bin_dir, scratch, papers_dir, models.port)
        root = build_library(source_dir, read_source(source_dir), os.path.join(scratch, "library"), chunks)
        return measure(root, models.port, papers_dir)
    finally:
        models.stop()


def measure(bin_dir, root, models_port, probe):
    service = Service(bin_dir, root, models_port)
    figures = {"startup_s": service.start()}
    try:
        imports = []
        for _ in range(3):
            started = time.perf_counter()
            paper_id = service.upload(probe)
            service.wait_completed(paper_id)
            imports.append(time.perf_counter() - started)
            status, text = request(service.port, "DELETE", f"/api/papers/{paper_id}/permanent")
            if status != 200:
                raise RuntimeError(f"permanent delete answered {status}: {text!r}")
        figures["import_s"] = statistics.median(imports)
        service.search_seconds(QUERIES[0])
        # Each timed search asks a question not asked before, so that it pays for its embedding
        # call as a user's new question does (a repeated one is answered from the stored vectors).
        figures["search_ms"] = 1000 * statistics.median(
            service.search_seconds(f"{QUERIES[i % len(QUERIES)]} {i}") for i in range(20))
        # Once searched, the vectors are resident too.
        figures["rss_mb"] = rss_mb(service.proc.pid)
    finally:
        service.stop()
    return figures


def main():
    bin_dir, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sizes = [int(s) for s in sys.argv[3:5]] or [10000, 300000]
    papers_dir = os.path.join(scratch, "papers")
    subprocess.run([os.path.join(bin_dir, "bench_papers"), papers_dir], check=True)
    models = LocalModels(bin_dir, scratch)
    try:
        source_dir = build_source(bin_dir, scratch, papers_dir, models.port)
        source = read_source(source_dir)
        results = {}
        for size in sizes:
            root = build_library(source_dir, source, os.path.join(scratch, f"library-{size}"), size)
            results[size] = measure(bin_dir, root, models.port, os.path.join(papers_dir, PROBE_PAPER))
    finally:
        models.stop()
    small, large = sizes
    for size in sizes:
        f = results[size]
        print(f"library_{size}_startup_s: {f['startup_s']:.2f}")
        print(f"library_{size}_rss_mb: {f['rss_mb']:.0f}")
        print(f"library_{size}_import_s: {f['import_s']:.3f}")
        print(f"library_{size}_search_ms: {f['search_ms']:.1f}")
    for name in ("startup_s", "rss_mb", "import_s", "search_ms"):
        print(f"library_scale_{name.rsplit('_', 1)[0]}_ratio: {results[large][name] / results[small][name]:.2f}")


if __name__ == "__main__":
    main()
