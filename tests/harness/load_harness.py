#!/usr/bin/python3
"""Load and fault harness for coreml-helper: drives the built helper as a host would.

Scenarios (all by default):
  load   N request lines written as fast as the pipe takes them: classifications of
         WAV/FLAC/MP3/M4A/OGG files, missing and corrupt files, malformed lines,
         unsupported types, configures that swap models midway and a model that
         fails to load; then end of input. Checks one well-formed response per
         request id (-1 lines counted), exit status 0, the thread count and peak RSS.
  close  100 classifications, stdin closed right after them: all answered, exit 0.
  stall  the host stops reading stdout for a while: the helper blocks on the pipe
         without spinning, then resumes without losing a response.
  gone   the host closes both pipes while classifications run: the helper ends
         promptly without spinning.
  budget many long files requested at once under a small audio memory budget
         (COREML_HELPER_AUDIO_BUDGET_MB): every one answered, each file's answers
         identical to those of a one-at-a-time run, and the peak RSS above that
         run's by no more than the budget and a margin (without the budget it
         would grow by the whole batch).
  twopass the valid fixtures, the bundled examples and a file just above the default
         held-signal limit, one at a time, with every file held whole, as started,
         and with every file read twice (COREML_HELPER_HELD_SIGNAL_MB): the response
         lines are identical byte for byte apart from durationMs.

Stdlib only, apart from torch (Debian python3-torch) to write the tiny models and
the ffmpeg command-line tool to encode the compressed formats.

  /usr/bin/python3 tests/harness/load_harness.py --helper build/coreml-helper
  /usr/bin/python3 tests/harness/load_harness.py --helper build/coreml-helper --requests 200
"""

import argparse
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

POOL_THREADS = 64
CLK_TCK = os.sysconf("SC_CLK_TCK")

LABELS_A = ["brass", "keys", "strings"]
LABELS_B = ["drums", "guitar", "voice"]
ERROR_CODES = ("malformed-json", "invalid-request", "model-missing", "file-missing", "helper-error")
CLASSIFY_KEYS = {"id", "ok", "label", "confidence", "topProbs", "durationMs", "warnings"}
CONFIGURE_KEYS = {"id", "ok", "warnings"}
ERROR_KEYS = {"id", "ok", "error", "message"}


class Failure(Exception):
    pass


def log(text):
    print(f"[harness] {text}", flush=True)


# ---------------------------------------------------------------- fixtures

def write_wav(path, seconds, rate, channels, freq_hz, amplitude=0.5):
    frames = int(seconds * rate)
    data = bytearray()
    for n in range(frames):
        # a tone with a slow tremolo, so silence removal keeps the whole file
        env = 0.75 + 0.25 * math.sin(2 * math.pi * 3 * n / rate)
        value = int(32767 * amplitude * env * math.sin(2 * math.pi * freq_hz * n / rate))
        data += struct.pack("<h", value) * channels
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def ffmpeg(source, target, codec_args):
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source]
    cmd += codec_args + [target]
    subprocess.run(cmd, check=True)


MODEL_SOURCE = r'''
import sys, torch

class Tiny(torch.nn.Module):
    def __init__(self, seed: int):
        super().__init__()
        g = torch.Generator().manual_seed(seed)
        self.weight = torch.nn.Parameter(torch.randn(128, 3, generator=g) * 0.1)
        self.bias = torch.nn.Parameter(torch.randn(3, generator=g) * 0.1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        # x: [1, 1024, 128] -> 3 scores
        return x.mean(dim=1) @ self.weight + self.bias

for arg in sys.argv[1:]:
    path, seed = arg.rsplit(":", 1)
    torch.jit.save(torch.jit.script(Tiny(int(seed))), path + "/model.pt")
'''


