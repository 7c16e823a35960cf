"""cmake --install puts a working package under the prefix."""

import os
import subprocess
import sys

import pytest

from conftest import MODULE, TOOL


def test_install_into_a_prefix(tmp_path):
    build = os.environ.get("ZELK_TEST_BUILD_DIR")
    if not build:
        pytest.skip("needs ZELK_TEST_BUILD_DIR")
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("ZELK_TEST_CMAKE", "cmake"), "--install", build,
                    "--component", "python", "--prefix", prefix], check=True, capture_output=True)
    (site,) = prefix.glob("lib/python3*/*-packages")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONPATH=str(site), ZELK_HOST_TOOL=TOOL)
    # Without the module in PREFIX/bin, the package asks the tool for its
    # default module.
    done = subprocess.run(
        [sys.executable, "-c",
         "import numpy, zelk; m = zelk.load(); print(zelk.__file__); print(m.path);"
         "print(m.process(numpy.ones(4, numpy.float32), 48000).dtype)"],
        env=env, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    where, module, dtype = done.stdout.split()
    assert where == str(site / "zelk" / "__init__.py")
    assert os.path.samefile(module, MODULE) and dtype == "float32"
