#!/usr/bin/python3
"""Batch of short files: the helper and instrument-classify against the tuned Python pool, same model.

Generates once (seeded, cached under --cache) a set of short files of mixed
formats (WAV, FLAC, MP3, M4A), lengths (1-10 s), sample rates (8-48 kHz) and
channel counts; each holds a few notes of a tone with harmonics and gaps over a
noise floor, so that silence removal trims some files and never a whole file.

For each CPU count of --cpus (the first N CPUs this process may use; "all" is
every one) and each model, every side runs pinned to those CPUs, one after the
other, and the repeats alternate, so that a change of load hits all sides:

  helper  the binary started with a clean environment (PATH and HOME only),
          configured with the model, then sent every classify request at once;
          files/s from the first request to the last answer, CPU time (user/sys)
          of the helper over the same span.
  cold    the helper as above, timed from starting the process to the last answer:
          libraries, configure and the first requests included, as a host's first
          batch pays them (no warm-up files).
  cli     instrument-classify --json over the same files (one process, start-up
          and model loading included, so it pays what a person's run pays; its
          steady rate, from its first line to its last, is printed beside). Its
          ratios: whole run to the warmed helper, steady rate to the warmed helper,
          and whole run to the cold helper (both from process start).
  pool    the strongest form a Python user would write: bench/pipeline_peer.py's
          pipeline (torchaudio decoding and resampling in process, the helper's
          silence rule, Kaldi fbank from torchaudio, the same normalisation and
          TorchScript model, frozen and optimised for inference with
          torch.jit.optimize_for_inference(torch.jit.freeze(m))) in a
          multiprocessing pool of one spawned worker per CPU, one thread each
          (torch.set_num_threads(1), OMP_NUM_THREADS=1), jemalloc preloaded
          where installed (else glibc's mmap and trim thresholds raised), each
          file handed to whichever worker is free;
          files/s from handing out the files to the last result.

Start-up (loading the model, the peer's import of torch) is outside the timed
span of the helper and the pool, and both first classify the same --warmup files
(default 4) untimed, as a host or a Python user warms a pipeline up. With
--warmup 0 the helper is timed from its first request. Prints each run, the
medians, the ratios, the scaling of each side (files/s on N CPUs divided by N
times its files/s on one CPU, when 1 is among --cpus), how often the top labels
agree, and a JSON line at the end.

Usage: /usr/bin/python3 bench/batch_bench.py [--helper build/coreml-helper]
           [--cli build/instrument-classify] [--cache build/bench-batch]
           [--files 300] [--repeats 3] [--cpus 1,2,all] [--small]
"""
import argparse
import concurrent.futures
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

from helper_process import clean_environment, cpu_seconds, peak_rss_mb

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
SHIPPED_MODEL = os.path.join(ROOT, "models", "instrument-family")
SMALL_MODEL = os.path.join(BENCH_DIR, "models", "batch-model")  # the single network shipped before
RATES = (8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000)
# Encoder settings per container; lossy ones by quality or a bitrate every rate accepts.
ENCODERS = {
    "wav": ["-c:a", "pcm_s16le"],
    "flac": ["-c:a", "flac"],
    "mp3": ["-c:a", "libmp3lame", "-q:a", "4"],
    "m4a": ["-c:a", "aac", "-b:a", "48k"],
}
# Peer workers allocate through jemalloc where it is installed (on 15 CPUs 5 % more
# files/s than glibc's allocator, and no slower on 2), else keep freed memory instead
# of returning it to the system (and faulting it in again for the next file): their
# best measured settings.
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
PEER_ENV = {"OMP_NUM_THREADS": "1", "MALLOC_MMAP_THRESHOLD_": "33554432",
            "MALLOC_TRIM_THRESHOLD_": "1000000000"}
if os.path.exists(JEMALLOC):
    PEER_ENV["LD_PRELOAD"] = JEMALLOC
GENERATOR_VERSION = 2  # bump when the signal recipe changes, to regenerate the cache


# ---------------------------------------------------------------- test files