def make_fixtures(work):
    """Writes audio files and model dirs into `work` once; returns their paths."""
    fx = {"dir": work}
    audio = os.path.join(work, "audio")
    models = os.path.join(work, "models")
    stamp = os.path.join(work, "fixtures-2.done")
    valid = []
    specs = [  # name, seconds, rate, channels, tone
        ("mono16k", 1.5, 16000, 1, 440),
        ("stereo44k", 2.0, 44100, 2, 330),
        ("mono48k", 1.0, 48000, 1, 880),
        ("stereo22k", 1.2, 22050, 2, 220),
        ("mono8k", 0.8, 8000, 1, 300),
        ("long44k", 21.0, 44100, 1, 523),  # three chunks
    ]
    formats = [  # extension, ffmpeg codec arguments
        ("flac", ["-c:a", "flac"]),
        ("mp3", ["-c:a", "libmp3lame", "-b:a", "64k"]),
        ("m4a", ["-c:a", "aac", "-b:a", "64k"]),
        ("ogg", ["-c:a", "libvorbis", "-q:a", "2"]),
    ]
    for name, seconds, rate, channels, tone in specs:
        wav = os.path.join(audio, f"{name}.wav")
        valid.append(wav)
        if name == "long44k":
            continue
        for ext, _ in formats:
            valid.append(os.path.join(audio, f"{name}.{ext}"))
    # a path with non-ASCII characters and spaces
    valid.append(os.path.join(audio, "Flügel – take 1.wav"))
    fx["valid"] = valid
    fx["long"] = os.path.join(audio, "long44k.wav")
    fx["medium"] = os.path.join(audio, "medium.flac")
    corrupt = [os.path.join(audio, n) for n in (
        "noise.wav", "truncated.wav", "text.mp3", "empty.flac", "noise.ogg", "header-only.m4a",
        "zero-frames.wav")]
    fx["corrupt"] = corrupt
    # a third of a FLAC followed by random bytes: damage, never an answer from the third
    fx["damaged"] = os.path.join(audio, "damaged.flac")
    fx["model_a"] = os.path.join(models, "family-a")
    fx["model_b"] = os.path.join(models, "family-b")
    fx["model_corrupt"] = os.path.join(models, "corrupt")
    fx["model_absent"] = os.path.join(models, "does-not-exist")
    if os.path.exists(stamp):
        return fx

    os.makedirs(audio, exist_ok=True)
    os.makedirs(models, exist_ok=True)
    for name, seconds, rate, channels, tone in specs:
        wav = os.path.join(audio, f"{name}.wav")
        write_wav(wav, seconds, rate, channels, tone)
        if name == "long44k":
            continue
        for ext, args in formats:
            ffmpeg(wav, os.path.join(audio, f"{name}.{ext}"), args)
    shutil.copy(os.path.join(audio, "mono16k.wav"), valid[-1])
    write_wav(os.path.join(audio, "medium.wav"), 8.0, 44100, 2, 392)
    ffmpeg(os.path.join(audio, "medium.wav"), fx["medium"], ["-c:a", "flac"])
    with open(fx["medium"], "rb") as f:
        flac = f.read()
    with open(fx["damaged"], "wb") as f:
        f.write(flac[:len(flac) // 3] + bytes(random.Random(3).randrange(256) for _ in range(4096)))

    rnd = random.Random(7)
    with open(corrupt[0], "wb") as f:
        f.write(bytes(rnd.randrange(256) for _ in range(3000)))
    with open(os.path.join(audio, "stereo44k.wav"), "rb") as f:
        head = f.read(5000)
    with open(corrupt[1], "wb") as f:
        f.write(head)  # header promises far more data than follows
    with open(corrupt[2], "w") as f:
        f.write("this is not an mp3 file\n" * 20)
    open(corrupt[3], "wb").close()
    with open(corrupt[4], "wb") as f:
        f.write(b"OggS" + bytes(rnd.randrange(256) for _ in range(2000)))
    with open(os.path.join(audio, "mono16k.m4a"), "rb") as f:
        m4a = f.read()
    with open(corrupt[5], "wb") as f:
        f.write(m4a[:300])
    with wave.open(corrupt[6], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"")

    for path, labels in ((fx["model_a"], LABELS_A), (fx["model_b"], LABELS_B),
                         (fx["model_corrupt"], LABELS_A)):
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "labels.txt"), "w") as f:
            f.write("\n".join(labels) + "\n")
    script = os.path.join(models, "make_models.py")  # torch.jit.script reads the source file
    with open(script, "w") as f:
        f.write(MODEL_SOURCE)
    subprocess.run(["/usr/bin/python3", script, fx["model_a"] + ":1", fx["model_b"] + ":2"],
                   check=True)
    with open(os.path.join(fx["model_corrupt"], "model.pt"), "wb") as f:
        f.write(b"PK\x03\x04" + bytes(rnd.randrange(256) for _ in range(4000)))
    open(stamp, "w").close()
    return fx


# ---------------------------------------------------------------- the helper process

