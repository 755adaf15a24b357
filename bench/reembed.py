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
import time

from library_scale import Service, on_library


def p95(values):
    return sorted(values)[min(len(values) - 1, int(0.95 * len(values)))]


def measure(bin_dir, root, models_port, chunks):
    service = Service(bin_dir, root, models_port)
    with open(os.path.join(root, "state", "config", "rag.json"), "w") as f:
        json.dump({"cache": {"embeddings": False}}, f)
    service.start()

    def reembed():
        started = time.perf_counter()
        subprocess.run([os.path.join(bin_dir, "ragctl"), "reembed", "--server", f"http://127.0.0.1:{service.port}"],
                       check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - started

    try:
        seconds, idle, during = service.searched_while(reembed)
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
