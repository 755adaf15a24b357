"""Re-embedding a library: on a library of many chunks (built as library_scale.py builds it) the
real service embeds every chunk again with local-models (`ragctl reembed`, the embedding store
switched off so that every text is sent), while one client searches the old store back to back.

Usage: reembed.py BIN_DIR SCRATCH_DIR [CHUNKS]   (20000 chunks unless given)
Prints one "name: value" line per figure.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

from library_scale import QUERIES, Service, on_library


def search_latencies_ms(service, until):
    """Latencies of searches sent back to back until `until` is set (at least one)."""
    latencies, i = [], 0
    while not latencies or not until.is_set():
        latencies.append(1000 * service.search_seconds(QUERIES[i % len(QUERIES)]))
        i += 1
    return latencies


def p95(values):
    return sorted(values)[min(len(values) - 1, int(0.95 * len(values)))]


def measure(bin_dir, root, models_port, chunks):
    service = Service(bin_dir, root, models_port)
    with open(os.path.join(root, "state", "config", "rag.json"), "w") as f:
        json.dump({"cache": {"embeddings": False}}, f)
    service.start()
    try:
        service.search_seconds(QUERIES[0])  # the matrix pages are in memory before anything is timed
        idle_done = threading.Event()
        timer = threading.Timer(5.0, idle_done.set)
        timer.start()
        idle = search_latencies_ms(service, idle_done)
        reembedded = threading.Event()
        during = []
        searcher = threading.Thread(target=lambda: during.extend(search_latencies_ms(service, reembedded)))
        started = time.perf_counter()
        searcher.start()
        subprocess.run([os.path.join(bin_dir, "ragctl"), "reembed", "--server", f"http://127.0.0.1:{service.port}"],
                       check=True, stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - started
        reembedded.set()
        searcher.join()
    finally:
        service.stop()
    return chunks / seconds, idle, during


def main():
    bin_dir, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chunks = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    per_second, idle, during = on_library(bin_dir, scratch, chunks,
                                          lambda root, models_port, _: measure(bin_dir, root, models_port, chunks))
    print(f"reembed_chunks: {chunks}")
    print(f"reembed_chunks_per_second: {per_second:.1f}")
    print(f"reembed_search_ms_p50_idle: {statistics.median(idle):.1f}")
    print(f"reembed_search_ms_p50_during: {statistics.median(during):.1f}")
    print(f"reembed_search_ms_p95_during: {p95(during):.1f}")
    print(f"reembed_search_p50_during_vs_idle: {statistics.median(during) / statistics.median(idle):.2f}")


if __name__ == "__main__":
    main()