def signal(rng, rate, seconds, channels):
    """A few notes (fundamental, 3-6 harmonics, decay) with gaps, over a noise floor.

    The floor lies between 75 and 35 dB below the notes, so in some files the
    gaps and decayed tails fall under the helper's 50 dB silence rule and are
    cut, in others nothing is; the notes themselves always stay."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    mono = np.zeros(n)
    bounds = np.sort(rng.uniform(0, seconds, rng.integers(0, 4)))
    starts = np.concatenate([[0.0], bounds])
    ends = np.concatenate([bounds, [seconds]])
    for start, end in zip(starts, ends):
        # Up to 0.4 s of lead-in or gap before each note.
        start = start + rng.uniform(0.0, 0.4)
        if end - start < 0.05:
            continue
        f0 = float(np.exp(rng.uniform(np.log(55.0), np.log(1760.0))))
        decay = rng.uniform(0.3, 4.0)
        inside = (t >= start) & (t < end)
        local = t[inside] - start
        envelope = np.minimum(1.0, local / 0.01) * np.exp(-local / decay)
        note = np.zeros(local.size)
        for k in range(1, int(rng.integers(3, 7)) + 1):
            if k * f0 >= rate / 2 * 0.95:
                break
            note += rng.uniform(0.3, 1.0) / k * np.sin(2 * np.pi * k * f0 * local + rng.uniform(0, 2 * np.pi))
        mono[inside] += envelope * note
    peak = max(1e-6, np.abs(mono).max())
    mono += peak * 10.0 ** (rng.uniform(-75.0, -35.0) / 20.0) * rng.standard_normal(n)
    mono *= rng.uniform(0.4, 0.9) / np.abs(mono).max()
    if channels == 1:
        return mono[:, None].astype(np.float32)
    pan = rng.uniform(0.3, 0.7)
    louder = max(pan, 1.0 - pan)  # the louder channel keeps the peak, so nothing clips
    return np.stack([mono * (1.0 - pan) / louder, mono * pan / louder], axis=1).astype(np.float32)


def make_file(cache, seed, index):
    """Writes test file `index`; returns its path. Deterministic in (seed, index)."""
    rng = np.random.default_rng([seed, index])
    extension = tuple(ENCODERS)[index % len(ENCODERS)]
    rate = int(rng.choice(RATES))
    channels = int(rng.integers(1, 3))
    seconds = float(rng.uniform(1.0, 10.0))
    path = os.path.join(cache, f"f{index:03d}_{rate}_{channels}ch.{extension}")
    samples = signal(rng, rate, seconds, channels)
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "f32le", "-ar", str(rate),
               "-ac", str(channels), "-i", "-", *ENCODERS[extension], "-map_metadata", "-1",
               "-fflags", "+bitexact", "-y", path]
    subprocess.run(command, input=samples.tobytes(), check=True)
    return path


def test_files(cache, count, seed):
    """The cached set of test files, made first when missing or different."""
    os.makedirs(cache, exist_ok=True)
    manifest_path = os.path.join(cache, "manifest.json")
    wanted = {"version": GENERATOR_VERSION, "seed": seed, "count": count}
    try:
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        # File i depends only on (seed, i), so a larger cached set serves a smaller one.
        cached = manifest["params"]
        if (cached["version"], cached["seed"]) == (GENERATOR_VERSION, seed) and cached["count"] >= count \
                and all(os.path.exists(p) for p in manifest["files"][:count]):
            return manifest["files"][:count]
    except (OSError, ValueError, KeyError):
        pass
    print(f"generating {count} test files under {cache} ...", flush=True)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        files = list(pool.map(lambda i: make_file(cache, seed, i), range(count)))
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump({"params": wanted, "files": files}, f)
    return files


# ---------------------------------------------------------------- helper side

def pinned(cpus):
    """A preexec_fn that pins the child to `cpus`."""
    return lambda: os.sched_setaffinity(0, cpus)


def run_helper(helper, model, files, extra_env, warmup_files, cpus, from_start=False):
    """One helper process: configure, the warm-up files, then every file at once. Returns a run record,
    timed from the first classify request, or with `from_start` (no warm-up files) from starting the
    process: what a host's first batch costs, start-up and configure included."""
    clean_env = {**clean_environment(), **extra_env}
    spawned = time.perf_counter()
    proc = subprocess.Popen([helper], env=clean_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1, preexec_fn=pinned(cpus))
    try:
        proc.stdin.write(json.dumps({"id": 0, "type": "configure", "modelPath": model}) + "\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline() or "{}")
        if not answer.get("ok"):
            raise SystemExit(f"helper configure failed: {answer}")
        for i, path in enumerate(warmup_files, start=len(files) + 1):
            proc.stdin.write(json.dumps({"id": i, "type": "classify", "filePath": path}) + "\n")
        proc.stdin.flush()
        for _ in warmup_files:
            if not proc.stdout.readline():
                raise SystemExit(f"helper exited early (status {proc.poll()})")

        def send():
            for i, path in enumerate(files, start=1):
                proc.stdin.write(json.dumps({"id": i, "type": "classify", "filePath": path}) + "\n")
            proc.stdin.flush()

        user0, sys0 = (0.0, 0.0) if from_start else cpu_seconds(proc.pid)
        start = spawned if from_start else time.perf_counter()
        # A writer thread, so that a full pipe cannot block us while answers wait to be read.
        sender = threading.Thread(target=send)
        sender.start()
        labels = [None] * len(files)
        for _ in files:
            line = proc.stdout.readline()
            if not line:
                raise SystemExit(f"helper exited early (status {proc.poll()})")
            response = json.loads(line)
            labels[response["id"] - 1] = response["label"] if response.get("ok") else None
        elapsed = time.perf_counter() - start
        user1, sys1 = cpu_seconds(proc.pid)
        peak_mb = peak_rss_mb(proc.pid)
        sender.join()
    finally:
        proc.stdin.close()
        proc.wait()
    return {"seconds": elapsed, "user": user1 - user0, "sys": sys1 - sys0, "labels": labels,
            "failures": labels.count(None), "peak_rss_mb": peak_mb}


def run_cli(cli, model, files, extra_env, cpus):
    """instrument-classify --json over the files, as a person runs it. Returns a run record;
    "steady_seconds" spans its first line to its last, without start-up and model loading."""
    index = {path: i for i, path in enumerate(files)}
    start = time.perf_counter()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.Popen([cli, "--json", "--no-progress", "--model", model, *files],
                            env={**clean_environment(), **extra_env}, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, preexec_fn=pinned(cpus))
    labels = [None] * len(files)
    line_times = []
    for line in proc.stdout:
        line_times.append(time.perf_counter())
        record = json.loads(line)
        if record.get("file") in index and record.get("label"):
            labels[index[record["file"]]] = record["label"]
    proc.wait()
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    steady = (line_times[-1] - line_times[0]) * len(files) / max(len(line_times) - 1, 1) if line_times else elapsed
    return {"seconds": elapsed, "steady_seconds": steady, "user": after.ru_utime - before.ru_utime,
            "sys": after.ru_stime - before.ru_stime, "labels": labels, "failures": labels.count(None),
            "peak_rss_mb": after.ru_maxrss / 1024.0}


# ---------------------------------------------------------------- peer side

_POOL = {}


def pool_init(model_dir):
    """A pool worker: one torch thread, the model loaded once, frozen and optimised for inference."""
    sys.path.insert(0, BENCH_DIR)
    import torch
    import pipeline_peer as peer

    torch.set_num_threads(1)
    _POOL["peer"] = peer
    model = torch.jit.load(os.path.join(model_dir, "model.pt"), map_location="cpu").eval()
    _POOL["model"] = torch.jit.optimize_for_inference(torch.jit.freeze(model))
    _POOL["labels"] = peer.load_labels(model_dir)
    _POOL["multi_label"] = peer.is_multi_label(model_dir)


def pool_classify(path):
    """Classifies one file in a pool worker: (label or None, worker pid, peak RSS MB)."""
    try:
        label = _POOL["peer"].classify(path, _POOL["model"], _POOL["labels"], _POOL["multi_label"])[0]
    except Exception as error:  # a failed file counts, but must not stop the batch
        print(f"peer worker: {path}: {error}", file=sys.stderr)
        label = None
    return label, os.getpid(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def pool_ready(_):
    """Waits a moment so that every worker of the pool takes one start-up task."""
    time.sleep(0.5)
    return os.getpid()


def run_pool_peer(model, files, warmup_files, cpus):
    """One spawned single-threaded worker per CPU of `cpus`, pinned there, each file to the first free one."""
    import multiprocessing

    workers = len(cpus)
    saved = dict(os.environ)
    saved_cpus = os.sched_getaffinity(0)
    os.environ.update(PEER_ENV)  # spawned workers start with this environment and affinity
    os.sched_setaffinity(0, cpus)
    try:
        pool = multiprocessing.get_context("spawn").Pool(workers, initializer=pool_init, initargs=(model,))
    finally:
        os.sched_setaffinity(0, saved_cpus)
        os.environ.clear()
        os.environ.update(saved)
    try:
        pool.map(pool_ready, range(workers), chunksize=1)
        # Each warm-up file once per worker.
        for path in warmup_files:
            pool.map(pool_classify, [path] * workers, chunksize=1)
        pids = [worker.pid for worker in pool._pool]  # noqa: SLF001 (the pool's own processes)
        before = [cpu_seconds(pid) for pid in pids]
        start = time.perf_counter()
        results = list(pool.imap(pool_classify, files, chunksize=1))
        elapsed = time.perf_counter() - start
        after = [cpu_seconds(pid) for pid in pids]
    finally:
        pool.close()
        pool.join()
    user = sum(a[0] - b[0] for a, b in zip(after, before))
    system = sum(a[1] - b[1] for a, b in zip(after, before))
    labels = [r[0] for r in results]
    return {"seconds": elapsed, "user": user, "sys": system, "labels": labels, "failures": labels.count(None),
            "peak_rss_mb": max(r[2] for r in results)}


# ---------------------------------------------------------------- report

def summary(runs, count):
    rates = [count / r["seconds"] for r in runs]
    steady = [count / r["steady_seconds"] for r in runs if "steady_seconds" in r]
    cpu = [r["user"] + r["sys"] for r in runs]
    return {"files_per_s": round(statistics.median(rates), 3), "files_per_s_all": [round(x, 2) for x in rates],
            "cpu_s": round(statistics.median(cpu), 3),
            "cpu_ms_per_file": round(statistics.median(cpu) * 1000.0 / count, 2),
            "peak_rss_mb": round(max(r["peak_rss_mb"] for r in runs), 1),
            "failures": max(r["failures"] for r in runs),
            **({"steady_files_per_s": round(statistics.median(steady), 3)} if steady else {})}


def agreement(ours, peer):
    both = [(a, b) for a, b in zip(ours, peer) if a is not None and b is not None]
    return sum(a == b for a, b in both), len(ours)


def cpu_sets(text):
    """The CPU sets of --cpus: the first N usable CPUs for each N ("all": every one)."""
    usable = sorted(os.sched_getaffinity(0))
    sets = []
    for item in text.split(","):
        count = len(usable) if item.strip() == "all" else int(item)
        if not 1 <= count <= len(usable):
            raise SystemExit(f"--cpus: {item} is not between 1 and {len(usable)}")
        if count not in [len(s) for s in sets]:
            sets.append(set(usable[:count]))
    return sets


def cpu_name():
    """The processor's model name and which of AVX2, AVX-512 and native bfloat16 it has."""
    name, flags = "unknown CPU", set()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    name = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    kinds = [k for k in ("avx2", "avx512f", "avx512_bf16", "amx_bf16") if k in flags]
    return f"{name} ({', '.join(kinds) or 'no AVX2'})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"),
                        help="helper binary (default: build/coreml-helper)")
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "instrument-classify"),
                        help="instrument-classify binary (default: build/instrument-classify; '' leaves it out)")
    parser.add_argument("--model", default=SHIPPED_MODEL, help="model directory (default: the shipped model)")
    parser.add_argument("--small", action="store_true",
                        help=f"also time the small model {os.path.relpath(SMALL_MODEL, ROOT)} as a second row")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-batch"),
                        help="where the test files are made once (default: build/bench-batch)")
    parser.add_argument("--files", type=int, default=300, help="number of test files (default 300)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each side, alternating (default 3)")
    parser.add_argument("--cpus", default="1,2,all", help="CPU counts to pin every side to (default 1,2,all)")
    parser.add_argument("--seed", type=int, default=20240601, help="test file generator seed")
    parser.add_argument("--helper-env", action="append", default=[], metavar="NAME=VALUE",
                        help="add a variable to the helper's and the CLI's clean environment, to try a "
                             "setting (not for the reference figures; may be repeated)")
    parser.add_argument("--warmup", type=int, default=4,
                        help="files the helper and the pool classify untimed first (default 4; 0: none)")
    args = parser.parse_args()

    helper = os.path.abspath(args.helper)
    cli = os.path.abspath(args.cli) if args.cli else ""
    if not os.access(helper, os.X_OK):
        raise SystemExit(f"no helper binary at {helper}")
    if cli and not os.access(cli, os.X_OK):
        raise SystemExit(f"no instrument-classify binary at {cli} (--cli '' leaves it out)")
    models = [os.path.abspath(args.model)] + ([SMALL_MODEL] if args.small else [])
    files = [os.path.abspath(p) for p in test_files(os.path.abspath(args.cache), args.files, args.seed)]
    helper_env = dict(item.split("=", 1) for item in args.helper_env)
    warmup_files = files[:args.warmup]
    sets = cpu_sets(args.cpus)
    load_before = os.getloadavg()

    rows = []
    for model in models:
        for cpus in sets:
            runs = {"helper": [], "cold": [], "cli": [], "pool": []}
            for repeat in range(1, args.repeats + 1):
                runs["helper"].append(run_helper(helper, model, files, helper_env, warmup_files, cpus))
                if cli:
                    runs["cold"].append(run_helper(helper, model, files, helper_env, [], cpus, from_start=True))
                    runs["cli"].append(run_cli(cli, model, files, helper_env, cpus))
                runs["pool"].append(run_pool_peer(model, files, warmup_files, cpus))
                for name, side in runs.items():
                    if side and len(side) == repeat:
                        run = side[-1]
                        print(f"{os.path.basename(model)} {len(cpus):2} CPUs run {repeat} {name:6}: "
                              f"{len(files) / run['seconds']:7.2f} files/s, CPU user {run['user']:.2f} s "
                              f"sys {run['sys']:.2f} s, failures {run['failures']}", flush=True)
            row = {"model": os.path.relpath(model, ROOT), "cpus": len(cpus)}
            for name, side in runs.items():
                if side:
                    row[name] = summary(side, len(files))
            row["ratio"] = round(row["helper"]["files_per_s"] / row["pool"]["files_per_s"], 3)
            if "cli" in row:
                row["cli_to_helper"] = round(row["cli"]["files_per_s"] / row["helper"]["files_per_s"], 3)
                row["cli_steady_to_helper"] = round(
                    row["cli"]["steady_files_per_s"] / row["helper"]["files_per_s"], 3)
                row["cli_to_cold_helper"] = round(row["cli"]["files_per_s"] / row["cold"]["files_per_s"], 3)
            same, total = agreement(runs["helper"][0]["labels"], runs["pool"][0]["labels"])
            row["agreement_pct"] = round(100.0 * same / total, 2)
            rows.append(row)
    load_after = os.getloadavg()

    def one_cpu(row, side):
        base = [r for r in rows if r["model"] == row["model"] and r["cpus"] == 1]
        if not base or side not in row:
            return None
        return round(row[side]["files_per_s"] / (row["cpus"] * base[0][side]["files_per_s"]), 3)

    print(f"\n{len(files)} short files, {args.repeats} runs each, {len(warmup_files)} warm-up files, "
          f"{cpu_name()}, load average {load_before[0]:.2f} before, {load_after[0]:.2f} after")
    print(f"{'model':18} {'CPUs':>4} {'helper/s':>9} {'cold/s':>8} {'cli/s':>8} {'pool/s':>8} {'ratio':>6} "
          f"{'cli/hlp steady cold':>19} "
          f"{'scaling hlp':>11} {'pool':>5} {'hlp ms/f':>8} {'pool ms/f':>9} {'hlp MB':>7} {'agree':>6}")
    for row in rows:
        row["scaling"] = {side: one_cpu(row, side) for side in ("helper", "cli", "pool")}
        cli_rate = (f"{row['cold']['files_per_s']:8.2f} {row['cli']['files_per_s']:8.2f}" if "cli" in row
                    else f"{'-':>8} {'-':>8}")
        cli_ratio = (f"{row['cli_to_helper']:7.2f} {row['cli_steady_to_helper']:6.2f} {row['cli_to_cold_helper']:4.2f}"
                     if "cli" in row else f"{'-':>19}")
        scaling = row["scaling"]
        print(f"{os.path.basename(row['model']):18} {row['cpus']:4} {row['helper']['files_per_s']:9.2f} {cli_rate} "
              f"{row['pool']['files_per_s']:8.2f} {row['ratio']:6.2f} {cli_ratio} "
              f"{(scaling['helper'] or float('nan')):11.2f} {(scaling['pool'] or float('nan')):5.2f} "
              f"{row['helper']['cpu_ms_per_file']:8.1f} {row['pool']['cpu_ms_per_file']:9.1f} "
              f"{row['helper']['peak_rss_mb']:7.0f} {row['agreement_pct']:5.1f}%")
    print(json.dumps({"bench": "batch", "files": len(files), "repeats": args.repeats, "cpu": cpu_name(),
                      "helper_env": helper_env, "warmup": len(warmup_files), "rows": rows,
                      "loadavg": [round(load_before[0], 2), round(load_after[0], 2)]}))


if __name__ == "__main__":
    main()
