"""m.response is the measurement of zelk-host response."""

import csv
import json

import numpy as np
import pytest

from conftest import run_tool


# With the module's shared denormal offset flipped (by an odd block), only
# a private copy measures as a fresh tool does.
@pytest.mark.parametrize("flipped", [False, True])
def test_response_equals_the_tool(module, tmp_path, flipped):
    table = tmp_path / "r.csv"
    done = run_tool("response", "--rate", "44100", "--param", "cutoff=100,1000,15000",
                    "--csv", table, "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    odd = np.zeros((1, 1), np.float32)
    if flipped:
        module.process(odd, 48000)
    try:
        r = module.response(44100, cutoff=[100, 1000, 15000], private=flipped)
    finally:
        if flipped:
            module.process(odd, 48000)
    assert r.parameter == report["parameter"] == "Cutoff freq"
    assert r.labels == [c["label"] for c in report["curves"]] == ["100", "1000", "15000"]
    # The same code on the same samples, and the transform's buffers come
    # from FFTW's allocator in both processes, so FFTW takes the same
    # kernels: every figure is the same double. The JSON and the CSV both
    # print numbers that read back exactly.
    for ours, theirs in zip(r.summary, report["curves"]):
        assert ours.parameters == theirs["parameters"]
        for key in ("dc_gain_db", "minus_3db_hz", "minus_6db_hz",
                    "slope_1_octave_db_per_octave", "slope_2_octaves_db_per_octave"):
            assert getattr(ours, key) == theirs[key], key
    rows = np.array(list(csv.reader(open(table)))[1:], dtype=float)
    np.testing.assert_array_equal(r.frequencies, rows[:, 0])
    np.testing.assert_array_equal(r.gain_db.T, rows[:, 1::2])
    np.testing.assert_array_equal(r.phase_deg.T, rows[:, 2::2])


def test_response_at_chosen_frequencies_and_errors(module):
    r = module.response(48000, frequencies=[0, 1000, 2000], cut=1000)
    assert r.labels == ["1000"] and r.gain_db.shape == (1, 3)
    hz, gain, phase = r
    assert hz is r.frequencies and gain is r.gain_db and phase is r.phase_deg
    assert r.gain_db[0, 0] == pytest.approx(0, abs=1e-3)
    assert r.gain_db[0, 2] < r.gain_db[0, 1] < -3
    for kwargs, message in [
        ({"cutoff": [100, 100]}, "value 100 for 'Cutoff freq' is given more than once"),
        ({"cutoff": 100, "params": {0: 200}}, "parameter 'Cutoff freq' is given more than once"),
        ({"cutoff": [5, 100]}, "value 5 for 'Cutoff freq' is outside its range 10 to 22000"),
        ({"rate": 500}, r"rate 500 is out of range \(at least 1000\)"),
        ({"frequencies": [100, 24001]}, r"frequency 24001.0 Hz is outside 0 to rate/2 \(24000 Hz\)"),
        ({"frequencies": [-1]}, r"frequency -1.0 Hz is outside"),
    ]:
        with pytest.raises(ValueError, match=message):
            module.response(**kwargs)
