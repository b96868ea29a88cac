#!/usr/bin/env bash
# A session's time on cores that other programs take: `qdev engine transcribe` on 1 and 8
# threads, idle and beside busy loops (`sh -c 'while :; do :; done'`), for vibevoice at the
# widths of the engine's thread test and at real widths (depth cut), each run with graphs
# as the programs run them (no more threads than the runs may use) and on exact thread counts (--exact-threads, as the
# engine's tests run), alternated run by run.
#
#   bench/thread_load.sh QDEV [--cpus LIST] [--loops N] [--seconds S] [--loads "idle busy"]
#
# --cpus confines the runs and the loops to those cores (taskset; default: all); --loops is
# the number of busy loops (default: six for every core the runs may use); --seconds cuts the
# real-width input (default 12); --loads picks the loads timed (idle, busy or both). Prints the CPU's instruction sets first, then one line per
# run: wall and CPU seconds, the graphs that ran on fewer threads than asked, and the load
# while it ran (runnable tasks sampled every half second, the one-minute average after).
# The loops are killed on every way out.
set -u
qdev=${1:?usage: thread_load.sh QDEV [--cpus LIST] [--loops N] [--seconds S] [--loads "idle busy"]}
shift
cpus="" loops="" seconds=12 loads="idle busy"
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2 ;;
    --loops) loops=$2 ;;
    --seconds) seconds=$2 ;;
    --loads) loads=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
unset OPENBLAS_CORETYPE
work=$(mktemp -d /tmp/thread-load.XXXXXX)
loop_pids=()
stop_loops() {
  [ ${#loop_pids[@]} -gt 0 ] && kill "${loop_pids[@]}" 2>/dev/null
  wait "${loop_pids[@]}" 2>/dev/null
  loop_pids=()
}
trap 'stop_loops; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/bench_models.sh
. "$(dirname "$0")/bench_models.sh"
print_cpu

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
cores=$("${pin[@]}" nproc)
[ -z "$loops" ] && loops=$((6 * cores))
echo "runs on ${cpus:-all} cores ($cores); busy loops beside them: $loops"

# the thread test's input, a tone under noise, at its length for this family (24 s)
sox -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 24 whitenoise vol 0.1 synth 24 sine mix 330
make_speech "$work/speech.wav" 4
sox "$work/speech.wav" "$work/speech-cut.wav" trim 0 "$seconds"

# label | audio | parameters of `qdev gguf write --layout vibevoice`
rows=(
  "vibevoice, the thread test's widths|$work/tone.wav|d=8 heads=1 kv_heads=1 ff=8 texts=256 stages=3 ratios=16,40 channels=4,4,4 depths=1,0,1 conn=8"
  "vibevoice, real widths q8_0|$work/speech-cut.wav|d=1536 layers=2 heads=12 kv_heads=2 ff=8960 vocab=151936 texts=256 stages=7 ratios=8,5,5,4,2,2 depths=1,1,1,1,1,1,1 channels=32,64,128,256,512,1024,2048 vae_a=64 vae_s=128 conn=1536 type=q8_0"
)

start_loops() {
  local i
  for ((i = 0; i < loops; i++)); do
    "${pin[@]}" sh -c 'while :; do :; done' &
    loop_pids+=($!)
  done
  sleep 2  # let them spread over the cores
}

run_one() {  # label model audio threads mode
  local label=$1 model=$2 audio=$3 threads=$4 mode=$5 flag="" sampler
  [ "$mode" = exact ] && flag=--exact-threads
  (while :; do cut -d' ' -f4 /proc/loadavg | cut -d/ -f1; sleep 0.5; done) >"$work/load" &
  sampler=$!
  local t0 t1
  t0=$(date +%s.%N)
  # shellcheck disable=SC2086
  /usr/bin/time -f "%U %S" -o "$work/cpu" "${pin[@]}" "$qdev" engine transcribe "$model" vibevoice "$audio" \
    --threads "$threads" --max-tokens 6 $flag >"$work/out" 2>"$work/err"
  local rc=$?
  t1=$(date +%s.%N)
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  local runnable fewer
  runnable=$(awk '{ s += $1; n++ } END { if (n) printf "%.0f", s / n; else print "?" }' "$work/load")
  fewer=$(grep -ao 'on fewer threads than asked: [0-9]*' "$work/err" | grep -ao '[0-9]*$')
  local graphs
  graphs=$(grep -ao '^graphs: [0-9]*' "$work/err" | grep -ao '[0-9]*$')
  if [ $rc -ne 0 ]; then
    echo "  $label, $threads threads, $mode: failed: $(tail -c 200 "$work/err" | tr '\n' ' ')"
    return
  fi
  printf '  %-44s %d threads %-7s %8.2f s wall, %7.2f s cpu; graphs %s, on fewer threads %s; runnable %s, load %s\n' \
    "$label," "$threads" "$mode" "$(echo "$t1 - $t0" | bc)" "$(awk '{ print $1 + $2 }' "$work/cpu")" \
    "${graphs:-?}" "${fewer:-?}" "$runnable" "$(cut -d' ' -f1 /proc/loadavg)"
}

for row in "${rows[@]}"; do
  IFS='|' read -r label audio params <<<"$row"
  # shellcheck disable=SC2086
  if ! "$qdev" gguf write "$work/model.gguf" --layout vibevoice $params >/dev/null 2>"$work/err"; then
    echo "$label: not written: $(tail -c 200 "$work/err" | tr '\n' ' ')"
    continue
  fi
  echo "$label ($(soxi -D "$audio") s):"
  for load in $loads; do
    [ "$load" = busy ] && start_loops
    echo " $load (load $(cut -d' ' -f1-3 /proc/loadavg)):"
    for threads in 1 8; do
      for mode in follow exact; do run_one "$label" "$work/model.gguf" "$audio" "$threads" "$mode"; done
    done
    stop_loops
  done
  rm -f "$work/model.gguf"
done
echo "[$sets]"
