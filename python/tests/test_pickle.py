"""A Module goes to other processes by path (a process pool that spawns
fresh interpreters, as Dask's do); a Unit refuses to be pickled, since the
module gives no way to read its filter state."""

import multiprocessing
import pickle
import shutil
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import zelk

from conftest import noise


def filter_with(module, x):
    return module.process(x, 48000, cutoff=700, block=100)


def test_a_module_goes_through_a_process_pool(module):
    x = noise(4000, 2)
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        outputs = list(pool.map(filter_with, [module, module], [x, x[::-1]]))
    np.testing.assert_array_equal(outputs[0], filter_with(module, x))
    np.testing.assert_array_equal(outputs[1], filter_with(module, x[::-1]))
    copy = pickle.loads(pickle.dumps(module))
    assert copy.path == module.path and copy.parameters == module.parameters


def test_a_unit_says_why_it_cannot_be_pickled(module):
    with pytest.raises(TypeError, match="cannot be pickled: its filter state lives inside the module"):
        pickle.dumps(module.unit(48000, cutoff=500))


def test_a_module_loaded_by_a_relative_path_keeps_its_file(module, tmp_path, monkeypatch):
    # Loaded as ./mod.so, then the folder changes and another file takes
    # the name: the path stays absolute and a private copy is still made
    # of the file that was loaded.
    (tmp_path / "a").mkdir()
    shutil.copy(module.path, tmp_path / "a" / "mod.so")
    monkeypatch.chdir(tmp_path / "a")
    loaded = zelk.load("./mod.so")
    assert loaded.path == str(tmp_path / "a" / "mod.so")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a" / "mod.so").unlink()
    (tmp_path / "a" / "mod.so").write_bytes(b"not a module")
    x = noise(2000, 1)
    np.testing.assert_array_equal(loaded.process(x, 48000, private=True), module.process(x, 48000, private=True))
    assert loaded.__reduce__() == (zelk.Module, (str(tmp_path / "a" / "mod.so"),))  # pickles by that path
