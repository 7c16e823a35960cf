"""Drive ZELK DSP modules from Python: numpy arrays in and out, whole files
and folders of files through the zelk-host tool.

    import zelk
    m = zelk.load()                           # the module beside the package
    y = m.process(x, rate=48000, cutoff=800)  # x float32, (frames,) or (frames, channels)
    u = m.unit(rate=48000, channels=2)        # a unit for streaming
    curves = m.response(rate=48000, cutoff=[100, 1000, 5000])
    zelk.process_file("in.wav", "out.flac", cutoff=800)
    zelk.process_files(inputs, "out", cutoff=800, workers=8)

Parameters are named as in zelk-host: by index or by a case-insensitive
prefix of their name, as keyword arguments (`cutoff=800`) or in
`params={0: 800}`. A value is a number (or a string, read as the tool
reads it); a list of `(seconds, value)` points automates the parameter.
Every mistake is refused with the tool's own message, as `ValueError`;
a module or file that fails raises `ZelkError`.

Arrays: axis 0 is time, shape (frames,) or (frames, channels); a 2-D
array whose first axis is at most 16 long and shorter than its second is
refused as looking like (channels, frames) unless channels_first says
which it is. More than 16 channels need mask=, since the module filters
at most 16. Samples move to and from the module a block at a time, so
little beyond the output is held; a C-contiguous float32 array is read
where it lies. Float types are rounded to float32 and the output widened
back. int8, int16, int32 and uint8 are converted by libsndfile, as the
tool reads and writes PCM files: read as sample / 2**(bits-1) (uint8 less
128), written by scaling by 2**31, rounding to the nearest 32-bit integer
and, for 8 and 16 bits, dropping the low bits (rounding down), clipped at
full scale, so an integer array gives what zelk-host gives for a PCM file
of its width. Channels the mask leaves out come back exactly. The output
has the input's shape and dtype (or goes into out=). A call on at least
_zelk.RELEASE_SAMPLES samples releases the GIL while its blocks run, so
threads process in parallel; a shorter one keeps it, which costs less.
"""

from __future__ import annotations

import difflib
import inspect
import json
import math
import numbers
import operator
import os
import re
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, NamedTuple, Optional, Sequence

import numpy as np

from . import _location, _zelk
from ._zelk import ZelkError

__all__ = [
    "FileResult",
    "ZelkWarning",
    "Module",
    "Parameter",
    "Response",
    "CurveSummary",
    "Unit",
    "ZelkError",
    "default_module_path",
    "load",
    "process_file",
    "process_files",
    "tool_path",
]

__version__ = _location.VERSION

_HERE = os.path.dirname(os.path.abspath(__file__))
_MODULE_SUFFIX = ".so"


class ZelkWarning(UserWarning):
    """A warning of zelk-host's about a file it processed (samples that are
    not numbers, clipping, a damaged input, an output that keeps fewer
    bits, channels it cannot filter)."""


class Parameter(NamedTuple):
    """One row of a module's parameter table."""

    name: str
    minimum: float
    maximum: float
    default: float
    label: str
    description: str


class CurveSummary(NamedTuple):
    """What zelk-host response prints for a curve; None where it prints "-"."""

    label: str
    parameters: dict
    dc_gain_db: float
    minus_3db_hz: Optional[float]
    minus_6db_hz: Optional[float]
    slope_1_octave_db_per_octave: Optional[float]
    slope_2_octaves_db_per_octave: Optional[float]


@dataclass
class Response:
    """Gain and phase of a module, one row per curve.

    `gain_db` and `phase_deg` have shape (curves, frequencies); phase
    is unwrapped from DC. `labels` name the curves by the value of
    `parameter` (the one that took several values), as the tool's CSV
    columns do. `frequencies, gain_db, phase_deg = m.response(...)`
    unpacks the three arrays.
    """

    rate: int
    parameter: Optional[str]
    labels: list
    frequencies: np.ndarray
    gain_db: np.ndarray
    phase_deg: np.ndarray
    summary: list = field(default_factory=list)

    def __iter__(self):
        return iter((self.frequencies, self.gain_db, self.phase_deg))


