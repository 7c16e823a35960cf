#!/bin/sh
# make install as a packager runs it (DESTDIR, PREFIX=/usr), then what was
# installed used from the staging folder: the tool with its module (also
# once the tree is copied elsewhere), the manual page, the host library
# through find_package and through pkg-config; then make uninstall, which
# must leave no file behind.
set -eu
cd "$(dirname "$0")/.."
stage=$(pwd)/build/install-test
root=$stage/root
rm -rf "$stage"
mkdir -p "$stage"
fail() { echo "test-install: $*" >&2; exit 1; }
step() { echo "test-install: $*"; }

step "make install DESTDIR=$root PREFIX=/usr"
make --no-print-directory install DESTDIR="$root" PREFIX=/usr >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; fail "make install failed"; }
tool=$root/usr/bin/zelk-host
module=$root/usr/lib/zelk/dsp_lowpass_simple64.so
[ -x "$tool" ] || fail "no tool at $tool"
[ -f "$module" ] || fail "no module at $module"

step "the installed tool finds its installed module"
unset ZELK_MODULE_PATH || true
"$tool" --version | grep -q '^zelk-host [0-9][0-9.]*$' || fail "--version"
"$tool" info | grep -qx "Module:      $module" || fail "info does not use $module"
"$tool" list | grep -qx "$module: ZELK Lowpass Simple, version 1.1.0, 1 parameter" || fail "list"
sox -V1 -n -r 48000 -c 2 -b 16 "$stage/in.wav" synth 0.2 sine 440 vol 0.5
"$tool" process "$stage/in.wav" "$stage/out.wav" --param cutoff=800 --quiet
[ -f "$stage/out.wav" ] || fail "process wrote nothing"
ZELK_MODULE_PATH=$root/usr/lib/zelk "$tool" info --module dsp_lowpass_simple64 >/dev/null ||
  fail "a bare module name on ZELK_MODULE_PATH"

step "a copy of the installed tree works where it lands, and through a link"
cp -a "$root/usr" "$stage/copy"
"$stage/copy/bin/zelk-host" info | grep -qx "Module:      $stage/copy/lib/zelk/dsp_lowpass_simple64.so" ||
  fail "the copied tool does not use the copied module"

ln -s "$tool" "$stage/zelk-host-link"
"$stage/zelk-host-link" info | grep -qx "Module:      $module" || fail "the tool run through a link"

step "man zelk-host"
page=$root/usr/share/man/man1/zelk-host.1
man -P cat -l "$page" 2>/dev/null | grep -q "ZELK_MODULE_PATH" || fail "man -l $page"
MANPATH=$root/usr/share/man man -P cat zelk-host 2>/dev/null | grep -q "EXIT STATUS" || fail "man zelk-host"

step "find_package(zelk) and pkg-config zelk-host"
cmake -S tests/install/consumer -B "$stage/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >"$stage/consumer.log" 2>&1 &&
  cmake --build "$stage/consumer" >>"$stage/consumer.log" 2>&1 ||
  { cat "$stage/consumer.log"; fail "a CMake project cannot use the installed package"; }
[ "$("$stage/consumer/consumer")" = "ZELK Lowpass Simple: 1 parameter" ] || fail "the CMake consumer"
pcdir=$(dirname "$(find "$root" -name zelk-host.pc)")
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs zelk-host)
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++20 -o "$stage/pc-consumer" tests/install/consumer/main.cpp $flags ||
  fail "pkg-config's flags ($flags) do not build a host"
[ "$("$stage/pc-consumer" "$module")" = "ZELK Lowpass Simple: 1 parameter" ] || fail "the pkg-config consumer"

step "the installed LV2 and LADSPA plugins and the Python package"
LV2_PATH=$root/usr/lib/lv2 lv2ls | grep -qx "urn:zelk:dsp_lowpass_simple64:stereo" || fail "lv2ls"
LADSPA_PATH=$root/usr/lib/ladspa analyseplugin dsp_lowpass_simple64_ladspa.so | grep -q "dsp_lowpass_simple64_stereo" ||
  fail "analyseplugin"
site=$(find "$root/usr/lib" -maxdepth 3 -type d -name zelk -path '*-packages/*')
[ -n "$site" ] || fail "no Python package installed"
PYTHONPATH=$(dirname "$site") /usr/bin/python3 -c "
import zelk, numpy
m = zelk.load()
assert m.path == '$module', m.path
assert m.process(numpy.zeros((64, 2), numpy.float32), rate=48000).shape == (64, 2)
" || fail "the installed Python package does not use the installed module"

step "make uninstall"
make --no-print-directory uninstall >"$stage/uninstall.log" 2>&1 ||
  { cat "$stage/uninstall.log"; fail "make uninstall failed"; }
left=$(find "$root" ! -type d)
[ -z "$left" ] || fail "make uninstall left $left"
left=$(find "$root" -name '*zelk*' -o -name 'dsp_lowpass_simple64*')
[ -z "$left" ] || fail "make uninstall left $left"
step "passed"
