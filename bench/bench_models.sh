# Shared by the engine's shell benches (sourced, not run): the CPU line, the recogniser families
# and the random models of their real widths that `qdev` writes.

# Prints the CPU and its instruction sets; leaves them in $sets for the closing lines.
print_cpu() {
  sets=$(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sse4_2|avx|avx2|fma|f16c|avx512[a-z0-9_]*|amx[a-z0-9_]*)$' | tr '\n' ' ')
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores; instruction sets: ${sets}"
}

# write_model QDEV DIR BACKEND LAYOUT PARAMS EXTRA TYPE: a random model of the row in DIR (and
# the extra files it needs beside it), its path in $model; on failure a line says why, DIR
# is removed and the status is 1. TYPE is f32 or q8_0 ("@" in PARAMS stands for it).
write_model() {
  local qdev=$1 dir=$2 backend=$3 layout=$4 params=$5 extra=$6 type=$7 written ftype=0
  mkdir -p "$dir"
  if [ "$layout" = whisper ]; then
    [ "$type" = q8_0 ] && ftype=7
    # shellcheck disable=SC2086
    written=$("$qdev" whisper write "$dir/model.bin" --random $params ftype=$ftype 2>&1 >/dev/null) && model=$dir/model.bin
  else
    # shellcheck disable=SC2086
    written=$("$qdev" gguf write "$dir/model.gguf" --layout "$layout" ${params//@/$type} type=$type 2>&1 >/dev/null) &&
      model=$dir/model.gguf
  fi || {
    echo "$backend $type: not written: $(echo "$written" | tail -c 200 | tr '\n' ' ')"
    rm -rf "$dir"
    return 1
  }
  if [ "$extra" = tokenizer ]; then "$qdev" moonshine vocab "$dir/tokenizer.bin" 32768 >/dev/null; fi
  if [ "$extra" = mimo ]; then  # its audio tokenizer beside the model
    "$qdev" gguf write "$dir/mimo-audio-tokenizer.gguf" --layout mimo_tokenizer layers=2 d=1280 heads=20 ff=5120 \
      quantizers=8 codes=1024,1024,128 type="$type" >/dev/null 2>&1
  fi
  return 0
}

# make_speech OUT N: espeak-ng reading N sentences one after another (about 8 s each) into OUT.
make_speech() {
  local text="The quick brown fox jumps over the lazy dog while the subtitles roll across the screen." long="" i
  for i in $(seq 1 "$2"); do long="$long $text Sentence number $i is read at an even pace."; done
  espeak-ng -s 150 -w "$1" "$long"
}

# Every recogniser family the engine names, as random models of the real widths: backend |
# layout ("whisper": `qdev whisper write`) | parameters at the real widths, depth cut to two
# layers ("@" stands for the type) | extra files | seconds of one call (empty: any length).
# Each model's transcript follows its audio (words=1: the vocabulary's rows past the
# layout's tokens are text, as a full vocabulary's are, not pad tokens a transcript leaves
# out; wav2vec2's feature norm on every layer, as the large checkpoints have it, else its
# frames all give one letter).
# Its other names (text to speech, translation) are in not_recognisers.
recognisers=(
  "granite-nle|granite_nle|enc_layers=2 enc_d=1024 enc_heads=8 enc_ff=4096 kernel=15 context=200 max_pos=512 ctc=348 pool=4 self_cond=1 indices=1,1,2,-1 proj_layers=2 hidden=2048 proj_heads=32 proj_ff=4096 block=15 downsample=5 layers=2 d=2048 heads=16 kv_heads=4 head_dim=128 ff=4096 enc_type=@ vocab=100352||"
  "vibevoice|vibevoice|d=1536 layers=2 heads=12 kv_heads=2 ff=8960 vocab=151936 texts=256 stages=7 ratios=8,5,5,4,2,2 depths=1,1,1,1,1,1,1 channels=32,64,128,256,512,1024,2048 vae_a=64 vae_s=128 conn=1536||"
  "kyutai-stt|kyutai_stt|filters=64 mimi_d=512 mimi_heads=8 mimi_layers=2 mimi_ff=2048 cdim=256 card=2048 semantic=1 acoustic=31 n_q=32 d=2048 heads=16 layers=2 hidden=5632 text_card=8000||"
  "omniasr-llm|omniasr|conv=512,512,512,512,512,512,512 d=1024 heads=16 ffn=4096 layers=2 vocab=9812 pos_kernel=128 pos_groups=16 kind=llm d_dec=4096 heads_dec=8 head_dim_dec=512 dec_layers=2 ffn_dec=2816||"
  "firered-asr|firered_asr|enc_layers=2 dec_layers=2 d=1280 heads=20 ff=5120 dec_ff=5120 kernel=33 odim=8667 pe_maxlen=5000 dec_pe=5000||"
  "mimo-asr|mimo_asr|layers=2 d=4096 heads=32 kv_heads=8 ff=11008 input_layers=2 input_dim=1024 input_heads=64 input_ff=4096|mimo|"
  "parakeet|parakeet|layers=2 d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 pred=640 joint=640 vocab=8192||"
  "granite|granite_speech|enc_layers=2 enc_d=1024 enc_heads=8 enc_ff=4096 kernel=15 context=200 max_pos=512 ctc=348 proj_layers=2 proj_d=1024 proj_heads=16 proj_ff=4096 layers=2 d=2048 heads=16 kv_heads=4 head_dim=128 ff=4096 enc_type=@ vocab=100353 audio_id=100352||"
  "qwen3|qwen3_asr|mels=128 audio_layers=2 audio_d=896 audio_heads=14 audio_head_dim=64 audio_ff=3584 conv=480 audio_type=@ layers=2 d=1024 heads=16 kv_heads=8 head_dim=128 ff=3072 vocab=151936 words=1||"
  "cohere|cohere|enc_layers=2 enc_d=1280 enc_heads=8 enc_ff=5120 kernel=9 layers=2 d=1024 heads=8 ff=4096 max_ctx=1024 n_mels=128 vocab=16384 enc_type=@||"
  "gemma4-e2b|gemma4_e2b|audio_layers=2 audio_d=1024 audio_heads=8 audio_ff=4096 chunk=12 context=13 channels=32 layers=2 d=1536 heads=8 kv_heads=1 head_dim=256 global_head_dim=512 ff=8192 shared=0 full_every=2 vocab=262144 clip=0 audio_type=@||"
  "glm-asr|glm_asr|mels=128 audio_layers=2 audio_d=1280 audio_heads=20 audio_ff=5120 audio_type=@ layers=2 d=2048 heads=16 kv_heads=4 ff=6144||"
  "funasr|funasr|base=2 tp=2 d=512 heads=4 ff=2048 kernel=11 n_mels=80 enc_type=@ ada_ff=2048 ada_layers=2 ada_inner=256 layers=2 llm_d=1024 llm_heads=16 kv_heads=8 head_dim=128 llm_ff=3072 vocab=151936||"
  "moonshine|moonshine|enc_layers=2 layers=2 d=416 heads=8 kv_heads=8 enc_ff=1664 ff=1664 c2=832 vocab=32768 partial=0.62|tokenizer|"
  "moonshine-streaming|moonshine_streaming|enc_layers=2 layers=2 g=416 d=416 heads=8 kv_heads=8 dec_heads=8 dec_kv_heads=8 enc_ff=1664 ff=1664 vocab=32768 partial=0.62 pos=4096 fe_type=@|tokenizer|"
  "canary|canary|d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 vocab=16384 layers=2 dec_layers=2 max_ctx=1024||"
  "canary-ctc|canary_ctc|layers=2 d=1024 heads=8 ff=4096 kernel=9 channels=256 n_mels=128 vocab=16384||"
  "omniasr-ctc|omniasr|conv=512,512,512,512,512,512,512 d=1024 heads=16 ffn=4096 layers=2 vocab=9812 pos_kernel=128 pos_groups=16 kind=ctc||"
  "wav2vec2|wav2vec2|shape=large layers=2 conv_type=f16 feat_norm=layer||"
  "sensevoice|sensevoice|base=2 tp=2 d=512 heads=4 ff=2048 kernel=11 n_mels=80 vocab=25055||"
  "paraformer|paraformer|enc0=1 enc=2 dec=2 d=512 heads=4 ff=2048 kernel=11 dec_kernel=11 vocab=8404||"
  "whisper|whisper|n_audio_state=512 n_audio_head=8 n_audio_layer=2 n_audio_ctx=1500 n_text_state=512 n_text_head=8 n_text_layer=2 n_text_ctx=448 n_mels=80||"
  # one 30 s window a call: the transcription cuts longer audio before it reaches them
  "voxtral|voxtral|audio_layers=2 audio_d=1280 audio_heads=20 audio_head_dim=64 audio_ff=5120 audio_type=@ layers=2 d=3072 heads=32 kv_heads=8 head_dim=128 ff=8192 vocab=131072||30"
  "voxtral4b|voxtral4b|audio_layers=2 audio_d=1280 audio_heads=32 audio_head_dim=64 audio_ff=5120 audio_type=@ layers=2 d=3072 heads=32 kv_heads=8 head_dim=128 ff=9216 vocab=131072 ada=32 words=1||30"
)
not_recognisers="qwen3-tts orpheus kokoro chatterbox voxcpm2-tts cosyvoice3-tts indextts f5-tts piper m2m100 m2m100-wmt21 madlad"

# The family a backend name selects, as `qdev engine open` names it.
family_of() {  # QDEV NAME
  "$1" engine open /nonexistent "$2" 2>/dev/null | sed -n 's/^name .* selects family \([^ ]*\).*/\1/p' | head -n 1
}

# The names `qdev engine backends` lists whose family no row of recognisers runs and that
# not_recognisers does not name, one a line: a family added since the rows were written.
uncovered_families() {  # QDEV
  local row name covered=" "
  for row in "${recognisers[@]}"; do covered="$covered$(family_of "$1" "${row%%|*}") "; done
  for name in $("$1" engine backends 2>/dev/null | head -n 1 | tr ',' ' '); do
    case " $not_recognisers " in *" $name "*) continue ;; esac
    case "$covered" in *" $(family_of "$1" "$name") "*) continue ;; esac
    echo "$name"
  done
}
