# Shared by the engine's shell benches (sourced, not run): the CPU line and the random models
# of the real widths that `qdev` writes.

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
