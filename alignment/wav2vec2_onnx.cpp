// wav2vec2 scores through ONNX Runtime. The provider asked for is DirectML; where it
// cannot be registered (always, on this platform) the session runs on the CPU.

#include <onnxruntime_c_api.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "alignment/ctc_model.h"
#include "alignment/wav2vec2_logits.h"
#include "models/folders.h"

namespace quorle::alignment {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIntraOpThreads = 4;
constexpr const char* kProviderLabel = "DirectML GPU";

// One ONNX run at a time, process-wide.
std::mutex& ctc_inference_lock() {
  static std::mutex m;
  return m;
}

const OrtApi* ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(24);
  return api;
}

// True when the call succeeded; a failure's status is released.
bool ok(OrtStatus* st) {
  if (!st) return true;
  ort()->ReleaseStatus(st);
  return false;
}

// The process's one environment, made on first use and kept.
OrtEnv* ort_env() {
  static OrtEnv* env = [] {
    OrtEnv* e = nullptr;
    return ort() && ok(ort()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorle", &e)) ? e : nullptr;
  }();
  return env;
}

struct ReleaseOrt {
  void operator()(OrtSessionOptions* p) const { ort()->ReleaseSessionOptions(p); }
  void operator()(OrtSession* p) const { ort()->ReleaseSession(p); }
  void operator()(OrtValue* p) const { ort()->ReleaseValue(p); }
  void operator()(OrtMemoryInfo* p) const { ort()->ReleaseMemoryInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { ort()->ReleaseTensorTypeAndShapeInfo(p); }
};
template <class T>
using OrtPtr = std::unique_ptr<T, ReleaseOrt>;

OrtPtr<OrtSession> create_wav2vec2_session(const fs::path& model) {
  std::fprintf(stderr, "[CTC] 使用 %s 进行推理，线程数 %d\n", kProviderLabel, kIntraOpThreads);
  const OrtApi* api = ort();
  OrtEnv* env = ort_env();
  if (!env) return nullptr;
  OrtSessionOptions* raw = nullptr;
  if (!ok(api->CreateSessionOptions(&raw))) return nullptr;
  OrtPtr<OrtSessionOptions> options(raw);
  if (!ok(api->SetSessionGraphOptimizationLevel(raw, ORT_ENABLE_LAYOUT))) return nullptr;
  if (!ok(api->SetIntraOpNumThreads(raw, kIntraOpThreads))) return nullptr;
  // Refused where DirectML does not exist; the CPU provider then takes everything.
  const char* keys[] = {"performance_preference", "device_filter"};
  const char* values[] = {"default", "gpu"};
  ok(api->SessionOptionsAppendExecutionProvider(raw, "DML", keys, values, 2));
  OrtSession* session = nullptr;
  if (!ok(api->CreateSession(env, model.c_str(), raw, &session))) return nullptr;
  return OrtPtr<OrtSession>(session);
}

// The samples as the [1, n] "input_values" tensor; the tensor views `samples`.
OrtPtr<OrtValue> make_input_tensor(std::vector<float>& samples) {
  const OrtApi* api = ort();
  OrtMemoryInfo* mem = nullptr;
  if (!ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem))) return nullptr;
  OrtPtr<OrtMemoryInfo> mem_owner(mem);
  const int64_t shape[2] = {1, static_cast<int64_t>(samples.size())};
  OrtValue* value = nullptr;
  if (!ok(api->CreateTensorWithDataAsOrtValue(mem, samples.data(), samples.size() * sizeof(float), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value)))
    return nullptr;
  return OrtPtr<OrtValue>(value);
}

