"""What the benchmarks read of a running helper process, and how they start it.

A host starts the helper with its own environment, not a tuned one: clean_environment()
keeps only PATH and HOME. The /proc readers take the process id of a live process.
"""
import os


def clean_environment():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}


def cpu_seconds(pid):
    """User and system CPU seconds of a running process (all its threads)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks


def peak_rss_mb(pid):
    """The process's peak resident set (VmHWM) in MB."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")
