"""Files through zelk-host process: one file, or many on a local pool of
workers or a Dask cluster. The tool does the file handling (formats,
outputs written complete or not at all, signals); this side checks the
settings once, runs the tool and turns its exit status, its one-line error
and its report into Python exceptions, warnings or per-file results."""

from __future__ import annotations

import concurrent.futures
import errno
import json
import math
import numbers
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Union

import numpy as np

import zelk

PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class FileResult:
    """What became of one file: `ok` with the output written, or not, with
    the tool's exit `status` (negative: killed by that signal) and its
    one-line `error`; `warnings` are the tool's warnings and `report` its
    report as a dict (the output's type, encoding and bits, frames,
    parameters at the end, clips and levels), None when it failed."""

    input: str
    output: str
    ok: bool
    status: int
    error: Optional[str] = None
    warnings: List[str] = field(default_factory=list)
    seconds: float = 0.0
    report: Optional[Dict[str, Any]] = None


# The tool's flags as the Python arguments that stand for them, so that its
# messages speak of what the caller wrote.
_FLAGS = [
    (re.compile(r"--zero-nonfinite"), "zero_nonfinite=True"),
    (re.compile(r"unknown --(\w+)"), r"unknown \1"),
    (re.compile(r"--param\b"), "a value"),
    (re.compile(r"--automate\b"), "automation"),
    (re.compile(r"--([a-z]+)"), r"\1="),
]


def _python_words(message: str) -> str:
    for pattern, words in _FLAGS:
        message = pattern.sub(words, message)
    return message


def _message(line: str) -> str:
    """A warning line of the tool's without "zelk-host: warning: "."""
    text = line.partition("warning: ")[2] if "warning: " in line else line
    return _python_words(text.strip())


def _settings_args(
    module: Optional[PathLike],
    block: Optional[int],
    mask: Optional[int],
    tail: Optional[float],
    params: Optional[Mapping],
    named: Mapping,
    type: Optional[str] = None,
    encoding: Optional[str] = None,
    bits: Optional[int] = None,
    zero_nonfinite: bool = False,
    outputs: Iterable[str] = (),
    batch: bool = False,
    format_given: bool = False,
) -> List[str]:
    """The tool's options for these settings, checked now against the
    module with the tool's messages, so that a mistake is one ValueError
    and not a failure per file. `outputs` are the output names, whose
    extensions must name a type the tool knows."""
    m = module if isinstance(module, zelk.Module) else zelk.load(module)
    arguments = ["module", "block", "mask", "tail", "type", "encoding", "bits", "zero_nonfinite", "params"]
    if batch:
        arguments += ["workers", "client", "format", "timeout", "progress"]
    zelk._check_names(m._m, named, arguments)
    fixed, automated = m._texts(zelk._items(params, named))
    args: List[str] = []
    if module is not None:
        args += ["--module", os.path.abspath(m.path)]
    for text in fixed:
        args += ["--param", text]
    for text in automated:
        args += ["--automate", text]
    if block is not None:
        args += ["--block", str(zelk._check_range("block", block, 1, zelk._MAX_BLOCK))]
    if mask is not None:
        args += ["--mask", str(zelk._check_range("mask", mask, 0, 0xFFFF))]
    if tail is not None:
        args += ["--tail", repr(zelk._tail_seconds(tail))]
    for name, value in (("type", type), ("encoding", encoding)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name} must be a string, not {value.__class__.__name__}")
    if bits is not None:
        bits = zelk._check_range("bits", bits, 1, 64)
    if not isinstance(zero_nonfinite, bool):
        raise TypeError(f"zero_nonfinite must be True or False, not {zero_nonfinite!r}")
    # The format as far as no input can change it, for each extension among
    # the outputs (all of them for one file; in a batch without type or
    # encoding or bits the per-file run says which names it cannot write).
    checked = set()
    for output in list(outputs) or [""]:
        extension = "" if type else os.path.splitext(output)[1].lower()
        if extension in checked or (batch and not (type or encoding or bits or format_given)):
            continue
        checked.add(extension)
        try:
            zelk._zelk.check_format(output, type or "", encoding or "", bits or 0)
        except ValueError as e:
            if str(e).startswith("unknown output type") and batch:
                if not format_given:
                    continue
                raise ValueError(f"unknown format {extension[1:]!r} (known: {zelk._zelk.known_types()})") from None
            raise ValueError(_python_words(str(e))) from None
    if type:
        args += ["--type", type]
    if encoding:
        args += ["--encoding", encoding]
    if bits is not None:
        args += ["--bits", str(bits)]
    if zero_nonfinite:
        args.append("--zero-nonfinite")
    return args


