#!/usr/bin/python3
"""Batch of short files: the helper against the tuned Python pipeline, same model.

Generates once (seeded, cached under --cache) a set of short files of mixed
formats (WAV, FLAC, MP3, M4A), lengths (1-10 s), sample rates (8-48 kHz) and
channel counts; each holds a few notes of a tone with harmonics and gaps over a
noise floor, so that silence removal trims some files and never a whole file.

Each repeat runs both sides one after the other (helper, then peer), and the
repeats alternate, so that a change of load on the machine hits both:

  helper  the binary started with a clean environment (PATH and HOME only),
          configured with the fixed model bench/models/batch-model, then sent
          every classify request at once; files/s from the first request to the
          last answer, CPU time (user/sys) of the helper over the same span.
  pool    the tuned Python pipeline, the strongest form a Python user would
          write: bench/pipeline_peer.py's pipeline (torchaudio decoding and
          resampling in process, the helper's silence rule, Kaldi fbank from
          torchaudio, the same normalisation and TorchScript model) in a
          multiprocessing pool of two spawned workers of one thread each
          (torch.set_num_threads(1), OMP_NUM_THREADS=1), glibc's mmap and trim
          thresholds raised, each file handed to whichever worker is free;
          files/s from handing out the files to the last result, CPU time of
          both workers over the same span.
  dealt   the same two workers as separate processes, files dealt out in turn
          beforehand (the earlier peer, kept as a second row).

Start-up (loading the model, the peer's import of torch) is outside the timed
span on every side, and every side first classifies the same --warmup files
(default 4) untimed, as a host or a Python user warms a pipeline up. With
--warmup 0 the helper is timed from its first request. Prints each run, the
medians, the ratios ours/peer, how often both sides' top labels agree, and a
JSON line at the end.

Usage: /usr/bin/python3 bench/batch_bench.py [--helper build/coreml-helper]
           [--cache build/bench-batch] [--files 300] [--repeats 3]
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
DEFAULT_MODEL = os.path.join(BENCH_DIR, "models", "batch-model")
RATES = (8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000)
# Encoder settings per container; lossy ones by quality or a bitrate every rate accepts.
ENCODERS = {
    "wav": ["-c:a", "pcm_s16le"],
    "flac": ["-c:a", "flac"],
    "mp3": ["-c:a", "libmp3lame", "-q:a", "4"],
    "m4a": ["-c:a", "aac", "-b:a", "48k"],
}
# Peer workers keep freed memory instead of returning it to the system (and
# faulting it in again for the next file): their best measured setting.
PEER_ENV = {"OMP_NUM_THREADS": "1", "MALLOC_MMAP_THRESHOLD_": "33554432",
            "MALLOC_TRIM_THRESHOLD_": "1000000000"}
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

def run_helper(helper, model, files, extra_env, warmup_files):
    """One helper process: configure, the warm-up files, then every file at once. Returns a run record."""
    clean_env = {**clean_environment(),
                 **extra_env}
    proc = subprocess.Popen([helper], env=clean_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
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

        user0, sys0 = cpu_seconds(proc.pid)
        start = time.perf_counter()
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


# ---------------------------------------------------------------- peer side

def worker_main(model_dir, warmup_files):
    """A peer worker: load, warm up, say ready, classify the files it is given."""
    sys.path.insert(0, BENCH_DIR)
    import torch
    import pipeline_peer as peer

    torch.set_num_threads(1)
    model = torch.jit.load(os.path.join(model_dir, "model.pt"), map_location="cpu").eval()
    labels = peer.load_labels(model_dir)
    with torch.inference_mode():
        model(torch.zeros(1, peer.TENSOR_FRAMES, 128))
    for path in warmup_files:
        peer.classify(path, model, labels)
    print("ready", flush=True)

    files = json.loads(sys.stdin.readline())
    before = resource.getrusage(resource.RUSAGE_SELF)
    results = []
    for path in files:
        try:
            results.append(peer.classify(path, model, labels)[0])
        except Exception as error:  # a failed file counts, but must not stop the batch
            print(f"peer worker: {path}: {error}", file=sys.stderr)
            results.append(None)
    after = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"labels": results, "user": after.ru_utime - before.ru_utime,
                      "sys": after.ru_stime - before.ru_stime, "peak_rss_mb": after.ru_maxrss / 1024.0}),
          flush=True)


def run_peer(model, files, workers, warmup_files):
    """`workers` single-threaded processes, files dealt out in turn. Returns a run record."""
    env = dict(os.environ, **PEER_ENV)
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", model,
                               "--warmup-list", json.dumps(warmup_files)], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
             for _ in range(workers)]
    try:
        for proc in procs:
            if proc.stdout.readline().strip() != "ready":
                raise SystemExit("peer worker failed to start")
        shares = [files[w::workers] for w in range(workers)]
        start = time.perf_counter()
        for proc, share in zip(procs, shares):
            proc.stdin.write(json.dumps(share) + "\n")
            proc.stdin.flush()
        reports = [json.loads(proc.stdout.readline()) for proc in procs]
        elapsed = time.perf_counter() - start
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait()
    labels = [None] * len(files)
    for w, report in enumerate(reports):
        labels[w::workers] = report["labels"]
    return {"seconds": elapsed, "user": sum(r["user"] for r in reports),
            "sys": sum(r["sys"] for r in reports), "labels": labels, "failures": labels.count(None),
            "peak_rss_mb": max(r["peak_rss_mb"] for r in reports)}


_POOL = {}


def pool_init(model_dir):
    """A pool worker: one torch thread, the model loaded once."""
    sys.path.insert(0, BENCH_DIR)
    import torch
    import pipeline_peer as peer

    torch.set_num_threads(1)
    _POOL["peer"] = peer
    _POOL["model"] = torch.jit.load(os.path.join(model_dir, "model.pt"), map_location="cpu").eval()
    _POOL["labels"] = peer.load_labels(model_dir)


def pool_classify(path):
    """Classifies one file in a pool worker: (label or None, worker pid, peak RSS MB)."""
    try:
        label = _POOL["peer"].classify(path, _POOL["model"], _POOL["labels"])[0]
    except Exception as error:  # a failed file counts, but must not stop the batch
        print(f"peer worker: {path}: {error}", file=sys.stderr)
        label = None
    return label, os.getpid(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def pool_ready(_):
    """Waits a moment so that every worker of the pool takes one start-up task."""
    time.sleep(0.5)
    return os.getpid()


def run_pool_peer(model, files, workers, warmup_files):
    """A pool of `workers` spawned single-threaded workers, each file to the first free one."""
    import multiprocessing

    saved = dict(os.environ)
    os.environ.update(PEER_ENV)  # spawned workers start with this environment
    try:
        pool = multiprocessing.get_context("spawn").Pool(workers, initializer=pool_init, initargs=(model,))
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        pool.map(pool_ready, range(workers), chunksize=1)
        # Each warm-up file once per worker (as the dealt workers warm up).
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
    cpu = [r["user"] + r["sys"] for r in runs]
    return {"files_per_s": round(statistics.median(rates), 3), "files_per_s_all": [round(x, 2) for x in rates],
            "cpu_s": round(statistics.median(cpu), 3), "cpu_s_all": [round(x, 2) for x in cpu],
            "user_s": round(statistics.median(r["user"] for r in runs), 3),
            "sys_s": round(statistics.median(r["sys"] for r in runs), 3),
            "cpu_ms_per_file": round(statistics.median(cpu) * 1000.0 / count, 2),
            "peak_rss_mb": round(max(r["peak_rss_mb"] for r in runs), 1),
            "failures": max(r["failures"] for r in runs)}


def agreement(ours, peer):
    both = [(a, b) for a, b in zip(ours, peer) if a is not None and b is not None]
    same = sum(a == b for a, b in both)
    return same, len(ours)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"),
                        help="helper binary (default: build/coreml-helper)")
    parser.add_argument("--model", default=DEFAULT_MODEL, help="model directory (default: the fixed bench copy)")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-batch"),
                        help="where the test files are made once (default: build/bench-batch)")
    parser.add_argument("--files", type=int, default=300, help="number of test files (default 300)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each side, alternating (default 3)")
    parser.add_argument("--workers", type=int, default=2, help="peer worker processes (default 2)")
    parser.add_argument("--seed", type=int, default=20240601, help="test file generator seed")
    parser.add_argument("--helper-env", action="append", default=[], metavar="NAME=VALUE",
                        help="add a variable to the helper's clean environment, to try a setting "
                             "(not for the reference figures; may be repeated)")
    parser.add_argument("--warmup", type=int, default=4,
                        help="files every side classifies untimed first (default 4; 0: none)")
    parser.add_argument("--worker", metavar="MODEL", help=argparse.SUPPRESS)
    parser.add_argument("--warmup-list", default="[]", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker_main(args.worker, json.loads(args.warmup_list))
        return

    helper = os.path.abspath(args.helper)
    model = os.path.abspath(args.model)
    if not os.access(helper, os.X_OK):
        raise SystemExit(f"no helper binary at {helper}")
    files = [os.path.abspath(p) for p in test_files(os.path.abspath(args.cache), args.files, args.seed)]
    helper_env = dict(item.split("=", 1) for item in args.helper_env)
    warmup_files = files[:args.warmup]
    load_before = os.getloadavg()

    ours_runs, peer_runs, dealt_runs = [], [], []
    for repeat in range(1, args.repeats + 1):
        ours_runs.append(run_helper(helper, model, files, helper_env, warmup_files))
        peer_runs.append(run_pool_peer(model, files, args.workers, warmup_files))
        dealt_runs.append(run_peer(model, files, args.workers, warmup_files))
        for name, run in (("helper", ours_runs[-1]), ("pool", peer_runs[-1]), ("dealt", dealt_runs[-1])):
            print(f"run {repeat} {name:6}: {len(files) / run['seconds']:7.2f} files/s, "
                  f"CPU user {run['user']:.2f} s sys {run['sys']:.2f} s, failures {run['failures']}",
                  flush=True)
    load_after = os.getloadavg()

    ours, peer = summary(ours_runs, len(files)), summary(peer_runs, len(files))
    dealt = summary(dealt_runs, len(files))
    same, total = agreement(ours_runs[0]["labels"], peer_runs[0]["labels"])
    speed_ratio = ours["files_per_s"] / peer["files_per_s"]
    cpu_ratio = ours["cpu_s"] / peer["cpu_s"] if peer["cpu_s"] else float("nan")

    print(f"\n{len(files)} short files, model {os.path.relpath(model, ROOT)}, {args.repeats} runs each, "
          f"{len(warmup_files)} warm-up files, "
          f"load average {load_before[0]:.2f} before, {load_after[0]:.2f} after")
    print(f"{'side':38} {'files/s':>8} {'all runs':>24} {'CPU s':>7} {'user':>6} {'sys':>6} "
          f"{'ms/file':>8} {'peak MB':>8}")
    helper_name = "helper (clean env" + "".join(f", {k}={v}" for k, v in helper_env.items()) + ")"
    for name, s in ((helper_name, ours),
                    (f"pool ({args.workers} workers x 1 thread, no trim)", peer),
                    (f"dealt ({args.workers} processes x 1 thread)", dealt)):
        print(f"{name:38} {s['files_per_s']:8.2f} {str(s['files_per_s_all']):>24} {s['cpu_s']:7.2f} "
              f"{s['user_s']:6.2f} {s['sys_s']:6.2f} {s['cpu_ms_per_file']:8.1f} {s['peak_rss_mb']:8.0f}")
    print(f"ratio ours/pool: files/s {speed_ratio:.2f}x, CPU time {cpu_ratio:.2f}x; "
          f"ours/dealt: files/s {ours['files_per_s'] / dealt['files_per_s']:.2f}x")
    print(f"top labels agree: {100.0 * same / total:.1f} % ({same}/{total})")
    print(json.dumps({"bench": "batch", "files": len(files), "repeats": args.repeats,
                      "model": os.path.relpath(model, ROOT), "helper_env": helper_env,
                      "warmup": len(warmup_files), "helper": ours, "peer": peer, "peer_dealt": dealt,
                      "ratio_files_per_s": round(speed_ratio, 3), "ratio_cpu": round(cpu_ratio, 3),
                      "agreement_pct": round(100.0 * same / total, 2),
                      "loadavg": [round(load_before[0], 2), round(load_after[0], 2)]}))


if __name__ == "__main__":
    main()
