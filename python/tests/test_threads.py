"""The GIL is released while blocks run: two threads are inside the
module's block callback at the same moment. The stand-in module's callback
waits for a partner call and writes ones only if one came; with the GIL
held the second thread could not start its call, and both would write
zeros (after the callback's ten-second wait)."""

import os
import threading

import numpy as np

import zelk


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


def test_two_threads_run_blocks_at_once():
    barrier = zelk.load(os.environ["ZELK_TEST_BARRIER_MODULE"])
    x = np.zeros((64, 2), np.float32)
    ones = np.ones_like(x)
    for y in in_two_threads(lambda i: barrier.process(x, 48000)):
        np.testing.assert_array_equal(y, ones)
    units = [barrier.unit(48000, channels=2) for _ in range(2)]
    for y in in_two_threads(lambda i: units[i].process(x)):
        np.testing.assert_array_equal(y, ones)


def test_threads_give_the_serial_results(module):
    from concurrent.futures import ThreadPoolExecutor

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
    from concurrent.futures import ThreadPoolExecutor

    cutoffs = [100 + 9 * i for i in range(256)]
    serial = [module.response(1000, cutoff=c) for c in cutoffs]
    with ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(lambda c: module.response(1000, cutoff=c), cutoffs))
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a.gain_db, b.gain_db)
        np.testing.assert_array_equal(a.phase_deg, b.phase_deg)
