#include "engine/families/firered_vad/firered_vad.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/fft.h"
#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_guard.h"
#include "engine/core/sonus_log.h"

namespace firered_vad {

namespace {

constexpr int kWindow = 400;
constexpr int kShift = 160;
constexpr int kFft = 512;
constexpr int kBins = kFft / 2 + 1;
constexpr float kFrameSeconds = 0.01f;

#define FV_LOG(...) sonus_log_from(GGML_LOG_LEVEL_ERROR, "firered_vad", __VA_ARGS__)

// Povey window and the mel triangles over the 257 bins, linear in Hz between mel-spaced edges.
struct FbankTables {
  float window[kWindow];
  std::vector<float> filters;  // kBands x kBins
};

FbankTables make_tables() {
  FbankTables t;
  for (int k = 0; k < kWindow; ++k) {
    t.window[k] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * M_PI * k / (kWindow - 1)), 0.85));
  }
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double lo = mel(20.0), hi = mel(8000.0);
  double edges[kBands + 2];
  for (int j = 0; j < kBands + 2; ++j) {
    const double m = lo + j * (hi - lo) / (kBands + 1);
    edges[j] = 700.0 * (std::exp(m / 1127.0) - 1.0);
  }
  t.filters.assign(static_cast<size_t>(kBands) * kBins, 0.0f);
  for (int m = 0; m < kBands; ++m) {
    const float el = static_cast<float>(edges[m]), ec = static_cast<float>(edges[m + 1]),
                er = static_cast<float>(edges[m + 2]);
    for (int k = 0; k < kBins; ++k) {
      const float fk = static_cast<float>(k) * 16000.0f / kFft;
      float w = 0.0f;
      if (el < fk && fk <= ec && el < ec) {
        w = (fk - el) / (ec - el);
      } else if (ec < fk && fk < er && ec < er) {
        w = (er - fk) / (er - ec);
      }
      t.filters[static_cast<size_t>(m) * kBins + k] = w;
    }
  }
  return t;
}

float dot(const float* x, const float* w, int n) {
  // Products in single precision, summed in double; four running sums keep the loop fast
  // and differ from one sum only far below single precision.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(x[i] * w[i]);
    s1 += static_cast<double>(x[i + 1] * w[i + 1]);
    s2 += static_cast<double>(x[i + 2] * w[i + 2]);
    s3 += static_cast<double>(x[i + 3] * w[i + 3]);
  }
  for (; i < n; ++i) s0 += static_cast<double>(x[i] * w[i]);
  return static_cast<float>((s0 + s1) + (s2 + s3));
}

void relu(std::vector<float>& v) {
  for (float& x : v) x = x > 0.0f ? x : 0.0f;
}

bool debug_enabled() {
  const char* v = std::getenv("SONUS_FIRERED_VAD_DEBUG");
  return v && v[0] != '\0' && v[0] != '0';
}

}  // namespace

int frame_count(int n_samples) {
  const int t = (n_samples - kWindow) / kShift + 1;
  return t > 0 ? t : 0;
}

std::vector<float> fbank(const float* samples, int n_samples) {
  const int frames = frame_count(n_samples);
  std::vector<float> out(static_cast<size_t>(frames) * kBands);
  if (frames == 0) return out;
  const FbankTables tables = make_tables();
  std::vector<float> re(kFft, 0.0f), spectrum(2 * kFft);
  float power[kBins];
  for (int f = 0; f < frames; ++f) {
    const int start = f * kShift;
    float x[kWindow];
    float sum = 0.0f;
    for (int k = 0; k < kWindow; ++k) {
      const int i = start + k;
      x[k] = i < n_samples ? samples[i] * 32768.0f : 0.0f;
      sum += x[k];
    }
    const float mean = sum / kWindow;
    for (float& v : x) v -= mean;
    for (int k = kWindow - 1; k > 0; --k) x[k] -= 0.97f * x[k - 1];
    x[0] -= 0.97f * x[0];
    for (int k = 0; k < kWindow; ++k) re[k] = x[k] * tables.window[k];  // the rest stays zero
    core_fft_real(re.data(), kFft, spectrum.data());
    for (int k = 0; k < kBins; ++k)
      power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    float* row = &out[static_cast<size_t>(f) * kBands];
    for (int m = 0; m < kBands; ++m) {
      const float* w = &tables.filters[static_cast<size_t>(m) * kBins];
      float e = 0.0f;
      for (int k = 0; k < kBins; ++k) e += power[k] * w[k];
      row[m] = std::log(std::max(e, 1.1920929e-7f));
    }
  }
  return out;
}

