/*
 * Builds whisper model files for tests in memory and turns them into bytes. header_only sets up
 * the shape, mel filters and vocabulary, whisper_tensor_list gives the tensors their names, types
 * and extents, and the random and hand-set models then fill in the values. Values are held as
 * floats until whisper_file_bytes converts them to the tensor's stored type, so a test can edit
 * them without knowing that type.
 */
#include "testing/whisper_writer.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/core/mel.h"
#include "engine/core/sonus_tables.h"

namespace quorle::testing {

namespace {

void put_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

void put_i32(std::vector<uint8_t>& out, int32_t v) { put_bytes(out, &v, sizeof v); }
void put_f32(std::vector<uint8_t>& out, float v) { put_bytes(out, &v, sizeof v); }

// Rows that do not fill whole blocks of the type stay f16, as a converter leaves them (the
// loader then refuses the widths and says so).
WhisperTensor tensor(std::string name, ggml_type type, std::vector<int64_t> ne) {
  // With q8_0 blocks of 32 values, a row of 64 keeps its type while a row of 16 leaves a remainder
  // and turns into f16. f32 has a block size of 1 and passes.
  if (ne[0] % ggml_blck_size(type) != 0) type = GGML_TYPE_F16;
  return WhisperTensor{std::move(name), type, std::move(ne), {}};
}

// The matrices' type of a header ftype (a thousand times the quantization version added);
// f16 for values the loader refuses and for types that need an importance matrix.
ggml_type matrix_type(int32_t ftype) {
  // An ftype of 2007 leaves 7, which is q8_0, once the version part is dropped.
  ftype %= 1000;
  if (ftype < 0 || ftype > GGML_FTYPE_MOSTLY_F8_E4M3 || (ftype >= 4 && ftype <= 6)) return GGML_TYPE_F16;
  const ggml_type type = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
  return ggml_quantize_requires_imatrix(type) ? GGML_TYPE_F16 : type;
}

// Adds one transformer layer of width n. The MLP widens to 4n and back, the attention matrices
// stay square, and the key matrix has no bias. With cross set, a second attention group follows
// the first. whisper_random_model draws values in this order, so reordering the lines changes its
// weights.
void add_block(std::vector<WhisperTensor>& out, const std::string& prefix, int64_t n, ggml_type w, bool cross) {
  out.push_back(tensor(prefix + "mlp_ln.weight", GGML_TYPE_F32, {n}));
  out.push_back(tensor(prefix + "mlp_ln.bias", GGML_TYPE_F32, {n}));
  out.push_back(tensor(prefix + "mlp.0.weight", w, {n, 4 * n}));
  out.push_back(tensor(prefix + "mlp.0.bias", GGML_TYPE_F32, {4 * n}));
  out.push_back(tensor(prefix + "mlp.2.weight", w, {4 * n, n}));
  out.push_back(tensor(prefix + "mlp.2.bias", GGML_TYPE_F32, {n}));
  for (const std::string& a :
       cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
    out.push_back(tensor(prefix + a + "_ln.weight", GGML_TYPE_F32, {n}));
    out.push_back(tensor(prefix + a + "_ln.bias", GGML_TYPE_F32, {n}));
    out.push_back(tensor(prefix + a + ".query.weight", w, {n, n}));
    out.push_back(tensor(prefix + a + ".query.bias", GGML_TYPE_F32, {n}));
    out.push_back(tensor(prefix + a + ".key.weight", w, {n, n}));
    out.push_back(tensor(prefix + a + ".value.weight", w, {n, n}));
    out.push_back(tensor(prefix + a + ".value.bias", GGML_TYPE_F32, {n}));
    out.push_back(tensor(prefix + a + ".out.weight", w, {n, n}));
    out.push_back(tensor(prefix + a + ".out.bias", GGML_TYPE_F32, {n}));
  }
}

size_t count(const WhisperTensor& t) {
  size_t n = 1;
  for (int64_t e : t.ne) n *= static_cast<size_t>(e);
  return n;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

WhisperFile header_only(const WhisperShape& shape) {
  WhisperFile f;
  f.shape = shape;
  f.filter_n_mel = shape.n_mels;
  // A 400-point transform has 400 / 2 + 1 = 201 frequency bins.
  f.filter_n_fft = 201;
  f.filters = core_mel_filterbank(16000, 400, shape.n_mels, 0.0f, 8000.0f, false);
  f.vocab = whisper_test_vocab();
  return f;
}

// The pointer leads into f.tensors and holds only while that vector is not resized; an unknown
// name gives null. whisper_hand_model dereferences the result directly, so its names must be ones
// that whisper_tensor_list makes.
WhisperTensor* find(WhisperFile& f, const std::string& name) {
  for (auto& t : f.tensors)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

std::vector<WhisperTensor> whisper_tensor_list(const WhisperShape& s) {
  const ggml_type w = matrix_type(s.ftype);
  // the loader reads the convolution kernels as f16 in every file that is not all f32
  const ggml_type conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int64_t na = s.n_audio_state, nt = s.n_text_state;
  std::vector<WhisperTensor> out;
  out.push_back(tensor("encoder.positional_embedding", GGML_TYPE_F32, {na, s.n_audio_ctx}));
  out.push_back(tensor("encoder.conv1.weight", conv, {3, s.n_mels, na}));
  out.push_back(tensor("encoder.conv1.bias", GGML_TYPE_F32, {1, na}));
  out.push_back(tensor("encoder.conv2.weight", conv, {3, na, na}));
  out.push_back(tensor("encoder.conv2.bias", GGML_TYPE_F32, {1, na}));
  out.push_back(tensor("encoder.ln_post.weight", GGML_TYPE_F32, {na}));
  out.push_back(tensor("encoder.ln_post.bias", GGML_TYPE_F32, {na}));
  for (int l = 0; l < s.n_audio_layer; ++l) add_block(out, "encoder.blocks." + std::to_string(l) + ".", na, w, false);
  out.push_back(tensor("decoder.positional_embedding", GGML_TYPE_F32, {nt, s.n_text_ctx}));
  out.push_back(tensor("decoder.token_embedding.weight", w, {nt, s.n_vocab}));
  out.push_back(tensor("decoder.ln.weight", GGML_TYPE_F32, {nt}));
  out.push_back(tensor("decoder.ln.bias", GGML_TYPE_F32, {nt}));
  for (int l = 0; l < s.n_text_layer; ++l) add_block(out, "decoder.blocks." + std::to_string(l) + ".", nt, w, true);
  return out;
}

// The file stores words without ids, so a word's position is its id: "a" is 0, "A" 26, the space
// 52, "0" 53, "." 63, " hello" 66 and " world" 67. Inserting a word shifts those after it, and
// constants that name ids, such as kHelloId, have to agree with the order.
std::vector<std::string> whisper_test_vocab() {
  std::vector<std::string> v;
  for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) v.emplace_back(1, c);
  v.emplace_back(" ");
  for (char c = '0'; c <= '9'; ++c) v.emplace_back(1, c);
  for (const char* t : {".", ",", "'s", " hello", " world", "Hello", "hello", "world", " the", "!", "?", "'"})
    v.emplace_back(t);
  return v;
}

WhisperFile whisper_empty_model(const WhisperShape& shape) { return header_only(shape); }

WhisperFile whisper_random_model(const WhisperShape& shape, uint64_t seed) {
  WhisperFile f = header_only(shape);
  f.tensors = whisper_tensor_list(shape);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& t : f.tensors) {
    t.values.resize(count(t));
    // Both tails are needed, as "ln_post.weight" does not end in "ln.weight". Norm weights are
    // drawn around 1 rather than 0, since they scale what passes through them.
    const bool norm = ends_with(t.name, "ln.weight") || ends_with(t.name, "ln_post.weight");
    const bool bias = ends_with(t.name, ".bias");
    const bool embedding = t.name.find("embedding") != std::string::npos;
    // The number of inputs per output: ne[0] for a matrix, kernel width times input channels for a
    // convolution. Dividing by its root keeps the outputs of similar size at different widths: a
    // matrix 64 wide gets values within 1.5 / 8 = 0.1875 of zero.
    const float fan_in = static_cast<float>(t.ne[0] * (t.ne.size() == 3 ? t.ne[1] : 1));
    for (float& v : t.values) {
      if (norm) {
        v = 1.0f + 0.2f * u(rng);
      } else if (bias) {
        v = 0.2f * u(rng);
      } else if (embedding) {
        v = 0.5f * u(rng);
      } else {
        v = 1.5f * u(rng) / std::sqrt(fan_in);
      }
    }
  }
  return f;
}

// A token's position in this list is the embedding dimension the hand model gives it, and
// whisper_hand_successors uses the same positions, so the two must keep one order. The language
// token goes last, which leaves the first seven in place; language id 0 gives 50259.
std::vector<int32_t> whisper_hand_chain(const std::string& language) {
  // n_vocab 51865: EOT 50257, SOT 50258, TRANSCRIBE 50359, BEG 50364
  const int32_t sot = 50258, beg = 50364;
  std::vector<int32_t> chain = {sot, 50359, beg, kHelloId, kWorldId, beg + kHandTimestamp, 50257};
  if (!language.empty()) chain.push_back(sot + 1 + sonus::whisper_language_id(language));
  return chain;
}

std::vector<int> whisper_hand_successors(const std::string& language) {
  // by dimension: SOT, TRANSCRIBE, BEG, hello, world, timestamp, EOT, language
  std::vector<int> next = {2, 2, 3, 4, 5, 6, 6};
  // Without a language, SOT and TRANSCRIBE both lead to BEG. With one, SOT leads to 7 (the
  // language), 7 leads to 1 (TRANSCRIBE), and the rest runs as before. EOT leads to itself, so the
  // chain ends there.
  if (!language.empty()) {
    next[0] = 7;
    next.push_back(1);
  }
  return next;
}

WhisperFile whisper_hand_model(const std::string& language) {
  WhisperShape s;
  s.n_audio_ctx = 8;
  s.n_audio_state = s.n_text_state = 16;
  s.n_audio_head = s.n_text_head = 1;
  s.n_audio_layer = s.n_text_layer = 1;
  s.n_text_ctx = 16;
  s.n_mels = 8;
  WhisperFile f = header_only(s);
  f.tensors = whisper_tensor_list(s);
  for (auto& t : f.tensors) {
    // Zero weights make the attention layers add nothing, so neither the audio nor earlier tokens
    // sway the next token. Norm weights are set to 1 below, because 0 would wipe out what passes
    // through them.
    t.values.assign(count(t), 0.0f);
    if (ends_with(t.name, "ln.weight") || ends_with(t.name, "ln_post.weight"))
      std::fill(t.values.begin(), t.values.end(), 1.0f);
  }
  const int64_t d = s.n_text_state;
  const auto chain = whisper_hand_chain(language);
  const auto next = whisper_hand_successors(language);
  auto& emb = *find(f, "decoder.token_embedding.weight");
  // Row chain[k] gets one non-zero value, in dimension k. Rows are d wide, so SOT (k = 0) sits at
  // 50258 * 16 = 804128. Whisper uses this table for its output too, so a strong dimension k
  // favours token chain[k].
  for (size_t k = 0; k < chain.size(); ++k) emb.values[static_cast<size_t>(chain[k]) * d + k] = kEmbedScale;
  // mlp.0: hidden unit k reads dimension k; mlp.2: dimension next[k] reads hidden unit k
  auto& w0 = *find(f, "decoder.blocks.0.mlp.0.weight");  // ne (d, 4d): row j is hidden unit j
  auto& w2 = *find(f, "decoder.blocks.0.mlp.2.weight");  // ne (4d, d): row i is output dimension i
  // For BEG, k = 2 and next[k] = 3: the w0 index is 2 * 16 + 2 = 34 and the w2 index 3 * 64 + 2 =
  // 194, so dimension 2 feeds dimension 3, which stands for hello.
  for (size_t k = 0; k < next.size(); ++k) {
    w0.values[k * d + k] = kMlpIn;
    w2.values[static_cast<size_t>(next[k]) * 4 * d + k] = kMlpOut;
  }
  return f;
}

std::vector<uint8_t> whisper_file_bytes(const WhisperFile& f) {
  std::vector<uint8_t> out;
  put_i32(out, static_cast<int32_t>(f.magic));
  const auto& s = f.shape;
  for (int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                    s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels, s.ftype})
    put_i32(out, v);
  put_i32(out, f.filter_n_mel);
  put_i32(out, f.filter_n_fft);
  for (float v : f.filters) put_f32(out, v);
  // This counts the words listed, not the shape's n_vocab: whisper_test_vocab gives 75 words,
  // while the hand model's token ids go beyond 50000.
  put_i32(out, static_cast<int32_t>(f.vocab.size()));
  for (const auto& w : f.vocab) {
    put_i32(out, static_cast<int32_t>(w.size()));
    put_bytes(out, w.data(), w.size());
  }
  for (const auto& t : f.tensors) {
    put_i32(out, static_cast<int32_t>(t.ne.size()));
    put_i32(out, static_cast<int32_t>(t.name.size()));
    put_i32(out, static_cast<int32_t>(t.type));
    for (int64_t e : t.ne) put_i32(out, static_cast<int32_t>(e));
    put_bytes(out, t.name.data(), t.name.size());
    if (t.type == GGML_TYPE_F16) {
      for (float v : t.values) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        put_bytes(out, &h, sizeof h);
      }
    } else if (ggml_is_quantized(t.type) && !ggml_quantize_requires_imatrix(t.type) &&
               t.ne[0] % ggml_blck_size(t.type) == 0) {
      // A q8_0 tensor of {64, 256} has 256 rows of two 34-byte blocks, so it takes 256 * 68 =
      // 17408 bytes. The buffer must grow by that much first, as ggml_quantize_chunk writes
      // straight into it.
      const int64_t nrows = static_cast<int64_t>(t.values.size()) / t.ne[0];
      const size_t at = out.size();
      out.resize(at + ggml_row_size(t.type, t.ne[0]) * static_cast<size_t>(nrows));
      ggml_quantize_chunk(t.type, t.values.data(), out.data() + at, 0, nrows, t.ne[0], nullptr);
    } else {
      // f32, and the made-up type codes of refusal tests
      for (float v : t.values) put_f32(out, v);
    }
  }
  return out;
}

Result<void> write_whisper_file(const std::string& path, const WhisperFile& file) {
  const std::vector<uint8_t> bytes = whisper_file_bytes(file);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create '" + path + "'");
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) return fail("cannot write '" + path + "'");
  return {};
}

}  // namespace quorle::testing