def read_proc_status(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        tasks = len(os.listdir(f"/proc/{pid}/task"))
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields, tasks


def task_waits(pid):
    """Kernel wait channel -> number of the process's threads sleeping in it."""
    waits = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                    channel = f.read().strip() or "running"
            except OSError:
                continue
            waits[channel] = waits.get(channel, 0) + 1
    except OSError:
        pass
    return waits


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / CLK_TCK  # utime + stime
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


class Helper:
    """One helper process: stdin/stdout pipes, stderr to a file, a /proc sampler."""

    def __init__(self, exe, model, work, tag, env=None):
        self.stderr_path = os.path.join(work, f"stderr-{tag}.txt")
        self.stderr_file = open(self.stderr_path, "wb")
        args = [exe] + ([model] if model else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, bufsize=0,
                                     env=None if env is None else {**os.environ, **env})
        self.pid = self.proc.pid
        self.max_threads = 0
        self.max_tasks = 0
        self.peak_rss_kb = 0
        self.samples = 0
        self.final_cpu = None
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def _sample(self):
        while not self._stop.is_set():
            got = read_proc_status(self.pid)
            if got is None:
                return
            fields, tasks = got
            self.final_cpu = cpu_seconds(self.pid) or self.final_cpu
            try:
                self.max_threads = max(self.max_threads, int(fields.get("Threads", "0")))
                self.peak_rss_kb = max(self.peak_rss_kb, int(fields.get("VmHWM", "0 kB").split()[0]))
            except ValueError:
                pass
            self.max_tasks = max(self.max_tasks, tasks)
            self.samples += 1
            time.sleep(0.005)

    def wait(self, timeout):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure(f"helper did not exit within {timeout} s")
        finally:
            self._stop.set()
            self._sampler.join()
            self.stderr_file.close()
        return status

    def stderr_lines(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()


# ---------------------------------------------------------------- request plan

class Plan:
    """Request lines with what each may be answered with."""

    def __init__(self):
        self.lines = []          # bytes, each ending in LF (or CR LF)
        self.expect = {}         # id -> (kind, allowed codes); kind in classify/configure/error
        self.minus_one = 0       # lines whose only usable answer is id -1
        self.next_id = 1

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def add(self, obj, kind, codes, crlf=False):
        rid = obj["id"]
        self.expect[rid] = (kind, set(codes))
        self.raw(json.dumps(obj, ensure_ascii=False), crlf)

    def raw(self, text, crlf=False):
        self.lines.append(text.encode("utf-8") + (b"\r\n" if crlf else b"\n"))


def malformed(plan, rnd):
    """One undecodable line; with a usable id when the JSON object carries one."""
    rid = plan.new_id()
    kind = rnd.randrange(12)
    with_id = {  # valid JSON objects with a usable id that fail request decoding
        0: {"id": rid},
        1: {"id": rid, "type": 5},
        2: {"id": rid, "type": "classify", "filePath": 7},
        3: {"id": rid, "type": None, "filePath": "/tmp/x.wav"},
        4: {"id": float(rid), "modelPath": ["a"]},
    }
    if kind in with_id:
        plan.expect[rid] = ("error", {"malformed-json"})
        plan.raw(json.dumps(with_id[kind]))
        return
    texts = {
        5: "",
        6: "   ",
        7: "{oops",
        8: json.dumps([rid, "classify"]),
        9: json.dumps({"id": rid + 0.5, "type": "classify", "filePath": "/tmp/x.wav"}),
        10: json.dumps({"id": str(rid), "type": "classify"}),
        11: '{"id": 1e300, "type": "configure", "modelPath": "/m"}',
    }
    plan.minus_one += 1
    plan.raw(texts[kind])


def invalid(plan, rnd):
    rid = plan.new_id()
    variants = [
        {"id": rid, "type": "classify"},
        {"id": rid, "type": "classify", "filePath": None},
        {"id": rid, "type": "Classify", "filePath": "/tmp/a.wav"},
        {"id": rid, "type": ""},
        {"id": rid, "type": "shutdown", "extra": {"nested": [1, 2]}},
        {"id": rid, "type": "configure", "modelPath": None},
    ]
    plan.add(rnd.choice(variants), "error", {"invalid-request"})


def build_load_plan(fx, total, seed):
    rnd = random.Random(seed)
    plan = Plan()
    # fixed configures at quarter points: swap models, a model that fails to load,
    # a missing model directory; each failure keeps the previous model in use
    checkpoints = {
        total // 5: ("configure", fx["model_b"], {"ok"}),
        total * 2 // 5: ("configure", fx["model_corrupt"], {"helper-error"}),
        total * 3 // 5: ("configure", fx["model_absent"], {"model-missing"}),
        total * 4 // 5: ("configure", fx["model_a"], {"ok"}),
    }
    while len(plan.lines) < total:
        position = len(plan.lines)
        if position in checkpoints:
            _, path, codes = checkpoints[position]
            plan.add({"id": plan.new_id(), "type": "configure", "modelPath": path},
                     "configure", codes)
            continue
        roll = rnd.random()
        if roll < 0.55:
            path = rnd.choice(fx["valid"])
            plan.add({"id": plan.new_id(), "type": "classify", "filePath": path,
                      "modelPath": None, "note": "extra keys are ignored"}
                     if rnd.random() < 0.1 else
                     {"id": plan.new_id(), "type": "classify", "filePath": path},
                     "classify", {"ok"}, crlf=rnd.random() < 0.1)
        elif roll < 0.63:
            name = f"missing-{plan.next_id}-ünï.wav"
            plan.add({"id": plan.new_id(), "type": "classify",
                      "filePath": os.path.join(fx["dir"], "nowhere", name)},
                     "error", {"file-missing"})
        elif roll < 0.71:
            path = rnd.choice(fx["corrupt"] + [fx["damaged"]])
            plan.add({"id": plan.new_id(), "type": "classify", "filePath": path},
                     "any", {"helper-error"} if path == fx["damaged"] else {"ok", "invalid-request", "helper-error"})
        elif roll < 0.83:
            malformed(plan, rnd)
        elif roll < 0.91:
            invalid(plan, rnd)
        elif roll < 0.93:
            path = rnd.choice([fx["model_a"], fx["model_b"]])
            plan.add({"id": plan.new_id(), "type": "configure", "modelPath": path},
                     "configure", {"ok"})
        else:
            plan.add({"id": plan.new_id(), "type": "configure"}, "error", {"invalid-request"})
    return plan


# ---------------------------------------------------------------- response checks

class Tally:
    def __init__(self):
        self.codes = {}
        self.answered = {}
        self.minus_one = 0
        self.problems = []
        self.by_model = {"a": 0, "b": 0}

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append(text)
        else:
            self.problems[-1] = f"... and more ({text})"


def check_line(raw, plan, tally):
    if not raw.endswith(b"\n"):
        tally.problem(f"response without final LF: {raw[:200]!r}")
        return
    body = raw[:-1]
    try:
        obj = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        tally.problem(f"stdout line is not JSON ({e}): {body[:200]!r}")
        return
    if not isinstance(obj, dict):
        tally.problem(f"stdout line is not an object: {body[:200]!r}")
        return
    if b"\n" in body or b"\r" in body:
        tally.problem(f"line break inside a response: {body[:200]!r}")
    # solidus escaped: every '/' in the text follows a backslash
    for i, ch in enumerate(body):
        if ch == 0x2F and (i == 0 or body[i - 1] != 0x5C):
            tally.problem(f"unescaped '/' in {body[:200]!r}")
            break
    rid = obj.get("id")
    ok = obj.get("ok")
    if not isinstance(rid, int) or not isinstance(ok, bool):
        tally.problem(f"bad id/ok: {body[:200]!r}")
        return
    code = "ok" if ok else obj.get("error")
    tally.codes[code] = tally.codes.get(code, 0) + 1
    keys = set(obj)
    if ok:
        if keys == CONFIGURE_KEYS:
            if obj["warnings"] != []:
                tally.problem(f"configure warnings not empty: {obj}")
        elif keys == CLASSIFY_KEYS:
            check_classification(obj, tally)
        else:
            tally.problem(f"success with keys {sorted(keys)}")
    else:
        if keys != ERROR_KEYS or code not in ERROR_CODES or not isinstance(obj["message"], str):
            tally.problem(f"bad error response: {obj}")
    if rid == -1:
        tally.minus_one += 1
        if code != "malformed-json":
            tally.problem(f"id -1 answered with {code}")
        return
    if rid in tally.answered:
        tally.problem(f"id {rid} answered twice")
        return
    tally.answered[rid] = code
    if rid not in plan.expect:
        tally.problem(f"answer for unknown id {rid}: {obj}")
        return
    kind, allowed = plan.expect[rid]
    if code not in allowed:
        tally.problem(f"id {rid}: got {code} {obj.get('message', '')!r}, expected {sorted(allowed)}")
    elif kind == "configure" and ok and keys != CONFIGURE_KEYS:
        tally.problem(f"id {rid}: configure answered like {sorted(keys)}")
    elif kind == "classify" and ok and keys != CLASSIFY_KEYS:
        tally.problem(f"id {rid}: classify answered like {sorted(keys)}")


def check_classification(obj, tally):
    top = obj["topProbs"]
    if top == []:  # the answer of a file without sound, and only that
        if obj["label"] != "Unknown" or obj["confidence"] != 0 or "no sound in file" not in obj["warnings"]:
            tally.problem(f"empty topProbs without the no-sound answer: {obj}")
        return
    labels = [t.get("label") for t in top] if isinstance(top, list) else []
    probs = [t.get("prob") for t in top] if isinstance(top, list) else []
    if not labels or not all(isinstance(t, dict) and set(t) == {"label", "prob"} for t in top):
        tally.problem(f"bad topProbs: {obj}")
        return
    if sorted(labels) == LABELS_A:
        tally.by_model["a"] += 1
    elif sorted(labels) == LABELS_B:
        tally.by_model["b"] += 1
    else:
        tally.problem(f"topProbs labels {labels} are from no model")
    if any(not isinstance(p, (int, float)) or not 0 <= p <= 1 for p in probs):
        tally.problem(f"probability outside [0, 1]: {probs}")
    elif probs != sorted(probs, reverse=True):
        tally.problem(f"topProbs not sorted: {probs}")
    if obj["label"] != labels[0] or obj["confidence"] != probs[0]:
        tally.problem(f"label/confidence differ from topProbs[0]: {obj}")
    d = obj["durationMs"]
    if not isinstance(d, (int, float)) or not d >= 0 or not math.isfinite(d):
        tally.problem(f"bad durationMs {d}")
    if not isinstance(obj["warnings"], list) or not all(isinstance(w, str) for w in obj["warnings"]):
        tally.problem(f"bad warnings {obj['warnings']}")


def feed(proc, lines, close=True, errors=None):
    """Writes the lines to stdin as fast as the pipe takes them, then closes it."""
    try:
        for line in lines:
            proc.stdin.write(line)
        if close:
            proc.stdin.close()
    except (BrokenPipeError, OSError) as e:
        if errors is not None:
            errors.append(e)


def read_all(proc, sink):
    for raw in proc.stdout:  # file iteration splits at LF and keeps it
        sink.append(raw)


def run_and_check(args, fx, plan, tag, timeout):
    helper = Helper(args.helper, fx["model_a"], fx["dir"], tag)
    out, errors = [], []
    start = time.monotonic()
    writer = threading.Thread(target=feed, args=(helper.proc, plan.lines, True, errors))
    reader = threading.Thread(target=read_all, args=(helper.proc, out))
    writer.start()
    reader.start()
    status = helper.wait(timeout)
    reader.join()
    writer.join()
    seconds = time.monotonic() - start
    if errors:
        raise Failure(f"writing requests failed: {errors[0]}")
    tally = Tally()
    for raw in out:
        check_line(raw, plan, tally)
    missing = [rid for rid in plan.expect if rid not in tally.answered]
    if missing:
        tally.problem(f"{len(missing)} ids unanswered, e.g. {missing[:5]}")
    if tally.minus_one != plan.minus_one:
        tally.problem(f"{tally.minus_one} answers with id -1, expected {plan.minus_one}")
    if status != 0:
        tally.problem(f"exit status {status}")
    return helper, tally, seconds, len(out)


def check_limits(args, helper, tally):
    bound = args.max_threads
    if helper.max_threads > bound or helper.max_tasks > bound:
        tally.problem(f"thread count {max(helper.max_threads, helper.max_tasks)} above the bound {bound}")
    if helper.peak_rss_kb > args.max_rss_mb * 1024:
        tally.problem(f"peak RSS {helper.peak_rss_kb // 1024} MB above {args.max_rss_mb} MB")


def report(name, helper, tally, seconds, lines, requests):
    log(f"{name}: {requests} request lines, {lines} response lines in {seconds:.1f} s; "
        f"answers by code: {dict(sorted(tally.codes.items()))}; id -1 answers: {tally.minus_one}; "
        f"classified by model A/B: {tally.by_model['a']}/{tally.by_model['b']}")
    log(f"{name}: max threads {max(helper.max_threads, helper.max_tasks)}, peak RSS (VmHWM) "
        f"{helper.peak_rss_kb / 1024:.0f} MB, /proc samples {helper.samples}")
    unprefixed = [line for line in helper.stderr_lines() if not line.startswith("[coreml-helper] ")]
    if unprefixed:
        log(f"{name}: {len(unprefixed)} stderr lines without the prefix, e.g. {unprefixed[0][:120]!r}")
    if tally.problems:
        raise Failure(f"{name}: " + "\n  ".join(tally.problems))


# ---------------------------------------------------------------- scenarios

def scenario_load(args, fx):
    plan = build_load_plan(fx, args.requests, args.seed)
    helper, tally, seconds, lines = run_and_check(args, fx, plan, "load", args.timeout)
    check_limits(args, helper, tally)
    report("load", helper, tally, seconds, lines, len(plan.lines))


def scenario_close(args, fx):
    """100 classifications, then stdin closes at once; all must still be answered."""
    plan = Plan()
    rnd = random.Random(args.seed + 1)
    for i in range(100):
        path = fx["medium"] if i % 4 == 0 else rnd.choice(fx["valid"])
        plan.add({"id": plan.new_id(), "type": "classify", "filePath": path}, "classify", {"ok"})
    helper, tally, seconds, lines = run_and_check(args, fx, plan, "close", args.timeout)
    check_limits(args, helper, tally)
    report("close", helper, tally, seconds, lines, len(plan.lines))


def scenario_stall(args, fx):
    """The host stops reading: the helper blocks on the full pipe, then resumes."""
    plan = Plan()
    rnd = random.Random(args.seed + 2)
    for i in range(args.stall_lines):
        if i % 40 == 0:
            plan.add({"id": plan.new_id(), "type": "classify", "filePath": rnd.choice(fx["valid"])},
                     "classify", {"ok"})
        else:  # small lines with long answers fill the stdout pipe quickly
            rid = plan.new_id()
            plan.add({"id": rid, "type": "classify",
                      "filePath": os.path.join(fx["dir"], "nowhere", f"{'x' * 120}-{rid}.wav")},
                     "error", {"file-missing"})
    helper = Helper(args.helper, fx["model_a"], fx["dir"], "stall")
    errors = []
    writer = threading.Thread(target=feed, args=(helper.proc, plan.lines, True, errors))
    writer.start()
    start = time.monotonic()
    # not reading: wait until the helper has stopped making progress (start-up and
    # model loading take a while on a busy machine), then watch it for a while
    settled = None
    while time.monotonic() - start < args.timeout / 4 and helper.proc.poll() is None:
        before = cpu_seconds(helper.pid)
        time.sleep(0.5)
        after = cpu_seconds(helper.pid)
        if before is not None and after is not None and after - before < 0.02:
            settled = time.monotonic() - start
            break
    cpu_before = cpu_seconds(helper.pid)
    time.sleep(args.stall_seconds)
    cpu_after = cpu_seconds(helper.pid)
    alive = helper.proc.poll() is None
    waits = task_waits(helper.pid)
    out = []
    reader = threading.Thread(target=read_all, args=(helper.proc, out))
    reader.start()
    status = helper.wait(args.timeout)
    reader.join()
    writer.join()
    seconds = time.monotonic() - start
    tally = Tally()
    if errors:
        tally.problem(f"writing requests failed: {errors[0]}")
    if not alive:
        tally.problem("the helper ended while its stdout was not read")
    busy = None if cpu_before is None or cpu_after is None else cpu_after - cpu_before
    if settled is None:
        tally.problem("the helper never stopped using CPU while its stdout was not read")
    elif busy is None or busy > 0.05 * args.stall_seconds:
        tally.problem(f"helper used {busy} CPU s in {args.stall_seconds} s while blocked on stdout")
    if not any("pipe_write" in channel for channel in waits):
        tally.problem(f"no thread blocked in pipe_write while stdout was not read: {waits}")
    for raw in out:
        check_line(raw, plan, tally)
    missing = [rid for rid in plan.expect if rid not in tally.answered]
    if missing:
        tally.problem(f"{len(missing)} ids unanswered after resuming, e.g. {missing[:5]}")
    if status != 0:
        tally.problem(f"exit status {status}")
    log(f"stall: stdout not read; the helper settled after {settled or 0:.1f} s, then used "
        f"{busy} CPU s in {args.stall_seconds:.0f} s; threads waiting in: {waits}")
    report("stall", helper, tally, seconds, len(out), len(plan.lines))


def scenario_gone(args, fx):
    """The host goes away: both pipes close while classifications are running."""
    helper = Helper(args.helper, fx["model_a"], fx["dir"], "gone")
    plan = Plan()
    for i in range(60):
        path = fx["long"] if i % 2 == 0 else fx["medium"]
        plan.add({"id": plan.new_id(), "type": "classify", "filePath": path}, "classify", {"ok"})
    feed(helper.proc, plan.lines, close=False)
    # wait until the classifications are under way: the pool has started its threads
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and helper.proc.poll() is None and helper.max_threads < 8:
        time.sleep(0.05)
    time.sleep(0.2)
    running = helper.proc.poll() is None
    start = time.monotonic()
    helper.proc.stdout.close()
    try:
        helper.proc.stdin.close()
    except BrokenPipeError:
        pass
    tally = Tally()
    cpu_start = cpu_seconds(helper.pid) or 0.0
    try:
        status = helper.wait(args.timeout)
    except Failure:
        status = None
    seconds = time.monotonic() - start
    # CPU time of the process after the host left, from its final accounting
    cpu_used = max(0.0, (helper.final_cpu or cpu_start) - cpu_start)
    how = ("never ended" if status is None else
           f"killed by signal {-status}" if status < 0 else f"exit status {status}")
    log(f"gone: host closed both pipes {'while classifying' if running else 'after the helper ended'}; "
        f"the helper ended after {seconds:.2f} s ({how}), using {cpu_used:.2f} CPU s meanwhile")
    if status is None or seconds > args.gone_seconds:
        tally.problem(f"the helper took {seconds:.1f} s to end after the host went away "
                      f"(bound {args.gone_seconds} s)")
    report("gone", helper, tally, seconds, 0, len(plan.lines))


def budget_files(fx):
    """Two long stereo 44.1 kHz MP3s (tones under a tremolo, no silence), made once."""
    files = []
    for name, tones in (("long-a.mp3", (220, 330)), ("long-b.mp3", (523, 659))):
        path = os.path.join(fx["dir"], "audio", name)
        files.append(path)
        if os.path.exists(path):
            continue
        expr = "|".join(f"0.3*sin(2*PI*{f}*t)*(0.8+0.2*sin(2*PI*3*t))" for f in tones)
        ffmpeg_args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                       "-i", f"aevalsrc={expr}:s=44100:d={BUDGET_FILE_SECONDS}",
                       "-c:a", "libmp3lame", "-b:a", "96k", path + ".part.mp3"]
        subprocess.run(ffmpeg_args, check=True)
        os.replace(path + ".part.mp3", path)
    return files


def classify_answers(args, fx, plan, tag, env):
    """Runs `plan` against a fresh helper; returns it, the tally, seconds and answers by id."""
    helper = Helper(args.helper, fx["model_a"], fx["dir"], tag, env)
    out, errors = [], []
    start = time.monotonic()
    writer = threading.Thread(target=feed, args=(helper.proc, plan.lines, True, errors))
    reader = threading.Thread(target=read_all, args=(helper.proc, out))
    writer.start()
    reader.start()
    status = helper.wait(args.timeout)
    reader.join()
    writer.join()
    seconds = time.monotonic() - start
    tally = Tally()
    if errors:
        tally.problem(f"writing requests failed: {errors[0]}")
    answers = {}
    for raw in out:
        check_line(raw, plan, tally)
        try:
            obj = json.loads(raw)
            answers[obj["id"]] = {k: v for k, v in obj.items() if k not in ("id", "durationMs")}
        except (ValueError, KeyError, TypeError):
            pass
    missing = [rid for rid in plan.expect if rid not in tally.answered]
    if missing:
        tally.problem(f"{len(missing)} ids unanswered, e.g. {missing[:5]}")
    if status != 0:
        tally.problem(f"exit status {status}")
    return helper, tally, seconds, answers, len(out)


def answers_one_at_a_time(args, fx, paths, tag, env):
    """Classifies `paths` with a fresh helper, writing each request only when the previous
    one has its answer (so no two files are in flight at once); returns the raw
    response lines by path and the helper's peak RSS in kB."""
    plan = Plan()
    for path in paths:
        plan.add({"id": plan.new_id(), "type": "classify", "filePath": path}, "classify", {"ok"})
    helper = Helper(args.helper, fx["model_a"], fx["dir"], tag, env)
    lines = {}
    tally = Tally()
    for path, line in zip(paths, plan.lines):
        helper.proc.stdin.write(line)
        raw = helper.proc.stdout.readline()
        check_line(raw, plan, tally)
        lines[path] = raw.decode("utf-8", "replace").rstrip("\n")
    helper.proc.stdin.close()
    helper.proc.stdout.close()
    helper.wait(args.timeout)
    if tally.problems:
        raise Failure(f"{tag}, one at a time: " + "\n  ".join(tally.problems))
    return lines, helper.peak_rss_kb


def scenario_budget(args, fx):
    """Long files queued at once under a small audio budget: memory stays bounded."""
    files = budget_files(fx)
    env = {"COREML_HELPER_AUDIO_BUDGET_MB": str(args.budget_mb)}
    # One at a time: each file's answer, and the peak RSS of a single long classification.
    single_lines, single_peak_kb = answers_one_at_a_time(args, fx, files, "budget-single", env)
    single_answers = {path: {k: v for k, v in json.loads(raw).items() if k not in ("id", "durationMs")}
                      for path, raw in single_lines.items()}

    plan = Plan()
    expected = {}
    for i in range(args.budget_requests):
        path = files[i % len(files)]
        rid = plan.new_id()
        expected[rid] = single_answers[path]
        plan.add({"id": rid, "type": "classify", "filePath": path}, "classify", {"ok"})
    rid = plan.new_id()  # a short file and a missing one queued behind them are answered too
    plan.add({"id": rid, "type": "classify", "filePath": fx["valid"][0]}, "classify", {"ok"})
    plan.add({"id": plan.new_id(), "type": "classify",
              "filePath": os.path.join(fx["dir"], "nowhere", "late.wav")}, "error", {"file-missing"})
    helper, tally, seconds, answers, lines = classify_answers(args, fx, plan, "budget", env)
    differing = [rid for rid, want in expected.items() if rid in answers and answers[rid] != want]
    if differing:
        tally.problem(f"{len(differing)} answers differ from the one-at-a-time run, e.g. id {differing[0]}: "
                      f"{answers[differing[0]]} vs {expected[differing[0]]}")
    bound_kb = single_peak_kb + (args.budget_mb + args.budget_margin_mb) * 1024
    if helper.peak_rss_kb > bound_kb:
        tally.problem(f"peak RSS {helper.peak_rss_kb // 1024} MB above {bound_kb // 1024} MB (one at a time "
                      f"{single_peak_kb // 1024} MB + budget {args.budget_mb} MB + margin "
                      f"{args.budget_margin_mb} MB)")
    log(f"budget: {args.budget_requests} x {BUDGET_FILE_SECONDS}-s MP3 at once under {args.budget_mb} MB: "
        f"peak RSS {helper.peak_rss_kb / 1024:.0f} MB, one at a time {single_peak_kb / 1024:.0f} MB "
        f"(bound {bound_kb / 1024:.0f} MB)")
    check_limits(args, helper, tally)
    report("budget", helper, tally, seconds, lines, len(plan.lines))


def twopass_files(fx):
    """The valid fixtures, the bundled examples and a mono 16 kHz MP3 just above the
    default held-signal limit (64 MiB of 16 kHz samples: 1048.6 s), made once."""
    path = os.path.join(fx["dir"], "audio", "just-above-limit.mp3")
    if not os.path.exists(path):
        expr = "0.3*sin(2*PI*440*t)*(0.8+0.2*sin(2*PI*3*t))"
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", f"aevalsrc={expr}:s=16000:d={TWOPASS_FILE_SECONDS}", "-c:a", "libmp3lame",
                        "-b:a", "32k", path + ".part.mp3"], check=True)
        os.replace(path + ".part.mp3", path)
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
    bundled = sorted(os.path.join(examples, name) for name in os.listdir(examples)) if os.path.isdir(examples) else []
    return fx["valid"] + [fx["long"], fx["medium"]] + bundled + [path]


