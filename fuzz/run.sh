#!/usr/bin/env bash
# Builds the fuzz preset (incrementally) and runs libFuzzer targets one after
# the other, each in one process, on a copy of its seed corpus; usage() below
# says how to call it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz

usage() {
  cat <<'TEXT'
fuzz/run.sh [options] [seconds-per-target] [target...] [-- libFuzzer flags...]

  seconds-per-target  fuzzing time per target (default 60)
  target...           fuzz_* names (default: every target built)
  --smoke             for CI: run each target over its seeds only, then fuzz
                      it for 10 s; fails on any finding
  --save-corpus       merge the new inputs into fuzz/corpus/<target>/ (minimised)
  --save-findings     copy crash/leak/timeout/oom inputs into fuzz/findings/<target>/
  --keep              keep the working directory even without findings

Nothing is written into the repository unless asked: the corpus copy, the
findings and the logs live in build/fuzz/runs/<target>-<time>/. Exit status:
0 when no target found anything, 1 when one did, 2 on a usage or build error.
TEXT
  exit "${1:-2}"
}

seconds=60
smoke=0 save_corpus=0 save_findings=0 keep=0
targets=() extra=()
while (($#)); do
  case $1 in
    --smoke) smoke=1 ;;
    --save-corpus) save_corpus=1 ;;
    --save-findings) save_findings=1 ;;
    --keep) keep=1 ;;
    -h|--help) usage 0 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "unknown option $1" >&2; usage >&2 ;;
    *[!0-9]*) targets+=("$1") ;;
    *) seconds=$1 ;;
  esac
  shift
done
((smoke)) && seconds=10

# Configured every time: a build directory made for another compiler than the
# preset names is set up afresh.
cmake --preset fuzz >/dev/null 2>&1 || { cmake --preset fuzz --fresh >/dev/null || exit 2; }
cmake --build --preset fuzz >/dev/null || { cmake --build --preset fuzz; exit 2; }

if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find "$BUILD/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

status=0
summary=()
for target in "${targets[@]}"; do
  bin=$BUILD/fuzz/$target
  seeds=$ROOT/fuzz/corpus/$target
  if [ ! -x "$bin" ]; then echo "no fuzz target $target in $BUILD/fuzz" >&2; exit 2; fi

  work=$BUILD/runs/$target-$(date +%Y%m%d-%H%M%S)
  mkdir -p "$work/corpus" "$work/findings"
  [ -d "$seeds" ] && cp -R "$seeds/." "$work/corpus/"
  flags=(-artifact_prefix="$work/findings/" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048)
  [ -f "$ROOT/fuzz/dict/$target.dict" ] && flags+=(-dict="$ROOT/fuzz/dict/$target.dict")
  ((${#extra[@]})) && flags+=("${extra[@]}")

  echo "== $target: ${seconds}s, working directory $work"
  if ((smoke)); then
    # Every seed once, then a short run.
    "$bin" "${flags[@]}" -runs=0 "$work/corpus" >"$work/seeds.log" 2>&1 || true
  fi
  "$bin" "${flags[@]}" -max_total_time="$seconds" "$work/corpus" >"$work/fuzz.log" 2>&1 || true

  # Final figures: the last status line (coverage, corpus) and the stats block.
  log=$work/fuzz.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  status_line=$(grep -E '^#[0-9]+' "$log" | tail -n1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([^ ]*\) .*/cov \1, ft \2, corpus \3/p' <<<"$status_line")
  mapfile -t found < <(find "$work/findings" -type f | sort)
  if ((smoke)) && grep -qE '^==[0-9]+== ?ERROR|invariant broken|deadly signal' "$work/seeds.log"; then
    found+=("$work/seeds.log (a seed fails)")
  fi
  line="$target: ${execs:-?} executions (${rate:-?}/s), ${cov:-no status line}, ${#found[@]} findings"
  echo "   $line"
  summary+=("$line")

  if ((${#found[@]})); then
    status=1
    for f in "${found[@]}"; do echo "   finding: $f"; done
    grep -E -m1 -A12 '^==[0-9]+== ?ERROR|invariant broken|runtime error' "$log" | sed 's/^/   | /' || true
    if ((save_findings)); then
      mkdir -p "$ROOT/fuzz/findings/$target"
      for f in "${found[@]}"; do [ -f "$f" ] && cp "$f" "$ROOT/fuzz/findings/$target/"; done
      echo "   copied into fuzz/findings/$target/"
    fi
  fi
  if ((save_corpus)); then
    mkdir -p "$seeds"
    "$bin" -merge=1 "${flags[@]}" "$seeds" "$work/corpus" >"$work/merge.log" 2>&1
    echo "   merged: $(grep -Eo 'MERGE-OUTER: [0-9]+ new files' "$work/merge.log" || echo 'see merge.log')"
  fi
  if ((!${#found[@]} && !keep && !save_corpus)); then rm -rf "$work"; fi
done

echo "== summary"
printf '   %s\n' "${summary[@]}"
exit "$status"
