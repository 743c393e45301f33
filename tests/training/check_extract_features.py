#!/usr/bin/python3
"""Checks extract-features on generated files against the layout train.py reads: a
short file's chunk stores its sound only (the helper hears it followed by zeros, which
the loader restores), and a 12-second file's second chunk likewise. A second run into
the same folder replaces the files whole: a training that maps the first run's files
keeps reading them as they were.

    check_extract_features.py path/to/extract-features
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "training"))
from train import FILL, SILENCE  # noqa: E402  (the padding values the loader restores)


def write_tone(path, seconds, rate=16000):
    t = np.arange(int(seconds * rate)) / rate
    pcm = (0.3 * np.sin(2 * np.pi * 440.0 * t) * 32767).astype("<i2")
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(pcm.tobytes())


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        for name, seconds in (("short.wav", 3.0), ("long.wav", 12.0)):
            write_tone(os.path.join(folder, name), seconds)
        with open(os.path.join(folder, "manifest.csv"), "w") as f:
            f.write("path,split\nshort.wav,all\nlong.wav,all\n")
        out = os.path.join(folder, "features")
        subprocess.run([tool, "--manifest", os.path.join(folder, "manifest.csv"), "--out", out],
                       check=True, stdout=subprocess.DEVNULL)
        frames = np.load(os.path.join(out, "all_frames.npy"))
        index = np.load(os.path.join(out, "all_index.npy"))
        mapped = np.load(os.path.join(out, "all_frames.npy"), mmap_mode="r")
        with open(os.path.join(folder, "manifest.csv"), "w") as f:
            f.write("path,split\nshort.wav,all\n")
        subprocess.run([tool, "--manifest", os.path.join(folder, "manifest.csv"), "--out", out],
                       check=True, stdout=subprocess.DEVNULL)
        rerun_rows = len(np.load(os.path.join(out, "all_index.npy")))
        mapped_intact = np.array_equal(mapped, frames)  # a file cut short under the map faults here
        left_over = sorted(name for name in os.listdir(out) if name.endswith(".partial"))
    # (file, chunk, frames of sound): 100 frames per second, a full chunk 998.
    expected = [(0, 0, 300), (1, 0, 998), (1, 1, 200)]
    failures = []
    if not mapped_intact:
        failures.append("the first run's mapped frames changed under the second run")
    if rerun_rows != 1 or left_over:
        failures.append(f"second run: {rerun_rows} chunks (1 expected), left over {left_over}")
    if [tuple(int(v) for v in (r, c)) for r, c, _, _ in index] != [(r, c) for r, c, _ in expected]:
        failures.append(f"chunks {index[:, :2].tolist()}")
    for (row, chunk, first, stored), (_, _, sound) in zip(index, expected):
        if not sound - 2 <= stored <= sound + 1:
            failures.append(f"file {row} chunk {chunk}: {stored} frames stored, about {sound} expected")
        tail = frames[first:first + stored][-1]
        if np.all(tail == np.float32(FILL)) or np.all(tail == np.float32(SILENCE)):
            failures.append(f"file {row} chunk {chunk}: its last stored frame is padding")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
