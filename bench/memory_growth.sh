#!/usr/bin/env bash
# Peak memory against input length: `qdev engine transcribe` of espeak-ng speech cut to 7 s and
# to 54 s (30 s for the families that take one 30 s window a call; 54, 180 and 600 s for the
# families a route may hand a whole file at once), for a random model of the real widths of
# every recogniser family (q8_0 where `qdev gguf write` writes it; depths cut to two layers,
# which changes what is fixed, not what grows). What grows with the input should be what the
# answer needs (an encoder's output, the caches of the tokens it writes), never a buffer sized
# by the whole input that a window or a chunk would serve.
#
#   bench/memory_growth.sh QDEV [--threads N] [--lengths S,S,...] [FAMILY...]
#       (default: 4 threads, every row of bench_models.sh, in order; --lengths replaces the
#       long families' lengths, for a quick look at 54 and 180 s)
#
# Prints the CPU's instruction sets first (OPENBLAS_CORETYPE is unset for the runs), then one
# table row per family and long length: the model file's size, the peak resident memory of
# the run at the row's previous length and at this one (/usr/bin/time's maximum resident set;
# MB are 2^20 bytes), the growth per second of input between the two, what the family's answer
# needs per second of input (below), and the seconds the family took so far. A row whose
# growth passes its need is marked "over". The rows run one after another, as two big runs at
# once would measure each other. Models go to a folder of their own under TMPDIR and are
# removed after their row.
#
# A family's need per second of input, from its model's dimensions (the random models of
# bench_models.sh): the call's samples, which the caller holds through it (16 kHz, 4 bytes
# each), and the encoder output it keeps (frames a second × values × 4 bytes) plus, per
# token the run wrote (counted in its answer), the cache that token holds. What is fixed by
# the model (weights, a window's graph) is not a need, nor is anything a window would serve.
set -u
qdev=${1:?usage: memory_growth.sh QDEV [--threads N] [--lengths S,S,...] [FAMILY...]}
shift
unset OPENBLAS_CORETYPE
threads=4
lengths_asked=""
while [ $# -gt 0 ]; do
  case $1 in
  --threads) threads=${2:?--threads N}; shift 2 ;;
  --lengths) lengths_asked=${2:?--lengths S,S,...}; shift 2 ;;
  *) break ;;
  esac
done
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

# The families a route may hand a whole file at once are measured at lengths past 54 s too.
# vibevoice has a head of its own, as the checkpoints do: a head tied to the embedding table
# answers the prompt's last token whatever the audio, and so hides what the spans change.
long="54,180,600"
declare -A long_cuts=([vibevoice]=$long [granite-nle]=$long [mimo-asr]=$long [parakeet]=$long
  [omniasr-llm]=$long [firered-asr]=$long [kyutai-stt]=$long)
declare -A more_params=()
# granite-nle's answer lists no tokens: its log line gives the editing pass's slots (two a token)
declare -A more_args=([granite-nle]="--verbosity 1")
# Bytes a second of input and bytes a written token keep, per family ("fixed per-token"):
#   granite-nle: 50 encoder frames a second of the four concatenated layers (4 × 1024), the
#     last layer (1024) and two 348-class heads kept for the draft; the editing pass holds,
#     for each of its rows, the 2048-wide state and one layer's keys and values (2 × 512)
#     while the next is computed: 10 audio rows a second, 2 slot rows a token.
#   mimo-asr: 25 code frames a second (8 codes) and the language model's f16 keys and values
#     (2 layers × 2 × 8 × 128) of its 6.25 grouped positions a second and of each token; and
#     while its audio tokenizer runs, as every frame of it attends to every other, each of its
#     50 frames a second holds its row and one layer's keys and values (3 × 1280 f32; the skip
#     connection's row too from three layers on, which the bench's two do not have).
#   parakeet: 100 mel frames a second (128) and 12.5 encoder frames (1024); the transducer's
#     state is fixed.
#   omniasr-llm: 50 encoder frames a second, each holding while the encoder runs its state
#     (1024) and one layer's keys and values (2 × 1024), as every frame attends to every
#     frame; the decoder's cache holds one 15 s segment's positions and tokens at a time,
#     which the input's length does not change.
#   firered-asr: 100 fbank frames a second (80), 25 encoder frames (1280) with the decoder's
#     cross-attention keys and values of them (2 layers × 2 × 1280, f32), and each token's
#     self-attention keys and values (the same size).
#   kyutai-stt: 12.5 frames a second of 32 codes and the language model's f16 keys and values
#     (2 layers × 2 × 2048) of each frame, every frame attending to every frame before it;
#     before them, the codec transformer's 25 frames a second hold less (their state, 512,
#     and one layer's keys and values, 2 × 512, as every frame attends to every frame).
declare -A need_bytes=(
  [granite-nle]="$((50 * (4096 + 1024 + 2 * 348) * 4 + 10 * (2048 + 1024) * 4)) $((2 * (2048 + 1024) * 4))"
  [mimo-asr]="$((25 * 8 * 4 + 625 * (2 * 2 * 8 * 128 * 2) / 100 + 50 * 3 * 1280 * 4)) $((2 * 2 * 8 * 128 * 2))"
  [parakeet]="$((100 * 128 * 4 + 125 * 1024 * 4 / 10)) 0"
  [omniasr-llm]="$((50 * 3 * 1024 * 4)) 0"
  [firered-asr]="$((100 * 80 * 4 + 25 * (1280 + 2 * 2 * 1280) * 4)) $((2 * 2 * 1280 * 4))"
  [kyutai-stt]="$((125 * (32 * 4 + 2 * 2 * 2048 * 2) / 10)) 0"
)

