#!/usr/bin/env bash
# A session's time on cores that other programs take: `qdev engine transcribe` on 1 and 8
# threads, idle and beside busy loops (`sh -c 'while :; do :; done'`), for vibevoice at the
# widths of the engine's thread test and at real widths (depth cut), each run with graphs
# as the programs run them (no more threads than the runs may use) and on exact thread counts
# (--exact-threads, as the engine's tests run), alternated run by run.
#
#   bench/thread_load.sh QDEV [--cpus LIST] [--quota CPUS] [--loops N] [--seconds S]
#                             [--loads "idle busy"] [--rounds R] [--rows "test real"]
#
# --cpus confines the runs and the loops to those cores (taskset; default: all); --quota runs
# each session in a control group of its own held to that many CPUs (cgroup v2 cpu.max or v1
# cpu.cfs_quota_us, as a container's runtime sets it; root only); --loops is the number of busy
# loops (default: six for every core the runs may use); --seconds cuts the real-width input
# (default 12); --loads picks the loads timed (idle, busy or both); --rounds repeats a load's
# runs (default 2: one thread once a round, as it runs the same in both modes, then eight in
# each mode; every other round the other way round); --rows picks the models (test widths,
# real widths or both). Prints the CPU's instruction sets first, then one line per run: wall
# and CPU seconds, the graphs that ran on fewer threads than asked and the threads graphs ran
# on, and the load while it ran (runnable tasks sampled every half second, the one-minute
# average after); then for each load the median wall time of each count and mode and its
# ratio to the median of the 1-thread runs. The machine may be shared: a load far above the
# loops asked for shows a disturbed run. The loops and the group are removed on every way out.
set -u
usage="usage: thread_load.sh QDEV [--cpus LIST] [--quota CPUS] [--loops N] [--seconds S] [--loads \"idle busy\"] [--rounds R] [--rows \"test real\"]"
qdev=${1:?$usage}
shift
cpus="" quota="" loops="" seconds=12 loads="idle busy" rounds=2 pick="test real"
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2 ;;
    --quota) quota=$2 ;;
    --loops) loops=$2 ;;
    --seconds) seconds=$2 ;;
    --loads) loads=$2 ;;
    --rounds) rounds=$2 ;;
    --rows) pick=$2 ;;
    *) echo "unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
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
group=""
trap 'stop_loops; [ -n "$group" ] && rmdir "$group" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/bench_models.sh
. "$(dirname "$0")/bench_models.sh"
print_cpu

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
cores=$("${pin[@]}" nproc)
[ -z "$loops" ] && loops=$((6 * cores))
# a control group held to the quota: v2 where the unified hierarchy has the cpu controller,
# else v1's cpu hierarchy
inside=()
if [ -n "$quota" ]; then
  if grep -qw cpu /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    group=/sys/fs/cgroup/thread-load.$$
    mkdir "$group" && echo "$((quota * 100000)) 100000" >"$group/cpu.max" || exit 1
    procs=$group/cgroup.procs
  else
    group=$(awk '$9 == "cgroup" && $NF ~ /(^|[,])cpu([,]|$)/ { print $5; exit }' /proc/self/mountinfo)/thread-load.$$
    mkdir "$group" && echo 100000 >"$group/cpu.cfs_period_us" && echo $((quota * 100000)) >"$group/cpu.cfs_quota_us" ||
      exit 1
    procs=$group/tasks
  fi
  inside=(sh -c 'echo $$ >"$0" && exec "$@"' "$procs")
  cores=$quota
fi
echo "runs on ${cpus:-all} cores${quota:+ under a quota of $quota CPUs ($group)} ($cores)$(case " $loads " in *" busy "*) echo "; busy loops beside them: $loops" ;; esac)"

# the thread test's input, a tone under noise, at its length for this family (24 s)
sox -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 24 whitenoise vol 0.1 synth 24 sine mix 330
make_speech "$work/speech.wav" 4
sox "$work/speech.wav" "$work/speech-cut.wav" trim 0 "$seconds"

