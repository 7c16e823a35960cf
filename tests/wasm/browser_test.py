#!/usr/bin/python3
"""The page in a real browser: headless Chromium, driven by selenium, opens
the page from a local server, loads fixture WAV files through its file input,
renders them offline through its own worklet and JavaScript host, and the
rendered samples (the WAV file the page offers for download) must equal
`zelk-host process --block 128` on the same files bit for bit. Also: the
page's gain curve against `zelk-host response`, an invalid file chosen and
one dropped give a message on the page, and a screenshot is kept.

Usage: browser_test.py --web DIR --tool ZELK_HOST --out DIR
"""
import argparse
import base64
import functools
import http.server
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import threading

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_SECONDS = 120


def write_float_wav(path, channels, rate, samples):
    """32-bit float WAV; samples interleaved, as floats."""
    data = struct.pack("<%df" % len(samples), *samples)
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


def fixture(path, channels, rate, frames, seed):
    """Noise, a step and a spike, then silence, where the filter's
    alternating offset shows in every output bit."""
    rng = random.Random(seed)
    samples = []
    for n in range(frames):
        for c in range(channels):
            if n >= frames // 2:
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

            def log_message(self, *args):
                pass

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
                "--disable-dev-shm-usage",
                "--user-data-dir=" + os.path.join(out, "profile")):
        options.add_argument(arg)
    if os.geteuid() == 0:
        # Chromium refuses to start its sandbox as root.
        options.add_argument("--no-sandbox")
    service = Service(CHROMEDRIVER, log_path=os.path.join(out, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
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


def render_case(driver, url, tool, out, name, channels, rate, frames, cutoff):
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
    wait(driver, lambda d: d.find_element(By.ID, "download").is_displayed(), "the render")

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        print("no zelk-host at %s: build the ci preset first (make build)" % args.tool)
        return 1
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
        ]
        for case in cases:
            failures += render_case(driver, server.url, args.tool, out, *case) != 0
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
    finally:
        driver.quit()
        server.close()
    print("cases with differences: %d of %d" % (failures, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
