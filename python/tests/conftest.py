"""Shared fixtures: the built module and tool, and WAV files written and
read here (float32, or 8-, 16- or 32-bit PCM), so that the package is
compared with zelk-host on the very same samples."""

import os
import struct
import subprocess

import numpy as np
import pytest

import zelk

TOOL = os.environ.get("ZELK_TEST_TOOL") or zelk.tool_path()
MODULE = os.environ.get("ZELK_TEST_MODULE") or zelk.default_module_path()


@pytest.fixture(scope="session")
def module():
    return zelk.load(MODULE)


def offset_as_loaded(module):
    """Puts the module's denormal offset, one value shared by every unit in
    the process whose sign flips with each filtered frame, back to the sign
    it has when loaded, as in a fresh zelk-host: in near silence (levels
    near 1e-20, a tail's end) the output depends on it. A zero frame
    into a fresh unit comes out with the offset's sign, and flips it."""
    unit = module.unit(48000, cutoff=1000)
    while unit.process(np.zeros(1, np.float32))[0] > 0:
        pass


def noise(frames, channels, seed=7):
    rng = np.random.default_rng(seed)
    return (0.5 * rng.standard_normal((frames, channels))).astype(np.float32)


# WAV sample formats by dtype: (format tag, bits, little-endian dtype).
# 8-bit WAV is unsigned: int8 samples are stored offset by 128.
_WAV = {"float32": (3, 32, "<f4"), "int32": (1, 32, "<i4"), "int16": (1, 16, "<i2"),
        "uint8": (1, 8, "u1"), "int8": (1, 8, "u1")}


def write_wav(path, x, rate):
    """x: (frames, channels) float32 (IEEE float WAV), int32, int16 or
    uint8 (PCM), or int8 (8-bit PCM, offset by 128)."""
    x = np.asarray(x)
    tag, bits, dtype = _WAV[x.dtype.name]
    if x.dtype == np.int8:
        x = (x.astype(np.int16) + 128).astype(np.uint8)
    data = np.ascontiguousarray(x, dtype=dtype).tobytes()
    channels = x.shape[1]
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path, signed8=False):
    """(samples as (frames, channels), rate) of a float32 or PCM WAV,
    walking its chunks (libsndfile adds a PEAK chunk to float files);
    8-bit samples as uint8, or with signed8 as int8."""
    with open(path, "rb") as f:
        blob = f.read()
    assert blob[:4] == b"RIFF" and blob[8:12] == b"WAVE"
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(blob):
        kind, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        body = blob[pos + 8:pos + 8 + size]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE:  # extensible: the real tag opens the subformat
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif kind == b"data":
            data = body
        pos += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    (dtype,) = [d for t, b, d in _WAV.values() if (t, b) == (tag, bits)][:1]
    x = np.frombuffer(data, dtype=dtype).reshape(-1, channels).astype(dtype[-2:])
    if bits == 8 and signed8:
        x = (x.astype(np.int16) - 128).astype(np.int8)
    return x, rate


def run_tool(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)


def tool_process(tmp_path, x, rate, *options, name="in.wav"):
    """zelk-host process on x written as a WAV; its output samples (int8
    for an int8 x)."""
    src, dst = tmp_path / name, tmp_path / ("out-" + name)
    write_wav(src, x, rate)
    done = run_tool("process", "--quiet", src, dst, *options)
    assert done.returncode == 0, done.stderr
    return read_wav(dst, signed8=np.asarray(x).dtype == np.int8)[0]


def fake_module(kind):
    """A stand-in module of the host library's tests (tests/fakes), by kind."""
    build = os.environ.get("ZELK_TEST_BUILD_DIR") or os.path.join(os.path.dirname(TOOL), "..")
    path = os.path.join(build, "tests", "fakes", f"fake_module_{kind}.so")
    if not os.path.isfile(path):
        pytest.skip(f"{path} is not built")
    return path
