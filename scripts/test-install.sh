#!/bin/sh
# make install as a packager runs it (DESTDIR, PREFIX=/usr), then what was
# installed used from the staging folder: the tool with its module (also
# once the tree is copied elsewhere), the manual page, the host library
# through find_package and through pkg-config; then make uninstall, which
# must leave nothing of ours behind: no file, and no folder but the shared
# ones an installation into an empty stage makes. Python byte-compiles as
# it does for most users, whatever the caller's environment says.
# It builds and installs under umask 077, as a careful root may have it:
# what is installed must still be open to every user.
set -eu
unset PYTHONDONTWRITEBYTECODE PYTHONPYCACHEPREFIX
umask 077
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
closed=$(find "$root" -mindepth 1 \( -type d ! -perm -0755 \) -o \( -type f ! -perm -0644 \))
[ -z "$closed" ] || fail "not open to every user (folders need 755, files 644):
$(echo "$closed" | xargs ls -ld)"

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
# A hard link is a name of its own: the tool looks beside it, and says so.
mkdir "$stage/hard"
ln "$tool" "$stage/hard/zelk-host"
"$stage/hard/zelk-host" info 2>&1 >/dev/null | grep -q "looked in $stage/hard, $stage/lib/zelk" ||
  fail "a hard link does not say where it looked"

step "man zelk-host: every installed path, exit status and environment variable"
LC_ALL=C MANPATH=$root/usr/share/man MANWIDTH=200 man -P cat zelk-host >"$stage/man.txt" 2>/dev/null || fail "man zelk-host"
section() { sed -n "/^$1\$/,/^[A-Z]/p" "$stage/man.txt"; }
files=$(section FILES | sed -n 's|^ *\(/[^ ]*\)$|\1|p')
[ "$(echo "$files" | wc -l)" -ge 8 ] || fail "FILES names only: $files"
for f in $files; do
  [ -e "$root$f" ] || fail "FILES names $f, which make install did not make"
done
section FILES | grep -q "$(dirname "$(find "$root/usr/lib" -name zelk-config.cmake)" | sed "s|^$root||")" ||
  fail "FILES does not name the CMake package's folder"
section "EXIT STATUS" | grep -q "128+N" || fail "EXIT STATUS has no 128+N"
for code in 0 1 2 129 130 141 143; do
  section "EXIT STATUS" | grep -qw "$code" || fail "EXIT STATUS does not give $code"
done
# What the tool reads: getenv in the sources of the tool and of the
# libraries it is built from (all but the tests, benchmarks, bridges and
# Python package), TMPDIR (the scratch folder) and PATH (gnuplot).
read=$(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print |
  grep -vE '^\./(tests|bench|bridges|python)/' | xargs grep -hoE 'getenv\("[A-Za-z_0-9]+"\)' |
  sed 's/getenv("\(.*\)")/\1/' | sort -u)
[ -n "$read" ] || fail "no getenv found in the sources"
for name in $read TMPDIR PATH; do
  section ENVIRONMENT | grep -qw "$name" || fail "ENVIRONMENT does not name $name, which the tool reads"
done

step "find_package(zelk) and pkg-config zelk-host"
cmake -S tests/install/consumer -B "$stage/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >"$stage/consumer.log" 2>&1 &&
  cmake --build "$stage/consumer" >>"$stage/consumer.log" 2>&1 ||
  { cat "$stage/consumer.log"; fail "a CMake project cannot use the installed package"; }
[ "$("$stage/consumer/consumer")" = "ZELK Lowpass Simple: 1 parameter" ] || fail "the CMake consumer"
pcdir=$(dirname "$(find "$root" -name zelk-host.pc)")
libdir=${pcdir%/pkgconfig}
# From wherever the file is: in the stage, and in the copy of the tree.
for tree in "$root/usr" "$stage/copy"; do
  dir=$tree${pcdir#"$root/usr"}
  flags=$(PKG_CONFIG_LIBDIR=$dir pkg-config --cflags --libs zelk-host)
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++20 -o "$stage/pc-consumer" tests/install/consumer/main.cpp $flags ||
    fail "pkg-config's flags in $dir ($flags) do not build a host"
  [ "$("$stage/pc-consumer" "$tree/lib/zelk/dsp_lowpass_simple64.so")" = "ZELK Lowpass Simple: 1 parameter" ] ||
    fail "the pkg-config consumer of $dir"
  [ "$(PKG_CONFIG_LIBDIR=$dir pkg-config --variable=moduledir zelk-host)" -ef "$tree/lib/zelk" ] ||
    fail "pkg-config's moduledir in $dir"
done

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
# As imports byte-compile it, at every optimisation level.
PYTHONPATH=$(dirname "$site") /usr/bin/python3 -OO -c "import zelk" || fail "import zelk with -OO"
[ -n "$(find "$site" -name '*.pyc')" ] || fail "nothing was byte-compiled in $site"

step "make uninstall"
make --no-print-directory uninstall >"$stage/uninstall.log" 2>&1 ||
  { cat "$stage/uninstall.log"; fail "make uninstall failed"; }
# The folders an installation into an empty stage makes that are not the
# project's own: those may stay. Every other file or folder is listed.
{
  for d in usr usr/bin usr/include usr/lib usr/share usr/share/man usr/share/man/man1 usr/lib/lv2 \
    usr/lib/ladspa; do echo "$d"; done
  d=${libdir#"$root/"}
  while [ "$d" != usr ]; do echo "$d" "$d/cmake" "$d/pkgconfig" | tr ' ' '\n'; d=$(dirname "$d"); done
  d=${site#"$root/"}
  while d=$(dirname "$d") && [ "$d" != usr ]; do echo "$d"; done
} | sort -u >"$stage/shared"
(cd "$root" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$stage/left"
left=$(while read -r p; do
  if [ -d "$root/$p" ] && [ ! -L "$root/$p" ] && grep -qxF "$p" "$stage/shared"; then continue; fi
  if [ -d "$root/$p" ]; then echo "  $p/"; else echo "  $p"; fi
done <"$stage/left")
[ -z "$left" ] || fail "make uninstall left, in $root:
$left"
PYTHONPATH=$(dirname "$site") /usr/bin/python3 -c "import zelk" 2>/dev/null && fail "import zelk works after make uninstall"
errors=$(LV2_PATH=$root/usr/lib/lv2 lv2ls 2>&1)
[ -z "$errors" ] || fail "lv2ls after make uninstall: $errors"
step "passed"
