#!/usr/bin/python3
"""Peak memory and time of the helper on single long files, read whole or in two passes.

Files (generated with the ffmpeg tool once, cached under build/bench-cache/):
  opus-10h   10 hours of a 440 Hz tone, mono Opus at 6 kbit/s (26 MB)
  opus-10m   its first 10 minutes (the same packets, cut without re-encoding)
  wav-60m    60 minutes of stereo 48 kHz 16-bit WAV (two tones under a slow tremolo)

Each file is classified by a fresh helper process in each mode:
  default  as the helper starts (files whose 16 kHz signal passes the held-signal limit,
           64 MiB by default, are read twice)
  held     COREML_HELPER_HELD_SIGNAL_MB set far above any file: every file held whole,
           as before two-pass reading existed
Rounds alternate the modes so that both meet the same machine load. Reports the wall
time from request to answer, the helper's peak RSS (VmHWM) and CPU time, checks that
both modes answer the same (apart from durationMs) and that the 10-hour file gets the
label of its first 10 minutes.

  /usr/bin/python3 bench/long_file_bench.py
  /usr/bin/python3 bench/long_file_bench.py --files opus-10h --modes default --rounds 1
"""

import argparse
import json
import os
import subprocess
import sys
import time

from helper_process import clean_environment, cpu_seconds, peak_rss_mb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODES = {"default": {}, "held": {"COREML_HELPER_HELD_SIGNAL_MB": "1048576"}}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def make_files(cache):
    """Paths of the benchmark files by name, generating those not cached yet."""
    os.makedirs(cache, exist_ok=True)
    paths = {name: os.path.join(cache, file) for name, file in
             (("opus-10h", "tone-10h.opus"), ("opus-10m", "tone-10h-first-10min.opus"),
              ("wav-60m", "stereo48k-60min.wav"))}
    makers = {
        # -compression_level 0 keeps the encoder fast: a few minutes for ten hours.
        "opus-10h": lambda out: ffmpeg("-f", "lavfi", "-i", "sine=f=440:d=36000", "-ac", "1", "-c:a", "libopus",
                                       "-b:a", "6k", "-compression_level", "0", out),
        "opus-10m": lambda out: ffmpeg("-i", paths["opus-10h"], "-t", "600", "-c", "copy", out),
        "wav-60m": lambda out: ffmpeg("-f", "lavfi", "-i",
                                      "aevalsrc=0.3*sin(2*PI*220*t)*(0.8+0.2*sin(2*PI*3*t))|"
                                      "0.3*sin(2*PI*330*t)*(0.8+0.2*sin(2*PI*2*t)):s=48000:d=3600",
                                      "-c:a", "pcm_s16le", out),
    }
    for name in ("opus-10h", "opus-10m", "wav-60m"):
        if not os.path.exists(paths[name]):
            partial = paths[name] + ".part" + os.path.splitext(paths[name])[1]
            makers[name](partial)
            os.replace(partial, paths[name])
    return paths


def classify(helper, model, path, extra_env):
    """One fresh helper, one request; returns (wall seconds, peak RSS MB, CPU seconds, answer)."""
    proc = subprocess.Popen([helper, model], env={**clean_environment(), **extra_env}, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    # The model loads before the first line is read; a configure-free warm-up is not
    # needed for a minutes-long file, but the start-up is left out of the time.
    start = time.monotonic()
    proc.stdin.write((json.dumps({"id": 1, "type": "classify", "filePath": path}) + "\n").encode())
    raw = proc.stdout.readline()
    seconds = time.monotonic() - start
    if not raw:
        raise RuntimeError("helper ended without an answer")
    peak = peak_rss_mb(proc.pid)
    cpu = sum(cpu_seconds(proc.pid))
    proc.stdin.close()
    if proc.wait(timeout=60) != 0:
        raise RuntimeError("helper exit status not 0")
    answer = json.loads(raw)
    answer.pop("durationMs", None)
    return seconds, peak, cpu, answer


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"))
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "instrument-family"))
    parser.add_argument("--files", default="opus-10h,wav-60m")
    parser.add_argument("--modes", default="default,held")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-cache"))
    args = parser.parse_args()

    paths = make_files(args.cache)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"{os.cpu_count()} CPUs, load average before: {load}", flush=True)
    failures = 0
    for name in args.files.split(","):
        answers = {}
        times = {mode: [] for mode in args.modes.split(",")}
        for round_index in range(args.rounds):
            for mode in args.modes.split(","):
                seconds, peak, cpu, answer = classify(args.helper, args.model, paths[name], MODES[mode])
                times[mode].append(seconds)
                print(f"{name:9s} {mode:8s} round {round_index + 1}: wall {seconds:7.2f} s, CPU {cpu:7.2f} s, "
                      f"peak RSS {peak:6.0f} MB, label {answer.get('label')} "
                      f"{answer.get('confidence', 0):.6f}", flush=True)
                reference = answers.setdefault("any", answer)
                if answer != reference:
                    print(f"  answers differ: {json.dumps(answer)[:300]} vs {json.dumps(reference)[:300]}")
                    failures += 1
        if len(times) == 2:
            first, second = (sorted(t)[len(t) // 2] for t in times.values())
            print(f"{name:9s} median wall time {'/'.join(times)}: {first / second:.3f}", flush=True)
        if name == "opus-10h":
            _, _, _, head = classify(args.helper, args.model, paths["opus-10m"], {})
            same = head.get("label") == answers["any"].get("label")
            print(f"first 10 minutes: label {head.get('label')} {head.get('confidence', 0):.6f} "
                  f"({'same' if same else 'DIFFERENT'} label)", flush=True)
            failures += 0 if same else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
