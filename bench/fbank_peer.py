#!/usr/bin/python3
"""Benchmark peer for bench/features_bench: torchaudio's Kaldi-compatible fbank
(torchaudio.compliance.kaldi.fbank, the same recipe) on the same 10-second chunk,
one thread, median (and minimum) CPU time of many runs, in up to three
configurations:

  debian    - torch as Debian installs it (its default BLAS)
  no-trim   - MALLOC_MMAP_THRESHOLD_/MALLOC_TRIM_THRESHOLD_ = 1e9 (glibc keeps
              freed memory instead of returning it, so no fresh page faults)
  openblas  - no-trim plus OpenBLAS (libopenblas0-pthread) as libblas.so.3,
              for this process only (LD_LIBRARY_PATH), when installed

Usage: bench/fbank_peer.py [--ours MS] [--runs N] [--configs debian,no-trim,openblas]
  --ours MS   our CPU time per chunk (features_bench BM_makeMLMultiArray) to
              print the speed ratio against each configuration.
Each configuration runs in a child process because the environment must be
set before the C library and BLAS load.
"""
import argparse
import os
import subprocess
import sys

OPENBLAS_DIR = "/usr/lib/x86_64-linux-gnu/openblas-pthread"
NO_TRIM = {"MALLOC_MMAP_THRESHOLD_": "1000000000", "MALLOC_TRIM_THRESHOLD_": "1000000000"}


def chunk():
    import numpy as np
    n = np.arange(160000)
    state, noise = 12345, np.empty(160000)
    for i in range(160000):
        state = (state * 1664525 + 1013904223) % 2**32
        noise[i] = (state >> 8) / 16777216.0 * 2.0 - 1.0
    t = n / 16000.0
    return (0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 1234.5 * t)
            + 0.1 * np.sin(2 * np.pi * 5000.0 * t) + 0.05 * noise).astype(np.float32)


def measure(runs):
    import statistics
    import time
    import torch
    import torchaudio
    torch.set_num_threads(1)
    x = torch.from_numpy(chunk()).unsqueeze(0)

    def once():
        fb = torchaudio.compliance.kaldi.fbank(
            x, frame_length=25.0, frame_shift=10.0, dither=0.0, window_type='hanning',
            num_mel_bins=128, sample_frequency=16000.0, low_freq=20.0, high_freq=8000.0,
            preemphasis_coefficient=0.97, remove_dc_offset=True, use_energy=False,
            use_log_fbank=True, use_power=True, round_to_power_of_two=True,
            snip_edges=True, energy_floor=0.0)
        return (fb + 4.2677393) / 9.1379948

    for _ in range(10):
        once()
    # Process CPU time (all threads), comparable with the CPU column of
    # features_bench on a machine shared with other work.
    times = []
    for _ in range(runs):
        start = time.process_time()
        once()
        times.append((time.process_time() - start) * 1000.0)
    print(f"{statistics.median(times):.4f} {min(times):.4f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ours", type=float, help="our ms per chunk")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--configs", default="debian,no-trim,openblas", help="comma-separated subset")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        measure(args.runs)
        return

    configs = [("debian", {}), ("no-trim", NO_TRIM)]
    if os.path.exists(os.path.join(OPENBLAS_DIR, "libblas.so.3")):
        env = dict(NO_TRIM)
        env["LD_LIBRARY_PATH"] = OPENBLAS_DIR + ":" + os.environ.get("LD_LIBRARY_PATH", "")
        env["OPENBLAS_NUM_THREADS"] = "1"
        configs.append(("openblas", env))
    else:
        print("openblas: not installed (apt-get install libopenblas0-pthread)")

    wanted = set(args.configs.split(","))
    for name, extra in configs:
        if name not in wanted:
            continue
        env = dict(os.environ, OMP_NUM_THREADS="1", **extra)
        out = subprocess.run([sys.executable, __file__, "--child", "--runs", str(args.runs)],
                             env=env, check=True, capture_output=True, text=True).stdout.split()
        median, best = float(out[0]), float(out[1])
        line = f"torchaudio kaldi.fbank [{name}]: CPU median {median:.3f} ms, min {best:.3f} ms per chunk"
        if args.ours:
            line += f"; ours {args.ours:.3f} ms -> {median / args.ours:.1f}x (median), {best / args.ours:.1f}x (min)"
        print(line)


if __name__ == "__main__":
    main()