void linear(const float* x, int rows, int in, const std::vector<float>& weight, const std::vector<float>& bias, int out,
            float* y) {
  for (int t = 0; t < rows; ++t) {
    const float* xr = x + static_cast<size_t>(t) * in;
    float* yr = y + static_cast<size_t>(t) * out;
    for (int j = 0; j < out; ++j) {
      yr[j] = dot(xr, &weight[static_cast<size_t>(j) * in], in) + (bias.empty() ? 0.0f : bias[j]);
    }
  }
}

void fsmn_memory(const float* x, int frames, int width, const std::vector<float>& lookback, int n1, int s1,
                 const std::vector<float>& lookahead, int n2, int s2, float* out) {
  for (int t = 0; t < frames; ++t) {
    for (int d = 0; d < width; ++d) {
      float back = 0.0f;
      for (int k = 0; k < n1; ++k) {
        const long src = t - static_cast<long>(s1) * (n1 - 1 - k);
        if (src >= 0 && src < frames) back += lookback[static_cast<size_t>(d) * n1 + k] * x[src * width + d];
      }
      float value = x[static_cast<size_t>(t) * width + d] + back;
      if (n2 >= 1) {
        float ahead = 0.0f;
        for (int k = 0; k < n2; ++k) {
          const long src = t + static_cast<long>(s2) * (k + 1);
          if (src >= 0 && src < frames) ahead += lookahead[static_cast<size_t>(d) * n2 + k] * x[src * width + d];
        }
        value += ahead;
      }
      out[static_cast<size_t>(t) * width + d] = value;
    }
  }
}

std::vector<float> probabilities(const sonus_firered_vad& m, std::vector<float>& feats, int frames) {
  const size_t T = static_cast<size_t>(frames);
  if (!m.cmvn_mean.empty()) {
    for (size_t t = 0; t < T; ++t) {
      for (int j = 0; j < m.idim; ++j) {
        float& v = feats[t * m.idim + j];
        v = (v - m.cmvn_mean[j]) / m.cmvn_std[j];
      }
    }
  }
  std::vector<float> h(T * m.H), p(T * m.P), o(T * m.P), mem(T * m.P);
  linear(feats.data(), frames, m.idim, m.fc1_weight, m.fc1_bias, m.H, h.data());
  relu(h);
  linear(h.data(), frames, m.H, m.fc2_weight, m.fc2_bias, m.P, o.data());
  relu(o);
  fsmn_memory(o.data(), frames, m.P, m.lookback, m.N1, m.S1, m.lookahead, m.N2, m.S2, p.data());
  static const std::vector<float> no_bias;
  for (const firered_vad_block& b : m.blocks) {
    linear(p.data(), frames, m.P, b.fc1_weight, b.fc1_bias, m.H, h.data());
    relu(h);
    linear(h.data(), frames, m.H, b.fc2_weight, no_bias, m.P, o.data());
    fsmn_memory(o.data(), frames, m.P, b.lookback, m.N1, m.S1, b.lookahead, m.N2, m.S2, mem.data());
    for (size_t i = 0; i < mem.size(); ++i) p[i] = mem[i] + p[i];
  }
  linear(p.data(), frames, m.P, m.dnn_weight, m.dnn_bias, m.H, h.data());
  relu(h);
  std::vector<float> probs(T);
  const float out_bias = m.out_bias.empty() ? 0.0f : m.out_bias[0];
  for (size_t t = 0; t < T; ++t) {
    const float logit = dot(&h[t * m.H], m.out_weight.data(), m.H) + out_bias;
    probs[t] = 1.0f / (std::exp(-logit) + 1.0f);
  }
  return probs;
}

std::vector<std::pair<float, float>> spans(const float* probs, int frames, float threshold, float min_speech_s,
                                           float min_silence_s) {
  const int min_speech_frames = static_cast<int>(min_speech_s / kFrameSeconds);
  const int min_silence_frames = static_cast<int>(min_silence_s / kFrameSeconds);
  std::vector<std::pair<float, float>> out;
  bool in_speech = false;
  int speech_run = 0, silence_run = 0;
  float start = 0.0f;
  for (int t = 0; t < frames; ++t) {
    if (probs[t] >= threshold) {  // false for NaN: counts as silence
      ++speech_run;
      silence_run = 0;
      if (!in_speech && speech_run >= min_speech_frames) {
        in_speech = true;
        start = static_cast<float>(t - speech_run + 1) * kFrameSeconds;
      }
    } else {
      ++silence_run;
      speech_run = 0;
      if (in_speech && silence_run >= min_silence_frames) {
        in_speech = false;
        const float end = static_cast<float>(t - silence_run + 1) * kFrameSeconds;
        if (end - start >= min_speech_s) out.emplace_back(start, end);
      }
    }
  }
  if (in_speech) out.emplace_back(start, static_cast<float>(frames) * kFrameSeconds);
  return out;
}

