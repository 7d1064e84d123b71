#!/usr/bin/env bash
# Installs the built system as a user would, into a temporary directory, and uses it from there:
#   prefix  `cmake --install` into a temporary prefix
#   deb     the Debian package made by cpack, unpacked with `dpkg-deb -x`
# From the installed files, with no build folder on any search path: every installed program and
# library finds its libraries through its own run path, every command answers --help,
# korva-setup registers the servers in a fresh registry, `opc servers` lists the simulation
# server, and `korva run` of the demonstration model reads its values through the installed
# block library.
# Usage: installed_system_test.sh prefix|deb BUILD_DIR
set -euo pipefail
mode=${1:?mode} build=$(cd "${2:?build folder}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korva-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
  prefix)
    cmake --install "$build" --prefix "$work/root/usr" >"$work/install.log" ||
      { cat "$work/install.log"; fail "cmake --install failed"; } ;;
  deb)
    cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log"; fail "cpack failed"; }
    debs=("$work"/package/*.deb)
    [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
    # dpkg-shlibdeps found the libraries the files link: the C library and SQLite at least.
    depends=$(dpkg-deb -f "${debs[0]}" Depends)
    for want in libc6 libsqlite3-0 libpcap0.8; do
      [[ $depends == *"$want"* ]] || fail "the package's Depends lacks $want: $depends"
    done
    dpkg-deb -x "${debs[0]}" "$work/root" ;;
  *) fail "unknown mode $mode" ;;
esac
prefix=$work/root/usr
bin=$prefix/bin
lib=$(dirname "$(find "$prefix" -name libvirelon.so -print -quit)")
[ -f "$lib/libvirelon.so" ] || fail "no libvirelon.so installed"

# Nothing of the build may help the installed files.
unset LD_LIBRARY_PATH
export HOME=$work/home KORVA_REGISTRY=$work/registry XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export PATH="$bin:$PATH"

for f in korva opc reg regsvr korva-setup dcomdump; do [ -x "$bin/$f" ] || fail "$f is not installed"; done
for f in libkorvakernel.so libkorvaregistry.so libkorvacom.so libopcsim.so libopcenum.so; do
  [ -f "$lib/$f" ] || fail "$f is not installed in $lib"
done

# Each installed ELF file resolves every library it needs, and the system's own libraries from
# the installation.
while IFS= read -r file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  ldd "$file" >"$work/ldd" 2>&1 || fail "ldd $file: $(cat "$work/ldd")"
  ! grep -q 'not found' "$work/ldd" || fail "$file lacks a library: $(grep 'not found' "$work/ldd")"
  for found in $(awk '$1 ~ /^libkorva(kernel|registry|com)\.so$/ { print $3 }' "$work/ldd"); do
    [ "$(dirname "$(readlink -f "$found")")" = "$lib" ] ||
      fail "${file##*/} takes a platform library from $found"
  done
  if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -q -F "$build"; then
    fail "$file keeps a run path into the build folder"
  fi
done < <(find "$bin" "$lib" -type f)

# Every command explains itself.
for f in "$bin"/*; do
  head -c 4 "$f" | grep -q 'ELF' || [ "${f##*/}" = korva-setup ] || continue
  out=$("$f" --help 2>&1) || fail "${f##*/} --help failed: $out"
  grep -qi 'usage' <<<"$out" || fail "${f##*/} --help shows no usage: $out"
done

# korva runs without any windowing library.
! ldd "$bin/korva" | grep -q -E 'libQt|libX11|libxcb|libGL' || fail "korva needs a windowing library: $(ldd "$bin/korva")"

# The documented step after installing, then the server list.
korva-setup >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "korva-setup failed"; }
servers=$(opc servers) || fail "opc servers failed: $servers"
grep -q 'OPCSim.Server' <<<"$servers" || fail "opc servers lists no OPCSim.Server: $servers"

# The demonstration model, copied from the installed documentation, run for a few steps. Its
# bare library name must find the installed block library.
demo=$(find "$prefix/share" -name demo.kmd -print -quit)
[ -n "$demo" ] || fail "the demonstration model is not installed"
cp "$demo" "$work/demo.kmd"
info=$(korva info "$work/demo.kmd") || fail "korva info failed: $info"
loaded=$(sed -n 's/^Library: .*(\(.*\))$/\1/p' <<<"$info")
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$lib/libvirelon.so" ] ||
  fail "korva did not load the installed block library: $info"
korva run "$work/demo.kmd" --steps 4 --step 0.5 --csv "$work/demo.csv" >/dev/null ||
  fail "korva run failed"
[ "$(wc -l <"$work/demo.csv")" = 5 ] || fail "expected a header and 4 rows: $(cat "$work/demo.csv")"
# The counter column holds readings of the server, not the "not read" value -99999.
column=$(head -n 1 "$work/demo.csv" | tr ',' '\n' | grep -n 'Signals.Counter' | cut -d: -f1)
[ -n "$column" ] || fail "no Signals.Counter column: $(head -n 1 "$work/demo.csv")"
readings=$(tail -n +2 "$work/demo.csv" | cut -d, -f"$column" | grep -v -c -- '-99999' || true)
[ "$readings" -gt 0 ] || fail "the simulation server gave no value: $(cat "$work/demo.csv")"
# The run log lies beside the installed block library.
ls "$lib"/Virin_*.log >/dev/null 2>&1 || fail "no run log beside $lib/libvirelon.so"
grep -q 'Connected successfully' "$lib"/Virin_*.log || fail "the run log shows no connection"
echo "installed system ($mode) works"
