#!/usr/bin/env bash
# Peak memory against input length: `qdev engine transcribe` of espeak-ng speech cut to 7 s and
# to 54 s (30 s for the families that take one 30 s window a call; 54, 180 and 600 s for
# vibevoice, which takes hours in one pass), on 8 threads, for a random
# model of the real widths of every recogniser family (q8_0 where `qdev gguf write` writes it;
# depths cut to two layers, which changes what is fixed, not what grows). What grows with the
# input should be what the answer needs (an encoder's output, the caches of the tokens it
# writes), never a buffer sized by the whole input that a window or a chunk would serve.
#
#   bench/memory_growth.sh QDEV [FAMILY...]      (default: every row of bench_models.sh, in order)
#
# Prints the CPU's instruction sets first (OPENBLAS_CORETYPE is unset for the runs), then one
# table row per family and long length: the model file's size, the peak resident memory of
# the run at the row's previous length and at this one (/usr/bin/time's maximum resident set;
# MB are 2^20 bytes), the growth per second of input between the two, and the seconds the
# family took so far. The rows run one after another, as two big runs at once would measure
# each other. Models go to a folder of their own under TMPDIR and
# are removed after their row.
set -u
qdev=${1:?usage: memory_growth.sh QDEV [FAMILY...]}
shift
unset OPENBLAS_CORETYPE
threads=8
short=7
work=$(mktemp -d "${TMPDIR:-/tmp}/memory-growth.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/bench_models.sh
. "$(dirname "$0")/bench_models.sh"
print_cpu

# sentences (about 9 s each) said one after another, long enough for the longest cut, as 16 kHz mono
make_speech "$work/speech-full.wav" 70
sox "$work/speech-full.wav" -r 16000 -c 1 "$work/speech.wav"
echo "speech: espeak-ng, $(soxi -D "$work/speech.wav") s, cut to ${short} s and to the row's length; ${threads} threads"

# The families made for long recordings in one pass are measured at lengths past 54 s too.
# vibevoice has a head of its own, as the checkpoints do: a head tied to the embedding table
# answers the prompt's last token whatever the audio, and so hides what the spans change.
declare -A long_cuts=([vibevoice]="54,180,600")
declare -A more_params=()

mb() { echo $(($1 / 1024)); }  # KiB to MB

peak_kib() {  # backend model audio: the run's peak in KiB, or "failed: ..."
  if /usr/bin/time -f %M -o "$work/time" "$qdev" engine transcribe "$2" "$1" "$3" --threads "$threads" \
    >"$work/out" 2>"$work/err"; then
    tail -n 1 "$work/time"
  else
    echo "failed: $(tail -c 200 "$work/err" | tr '\n' ' ')"
  fi
}

sox "$work/speech.wav" "$work/speech-$short.wav" trim 0 "$short"
printf '%-20s %8s %6s %9s %6s %9s %12s %7s\n' family "file MB" from "MB" to "MB" "growth MB/s" "row s"
for row in "${recognisers[@]}"; do
  IFS='|' read -r backend layout params extra cut <<<"$row"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$backend"; then continue; fi
  started=$SECONDS
  params="$params ${more_params[$backend]:-}"
  cuts=${long_cuts[$backend]:-${cut:-54}}  # a row's seconds of one call, or 54
  dir="$work/$backend"
  write_model "$qdev" "$dir" "$backend" "$layout" "$params" "$extra" q8_0 || continue
  bytes=$(du -cb "$dir" | tail -n 1 | cut -f1)
  from=$short
  a=$(peak_kib "$backend" "$model" "$work/speech-$short.wav")
  IFS=',' read -r -a lengths <<<"${cuts:-54}"
  for cut in "${lengths[@]}"; do
    [ -f "$work/speech-$cut.wav" ] || sox "$work/speech.wav" "$work/speech-$cut.wav" trim 0 "$cut"
    b=$(peak_kib "$backend" "$model" "$work/speech-$cut.wav")
    if [[ $a == failed* || $b == failed* ]]; then
      echo "$backend: ${from} s: $a; $cut s: $b"
      break
    fi
    growth=$(awk -v a="$a" -v b="$b" -v s="$from" -v l="$cut" 'BEGIN { printf "%.2f", (b - a) / 1024 / (l - s) }')
    printf '%-20s %8s %5ss %9s %5ss %9s %12s %7s\n' "$backend" "$((bytes / 1048576))" "$from" "$(mb "$a")" "$cut" \
      "$(mb "$b")" "$growth" "$((SECONDS - started))"
    a=$b
    from=$cut
  done
  rm -rf "$dir"
done
echo "[$sets]"
