"""Whether the event loop stays free under load: on a library of many chunks (built as
library_scale.py builds it) the real service is probed on /health every 20 ms while one paper is
imported and while 4 clients search at once; the search throughput of 4 clients is compared with
that of 1 client.

Usage: loop_latency.py BIN_DIR SCRATCH_DIR [CHUNKS]   (300000 chunks unless given)
Prints one "name: value" line per figure.
"""
import os
import sys
import threading
import time

from library_scale import PROBE_PAPER, QUERIES, Service, on_library, request

PROBE_INTERVAL_S = 0.02
SEARCH_SECONDS = 10.0


class HealthProbe:
    """Asks /health every 20 ms on a thread of its own and keeps the slowest answer."""

    def __init__(self, port):
        self.port, self.worst_ms = port, 0.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.done.is_set():
            started = time.perf_counter()
            status, _ = request(self.port, "GET", "/health", timeout=60)
            if status != 200:
                raise RuntimeError(f"/health answered {status}")
            self.worst_ms = max(self.worst_ms, 1000 * (time.perf_counter() - started))
            self.done.wait(PROBE_INTERVAL_S)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def searches_per_second(service, clients):
    """Searches answered per second while `clients` clients search back to back."""
    deadline = time.perf_counter() + SEARCH_SECONDS
    answered = [0] * clients

    def client(number):
        i = number
        while time.perf_counter() < deadline:
            service.search_seconds(QUERIES[i % len(QUERIES)])
            answered[number] += 1
            i += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(answered) / (time.perf_counter() - started)


def measure(bin_dir, root, models_port, probe_paper):
    service = Service(bin_dir, root, models_port)
    service.start()
    try:
        service.search_seconds(QUERIES[0])  # the matrix pages are in memory before anything is timed
        with HealthProbe(service.port) as during_import:
            service.wait_completed(service.upload(probe_paper))
        with HealthProbe(service.port) as during_search:
            four = searches_per_second(service, 4)
        one = searches_per_second(service, 1)
    finally:
        service.stop()
    return during_import.worst_ms, during_search.worst_ms, one, four


def main():
    bin_dir, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chunks = int(sys.argv[3]) if len(sys.argv) > 3 else 300000
    import_ms, search_ms, one, four = on_library(
        bin_dir, scratch, chunks,
        lambda root, models_port, papers_dir: measure(bin_dir, root, models_port, os.path.join(papers_dir, PROBE_PAPER)))
    print(f"loop_latency_chunks: {chunks}")
    print(f"loop_latency_health_max_ms_during_import: {import_ms:.1f}")
    print(f"loop_latency_health_max_ms_during_4_searching: {search_ms:.1f}")
    print(f"loop_latency_searches_per_s_1_client: {one:.1f}")
    print(f"loop_latency_searches_per_s_4_clients: {four:.1f}")
    print(f"loop_latency_search_4_vs_1_clients: {four / one:.2f}")


if __name__ == "__main__":
    main()