def _resolve(path: str) -> str:
    return path if os.path.isabs(path) else os.path.normpath(os.path.join(_HERE, path))


def tool_path() -> str:
    """The zelk-host executable: $ZELK_HOST_TOOL, else the one built or
    installed with the package, else zelk-host on PATH."""
    env = os.environ.get("ZELK_HOST_TOOL")
    if env:
        return env
    beside = _resolve(_location.TOOL)
    if os.path.isfile(beside):
        return beside
    found = shutil.which("zelk-host")
    if found:
        return found
    raise ZelkError(f"zelk-host not found (looked for {beside} and on PATH; set ZELK_HOST_TOOL)")


def default_module_path() -> str:
    """The module built or installed with the package; failing that, the
    module zelk-host loads by default."""
    beside = _resolve(_location.MODULE)
    if os.path.isfile(beside):
        return beside
    try:
        tool = tool_path()
    except ZelkError:
        raise ZelkError(f"module not found: {beside}") from None
    done = subprocess.run([tool, "info", "--json"], capture_output=True, text=True)
    if done.returncode != 0:
        raise ZelkError(_tool_message(done.stderr) or f"module not found: {beside}")
    return json.loads(done.stdout)["module"]


def load(path_or_name: "str | os.PathLike[str] | None" = None) -> "Module":
    """Load a module: the default one, a file, or a module name (such as
    "dsp_lowpass_simple64") looked up beside the default module and in the
    folders of $ZELK_MODULE_PATH."""
    if path_or_name is None:
        return Module(default_module_path())
    text = os.fspath(path_or_name)
    if os.sep in text or os.path.exists(text):
        return Module(text)
    file = text if text.endswith(_MODULE_SUFFIX) else text + _MODULE_SUFFIX
    folders = [p for p in os.environ.get("ZELK_MODULE_PATH", "").split(os.pathsep) if p]
    try:
        folders.append(os.path.dirname(default_module_path()))
    except ZelkError:
        pass
    for folder in folders:
        candidate = os.path.join(folder, file)
        if os.path.isfile(candidate):
            return Module(candidate)
    raise ZelkError(f"module not found: {text} (looked in {', '.join(folders) or 'no folder'})")


# Values are handed to the module's checks as the text a user would give
# the tool: an integer's digits, or repr() of a float, the shortest text
# that reads back as that double, so m.process(x, cutoff=v) and
# `zelk-host process --param cutoff=<v>` set the same float32.
def _number_text(value: Any) -> str:
    if isinstance(value, str):
        if "\0" in value:
            raise ValueError(f"value {value!r} contains a NUL character")
        return value
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value.item()
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"a parameter value must be a number, not {type(value).__name__}")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return repr(float(value))


def _is_points(value: Any) -> bool:
    if isinstance(value, np.ndarray):
        return value.ndim > 0
    return not isinstance(value, (str, bytes, numbers.Real)) and isinstance(value, Sequence)


def _items(params: Optional[Mapping], named: Mapping) -> list:
    if params is not None and not isinstance(params, Mapping):
        raise TypeError(f"params must be a mapping of parameters to values, not {params.__class__.__name__}")
    items = list((params or {}).items()) + list(named.items())
    for key, _ in items:
        if isinstance(key, (bool, np.bool_)) or not isinstance(key, (str, numbers.Integral)):
            raise TypeError(f"a parameter is named by a string or an index, not {key!r}")
        if isinstance(key, str) and "\0" in key:
            raise ValueError(f"parameter name {key!r} contains a NUL character")
    return items