namespace {

// Copies one tensor out when the file has it. False for a tensor that is not float32.
bool take(const sonus_tensor_map& map, const std::string& name, std::vector<float>& into) {
  auto it = map.tensors.find(name);
  if (it == map.tensors.end()) return true;
  const ggml_tensor* t = it->second;
  if (t->type != GGML_TYPE_F32) {
    FV_LOG("tensor '%s' is %s, expected f32", name.c_str(), ggml_type_name(t->type));
    return false;
  }
  into.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, into.data(), 0, into.size() * sizeof(float));
  return true;
}

// The detector reads every array by the model's dimensions, so a file whose arrays do not
// have those sizes is refused here rather than read out of bounds later.
bool check(const sonus_firered_vad& m) {
  struct Need {
    const char* what;
    const std::vector<float>* v;
    long long size;
    bool optional;
  };
  const long long H = m.H, P = m.P, idim = m.idim;
  if (m.R < 1 || m.H < 1 || m.P < 1 || m.N1 < 0 || m.N2 < 0 || m.S1 < 0 || m.S2 < 0 || m.idim != kBands) {
    FV_LOG("unsupported dimensions R=%d H=%d P=%d N1=%d N2=%d S1=%d S2=%d idim=%d", m.R, m.H, m.P, m.N1, m.N2, m.S1,
           m.S2, m.idim);
    return false;
  }
  std::vector<Need> needs = {
      {"dfsmn.fc1.0.weight", &m.fc1_weight, H * idim, false},
      {"dfsmn.fc1.0.bias", &m.fc1_bias, H, true},
      {"dfsmn.fc2.0.weight", &m.fc2_weight, P * H, false},
      {"dfsmn.fc2.0.bias", &m.fc2_bias, P, true},
      {"dfsmn.fsmn1.lookback_filter.weight", &m.lookback, P * m.N1, m.N1 == 0},
      {"dfsmn.fsmn1.lookahead_filter.weight", &m.lookahead, P * m.N2, m.N2 == 0},
      {"dfsmn.dnns.0.weight", &m.dnn_weight, H * P, false},
      {"dfsmn.dnns.0.bias", &m.dnn_bias, H, true},
      {"out.weight", &m.out_weight, H, false},
      {"out.bias", &m.out_bias, 1, true},
      {"cmvn.mean", &m.cmvn_mean, idim, true},
      {"cmvn.std", &m.cmvn_std, idim, m.cmvn_mean.empty()},
  };
  for (const firered_vad_block& b : m.blocks) {
    needs.push_back({"block widening weight", &b.fc1_weight, H * P, false});
    needs.push_back({"block widening bias", &b.fc1_bias, H, true});
    needs.push_back({"block projection weight", &b.fc2_weight, P * H, false});
    needs.push_back({"block look-back filter", &b.lookback, P * m.N1, m.N1 == 0});
    needs.push_back({"block look-ahead filter", &b.lookahead, P * m.N2, m.N2 == 0});
  }
  for (const Need& n : needs) {
    if (n.v->empty() && n.optional) continue;
    if (static_cast<long long>(n.v->size()) != n.size) {
      FV_LOG("%s has %zu values, expected %lld", n.what, n.v->size(), n.size);
      return false;
    }
  }
  return true;
}

