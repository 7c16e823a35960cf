"""The Python package on threads (make bench, after the C++ benchmarks).

Each case runs a fixed number of calls on one thread, then the same
number on each of 8 threads at once (each thread its own unit and its own
output), and prints the ratio of the 8 threads' throughput to the one
thread's: 8 means the threads never wait for each other, 1 that 8 threads
get through as much as one. Every time is the fastest of several
repetitions, the one-thread and 8-thread runs interleaved, so that a
moment of load on the machine weighs on neither side alone.

Then the GIL threshold: 8 threads on stereo blocks of 64 to 65536 frames,
with the GIL always released and always kept (the extension's
_set_release_threshold), and the throughput of releasing over keeping;
the crossover, the size from which releasing gives more, is printed
beside RELEASE_SAMPLES, the threshold the extension is built with.

    PYTHONPATH=build/release/python python3 bench/python_threads.py [--quick]
"""

import argparse
import threading
import time

import numpy as np

import zelk
from zelk import _zelk

RATE = 48000
THREADS = 8
NEVER = 2**64 - 1  # a threshold no call reaches: the GIL is always kept


def timed(threads, make_work, calls):
    """Seconds `threads` threads take to make `calls` calls each, from a
    common start; each thread's work is made before the clock starts."""
    ready = threading.Barrier(threads + 1)
    done = threading.Barrier(threads + 1)

    def run(i):
        work = make_work(i)
        ready.wait()
        for _ in range(calls):
            work()
        done.wait()

    pool = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    ready.wait()
    start = time.perf_counter()
    done.wait()
    seconds = time.perf_counter() - start
    for t in pool:
        t.join()
    return seconds


def scaling(make_work, calls, repetitions):
    """(8 threads' throughput over one thread's, one call's seconds on one thread)."""
    one, many = [], []
    for _ in range(repetitions):
        one.append(timed(1, make_work, calls))
        many.append(timed(THREADS, make_work, calls))
    return THREADS * min(one) / min(many), min(one) / calls


def stereo(frames, seed=1):
    rng = np.random.default_rng(seed)
    return (0.3 * rng.standard_normal((frames, 2))).astype(np.float32)


def cases(m):
    second = stereo(RATE)
    small = stereo(64)

    def unit_small(_):
        u = m.unit(RATE, 2, cutoff=800)
        return lambda: u.process(small)

    def module_second(_):
        return lambda: m.process(second, RATE, cutoff=800)

    def unit_second(_):
        u = m.unit(RATE, 2, cutoff=800)
        return lambda: u.process(second)

    def unit_second_out(_):
        u = m.unit(RATE, 2, cutoff=800)
        y = np.empty_like(second)
        return lambda: u.process(second, out=y)

    # (what, work, calls, goal)
    return [
        ("Unit.process, 64-frame stereo blocks", unit_small, 20000, 1.0),
        ("Module.process, 1 s stereo arrays", module_second, 200, 6.0),
        ("Unit.process, 1 s stereo arrays", unit_second, 200, 7.0),
        ("Unit.process, 1 s stereo, out= one array", unit_second_out, 200, 7.0),
    ]


def report_scaling(m, repetitions):
    print(f"\nPython threads: {THREADS} threads' throughput over one thread's (each thread its own unit)")
    print(f"{'case':44s}{'ratio':>8s}{'1 call (us)':>13s}{'want':>8s}  verdict")
    for what, work, calls, goal in cases(m):
        ratio, one = scaling(work, calls, repetitions)
        verdict = "met" if ratio >= goal else "MISSED"
        print(f"{what:44s}{ratio:8.2f}{one * 1e6:13.1f}{'>= ' + format(goal, 'g'):>8s}  {verdict}", flush=True)


def report_threshold(m, repetitions):
    print(f"\nGIL threshold: {THREADS} threads on Unit.process, stereo blocks; throughput with the GIL "
          "released over with it kept")
    print(f"{'frames':>8s}{'samples':>9s}{'released/kept':>15s}")
    crossover = None
    previous = _zelk._set_release_threshold(0)
    try:
        for frames in [64 << k for k in range(11)]:
            block = stereo(frames)

            def work(_, block=block):
                u = m.unit(RATE, 2, cutoff=800)
                return lambda: u.process(block)

            calls = max(20, (1 << 21) // frames)
            released, kept = [], []
            for _ in range(repetitions):
                _zelk._set_release_threshold(0)
                released.append(timed(THREADS, work, calls))
                _zelk._set_release_threshold(NEVER)
                kept.append(timed(THREADS, work, calls))
            gain = min(kept) / min(released)
            if gain > 1.0 and crossover is None:
                crossover = 2 * frames
            elif gain <= 1.0:
                crossover = None
            print(f"{frames:8d}{2 * frames:9d}{gain:15.2f}", flush=True)
    finally:
        _zelk._set_release_threshold(previous)
    found = "none up to 131072" if crossover is None else f"{crossover} samples"
    print(f"releasing pays from: {found}; RELEASE_SAMPLES = {_zelk.RELEASE_SAMPLES}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions (a rougher figure)")
    args = parser.parse_args()
    repetitions = 2 if args.quick else 5
    m = zelk.load()
    report_scaling(m, repetitions)
    report_threshold(m, repetitions)


if __name__ == "__main__":
    main()
