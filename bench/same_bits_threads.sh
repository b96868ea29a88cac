#!/usr/bin/env bash
# The same JSON on every thread count: `qdev engine transcribe` of espeak-ng speech (48 s or
# more) on 1, 2, 3, 4 and 8 threads, for random models of the real widths of every family with
# a decoder (f32, and q8_0 where `qdev gguf write` writes it), compared byte for byte. Depths
# are cut to a few layers: a product or an attention takes the same path at any depth, and
# the long input is what sends a decoder's step over 512 keys and more.
#
#   bench/same_bits_threads.sh QDEV [FAMILY...]      (default: every row below, in order)
#
# Prints the CPU's instruction sets first (OPENBLAS_CORETYPE is unset for the runs), then one
# line per model: the bytes of each run, "same" or the thread counts that differ from one
# thread, the f32 products' path and the instruction sets again.
set -u
qdev=${1:?usage: same_bits_threads.sh QDEV [FAMILY...]}
shift
unset OPENBLAS_CORETYPE
work=$(mktemp -d /tmp/same-bits.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/bench_models.sh
. "$(dirname "$0")/bench_models.sh"
print_cpu

# 48 s and more of speech: sentences said one after another, then the file as 16 kHz mono
make_speech "$work/speech.wav" 6
seconds=$(soxi -D "$work/speech.wav" 2>/dev/null || echo "?")
echo "speech: espeak-ng, ${seconds} s"

# backend | layout ("whisper": `qdev whisper write`) | parameters at the real widths, depth
# cut ("@" stands for the type) | extra files | seconds (empty: all of the speech)
rows=(
  "canary|canary|d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 vocab=16384 layers=2 dec_layers=2 max_ctx=1024||"
  "moonshine|moonshine|enc_layers=2 layers=2 d=416 heads=8 kv_heads=8 enc_ff=1664 ff=1664 c2=832 vocab=32768 partial=0.62|tokenizer|"
  "gemma4-e2b|gemma4_e2b|audio_layers=2 audio_d=1024 audio_heads=8 audio_ff=4096 chunk=12 context=13 channels=32 layers=2 d=1536 heads=8 kv_heads=1 head_dim=256 global_head_dim=512 ff=8192 shared=0 full_every=2 vocab=262144 clip=0 audio_type=@||"
  "cohere|cohere|enc_layers=2 enc_d=1280 enc_heads=8 enc_ff=5120 kernel=9 layers=2 d=1024 heads=8 ff=4096 max_ctx=1024 n_mels=128 vocab=16384 enc_type=@||"
  "firered-asr|firered_asr|enc_layers=2 dec_layers=2 d=1280 heads=20 ff=5120 dec_ff=5120 kernel=33 odim=8667 pe_maxlen=5000 dec_pe=5000||"
  "moonshine-streaming|moonshine_streaming|enc_layers=2 layers=2 g=416 d=416 heads=8 kv_heads=8 dec_heads=8 dec_kv_heads=8 enc_ff=1664 ff=1664 vocab=32768 partial=0.62 pos=4096 fe_type=@|tokenizer|"
  "qwen3|qwen3_asr|mels=128 audio_layers=2 audio_d=896 audio_heads=14 audio_head_dim=64 audio_ff=3584 conv=480 audio_type=@ layers=2 d=1024 heads=16 kv_heads=8 head_dim=128 ff=3072 vocab=151936||"
  "glm-asr|glm_asr|mels=128 audio_layers=2 audio_d=1280 audio_heads=20 audio_ff=5120 audio_type=@ layers=2 d=2048 heads=16 kv_heads=4 ff=6144||"
  "granite|granite_speech|enc_layers=2 enc_d=1024 enc_heads=8 enc_ff=4096 kernel=15 context=200 max_pos=512 ctc=348 proj_layers=2 proj_d=1024 proj_heads=16 proj_ff=4096 layers=2 d=2048 heads=16 kv_heads=4 head_dim=128 ff=4096 enc_type=@ vocab=100353 audio_id=100352||"
  "kyutai-stt|kyutai_stt|filters=64 mimi_d=512 mimi_heads=8 mimi_layers=2 mimi_ff=2048 cdim=256 card=2048 semantic=1 acoustic=31 n_q=32 d=2048 heads=16 layers=2 hidden=5632 text_card=8000||"
  "vibevoice|vibevoice|d=1536 layers=2 heads=12 kv_heads=2 ff=8960 vocab=151936 texts=256 stages=7 ratios=8,5,5,4,2,2 depths=1,1,1,1,1,1,1 channels=32,64,128,256,512,1024,2048 vae_a=64 vae_s=128 conn=1536||"
  "funasr|funasr|base=2 tp=2 d=512 heads=4 ff=2048 kernel=11 n_mels=80 enc_type=@ ada_ff=2048 ada_layers=2 ada_inner=256 layers=2 llm_d=1024 llm_heads=16 kv_heads=8 head_dim=128 llm_ff=3072 vocab=151936||"
  "omniasr-llm|omniasr|conv=512,512,512,512,512,512,512 d=1024 heads=16 ffn=4096 layers=2 vocab=9812 pos_kernel=128 pos_groups=16 kind=llm d_dec=4096 heads_dec=8 head_dim_dec=512 dec_layers=2 ffn_dec=2816||"
  "mimo-asr|mimo_asr|layers=2 d=4096 heads=32 kv_heads=8 ff=11008 input_layers=2 input_dim=1024 input_heads=64 input_ff=4096|mimo|"
  "whisper|whisper|n_audio_state=512 n_audio_head=8 n_audio_layer=2 n_audio_ctx=1500 n_text_state=512 n_text_head=8 n_text_layer=2 n_text_ctx=448 n_mels=80||"
  # one 30 s window a call: the transcription cuts longer audio before it reaches them
  "voxtral|voxtral|audio_layers=2 audio_d=1280 audio_heads=20 audio_head_dim=64 audio_ff=5120 audio_type=@ layers=2 d=3072 heads=32 kv_heads=8 head_dim=128 ff=8192 vocab=131072||30"
  "voxtral4b|voxtral4b|audio_layers=2 audio_d=1280 audio_heads=32 audio_head_dim=64 audio_ff=5120 audio_type=@ layers=2 d=3072 heads=32 kv_heads=8 head_dim=128 ff=9216 vocab=131072 ada=32||30"
)

run_model() {  # backend model audio label
  local backend=$1 model=$2 audio=$3 label=$4 first="" differ="" sizes=""
  for t in 1 2 3 4 8; do
    if ! "$qdev" engine transcribe "$model" "$backend" "$audio" --threads "$t" >"$work/out.$t" 2>"$work/err.$t"; then
      echo "$label: the run on $t threads failed: $(tail -c 300 "$work/err.$t" | tr '\n' ' ')"
      return
    fi
    sizes="$sizes $t:$(wc -c <"$work/out.$t")"
    if [ -z "$first" ]; then first=$work/out.$t; elif ! cmp -s "$first" "$work/out.$t"; then differ="$differ $t"; fi
  done
  local path verdict=same
  path=$(grep -m1 -o 'f32 products on .*' "$work/err.1")
  [ -n "$differ" ] && verdict="DIFFER from 1 thread on$differ"
  echo "$label: bytes$sizes; $verdict; $path; [$sets]"
}

for row in "${rows[@]}"; do
  IFS='|' read -r backend layout params extra cut <<<"$row"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$backend"; then continue; fi
  audio=$work/speech.wav
  if [ -n "$cut" ]; then
    audio=$work/speech-$cut.wav
    sox "$work/speech.wav" "$audio" trim 0 "$cut"
  fi
  for type in f32 q8_0; do
    dir="$work/$backend-$type"
    write_model "$qdev" "$dir" "$backend" "$layout" "$params" "$extra" "$type" || continue
    run_model "$backend" "$model" "$audio" "$backend $type ($(soxi -D "$audio") s)"
    rm -rf "$dir"
  done
done
