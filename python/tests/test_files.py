"""process_file and process_files: zelk-host process run on real files,
one at a time, on a local pool and on a two-worker Dask cluster."""

import numpy as np
import pytest

import zelk
from conftest import noise, read_wav, write_wav

RATE = 48000


@pytest.fixture
def assets(tmp_path):
    """A folder of three WAV files and one that is not audio."""
    folder = tmp_path / "assets"
    folder.mkdir()
    for i, channels in enumerate([1, 2, 6]):
        write_wav(folder / f"line{i}.wav", noise(5000 + 100 * i, channels, seed=i), RATE)
    (folder / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk")
    return folder


def check_batch(module, assets, out, results):
    assert [r.input for r in results] == sorted(str(p) for p in assets.iterdir())
    (broken,) = [r for r in results if not r.ok]
    assert broken.input.endswith("broken.wav") and broken.status == 1
    assert "broken.wav" in broken.error and not broken.error.startswith("zelk-host")
    assert not (out / "broken.wav").exists()
    for r in results:
        if r.ok:
            x, rate = read_wav(r.input)
            y, _ = read_wav(r.output)
            np.testing.assert_array_equal(y, module.process(x, rate, cutoff=800, block=512))
    assert sorted(p.name for p in out.iterdir()) == ["line0.wav", "line1.wav", "line2.wav"]


def test_process_file(module, tmp_path):
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    x = noise(3000, 2)
    write_wav(src, x, RATE)
    result = zelk.process_file(src, dst, cutoff=[(0, 300), (0.05, 3000)], block=64)
    assert result.ok and result.output == str(dst)
    np.testing.assert_array_equal(read_wav(dst)[0],
                                  module.process(x, RATE, cutoff=[(0, 300), (0.05, 3000)], block=64))


def test_process_file_errors(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, noise(100, 1), RATE)
    with pytest.raises(ValueError, match="^value 5 for 'Cutoff freq' is outside its range"):
        zelk.process_file(src, tmp_path / "out.wav", cutoff=5)
    with pytest.raises(ValueError, match="is the input file itself"):
        zelk.process_file(src, src, cutoff=500)
    with pytest.raises(zelk.ZelkError, match="missing.wav"):
        zelk.process_file(tmp_path / "missing.wav", tmp_path / "out.wav")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


def test_process_files_on_a_local_pool(module, assets, tmp_path):
    seen = []
    out = tmp_path / "out"
    results = zelk.process_files(assets, out, cutoff=800, block=512, workers=3,
                                 progress=lambda r, done, total: seen.append((done, total)))
    check_batch(module, assets, out, results)
    assert seen == [(1, 4), (2, 4), (3, 4), (4, 4)]


def test_settings_are_checked_before_any_file(assets, tmp_path):
    with pytest.raises(ValueError, match="unknown parameter 'q'"):
        zelk.process_files(assets, tmp_path / "out", q=2)
    with pytest.raises(ValueError, match="would both be written to"):
        zelk.process_files([assets / "line0.wav", assets / "line0.wav"], tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_process_files_on_a_dask_cluster(module, assets, tmp_path, capsys):
    distributed = pytest.importorskip("distributed")
    out = tmp_path / "out"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            results = zelk.process_files(assets, out, cutoff=800, block=512, client=client,
                                         progress=True)
            ran_on = client.run(lambda: __import__("os").getpid())
    check_batch(module, assets, out, results)
    assert len(ran_on) == 2
    assert capsys.readouterr().err.endswith("\rzelk: 4/4 files, 1 failed\n")
