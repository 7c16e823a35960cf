"""Peak memory of m.process, measured in a fresh interpreter: the arrays
numpy allocates during the call (tracemalloc sees them) against the
input's size. Blocks are converted one at a time in the extension (a few
blocks' worth, not traced, against tens of megabytes here), so the output
is about all that is needed for any dtype."""

import json
import subprocess
import sys

import pytest

SCRIPT = r"""
import json, sys, tracemalloc
import numpy as np
import zelk

m = zelk.load(sys.argv[1])
m.process(np.zeros((16, 2), np.float32), 48000)
ratios = {}
for name in sys.argv[2:]:
    dtype = np.dtype(name)
    frames = (16 << 20) // (2 * dtype.itemsize)  # 16 MB of input, made in pieces
    x = np.empty((frames, 2), dtype)
    rng = np.random.default_rng(0)
    for start in range(0, frames, 1 << 16):
        piece = rng.standard_normal((min(1 << 16, frames - start), 2)) * 0.3
        x[start:start + len(piece)] = piece * 20000 if dtype.kind == "i" else piece
    tracemalloc.start()
    y = m.process(x, 48000, cutoff=1000)
    ratios[name] = tracemalloc.get_traced_memory()[1] / x.nbytes
    tracemalloc.stop()
    del x, y
print(json.dumps(ratios))
"""


def test_peak_memory_stays_within_three_times_the_input():
    from conftest import MODULE

    done = subprocess.run([sys.executable, "-c", SCRIPT, MODULE, "int8", "int16", "int32", "float64",
                           "float16", "float32"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    ratios = json.loads(done.stdout)
    # The output is one input's size; a whole-array float copy would add 2
    # (int16) to 4 (int8) more.
    assert all(r < 1.1 for name, r in ratios.items() if name != "float16"), ratios
    assert ratios["float16"] < 3.1, ratios  # float16 goes through one float32 buffer
