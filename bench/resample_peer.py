#!/usr/bin/python3
"""Peer timings for the audio front end benchmarks.

torchaudio.functional.resample (sinc_interpolation, Hann window, width 6, rolloff
0.99) on one thread over the same 10-minute test signal as resample_bench, and
the ffmpeg CLI decoding + mono 16 kHz conversion of the files resample_bench
generates. Writes the signal and torchaudio's output to /tmp/resample_peer so
resample_bench can compare its output (max abs diff) with torchaudio's.

Usage: /usr/bin/python3 bench/resample_peer.py [--repeat 3]
"""
import argparse
import os
import subprocess
import time

import numpy as np
import torch
import torchaudio.functional as F

PEER_DIR = "/tmp/resample_peer"
AUDIO_DIR = "/tmp/audio_bench"
SECONDS = 600


def test_signal(rate):
    # Same formula as resample_bench's testSignal: two tones and a chirp, in float32.
    n = np.arange(SECONDS * rate, dtype=np.float64)
    t = n / rate
    x = 0.4 * np.sin(2 * np.pi * 440.0 * t) + 0.3 * np.sin(2 * np.pi * 3000.0 * t) \
        + 0.2 * np.sin(2 * np.pi * (100.0 + 20.0 * t) * t)
    return x.astype(np.float32)


def best_of(repeat, fn, clock=time.perf_counter):
    """Best time of `repeat` runs by `clock` (wall by default), and the last result."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = clock()
        result = fn()
        best = min(best, clock() - start)
    return best, result


def child_cpu_seconds(command):
    """User + system CPU time of one run of `command` (a child process)."""
    before = os.times()
    subprocess.run(command, check=True)
    after = os.times()
    return (after.children_user - before.children_user) + (after.children_system - before.children_system)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--decode-only", action="store_true",
                        help="only the ffmpeg CLI decodes of resample_bench's files")
    args = parser.parse_args()
    torch.set_num_threads(1)
    os.makedirs(PEER_DIR, exist_ok=True)
    for rate in () if args.decode_only else (44100, 48000):
        x = test_signal(rate)
        x.tofile(f"{PEER_DIR}/in_{rate}.f32")
        waveform = torch.from_numpy(x).unsqueeze(0)
        run = lambda: F.resample(waveform, rate, 16000, lowpass_filter_width=6, rolloff=0.99,
                                 resampling_method="sinc_interpolation")
        seconds, y = best_of(args.repeat, run)
        cpu_seconds, _ = best_of(args.repeat, run, time.thread_time)
        y = y.squeeze(0).numpy().astype(np.float32)
        y.tofile(f"{PEER_DIR}/out_{rate}.f32")
        print(f"torchaudio resample {rate}->16000, 10 min mono, 1 thread: "
              f"wall {seconds * 1000:.1f} ms, cpu {cpu_seconds * 1000:.1f} ms ({y.size} samples)")

    for name in ("stereo44k.wav", "stereo44k.flac", "stereo44k.mp3", "stereo44k.m4a"):
        path = os.path.join(AUDIO_DIR, name)
        if not os.path.exists(path):
            print(f"{path} missing: run resample_bench first")
            continue
        command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", path,
                   "-ac", "1", "-ar", "16000", "-f", "f32le", "-y", "/dev/null"]
        seconds, _ = best_of(args.repeat, lambda: subprocess.run(command, check=True))
        cpu_seconds = min(child_cpu_seconds(command) for _ in range(args.repeat))
        print(f"ffmpeg CLI decode+mono+16k {name}: wall {seconds * 1000:.1f} ms, "
              f"cpu {cpu_seconds * 1000:.1f} ms")


if __name__ == "__main__":
    main()
