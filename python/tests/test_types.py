"""The type stubs accept what the runtime accepts (numpy scalars and
arrays, sequences of points) and refuse what it refuses: mypy, where
Debian's is installed, on a script that also runs."""

import os
import subprocess
import sys

import pytest

USES = '''
import numpy as np
import zelk

m = zelk.load()
x = np.zeros((100, 2), np.float32)
y: np.ndarray = m.process(x, np.int64(48000), cutoff=np.float32(800), block=np.int32(256),
                          mask=np.uint16(3), tail=np.float64(0.01))
m.process([0.0, 0.5], 48000, cutoff=[(0, 100), (np.float32(0.5), 200)])
m.process(x.T, 48000, channels_first=True, out=np.empty((2, 100), np.float32))
u = m.unit(48000, channels=2, cutoff=np.float64(500))
u["cutoff"] = np.float32(900)
u.process(x, out=x)
r = m.response(48000, cutoff=np.array([100.0, 200.0]))
assert zelk.__version__ and r.gain_db.shape[0] == 2
'''

WRONG = '''
m.process(x, "48000")
'''


def test_the_stubs_take_what_the_runtime_takes(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "uses.py"
    script.write_text(USES)
    ran = subprocess.run([sys.executable, script], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    script.write_text(USES + WRONG)
    env = dict(os.environ, MYPYPATH=os.pathsep.join(p for p in sys.path if p.endswith("python")))
    checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                              "--strict-optional", str(script)], capture_output=True, text=True, env=env,
                             cwd=tmp_path)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and 'Argument 2 to "process" of "Module" has incompatible type "str"' in errors[0], checked.stdout
