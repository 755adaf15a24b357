"""Import throughput of `ragctl import` into a running service: local-models for the embeddings,
no OCR, a fresh data directory for each run. Each library is imported twice, each time into an
empty service: with ragctl's default number of files at once and one file at a time (--jobs 1,
the order of an upload after the end of the previous import). Beside them, in the same run, the
pages per second of `mutool draw -F stext` over the same files one after another: the bare text
extraction of one core, the peer both import rates are measured against.

Usage: import_throughput.py BIN_DIR SCRATCH_DIR [PREFIX=CORPUS_DIR]...
Prints, per library (PREFIX "" for the generated library, e.g. "large_papers_" for the one of
larger papers): "{PREFIX}import_pages_per_second: X", "{PREFIX}import_one_at_a_time_pages_per_second: Y",
"{PREFIX}mutool_stext_pages_per_second: M", "{PREFIX}import_vs_mutool_stext: X/M",
"{PREFIX}import_one_at_a_time_vs_mutool_stext: Y/M", "{PREFIX}import_concurrent_vs_one_at_a_time: X/Y"
and, for the concurrent run, "{PREFIX}import_service_cpu_ms_per_page: Z" (the service's processor
time, which the machine's other load does not change) and "{PREFIX}import_local_models_cpu_ms_per_page: W".
"""
import json
import os
import subprocess
import sys
import time

from library_scale import LocalModels, Service


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def import_library(bin_dir, corpus, port, extra_args):
    """Runs ragctl import --json; returns (pages imported, wall seconds)."""
    start = time.perf_counter()
    run = subprocess.run([os.path.join(bin_dir, "ragctl"), "import", corpus, "--json",
                          "--server", f"127.0.0.1:{port}", *extra_args],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seconds = time.perf_counter() - start
    results = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    failed = [r for r in results if r["outcome"] != "imported"]
    if run.returncode != 0 or failed:
        raise RuntimeError(f"ragctl import exited with {run.returncode}: {failed[:3]}")
    return sum(r["pages"] for r in results), seconds


def pdf_files(corpus):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(corpus)
                  for name in names if name.lower().endswith(".pdf"))


def mutool_seconds(corpus):
    """Wall seconds of `mutool draw -F stext` over the library's files, one after another."""
    start = time.perf_counter()
    for path in pdf_files(corpus):
        subprocess.run(["mutool", "draw", "-q", "-F", "stext", "-o", "/dev/null", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def measure(bin_dir, corpus, scratch, models):
    figures = {}
    for name, args in (("concurrent", []), ("one_at_a_time", ["--jobs", "1"])):
        service = Service(bin_dir, os.path.join(scratch, name), models.port)
        service.start()
        try:
            service_cpu, models_cpu = cpu_seconds(service.proc.pid), cpu_seconds(models.proc.pid)
            pages, seconds = import_library(bin_dir, corpus, service.port, args)
            figures[name] = (pages, seconds, cpu_seconds(service.proc.pid) - service_cpu,
                             cpu_seconds(models.proc.pid) - models_cpu)
        finally:
            service.stop()
    return figures, mutool_seconds(corpus)


def main():
    bin_dir, scratch = sys.argv[1], sys.argv[2]
    libraries = [arg.split("=", 1) for arg in sys.argv[3:]]
    models = LocalModels(bin_dir, scratch)
    try:
        for prefix, corpus in libraries:
            figures, mutool = measure(bin_dir, corpus, os.path.join(scratch, prefix or "library"), models)
            pages, seconds, service_cpu, models_cpu = figures["concurrent"]
            one_pages, one_seconds, _, _ = figures["one_at_a_time"]
            concurrent, one_at_a_time, peer = pages / seconds, one_pages / one_seconds, pages / mutool
            print(f"{prefix}import_pages_per_second: {concurrent:.1f}")
            print(f"{prefix}import_one_at_a_time_pages_per_second: {one_at_a_time:.1f}")
            print(f"{prefix}mutool_stext_pages_per_second: {peer:.1f}")
            print(f"{prefix}import_vs_mutool_stext: {concurrent / peer:.2f}")
            print(f"{prefix}import_one_at_a_time_vs_mutool_stext: {one_at_a_time / peer:.2f}")
            print(f"{prefix}import_concurrent_vs_one_at_a_time: {concurrent / one_at_a_time:.2f}")
            print(f"{prefix}import_service_cpu_ms_per_page: {service_cpu * 1000 / pages:.2f}")
            print(f"{prefix}import_local_models_cpu_ms_per_page: {models_cpu * 1000 / pages:.2f}", flush=True)
    finally:
        models.stop()


if __name__ == "__main__":
    main()
