#!/usr/bin/env bash
# fuzz.sh [TARGET|all] [SECONDS]: builds the fuzz targets into build-fuzz/ (clang 16, ASan,
# UBSan) and runs TARGET, or every target side by side, for SECONDS each (default 20) over
# its seeds (fuzz/corpus/TARGET) plus fresh mutations. Inputs that reach new code are kept in
# build-fuzz/corpus/TARGET; a crash, sanitizer report, time-out or failed check is written to
# build-fuzz/findings/TARGET/ and makes the script fail.
#   VELTO_FUZZ_DIR   build folder (default build-fuzz)
#   VELTO_FUZZ_JOBS  targets run at once (default: one a core)
#   VELTO_BUILD_JOBS build parallelism (default: all cores)
#   VELTO_FUZZ_NICE  run the targets under nice (any value)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-20}
out=${VELTO_FUZZ_DIR:-$root/build-fuzz}

# Every target; each run by "all" unless held back below.
targets=(url_parse url_pattern page_args event_payload download_name record stamp text server_answers handoff base64
         installer_name command_line start_address boot_language speech script_string signature_readers signature_deb signature_appimage)
# Held back from "all" until the fault each one finds is mended (run them by name).
held_back=()

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$out" --parallel "${VELTO_BUILD_JOBS:-$(nproc)}" --target velto_fuzz >/dev/null

if [[ $target == all ]]; then
  run=()
  for t in "${targets[@]}"; do
    [[ " ${held_back[*]} " == *" $t "* ]] || run+=("$t")
  done
else
  [[ -x $out/fuzz/fuzz_$target ]] || { echo "fuzz.sh: no target $target (${targets[*]})" >&2; exit 2; }
  run=("$target")
fi

# One target: libFuzzer ends after the time with status 0, or at the first finding with
# another status. The outer time-out catches a run that hangs outside libFuzzer's watch.
fuzz_one() {
  local t=$1 work=$out/corpus/$1 found=$out/findings/$1 log=$out/logs/$1.log
  mkdir -p "$work" "$found" "$out/logs"
  local nice=()
  [[ -z ${VELTO_FUZZ_NICE:-} ]] || nice=(nice -n 10)
  local status=0
  rm -f "$out/logs/$t.status"
  (cd "$found" && ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer \
     ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     timeout -k 10 $((seconds + 120)) "${nice[@]}" "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$found/" "$work" "$root/fuzz/corpus/$t") \
     >"$log" 2>&1 || status=$?
  local execs cov
  execs=$(awk '/stat::average_exec_per_sec/{print $2}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  if ((status == 0)); then
    printf '%-20s ok    %8s exec/s  %6s edges\n' "$t" "${execs:-?}" "${cov:-?}"
  else
    printf '%-20s FAIL  status %s, log %s, findings %s\n' "$t" "$status" "$log" "$found"
    grep -m1 -E 'ERROR: |fuzz check failed|runtime error|Timeout|ALARM' "$log" | sed 's/^/    /' || true
    grep -v -E '^(#[0-9]|INFO:|MS:|	NEW_FUNC)' "$log" | tail -n 40 | sed 's/^/    | /' || true
  fi
  echo "$status" > "$out/logs/$t.status"
}

jobs=${VELTO_FUZZ_JOBS:-$(nproc)}
for t in "${run[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  fuzz_one "$t" &
done
wait
failed=0
for t in "${run[@]}"; do
  [[ $(cat "$out/logs/$t.status" 2>/dev/null) == 0 ]] || failed=1
done
if [[ $target == all ]] && ((${#held_back[@]})); then echo "held back from this run: ${held_back[*]}"; fi
exit "$failed"
