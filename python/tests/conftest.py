"""Shared fixtures: the built module and tool, and WAV files written and
read here (float32 or 16-bit PCM), so that the package is compared with
zelk-host on the very same samples."""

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


def noise(frames, channels, seed=7):
    rng = np.random.default_rng(seed)
    return (0.5 * rng.standard_normal((frames, channels))).astype(np.float32)


def write_wav(path, x, rate):
    """x: (frames, channels) float32 (IEEE float WAV) or int16 (PCM)."""
    x = np.asarray(x)
    tag, bits = (3, 32) if x.dtype == np.float32 else (1, 16)
    data = np.ascontiguousarray(x, dtype="<f4" if tag == 3 else "<i2").tobytes()
    channels = x.shape[1]
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """(samples as (frames, channels), rate) of a float32 or 16-bit WAV,
    walking its chunks (libsndfile adds a PEAK chunk to float files)."""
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
    dtype = "<f4" if tag == 3 else "<i2"
    assert (tag, bits) in ((3, 32), (1, 16))
    return np.frombuffer(data, dtype=dtype).reshape(-1, channels).astype(dtype[1:]), rate


def run_tool(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)


def tool_process(tmp_path, x, rate, *options, name="in.wav"):
    """zelk-host process on x written as a WAV; its output samples."""
    src, dst = tmp_path / name, tmp_path / ("out-" + name)
    write_wav(src, x, rate)
    done = run_tool("process", "--quiet", src, dst, *options)
    assert done.returncode == 0, done.stderr
    return read_wav(dst)[0]
