#!/usr/bin/env bash
# test-windows.sh [DIR]: cross-builds the Windows target with mingw-w64 into DIR (build-win)
# and runs its tests under Wine, in a fresh Wine prefix that is removed afterwards.
set -euo pipefail
# Debian's wine64 keeps wine64, wineserver and the rest here, off the search path.
export PATH=/usr/lib/wine:$PATH
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-win}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"

prefix=$(mktemp -d /tmp/velto-wine.XXXXXX)
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display is needed: the tests start no window.
unset DISPLAY
wineserver -p 60  # one server for every test process of the run
wine64 wineboot --init >/dev/null 2>&1
(cd "$dir" && ctest --output-on-failure --timeout 600 -L '^windows$')
