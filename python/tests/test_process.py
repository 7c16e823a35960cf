"""m.process and units against zelk-host process, bit for bit."""

import inspect
import json
import re
import tracemalloc

import numpy as np
import pytest

import zelk
from conftest import fake_module, noise, offset_as_loaded, run_tool, tool_process, write_wav

RATE = 44100


def layout(x, how):
    """x, (frames, channels), laid out as `how` says: the array to pass."""
    if how == "1-d":
        return x[:, 0].copy()
    if how == "fortran":
        return np.asfortranarray(x)
    if how == "strided":  # every other frame of a larger array
        return np.repeat(x, 2, axis=0)[::2]
    if how == "reversed":  # negative strides: a reversed copy, reversed back
        return x[::-1].copy()[::-1]
    if how == "channels-first":
        return np.ascontiguousarray(x.T)
    if how == "big-endian":
        return x.astype(x.dtype.newbyteorder(">"))
    if how == "unaligned":  # one byte into a buffer
        raw = np.zeros(x.nbytes + 1, np.uint8)
        y = raw[1:].view(x.dtype).reshape(x.shape)
        y[...] = x
        return y
    if how == "read-only":
        y = x.copy()
        y.flags.writeable = False
        return y
    return x


# channels, layout, dtype of the array, block. The tool reads the same
# samples from a float32 WAV.
CASES = [
    (1, "1-d", np.float32, 1024),
    (2, "c", np.float32, 1024),
    (2, "fortran", np.float32, 256),
    (3, "strided", np.float32, 100),
    (2, "reversed", np.float64, 1000),
    (8, "c", np.float64, 1024),
    (2, "channels-first", np.float32, 512),
    (2, "big-endian", np.float32, 1024),
    (2, "unaligned", np.float32, 333),
    (2, "read-only", np.float64, 1024),
    (2, "c", np.float16, 1024),
    (2, "c", np.longdouble, 1024),
    (17, "c", np.float32, 512),  # with a mask: the 17th channel passes through
]


@pytest.mark.parametrize("channels,how,dtype,block", CASES)
def test_process_equals_the_tool(module, tmp_path, channels, how, dtype, block):
    x = noise(3000, channels).astype(dtype).astype(np.float32)  # samples the dtype holds
    expected = tool_process(tmp_path, x, RATE, "--param", "cutoff=800", "--block", block)
    arg = layout(x.astype(dtype), how)
    extra = {"channels_first": True} if how == "channels-first" else {}
    y = module.process(arg, RATE, cutoff=800, block=block, mask=0xFFFF, **extra)
    assert y.dtype == arg.dtype and y.shape == arg.shape
    if how == "channels-first":
        y = y.T
    np.testing.assert_array_equal(y.reshape(len(y), -1), expected.astype(dtype))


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


# Against the tool on a PCM WAV of the array's width, bit for bit: the same
# libsndfile conversion both ways (filtered int32 keeps a float32's 24 bits,
# as in the tool). Near pass-through (22 kHz) shows the rounding.
@pytest.mark.parametrize("dtype,how", [
    (np.int8, "c"), (np.uint8, "fortran"), (np.int16, "c"), (np.int16, "big-endian"),
    (np.int16, "strided"), (np.int32, "c"), (np.int32, "channels-first"),
])
def test_integers_equal_the_tool_on_pcm_of_their_width(module, tmp_path, dtype, how):
    info = np.iinfo(dtype)
    full = noise(20000, 2) * ((int(info.max) - int(info.min)) / 6) + (int(info.max) + int(info.min) + 1) / 2
    x = np.clip(np.round(full), info.min, info.max).astype(dtype)
    x[:4] = [[info.max, info.min], [info.min, info.max], [info.max, info.max], [0, 1]]
    extra = {"channels_first": True} if how == "channels-first" else {}
    arg = layout(x, how)
    for options, kwargs in [
        (["--param", "cut=3000"], {"cutoff": 3000}),
        (["--param", "cut=22000", "--block", "64"], {"cutoff": 22000, "block": 64}),
    ]:
        expected = tool_process(tmp_path, x, RATE, *options)
        y = module.process(arg, RATE, **kwargs, **extra)
        assert y.dtype == arg.dtype
        np.testing.assert_array_equal(y.T if extra else y, expected)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.int32, np.float64, np.longdouble])
