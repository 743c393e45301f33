#!/usr/bin/python3
"""Classifies a catalogue of audio files on a Dask cluster (Debian's python3-distributed).

    classify_on_dask.py --scheduler ADDRESS|local:N --model DIR --out OUT.jsonl FILES_OR_FOLDERS...

Contract:
- The files are those `instrument-classify --list-files --resume OUT` names for the
  inputs: folders searched as the command line searches them, and the files OUT
  already answers left out (a last line of OUT cut off by a kill is dropped first).
- `local:N` starts a cluster of N worker processes on the loopback interface and stops
  it at the end; an ADDRESS (tcp://host:8786) joins a running cluster, whose workers
  must see the files, the model and the helper at the same paths.
- Each worker starts one coreml-helper when it joins, configures it once with the model,
  and feeds it every batch of files it is given, several requests in flight.
- The driver appends each file's JSON line to OUT as its batch comes back: the helper's
  response with "file" (the path as listed; {"bytes": BASE64} for a name that is not
  UTF-8) first, without "id", and "model" (folder and hash, as
  `instrument-classify --model-identity` names it) last: the line `instrument-classify
  --json` prints for it less its "notes". OUT written with another model is refused
  (exit 2), as the command line refuses it. A batch whose worker dies runs again on
  another one; a batch's lines are written once, when it reaches the driver, so OUT
  holds every file exactly once.
- A file name that is not UTF-8 cannot travel in the helper's JSON: the worker hands the
  helper a symbolic link to it with a UTF-8 name, and the answer is the file's.
- A batch that fails on every try (a helper that cannot start, --retries exhausted)
  writes nothing: its files stay for the next run.
- Exit status: 0 every file of this run classified, 1 a file failed (its line says
  why), a batch could not be done or the run could not start, 2 usage error.
"""
import argparse
import base64
import fcntl
import json
import logging
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import Future
from pathlib import Path

PROGRAM = "classify_on_dask"
BUILD_DIR = Path(__file__).resolve().parents[2] / "build"
PLUGIN_NAME = "coreml-helper"


class HelperGone(RuntimeError):
    """The helper process ended while requests were in flight on it."""


class HelperProcess:
    """One coreml-helper child speaking its JSON-lines protocol.

    Thread-safe: any thread may call classify(); requests from all callers are in flight
    at once, and a reader thread hands each response to its request by "id". Once the
    helper ends, every request in flight and every later one raises HelperGone.
    """

    def __init__(self, helper, model):
        self._lock = threading.Lock()
        self._pending = {}  # id -> Future of the response, guarded by _lock
        self._next_id = 0
        self._gone = False
        # Its diagnostics (several lines per file) are not kept: the responses say it all.
        self._process = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, name="helper-reader", daemon=True)
        self._reader.start()
        response = self._send({"type": "configure", "modelPath": model}).result()
        if not response["ok"]:
            self.close()
            raise RuntimeError(f"cannot load the model {model}: {response['message']}")

    @property
    def gone(self):
        with self._lock:
            return self._gone

    def classify(self, paths):
        """The helper's responses for `paths`, in their order; all sent before any is awaited."""
        futures = [self._send({"type": "classify", "filePath": path}) for path in paths]
        return [future.result() for future in futures]

    def close(self):
        """Ends the helper: its input closes, it answers what is in flight and exits."""
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join()

    def _send(self, request):
        future = Future()
        with self._lock:
            if self._gone:
                raise HelperGone(f"coreml-helper has exited (status {self._process.poll()})")
            self._next_id += 1
            self._pending[self._next_id] = future
            line = json.dumps({"id": self._next_id, **request}) + "\n"
            try:
                self._process.stdin.write(line.encode())
                self._process.stdin.flush()
            except OSError as error:
                del self._pending[self._next_id]
                raise HelperGone(f"coreml-helper does not take requests: {error}") from error
        return future

    def _read(self):
        for line in self._process.stdout:
            response = json.loads(line)
            with self._lock:
                if response["id"] == -1:
                    # A request it could not read names no request: none in flight can be
                    # told its answer, so all fail (and their batches run again) rather than wait.
                    pending, self._pending = self._pending, {}
                else:
                    pending = {}
                future = self._pending.pop(response["id"], None)
            for waiting in pending.values():
                waiting.set_exception(RuntimeError(f"coreml-helper could not read a request: {response['message']}"))
            if future is not None:
                future.set_result(response)
        status = self._process.wait()
        with self._lock:
            self._gone = True
            pending, self._pending = self._pending, {}
        for future in pending.values():
            future.set_exception(HelperGone(f"coreml-helper exited with status {status}"))


