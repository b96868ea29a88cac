#!/usr/bin/env bash
# Peak memory against input length: `qdev engine transcribe` of espeak-ng speech cut to 7 s and
# to 54 s (30 s for the families that take one 30 s window a call; 54, 180 and 600 s for
# vibevoice, which takes hours in one pass), on 8 threads, for a random
# model of the real widths of every recogniser family (q8_0 where `qdev gguf write` writes it;
# depths cut to two layers, which changes what is fixed, not what grows). What grows with the
# input should be what the answer needs (an encoder's output, the caches of the tokens it
# writes), never a buffer sized by the whole input that a window or a chunk would serve.
#
#   bench/memory_growth.sh QDEV [FAMILY...]      (default: every row below, in order)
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

# backend | layout ("whisper": `qdev whisper write`) | parameters at the real widths, depth
# cut ("@" stands for q8_0) | extra files | long cuts in seconds, comma-separated (empty: 54).
# vibevoice's head is its embedding table here (tied=1), so every step reads all of the mapped
# file: its peak then does not follow which rows the random model's tokens happen to touch.
rows=(
  "granite-nle|granite_nle|enc_layers=2 enc_d=1024 enc_heads=8 enc_ff=4096 kernel=15 context=200 max_pos=512 ctc=348 pool=4 self_cond=1 indices=1,1,2,-1 proj_layers=2 hidden=2048 proj_heads=32 proj_ff=4096 block=15 downsample=5 layers=2 d=2048 heads=16 kv_heads=4 head_dim=128 ff=4096 enc_type=@ vocab=100352||"
  "vibevoice|vibevoice|d=1536 layers=2 heads=12 kv_heads=2 ff=8960 vocab=151936 texts=256 stages=7 ratios=8,5,5,4,2,2 depths=1,1,1,1,1,1,1 channels=32,64,128,256,512,1024,2048 vae_a=64 vae_s=128 conn=1536 tied=1||54,180,600"
  "kyutai-stt|kyutai_stt|filters=64 mimi_d=512 mimi_heads=8 mimi_layers=2 mimi_ff=2048 cdim=256 card=2048 semantic=1 acoustic=31 n_q=32 d=2048 heads=16 layers=2 hidden=5632 text_card=8000||"
  "omniasr-llm|omniasr|conv=512,512,512,512,512,512,512 d=1024 heads=16 ffn=4096 layers=2 vocab=9812 pos_kernel=128 pos_groups=16 kind=llm d_dec=4096 heads_dec=8 head_dim_dec=512 dec_layers=2 ffn_dec=2816||"
  "firered-asr|firered_asr|enc_layers=2 dec_layers=2 d=1280 heads=20 ff=5120 dec_ff=5120 kernel=33 odim=8667 pe_maxlen=5000 dec_pe=5000||"
  "mimo-asr|mimo_asr|layers=2 d=4096 heads=32 kv_heads=8 ff=11008 input_layers=2 input_dim=1024 input_heads=64 input_ff=4096|mimo|"
  "parakeet|parakeet|layers=2 d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 pred=640 joint=640 vocab=8192||"
  "granite|granite_speech|enc_layers=2 enc_d=1024 enc_heads=8 enc_ff=4096 kernel=15 context=200 max_pos=512 ctc=348 proj_layers=2 proj_d=1024 proj_heads=16 proj_ff=4096 layers=2 d=2048 heads=16 kv_heads=4 head_dim=128 ff=4096 enc_type=@ vocab=100353 audio_id=100352||"
  "qwen3|qwen3_asr|mels=128 audio_layers=2 audio_d=896 audio_heads=14 audio_head_dim=64 audio_ff=3584 conv=480 audio_type=@ layers=2 d=1024 heads=16 kv_heads=8 head_dim=128 ff=3072 vocab=151936||"
  "cohere|cohere|enc_layers=2 enc_d=1280 enc_heads=8 enc_ff=5120 kernel=9 layers=2 d=1024 heads=8 ff=4096 max_ctx=1024 n_mels=128 vocab=16384 enc_type=@||"
  "gemma4-e2b|gemma4_e2b|audio_layers=2 audio_d=1024 audio_heads=8 audio_ff=4096 chunk=12 context=13 channels=32 layers=2 d=1536 heads=8 kv_heads=1 head_dim=256 global_head_dim=512 ff=8192 shared=0 full_every=2 vocab=262144 clip=0 audio_type=@||"
  "glm-asr|glm_asr|mels=128 audio_layers=2 audio_d=1280 audio_heads=20 audio_ff=5120 audio_type=@ layers=2 d=2048 heads=16 kv_heads=4 ff=6144||"
  "funasr|funasr|base=2 tp=2 d=512 heads=4 ff=2048 kernel=11 n_mels=80 enc_type=@ ada_ff=2048 ada_layers=2 ada_inner=256 layers=2 llm_d=1024 llm_heads=16 kv_heads=8 head_dim=128 llm_ff=3072 vocab=151936||"
  "moonshine|moonshine|enc_layers=2 layers=2 d=416 heads=8 kv_heads=8 enc_ff=1664 ff=1664 c2=832 vocab=32768 partial=0.62|tokenizer|"
  "moonshine-streaming|moonshine_streaming|enc_layers=2 layers=2 g=416 d=416 heads=8 kv_heads=8 dec_heads=8 dec_kv_heads=8 enc_ff=1664 ff=1664 vocab=32768 partial=0.62 pos=4096 fe_type=@|tokenizer|"
  "canary|canary|d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 vocab=16384 layers=2 dec_layers=2 max_ctx=1024||"
  "canary-ctc|canary_ctc|layers=2 d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 vocab=16384||"
  "omniasr-ctc|omniasr|conv=512,512,512,512,512,512,512 d=1024 heads=16 ffn=4096 layers=2 vocab=9812 pos_kernel=128 pos_groups=16 kind=ctc||"
  "wav2vec2|wav2vec2|shape=large layers=2 conv_type=f16||"
  "sensevoice|sensevoice|base=2 tp=2 d=512 heads=4 ff=2048 kernel=11 n_mels=80 vocab=25055||"
  "paraformer|paraformer|enc0=1 enc=2 dec=2 d=512 heads=4 ff=2048 kernel=11 dec_kernel=11 vocab=8404||"
  "whisper|whisper|n_audio_state=512 n_audio_head=8 n_audio_layer=2 n_audio_ctx=1500 n_text_state=512 n_text_head=8 n_text_layer=2 n_text_ctx=448 n_mels=80||"
  # one 30 s window a call: the transcription cuts longer audio before it reaches them
  "voxtral|voxtral|audio_layers=2 audio_d=1280 audio_heads=20 audio_head_dim=64 audio_ff=5120 audio_type=@ layers=2 d=3072 heads=32 kv_heads=8 head_dim=128 ff=8192 vocab=131072||30"
  "voxtral4b|voxtral4b|audio_layers=2 audio_d=1280 audio_heads=32 audio_head_dim=64 audio_ff=5120 audio_type=@ layers=2 d=3072 heads=32 kv_heads=8 head_dim=128 ff=9216 vocab=131072 ada=32||30"
)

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
for row in "${rows[@]}"; do
  IFS='|' read -r backend layout params extra cuts <<<"$row"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$backend"; then continue; fi
  started=$SECONDS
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
