#!/usr/bin/env bash
# Log capture lines/s and the route table's GET /logs, natively.
#   bench/supervisor/logs.sh BENCH_LOGS_EXE SAMPLE_PROGRAM [lines] [rounds]
# The peer is a plain pipe: the same program's standard error into `wc -l`,
# which reads and counts the same lines and keeps none.
set -euo pipefail
exe=${1:?usage: bench/supervisor/logs.sh path/to/bench_logs path/to/sample_program [lines] [rounds]}
program=${2:?usage: bench/supervisor/logs.sh path/to/bench_logs path/to/sample_program [lines] [rounds]}
lines=${3:-2000000}
rounds=${4:-3}

best_ours="" out=""
for _ in $(seq 1 "$rounds"); do
  out=$("$exe" "$program" "$lines")
  rate=$(awk '$1 == "capture_lines_per_second" { print $2 }' <<<"$out")
  if [ -z "$best_ours" ] || [ "${rate%.*}" -gt "${best_ours%.*}" ]; then best_ours=$rate; fi
done

best_pipe=""
for _ in $(seq 1 "$rounds"); do
  t0=$(date +%s.%N)
  counted=$("$program" "burst:$lines" 2>&1 >/dev/null | wc -l)
  t1=$(date +%s.%N)
  # argc= and arg= come first
  [ "$counted" -eq $((lines + 2)) ] || { echo "wc -l counted $counted lines" >&2; exit 1; }
  rate=$(awk -v n="$lines" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')
  if [ -z "$best_pipe" ] || [ "$rate" -gt "$best_pipe" ]; then best_pipe=$rate; fi
done

printf 'Log capture: %s short lines, best of %s rounds; no line lost (checked)\n' "$lines" "$rounds"
printf '  service reader   %12.0f lines/s\n' "$best_ours"
printf '  pipe into wc -l  %12.0f lines/s\n' "$best_pipe"
awk -v a="$best_ours" -v b="$best_pipe" 'BEGIN { printf "  ratio            %12.2fx\n", a / b }'
echo
echo "GET /logs with 100 lines, route table only (last round):"
awk '$1 ~ /^logs_/ { printf "  %-20s %s\n", $1, $2 }' <<<"$out"