def test_channels_not_filtered_come_back_exactly(module, dtype):
    rng = np.random.default_rng(1)
    if np.dtype(dtype).kind == "f":
        x = (rng.standard_normal((3000, 3)) / 3).astype(dtype)
    else:
        info = np.iinfo(dtype)
        x = rng.integers(info.min, info.max, (3000, 3), endpoint=True).astype(dtype)
    np.testing.assert_array_equal(module.process(x, RATE, cutoff=300, mask=0), x)
    y = module.process(x, RATE, cutoff=300, mask=0b101)
    np.testing.assert_array_equal(y[:, 1], x[:, 1])
    assert not np.array_equal(y[:, 0], x[:, 0])


def test_empty_arrays(module, tmp_path):
    tail = tool_process(tmp_path, np.zeros((0, 2), np.float32), RATE, "--tail", "0.01", "--block", "100")
    assert tail.shape == (441, 2)
    for x in [np.zeros(0, np.float32), np.zeros((0, 2), np.int16), np.zeros((0, 2), np.float16)]:
        y = module.process(x, RATE)
        assert y.shape == x.shape and y.dtype == x.dtype
        offset_as_loaded(module)
        y = module.process(x, RATE, tail=0.01, block=100)  # just the tail
        assert y.shape == (441,) + x.shape[1:] and y.dtype == x.dtype
        y = y.reshape(441, -1)
        np.testing.assert_array_equal(y, tail[:, :y.shape[1]].astype(x.dtype))
    u = module.unit(RATE, channels=2)
    assert u.process(np.zeros((0, 2), np.int16)).shape == (0, 2)


def test_out_and_in_place(module):
    x = (noise(5000, 2) * 8000).astype(np.int16)
    expected = module.process(x, RATE, cutoff=900)
    y = x.copy()
    assert module.process(y, RATE, cutoff=900, out=y) is y
    np.testing.assert_array_equal(y, expected)
    d = noise(5000, 3).astype(np.float64) / 3
    expected = module.process(d, RATE, cutoff=900, mask=0b101)
    module.process(d, RATE, cutoff=900, mask=0b101, out=d)  # the unfiltered channel kept exactly
    np.testing.assert_array_equal(d, expected)
    f = noise(5000, 2)
    offset_as_loaded(module)
    expected = module.process(f, RATE, cutoff=900, tail=0.01)
    buffer = np.zeros((5441, 2), np.float32)
    buffer[:5000] = f
    offset_as_loaded(module)
    module.process(buffer[:5000], RATE, cutoff=900, tail=0.01, out=buffer)  # x is out's first frames
    np.testing.assert_array_equal(buffer, expected)
    shifted = np.zeros((5001, 2), np.float32)  # out overlaps x one frame on
    shifted[1:] = f
    module.process(shifted[1:], RATE, cutoff=900, out=shifted[:-1])
    np.testing.assert_array_equal(shifted[:-1], expected[:5000])
    # One frame whose output starts where x does, with other channel steps:
    # not the same samples, so x is read before out is written.
    for unit_path in (False, True):
        b = np.array([[0.1, 0.2, 0.3, 0.4, 0.5, 0.6]], np.float32)
        x1, out1 = b[:, 0:3], b[:, ::2]
        expected1 = module.unit(RATE, 3, mask=0b011, cutoff=800).process(x1.copy())
        if unit_path:
            module.unit(RATE, 3, mask=0b011, cutoff=800).process(x1, out=out1)
        else:
            module.process(x1, RATE, channels_first=False, mask=0b011, cutoff=800, out=out1)
        np.testing.assert_array_equal(out1, expected1)
    wide = np.zeros((2, 5000), np.float32)  # any layout
    module.process(f, RATE, cutoff=900, out=wide.T)
    np.testing.assert_array_equal(wide.T, expected[:5000])
    for bad, error in [(np.zeros((5000, 2), np.float64), TypeError), (np.zeros((4999, 2), np.float32), ValueError),
                       (np.broadcast_to(np.float32(0), (5000, 2)), ValueError)]:
        with pytest.raises(error):
            module.process(f, RATE, out=bad)


def test_layouts_that_would_mislead_are_refused(module):
    with pytest.raises(ValueError, match=r"looks like \(channels, frames\).*pass x.T, or channels_first=True"):
        module.process(np.zeros((2, 48000), np.float32), RATE)
    assert module.process(np.zeros((3, 5), np.float32), RATE, channels_first=False).shape == (3, 5)
    with pytest.raises(ValueError, match="has 17 channels and the module filters at most 16: pass mask="):
        module.process(np.zeros((100, 17), np.float32), RATE)
    with pytest.raises(ValueError, match="has 20 channels"):
        module.unit(RATE, channels=20)
    u = module.unit(RATE, channels=2)
    with pytest.raises(ValueError, match=r"looks like \(channels, frames\).*block.T"):
        u.process(np.zeros((2, 512), np.float32))
    x = noise(512, 2)
    np.testing.assert_array_equal(u.process(np.ascontiguousarray(x.T), channels_first=True).T,
                                  module.process(x, RATE))


