/*
 * Builds a voice-activity model with seeded random weights in memory, and writes such a model to
 * disk. Between the two steps a test can edit the fields, because write_whisper_vad_model puts
 * them out as they stand without checking them against each other. Numbers go out in the host's
 * byte order.
 */
#include "testing/whisper_vad_model.h"

#include <cstdio>
#include <memory>
#include <random>

namespace quorle::testing {

VadModelFile whisper_vad_model(uint64_t seed, float scale) {
  VadModelFile m;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  // Values come from one generator in the order of the add calls, so moving or inserting a call
  // changes the weights of the tensors after it for the same seed.
  auto add = [&](const std::string& name, ggml_type type, std::vector<int32_t> extents) {
    VadTensor t{"_model." + name, type, std::move(extents), {}};
    size_t n = 1;
    for (int32_t e : t.extents) n *= static_cast<size_t>(e);
    t.values.resize(n);
    for (float& v : t.values) v = dist(rng);
    m.tensors.push_back(std::move(t));
  };
  const int32_t hd = m.lstm_hidden;
  add("stft.forward_basis_buffer", GGML_TYPE_F16, {256, 1, 258});
  for (int i = 0; i < 4; ++i) {
    const auto& l = m.layers[static_cast<size_t>(i)];
    // A layer holds input channels, output channels and kernel size: {129, 128, 3} gives a weight
    // of extents {3, 129, 128} and a bias of 128.
    add("encoder." + std::to_string(i) + ".reparam_conv.weight", GGML_TYPE_F16, {l[2], l[0], l[1]});
    add("encoder." + std::to_string(i) + ".reparam_conv.bias", GGML_TYPE_F32, {l[1]});
  }
  // The factor 4 packs the LSTM's four gates into one matrix: 128 hidden units give 512 rows of
  // 128.
  add("decoder.rnn.weight_ih", GGML_TYPE_F32, {hd, 4 * hd});
  add("decoder.rnn.bias_ih", GGML_TYPE_F32, {4 * hd});
  add("decoder.rnn.weight_hh", GGML_TYPE_F32, {hd, 4 * hd});
  add("decoder.rnn.bias_hh", GGML_TYPE_F32, {4 * hd});
  add("decoder.decoder.2.weight", GGML_TYPE_F16, {m.final_conv_in, 1});
  add("decoder.decoder.2.bias", GGML_TYPE_F32, {1});
  return m;
}

Result<void> write_whisper_vad_model(const std::string& path, const VadModelFile& m) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return fail("cannot create " + path);
  auto put = [&](const void* p, size_t n) { std::fwrite(p, 1, n, f.get()); };
  auto i32 = [&](int32_t v) { put(&v, 4); };
  put(&m.magic, 4);
  i32(static_cast<int32_t>(m.type_name.size()));
  put(m.type_name.data(), m.type_name.size());
  for (int32_t v : m.version) i32(v);
  i32(m.n_window);
  i32(m.context_samples);
  i32(static_cast<int32_t>(m.layers.size()));
  for (const auto& l : m.layers) {
    for (int32_t v : l) i32(v);
  }
  i32(m.lstm_input);
  i32(m.lstm_hidden);
  i32(m.final_conv_in);
  i32(m.final_conv_out);
  for (const VadTensor& t : m.tensors) {
    // An override changes only the count written. The extents below still go out in full, so a
    // test can make a file whose count disagrees with its data.
    i32(t.n_dims_override >= 0 ? t.n_dims_override : static_cast<int32_t>(t.extents.size()));
    i32(static_cast<int32_t>(t.name.size()));
    i32(static_cast<int32_t>(t.type));
    for (int32_t e : t.extents) i32(e);
    put(t.name.data(), t.name.size());
    if (t.type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> half(t.values.size());
      for (size_t i = 0; i < half.size(); ++i) half[i] = ggml_fp32_to_fp16(t.values[i]);
      put(half.data(), half.size() * sizeof(ggml_fp16_t));
    } else {
      put(t.values.data(), t.values.size() * sizeof(float));
    }
  }
  if (std::fflush(f.get()) != 0) return fail("cannot write " + path);
  return {};
}

}  // namespace quorle::testing
