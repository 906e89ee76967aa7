#!/usr/bin/env bash
# Installs what is needed, builds, and starts the shell; arguments go to the shell.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/src/main/velto-mirel-desk" "$@"