def scenario_twopass(args, fx):
    """Files read in two passes answer exactly as when held whole."""
    files = twopass_files(fx)
    start = time.monotonic()
    runs = {}
    for tag, limit_mb in (("held", "1048576"), ("as started", None), ("read twice", "0")):
        env = {} if limit_mb is None else {"COREML_HELPER_HELD_SIGNAL_MB": limit_mb}
        lines, _ = answers_one_at_a_time(args, fx, files, "twopass-" + tag.replace(" ", "-"), env)
        runs[tag] = {path: re.sub(r',"durationMs":[^,}]*', "", raw) for path, raw in lines.items()}
    tally = Tally()
    for path in files:
        held = runs["held"][path]
        for tag in ("as started", "read twice"):
            if runs[tag][path] != held:
                tally.problem(f"{os.path.basename(path)} {tag}: {runs[tag][path][:200]} held: {held[:200]}")
    if tally.problems:
        raise Failure("twopass: " + "\n  ".join(tally.problems))
    log(f"twopass: {len(files)} files, three ways each, identical responses "
        f"({time.monotonic() - start:.1f} s)")


TWOPASS_FILE_SECONDS = 1050

BUDGET_FILE_SECONDS = 120

SCENARIOS = {"load": scenario_load, "close": scenario_close, "stall": scenario_stall,
             "gone": scenario_gone, "budget": scenario_budget, "twopass": scenario_twopass}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True, help="path of the coreml-helper executable")
    parser.add_argument("--requests", type=int, default=2000, help="request lines of the load run")
    parser.add_argument("--scenarios", default="load,close,stall,gone,budget,twopass")
    parser.add_argument("--work", help="fixture directory (kept; default: a temp dir, removed)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=600, help="seconds per helper run")
    parser.add_argument("--max-threads", type=int, default=0,
                        help="thread bound; default 1 reading + 64 pool + runtime allowance")
    parser.add_argument("--max-rss-mb", type=int, default=1536)
    parser.add_argument("--stall-lines", type=int, default=2000)
    parser.add_argument("--stall-seconds", type=float, default=3.0)
    parser.add_argument("--gone-seconds", type=float, default=5.0)
    parser.add_argument("--budget-mb", type=int, default=32,
                        help="COREML_HELPER_AUDIO_BUDGET_MB of the budget scenario")
    parser.add_argument("--budget-requests", type=int, default=24)
    parser.add_argument("--budget-margin-mb", type=int, default=64,
                        help="RSS allowed above one-at-a-time peak + budget")
    args = parser.parse_args()
    if not args.max_threads:
        # the reading thread, the pool, and libtorch's own threads: one intra-op
        # (OpenMP) team and the inter-op pool, each sized by the core count
        args.max_threads = 1 + POOL_THREADS + 2 * os.cpu_count() + 8
    args.helper = os.path.abspath(args.helper)
    if not os.access(args.helper, os.X_OK):
        log(f"no executable at {args.helper}")
        return 2

    work = args.work or tempfile.mkdtemp(prefix="coreml-harness-")
    os.makedirs(work, exist_ok=True)
    failed = []
    try:
        started = time.monotonic()
        fx = make_fixtures(work)
        log(f"fixtures ready in {work} ({time.monotonic() - started:.1f} s); thread bound "
            f"{args.max_threads}, RSS bound {args.max_rss_mb} MB")
        for name in args.scenarios.split(","):
            try:
                SCENARIOS[name](args, fx)
            except Failure as e:
                failed.append(name)
                log(f"FAIL {e}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if failed:
        log(f"failed: {', '.join(failed)}")
        return 1
    log("all scenarios passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