def _check_names(m: Any, named: Mapping, arguments: Sequence[str]) -> None:
    """Keyword arguments name parameters; one that names none and is close
    to an argument's name is a typo of that argument, and said so. A name
    is looked up first: one that is found is no typo, and the lookup costs
    a fraction of the comparisons with every argument."""
    for key in named:
        try:
            m.find(key)
        except ValueError as e:
            close = difflib.get_close_matches(key, arguments, n=1, cutoff=0.75)
            if close:
                raise ValueError(f"{e} (did you mean the argument {close[0]}=?)") from None


_PROCESS_ARGUMENTS = ("block", "mask", "tail", "out", "channels_first", "params", "private")
_RESPONSE_ARGUMENTS = ("rate", "frequencies", "params", "private")
_UNIT_ARGUMENTS = ("rate", "channels", "mask", "params")


# Sample types the extension moves itself, by kind and size, in either
# byte order; other float types (float16, longdouble) go through float32.
_MOVED = {("f", 4), ("f", 8), ("i", 1), ("i", 2), ("i", 4), ("u", 1)}
_MODULE_CHANNELS = 16


def _samples(x: Any, what: str) -> np.ndarray:
    if isinstance(x, np.ma.MaskedArray):
        raise TypeError(f"{what} is a masked array, whose mask the module cannot honour: pass "
                        f"{what}.filled(0) (or another fill) or {what}.data to say what the masked samples are")
    a = np.asarray(x)
    if a.dtype.kind != "f" and (a.dtype.kind, a.dtype.itemsize) not in _MOVED:
        raise TypeError(
            f"cannot process {a.dtype} samples: use float32, another float type, "
            "signed integers (int8, int16, int32) or uint8"
        )
    if a.ndim not in (1, 2):
        raise ValueError(f"{what} must have shape (frames,) or (frames, channels), not {a.shape}")
    return a


def _frames_view(a: np.ndarray, what: str, channels_first: Optional[bool], channels: Optional[int] = None):
    """A (frames, channels) view of `a` (never a copy), the shape of an
    output of `total` frames, and the (frames, channels) view of such an
    output."""
    if a.ndim == 1:
        if channels_first:
            raise ValueError(f"channels_first needs a 2-D {what}, not shape {a.shape}")
        return a[:, None], (lambda total: (total,)), (lambda y: y[:, None])
    if channels_first:
        return a.T, (lambda total: (a.shape[0], total)), (lambda y: y.T)
    rows, columns = a.shape
    if channels_first is None:
        looks_transposed = (
            rows == channels and columns != channels
            if channels is not None
            else 0 < rows <= _MODULE_CHANNELS and rows < columns
        )
        if looks_transposed:
            raise ValueError(
                f"{what} of shape {a.shape} looks like (channels, frames): axis 0 is time, so pass "
                f"{what}.T, or channels_first=True (channels_first=False takes it as "
                f"{rows} frames of {columns} channels)"
            )
    if columns == 0:
        raise ValueError(f"{what} has no channels")
    return a, (lambda total: (total, columns)), (lambda y: y)