# key (for --rows) | label | audio | parameters of `qdev gguf write --layout vibevoice`
rows=(
  "test|vibevoice, the thread test's widths|$work/tone.wav|d=8 heads=1 kv_heads=1 ff=8 texts=256 stages=3 ratios=16,40 channels=4,4,4 depths=1,0,1 conn=8"
  "real|vibevoice, real widths q8_0|$work/speech-cut.wav|d=1536 layers=2 heads=12 kv_heads=2 ff=8960 vocab=151936 texts=256 stages=7 ratios=8,5,5,4,2,2 depths=1,1,1,1,1,1,1 channels=32,64,128,256,512,1024,2048 vae_a=64 vae_s=128 conn=1536 type=q8_0"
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
  /usr/bin/time -f "%U %S" -o "$work/cpu" "${pin[@]}" "${inside[@]}" "$qdev" engine transcribe "$model" vibevoice "$audio" \
    --threads "$threads" --max-tokens 6 $flag >"$work/out" 2>"$work/err"
  local rc=$?
  t1=$(date +%s.%N)
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  local runnable fewer
  runnable=$(awk '{ s += $1; n++ } END { if (n) printf "%.0f", s / n; else print "?" }' "$work/load")
  fewer=$(grep -ao 'on fewer threads than asked: [0-9]*' "$work/err" | grep -ao '[0-9]*$')
  local graphs ran wall
  graphs=$(grep -ao '^graphs: [0-9]*' "$work/err" | grep -ao '[0-9]*$')
  ran=$(grep -ao 'on [0-9]* to [0-9]* threads' "$work/err" | tail -1 | cut -d' ' -f2,4 | tr ' ' -)
  if [ $rc -ne 0 ]; then
    echo "  $label, $threads threads, $mode: failed: $(tail -c 200 "$work/err" | tr '\n' ' ')"
    return
  fi
  wall=$(echo "$t1 - $t0" | bc)
  echo "$threads $mode $wall" >>"$work/times"
  printf '  %-44s %d threads %-7s %8.2f s wall, %7.2f s cpu; graphs %s, on fewer threads %s, on %s threads; runnable %s, load %s\n' \
    "$label," "$threads" "$mode" "$wall" "$(awk '{ print $1 + $2 }' "$work/cpu")" \
    "${graphs:-?}" "${fewer:-?}" "${ran:-?}" "$runnable" "$(cut -d' ' -f1 /proc/loadavg)"
}

median() {  # the median of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

summary() {  # label load: the medians of the runs of $work/times and their ratios to one thread's
  local one m t mode
  one=$(awk '$1 == 1 { print $3 }' "$work/times" | median)
  for t in 1 8; do
    for mode in follow exact; do
      [ "$t" = 1 ] && [ "$mode" = exact ] && continue
      m=$(awk -v t=$t -v m=$mode '$1 == t && $2 == m { print $3 }' "$work/times" | median)
      printf '  = %-44s %d threads %-7s median %8.2f s over %d runs, %5.2fx of 1 thread (%s)\n' "$1," "$t" "$mode" \
        "$m" "$(awk -v t=$t -v m=$mode '$1 == t && $2 == m' "$work/times" | wc -l)" "$(echo "$m / $one" | bc -l)" "$2"
    done
  done
}

for row in "${rows[@]}"; do
  IFS='|' read -r key label audio params <<<"$row"
  case " $pick " in *" $key "*) ;; *) continue ;; esac
  # shellcheck disable=SC2086
  if ! "$qdev" gguf write "$work/model.gguf" --layout vibevoice $params >/dev/null 2>"$work/err"; then
    echo "$label: not written: $(tail -c 200 "$work/err" | tr '\n' ' ')"
    continue
  fi
  echo "$label ($(soxi -D "$audio") s):"
  for load in $loads; do
    [ "$load" = busy ] && start_loops
    echo " $load (load $(cut -d' ' -f1-3 /proc/loadavg)):"
    : >"$work/times"
    # every other round in the opposite order, so a load that drifts weighs on both counts alike
    for ((round = 0; round < rounds; round++)); do
      order="1 follow|8 follow|8 exact"
      [ $((round % 2)) = 1 ] && order="8 exact|8 follow|1 follow"
      IFS='|' read -ra runs <<<"$order"
      for run in "${runs[@]}"; do
        # shellcheck disable=SC2086
        run_one "$label" "$work/model.gguf" "$audio" $run
      done
    done
    stop_loops
    summary "$label" "$load${quota:+, quota $quota}${cpus:+, cores $cpus}$([ "$load" = busy ] && echo ", $loops loops")"
  done
  rm -f "$work/model.gguf"
done
echo "[$sets]"
