"""Files through zelk-host process: one file, or many on a local pool of
workers or a Dask cluster. The tool does the file handling (formats,
outputs written complete or not at all, signals); this side checks the
settings once, runs the tool and turns its exit status and its one-line
error into Python exceptions or per-file results."""

from __future__ import annotations

import concurrent.futures
import os
import signal
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, List, Mapping, Optional, Union

import zelk

PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class FileResult:
    """What became of one file: ``ok`` with the output written, or not,
    with the tool's exit ``status`` (negative: killed by that signal) and
    its one-line ``error``; ``warnings`` are the tool's warning lines."""

    input: str
    output: str
    ok: bool
    status: int
    error: Optional[str] = None
    warnings: List[str] = field(default_factory=list)
    seconds: float = 0.0


def _settings_args(
    module: Optional[PathLike],
    block: Optional[int],
    mask: Optional[int],
    tail: Optional[float],
    params: Optional[Mapping],
    named: Mapping,
) -> List[str]:
    """The tool's options for these settings, checked now against the
    module with the tool's messages, so that a mistake is one ValueError
    and not a failure per file."""
    m = module if isinstance(module, zelk.Module) else zelk.load(module)
    fixed, automated = m._texts(zelk._items(params, named))
    args: List[str] = []
    if module is not None:
        args += ["--module", m.path]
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
    return args


def _run(job: Mapping) -> FileResult:
    """Runs the tool on one file; every failure becomes the result."""
    start = time.monotonic()
    try:
        tool = job["tool"] or zelk.tool_path()
        done = subprocess.run(
            # "--": file names that start with a dash are names, not options.
            [tool, "process", "--quiet", *job["args"], "--", job["input"], job["output"]],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            errors="replace",
        )
        status, stderr = done.returncode, done.stderr
    except (OSError, zelk.ZelkError) as e:
        status, stderr = 1, f"zelk-host: {e}"
    lines = [line for line in stderr.splitlines() if "warning:" in line]
    error = None
    if status < 0:
        error = f"zelk-host was killed by {signal.Signals(-status).name}"
    elif status != 0:
        error = zelk._tool_message(stderr) or f"zelk-host failed with exit status {status}"
    return FileResult(
        input=job["input"],
        output=job["output"],
        ok=status == 0,
        status=status,
        error=error,
        warnings=lines,
        seconds=time.monotonic() - start,
    )


def process_file(
    input: PathLike,
    output: PathLike,
    *,
    module: "PathLike | zelk.Module | None" = None,
    block: Optional[int] = None,
    mask: Optional[int] = None,
    tail: Optional[float] = None,
    params: Optional[Mapping] = None,
    **named: Any,
) -> FileResult:
    """Filter one audio file with zelk-host process: any format libsndfile
    reads, the output in the input's format or the one its extension names,
    written to a temporary file and renamed only when complete. Raises
    ValueError for a usage mistake (exit status 2) and ZelkError for any
    other failure, with the tool's message; the tool's warnings are issued
    as Python warnings."""
    args = _settings_args(module, block, mask, tail, params, named)
    result = _run(dict(tool=zelk.tool_path(), args=args, input=os.fspath(input), output=os.fspath(output)))
    for line in result.warnings:
        warnings.warn(zelk._tool_message(line) or line, stacklevel=2)
    if not result.ok:
        raise (ValueError if result.status == 2 else zelk.ZelkError)(result.error)
    return result


def _inputs(inputs: "PathLike | Iterable[PathLike]") -> List[str]:
    if isinstance(inputs, (str, os.PathLike)):
        folder = Path(inputs)
        if not folder.is_dir():
            raise ValueError(f"{folder} is not a folder (give a folder or a list of files)")
        return [str(p) for p in sorted(folder.iterdir()) if p.is_file()]
    return [os.fspath(p) for p in inputs]


def _outputs(files: List[str], out_dir: Path, format: Optional[str]) -> List[str]:
    outputs, taken = [], {}
    for file in files:
        name = Path(file).name if format is None else Path(file).stem + "." + format.lstrip(".")
        out = out_dir / name
        if out in taken:
            raise ValueError(f"{taken[out]} and {file} would both be written to {out}")
        if Path(file).resolve() == out.resolve():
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


def process_files(
    inputs: "PathLike | Iterable[PathLike]",
    out_dir: PathLike,
    *,
    workers: Optional[int] = None,
    client: Any = None,
    format: Optional[str] = None,
    progress: "bool | Callable[[FileResult, int, int], None] | None" = None,
    module: "PathLike | zelk.Module | None" = None,
    block: Optional[int] = None,
    mask: Optional[int] = None,
    tail: Optional[float] = None,
    params: Optional[Mapping] = None,
    **named: Any,
) -> List[FileResult]:
    """Filter many files, each with zelk-host process as process_file does,
    into ``out_dir`` (created if missing) under the same names, or with
    the extension ``format`` ("flac", say).

    ``inputs`` is a folder (its files, sorted) or a list of files. They run
    on ``workers`` local processes of the tool at once (all cores by
    default), or, given a Dask ``client``, as tasks on its cluster: there
    the zelk package must be importable on the workers and the files
    reachable at the same paths. A file that fails does not stop the
    others: the result, one FileResult per input in input order, says which
    failed and why. Settings are checked once, before any file is
    started (ValueError). ``progress``: True for a line on stderr (the
    default on a terminal), or a function called as progress(result,
    done, total) as each file finishes."""
    files = _inputs(inputs)
    out = Path(out_dir)
    outputs = _outputs(files, out, format)
    args = _settings_args(module, block, mask, tail, params, named)
    out.mkdir(parents=True, exist_ok=True)
    if progress is None:
        progress = sys.stderr.isatty()
    report = _Progress(len(files)) if progress is True else (progress or None)
    # On a cluster each worker finds its own tool; locally it is found once.
    tool = None if client is not None else zelk.tool_path()
    jobs = [dict(tool=tool, args=args, input=i, output=o) for i, o in zip(files, outputs)]
    results: List[Optional[FileResult]] = [None] * len(jobs)

    def finished(index: int, result: FileResult) -> None:
        results[index] = result
        if report:
            report(result, sum(r is not None for r in results), len(jobs))

    if client is not None:
        from distributed import as_completed

        futures = client.map(_run, jobs, pure=False)
        where = {f.key: i for i, f in enumerate(futures)}
        try:
            for future in as_completed(futures):
                finished(where[future.key], future.result())
        except BaseException:
            client.cancel(futures)
            raise
    else:
        count = workers if workers is not None else (os.cpu_count() or 1)
        count = zelk._check_range("workers", count, 1, 4096)
        # The tool runs in child processes, so threads are enough to keep
        # `count` of them busy. On an interrupt the files not yet started
        # are dropped; the running ones see the signal themselves.
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=count)
        try:
            futures = {pool.submit(_run, job): i for i, job in enumerate(jobs)}
            for future in concurrent.futures.as_completed(futures):
                finished(futures[future], future.result())
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    return [r for r in results if r is not None]
