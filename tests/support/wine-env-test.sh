#!/usr/bin/env bash
# wine-env-test.sh TEST.exe [ARGS...]: runs a Windows test program under Wine inside the test
# environment (run.py --exec), in a Wine prefix of its own made there, so that its Wine
# server lives in the environment's namespaces and sees its hosts file and CA bundle.
set -euo pipefail
export PATH=/usr/lib/wine:$PATH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=$VELTO_TEST_TMP/wine
unset DISPLAY
wine64 wineboot --init >/dev/null 2>&1
status=0
wine64 "$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status
