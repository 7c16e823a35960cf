"""process_file and process_files: zelk-host process run on real files,
one at a time, on a local pool and on Dask clusters (in-process, and a
scheduler and workers of their own in another folder, one of them killed
mid-batch)."""

import json
import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import zelk
from conftest import TOOL, noise, read_wav, run_tool, write_wav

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
    assert all(os.path.isabs(r.output) for r in results)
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


@pytest.fixture
def killer(tmp_path, monkeypatch):
    """A stand-in for the tool: the real one, except that an input named
    *die* kills it (ZELK_TEST_KILL=self) or the process that started it
    (=parent), and one named *hang* never ends (its pid written to
    $ZELK_TEST_PIDFILE, if set)."""
    script = tmp_path / "killer-tool"
    script.write_text(
        "#!/bin/sh\n"
        'for a in "$@"; do case "$a" in *die*)\n'
        '  if [ "$ZELK_TEST_KILL" = parent ]; then kill -9 $PPID; else kill -9 $$; fi;;\n'
        '  *hang*) [ -z "$ZELK_TEST_PIDFILE" ] || echo $$ > "$ZELK_TEST_PIDFILE"; exec sleep 600;; esac; done\n'
        f'exec "{TOOL}" "$@"\n')
    script.chmod(0o755)
    return script


# Python options and the tool's flags that ask for the same output.
OPTIONS = [
    ({"bits": 8}, ["--bits", "8"], "out.wav"),
    ({"bits": 24}, ["--bits", "24"], "out.wav"),
    ({"type": "aiff", "encoding": "signed-integer", "bits": 16}, ["--type", "aiff", "--encoding", "signed-integer", "--bits", "16"], "out.wav"),
    ({"encoding": "float"}, ["--encoding", "float"], "out.wav"),
    ({}, [], "out.flac"),
    ({"zero_nonfinite": True}, ["--zero-nonfinite"], "out.wav"),
    ({"zero_nonfinite": True}, ["--zero-nonfinite"], "out.flac"),
    ({"tail": 0.0123, "block": 100}, ["--tail", "0.0123", "--block", "100"], "out.wav"),  # 542 frames: not whole blocks
    ({"mask": 1, "cutoff": [(0, 200), (0.05, 5000)]}, ["--mask", "1", "--automate", "cutoff=0:200,0.05:5000"], "out.wav"),
]


def samples_or_bytes(path):
    """What to compare of an output: the samples of a WAV (a float WAV's
    PEAK chunk holds the time it was written), the bytes of others."""
    return read_wav(path)[0] if path.suffix == ".wav" and path.read_bytes()[20:22] == b"\x03\x00" else path.read_bytes()


@pytest.mark.parametrize("kwargs,flags,name", OPTIONS)
def test_file_options_equal_the_tools(tmp_path, kwargs, flags, name):
    src = tmp_path / "in.wav"
    x = noise(3000, 2)
    nan = name.endswith(".wav") or "zero_nonfinite" in kwargs  # (a NaN cannot go to an integer FLAC)
    if nan:
        x[100, 1] = np.nan
    write_wav(src, x, RATE)
    mine, theirs = tmp_path / ("mine-" + name), tmp_path / ("theirs-" + name)
    done = run_tool("process", "--quiet", "--json", *flags, src, theirs)
    assert done.returncode == 0, done.stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = zelk.process_file(src, mine, **kwargs)
    mine_data, theirs_data = samples_or_bytes(mine), samples_or_bytes(theirs)
    if isinstance(mine_data, bytes):
        assert mine_data == theirs_data
    else:
        np.testing.assert_array_equal(mine_data, theirs_data)
    report = json.loads(done.stdout)
    for key in ("type", "encoding", "bits", "frames", "tail_frames", "zero_nonfinite", "nonfinite_in", "clipped"):
        assert result.report[key] == report[key], key
    assert all(w.category is zelk.ZelkWarning for w in caught)
    assert any("(NaN or infinite)" in str(w.message) for w in caught) == nan
    assert not any("--" in str(w.message) or "zelk-host" in str(w.message) for w in caught), caught


