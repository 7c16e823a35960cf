#!/bin/sh
# The demo: describe the module, measure and plot its frequency response,
# and filter a generated test signal through it, once at a fixed cutoff and
# once with the cutoff swept. Everything it makes lands in one folder,
# named at the end.
set -eu
build=${1:-build/ci}
tool="$build/bin/zelk-host"
out="$build/demo"
mkdir -p "$out"

echo "== The module"
"$tool" info
echo

echo "== Its frequency response at 48 kHz, for four cutoffs"
echo "An impulse goes into a freshly reset unit and the output is measured"
echo "with an FFT. Each curve is two one-pole lowpass stages in series: flat"
echo "below the cutoff, about -6 dB at or a little below it (-3 dB from each"
echo "stage), and falling towards -12 dB per octave above it. Near half the"
echo "rate the curves flatten out again, and from rate/pi (15.3 kHz at 48 kHz)"
echo "up to 22 kHz the filter opens smoothly until it passes audio untouched."
"$tool" response --rate 48000 --param cutoff=100,1000,5000,15000 \
  --csv "$out/response.csv" --png "$out/response.png" --svg "$out/response.svg"
echo

echo "== A test signal: 5 s of noise at 48 kHz, a 220 Hz tone on the left, 9 kHz on the right"
sox -q -n -r 48000 -c 2 -b 24 "$out/noise.wav" synth 5 whitenoise vol 0.25
sox -q -n -r 48000 -c 2 -b 24 "$out/tones.wav" synth 5 sine 220 sine 9000 vol 0.3
sox -q -m "$out/noise.wav" "$out/tones.wav" "$out/input.wav"
rm -f "$out/noise.wav" "$out/tones.wav"
echo

echo "== Filtered at 800 Hz"
echo "The left channel keeps its 220 Hz tone and loses most of the hiss; on the"
echo "right the 9 kHz tone is some 40 dB down, so its level drops by about 20 dB."
"$tool" process "$out/input.wav" "$out/filtered-800hz.wav" --param cutoff=800
echo

echo "== The cutoff swept from 100 Hz to 15 kHz over the 5 s, then 1 s of tail"
echo "The cutoff moves between blocks of 256 frames (5.3 ms), as a host moves it;"
echo "the tail is silence fed in after the input, so the filter rings out. Levels"
echo "are over the whole output, tail included."
"$tool" process "$out/input.wav" "$out/swept-100hz-15khz.wav" \
  --automate cutoff=0:100,5:15000 --block 256 --tail 1
echo

echo "== The same module from Python (the zelk package in $build/python)"
python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
echo "The response measured as above, and the input filtered at 800 Hz again, by zelk.process_file."
PYTHONPATH="$build/python" "${python:-/usr/bin/python3}" -c '
import sys, zelk
m = zelk.load()
r = m.response(48000, cutoff=[100, 1000, 5000, 15000])
for s in r.summary:
    print(f"cutoff {s.label:>5} Hz: -3 dB at {s.minus_3db_hz:7.1f} Hz, -6 dB at {s.minus_6db_hz:7.1f} Hz")
zelk.process_file(sys.argv[1], sys.argv[2], cutoff=800)
print("wrote", sys.argv[2])
' "$out/input.wav" "$out/filtered-800hz-python.wav"
echo

echo "The demo's output is in $out/:"
echo "  response.png, response.svg  the gain curves"
echo "  response.csv                gain and phase per frequency, one column pair per cutoff"
echo "  input.wav                   the test signal"
echo "  filtered-800hz.wav          filtered at 800 Hz"
echo "  filtered-800hz-python.wav   the same, from Python"
echo "  swept-100hz-15khz.wav       with the cutoff swept"
