#!/usr/bin/env bash
# Runs every fuzzer at once for a bounded time: fuzz/run.sh <build dir> <seconds>
# Each works on its own corpus in the build dir, seeded from fuzz/corpus (the
# repository's seeds are never written). Fails if any fuzzer finds anything;
# the input that shows it lands in <build dir>/findings.
set -u
build=$1
seconds=${2:-60}
export R_HOME=${R_HOME:-$(R RHOME)}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/findings"

declare -A options=(
  [wire_message]="-max_len=16384"
  [connection_file]=""
  [json_to_r]="-max_len=16384"
)
# The embedded R allocates for good at start-up.
declare -A leaks=([wire_message]=1 [connection_file]=1 [json_to_r]=0)

pids=()
for name in wire_message connection_file json_to_r; do
  mkdir -p "$build/corpus-$name"
  ASAN_OPTIONS="detect_leaks=${leaks[$name]}" UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$name-" ${options[$name]} \
      "$build/corpus-$name" "$here/corpus/$name" >"$build/$name.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for name in wire_message connection_file json_to_r; do
  if wait "${pids[$i]}"; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log")
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$build/$name.log" | tail -1)
  echo "fuzz_$name: $result, $runs executions in ${seconds}s, $cov"
  [ "$result" = ok ] || tail -40 "$build/$name.log"
  i=$((i + 1))
done
exit $status
