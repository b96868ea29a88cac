#pragma once
// Small models of a GGUF writer layout written for a test, and what the engine needs to
// open and run them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/gguf_writer.h"
#include "testing/process_temp_dir.h"

namespace model_fixture {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

inline fs::path temp_dir() { return qt::process_temp_dir("quorle-models"); }

// Writes `layout` with `params` (and without the tensors named in `drop`) as NAME.gguf;
// an empty path when the layout refuses the parameters.
inline fs::path write_layout(const std::string& layout, const std::string& name, const qt::GgufParams& params,
                             const std::vector<std::string>& drop = {}) {
  auto model = qt::gguf_layout(layout, params);
  if (!model) return {};
  for (const auto& d : drop) std::erase_if(model->tensors, [&](const qt::GgufTensor& t) { return t.name == d; });
  const fs::path path = temp_dir() / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

inline std::vector<float> tone(int n, float hz = 440.0f) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.5f * std::sin(2.0f * 3.14159265f * hz * i / 16000.0f);
  return pcm;
}

// A tone with some noise, so every band of a front end has energy.
inline std::vector<float> noisy_tone(int n) {
  std::vector<float> pcm = tone(n, 330.0f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  for (float& x : pcm) x += u(rng);
  return pcm;
}

// An environment variable set for one scope (null: unset).
inline std::unique_ptr<qt::ScopedEnv> scoped_env(const char* name, const char* value) {
  const std::string text = value ? value : "";
  return std::make_unique<qt::ScopedEnv>(name, value ? &text : nullptr);
}

// The ids a family's tokenizer gives for `text`, its malloc'd array freed.
template <class Ctx>
std::vector<int32_t> token_ids(int32_t* (*tokenize)(Ctx*, const char*, int*), Ctx* c, const char* text) {
  int n = 0;
  int32_t* p = tokenize(c, text, &n);
  std::vector<int32_t> out(p, p + (p ? n : 0));
  std::free(p);
  return out;
}

// A malloc'd logits row as a vector, the row freed.
inline std::vector<float> logits_of(float* p, int n) {
  std::vector<float> out(p, p + n);
  std::free(p);
  return out;
}

// The probability of each step of a hand-set chain model: one logit of s / sqrt(1/d + eps)
// (the RMS norm of a one-hot row) against vocab - 1 zeros.
inline double chain_p(double s, int d, int vocab, double eps) {
  const double logit = s / std::sqrt(1.0 / d + eps);
  return 1.0 / (1.0 + (vocab - 1) * std::exp(-logit));
}

// A change made to a layout's model before it is written.
using ModelEdit = std::function<void(qt::GgufModel&)>;

// Writes `layout` with `params`, changed by `edit`, as NAME.gguf (an empty path when the
// layout refuses the parameters).
inline fs::path write_edited(const std::string& layout, const std::string& name, const qt::GgufParams& params,
                             const ModelEdit& edit) {
  auto model = qt::gguf_layout(layout, params);
  if (!model) return {};
  if (edit) edit(*model);
  const fs::path path = temp_dir() / (name + ".gguf");
  return qt::write_gguf(path.string(), *model) ? path : fs::path();
}

// Edits: a tensor left out, a tensor of another shape (seeded values), a key set to a u32.
inline ModelEdit drop_tensor(const std::string& name) {
  return [=](qt::GgufModel& m) { std::erase_if(m.tensors, [&](const qt::GgufTensor& t) { return t.name == name; }); };
}
inline ModelEdit reshape_tensor(const std::string& name, std::vector<int64_t> shape) {
  return [=](qt::GgufModel& m) {
    for (auto& t : m.tensors)
      if (t.name == name) {
        t.shape = shape;
        t.values.clear();
      }
  };
}
inline ModelEdit set_key(const std::string& key, uint32_t value) {
  return [=](qt::GgufModel& m) {
    for (auto& k : m.keys)
      if (k.name == key) return void(k.value = value);
    m.keys.push_back({key, value});
  };
}

// A family context a test opened, with the lines its load wrote; freed with the test.
template <class Ctx>
struct LoadedContext {
  Ctx* c = nullptr;
  std::string err;
  void (*release)(Ctx*) = nullptr;
  LoadedContext() = default;
  LoadedContext(const LoadedContext&) = delete;
  LoadedContext& operator=(const LoadedContext&) = delete;
  ~LoadedContext() {
    if (c && release) release(c);
  }
};

// Opens `path` (none when empty) with a family's init, capturing standard error.
template <class Ctx, class P>
std::unique_ptr<LoadedContext<Ctx>> load_capturing(Ctx* (*init)(const char*, P), void (*release)(Ctx*),
                                                   const fs::path& path, P params) {
  auto out = std::make_unique<LoadedContext<Ctx>>();
  out->release = release;
  testing::internal::CaptureStderr();
  out->c = path.empty() ? nullptr : init(path.c_str(), params);
  out->err = testing::internal::GetCapturedStderr();
  return out;
}

// More edits: a tensor of another type (seeded values), a key of any value type (replaced
// or added), a key left out, and several edits in order.
inline ModelEdit retype_tensor(const std::string& name, ggml_type type) {
  return [=](qt::GgufModel& m) {
    for (auto& t : m.tensors)
      if (t.name == name) {
        t.type = type;
        t.values.clear();
      }
  };
}
inline ModelEdit put_key(const std::string& key, const qt::GgufValue& value) {
  return [=](qt::GgufModel& m) {
    for (auto& k : m.keys)
      if (k.name == key) return void(k.value = value);
    m.keys.push_back({key, value});
  };
}
inline ModelEdit drop_key(const std::string& key) {
  return [=](qt::GgufModel& m) { std::erase_if(m.keys, [&](const qt::GgufKey& k) { return k.name == key; }); };
}
inline ModelEdit edits(std::vector<ModelEdit> list) {
  return [=](qt::GgufModel& m) {
    for (const ModelEdit& e : list)
      if (e) e(m);
  };
}

}  // namespace model_fixture
