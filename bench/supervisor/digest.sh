#!/usr/bin/env bash
# SHA-256 of a cached 1 GiB file: the service's digest (fixed 4096-byte reads)
# against `openssl dgst -sha256`, in the same run, best of N rounds each.
#   bench/supervisor/digest.sh BENCH_DIGEST_EXE [size-MiB] [rounds]
set -euo pipefail
exe=${1:?usage: bench/supervisor/digest.sh path/to/bench_digest [size-MiB] [rounds]}
size=${2:-1024}
rounds=${3:-3}
file=$(mktemp /tmp/orvani-digest-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c "$((size << 20))" /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache

best() {  # best wall time in seconds of `rounds` runs of the command
  local best=""
  for _ in $(seq 1 "$rounds"); do
    local t0 t1
    t0=$(date +%s.%N); "$@" > /dev/null; t1=$(date +%s.%N)
    best=$(echo "$t0 $t1 $best" | awk '{d=$2-$1; if ($3=="" || d<$3) print d; else print $3}')
  done
  echo "$best"
}

ours=$("$exe" "$file" | cut -d' ' -f1)
theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
[ "$ours" = "$theirs" ] || { echo "digests differ: $ours vs $theirs" >&2; exit 1; }

t_ours=$(best "$exe" "$file")
t_ssl=$(best openssl dgst -sha256 "$file")
awk -v s="$size" -v a="$t_ours" -v b="$t_ssl" 'BEGIN {
  printf "%-28s %10s %10s\n", "SHA-256 of " s " MiB (cached)", "MB/s", "seconds"
  printf "%-28s %10.0f %10.3f\n", "digest_hex (4 KiB reads)", s*1.048576/a, a
  printf "%-28s %10.0f %10.3f\n", "openssl dgst -sha256", s*1.048576/b, b
  printf "ratio ours/openssl: %.2fx\n", b/a
}'
