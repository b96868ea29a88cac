/*
 * Builds a voice detector's tensors, either random or set by hand so that the result follows from
 * the mean energy of a frame, and computes the same network's probabilities in a plain way for
 * comparison. In the hand-set form one value passes through unit 0 of the layers and the rest is
 * zero. The plain pass takes a loaded model and runs each layer over all the frames before the
 * next one.
 */
#include "testing/firered_vad_model.h"

#include <cmath>

#include "engine/families/firered_vad/firered_vad.h"

namespace quorle::testing {

Result<GgufModel> firered_vad_model(const GgufParams& p) {
  const std::string kind = param_str(p, "kind", "energy");
  if (kind != "energy" && kind != "random") return fail("kind: energy or random");
  const bool energy = kind == "energy";
  struct Int {
    const char* key;
    int64_t def;
    int64_t value = 0;
  };
  // The code below reads this table by position (seed is 5, level is 8), so a new entry goes at
  // the end.
  Int ints[] = {{"R", energy ? 2 : 8},
                {"H", energy ? 2 : 256},
                {"P", energy ? 2 : 128},
                {"N1", energy ? 2 : 20},
                {"N2", energy ? 2 : 20},
                {"seed", 1},
                {"biases", 1},
                {"cmvn", 1},
                {"level", 8},
                {"S1", 1},
                {"S2", 1}};
  for (Int& i : ints) {
    auto v = param_int(p, i.key, i.def);
    if (!v) return fail(v.error());
    i.value = *v;
  }
  const int64_t R = ints[0].value, H = ints[1].value, P = ints[2].value, N1 = ints[3].value, N2 = ints[4].value;
  const bool biases = ints[6].value != 0, cmvn = ints[7].value != 0;
  const float level = static_cast<float>(ints[8].value);
  const int64_t S1 = ints[9].value, S2 = ints[10].value;
  if (R < 1 || H < 1 || P < 1 || N1 < 1 || N2 < 1) return fail("R, H, P, N1 and N2 must be at least 1");
  constexpr int64_t idim = 80;

  GgufModel m;
  m.seed = static_cast<uint64_t>(ints[5].value);
  const std::pair<const char*, int64_t> keys[] = {
      {"firered_vad.R", R},   {"firered_vad.H", H},       {"firered_vad.P", P},
      {"firered_vad.N1", N1}, {"firered_vad.N2", N2},     {"firered_vad.S1", S1},
      {"firered_vad.S2", S2}, {"firered_vad.idim", idim}, {"firered_vad.odim", 1}};
  for (const auto& [k, v] : keys) m.keys.push_back({k, static_cast<uint32_t>(v)});

  // energy: only the first unit of each layer carries the signal, every other weight is 0
  auto tensor = [&](const std::string& name, std::vector<int64_t> shape, float first = 0.0f, int64_t first_n = 0) {
    GgufTensor t{name, GGML_TYPE_F32, shape, {}, 0.1f};
    if (energy) {
      int64_t n = 1;
      for (int64_t e : shape) n *= e;
      // The first first_n values lie in the first row, as the row length is the first dimension.
      // For the random kind the list stays empty.
      t.values.assign(static_cast<size_t>(n), 0.0f);
      for (int64_t i = 0; i < first_n; ++i) t.values[static_cast<size_t>(i)] = first;
    }
    m.tensors.push_back(std::move(t));
  };
  auto bias = [&](const std::string& name, int64_t n) {
    if (biases) tensor(name, {n});
  };
  // 80 weights of 1/80 add up to the mean of the 80 bands.
  tensor("dfsmn.fc1.0.weight", {idim, H}, 1.0f / idim, idim);  // unit 0: mean log energy
  // After the relu, unit 0 holds how far the mean lies above the level: a mean of 10 gives 2 and a
  // mean of 7 gives 0.
  if (biases) tensor("dfsmn.fc1.0.bias", {H}, -level, 1);      // speech above this mean log energy
  tensor("dfsmn.fc2.0.weight", {H, P}, 1.0f, 1);
  bias("dfsmn.fc2.0.bias", P);
  // Zero filters bring in nothing from other frames, so each frame is judged alone.
  tensor("dfsmn.fsmn1.lookback_filter.weight", {N1, P});
  tensor("dfsmn.fsmn1.lookahead_filter.weight", {N2, P});
  // The first memory layer is outside the loop, so R = 2 makes one block here. In the energy kind
  // its weights are zero and it adds nothing to the signal.
  for (int64_t d = 0; d + 1 < R; ++d) {
    const std::string b = "dfsmn.fsmns." + std::to_string(d) + ".";
    tensor(b + "fc1.0.weight", {P, H});
    bias(b + "fc1.0.bias", H);
    tensor(b + "fc2.weight", {H, P});
    tensor(b + "fsmn.lookback_filter.weight", {N1, P});
    tensor(b + "fsmn.lookahead_filter.weight", {N2, P});
  }
  tensor("dfsmn.dnns.0.weight", {P, H}, 1.0f, 1);
  bias("dfsmn.dnns.0.bias", H);
  tensor("out.weight", {H}, 10.0f, 1);
  if (energy) {
    // Written even when biases=0, since without it silence would score 0 and get a probability of
    // 0.5. The score is 10 times the excess less 5: a mean at or below 8 gives -5, or about 0.007,
    // a mean of 9 gives 5, or about 0.993, and 8.5 is the turning point.
    m.tensors.push_back({"out.bias", GGML_TYPE_F32, {1}, {-5.0f}, 1.0f});
  } else {
    bias("out.bias", 1);
  }
  if (cmvn) {
    // A mean of 0 and a deviation of 1 change no value, so the level keeps its meaning with or
    // without these tensors.
    m.tensors.push_back({"cmvn.mean", GGML_TYPE_F32, {idim}, std::vector<float>(idim, 0.0f), 1.0f});
    m.tensors.push_back({"cmvn.std", GGML_TYPE_F32, {idim}, std::vector<float>(idim, 1.0f), 1.0f});
  }
  return m;
}

static GgufLayoutEntry firered_vad_entry(
    "firered_vad", "kind=energy|random R H P N1 N2 S1 S2 seed biases=1 cmvn=1 level=8: a FireRedVAD speech detector",
    firered_vad_model);

std::vector<float> firered_vad_plain_probabilities(const sonus_firered_vad& m, std::vector<float> feats, int frames) {
  using firered_vad::fsmn_memory;
  using firered_vad::linear;
  const size_t T = static_cast<size_t>(frames);
  // feats is the function's own copy, so the caller's features stay as they were. A model without
  // statistics skips the loop.
  for (size_t t = 0; t < T && !m.cmvn_mean.empty(); ++t)
    for (int j = 0; j < m.idim; ++j) feats[t * m.idim + j] = (feats[t * m.idim + j] - m.cmvn_mean[j]) / m.cmvn_std[j];
  auto relu = [](std::vector<float>& v) {
    for (float& x : v) x = x > 0.0f ? x : 0.0f;
  };
  std::vector<float> h(T * m.H), p(T * m.P), o(T * m.P), mem(T * m.P);
  linear(feats.data(), frames, m.idim, m.fc1_weight, m.fc1_bias, m.H, h.data());
  relu(h);
  linear(h.data(), frames, m.H, m.fc2_weight, m.fc2_bias, m.P, o.data());
  relu(o);
  // This result goes straight into p, while the blocks below add theirs to it.
  fsmn_memory(o.data(), frames, m.P, m.lookback, m.N1, m.S1, m.lookahead, m.N2, m.S2, p.data());
  for (const firered_vad_block& b : m.blocks) {
    linear(p.data(), frames, m.P, b.fc1_weight, b.fc1_bias, m.H, h.data());
    relu(h);
    // The second map of a block has no bias and no relu after it, unlike the first layers above,
    // so a block can also lower p.
    linear(h.data(), frames, m.H, b.fc2_weight, {}, m.P, o.data());
    fsmn_memory(o.data(), frames, m.P, b.lookback, m.N1, m.S1, b.lookahead, m.N2, m.S2, mem.data());
    for (size_t i = 0; i < mem.size(); ++i) p[i] += mem[i];
  }
  linear(p.data(), frames, m.P, m.dnn_weight, m.dnn_bias, m.H, h.data());
  relu(h);
  std::vector<float> probs(T);
  std::vector<float> logit(1);
  for (size_t t = 0; t < T; ++t) {
    linear(&h[t * m.H], 1, m.H, m.out_weight, m.out_bias, 1, logit.data());
    probs[t] = 1.0f / (std::exp(-logit[0]) + 1.0f);
  }
  return probs;
}

}  // namespace quorle::testing
