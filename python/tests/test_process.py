"""m.process and units against zelk-host process, bit for bit."""

import tracemalloc

import numpy as np
import pytest

import zelk
from conftest import noise, run_tool, tool_process, write_wav

RATE = 44100


# channels, how the array is laid out, dtype, block
CASES = [
    (1, "1-d", np.float32, 1024),
    (2, "c", np.float32, 1024),
    (2, "fortran", np.float32, 256),
    (3, "strided", np.float32, 100),
    (8, "c", np.float64, 1024),
    (17, "c", np.float32, 512),  # the 17th channel passes through
]


def layout(x, how):
    if how == "1-d":
        return x[:, 0].copy()
    if how == "fortran":
        return np.asfortranarray(x)
    if how == "strided":  # every other frame of a larger array
        wide = np.repeat(x, 2, axis=0)
        return wide[::2]
    return x


@pytest.mark.parametrize("channels,how,dtype,block", CASES)
def test_process_equals_the_tool(module, tmp_path, channels, how, dtype, block):
    x = noise(3000, channels)
    expected = tool_process(tmp_path, x, RATE, "--param", "cutoff=800", "--block", block)
    arg = layout(x, how).astype(dtype)
    y = module.process(arg, RATE, cutoff=800, block=block)
    assert y.dtype == dtype and y.shape == arg.shape
    np.testing.assert_array_equal(y.reshape(len(y), -1).astype(np.float32), expected)


def test_private_equals_the_tool_whatever_flipped_the_shared_offset(module, tmp_path):
    # The offset is shared by every unit of the loaded module; one odd
    # block flips it, a second flips it back for the tests that follow.
    # It shows in quiet audio (the end of a fade, say).
    x = noise(48000, 1) * np.float32(1e-20)
    expected = tool_process(tmp_path, x, 48000)
    odd = np.zeros((1, 1), np.float32)
    before = module.process(x, 48000)
    np.testing.assert_array_equal(module.process(x, 48000, private=True), expected)
    module.process(odd, 48000)
    try:
        after = module.process(x, 48000)
        np.testing.assert_array_equal(module.process(x, 48000, private=True), expected)
    finally:
        module.process(odd, 48000)
    assert not np.array_equal(before, after)  # the shared module's bits depend on what ran before
    np.testing.assert_array_equal(module.process(x, 48000), before)


def test_int16_equals_the_tool_on_16_bit_pcm(module, tmp_path):
    xi = (noise(2000, 2) * 16000).astype(np.int16)
    expected = tool_process(tmp_path, xi, RATE, "--param", "cut=3000")
    yi = module.process(xi, RATE, cutoff=3000)
    assert yi.dtype == np.int16
    np.testing.assert_array_equal(yi, expected)
    open_ = module.process(xi, RATE, cutoff=22000)  # the filter passes audio untouched
    np.testing.assert_array_equal(open_, xi)


def test_automation_mask_and_tail_equal_the_tool(module, tmp_path):
    x = noise(RATE, 2)
    expected = tool_process(tmp_path, x, RATE, "--automate", "cutoff=0:100,0.4:15000,0.7:300",
                            "--block", "256", "--mask", "0x1", "--tail", "0.25")
    y = module.process(x, RATE, cutoff=[(0, 100), (0.4, 15000), (0.7, 300)], block=256,
                       mask=0x1, tail=0.25)
    assert y.shape == (RATE + round(0.25 * RATE), 2)
    np.testing.assert_array_equal(y, expected)
    np.testing.assert_array_equal(y[:RATE, 1], x[:, 1])  # masked out: untouched


def test_streaming_equals_one_shot(module):
    x = noise(20000, 2)
    whole = module.process(x, RATE, cutoff=1200)
    u = module.unit(RATE, channels=2, cutoff=1200)
    cuts = np.sort(np.random.default_rng(3).integers(0, len(x), 12))
    pieces = [u.process(p) for p in np.split(x, cuts)]  # blocks of any length, some empty
    np.testing.assert_array_equal(np.concatenate(pieces), whole)
    u.reset()
    np.testing.assert_array_equal(u.process(x), whole)


