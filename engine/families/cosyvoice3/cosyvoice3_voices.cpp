// The built-in voices: names, prompt texts, speech tokens, speaker embeddings and reference
// mels copied out of their GGUF file into plain lists. Every count is checked before a byte
// is copied; one bad voice rejects the file and leaves the context's voices as they were.

#include <ggml-cpu.h>

#include <climits>

#include "engine/core/gguf_loader.h"
#include "engine/families/cosyvoice3/cosyvoice3_impl.h"

namespace {

constexpr int64_t kEmbeddingValues = 192, kMelBins = 80;

// The tensor's values when it exists, stores 4 bytes per element and holds a count that
// `fits` accepts; false otherwise, with nothing copied.
template <class T>
bool copy_values(const std::map<std::string, ggml_tensor*>& tensors, const std::string& name, bool (*fits)(int64_t),
                 std::vector<T>& out) {
  const ggml_tensor* t = core_gguf_try_tensor(tensors, name.c_str());
  if (t == nullptr) return false;
  const int64_t n = ggml_nelements(t);
  if (ggml_nbytes(t) != static_cast<size_t>(n) * sizeof(T) || !fits(n)) return false;
  out.resize(static_cast<size_t>(n));
  if (n > 0) ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  return true;
}

bool any_count(int64_t) { return true; }
bool embedding_count(int64_t n) { return n == kEmbeddingValues; }
bool mel_count(int64_t n) { return n % kMelBins == 0 && n / kMelBins <= INT32_MAX; }

}  // namespace

bool cosyvoice3_read_voices(const char* path, std::vector<cosyvoice3_voice>& voices,
                            std::unordered_map<std::string, size_t>& voice_index) {
  voices.clear();
  voice_index.clear();
  gguf_init_params ip{true, nullptr};
  gguf_context* meta = gguf_init_from_file(path, ip);
  if (meta == nullptr) return false;
  const std::vector<std::string> names = core_gguf_get_str_array(meta, "voice.names");
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (const std::string& n : names)
    texts.push_back(core_gguf_get_str(meta, ("voice." + n + ".prompt_text").c_str(), ""));
  gguf_free(meta);
  if (names.empty()) return false;
  ggml_backend_t backend = ggml_backend_cpu_init();
  if (backend == nullptr) return false;
  cosyvoice3_weights weights;
  bool ok = core_gguf_load_weights(path, backend, "cosyvoice3_tts:voices", weights.map);
  std::vector<cosyvoice3_voice> read;
  std::unordered_map<std::string, size_t> index;
  if (ok) read.reserve(names.size());
  for (size_t i = 0; ok && i < names.size(); ++i) {
    cosyvoice3_voice v;
    v.name = names[i];
    v.prompt_text = texts[i];
    const std::string stem = "voice." + v.name;
    const auto& t = weights.map.tensors;
    ok = copy_values(t, stem + ".prompt_speech_tokens", any_count, v.prompt_speech_tokens) &&
         copy_values(t, stem + ".spk_emb", embedding_count, v.spk_emb) &&
         copy_values(t, stem + ".ref_mel", mel_count, v.ref_mel);
    if (!ok) break;
    v.t_mel = static_cast<int32_t>(static_cast<int64_t>(v.ref_mel.size()) / kMelBins);
    index[v.name] = read.size();
    read.push_back(std::move(v));
  }
  core_gguf_release_buffers(weights.map);
  ggml_backend_free(backend);
  if (!ok) return false;
  voices = std::move(read);
  voice_index = std::move(index);
  return !voices.empty();
}

int cosyvoice3_load_voices(cosyvoice3_context* c, const char* path) {
  // no refusal of a second attach: it replaces the voices
  if (const int rc = cosyvoice3_attach_check(c, path, "voices", nullptr); rc < 1) return rc;
  std::vector<cosyvoice3_voice> voices;
  std::unordered_map<std::string, size_t> index;
  if (!cosyvoice3_read_voices(path, voices, index)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kCosyVoice3Tag, "init_voices: failed to load GGUF '%s'", path);
    return -1;
  }
  c->voices = std::move(voices);
  c->voice_index = std::move(index);
  c->voices_loaded = true;
  if (c->params.verbosity > 0) {
    std::string line = sonus_format_string("cosyvoice3_tts:voices loaded %zu voice(s):", c->voices.size());
    for (const cosyvoice3_voice& v : c->voices)
      line += sonus_format_string(" %s(T_tok=%zu,T_mel=%d)", v.name.c_str(), v.prompt_speech_tokens.size(), v.t_mel);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s\n", line.c_str());
  }
  return 0;
}