class HelperPlugin:
    """A Dask worker plugin: the worker's one helper, started when the worker joins.

    classify() may run on several of the worker's threads at once; a helper that has
    died is replaced before the next batch (the batch it took down fails and is retried).
    """

    name = PLUGIN_NAME

    def __init__(self, helper, model):
        self.helper = helper
        self.model = model
        self._process = None
        self._lock = None

    def setup(self, worker):
        self._lock = threading.Lock()
        self._process = HelperProcess(self.helper, self.model)

    def teardown(self, worker):
        if self._process is not None:
            self._process.close()

    def classify(self, paths):
        with self._lock:
            if self._process.gone:
                self._process.close()
                self._process = HelperProcess(self.helper, self.model)
            process = self._process
        with tempfile.TemporaryDirectory(prefix="classify-on-dask-names-") as links:
            sent = [utf8_path(path, links, i) for i, path in enumerate(paths)]
            responses = process.classify(sent)
        for path, link, response in zip(paths, sent, responses):
            if link != path and "message" in response:
                response["message"] = response["message"].replace(link, shown(path))
        return responses


def utf8_path(path, links, index):
    """`path` itself when it is UTF-8; else a symbolic link to it in `links` with a UTF-8
    name that keeps its extension (a container may be known by it alone)."""
    try:
        path.encode("utf-8")
        return path
    except UnicodeEncodeError:
        extension = os.path.splitext(path)[1]
        extension = extension if extension.isascii() and extension.isprintable() else ""
        link = os.path.join(links, f"{index}{extension}")
        os.symlink(os.fsencode(path), link)
        return link


def shown(path):
    """`path` for a message: bytes that are not UTF-8 as U+FFFD."""
    return path.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def file_field(path):
    """The "file" of a line: the name as text, or {"bytes": BASE64} when it is not UTF-8."""
    try:
        path.encode("utf-8")
        return path
    except UnicodeEncodeError:
        return {"bytes": base64.b64encode(path.encode("utf-8", "surrogateescape")).decode("ascii")}


def classify_batch(paths):
    """A Dask task: the responses of this worker's helper for `paths`."""
    from distributed import get_worker
    return get_worker().plugins[PLUGIN_NAME].classify(paths)


def result_line(file, response, model):
    """The JSON line of one file: "file" first, then the response without its "id", then "model"."""
    fields = {"file": file_field(file)}
    fields.update((key, value) for key, value in response.items() if key != "id")
    fields["model"] = model
    return json.dumps(fields, ensure_ascii=False, separators=(",", ":")) + "\n"


def model_identity(cli, model):
    """The "model" object the command line's JSON lines carry for `model`."""
    named = subprocess.run([cli, "--model", model, "--model-identity"], stdout=subprocess.PIPE)
    if named.returncode != 0:
        raise SystemExit(named.returncode)
    return json.loads(named.stdout)


def files_to_classify(cli, model, out, inputs):
    """The files the command line would classify for `inputs` and resuming into `out`
    (NUL-separated, so that names may hold line feeds)."""
    listed = subprocess.run([cli, "--model", model, "--list-files", "--null", "--resume", out, "--", *inputs],
                            stdout=subprocess.PIPE)
    if listed.returncode != 0:
        raise SystemExit(listed.returncode)
    return [name for name in listed.stdout.decode("utf-8", "surrogateescape").split("\0") if name]


