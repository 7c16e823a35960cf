#!/usr/bin/python3
"""The page in a real browser: headless Chromium, driven by selenium, opens
the page from a local server, loads fixture WAV files through its file input,
renders them offline through its own worklet and JavaScript host, and the
rendered samples (the WAV file the page offers for download) must equal
`zelk-host process --block 128` on the same files bit for bit. Also: the
page's gain curve against `zelk-host response`, an invalid file chosen and
one dropped give a message on the page, and a screenshot is kept.

Also what goes wrong around the render: another file opened while it
runs, a blob the browser cannot hold, Play clicked twice or stopped while it
starts, a file the browser decodes (not bit-identical), modules that fail
as the page starts, and two quick drops.

Usage: browser_test.py --web DIR --tool ZELK_HOST --fakes DIR --out DIR
"""
import argparse
import base64
import functools
import http.server
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_SECONDS = 120


class Bits(int):
    """A sample given as its 32 bits (a NaN with its payload)."""


def write_float_wav(path, channels, rate, samples):
    """32-bit float WAV; samples interleaved, as floats or Bits."""
    data = b"".join(struct.pack("<I", s) if isinstance(s, Bits) else struct.pack("<f", s) for s in samples)
    extensible = channels > 2
    if extensible:
        guid = bytes([3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * channels * 4, channels * 4, 32,
                          22, 32, 0) + guid
    else:
        fmt = struct.pack("<HHIIHHH", 3, channels, rate, rate * channels * 4, channels * 4, 32, 0)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_float_wav(data):
    """(channels, rate, sample bits as 32-bit integers) of a float WAV."""
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if chunk == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[0:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif chunk == b"data":
            samples = struct.unpack("<%dI" % (len(body) // 4), body[: len(body) // 4 * 4])
        at += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError("no format or data chunk")
    if fmt[0] != 3 or fmt[3] != 32:
        raise ValueError("not 32-bit float: format %d, %d bits" % (fmt[0], fmt[3]))
    return fmt[1], fmt[2], samples


# Signalling and quiet NaNs with payloads, infinities.
NAN_WORDS = [Bits(w) for w in (0x7F800001, 0x7FA00001, 0xFFC12345, 0x7FC00001, 0x7F800000, 0xFF800000)]


def fixture(path, channels, rate, frames, seed):
    """Noise, a step and a spike, then silence, where the filter's
    alternating offset shows in every output bit; a 17th channel (which
    the module passes through unchanged) holds NaNs."""
    rng = random.Random(seed)
    samples = []
    for n in range(frames):
        for c in range(channels):
            if c == 16:
                samples.append(NAN_WORDS[n % len(NAN_WORDS)])
            elif n >= frames // 2:
                samples.append(0.0)
            elif c % 3 == 2:
                samples.append(0.5 if n >= frames // 8 else -0.25)
            else:
                samples.append(rng.uniform(-0.9, 0.9))
    samples[channels * 3] = 1.0e6
    write_float_wav(path, channels, rate, samples)


class Server:
    """The page's folder on a free port of 127.0.0.1, for as long as the test runs."""

    def __init__(self, folder):
        class Handler(http.server.SimpleHTTPRequestHandler):
            extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                              ".js": "text/javascript", ".wasm": "application/wasm"}

            def end_headers(self):
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def do_GET(self):
                body = server.override.get(self.path)
                if body is None:
                    return super().do_GET()
                self.send_response(200)
                self.send_header("Content-Type", "application/wasm")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = self
        self.override = {}  # path: bytes served in place of the file
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def browser(out):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--window-size=1100,1300", "--disable-gpu", "--no-first-run",
                "--disable-dev-shm-usage", "--disable-quic", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                "--user-data-dir=" + os.path.join(out, "profile")):
        options.add_argument(arg)
    if os.geteuid() == 0:
        # Chromium refuses to start its sandbox as root.
        options.add_argument("--no-sandbox")
    # The driver is started on 127.0.0.1 and reached there by number: a
    # machine (a fresh root, a container) may have no /etc/hosts that names
    # "localhost", which the driver's own service would look up.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    service = subprocess.Popen([CHROMEDRIVER, "--port=%d" % port, "--allowed-ips=127.0.0.1",
                                "--log-path=" + os.path.join(out, "chromedriver.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        if service.poll() is not None:
            raise RuntimeError("chromedriver ended at once (status %d)" % service.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            threading.Event().wait(0.05)
    try:
        driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=options)
    except Exception:
        service.terminate()
        raise
    driver.zelk_service = service
    # The driver runs on this machine: file names go to it as they are.
    driver.file_detector = UselessFileDetector()
    driver.set_script_timeout(WAIT_SECONDS)
    return driver


def page_message(driver):
    box = driver.find_element(By.ID, "message")
    return box.text if box.is_displayed() else ""


def page_error(driver):
    box = driver.find_element(By.ID, "message")
    return box.text if box.is_displayed() and "error" in box.get_attribute("class") else ""


def wait(driver, condition, what, errors_end_it=True):
    """Until the condition holds (or, unless an error is awaited, the page
    shows an error)."""
    try:
        WebDriverWait(driver, WAIT_SECONDS).until(lambda d: condition(d) or (errors_end_it and page_error(d)))
    except TimeoutException:
        raise AssertionError("timed out waiting for %s (page message: %r)" % (what, page_message(driver)))
    if errors_end_it and page_error(driver) and not condition(driver):
        raise AssertionError("waiting for %s, the page says: %s" % (what, page_error(driver)))


def set_parameter(driver, value):
    field = driver.find_element(By.ID, "param-0-value")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(repr(value) + Keys.TAB)
    wait(driver, lambda d: float(d.find_element(By.ID, "param-0-value").get_attribute("value")) == value,
         "the parameter to take %r" % value)


def downloaded(driver):
    encoded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(document.getElementById('download').href)
          .then((r) => r.arrayBuffer())
          .then((b) => {
            const u = new Uint8Array(b);
            let s = '';
            for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
            done(btoa(s));
          })
          .catch((e) => done('ERROR ' + e));
    """)
    if encoded.startswith("ERROR"):
        raise AssertionError("the download could not be read: " + encoded)
    return base64.b64decode(encoded)


def render_case(driver, url, tool, out, name, channels, rate, frames, cutoff, while_rendering=None):
    source = os.path.join(out, name + ".wav")
    reference = os.path.join(out, name + "-zelk-host.wav")
    fixture(source, channels, rate, frames, seed=channels * 1000 + rate)
    subprocess.run([tool, "process", source, reference, "--param", "cutoff=%r" % cutoff,
                    "--block", "128", "--quiet"], check=True)

    driver.get(url)
    wait(driver, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true", "the page")
    set_parameter(driver, cutoff)
    driver.find_element(By.ID, "file").send_keys(source)
    wait(driver, lambda d: ("%d frames" % frames) in d.find_element(By.ID, "file-info").text, "the file to load")
    driver.find_element(By.ID, "render").click()
    if while_rendering:
        while_rendering(driver)
    wait(driver, lambda d: d.find_element(By.ID, "download").is_displayed(), "the render", errors_end_it=not while_rendering)
    link = driver.find_element(By.ID, "download").text
    assert name + ".wav" in link and ("Cutoff freq %g hz" % cutoff) in link, "the download says: " + link

    data = downloaded(driver)
    with open(os.path.join(out, name + "-page.wav"), "wb") as f:
        f.write(data)
    got_channels, got_rate, got = read_float_wav(data)
    with open(reference, "rb") as f:
        want_channels, want_rate, want = read_float_wav(f.read())
    assert (got_channels, got_rate) == (want_channels, want_rate) == (channels, rate), \
        "page: %d channels at %d Hz, zelk-host: %d at %d" % (got_channels, got_rate, want_channels, want_rate)
    assert len(got) == len(want) == channels * frames, \
        "page: %d samples, zelk-host: %d, expected %d" % (len(got), len(want), channels * frames)
    differences = [i for i in range(len(want)) if got[i] != want[i]]
    print("%s: %d channels at %d Hz, cutoff %r: %d frames compared (%d samples), differences: %d"
          % (name, channels, rate, cutoff, frames, len(want), len(differences)))
    for i in differences[:5]:
        print("  frame %d channel %d: page 0x%08x, zelk-host 0x%08x" % (i // channels, i % channels, got[i], want[i]))
    return len(differences)


def check_gain_curve(driver, tool, cutoff):
    """The page's -3 dB point (the module's own impulse response, at 48 kHz)
    against the tool's measurement of the same."""
    report = json.loads(subprocess.run([tool, "response", "--param", "cutoff=%r" % cutoff, "--json"],
                                       check=True, capture_output=True, text=True).stdout)
    want = report["curves"][0]["minus_3db_hz"]
    wait(driver, lambda d: d.find_element(By.ID, "plot").get_attribute("data-minus3db") not in (None, ""), "the plot")
    got = float(driver.find_element(By.ID, "plot").get_attribute("data-minus3db"))
    print("gain curve at cutoff %r: -3 dB at %.6f Hz on the page, %.6f Hz by zelk-host response" % (cutoff, got, want))
    assert abs(got - want) <= 1e-6 * want, "the page's -3 dB point is off"


def check_invalid_files(driver, out):
    bad = os.path.join(out, "not-audio.wav")
    with open(bad, "wb") as f:
        f.write(b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00")  # cut short in its format chunk
    driver.find_element(By.ID, "file").send_keys(bad)
    wait(driver, lambda d: "not-audio.wav" in page_error(d), "a message about the chosen file", errors_end_it=False)
    print("chosen invalid file: " + page_message(driver))
    assert "error" in driver.find_element(By.ID, "message").get_attribute("class")
    driver.execute_script("""
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9])], 'dropped.bin'));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    """)
    wait(driver, lambda d: "dropped.bin" in page_error(d), "a message about the dropped file", errors_end_it=False)
    print("dropped invalid file: " + page_message(driver))


def drop_files(driver, *files):
    """Drops, one after the other at once, files given as (name, JavaScript
    expression of their bytes)."""
    driver.execute_script("""
        for (const [name, bytes] of arguments[0]) {
            const dt = new DataTransfer();
            dt.items.add(new File([eval(bytes)], name));
            document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        }
    """, [list(f) for f in files])


# A mono 16-bit WAV of `n` frames at 8000 Hz, as a JavaScript expression.
def js_wav(frames):
    return """(() => { const n = %d, b = new DataView(new ArrayBuffer(44 + 2 * n));
        const t = (at, s) => [...s].forEach((c, i) => b.setUint8(at + i, c.charCodeAt(0)));
        t(0, 'RIFF'); b.setUint32(4, 36 + 2 * n, true); t(8, 'WAVEfmt '); b.setUint32(16, 16, true);
        b.setUint16(20, 1, true); b.setUint16(22, 1, true); b.setUint32(24, 8000, true); b.setUint32(28, 16000, true);
        b.setUint16(32, 2, true); b.setUint16(34, 16, true); t(36, 'data'); b.setUint32(40, 2 * n, true);
        return b.buffer; })()""" % frames


def open_while_rendering(driver):
    """Another file dropped while the render runs is refused, and the
    render is of the file it started with."""
    drop_files(driver, ("other.wav", js_wav(100)))
    wait(driver, lambda d: "a render is running" in page_error(d), "the refusal of a file dropped mid-render",
         errors_end_it=False)


def check_unkeepable_blob(driver):
    """A Blob the browser cannot hold (its bytes read as an error) is a
    message, not a dead link."""
    driver.execute_script("""
        window.RealBlob = Blob;
        window.Blob = class extends RealBlob {
            slice() { const b = super.slice(...arguments); b.arrayBuffer = () => Promise.reject(new Error('net::ERR_BLOB_OUT_OF_MEMORY')); return b; }
        };
        document.getElementById('render').click();
    """)
    wait(driver, lambda d: "could not be kept by the browser" in page_error(d), "the message on an unkeepable render",
         errors_end_it=False)
    assert not driver.find_element(By.ID, "download").is_displayed()
    print("unkeepable render: " + page_message(driver))
    driver.execute_script("window.Blob = window.RealBlob;")


def check_play_and_stop(driver):
    """Play clicked twice makes one context; Stop right after Play (while
    it starts) closes every context made."""
    driver.execute_script("""
        window.made = [];
        const Real = AudioContext;
        window.AudioContext = class extends Real { constructor(...a) { super(...a); made.push(this); } };
        document.getElementById('play').click();
        document.getElementById('play').click();
    """)
    wait(driver, lambda d: d.find_element(By.ID, "status").text.startswith("Playing"), "playing")
    assert driver.execute_script("return made.length") == 1, "two clicks on Play made two contexts"
    driver.execute_script("document.getElementById('stop').click(); document.getElementById('play').click();"
                          "document.getElementById('stop').click();")
    wait(driver, lambda d: d.execute_script("return made.length === 2 && made.every((c) => c.state === 'closed')"),
         "every context closed")
    assert driver.find_element(By.ID, "status").text == "Ready"


def check_browser_decoded(driver, tool, out):
    """A file the browser decodes (FLAC) is said not to be bit-identical."""
    flac = os.path.join(out, "decoded.flac")
    subprocess.run([tool, "process", os.path.join(out, "mono.wav"), flac, "--bits", "16", "--quiet"], check=True)
    driver.find_element(By.ID, "file").send_keys(flac)
    wait(driver, lambda d: "not bit-identical" in page_message(d), "the warning on a decoded file")
    assert "not bit-identical" in driver.find_element(By.ID, "file-info").text
    print("decoded file: " + page_message(driver))


def check_latest_drop_wins(driver):
    """Of two files dropped at once, the second is the one loaded, however
    long the first takes."""
    opened = int(driver.find_element(By.TAG_NAME, "body").get_attribute("data-opened") or 0)
    drop_files(driver, ("long.wav", js_wav(4000000)), ("short.wav", js_wav(777)))
    wait(driver, lambda d: int(d.find_element(By.TAG_NAME, "body").get_attribute("data-opened")) == opened + 2,
         "both drops to settle")
    assert "short.wav" in driver.find_element(By.ID, "file-info").text


def check_failing_modules(driver, server, fakes):
    """Modules that fail as the page starts (not a module, create failing,
    read failing in the gain curve's measurement): a message, never a page
    stuck loading."""
    cases = [
        (b"\0asm\x01\0\0\0junk", "is not a WebAssembly module"),
        (open(os.path.join(fakes, "create_fails.wasm"), "rb").read(), "create returned -3"),
        (open(os.path.join(fakes, "read_fails.wasm"), "rb").read(), "read returned -1"),
    ]
    try:
        for body, message in cases:
            server.override["/dsp_lowpass_simple64.wasm"] = body
            driver.get(server.url)
            wait(driver, lambda d: message in page_error(d), "the message '%s'" % message, errors_end_it=False)
            assert "Loading" not in driver.find_element(By.ID, "status").text
            print("failing module: " + page_message(driver))
    finally:
        server.override.clear()


# The exit status ctest counts as a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        print("no zelk-host at %s: build the ci preset first (make build)" % args.tool)
        return 1
    try:
        socket.getaddrinfo("localhost", None)
    except OSError:
        # chromedriver reaches the browser it starts as "localhost" and has
        # no setting for another name: a machine whose /etc/hosts is
        # missing (a bare chroot, say) cannot run it.
        print("skipped: this machine has no address for localhost (no /etc/hosts?), "
              "which chromedriver needs to reach the browser")
        return SKIPPED
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    out = os.path.abspath(args.out)

    server = Server(args.web)
    driver = browser(out)
    failures = 0
    try:
        cases = [
            # name, channels, rate, frames (the last block not full), cutoff
            ("three-channels", 3, 44100, 20077, 1200.0),
            ("eight-channels", 8, 96000, 9001, 15000.0),
            ("mono", 1, 8000, 3003, 5000.0),
            ("seventeen-channels-nan", 17, 48000, 1000, 5000.0),  # (the gain curve below: 5000)
        ]
        for case in cases:
            failures += render_case(driver, server.url, args.tool, out, *case,
                                    while_rendering=open_while_rendering if case[0] == "three-channels" else None) != 0
        check_unkeepable_blob(driver)
        check_play_and_stop(driver)
        check_browser_decoded(driver, args.tool, out)
        check_latest_drop_wins(driver)
        check_gain_curve(driver, args.tool, 5000.0)
        driver.get(server.url)
        wait(driver, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true", "the page")
        set_parameter(driver, 1200.0)
        check_gain_curve(driver, args.tool, 1200.0)
        driver.find_element(By.ID, "file").send_keys(os.path.join(out, "three-channels.wav"))
        wait(driver, lambda d: "20077 frames" in d.find_element(By.ID, "file-info").text, "the file to load")
        screenshot = os.path.join(out, "page.png")
        driver.save_screenshot(screenshot)
        print("screenshot: " + screenshot)
        check_invalid_files(driver, out)
        driver.save_screenshot(os.path.join(out, "page-invalid-file.png"))
        check_failing_modules(driver, server, args.fakes)
    finally:
        driver.quit()
        driver.zelk_service.terminate()
        driver.zelk_service.wait()
        server.close()
    print("cases with differences: %d of %d" % (failures, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
