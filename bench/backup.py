"""Backing up a running library: on a library of many chunks (built as library_scale.py builds it)
`ragctl backup` copies the data directory and its uploads while one client searches back to back.
The peer is `cp -a` of the same directories with the service stopped: the bytes moved by a plain
copy, which no consistency costs.

Usage: backup.py BIN_DIR SCRATCH_DIR [CHUNKS]   (20000 chunks unless given)
Prints one "name: value" line per figure.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from library_scale import Service, on_library, request


def measure(bin_dir, root, models_port, scratch):
    service = Service(bin_dir, root, models_port)
    service.start()

    def backup():
        body = json.dumps({"dest": os.path.join(scratch, "backup"), "uploads": True, "caches": True})
        return request(service.port, "POST", "/api/internal/backup", body, {"Content-Type": "application/json"})

    try:
        (status, answer), idle, during = service.searched_while(backup)
    finally:
        service.stop()
    if status != 200:
        raise RuntimeError(f"backup answered {status}: {answer!r}")
    summary = json.loads(answer)
    peer = os.path.join(scratch, "peer")
    started = time.perf_counter()
    os.makedirs(peer)
    subprocess.run(["cp", "-a", service.data_dir, os.path.join(root, "root", "data", "uploads"), peer], check=True)
    subprocess.run(["sync"], check=True)
    peer_seconds = time.perf_counter() - started
    shutil.rmtree(peer)
    return summary, peer_seconds, idle, during


def main():
    bin_dir, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chunks = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    summary, peer_seconds, idle, during = on_library(
        bin_dir, scratch, chunks, lambda root, models_port, _: measure(bin_dir, root, models_port, scratch))
    megabytes = summary["bytes"] / 1e6
    print(f"backup_chunks: {chunks}")
    print(f"backup_mb: {megabytes:.1f}")
    print(f"backup_seconds: {summary['seconds']:.2f}")
    print(f"backup_mb_per_second: {megabytes / summary['seconds']:.1f}")
    print(f"backup_writes_held_seconds: {summary['writes_held_seconds']:.3f}")
    print(f"backup_vs_cp_seconds: {summary['seconds'] / peer_seconds:.2f}")
    print(f"backup_search_ms_p50_idle: {statistics.median(idle):.1f}")
    print(f"backup_search_ms_p50_during: {statistics.median(during):.1f}")
    print(f"backup_search_p50_during_vs_idle: {statistics.median(during) / statistics.median(idle):.2f}")


if __name__ == "__main__":
    main()