def open_out(out):
    """OUT opened for appending and locked as instrument-classify --resume locks it."""
    fd = os.open(out, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise SystemExit(f"{PROGRAM}: cannot resume {out}: another run is appending to it")
    return fd


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def start_client(scheduler, threads_per_worker):
    """A client of the cluster, and the local cluster when this run started one."""
    from distributed import Client, LocalCluster
    if not scheduler.startswith("local:"):
        return Client(scheduler), None
    cluster = LocalCluster(n_workers=int(scheduler[len("local:"):]), threads_per_worker=threads_per_worker,
                           processes=True, host="127.0.0.1", dashboard_address=None,
                           silence_logs=logging.ERROR)
    return Client(cluster), cluster


def run(args):
    model = model_identity(args.cli, args.model)
    files = files_to_classify(args.cli, args.model, args.out, args.inputs)
    out_fd = open_out(args.out)
    if not files:
        print(f"{PROGRAM}: nothing to classify", file=sys.stderr)
        return 0
    from distributed import as_completed

    start = time.monotonic()
    client, cluster = start_client(args.scheduler, args.threads_per_worker)
    failed = unfinished = 0
    first_error = None
    written = set()
    try:
        client.register_worker_plugin(HelperPlugin(args.helper, os.path.abspath(args.model)), name=PLUGIN_NAME)
        ready = time.monotonic()
        batches = [files[i:i + args.batch] for i in range(0, len(files), args.batch)]
        # The helpers may run anywhere: they get absolute paths, OUT keeps the paths as listed.
        futures = {client.submit(classify_batch, [os.path.abspath(f) for f in batch], pure=False,
                                 retries=args.retries): batch for batch in batches}
        for future, responses in as_completed(futures, with_results=True):
            batch = futures.pop(future)
            if future.status == "error":
                # Not written: the files stay unanswered, and a run started again takes them.
                unfinished += len(batch)
                first_error = first_error or f"{type(responses).__name__}: {responses}"
                continue
            text = ""
            for file, response in zip(batch, responses):
                if file in written:
                    continue
                written.add(file)
                failed += not response["ok"]
                text += result_line(file, response, model)
            write_all(out_fd, text.encode("utf-8"))
    finally:
        if cluster is None:
            # A cluster that stays up ends this run's helpers: its workers serve other jobs.
            try:
                client.unregister_worker_plugin(PLUGIN_NAME)
            except Exception:  # the plugin never reached the workers, or they are gone
                pass
        client.close()
        if cluster is not None:
            cluster.close()
        os.close(out_fd)
    seconds = time.monotonic() - ready
    print(f"{PROGRAM}: {len(written)} files in {seconds:.2f} s ({len(written) / seconds:.1f} files/s) "
          f"once the cluster and its helpers were up ({ready - start:.2f} s), {failed} failed", file=sys.stderr)
    if unfinished:
        print(f"{PROGRAM}: {unfinished} files not classified ({first_error}); run again to take them",
              file=sys.stderr)
    return 1 if failed or unfinished else 0


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Classifies audio files and folders on a Dask cluster; one JSON line per file "
                                  "is appended to OUT, and a run started again skips the files OUT answers.")
    parser.add_argument("--scheduler", required=True,
                        help="a scheduler's address (tcp://host:8786), or local:N for N local worker processes")
    parser.add_argument("--model", required=True, help="model directory, as the helper's configure takes it")
    parser.add_argument("--out", required=True, help="results file (JSON lines), appended to and resumed")
    parser.add_argument("--batch", type=int, default=8, help="files per task (default 8)")
    parser.add_argument("--threads-per-worker", type=int, default=2,
                        help="with local:N, batches in flight per worker (default 2)")
    parser.add_argument("--retries", type=int, default=2,
                        help="times a batch whose helper died is run again (default 2); a batch whose "
                             "worker died runs again anyway")
    parser.add_argument("--helper", default=str(BUILD_DIR / "coreml-helper"), help="coreml-helper executable")
    parser.add_argument("--cli", default=str(BUILD_DIR / "instrument-classify"),
                        help="instrument-classify executable, which lists the files")
    parser.add_argument("inputs", nargs="+", metavar="FILES_OR_FOLDERS")
    args = parser.parse_args(argv)
    if args.scheduler.startswith("local:") and not (args.scheduler[len("local:"):].isdigit()
                                                    and int(args.scheduler[len("local:"):]) >= 1):
        parser.error(f"--scheduler local:N needs a whole number of workers, got '{args.scheduler}'")
    if args.batch < 1 or args.threads_per_worker < 1 or args.retries < 0:
        parser.error("--batch and --threads-per-worker need 1 or more, --retries 0 or more")
    return args


def main(argv):
    args = parse_arguments(argv)
    try:
        return run(args)
    except SystemExit:
        raise
    except Exception as error:  # the run cannot go on: say why in one line
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