std::optional<Wav2Vec2Logits> read_logits_tensor(const std::vector<std::string>& names,
                                                 const std::vector<OrtPtr<OrtValue>>& outputs) {
  const OrtApi* api = ort();
  const OrtValue* out = nullptr;
  for (const char* wanted : {"logits", "last_hidden_state", "output_0"}) {
    for (std::size_t i = 0; i < names.size() && !out; ++i)
      if (names[i] == wanted) out = outputs[i].get();
    if (out) break;
  }
  if (!out) return std::nullopt;
  int is_tensor = 0;
  if (!ok(api->IsTensor(out, &is_tensor)) || !is_tensor) return std::nullopt;
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (!ok(api->GetTensorTypeAndShape(out, &raw))) return std::nullopt;
  OrtPtr<OrtTensorTypeAndShapeInfo> info(raw);
  ONNXTensorElementDataType type{};
  std::size_t rank = 0, count = 0;
  if (!ok(api->GetTensorElementType(raw, &type)) || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
  if (!ok(api->GetDimensionsCount(raw, &rank)) || rank < 2) return std::nullopt;
  std::vector<int64_t> dims(rank);
  if (!ok(api->GetDimensions(raw, dims.data(), rank)) || !ok(api->GetTensorShapeElementCount(raw, &count)))
    return std::nullopt;
  if (dims[1] < 0 || (rank >= 3 && dims[2] < 0)) return std::nullopt;
  const auto frames = static_cast<std::size_t>(dims[1]);
  const std::size_t width = rank >= 3 ? static_cast<std::size_t>(dims[2]) : 1;
  void* raw_data = nullptr;
  if (count > 0 && !ok(api->GetTensorMutableData(const_cast<OrtValue*>(out), &raw_data))) return std::nullopt;
  const auto* data = static_cast<const float*>(raw_data);

  Wav2Vec2Logits r;
  for (std::size_t t = 0; t < frames; ++t) {
    if (width > 0 && count / width < t + 1) return std::nullopt;
    r.logits.emplace_back(data + t * width, data + t * width + width);
    r.frame_times.push_back(static_cast<double>(t) / 50.0);
  }
  r.duration = r.frame_times.empty() ? 0.0 : r.frame_times.back();
  return r;
}

std::vector<std::string> output_names(OrtSession* session) {
  const OrtApi* api = ort();
  OrtAllocator* alloc = nullptr;
  std::size_t n = 0;
  if (!ok(api->GetAllocatorWithDefaultOptions(&alloc)) || !ok(api->SessionGetOutputCount(session, &n))) return {};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    if (!ok(api->SessionGetOutputName(session, i, alloc, &name))) return {};
    names.emplace_back(name);
    ok(api->AllocatorFree(alloc, name));
  }
  return names;
}

double speed(double audio_s, double elapsed_s) { return elapsed_s > 0 ? audio_s / elapsed_s : 0.0; }

// Session, input, run and output, all under the lock and all released before it.
std::optional<Wav2Vec2Logits> run_model(const fs::path& model, std::vector<float>& samples, double audio_s) {
  std::lock_guard lock(ctc_inference_lock());
  if (!ort()) return std::nullopt;
  auto session = create_wav2vec2_session(model);
  if (!session) return std::nullopt;
  auto input = make_input_tensor(samples);
  if (!input) return std::nullopt;
  const auto names = output_names(session.get());
  if (names.empty()) return std::nullopt;
  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  std::vector<OrtValue*> raw(names.size(), nullptr);
  const char* input_name = "input_values";
  const OrtValue* inputs[] = {input.get()};
  const auto run_start = Clock::now();
  const bool ran = ok(ort()->Run(session.get(), nullptr, &input_name, inputs, 1, name_ptrs.data(), names.size(),
                                 raw.data()));
  std::vector<OrtPtr<OrtValue>> outputs;
  for (OrtValue* v : raw) outputs.emplace_back(v);
  if (!ran) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(Clock::now() - run_start).count();
  fmt::print(stderr, "[CTC] {} session.run elapsed: {:.3f}s, audio: {:.2f}s, speed: {:.2f}x\n", kProviderLabel,
             elapsed, audio_s, speed(audio_s, elapsed));
  return read_logits_tensor(names, outputs);
}

}  // namespace

Result<Wav2Vec2Logits> wav2vec2_onnx_logits(std::vector<float> samples, std::uint32_t sample_rate) {
  const auto start = Clock::now();
  const double audio_s = sample_rate ? static_cast<double>(samples.size()) / sample_rate : 0.0;
  const auto dirs = models::get_model_dir_env_first();
  const auto model = find_model_file(dirs, kOnnxAlignModel);
  if (!model) return fail(model_not_found(dirs));
  if (samples.empty()) return fail(kNoSamples);
  normalise_peak(samples);
  auto logits = run_model(*model, samples, audio_s);
  if (!logits) return fail(kOnnxAlignFailed);
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(stderr, "[CTC] 总耗时：{:.3f}s, 推理速度：{:.2f}x\n", total, speed(audio_s, total));
  return std::move(*logits);
}

}  // namespace quorle::alignment