def test_file_options_are_checked_before_any_work(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, noise(100, 1), RATE)
    for kwargs, message in [
        ({"type": "bogus"}, "unknown type 'bogus' (known: wav, w64"),
        ({"encoding": "bogus"}, "unknown encoding 'bogus'"),
        ({"type": "flac", "bits": 32}, "flac cannot hold 32-bit samples"),
        ({"bits": 0}, "bits 0 is out of range (at least 1)"),
    ]:
        with pytest.raises(ValueError) as raised:
            zelk.process_file(src, tmp_path / "out.wav", **kwargs)
        assert str(raised.value).startswith(message) and "--" not in str(raised.value)
    with pytest.raises(ValueError, match=r"unknown output type '.xyz' .*; type= chooses one\)$"):
        zelk.process_file(src, tmp_path / "out.xyz")
    with pytest.raises(ValueError, match=r"^unknown format 'bogus' \(known: wav"):
        zelk.process_files([src], tmp_path / "out", format="bogus")
    with pytest.raises(TypeError):
        zelk.process_file(src, tmp_path / "out.wav", zero_nonfinite=1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


def test_a_tool_killed_by_a_signal(tmp_path, killer, monkeypatch, assets):
    monkeypatch.setenv("ZELK_HOST_TOOL", str(killer))
    write_wav(tmp_path / "die.wav", noise(100, 1), RATE)
    with pytest.raises(zelk.ZelkError, match="^zelk-host was killed by SIGKILL$"):
        zelk.process_file(tmp_path / "die.wav", tmp_path / "out.wav")
    write_wav(assets / "die.wav", noise(100, 1), RATE)
    results = zelk.process_files(assets, tmp_path / "out", workers=2)
    assert [(os.path.basename(r.input), r.ok, r.status) for r in results if not r.ok] == [
        ("broken.wav", False, 1), ("die.wav", False, -9)]


def test_a_batch_timeout_keeps_what_finished(tmp_path, killer, monkeypatch, assets):
    monkeypatch.setenv("ZELK_HOST_TOOL", str(killer))
    write_wav(assets / "hang.wav", noise(100, 1), RATE)
    results = zelk.process_files(assets, tmp_path / "out", workers=8, timeout=3)
    assert [(os.path.basename(r.input), r.ok) for r in results] == [
        ("broken.wav", False), ("hang.wav", False), ("line0.wav", True), ("line1.wav", True), ("line2.wav", True)]
    assert results[1].error == "stopped at the batch's timeout (exit status -15)"
    assert sorted(os.listdir(tmp_path / "out")) == ["line0.wav", "line1.wav", "line2.wav"]


def test_every_folder_entry_gets_a_result(assets, tmp_path):
    (assets / "dangling.wav").symlink_to(assets / "nowhere.wav")
    os.mkfifo(assets / "pipe.wav")
    (assets / "sub").mkdir()
    (assets / "link.wav").symlink_to(assets / "line0.wav")
    (assets / "loop.wav").symlink_to(assets / "loop.wav")
    results = zelk.process_files(assets, tmp_path / "out")
    assert [os.path.basename(r.input) for r in results] == sorted(os.listdir(assets))
    why = {os.path.basename(r.input): r.error for r in results if not r.ok}
    assert why.pop("broken.wav")
    assert {k: v.split(": it is ")[1] for k, v in why.items()} == {
        "dangling.wav": "a link to nothing, not a file", "pipe.wav": "a FIFO, not a file",
        "sub": "a folder, not a file", "loop.wav": "a loop of links, not a file"}
    assert (tmp_path / "out" / "link.wav").exists()
    listed = zelk.process_files([assets / "loop.wav", assets / "line0.wav"], tmp_path / "listed")
    assert [r.ok for r in listed] == [False, True] and "loop.wav" in listed[0].error


def test_process_file_errors(tmp_path):
    src = tmp_path / "in.wav"
    write_wav(src, noise(100, 1), RATE)
    with pytest.raises(ValueError, match="^value 5 for 'Cutoff freq' is outside its range"):
        zelk.process_file(src, tmp_path / "out.wav", cutoff=5)
    with pytest.raises(ValueError, match="is the input file itself"):
        zelk.process_file(src, src, cutoff=500)
    with pytest.raises(zelk.ZelkError, match="missing.wav"):
        zelk.process_file(tmp_path / "missing.wav", tmp_path / "out.wav")
    with pytest.raises(ValueError, match="output '-' would be a standard stream"):
        zelk.process_file(src, "-")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


def test_names_that_look_like_options_are_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_wav(tmp_path / "-in.wav", noise(100, 1), RATE)
    assert zelk.process_file("-in.wav", "--out.wav", cutoff=500).ok
    assert (tmp_path / "--out.wav").exists()


def test_process_files_on_a_local_pool(module, assets, tmp_path, monkeypatch):
    seen = []
    monkeypatch.chdir(tmp_path)  # relative names, made absolute in the results
    results = zelk.process_files("assets", "out", cutoff=800, block=512, workers=3, timeout=float("inf"),
                                 progress=lambda r, done, total: seen.append((done, total)))  # inf: no limit
    check_batch(module, assets, tmp_path / "out", results)
    assert seen == [(1, 4), (2, 4), (3, 4), (4, 4)]


PAGE = 4096


@pytest.fixture
def small_disk(tmp_path):
    """Mounts a tmpfs of the bytes given on a fresh folder (only root
    may), unmounted at the end of the test."""
    mounted = []

    def mount(size):
        folder = tmp_path / f"disk{len(mounted)}"
        folder.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a small tmpfs: {done.stderr.strip()}")
        mounted.append(folder)
        return folder

    if os.geteuid() != 0:
        pytest.skip("needs root to mount a small tmpfs")
    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.mark.parametrize("format", ["flac", "ogg", "opus", "mp3", "wav"])
def test_a_full_disk_fails_every_file_and_keeps_the_old_output(tmp_path, small_disk, format):
    """On a disk a page or two short of the finished output each file
    fails with the tool's status and words; the old output stays as it
    was and a new one is never made."""
    src = tmp_path / "src"
    src.mkdir()
    x = (np.clip(noise(3 * RATE, 2), -1, 1) * 32767).astype(np.int16)
    for name in ("old.wav", "new.wav"):
        write_wav(src / name, x, RATE)
    reference = tmp_path / f"reference.{format}"
    done = run_tool("process", "--quiet", src / "old.wav", reference)
    if format == "mp3" and done.returncode != 0:
        pytest.skip(f"this libsndfile writes no MP3: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    size = reference.stat().st_size
    assert size > 2 * PAGE
    # The old file's page, and the new output's short by one to two pages.
    disk = small_disk(PAGE + (size - PAGE) // PAGE * PAGE)
    old = disk / f"old.{format}"
    old.write_bytes(b"the old output")

    results = zelk.process_files(src, disk, format=format, workers=2)

    assert [r.input for r in results] == [str(src / "new.wav"), str(src / "old.wav")]
    for r in results:
        assert (r.ok, r.status, r.report) == (False, 1, None), r
        assert r.error == f"cannot write {r.output}: no space left on the device holding {disk}"
    assert sorted(p.name for p in disk.iterdir()) == [old.name]
    assert old.read_bytes() == b"the old output"


# Arguments of process_files refused before any file starts or out_dir is made.
BAD_BATCHES = [
    ({"q": 2}, ValueError, "unknown parameter 'q'"),
    ({"zero_nonfinit": True}, ValueError, r"unknown parameter 'zero_nonfinit' \(did you mean the argument zero_nonfinite=\?\)"),
    ({"timeout": "5"}, TypeError, "timeout must be a number of seconds, not str"),
    ({"timeout": True}, TypeError, "timeout must be a number of seconds, not bool"),
    ({"timeout": float("nan")}, ValueError, "timeout nan must be a positive number"),
    ({"timeout": 0}, ValueError, "timeout 0 must be a positive number"),
    ({"workers": 0}, ValueError, r"workers 0 is out of range"),
    ({"client": 5}, TypeError, "client must be a Dask distributed.Client, not int"),
    ({"progress": 5}, TypeError, "progress must be True, False, None or a function, not int"),
    ({"tail": None, "block": True}, TypeError, "block must be an integer, not bool"),
    ({"tail": "1"}, TypeError, "tail must be a number of seconds, not str"),
    ({"format": "flac", "type": "wav"}, ValueError, "format 'flac' and type 'wav' disagree"),
]


@pytest.mark.parametrize("kwargs,error,message", BAD_BATCHES)
def test_settings_are_checked_before_any_file(assets, tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message):
        zelk.process_files(assets, tmp_path / "out", **kwargs)
    assert not (tmp_path / "out").exists()


def test_names_that_cannot_be_outputs(assets, tmp_path):
    with pytest.raises(ValueError, match="would both be written to"):
        zelk.process_files([assets / "line0.wav", assets / "line0.wav"], tmp_path / "out")
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(ValueError, match="out_dir .*file is not a folder"):
        zelk.process_files(assets, tmp_path / "file")
    with pytest.raises(ValueError, match="contains a NUL character"):
        zelk.process_files([str(assets / "line0.wav") + "\0"], tmp_path / "out")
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


def test_a_cluster_in_another_folder_losing_a_worker(module, assets, tmp_path, killer, monkeypatch):
    """A scheduler and two workers, each a process of its own started in a
    folder of its own (as on a real cluster); the client in another, with
    relative paths. One file kills the worker running it: with no retries
    allowed, that file's result says so and every other file is done."""
    distributed = pytest.importorskip("distributed")
    place = tmp_path / "cluster"
    place.mkdir()
    env = dict(os.environ, ZELK_HOST_TOOL=str(killer), ZELK_TEST_KILL="parent",
               DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="0",
               DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION="1.0",  # one task at a time on a worker
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    file = place / "scheduler.json"
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--scheduler-file", str(file)],
                                cwd=place, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(2):
            started.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(file),
                 "--nthreads", "1", "--no-nanny", "--no-dashboard"],
                cwd=place, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for i in range(6):
            write_wav(assets / f"more{i}.wav", noise(2000, 2, seed=10 + i), RATE)
        write_wav(assets / "line1-die.wav", noise(2000, 2), RATE)
        monkeypatch.chdir(assets.parent)
        with distributed.Client(scheduler_file=str(file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            results = zelk.process_files("assets", "out", cutoff=800, block=512, client=client)
    finally:
        for p in started:
            p.kill()
            p.wait()
    assert [r.input for r in results] == sorted(str(p) for p in assets.iterdir())
    failed = {os.path.basename(r.input): r.error for r in results if not r.ok}
    assert failed.pop("line1-die.wav").startswith("lost on the cluster: KilledWorker")
    assert list(failed) == ["broken.wav"]
    for r in results:
        if r.ok:
            x, rate = read_wav(r.input)
            np.testing.assert_array_equal(read_wav(r.output)[0], module.process(x, rate, cutoff=800, block=512))


def test_a_cluster_batch_timeout_keeps_what_finished(assets, tmp_path, killer, monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("ZELK_HOST_TOOL", str(killer))
    write_wav(assets / "hang.wav", noise(100, 1), RATE)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=4, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        results = zelk.process_files(assets, tmp_path / "out", client=client, timeout=3)
        assert client.run(lambda: 0)  # the worker is still there
    assert [(os.path.basename(r.input), r.ok) for r in results] == [
        ("broken.wav", False), ("hang.wav", False), ("line0.wav", True), ("line1.wav", True), ("line2.wav", True)]
    assert "timeout" in results[1].error


def test_an_interrupted_cluster_batch_stops_its_tools(assets, tmp_path, killer, monkeypatch):
    # Ctrl-C while a file is running on the cluster: the call raises, the
    # futures are cancelled and the task stops its tool.
    distributed = pytest.importorskip("distributed")
    pidfile = tmp_path / "hang.pid"
    monkeypatch.setenv("ZELK_HOST_TOOL", str(killer))
    monkeypatch.setenv("ZELK_TEST_PIDFILE", str(pidfile))
    write_wav(assets / "hang.wav", noise(100, 1), RATE)

    def interrupt(result, done, total):
        while not pidfile.exists() or not pidfile.read_text().strip():
            time.sleep(0.01)
        raise KeyboardInterrupt

    with distributed.LocalCluster(n_workers=1, threads_per_worker=5, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        with pytest.raises(KeyboardInterrupt):
            zelk.process_files(assets, tmp_path / "out", client=client, progress=interrupt)
        pid = int(pidfile.read_text())
        give_up = time.monotonic() + 20
        while time.monotonic() < give_up:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            pytest.fail("the tool still runs after the interrupt")
