#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR/fuzz (default build-fuzz) for a
# bounded time, two at a time, each from a copy of its seed corpus
# (fuzz/corpus/<target>/; the repository is never written). Fails when a
# target crashes, leaks, exceeds its memory or takes over 5 s on one input;
# the input that did it is kept under the work folder and its path printed:
# copy it into fuzz/corpus/<target>/ as a case once the fault is fixed.
#
#   fuzz/run.sh [-s SECONDS] [BUILD_DIR] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."

secs=25
if [[ "${1:-}" == "-s" ]]; then
  secs=$2
  shift 2
fi
build=${1:-build-fuzz}
(($#)) && shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzz-run-XXXXXX")
failed=()
kept=0

run_one() {
  local t=$1 bin=$build/fuzz/$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/crash"
  cp -r "fuzz/corpus/$t/." "$dir/corpus/"
  if [[ ! -x $bin ]]; then
    echo "fuzz: $t: $bin is not built" >"$dir/log"
    return 1
  fi
  # -timeout and -rss_limit_mb turn a hang or a blow-up into a failure;
  # the wall-clock limit is a backstop should the target itself hang.
  timeout -k 10 $((secs + 60)) "$bin" -max_total_time="$secs" -rss_limit_mb=1024 -timeout=5 \
    -artifact_prefix="$dir/crash/" -print_final_stats=1 "$dir/corpus" >"$dir/log" 2>&1
}

# Two at a time: each target is one process on one core.
i=0
while ((i < ${#targets[@]})); do
  pids=()
  names=()
  for t in "${targets[@]:i:2}"; do
    run_one "$t" &
    pids+=($!)
    names+=("$t")
  done
  for k in "${!pids[@]}"; do
    t=${names[k]}
    if wait "${pids[k]}"; then
      runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t/log" | grep -o '[0-9]*$')
      echo "fuzz: $t ok (${runs:-?} inputs in ${secs}s)"
    else
      failed+=("$t")
      echo "fuzz: $t FAILED; its log:"
      tail -n 60 "$work/$t/log"
      for f in "$work/$t/crash/"*; do
        [[ -e $f ]] && echo "fuzz: $t: the failing input is kept in $f" && kept=1
      done
    fi
  done
  i=$((i + 2))
done

if ((kept)); then
  echo "fuzz: work folder kept: $work"
else
  rm -rf "$work"
fi
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean"
