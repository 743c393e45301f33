#!/usr/bin/python3
"""The batch job on Dask (local:2) against the command line, same files, same machine.

Each repeat runs both sides on the files of bench/batch_bench.py (cached under
--cache, mixed formats, 1-10 s), each into a fresh results file, in alternating
order, so that a change of load on the machine hits both:

  cli   build/instrument-classify --model M --resume OUT FILES (one process, one
        worker thread per CPU); files/s over its whole run, model load included.
  dask  apps/instrument-classify-dask/classify_on_dask.py --scheduler local:2
        --model M --out OUT FILES; files/s over its whole run (Python start, the
        local cluster and its two helpers included), and files/s from the moment
        the cluster and its helpers are up, as the driver reports it.

Prints each run, the medians, Dask's overhead against the command line, whether both
sides give the same label for every file, the load average before and after, and the
processes that used the most CPU beside the benchmark during the run.

Usage: /usr/bin/python3 bench/dask_bench.py [--files 300] [--repeats 3] [--model DIR]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from batch_bench import test_files

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
DRIVER = os.path.join(ROOT, "apps", "instrument-classify-dask", "classify_on_dask.py")


def cpu_ticks_by_process():
    """Per process id: (command name, user + system clock ticks so far)."""
    ticks = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            ticks[int(entry)] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]))
        except (OSError, ValueError, IndexError):
            continue
    return ticks


def busiest_beside(before, after, ours, top=6):
    """The commands that used the most CPU between two snapshots, ours left out."""
    by_command = {}
    for pid, (command, ticks) in after.items():
        if command in ours:
            continue
        used = ticks - before.get(pid, (command, 0))[1]
        by_command[command] = by_command.get(command, 0) + used
    hz = os.sysconf("SC_CLK_TCK")
    ranked = sorted(by_command.items(), key=lambda item: -item[1])[:top]
    return [(command, used / hz) for command, used in ranked if used > 0]


def labels_of(out):
    with open(out, encoding="utf-8") as f:
        return {r["file"]: r.get("label") for r in map(json.loads, f)}


def run_cli(cli, model, files, out):
    start = time.monotonic()
    subprocess.run([cli, "--model", model, "--resume", out, *files], check=True, stdout=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    return {"side": "cli", "seconds": seconds, "files_per_s": len(files) / seconds}


def run_dask(cli, helper, model, files, out):
    start = time.monotonic()
    done = subprocess.run([sys.executable, DRIVER, "--scheduler", "local:2", "--model", model, "--out", out,
                           "--cli", cli, "--helper", helper, *files], check=True, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    found = re.search(r"files in ([0-9.]+) s .* up \(([0-9.]+) s\)", done.stderr)
    if not found:
        raise SystemExit(f"no summary from the driver: {done.stderr}")
    return {"side": "dask", "seconds": seconds, "files_per_s": len(files) / seconds,
            "startup_s": float(found.group(2)), "steady_files_per_s": len(files) / float(found.group(1))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "instrument-classify"))
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"))
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "instrument-family"))
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-batch"),
                        help="where the test files are made once (default: build/bench-batch)")
    parser.add_argument("--files", type=int, default=300, help="number of test files (default 300)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each side, alternating (default 3)")
    parser.add_argument("--seed", type=int, default=20240601, help="test file generator seed")
    args = parser.parse_args()

    files = [os.path.abspath(p) for p in test_files(os.path.abspath(args.cache), args.files, args.seed)]
    model = os.path.abspath(args.model)
    load_before = os.getloadavg()
    ticks_before = cpu_ticks_by_process()
    runs = {"cli": [], "dask": []}
    with tempfile.TemporaryDirectory(prefix="dask-bench-") as work:
        for repeat in range(args.repeats):
            order = ("cli", "dask") if repeat % 2 == 0 else ("dask", "cli")
            for side in order:
                out = os.path.join(work, f"{side}-{repeat}.jsonl")
                run = run_cli(args.cli, model, files, out) if side == "cli" else \
                    run_dask(args.cli, args.helper, model, files, out)
                runs[side].append(run)
                print(json.dumps(run), flush=True)
        same = labels_of(os.path.join(work, "cli-0.jsonl")) == labels_of(os.path.join(work, "dask-0.jsonl"))
    ours = {"instrument-clas", "coreml-helper", "python3", "dask-worker", "dask-scheduler"}
    beside = busiest_beside(ticks_before, cpu_ticks_by_process(), ours)

    cli = statistics.median(r["files_per_s"] for r in runs["cli"])
    dask = statistics.median(r["files_per_s"] for r in runs["dask"])
    steady = statistics.median(r["steady_files_per_s"] for r in runs["dask"])
    startup = statistics.median(r["startup_s"] for r in runs["dask"])
    print(f"{len(files)} files, {args.repeats} alternating runs per side, medians:")
    print(f"  command line          {cli:7.1f} files/s")
    print(f"  dask local:2          {dask:7.1f} files/s end to end ({1 - dask / cli:+.1%} overhead), "
          f"{steady:.1f} files/s once up ({1 - steady / cli:+.1%}); start-up {startup:.2f} s")
    print(f"  same label for every file: {same}")
    print(f"  load average before {load_before[0]:.2f}, after {os.getloadavg()[0]:.2f} "
          f"({os.cpu_count()} CPUs)")
    print("  CPU seconds used beside the benchmark: " +
          ", ".join(f"{command} {seconds:.0f}" for command, seconds in beside))
    print(json.dumps({"files": len(files), "cli_files_per_s": cli, "dask_files_per_s": dask,
                      "dask_steady_files_per_s": steady, "dask_startup_s": startup, "same_labels": same,
                      "load_before": load_before[0], "beside": beside}))


if __name__ == "__main__":
    main()
