#!/usr/bin/python3
"""classify_on_dask.py end to end on this machine (loopback only, cluster started and
stopped by the run): 200 generated files with local:2 (two of them named with a byte
that is not UTF-8 and with a line feed), OUT left by an earlier run that was killed
while writing a line, and one worker process killed with SIGKILL mid-run. OUT must end
with every file exactly once, with the labels and probabilities that instrument-classify
gives for the same files; a run started again finds nothing left to classify.

  /usr/bin/python3 tests/dask/classify_on_dask_test.py --cli build/instrument-classify \
      --helper build/coreml-helper --model models/instrument-family
"""
import argparse
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

FILES = 200
DONE_BEFORE = 50  # lines of an earlier run in OUT, the next one cut in the middle
RUN_SECONDS = 300  # bound on each process run


def write_files(folder):
    """FILES mono WAVs of 1 to 2 s: tones, overtones and noise, each file different."""
    rng = np.random.default_rng(29)
    files = []
    for i in range(FILES):
        rate = (16000, 22050, 44100)[i % 3]
        t = np.arange(int(rate * (1 + (i % 11) / 10))) / rate
        base = 55.0 * 2 ** (i % 37 / 12)
        signal_ = 0.4 * np.sin(2 * math.pi * base * t) + 0.2 * np.sin(2 * math.pi * 3 * base * t)
        if i % 4 == 0:
            signal_ += 0.1 * rng.standard_normal(t.size)
        name = {0: "track\udcff-latin1.wav", 1: "track\nwith-lf.wav"}.get(i, f"track{i:03d}.wav")
        path = os.path.join(folder, f"disc{i % 5}", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with wave.open(open(os.fsencode(path), "wb"), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(rate)
            out.writeframes((np.clip(signal_, -1, 1) * 32767).astype("<i2").tobytes())
        files.append(path)
    return files


def results_by_file(path):
    """OUT's lines by file (a name that is not UTF-8 by its base64); a file found twice
    fails the test."""
    results = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            result = json.loads(line)
            file = result["file"] if isinstance(result["file"], str) else "bytes:" + result["file"]["bytes"]
            assert file not in results, f"{file} twice in {path}"
            assert result["model"]["hash"], result
            results[file] = result
    return results


def same_results(actual, expected):
    assert set(actual) == set(expected), (sorted(set(expected) - set(actual))[:5],
                                          sorted(set(actual) - set(expected))[:5])
    for file, want in expected.items():
        got = actual[file]
        assert got["ok"] and want["ok"], (got, want)
        assert got["label"] == want["label"], (file, got["label"], want["label"])
        assert [p["label"] for p in got["topProbs"]] == [p["label"] for p in want["topProbs"]], file
        for p, q in zip(got["topProbs"], want["topProbs"]):
            # Both run the same forwards; the bound allows only for the text round trip.
            assert abs(p["prob"] - q["prob"]) <= 1e-6, (file, p, q)


def line_count(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def parent_of(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def helpers_under(ancestor):
    """Process ids of the coreml-helper processes descending from `ancestor`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", encoding="ascii") as f:
                if f.read().strip() != "coreml-helper":
                    continue
            pid = int(entry)
            while pid > 1 and pid != ancestor:
                pid = parent_of(pid)
            if pid == ancestor:
                found.append(int(entry))
        except (OSError, ValueError):
            continue  # ended while we looked
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True, help="the instrument-classify executable")
    parser.add_argument("--helper", required=True, help="the coreml-helper executable")
    parser.add_argument("--model", required=True)
    parser.add_argument("--script", default=os.path.join(os.path.dirname(__file__), "..", "..", "apps",
                                                          "instrument-classify-dask", "classify_on_dask.py"))
    args = parser.parse_args()
    cli, helper = args.cli, args.helper

    with tempfile.TemporaryDirectory(prefix="classify-on-dask-") as work:
        folder = os.path.join(work, "catalogue")
        write_files(folder)
        expected_out = os.path.join(work, "cli.jsonl")
        subprocess.run([cli, "--model", args.model, "--resume", expected_out, folder], check=True,
                       stdout=subprocess.DEVNULL, timeout=RUN_SECONDS)
        expected = results_by_file(expected_out)
        assert len(expected) == FILES, len(expected)

        # An earlier run killed while it wrote line DONE_BEFORE + 1.
        out = os.path.join(work, "out.jsonl")
        with open(expected_out, encoding="utf-8") as f:
            lines = f.readlines()
        with open(out, "w", encoding="utf-8") as f:
            f.writelines(lines[:DONE_BEFORE])
            f.write(lines[DONE_BEFORE][: len(lines[DONE_BEFORE]) // 2])

        driver = subprocess.Popen([sys.executable, args.script, "--scheduler", "local:2", "--model", args.model,
                                   "--out", out, "--batch", "4", "--helper", helper, "--cli", cli, folder],
                                  start_new_session=True)
        killed_worker = killed_helper = None
        try:
            deadline = time.monotonic() + RUN_SECONDS
            # Once the Dask run has written some lines, kill the worker process of one helper.
            while killed_worker is None and driver.poll() is None and time.monotonic() < deadline:
                helpers = helpers_under(driver.pid)
                if helpers and line_count(out) >= DONE_BEFORE + 12:
                    killed_helper = helpers[0]
                    killed_worker = parent_of(killed_helper)
                    lines_at_kill = line_count(out)
                    os.kill(killed_worker, signal.SIGKILL)
                    break
                time.sleep(0.02)
            assert killed_worker is not None, "the run ended before a worker could be killed"
            assert lines_at_kill < FILES, f"the run had finished ({lines_at_kill} lines) when the worker was killed"
            status = driver.wait(timeout=max(1.0, deadline - time.monotonic()))
            assert status == 0, f"classify_on_dask.py exited with {status}"
        finally:
            if driver.poll() is None:
                os.killpg(driver.pid, signal.SIGKILL)
                driver.wait()

        same_results(results_by_file(out), expected)
        assert any(file.startswith("bytes:") for file in expected), sorted(expected)[:3]
        # Started again, the run finds every file answered, the odd names too.
        lines_before = line_count(out)
        again = subprocess.run([sys.executable, args.script, "--scheduler", "local:1", "--model", args.model,
                                "--out", out, "--helper", helper, "--cli", cli, folder],
                               stderr=subprocess.PIPE, timeout=RUN_SECONDS)
        assert again.returncode == 0 and b"nothing to classify" in again.stderr, again
        assert line_count(out) == lines_before
        # The killed worker's helper does not outlive it.
        deadline = time.monotonic() + 30
        while alive(killed_helper) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(killed_helper), f"helper {killed_helper} outlived its worker"
        print(f"ok: {FILES} files once each; worker {killed_worker} killed at {lines_at_kill} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