mb() { echo $(($1 / 1024)); }  # KiB to MB

peak_kib() {  # backend model audio: the run's peak in KiB, or "failed: ..."
  # shellcheck disable=SC2086
  if /usr/bin/time -f %M -o "$work/time" "$qdev" engine transcribe "$2" "$1" "$3" --threads "$threads" \
    --exact-threads ${more_args[$1]:-} >"$work/out" 2>"$work/err"; then
    tail -n 1 "$work/time"
  else
    echo "failed: $(tail -c 200 "$work/err" | tr '\n' ' ')"
  fi
}

sox "$work/speech.wav" "$work/speech-$short.wav" trim 0 "$short"
# the tokens of the answer in $work/out, or its words where it lists no tokens, or the
# editing slots of its log in $work/err
tokens() { python3 -c 'import json, re, sys
segs = json.load(open(sys.argv[1]))["segments"]
n = sum(len(s.get("tokens") or s.get("words") or []) for s in segs)
slots = [int(m) for m in re.findall(r"n_text=(\d+)", open(sys.argv[2], errors="replace").read())]
print(n or sum((k - 1) // 2 for k in slots))' "$work/out" "$work/err" 2>/dev/null || echo 0; }

printf '%-20s %8s %6s %9s %6s %9s %12s %10s %7s\n' family "file MB" from "MB" to "MB" "growth MB/s" "need MB/s" "row s"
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
  [ -n "$lengths_asked" ] && [ -n "${long_cuts[$backend]:-}" ] && cuts=$lengths_asked
  IFS=',' read -r -a lengths <<<"${cuts:-54}"
  for cut in "${lengths[@]}"; do
    [ -f "$work/speech-$cut.wav" ] || sox "$work/speech.wav" "$work/speech-$cut.wav" trim 0 "$cut"
    b=$(peak_kib "$backend" "$model" "$work/speech-$cut.wav")
    if [[ $a == failed* || $b == failed* ]]; then
      echo "$backend: ${from} s: $a; $cut s: $b"
      break
    fi
    growth=$(awk -v a="$a" -v b="$b" -v s="$from" -v l="$cut" 'BEGIN { printf "%.2f", (b - a) / 1024 / (l - s) }')
    need="" over=""
    if [ -n "${need_bytes[$backend]:-}" ]; then
      read -r fixed per_token <<<"${need_bytes[$backend]}"
      need=$(awk -v f="$fixed" -v p="$per_token" -v n="$(tokens)" -v l="$cut" \
        'BEGIN { printf "%.2f", (16000 * 4 + f + p * n / l) / 1048576 }')
      over=$(awk -v g="$growth" -v n="$need" 'BEGIN { if (g > n) print "over" }')
    fi
    printf '%-20s %8s %5ss %9s %5ss %9s %12s %10s %7s %s\n' "$backend" "$((bytes / 1048576))" "$from" "$(mb "$a")" \
      "$cut" "$(mb "$b")" "$growth" "${need:--}" "$((SECONDS - started))" "$over"
    a=$b
    from=$cut
  done
  rm -rf "$dir"
done
echo "[$sets]"