def test_a_unit_moved_between_blocks_equals_automation(module):
    # Setting the value before each block is what automation does: the same
    # straight line sampled at each block's start.
    x = noise(RATE // 2, 1)[:, 0]
    points = [(0.0, 200.0), (0.5, 9000.0)]
    y = module.process(x, RATE, cutoff=points, block=128)
    u = module.unit(RATE, cutoff=200)
    parts = []
    for start in range(0, len(x), 128):
        u["cutoff"] = 200.0 + (9000.0 - 200.0) * (start / RATE) / 0.5
        parts.append(u.process(x[start:start + 128]))
    np.testing.assert_array_equal(np.concatenate(parts), y)
    assert u["Cutoff"] == pytest.approx(9000, rel=0.01)
    assert u.text("0").startswith("89")


# Python arguments and the zelk-host options that make the same mistake.
ERRORS = [
    ({"cutoff": 30000}, ["--param", "cutoff=30000"]),
    ({"cutoff": float("nan")}, ["--param", "cutoff=nan"]),
    ({"cutoff": "12abc"}, ["--param", "cutoff=12abc"]),
    ({"q": 1}, ["--param", "q=1"]),
    ({"params": {"": 5}}, ["--param", "=5"]),
    ({"params": {3: 5}}, ["--param", "3=5"]),
    ({"cutoff": [(1, 100), (0.5, 200)]}, ["--automate", "cutoff=1:100,0.5:200"]),
    ({"cutoff": [(-1, 100)]}, ["--automate", "cutoff=-1:100"]),
    ({"cutoff": [(0, 5)]}, ["--automate", "cutoff=0:5"]),
    ({"cutoff": 500, "params": {0: [(0, 100)]}}, ["--param", "cutoff=500", "--automate", "0=0:100"]),
]


@pytest.mark.parametrize("kwargs,options", ERRORS)
def test_parameter_errors_carry_the_tools_message(module, tmp_path, kwargs, options):
    src = tmp_path / "in.wav"
    write_wav(src, noise(100, 1), RATE)
    done = run_tool("process", src, tmp_path / "out.wav", *options)
    assert done.returncode == 2
    # Without the pointer to the tool's help that ends a usage mistake.
    tool_message = done.stderr.strip().split(": ", 1)[1].split("; try 'zelk-host ")[0]
    with pytest.raises(ValueError) as raised:
        module.process(noise(100, 1), RATE, **kwargs)
    # The tool names its option where the package names the argument.
    assert str(raised.value).replace("set and", "set with --param and") == tool_message
    assert not (tmp_path / "out.wav").exists()


def test_bad_arrays_and_arguments(module):
    for bad, error in [
        (np.zeros((4, 2, 2), np.float32), ValueError),
        (np.zeros((4, 0), np.float32), ValueError),
        (np.zeros(4, np.uint8), TypeError),
        (np.zeros(4, np.complex64), TypeError),
    ]:
        with pytest.raises(error):
            module.process(bad, RATE)
    for kwargs, message in [
        ({"block": 0}, "block 0 is out of range (at least 1)"),
        ({"mask": 0x10000}, "mask 65536 is out of range (at most 65535)"),
        ({"tail": -1}, "tail -1 must be a finite number of seconds, not negative"),
    ]:
        with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
            module.process(np.zeros(4, np.float32), RATE, **kwargs)
    u = module.unit(RATE, channels=2)
    with pytest.raises(ValueError, match="the unit has 2 channels, the block 3"):
        u.process(np.zeros((5, 3), np.float32))
    with pytest.raises(ValueError, match="outside its range"):
        u["cutoff"] = 5
    with pytest.raises(zelk.ZelkError, match="module not found"):
        zelk.load("/no/such/module.so")


def test_float32_input_is_not_copied(module):
    x = noise(1 << 18, 2)  # 2 MB
    module.process(x[:16], RATE)  # warm up
    tracemalloc.start()
    y = module.process(x, RATE)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 1.25 * y.nbytes  # the output alone; a copy of x would double it


def test_description(module):
    assert module.name == "ZELK Lowpass Simple"
    assert module.version.count(".") == 2
    (row,) = module.parameters
    assert (row.name, row.minimum, row.maximum, row.default, row.label) == (
        "Cutoff freq", 10.0, 22000.0, 5000.0, "hz")
    assert module.index("CUT") == 0 and module.index(0) == 0
    assert zelk.load("dsp_lowpass_simple64").path == module.path