def _timeout(timeout: Any) -> Optional[float]:
    """The batch's timeout in seconds, or None for no limit (None or inf)."""
    if timeout is None:
        return None
    if isinstance(timeout, (bool, np.bool_)) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {timeout.__class__.__name__}")
    seconds = float(timeout)
    if not seconds > 0:
        raise ValueError(f"timeout {timeout} must be a positive number of seconds")
    return None if math.isinf(seconds) else seconds


def _failed(job: Mapping, error: str, status: int = 1, start: Optional[float] = None) -> FileResult:
    seconds = 0.0 if start is None else time.monotonic() - start
    return FileResult(input=job["input"], output=job["output"], ok=False, status=status, error=error,
                      seconds=seconds)


class _Running:
    """The tool processes a local batch has running, so that a timeout can
    stop them (the tool removes its unfinished output on SIGTERM)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.processes: set = set()
        self.stopped = False

    def add(self, process: subprocess.Popen) -> None:
        with self.lock:
            if self.stopped:
                process.terminate()
            self.processes.add(process)

    def remove(self, process: subprocess.Popen) -> None:
        with self.lock:
            self.processes.discard(process)

    def stop(self) -> None:
        with self.lock:
            self.stopped = True
            for process in self.processes:
                process.terminate()


_POLL_SECONDS = 0.25


def _cancellation() -> Optional[Callable[[], bool]]:
    """On a Dask worker, a test of whether the running task has been
    cancelled or released (its futures cancelled, or its client gone), or
    its worker is closing; None elsewhere."""
    try:
        from distributed import get_worker

        worker = get_worker()
        key = worker.get_current_task()
    except Exception:
        return None

    def cancelled() -> bool:
        try:
            task = worker.state.tasks.get(key)
            status = getattr(worker.status, "name", "running")
        except AttributeError:  # a version of distributed that keeps its state elsewhere
            return False
        return task is None or task.state in ("cancelled", "released", "forgotten") or status in (
            "closing", "closed", "failed")

    return cancelled


def _run(job: Mapping, running: Optional[_Running] = None) -> FileResult:
    """Runs the tool on one file; every failure becomes the result."""
    start = time.monotonic()
    if job.get("skip"):
        return _failed(job, job["skip"], start=start)
    try:
        tool = job["tool"] or zelk.tool_path()
        with subprocess.Popen(
            # "--": file names that start with a dash are names, not options.
            [tool, "process", "--quiet", "--json", *job["args"], "--", job["input"], job["output"]],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            errors="replace",
        ) as process:
            if running is not None:
                running.add(process)
            # The batch's deadline, by the caller's clock: a tool still
            # running then is stopped, so that no worker stays busy with it.
            # On a cluster the tool is also stopped once the task is
            # cancelled (the caller interrupted, or lost the scheduler).
            deadline = job.get("deadline")
            cancelled = _cancellation() if job.get("cluster") else None
            try:
                while True:
                    left = None if deadline is None else max(deadline - time.time(), 0.001)
                    wait = left if cancelled is None else min(left or _POLL_SECONDS, _POLL_SECONDS)
                    try:
                        stdout, stderr = process.communicate(timeout=wait)
                        break
                    except subprocess.TimeoutExpired:
                        if deadline is not None and time.time() >= deadline:
                            why = "at the batch's timeout"
                        elif cancelled is not None and cancelled():
                            why = "as its task was cancelled on the cluster"
                        else:
                            continue
                    process.terminate()
                    stdout, stderr = process.communicate()
                    stderr += f"\nzelk-host: stopped {why} (exit status {process.returncode})"
                    process.returncode = 1
                    break
            finally:
                if running is not None:
                    running.remove(process)
        status = process.returncode
        if running is not None and running.stopped and status not in (0, 1):
            stderr += f"\nzelk-host: stopped at the batch's timeout (exit status {status})"
            status = 1
    except (OSError, zelk.ZelkError) as e:
        status, stderr, stdout = 1, f"zelk-host: {e}", ""
    lines = [_message(line) for line in stderr.splitlines() if "warning:" in line]
    error, report = None, None
    if status < 0:
        error = f"zelk-host was killed by {signal.Signals(-status).name}"
    elif status != 0:
        error = _python_words(zelk._tool_message(stderr)) or f"zelk-host failed with exit status {status}"
    else:
        try:
            report = json.loads(stdout)
        except ValueError:
            report = None
    return FileResult(
        input=job["input"],
        output=job["output"],
        ok=status == 0,
        status=status,
        error=error,
        warnings=lines,
        seconds=time.monotonic() - start,
        report=report,
    )


def process_file(
    input: PathLike,
    output: PathLike,
    *,
    module: "PathLike | zelk.Module | None" = None,
    block: Optional[int] = None,
    mask: Optional[int] = None,
    tail: Optional[float] = None,
    type: Optional[str] = None,
    encoding: Optional[str] = None,
    bits: Optional[int] = None,
    zero_nonfinite: bool = False,
    params: Optional[Mapping] = None,
    **named: Any,
) -> FileResult:
    """Filter one audio file with zelk-host process: any format libsndfile
    reads, the output in the input's format or the one its extension (or
    `type`: "wav", "flac", "aiff", ...) names, with `encoding`
    ("signed-integer", "floating-point", ...) and `bits` as given or else
    the input's, written to a temporary file and renamed only when
    complete. `zero_nonfinite` replaces NaN and infinite input samples by
    0 before the module. Settings are checked before the tool starts.
    Raises ValueError for a usage mistake (the tool's exit status 2) and
    ZelkError for any other failure, with the tool's message; the tool's
    warnings are issued as ZelkWarning."""
    input, output = _file_path("input", input), _file_path("output", output)
    args = _settings_args(module, block, mask, tail, params, named, type, encoding, bits, zero_nonfinite,
                          [output])
    result = _run(dict(tool=zelk.tool_path(), args=args, input=input, output=output))
    for line in result.warnings:
        warnings.warn(line, zelk.ZelkWarning, stacklevel=2)
    if not result.ok:
        raise (ValueError if result.status == 2 else zelk.ZelkError)(result.error)
    return result


def _file_path(what: str, path: Any) -> str:
    """`path` made absolute, so that the tool takes no name for an option
    (one that starts with "-") and none for its standard streams ("-")."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        raise TypeError(f"{what} must be a str or os.PathLike path, not bytes")
    if "\0" in text:
        raise ValueError(f"{what} {text!r} contains a NUL character")
    if text == "-":
        raise ValueError(f"{what} '-' would be a standard stream: files only (name a file './-' if need be)")
    return os.path.abspath(text)


def _describe(path: Path) -> Optional[str]:
    """Why a folder entry is not run, or None for a file the tool can read."""
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        return "a link to nothing" if path.is_symlink() else "gone"
    except OSError as e:
        if e.errno == errno.ELOOP:
            return "a loop of links"
        return e.strerror or str(e)
    if stat.S_ISREG(mode):
        return None
    kinds = [(stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
             (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")]
    return next((name for test, name in kinds if test(mode)), "not a regular file")


def _inputs(inputs: "PathLike | Iterable[PathLike]") -> List[tuple]:
    """(absolute path, reason it is skipped or None) for every input."""
    if isinstance(inputs, (str, os.PathLike)):
        folder = Path(inputs)
        if not folder.is_dir():
            raise ValueError(f"{folder} is not a folder (give a folder or a list of files)")
        entries = sorted(folder.iterdir())
        return [(os.path.abspath(p), _skip_reason(p)) for p in entries]
    if isinstance(inputs, bytes):
        raise TypeError("inputs must be a folder or a list of files, not bytes")
    return [(_file_path("an input", p), None) for p in inputs]


def _skip_reason(path: Path) -> Optional[str]:
    why = _describe(path)
    return None if why is None else f"{path} was not processed: it is {why}, not a file"


def _outputs(files: List[str], out_dir: Path, format: Optional[str]) -> List[str]:
    outputs, taken = [], {}
    for file in files:
        name = Path(file).name if format is None else Path(file).stem + "." + format.lstrip(".")
        out = out_dir / name
        if out in taken:
            raise ValueError(f"{taken[out]} and {file} would both be written to {out}")
        # realpath, unlike Path.resolve, gives a path for a link loop too.
        if os.path.realpath(file) == os.path.realpath(out):
            raise ValueError(f"output {out} is the input itself")
        taken[out] = file
        outputs.append(str(out))
    return outputs


class _Progress:
    """A line on stderr, rewritten as files finish."""

    def __init__(self, total: int):
        self.total, self.done, self.failed = total, 0, 0

    def __call__(self, result: FileResult, done: int, total: int) -> None:
        self.done, self.failed = done, self.failed + (not result.ok)
        failed = f", {self.failed} failed" if self.failed else ""
        end = "\n" if done == total else ""
        print(f"\rzelk: {done}/{total} files{failed}", end=end, file=sys.stderr, flush=True)


def _lost(future: Any, client: Any, timed_out: bool) -> str:
    """Why a Dask task gave no result."""
    if future.status == "cancelled":
        if timed_out:
            return "not finished within the batch's timeout (cancelled)"
        if getattr(client, "status", "running") != "running":
            return "lost: the client lost its connection to the scheduler"
        return "lost: the task was cancelled on the cluster"
    try:
        error = future.exception()
    except BaseException as e:  # the client is gone
        error = e
    if error is None:
        return f"lost on the cluster (task {future.status})"
    return f"lost on the cluster: {error.__class__.__name__}: {error}"


def process_files(
    inputs: "PathLike | Iterable[PathLike]",
    out_dir: PathLike,
    *,
    workers: Optional[int] = None,
    client: Any = None,
    format: Optional[str] = None,
    timeout: Optional[float] = None,
    progress: "bool | Callable[[FileResult, int, int], None] | None" = None,
    module: "PathLike | zelk.Module | None" = None,
    block: Optional[int] = None,
    mask: Optional[int] = None,
    tail: Optional[float] = None,
    type: Optional[str] = None,
    encoding: Optional[str] = None,
    bits: Optional[int] = None,
    zero_nonfinite: bool = False,
    params: Optional[Mapping] = None,
    **named: Any,
) -> List[FileResult]:
    """Filter many files, each with zelk-host process as process_file does
    (the same options), into `out_dir` (created if missing) under the same
    names, or with the extension `format` ("flac", say; it also chooses the
    type).

    `inputs` is a folder or a list of files. Every entry of a folder gets a
    result, in sorted order: one that is not a regular file (a subfolder, a
    FIFO, a link to nothing) gets a failed one saying so, without running.
    Paths are made absolute here, before any work leaves the caller.
    The files run on `workers` local processes of the tool at once (all
    cores by default), or, given a Dask `client`, as tasks on its cluster:
    there the zelk package must be importable on the workers and the files
    reachable at the same absolute paths.

    Nothing is lost: the result holds one FileResult per input, in input
    order. A file that fails does not stop the others. A Dask task whose
    worker dies is run again on another worker by the scheduler, up to its
    `distributed.scheduler.allowed-failures` (3 by default); after that,
    or when the connection is lost, the file's result is a failure saying
    why, and the finished files keep theirs. `timeout` (seconds for the
    whole batch) gives the files not finished by then a failed result
    (on a cluster they are cancelled; locally the running ones finish).
    Settings, formats included, are checked once, before any file starts
    and before `out_dir` is made (ValueError). `progress`: True for a line
    on stderr (the default on a terminal), or a function called as
    progress(result, done, total) as each file finishes."""
    # Every argument is checked before anything is made or started.
    timeout = _timeout(timeout)
    if workers is not None:
        if client is not None:
            raise ValueError("workers is for the local pool: a Dask client runs as many as its cluster has")
        zelk._check_range("workers", workers, 1, 4096)
    if client is not None and not (callable(getattr(client, "map", None)) and callable(getattr(client, "cancel", None))):
        raise TypeError(f"client must be a Dask distributed.Client, not {client.__class__.__name__}")
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be True, False, None or a function, not {progress.__class__.__name__}")
    entries = _inputs(inputs)
    files = [path for path, _ in entries]
    if format is not None and (not isinstance(format, str) or not format.strip(".")):
        raise ValueError(f"format must name a type such as 'flac', not {format!r}")
    if format is not None and isinstance(type, str) and type.lower() != format.lstrip(".").lower():
        raise ValueError(f"format {format!r} and type {type!r} disagree: format names the outputs' "
                         "extension and type; give one of them, or the same")
    out = Path(_file_path("out_dir", out_dir))
    if out.exists() and not out.is_dir():
        raise ValueError(f"out_dir {out} is not a folder")
    outputs = _outputs(files, out, format)
    args = _settings_args(module, block, mask, tail, params, named, type, encoding, bits, zero_nonfinite,
                          outputs, batch=True, format_given=format is not None)
    if progress is None:
        progress = sys.stderr.isatty()
    report = _Progress(len(files)) if progress is True else (progress or None)
    out.mkdir(parents=True, exist_ok=True)
    # On a cluster each worker finds its own tool; locally it is found once.
    tool = None if client is not None else zelk.tool_path()
    deadline = None if timeout is None else time.time() + float(timeout)
    jobs = [dict(tool=tool, args=args, input=i, output=o, skip=why, deadline=deadline)
            for (i, why), o in zip(entries, outputs)]
    results: List[Optional[FileResult]] = [None] * len(jobs)
    done = 0

    def finished(index: int, result: FileResult) -> None:
        nonlocal done
        if results[index] is not None:
            return
        results[index] = result
        done += 1
        if report:
            report(result, done, len(jobs))

    for index, job in enumerate(jobs):
        if job["skip"]:
            finished(index, _failed(job, job["skip"]))
    work = [i for i, job in enumerate(jobs) if not job["skip"]]
    if client is not None:
        _on_cluster(client, jobs, work, finished, timeout)
    else:
        _on_cores(workers, jobs, work, finished, timeout)
    for i, job in enumerate(jobs):
        if results[i] is None:
            finished(i, _failed(job, f"not finished within the timeout of {timeout} s"))
    return [r for r in results if r is not None]


def _on_cluster(client: Any, jobs: List[dict], work: List[int], finished: Callable,
                timeout: Optional[float]) -> None:
    from distributed import as_completed

    if not work:
        return
    futures = client.map(_run, [dict(jobs[i], cluster=True) for i in work], pure=False)
    where = {f.key: i for i, f in zip(work, futures)}
    timer = None
    timed_out = threading.Event()

    def stop() -> None:
        timed_out.set()
        client.cancel(futures)

    if timeout is not None:
        # Cancelled tasks come out of as_completed as the others do.
        timer = threading.Timer(float(timeout), stop)
        timer.daemon = True
        timer.start()
    try:
        for future in as_completed(futures):
            index = where[future.key]
            try:
                if future.status == "finished":
                    finished(index, future.result())
                    continue
            except Exception:
                pass
            finished(index, _failed(jobs[index], _lost(future, client, timed_out.is_set())))
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        if timer is not None:
            timer.cancel()


def _on_cores(workers: Optional[int], jobs: List[dict], work: List[int], finished: Callable,
              timeout: Optional[float]) -> None:
    count = workers if workers is not None else (os.cpu_count() or 1)
    count = zelk._check_range("workers", count, 1, 4096)
    # The tool runs in child processes, so threads are enough to keep
    # `count` of them busy. On an interrupt the files not yet started are
    # dropped; the running ones see the signal themselves.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=count)
    running = _Running()
    futures = {pool.submit(_run, jobs[i], running): i for i in work}

    def collect(future: concurrent.futures.Future) -> None:
        index = futures[future]
        try:
            finished(index, future.result())
        except Exception as e:
            finished(index, _failed(jobs[index], f"{e.__class__.__name__}: {e}"))

    try:
        for future in concurrent.futures.as_completed(futures, timeout=timeout):
            collect(future)
    except concurrent.futures.TimeoutError:
        # The files not started are dropped and those running are stopped;
        # the finished keep their results.
        running.stop()
        pool.shutdown(wait=True, cancel_futures=True)
        for future in futures:
            if future.done() and not future.cancelled():
                collect(future)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
