#!/bin/sh
# The demo: describe the module, make a test signal (noise plus tones at
# 48 kHz) and filter it through the built module.
set -eu
build=${1:-build/ci}
tool="$build/bin/zelk-host"
out="$build/demo"
mkdir -p "$out"

echo "== The module"
"$tool" info
echo

echo "== A test signal: 5 s of stereo noise plus 220 Hz and 9 kHz tones at 48 kHz"
sox -q -n -r 48000 -c 2 -b 24 "$out/noise.wav" synth 5 whitenoise vol 0.25
sox -q -n -r 48000 -c 2 -b 24 "$out/tones.wav" synth 5 sine 220 sine 9000 vol 0.3
sox -q -m "$out/noise.wav" "$out/tones.wav" "$out/input.wav"
rm -f "$out/noise.wav" "$out/tones.wav"
echo

echo "== Filtering it at 800 Hz"
"$tool" process "$out/input.wav" "$out/filtered-800hz.wav" --param cutoff=800
echo
echo "Input and output are in $out/"
