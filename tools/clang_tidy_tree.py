#!/usr/bin/env python3
"""clang-tidy (the checkout's .clang-tidy) over every translation unit of the project.

Usage: clang_tidy_tree.py BUILD_DIR JOBS LOG

Reads BUILD_DIR/compile_commands.json and analyses each source the build compiled once (a
database may list one twice), only the checkout's own sources: those generated into the build
tree, code from outside the checkout and units the build leaves out are left alone. A unit that passed before with the same preprocessed text
(comments kept, so NOLINT marks count), compile command, .clang-tidy and clang-tidy is not
analysed again: passes are remembered in the user's cache folder, which every clone shares as
it shares the compiler cache. Findings are never remembered. Writes clang-tidy's whole output
to LOG, prints each finding once (path:line:col: message [check]) and exits 1 if there is any.
"""
import concurrent.futures
import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

FINDING = re.compile(r"^(?P<path>/\S+?):(?P<where>\d+:\d+): (?:warning|error): (?P<text>.*)$")


def arguments(entry):
    return shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])


def built(entry):
    """Whether the build made the unit's object: a unit left out of it (such as one that must
    fail to compile) is not the tree's code."""
    args = arguments(entry)
    return "-o" in args and (pathlib.Path(entry["directory"]) / args[args.index("-o") + 1]).exists()


def project_units(build_dir, root):
    """The checkout's sources that the build compiled, each once, with its compile command."""
    units = {}
    for entry in json.loads((build_dir / "compile_commands.json").read_text()):
        path = (pathlib.Path(entry["directory"]) / entry["file"]).resolve()
        if path.is_relative_to(root) and not path.is_relative_to(build_dir) and built(entry):
            units.setdefault(path, entry)
    return units


def preprocess_command(entry):
    """The unit's compile command turned into one that prints its preprocessed text."""
    args = arguments(entry)
    kept = []
    skip_next = False
    for arg in args:
        if skip_next:
            skip_next = False
        elif arg == "-o":
            skip_next = True
        elif arg != "-c":
            kept.append(arg)
    return kept + ["-E", "-C", "-o", "-"]


def unit_key(entry, root, salt):
    """What a unit's analysis depends on, with the checkout's own path taken out."""
    text = subprocess.run(preprocess_command(entry), cwd=entry["directory"], capture_output=True, check=True).stdout
    digest = hashlib.sha256(salt)
    digest.update(entry.get("command", " ".join(entry.get("arguments", []))).replace(str(root), ".").encode())
    digest.update(text.replace(str(root).encode(), b"."))
    return digest.hexdigest()


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "rag-clang-tidy"


def analyse(path, entry, build_dir, root, salt, passes):
    """Returns (analysed, clang-tidy's output); the output is empty for a pass."""
    try:
        marker = passes / unit_key(entry, root, salt)
    except subprocess.CalledProcessError:
        marker = None  # clang-tidy reports why the unit does not compile
    if marker is not None and marker.exists():
        return False, ""
    run = subprocess.run(["clang-tidy", "-p", str(build_dir), "-quiet", str(path)], capture_output=True, text=True)
    if run.returncode == 0:
        if marker is not None:
            marker.touch()
        return True, ""
    return True, run.stdout + run.stderr


def short_findings(output, root):
    findings = set()
    for line in output.splitlines():
        match = FINDING.match(line)
        if match:
            path = os.path.relpath(os.path.realpath(match["path"]), root)
            text = match["text"].replace(",-warnings-as-errors]", "]")
            findings.add(f"{path}:{match['where']}: {text}")
    return findings


def main():
    build_dir = pathlib.Path(sys.argv[1]).resolve()
    jobs = int(sys.argv[2])
    log = pathlib.Path(sys.argv[3])
    root = pathlib.Path(__file__).resolve().parent.parent
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
    salt = version + (root / ".clang-tidy").read_bytes()
    passes = cache_dir()
    passes.mkdir(parents=True, exist_ok=True)

    units = project_units(build_dir, root)
    analysed = 0
    outputs = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = [pool.submit(analyse, path, entry, build_dir, root, salt, passes) for path, entry in units.items()]
        for run in runs:
            ran, output = run.result()
            analysed += ran
            if output:
                outputs.append(output)
    log.write_text("".join(outputs))

    findings = set().union(*(short_findings(output, root) for output in outputs))
    for finding in sorted(findings):
        print(finding)
    if outputs and not findings:
        print(f"clang-tidy failed without a finding: see {log}")
    print(f"clang-tidy: {len(units)} units, {analysed} analysed, {len(units) - analysed} passed before, "
          f"{len(findings)} findings")
    return 1 if outputs else 0


if __name__ == "__main__":
    sys.exit(main())
