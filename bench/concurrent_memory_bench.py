#!/usr/bin/python3
"""Peak memory and wall time of the helper when a host queues many long files at once.

Sends N classify requests for one long stereo 44.1 kHz MP3 (default: 64 requests, 30
minutes) to the helper in two ways, each against a fresh helper process:
  all    every request written at once, as a host queueing a folder would;
  pairs  the same batch with two requests in flight at a time (the next is written
         when an answer arrives).
Reports the helper's peak RSS (VmHWM, read once every answer has arrived), the wall
time from the first request to the last answer, the helper's CPU time (start-up
included) and the ratio of the two wall times,
and checks that every answer is the same (apart from durationMs; probabilities within
1e-5).

The MP3 is generated with the ffmpeg tool once and cached under build/bench-cache/.
Environment variables (e.g. COREML_HELPER_AUDIO_BUDGET_MB) pass through to the helper.

  /usr/bin/python3 bench/concurrent_memory_bench.py
  /usr/bin/python3 bench/concurrent_memory_bench.py --requests 8 --minutes 5 --modes all
"""

import argparse
import json
import os
import subprocess
import sys
import time

from helper_process import cpu_seconds, peak_rss_mb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def same_answer(a, b, tolerance=1e-5):
    """Equal answers, probabilities within `tolerance`."""
    if a.keys() != b.keys() or a.get("label") != b.get("label") or a.get("ok") != b.get("ok"):
        return False
    probs_a = {p["label"]: p["prob"] for p in a.get("topProbs", [])}
    probs_b = {p["label"]: p["prob"] for p in b.get("topProbs", [])}
    rest_a = {k: v for k, v in a.items() if k not in ("confidence", "topProbs")}
    rest_b = {k: v for k, v in b.items() if k not in ("confidence", "topProbs")}
    return (rest_a == rest_b and probs_a.keys() == probs_b.keys()
            and abs(a.get("confidence", 0.0) - b.get("confidence", 0.0)) <= tolerance
            and all(abs(probs_a[k] - probs_b[k]) <= tolerance for k in probs_a))


def make_mp3(minutes, cache):
    """A stereo 44.1 kHz 128 kbit/s MP3 of `minutes` minutes: two tones under a slow
    tremolo with a little noise, loud throughout so silence removal keeps it whole."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"stereo44k-{minutes}min.mp3")
    if os.path.exists(path):
        return path
    seconds = minutes * 60
    expr = ("0.3*sin(2*PI*220*t)*(0.8+0.2*sin(2*PI*3*t))+0.02*(random(0)-0.5)|"
            "0.3*sin(2*PI*330*t)*(0.8+0.2*sin(2*PI*2*t))+0.02*(random(1)-0.5)")
    partial = path + ".part.mp3"
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"aevalsrc={expr}:s=44100:d={seconds}",
                    "-c:a", "libmp3lame", "-b:a", "128k", partial], check=True)
    os.replace(partial, path)
    return path


def run(helper, model, path, requests, in_flight):
    """One helper process; returns (wall seconds, peak RSS MB, CPU seconds, answers by id)."""
    proc = subprocess.Popen([helper, model], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)
    line = lambda i: (json.dumps({"id": i, "type": "classify", "filePath": path}) + "\n").encode()
    answers = {}
    start = time.monotonic()
    sent = 0
    while sent < min(in_flight, requests):
        sent += 1
        proc.stdin.write(line(sent))
    while len(answers) < requests:
        raw = proc.stdout.readline()
        if not raw:
            raise RuntimeError(f"helper ended after {len(answers)} answers")
        answer = json.loads(raw)
        answers[answer["id"]] = answer
        if sent < requests:
            sent += 1
            proc.stdin.write(line(sent))
    seconds = time.monotonic() - start
    peak = peak_rss_mb(proc.pid)
    cpu = sum(cpu_seconds(proc.pid))
    proc.stdin.close()
    status = proc.wait(timeout=60)
    if status != 0:
        raise RuntimeError(f"helper exit status {status}")
    return seconds, peak, cpu, answers


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"))
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "instrument-family"))
    parser.add_argument("--requests", type=int, default=64)
    parser.add_argument("--minutes", type=int, default=30)
    parser.add_argument("--modes", default="all,pairs")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-cache"))
    args = parser.parse_args()

    path = make_mp3(args.minutes, args.cache)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    budget = os.environ.get("COREML_HELPER_AUDIO_BUDGET_MB", "default")
    print(f"{args.requests} x {args.minutes}-min stereo 44.1 kHz MP3, audio budget {budget} MB, "
          f"{os.cpu_count()} CPUs, load average before: {load}", flush=True)
    results = {}
    reference = None
    for mode in args.modes.split(","):
        in_flight = {"all": args.requests, "pairs": 2}[mode]
        seconds, peak, cpu, answers = run(args.helper, args.model, path, args.requests, in_flight)
        results[mode] = (seconds, peak)
        for answer in answers.values():
            body = {k: v for k, v in answer.items() if k not in ("id", "durationMs")}
            if reference is None:
                reference = body
            elif not same_answer(body, reference):
                print(f"answers differ: {body} vs {reference}", flush=True)
                return 1
        print(f"{mode:6s} {in_flight:3d} in flight: wall {seconds:7.1f} s, CPU {cpu:7.1f} s, "
              f"peak RSS {peak:7.0f} MB, "
              f"{len(answers)} answers, all ok: {all(a['ok'] for a in answers.values())}", flush=True)
    if "all" in results and "pairs" in results:
        print(f"wall time all / pairs: {results['all'][0] / results['pairs'][0]:.3f}")
    print(f"answer: {json.dumps(reference)[:200]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