def test_automation_mask_and_tail_equal_the_tool(module, tmp_path):
    x = noise(RATE, 2)
    expected = tool_process(tmp_path, x, RATE, "--automate", "cutoff=0:100,0.4:15000,0.7:300",
                            "--block", "256", "--mask", "0x1", "--tail", "0.25")
    offset_as_loaded(module)
    y = module.process(x, RATE, cutoff=[(0, 100), (0.4, 15000), (0.7, 300)], block=256,
                       mask=0x1, tail=0.25)
    assert y.shape == (RATE + round(0.25 * RATE), 2)
    np.testing.assert_array_equal(y, expected)
    np.testing.assert_array_equal(y[:RATE, 1], x[:, 1])  # masked out: untouched


def test_a_tail_of_half_frames_rounds_as_in_the_tool(module, tmp_path):
    x = noise(10, 1)
    for halves in (1, 5, 9):  # 0.5, 2.5 and 4.5 frames: away from zero, not to even
        tail = halves / 2 / RATE
        expected = tool_process(tmp_path, x, RATE, "--tail", repr(tail))
        assert module.process(x, RATE, tail=tail).shape == (10 + halves // 2 + 1, 1) == expected.shape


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
    np.testing.assert_array_equal(module.process(x, RATE, cutoff=[("0", "200"), (0.5, "9e3")], block=128), y)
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
        (np.zeros(4, np.int64), TypeError),
        (np.zeros(4, np.complex64), TypeError),
        (np.zeros(4, np.bool_), TypeError),
        (np.zeros(4, [("a", np.float32)]), TypeError),
        (np.float32(1), ValueError),
        (np.ma.masked_array(np.zeros(4, np.float32), [0, 1, 0, 0]), TypeError),  # not silently unmasked
    ]:
        with pytest.raises(error):
            module.process(bad, RATE)
    for kwargs, error, message in [
        ({"block": 0}, ValueError, "block 0 is out of range (at least 1)"),
        ({"mask": 0x10000}, ValueError, "mask 65536 is out of range (at most 65535)"),
        ({"tail": -1}, ValueError, "tail -1 must be a finite number of seconds, not negative"),
        ({"tail": None}, TypeError, "tail must be a number of seconds, not NoneType"),
        ({"tail": True}, TypeError, "tail must be a number of seconds, not bool"),
        ({"private": 1}, TypeError, "private must be True or False, not 1"),
        ({"cutoff": "800\0"}, ValueError, "value '800\\x00' contains a NUL character"),
        ({"params": {"cut\0": 800}}, ValueError, "parameter name 'cut\\x00' contains a NUL character"),
        ({"cutoff": [(0, "1:2,3")]}, ValueError, "automation point (0, '1:2,3') for 'cutoff' is not (seconds, value)"),
        ({"privat": True}, ValueError, "unknown parameter 'privat' (did you mean the argument private=?)"),
    ]:
        with pytest.raises(error, match=re.escape(message)):
            module.process(np.zeros(4, np.float32), RATE, **kwargs)
    u = module.unit(RATE, channels=2)
    with pytest.raises(ValueError, match="the unit has 2 channels, the block 3"):
        u.process(np.zeros((5, 3), np.float32))
    with pytest.raises(ValueError, match="outside its range"):
        u["cutoff"] = 5
    with pytest.raises(zelk.ZelkError, match="module not found"):
        zelk.load("/no/such/module.so")


def test_kept_settings_refuse_what_only_compares_equal(module):
    # Module.process keeps the settings it checked by its arguments: values
    # equal to accepted ones but of a refused type are still refused.
    x = np.zeros(4, np.float32)
    module.process(x, RATE, block=1, mask=1, tail=1, cutoff=1000)
    for kwargs in [{"block": True}, {"mask": True}, {"tail": True}, {"cutoff": np.bool_(True)}]:
        with pytest.raises(TypeError):
            module.process(x, RATE, **{"block": 1, "mask": 1, "tail": 1, "cutoff": 1000, **kwargs})
    module.process(x, 1)
    with pytest.raises(TypeError, match="rate must be an integer, not bool"):
        module.process(x, True)
    with pytest.raises(TypeError, match="rate must be an integer, not float"):
        module.process(x, float(RATE))


