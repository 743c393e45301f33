#!/usr/bin/python3
"""Throughput of the helper process: files/s for a folder, beside pipeline_peer.py.

Starts the helper with the model directory, writes one "classify" request per
audio file (all at once, as a host with a queue of files would, or at most
--in-flight unanswered requests), reads every response and reports files/s from
the first request to the last response, the mean and largest "durationMs", and
how many requests failed. --repeat sends the folder several times.

Usage: /usr/bin/python3 bench/service_bench.py --helper build/coreml-helper \\
           --model models/instrument-family --folder examples [--repeat 3] [--in-flight 0]
"""
import argparse
import json
import os
import subprocess
import threading
import time

AUDIO_EXTENSIONS = {".wav", ".flac", ".mp3", ".ogg", ".opus", ".m4a", ".aiff", ".aif", ".caf"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", default="build/coreml-helper")
    parser.add_argument("--model", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--in-flight", type=int, default=0, help="0: no limit")
    parser.add_argument("--verbose", action="store_true", help="print each response's label")
    args = parser.parse_args()

    files = sorted(os.path.abspath(os.path.join(root, name)) for root, _, names in os.walk(args.folder)
                   for name in names if os.path.splitext(name)[1].lower() in AUDIO_EXTENSIONS)
    if not files:
        raise SystemExit(f"no audio files under {args.folder}")
    requests = [f for _ in range(args.repeat) for f in files]

    helper = subprocess.Popen([args.helper, args.model], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, bufsize=1)
    # Wait until the start-up load is done: a configure of the same model answers
    # only after loading, so time the load separately and keep it out of the run.
    load_start = time.perf_counter()
    helper.stdin.write(json.dumps({"id": 0, "type": "configure", "modelPath": args.model}) + "\n")
    helper.stdin.flush()
    answer = json.loads(helper.stdout.readline())
    if not answer.get("ok"):
        raise SystemExit(f"configure failed: {answer}")
    load_s = time.perf_counter() - load_start

    slots = threading.Semaphore(args.in_flight if args.in_flight > 0 else len(requests))

    def send():
        for i, path in enumerate(requests, start=1):
            slots.acquire()
            helper.stdin.write(json.dumps({"id": i, "type": "classify", "filePath": path}) + "\n")
            helper.stdin.flush()
        helper.stdin.close()

    start = time.perf_counter()
    sender = threading.Thread(target=send)
    sender.start()
    durations, failures = [], 0
    for _ in requests:
        response = json.loads(helper.stdout.readline())
        slots.release()
        if response.get("ok"):
            durations.append(response["durationMs"])
            if args.verbose:
                print(f"{requests[response['id'] - 1]}\t{response['label']}\t{response['confidence']:.4f}")
        else:
            failures += 1
            print(f"failed: {requests[response['id'] - 1]}: {response.get('code')} {response.get('message')}")
    elapsed = time.perf_counter() - start
    sender.join()
    helper.wait()

    count = len(requests)
    mean = sum(durations) / len(durations) if durations else 0.0
    print(f"service_bench: {count} files in {elapsed:.2f} s = {count / elapsed:.2f} files/s; "
          f"durationMs mean {mean:.1f} max {max(durations, default=0.0):.1f}; failures {failures}; "
          f"reload {load_s:.2f} s")


if __name__ == "__main__":
    main()