def _output(a: np.ndarray, shape: tuple, out: Any) -> np.ndarray:
    if out is None:
        return np.empty(shape, dtype=a.dtype)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}; the output has shape {shape}")
    if out.dtype != a.dtype:
        raise TypeError(f"out has dtype {out.dtype}; the output has the input's, {a.dtype}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    return out


def _address(a: np.ndarray) -> int:
    return a.__array_interface__["data"][0]


def _move(
    x: Any,
    what: str,
    channels_first: Optional[bool],
    channels: Optional[int],
    tail_frames: int,
    out: Any,
    mask: Optional[int],
    run,
) -> np.ndarray:
    """`run(in_view, out_view)` over (frames, channels) views of `x` and
    of the output, made (or checked, for `out`) here. `mask` None: all
    channels, of which there may be at most 16."""
    a = _samples(x, what)
    view, shape_of, view_of = _frames_view(a, what, channels_first, channels)
    _check_channels(view.shape[1], mask, what)
    mask = 0xFFFF if mask is None else mask
    frames = view.shape[0]
    y = _output(a, shape_of(frames + tail_frames), out)
    yv = view_of(y)
    if (a.dtype.kind, a.dtype.itemsize) in _MOVED:
        # In place (out is x, or x its first frames) is safe block by
        # block; any other overlap would overwrite frames not yet read.
        if out is not None and _zelk.may_share_memory(a, y):
            same = _address(view) == _address(yv) and all(
                n <= 1 or a == b for n, a, b in zip(view.shape, view.strides, yv.strides)
            )
            if not same:
                view = view.copy()
        run(view, yv)
        return y
    # float16, longdouble: through a float32 buffer, in place; the channels
    # not filtered are copied back from x, so they are exact.
    buffer = np.empty((frames + tail_frames, view.shape[1]), np.float32)
    buffer[:frames] = view
    run(buffer[:frames], buffer)
    yv[...] = buffer
    del buffer
    for c in range(view.shape[1]):
        if c >= _MODULE_CHANNELS or not (mask >> c) & 1:
            yv[:frames, c] = view[:, c]
    return y


def _check_channels(channels: int, mask: Optional[int], what: str) -> None:
    if channels > _MODULE_CHANNELS and mask is None:
        raise ValueError(
            f"{what} has {channels} channels and the module filters at most {_MODULE_CHANNELS}: "
            f"pass mask= to say which of the first {_MODULE_CHANNELS} to filter (mask=0xFFFF for "
            f"all of them); channels past the {_MODULE_CHANNELS}th come back unchanged"
        )


def _check_range(what: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if value > high:
        raise ValueError(f"{what} {value} is out of range (at most {high})")
    if value < low:
        raise ValueError(f"{what} {value} is out of range (at least {low})")
    return value


# Module.process keeps the settings it checked and parsed for the last
# calls (up to this many different ones), by their arguments. The checks
# and the parsing run under the GIL and cost microseconds: with 8 threads
# filtering one-second arrays that much Python per call, every thread
# waiting for the GIL on every return, kept 8 threads at under 3 times one
# thread's throughput. Only arguments of the plain types are kept, types
# included in the key (True == 1, but True is refused); anything else is
# checked on every call.
_SETTINGS_KEPT = 64
_PLAIN = frozenset((int, float, str))


class _Settings:
    """Module.process's settings, checked and parsed; `run` hands them to
    the extension with each array."""

    def __init__(self, loaded, rate, block, mask, tail_frames, assignments, automations):
        self.mask, self.tail_frames = mask, tail_frames
        self._arguments = (rate, block, mask, tail_frames, assignments, automations)
        self.run = loaded.settings(*self._arguments)

    def through(self, loaded) -> "_Settings":
        """The same settings for another loaded module (a private copy)."""
        return _Settings(loaded, *self._arguments)


_READ_LOCK = threading.Lock()
_MAX_BLOCK = 1 << 20
_MAX_TAIL_SECONDS = 3600.0


def _frames(seconds: float, rate: int) -> int:
    """Seconds as frames, as the tool counts them (std::llround): to the
    nearest, halves away from zero (Python's round() takes halves to even)."""
    product = seconds * rate
    whole = math.floor(product)
    return int(whole) + (1 if product - whole >= 0.5 else 0)


def _flag(what: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be True or False, not {value!r}")
    return bool(value)


def _tail_seconds(tail: Any) -> float:
    if isinstance(tail, np.ndarray) and tail.ndim == 0:
        tail = tail.item()
    if isinstance(tail, (bool, np.bool_)) or not isinstance(tail, numbers.Real):
        raise TypeError(f"tail must be a number of seconds, not {type(tail).__name__}")
    seconds = float(tail)
    if not np.isfinite(seconds) or seconds < 0.0:
        raise ValueError(f"tail {tail} must be a finite number of seconds, not negative")
    if seconds > _MAX_TAIL_SECONDS:
        raise ValueError(f"tail {tail} is too long (at most 3600 seconds)")
    return seconds


class Module:
    """A loaded ZELK DSP module (see zelk.load)."""

    def __init__(self, path: "str | os.PathLike[str]"):
        # The absolute path, so that a later chdir changes nothing, and the
        # file held open: a private copy is made of the file loaded, even
        # if another has since taken its name.
        path = os.path.abspath(os.fspath(path))
        self._fd = None
        try:
            self._fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
        except OSError:
            pass  # the loader says why
        self._m = _zelk.Module(path)
        if self._fd is not None:
            held, named = os.fstat(self._fd), os.stat(path)
            if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
                raise ZelkError(f"module {path}: the file was replaced while it was loaded")
            self._stamp = (held.st_size, held.st_mtime_ns)
        self._parameters = tuple(Parameter(*row) for row in self._m.parameters())
        self._settings = {}  # process's checked settings by _settings_key

    def __del__(self):
        fd, self._fd = getattr(self, "_fd", None), None
        if fd is not None:
            os.close(fd)

    def __reduce__(self):
        # By path: the other side loads the same file (it must be there).
        return (Module, (self.path,))

    @property
    def path(self) -> str:
        """The module file, as an absolute path."""
        return self._m.path

    @property
    def parameters(self) -> "tuple[Parameter, ...]":
        """The module's parameter table, one Parameter per row."""
        return self._parameters

    @property
    def name(self) -> str:
        """The name in the module's descriptor."""
        return self._m.name

    @property
    def version(self) -> str:
        """The descriptor's version as major.minor.patch."""
        v = self._m.version
        return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"

    @property
    def unit_size(self) -> int:
        """Bytes of one unit."""
        return self._m.unit_size

    def __repr__(self) -> str:
        return f"<zelk.Module {self.name} {self.version} from {self.path}>"

    def index(self, key: "str | int") -> int:
        """The index of the parameter `key` names: an index, or a
        case-insensitive prefix of a name."""
        return self._m.find(str(key))

    def _row_name(self, index: int) -> str:
        return self.parameters[index].name

    def _texts(self, items: list):
        """The tool's --param and --automate texts for keyword items,
        checked as the tool checks them."""
        fixed, automated, seen = [], [], {}
        for key, value in items:
            if _is_points(value):
                points = list(value)
                if not points:
                    raise ValueError(f"automation for '{key}' has no points")
                parts = []
                for point in points:
                    if _is_points(point) and len(point) == 2:
                        t, v = point
                        if all(isinstance(z, numbers.Real) or (isinstance(z, str) and not set(z) & set(",:"))
                               for z in point):
                            parts.append(f"{_number_text(t)}:{_number_text(v)}")
                            continue
                    raise ValueError(f"automation point {point!r} for '{key}' is not (seconds, value)")
                text = f"{key}={','.join(parts)}"
                index = self._m.automation(text).index
                kind = "automated"
            else:
                text = f"{key}={_number_text(value)}"
                index = self._m.assignment(text)[0]
                kind = "set"
            name = self._row_name(index)
            if index in seen:
                if seen[index] == kind == "automated":
                    raise ValueError(f"parameter '{name}' is automated more than once")
                if seen[index] != kind:
                    raise ValueError(f"parameter '{name}' is both set and automated")
                raise ValueError(f"parameter '{name}' is given more than once")
            seen[index] = kind
            (automated if kind == "automated" else fixed).append(text)
        return fixed, automated

    def process(
        self,
        x: Any,
        rate: int,
        *,
        block: int = 1024,
        mask: Optional[int] = None,
        tail: float = 0.0,
        out: Optional[np.ndarray] = None,
        channels_first: Optional[bool] = None,
        params: Optional[Mapping] = None,
        private: bool = False,
        **named: Any,
    ) -> np.ndarray:
        """Filter `x` through a fresh unit, as zelk-host process filters a
        file: parameters set after create, automation applied between
        blocks of `block` frames at each block's start time, `tail`
        seconds of silence fed after the input (so the output is longer by
        tail * rate frames, rounded as the tool rounds them: halves away
        from zero).

        Bit for bit the tool's output for the same samples, rate, block
        size and parameters, as long as the module's shared state is as a
        new process has it. The lowpass module keeps one denormal offset
        for all its units, whose sign every block of odd length flips: once
        a call or a unit of this module has flipped it, the output differs
        from the tool's in the lowest bits (by about 1e-23). With
        `private=True` the call runs through a copy of the module file
        loaded for it alone, whose state starts as in a new process, so the
        output is the tool's whatever ran before (the copy costs a load).

        `mask` chooses the channels filtered (bit n for channel n; all by
        default); the others, and channels past the 16th, come back exactly
        as given. An array of more than 16 channels needs `mask`, since the
        module filters at most 16. `out` is an array of the output's shape
        and dtype to write into (x itself for in place). `channels_first`
        reads a 2-D x as (channels, frames), and gives the output so; by
        default a 2-D x is (frames, channels) and one whose first axis is
        shorter than its second and at most 16 long is refused as
        ambiguous (channels_first=False takes it as frames)."""
        # The settings kept for these arguments (see _SETTINGS_KEPT): the
        # key is made without a Python-level call or loop.
        key = None
        if params is None and type(rate) is int and type(block) is int and type(tail) in _PLAIN:
            kinds = tuple(map(type, named.values()))
            if (mask is None or type(mask) is int) and _PLAIN.issuperset(kinds):
                key = (rate, block, mask, type(tail), tail, tuple(named.items()), kinds)
        settings = self._settings.get(key)
        if settings is None:
            settings = self._process_settings(rate, block, mask, tail, params, named)
            if key is not None:
                if len(self._settings) >= _SETTINGS_KEPT:
                    self._settings.clear()
                self._settings[key] = settings
        if private is not False and _flag("private", private):
            settings = settings.through(self._private_copy())
        if channels_first is None:
            # A plain array (and out, if given) the extension takes as it is.
            y = settings.run.process_array(x, out)
            if y is not None:
                return y
        return _move(x, "x", channels_first, None, settings.tail_frames, out, settings.mask, settings.run.process)

    def _process_settings(self, rate, block, mask, tail, params, named):
        """process's arguments checked, and its parameters parsed, as the
        tool checks and parses its options."""
        rate = _check_range("rate", rate, 1, 2**31 - 1)
        block = _check_range("block", block, 1, _MAX_BLOCK)
        mask_value = 0xFFFF if mask is None else _check_range("mask", mask, 0, 0xFFFF)
        tail_frames = _frames(_tail_seconds(tail), rate)
        _check_names(self._m, named, _PROCESS_ARGUMENTS)
        fixed, automated = self._texts(_items(params, named))
        assignments = [self._m.assignment(t) for t in fixed]
        automations = [self._m.automation(t) for t in automated]
        return _Settings(self._m, rate, block, None if mask is None else mask_value, tail_frames, assignments,
                         automations)

    def _private_copy(self):
        """The module file loaded once more, on its own: the loader shares
        one copy of a file's code and data among all who load it, so only
        another file has state of its own. The copy is read from the file
        this Module loaded (held open), into an anonymous file where the
        system has them (no folder needed, none left behind)."""
        if self._fd is None:
            raise ZelkError(f"module {self.path}: no private copy can be made (the file could not be opened)")
        held = os.fstat(self._fd)
        if (held.st_size, held.st_mtime_ns) != self._stamp:
            raise ZelkError(f"module {self.path}: the file was changed after it was loaded; load it again")
        if hasattr(os, "pread"):
            data = os.pread(self._fd, held.st_size, 0)
        else:
            with _READ_LOCK:
                os.lseek(self._fd, 0, os.SEEK_SET)
                data = os.read(self._fd, held.st_size)
        if hasattr(os, "memfd_create"):
            fd = os.memfd_create("zelk-module", os.MFD_CLOEXEC)
            try:
                with os.fdopen(os.dup(fd), "wb") as copy:
                    copy.write(data)
                return _zelk.Module(f"/proc/self/fd/{fd}", self.path)
            finally:
                os.close(fd)
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, os.path.basename(self.path))
            with open(copy, "wb") as out:
                out.write(data)
            return _zelk.Module(copy, self.path)

    def unit(
        self,
        rate: int = 48000,
        channels: int = 1,
        *,
        mask: Optional[int] = None,
        params: Optional[Mapping] = None,
        **named: Any,
    ) -> "Unit":
        """A created unit for streaming: blocks of `channels` channels at
        `rate`, with the given parameters set. `mask` as for process
        (needed past 16 channels)."""
        rate = _check_range("rate", rate, 1, 2**31 - 1)
        channels = _check_range("channels", channels, 1, 2**31 - 1)
        _check_channels(channels, mask, "the unit")
        mask = 0xFFFF if mask is None else _check_range("mask", mask, 0, 0xFFFF)
        _check_names(self._m, named, _UNIT_ARGUMENTS)
        unit = Unit(self, self._m.unit(rate, channels, mask))
        for key, value in _items(params, named):
            unit[key] = value
        return unit

    def response(
        self,
        rate: int = 48000,
        *,
        frequencies: Any = None,
        params: Optional[Mapping] = None,
        private: bool = False,
        **named: Any,
    ) -> Response:
        """Measure gain and phase as zelk-host response does: an impulse into
        a freshly reset unit, at least ten seconds of output, an FFT. One
        parameter may take a list of values, giving one curve per value.
        `frequencies` defaults to the tool's CSV rows: 256 spaced evenly
        in log frequency from 10 Hz to just below rate/2.

        The figures are the tool's to the last bit as long as the module's
        shared state is as a new process has it; once a block of odd length
        has flipped the lowpass module's shared denormal offset (see
        process), they can differ in the last bits. `private=True` measures
        through a copy of the module file loaded for this call alone, as a
        fresh zelk-host does."""
        rate = _check_range("rate", rate, 1000, 384000)
        _check_names(self._m, named, _RESPONSE_ARGUMENTS)
        fixed, family, family_index = [], [], None
        for key, value in _items(params, named):
            values = list(value) if _is_points(value) else [value]
            if not values:
                raise ValueError(f"parameter '{key}' has no values")
            checked = [self._m.assignment(f"{key}={_number_text(v)}") for v in values]
            index = checked[0][0]
            name = self._row_name(index)
            if index == family_index or any(i == index for i, _ in fixed):
                raise ValueError(f"parameter '{name}' is given more than once")
            if len(checked) == 1:
                fixed.append(checked[0])
                continue
            if family:
                raise ValueError("only one parameter may take several values")
            seen = set()
            for _, v in checked:
                if v in seen:
                    raise ValueError(
                        f"value {_zelk.format_float(v)} for '{name}' is given more than once"
                    )
                seen.add(v)
            family, family_index = checked, index

        if family:
            curves = [(fixed + [v], _zelk.format_float(v[1])) for v in family]
            label_index = family_index
        else:
            label_index = fixed[-1][0] if fixed else (0 if self.parameters else None)
            if fixed:
                label = _zelk.format_float(fixed[-1][1])
            elif self.parameters:
                label = _zelk.format_float(self.parameters[0].default)
            else:
                label = "response"
            curves = [(fixed, label)]

        hz = (
            np.asarray(_zelk.log_frequencies(rate, 256))
            if frequencies is None
            else np.asarray(frequencies, dtype=np.float64).reshape(-1)
        )
        outside = hz[~((hz >= 0) & (hz <= rate / 2))]
        if outside.size:
            raise ValueError(f"frequency {outside[0]!r} Hz is outside 0 to rate/2 ({rate / 2:g} Hz)")
        loaded = self._private_copy() if _flag("private", private) else self._m
        gains, phases, summary = [], [], []
        for settings, label in curves:
            gain, phase, s = loaded.response(rate, settings, hz)
            gains.append(gain)
            phases.append(phase)
            values = {self._row_name(i): v for i, v in settings}
            summary.append(CurveSummary(label, values, *s))
        return Response(
            rate=rate,
            parameter=None if label_index is None else self._row_name(label_index),
            labels=[label for _, label in curves],
            frequencies=hz,
            gain_db=np.vstack(gains),
            phase_deg=np.vstack(phases),
            summary=summary,
        )


class Unit:
    """One created unit, for streaming: `u.process(block)` continues where
    the last block ended; `u["cutoff"] = 800` takes effect from the next
    block; `u.reset()` clears the filter's history. A unit may be shared
    between threads: they take turns."""

    def __init__(self, module: Module, raw: Any):
        self._module = module
        self._u = raw

    @property
    def module(self) -> Module:
        """The Module the unit was made from."""
        return self._module

    def __reduce__(self):
        raise TypeError(
            "a zelk.Unit cannot be pickled: its filter state lives inside the module, which gives no "
            "way to read it; send the Module (it pickles by path) and make the unit where it runs"
        )

    @property
    def rate(self) -> int:
        return self._u.rate

    @property
    def channels(self) -> int:
        return self._u.channels

    @property
    def mask(self) -> int:
        return self._u.mask

    def __setitem__(self, key: "str | int", value: Any) -> None:
        if _is_points(value):
            raise TypeError("a unit takes one value at a time; automate by setting it between blocks")
        self._u.set(*self.module._m.assignment(f"{key}={_number_text(value)}"))

    def __getitem__(self, key: "str | int") -> float:
        return self._u.get(self.module.index(key))[0]

    def text(self, key: "str | int") -> str:
        """The module's own text for the parameter's current value."""
        return self._u.get(self.module.index(key))[1]

    def reset(self) -> None:
        self._u.reset()

    def process(
        self, block: Any, *, out: Optional[np.ndarray] = None, channels_first: Optional[bool] = None
    ) -> np.ndarray:
        """One block through the unit (shape (frames,) for a one-channel
        unit, or (frames, channels)); the output has the block's shape and
        dtype, or is written into `out`. A float32 C-contiguous block goes
        to the module in one call; others are converted, as for
        Module.process, in pieces of 16384 frames, one call each. A block
        of shape (channels, frames) is refused unless channels_first=True."""
        if channels_first is None:
            # A plain array (and out, if given) the extension takes as it is.
            y = self._u.process_array(block, out)
            if y is not None:
                return y
        return _move(block, "block", channels_first, self.channels, 0, out, self.mask, self._u.process)


def _take_common_calls(cls: type, which: str) -> None:
    """cls.process becomes the extension's C function for it, which runs
    the common calls (a plain array, arguments whose settings are kept)
    without a Python-level call and hands every other call to the method
    defined above, unchanged: the less a call does holding the GIL, the
    less often threads that filter long arrays wait for each other."""
    method = cls.process
    signature = inspect.signature(method)
    bare = signature.replace(
        parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
        return_annotation=signature.empty,
    )
    cls.process = _zelk._fast_method(which, method, "process" + str(bare).replace("(self", "($self", 1))


_take_common_calls(Module, "Module.process")
_take_common_calls(Unit, "Unit.process")


def _tool_message(stderr: str) -> str:
    """The tool's one-line error, without its "zelk-host: " prefix."""
    lines = [line for line in stderr.splitlines() if line.strip() and "warning:" not in line]
    if not lines:
        return ""
    line = lines[-1]
    # A usage mistake ends with a pointer to the tool's help, which is not
    # the package's.
    line = re.sub(r"; try 'zelk-host [^']*--help'$", "", line)
    head, sep, rest = line.partition(": ")
    return rest if sep and head.startswith("zelk-host") else line


from ._files import FileResult, process_file, process_files  # noqa: E402
