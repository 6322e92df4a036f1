#!/usr/bin/env bash
# The installed engine, its SDK and its Debian package, checked from a built tree (default
# build/): install into a temporary prefix and use it from another folder, build the example
# plug-in out of tree against the installed SDK, read the man page, build the package and look
# into it, then install it with its dependencies into a fresh Debian root and render there.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vek-engine lib/vek/libvek_mpglib.so include/vek/ext/plugin_api.h \
         include/vek/engine/patch_object.h lib/pkgconfig/vek-plugin.pc \
         share/man/man1/vek-engine.1 share/doc/vek/README.md share/vek/examples/sine.vek \
         bin/vek-studio share/vek/studio-web/index.html share/vek/studio-web/app.js; do
  [ -e "$prefix/$f" ] || fail "the installation lacks $f"
done

# Rendering from another folder: the engine finds its MPEG library in lib/vek/ by its own path.
elsewhere=$work/elsewhere
mkdir -p "$elsewhere"
sox -n -r 44100 -c 1 "$elsewhere/tone.wav" synth 0.5 sine 330 2>/dev/null
lame --quiet "$elsewhere/tone.wav" "$elsewhere/tone.mp3"
printf '_newobj=table\n0,text:sample -1 %s\n_newobj=audioOut\n' "$elsewhere/tone.mp3" >"$elsewhere/mp3.vek"
render() { (cd "$elsewhere" && "$1/bin/vek-engine" --render "$elsewhere/out.wav" --seconds 1 "${@:2}"); }
render "$prefix" "$prefix/share/vek/examples/sine.vek" | grep -q "peak 0.49" ||
  fail "the installed engine does not render the sine example"
render "$prefix" "$elsewhere/mp3.vek" >/dev/null || fail "the installed engine reads no MP3 file"
mv "$prefix/lib/vek/libvek_mpglib.so" "$work/"
if render "$prefix" "$elsewhere/mp3.vek" >/dev/null 2>&1; then
  fail "an MP3 file was read without the MPEG library: the check above proves nothing"
fi
mv "$work/libvek_mpglib.so" "$prefix/lib/vek/"

# A third-party plug-in built against the installed SDK only, loaded through VEK_PLUGIN_PATH.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig cmake -S "$src/examples/plugin" -B "$work/plugin" \
  -G Ninja >/dev/null
cmake --build "$work/plugin" >/dev/null
cat >"$elsewhere/clip.vek" <<'PATCH'
_newobj=sinus
_kon=0,1138491392,0
_newobj=softClip
_kon=1,1092616192,0
_newwire=0,30,1,10
_newobj=audioOut
_newwire=1,30,2,10
PATCH
clipped=$(VEK_PLUGIN_PATH=$work/plugin render "$prefix" "$elsewhere/clip.vek")
echo "$clipped" | grep -q "rms 0.9" || fail "softClip did not saturate the sine: $clipped"

# The man page renders and carries the program's own options.
# The installed studio finds its page and its engine from its own path and serves the page.
(cd "$elsewhere" && exec "$prefix/bin/vek-studio" --port 0 >"$work/studio.out" 2>/dev/null) &
studio=$!
for _ in $(seq 50); do [ -s "$work/studio.out" ] && break; sleep 0.1; done
url=$(head -1 "$work/studio.out")
curl -sf "$url" | grep -q "app.js?token=" || fail "the installed studio does not serve its page ($url)"
kill "$studio"
wait "$studio" || true
man -l "$prefix/share/man/man1/vek-engine.1" 2>/dev/null | grep -q -- "--list-devices" ||
  fail "the man page does not render or lacks the options"

# The Debian package: its files and the dependencies computed from the binaries.
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/vek_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/vek-engine ./usr/bin/vek-studio ./usr/share/vek/studio-web/app.js \
         ./usr/lib/vek/libvek_mpglib.so ./usr/include/vek/ext/plugin_api.h \
         ./usr/lib/pkgconfig/vek-plugin.pc ./usr/share/man/man1/vek-engine.1 \
         ./usr/share/doc/vek/README.md; do
  echo "$contents" | grep -q " $f\$" || fail "the package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libportaudio2 libasound2 libjack libcurl libvorbisfile3 libmpg123-0 libc6; do
  echo "$depends" | grep -q "$lib" || fail "the package does not depend on $lib: $depends"
done
# A fresh Debian 12 root made by mmdebstrap installs the package with apt-get, which brings its
# dependencies; the engine then renders there from the root folder, an MP3 file included.
printf '_newobj=table\n0,text:sample -1 /tmp/tone.mp3\n_newobj=audioOut\n' >"$work/mp3-root.vek"
mmdebstrap --variant=apt --quiet \
  --customize-hook="copy-in $deb $elsewhere/tone.mp3 $work/mp3-root.vek /tmp" \
  --customize-hook="chroot \"\$1\" apt-get install -y -qq /tmp/$(basename "$deb") >/dev/null" \
  --customize-hook='chroot "$1" sh -c "cd / && vek-engine --render /tmp/s.wav --seconds 1 \
      /usr/share/vek/examples/sine.vek && vek-engine --render /tmp/m.wav --seconds 1 \
      /tmp/mp3-root.vek" >"$1/tmp/renders.txt"' \
  --customize-hook="copy-out /tmp/renders.txt $work" \
  bookworm "$work/root" >/dev/null 2>"$work/mmdebstrap.log" ||
  { tail -20 "$work/mmdebstrap.log"; fail "the package does not install and render in a fresh root"; }
grep -q "s.wav: 44100 frames.*peak 0.49" "$work/renders.txt" ||
  fail "the packaged engine did not render in the fresh root: $(cat "$work/renders.txt")"
echo "check_install: the installation, the SDK and the package hold ($(basename "$deb"))"
