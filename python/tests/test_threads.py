"""Threads: calls long enough release the GIL, so two threads are inside
the module's block callback at the same moment; the stand-in module's
callback waits for a partner call and writes ones only if one came (with
the GIL held the second thread could not start its call, and both would
write zeros after the callback's ten-second wait). Shorter calls keep the
GIL (see RELEASE_SAMPLES in extension.cpp); whatever the threads do at
once, every output is the one a single thread gets."""

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zelk
from zelk import _zelk


def in_two_threads(work):
    results = [None, None]

    def run(i):
        results[i] = work(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_two_threads_run_long_blocks_at_once():
    barrier = zelk.load(os.environ["ZELK_TEST_BARRIER_MODULE"])
    # Stereo: the fewest frames whose call releases the GIL, through the
    # direct way (a plain float32 array) and the converting one (float64).
    frames = _zelk.RELEASE_SAMPLES // 2
    for dtype in (np.float32, np.float64):
        x = np.zeros((frames, 2), dtype)
        ones = np.ones_like(x)
        for y in in_two_threads(lambda i: barrier.process(x, 48000)):
            np.testing.assert_array_equal(y, ones)
        units = [barrier.unit(48000, channels=2) for _ in range(2)]
        for y in in_two_threads(lambda i: units[i].process(x)):
            np.testing.assert_array_equal(y, ones)


def test_threads_give_the_serial_results(module):
    rng = np.random.default_rng(5)
    # Each type its own conversion: libsndfile's for the integers.
    kinds = [np.float32, np.int16, np.float64, np.int32]
    inputs = [(rng.standard_normal((30000, 2)) * (8000 if np.dtype(k).kind == "i" else 0.3)).astype(k)
              for k in kinds * 2]
    cutoffs = [100 + 900 * i for i in range(8)]
    serial = [module.process(x, 48000, cutoff=c) for x, c in zip(inputs, cutoffs)]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda a: module.process(a[0], 48000, cutoff=a[1]), zip(inputs, cutoffs)))
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a, b)


def test_responses_measured_on_threads_at_once(module):
    # FFTW's planner is not thread-safe; the measurement serialises it, so
    # threads get the one-thread figures. Without that, a few hundred short
    # measurements on four threads crash the process.
    cutoffs = [100 + 9 * i for i in range(256)]
    serial = [module.response(1000, cutoff=c) for c in cutoffs]
    with ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(lambda c: module.response(1000, cutoff=c), cutoffs))
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a.gain_db, b.gain_db)
        np.testing.assert_array_equal(a.phase_deg, b.phase_deg)


# Blocks on both sides of the GIL threshold (stereo), through the direct
# way (float32, out= or not) and the converting one (int16, float64).
_BLOCKS = [64, 1000, _zelk.RELEASE_SAMPLES // 2, 24000]
_STREAM = 96000


def _streams(seed):
    rng = np.random.default_rng(seed)
    x = (0.3 * rng.standard_normal((_STREAM, 2))).astype(np.float32)
    return {np.float32: x, np.float64: x.astype(np.float64), np.int16: (x * 20000).astype(np.int16)}


def _blocks(frames):
    for start in range(0, _STREAM, frames):
        yield slice(start, start + frames)


def test_units_on_many_threads_give_the_serial_bits(module):
    # Each of 8 threads streams its own input through its own unit, in
    # blocks of every size at once; the output is the one-thread output.
    jobs = [(seed, dtype, frames) for seed in range(2) for dtype in (np.float32, np.float64, np.int16)
            for frames in _BLOCKS]

    def stream(job):
        seed, dtype, frames = job
        x = _streams(seed)[dtype]
        u = module.unit(48000, 2, cutoff=700 + 100 * seed)
        out = np.empty((frames, 2), dtype)
        pieces = []
        for i, part in enumerate(_blocks(frames)):
            block = x[part]
            pieces.append(u.process(block, out=out[: len(block)]).copy() if i % 2 else u.process(block))
        return np.concatenate(pieces)

    serial = [stream(job) for job in jobs]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(stream, jobs))
    for job, a, b in zip(jobs, serial, parallel):
        assert a.tobytes() == b.tobytes(), job


def test_one_unit_shared_by_threads_takes_each_block_whole(module):
    # 8 threads feed one unit the same block at once, 64 calls: the unit
    # takes one call at a time, whole, so the k-th call it takes gives the
    # k-th output of a single thread making the same calls, whichever
    # thread made it. The outputs, as a set, are the serial ones; a call
    # that ran into another would give bits of neither.
    x = _streams(3)
    for dtype in (np.float32, np.int16):
        for frames in _BLOCKS:
            block = x[dtype][:frames]
            alone = module.unit(48000, 2, cutoff=900)
            serial = sorted(alone.process(block).tobytes() for _ in range(64))
            shared = module.unit(48000, 2, cutoff=900)
            with ThreadPoolExecutor(8) as pool:
                parallel = sorted(pool.map(lambda _: shared.process(block).tobytes(), range(64)))
            assert parallel == serial, (dtype, frames)


_DAEMONS_AT_EXIT = """
import threading, time, numpy as np, zelk
m = zelk.load()
u = m.unit(48000, 2, cutoff=800)
x = np.zeros((4_000_000, 2), np.float32)
def unit_calls():
    while True:
        u.process(x)
def module_calls():
    while True:
        m.process(x, 48000, cutoff=800)
for work in (unit_calls,) * 3 + (module_calls,) * 3:
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""


def test_the_interpreter_ends_cleanly_with_daemon_threads_inside_calls():
    # Python ends a daemon thread that takes the GIL back once the
    # interpreter is finalizing; that must not abort the process.
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", _DAEMONS_AT_EXIT], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr


_FORK_DURING_A_CALL = """
import os, signal, threading, time, numpy as np, zelk
from zelk import _zelk
# The barrier module's call waits inside the module for a partner call.
barrier = zelk.load(os.environ["ZELK_TEST_BARRIER_MODULE"])
x = np.zeros((_zelk.RELEASE_SAMPLES, 1), np.float32)
u = barrier.unit(48000, 1)
t = threading.Thread(target=lambda: u.process(x))
t.start()
time.sleep(1.0)  # the call waits ten seconds for a partner: it is inside by then
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    try:
        u.process(np.zeros((4, 1), np.float32))
        os._exit(3)
    except RuntimeError as e:
        print(e, flush=True)
    zelk.load().unit(48000, 1, cutoff=800).process(np.zeros((4, 1), np.float32))
    os._exit(0)
barrier.unit(48000, 1).process(x)  # the partner: the thread's call ends
_, status = os.waitpid(pid, 0)
t.join()
print(os.waitstatus_to_exitcode(status))
"""


def test_a_unit_busy_when_the_process_forked_is_an_error_in_the_child():
    # Its lock is held by a thread the child does not have: an error that
    # says so, not a wait for ever; new units work there.
    run = subprocess.run([sys.executable, "-c", _FORK_DURING_A_CALL], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "this unit was inside a call on another thread when the process forked, and cannot be used in the child: "
        "make a new unit there",
        "0",
    ], run.stdout