sonus_firered_vad* load(const char* path) {
  if (!path) {
    FV_LOG("no model path");
    return nullptr;
  }
  auto model = std::make_unique<sonus_firered_vad>();
  gguf_context* meta = core_gguf_open_metadata(path);
  if (!meta) return nullptr;
  const std::pair<const char*, int32_t*> keys[] = {
      {"firered_vad.R", &model->R},   {"firered_vad.H", &model->H},       {"firered_vad.P", &model->P},
      {"firered_vad.N1", &model->N1}, {"firered_vad.N2", &model->N2},     {"firered_vad.S1", &model->S1},
      {"firered_vad.S2", &model->S2}, {"firered_vad.idim", &model->idim}, {"firered_vad.odim", &model->odim},
  };
  for (const auto& [key, field] : keys) {
    *field = static_cast<int32_t>(core_gguf_get_u32(meta, key, static_cast<uint32_t>(*field)));
  }
  gguf_free(meta);
  if (model->R < 1 || model->R > 4096) {
    FV_LOG("unsupported layer count R=%d", model->R);
    return nullptr;
  }

  ggml_backend_t backend = ggml_backend_init_best();
  if (!backend) {
    FV_LOG("no compute backend");
    return nullptr;
  }
  sonus_tensor_map map;
  if (!core_gguf_load_weights(path, backend, "firered_vad", map)) {
    ggml_backend_free(backend);
    return nullptr;
  }
  sonus_firered_vad& m = *model;
  m.blocks.resize(static_cast<size_t>(m.R - 1));
  bool ok = take(map, "dfsmn.fc1.0.weight", m.fc1_weight) && take(map, "dfsmn.fc1.0.bias", m.fc1_bias) &&
            take(map, "dfsmn.fc2.0.weight", m.fc2_weight) && take(map, "dfsmn.fc2.0.bias", m.fc2_bias) &&
            take(map, "dfsmn.fsmn1.lookback_filter.weight", m.lookback) &&
            take(map, "dfsmn.fsmn1.lookahead_filter.weight", m.lookahead);
  for (size_t d = 0; ok && d < m.blocks.size(); ++d) {
    firered_vad_block& b = m.blocks[d];
    char name[128];
    auto block = [&](const char* suffix, std::vector<float>& into) {
      std::snprintf(name, sizeof name, "dfsmn.fsmns.%zu.%s", d, suffix);
      return take(map, name, into);
    };
    ok = block("fc1.0.weight", b.fc1_weight) && block("fc1.0.bias", b.fc1_bias) && block("fc2.weight", b.fc2_weight) &&
         block("fsmn.lookback_filter.weight", b.lookback) && block("fsmn.lookahead_filter.weight", b.lookahead);
  }
  ok = ok && take(map, "dfsmn.dnns.0.weight", m.dnn_weight) && take(map, "dfsmn.dnns.0.bias", m.dnn_bias) &&
       take(map, "out.weight", m.out_weight) && take(map, "out.bias", m.out_bias) &&
       take(map, "cmvn.mean", m.cmvn_mean) && take(map, "cmvn.std", m.cmvn_std);
  core_gguf_release_buffers(map);
  ggml_backend_free(backend);
  if (!ok || !check(m)) return nullptr;
  return model.release();
}

int detect(const sonus_firered_vad* model, const float* samples, int32_t n_samples, float** out_spans,
           int32_t* out_count, float threshold, float min_speech_s, float min_silence_s) {
  if (!model || !samples || n_samples < 1 || !out_spans || !out_count) return -1;
  const int frames = frame_count(n_samples);
  if (frames == 0) return -1;
  std::vector<float> feats = fbank(samples, n_samples);
  const std::vector<float> probs = probabilities(*model, feats, frames);

  if (debug_enabled()) {
    float max_p = 0.0f, sum = 0.0f;
    int speech = 0;
    for (float p : probs) {
      max_p = std::max(max_p, p);
      sum += p;
      speech += p > 0.3f;
    }
    std::fprintf(stderr, "firered_vad: %d frames, max_prob=%.4f, mean_prob=%.4f, speech(>0.3)=%d\n", frames, max_p,
                 sum / static_cast<float>(frames), speech);
    auto pr = [&](int i) { return i < frames ? probs[i] : 0.0f; };  // absent frames print as 0
    std::fprintf(stderr, "  fbank[0,:3]=[%.2f,%.2f,%.2f] prob[0:5]=[%.4f,%.4f,%.4f,%.4f,%.4f]\n", feats[0], feats[1],
                 feats[2], pr(0), pr(1), pr(2), pr(3), pr(4));
  }

  const auto found = spans(probs.data(), frames, threshold, min_speech_s, min_silence_s);
  float* block = nullptr;
  if (!found.empty()) {
    block = static_cast<float*>(std::malloc(found.size() * 2 * sizeof(float)));
    if (!block) return -1;
    for (size_t i = 0; i < found.size(); ++i) {
      block[2 * i] = found[i].first;
      block[2 * i + 1] = found[i].second;
    }
  }
  *out_spans = block;
  *out_count = static_cast<int32_t>(found.size());
  return 0;
}

}  // namespace

}  // namespace firered_vad

extern "C" {

sonus_firered_vad* sonus_firered_vad_load(const char* path) {
  sonus_log_clear_error();
  return sonus::guard<sonus_firered_vad*>("firered_vad", nullptr, [&] { return firered_vad::load(path); });
}

int sonus_firered_vad_detect(const sonus_firered_vad* model, const float* samples, int32_t n_samples, float** out_spans,
                             int32_t* out_count, float threshold, float min_speech_s, float min_silence_s) {
  sonus_log_clear_error();
  if (samples && !sonus::samples_finite("firered_vad", samples, n_samples)) return -1;
  return sonus::guard("firered_vad", -1, [&] {
    return firered_vad::detect(model, samples, n_samples, out_spans, out_count, threshold, min_speech_s,
                               min_silence_s);
  });
}

}  // extern "C"
