#!/usr/bin/env bash
# The same JSON on every thread count: `qdev engine transcribe` of espeak-ng speech (48 s or
# more) on 1, 2, 3, 4 and 8 threads and on as many as the machine has cores, for random models
# of the real widths of every recogniser family the engine names (bench_models.sh; f32, and
# q8_0 where `qdev gguf write` writes it), compared byte for byte. Depths are cut to a few
# layers: a product or an attention takes the same path at any depth, and the long input is
# what sends a decoder's step over 512 keys and more. The runs take exactly the threads named
# (--exact-threads), as a busy machine would otherwise give them fewer.
#
#   bench/same_bits_threads.sh QDEV [FAMILY...]      (default: every row, in order)
#
# Prints the CPU's instruction sets first (OPENBLAS_CORETYPE is unset for the runs) and any
# family the engine names that no row runs, then one line per model: the bytes of each run,
# the transcript's characters and tokens, whether it follows the audio (the speech played backwards, on one
# thread, gives another answer; a row whose answer does not would not show a thread count's
# difference either), "same" or the thread counts that differ from one thread, the f32
# products' path and the instruction sets again.
set -u
qdev=${1:?usage: same_bits_threads.sh QDEV [FAMILY...]}
shift
unset OPENBLAS_CORETYPE
work=$(mktemp -d /tmp/same-bits.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/bench_models.sh
. "$(dirname "$0")/bench_models.sh"
print_cpu
counts="1 2 3 4 8"
cores=$(nproc)
case " $counts " in *" $cores "*) ;; *) counts="$counts $cores" ;; esac
echo "thread counts: $counts"
missing=$(uncovered_families "$qdev" | tr '\n' ' ')
[ -n "$missing" ] && echo "families with no row: $missing"

# 48 s and more of speech: sentences said one after another, then the file as 16 kHz mono
make_speech "$work/speech.wav" 6
sox "$work/speech.wav" "$work/speech-back.wav" reverse
seconds=$(soxi -D "$work/speech.wav" 2>/dev/null || echo "?")
echo "speech: espeak-ng, ${seconds} s"


run_model() {  # backend model audio label other-audio
  local backend=$1 model=$2 audio=$3 label=$4 first="" differ="" sizes=""
  for t in $counts; do
    if ! "$qdev" engine transcribe "$model" "$backend" "$audio" --threads "$t" --exact-threads >"$work/out.$t" \
      2>"$work/err.$t"; then
      echo "$label: the run on $t threads failed: $(tail -c 300 "$work/err.$t" | tr '\n' ' ')"
      return
    fi
    sizes="$sizes $t:$(wc -c <"$work/out.$t")"
    if [ -z "$first" ]; then first=$work/out.$t; elif ! cmp -s "$first" "$work/out.$t"; then differ="$differ $t"; fi
  done
  local path verdict=same follows="follows the audio" chars tokens
  path=$(grep -m1 -o 'f32 products on .*' "$work/err.1")
  [ -n "$differ" ] && verdict="DIFFER from 1 thread on$differ"
  chars=$(/usr/bin/python3 -c 'import json, sys; print(sum(len(s["text"]) for s in json.load(open(sys.argv[1]))["segments"]))' \
    "$work/out.1" 2>/dev/null || echo 0)
  tokens=$(grep -o '"p":' "$work/out.1" | wc -l)  # a random model's tokens may have no text
  if ! "$qdev" engine transcribe "$model" "$backend" "$5" --threads 1 --exact-threads >"$work/back" 2>/dev/null; then
    follows="the backward run failed"
  elif [ "$chars" -eq 0 ] && [ "$tokens" -eq 0 ] || cmp -s "$work/back" "$work/out.1"; then
    follows="DOES NOT FOLLOW THE AUDIO"
  fi
  echo "$label: bytes$sizes; transcript of $chars characters and $tokens tokens, $follows; $verdict; $path; [$sets]"
}

for row in "${recognisers[@]}"; do
  IFS='|' read -r backend layout params extra cut <<<"$row"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$backend"; then continue; fi
  audio=$work/speech.wav back=$work/speech-back.wav
  if [ -n "$cut" ]; then
    audio=$work/speech-$cut.wav back=$work/speech-back-$cut.wav
    sox "$work/speech.wav" "$audio" trim 0 "$cut"
    sox "$work/speech-back.wav" "$back" trim 0 "$cut"
  fi
  for type in f32 q8_0; do
    dir="$work/$backend-$type"
    write_model "$qdev" "$dir" "$backend" "$layout" "$params" "$extra" "$type" || continue
    run_model "$backend" "$model" "$audio" "$backend $type ($(soxi -D "$audio") s)" "$back"
    rm -rf "$dir"
  done
done
