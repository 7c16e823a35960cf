"""The README's Python examples run as written, on a folder of assets."""

import os
import re
from pathlib import Path

import numpy as np
import pytest

from conftest import noise, write_wav

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    text = README.read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_examples(tmp_path, monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    assets = tmp_path / "assets"
    assets.mkdir()
    for i in range(3):
        write_wav(assets / f"line{i}.wav", noise(4800, 2, seed=i), 48000)
    (assets / "notes.txt").write_text("not audio\n")
    monkeypatch.chdir(tmp_path)
    blocks = python_blocks()
    assert len(blocks) == 3
    scope = {}
    for block in blocks:
        exec(compile(block, str(README), "exec"), scope)
    np.testing.assert_array_equal(np.concatenate([scope["y1"], scope["y2"]]), scope["y"])
    assert (tmp_path / "response.png").stat().st_size > 0
    assert (tmp_path / "line0-muffled.flac").exists()
    assert sorted(os.listdir("muffled")) == ["line0.wav", "line1.wav", "line2.wav"]
    assert sorted(os.listdir("muffled-flac")) == ["line0.flac", "line1.flac", "line2.flac"]
    assert [r.ok for r in scope["results"]] == [True, True, True, False]