def outcome(call):
    """(output, None) or (None, (exception type, message))."""
    try:
        return call(), None
    except Exception as e:  # noqa: BLE001 - compared, not handled
        return None, (type(e), str(e))


def test_the_methods_answer_as_the_python_methods_they_stand_for(module):
    # Module.process and Unit.process are C functions that take the common
    # calls themselves and hand the others to the Python methods (their
    # __self__): every call gives the same output, or the same error. Even
    # lengths throughout, so that no call flips the module's shared offset.
    x = noise(4800, 2)
    y = np.empty_like(x)
    cutoff = "".join(["cut", "off"])  # a keyword name that is not interned
    module.process(x, RATE, cutoff=800)  # settings kept for the first case
    module_cases = [
        ((x, RATE), {"cutoff": 800}),
        ((x, RATE), {"cutoff": 800, "block": 64, "mask": 1, "tail": 0.02, "private": False,
                     "channels_first": None, "params": None}),
        ((x, RATE), {"cutoff": 800, "out": y}),
        ((x, RATE), {cutoff: 800}),
        ((x,), {"rate": RATE, "cutoff": 800}),
        ((x, RATE), {"x": x, "cutoff": 800}),
        ((x, RATE), {"cutoff": True}),
        ((x, RATE), {"block": True}),
        ((x, RATE), {"cutof": 800}),
        ((x, RATE), {"cutoff": 800, "out": np.empty((4800, 2), np.float64)}),
        ((x.T, RATE), {"cutoff": 800, "channels_first": True}),
        ((x[::2], RATE), {"cutoff": 800.0}),
        ((x, RATE, 1024), {}),
    ]
    python_module_process = zelk.Module.process.__self__
    for args, kwargs in module_cases:
        got = outcome(lambda: module.process(*args, **kwargs))
        want = outcome(lambda: python_module_process(module, *args, **kwargs))
        assert got[1] == want[1], (args, kwargs)
        if want[0] is not None:
            np.testing.assert_array_equal(got[0], want[0])
    u, v = module.unit(RATE, channels=2, cutoff=800), module.unit(RATE, channels=2, cutoff=800)
    python_unit_process = zelk.Unit.process.__self__
    for args, kwargs in [((x,), {}), ((x,), {"out": y}), ((x,), {"channels_first": None}),
                         ((x.T,), {"channels_first": True}), ((x[:, :1],), {}), ((x, y), {}),
                         ((x,), {"outs": y}), ((), {"block": x})]:
        got = outcome(lambda: u.process(*args, **kwargs))
        want = outcome(lambda: python_unit_process(v, *args, **kwargs))
        assert got[1] == want[1], (args, kwargs)
        if want[0] is not None:
            np.testing.assert_array_equal(got[0], want[0])
    assert "fresh unit" in zelk.Module.process.__doc__
    assert str(inspect.signature(zelk.Unit.process)) == "(block, *, out=None, channels_first=None)"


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
    assert run_tool("--version").stdout.split() == ["zelk-host", zelk.__version__]
    with pytest.raises(AttributeError):
        module.parameters = ()
    with pytest.raises(AttributeError):
        module.unit().module = None


# Modules whose callbacks fail: the tool's calls, checks and words, as
# ZelkError, naming the module file even through a private copy.
@pytest.mark.parametrize("kind", ["read_fails", "get_fails", "memory_fails", "set_fails", "create_fails"])
def test_a_failing_module_fails_as_in_the_tool(tmp_path, kind):
    path = fake_module(kind)
    src = tmp_path / "in.wav"
    write_wav(src, noise(3000, 2), RATE)
    done = run_tool("process", "--module", path, "--param", "0=100", src, tmp_path / "out.wav")
    assert done.returncode == 1
    tool_message = done.stderr.strip().split(": ", 1)[1]
    m = zelk.load(path)
    for private in (False, True):
        with pytest.raises(zelk.ZelkError) as raised:
            m.process(noise(3000, 2), RATE, params={0: 100}, private=private)
        assert str(raised.value) == tool_message


def test_text_that_is_not_utf8_reads_as_in_the_tools_json():
    path = fake_module("control_text")
    info = json.loads(run_tool("info", "--json", "--module", path).stdout)
    m = zelk.load(path)
    assert m.name == info["name"]
    assert [(p.name, p.label, p.description) for p in m.parameters] == [
        (p["name"], p["label"], p["description"]) for p in info["parameters"]]
