/*
 * Loads a model into an ONNX Runtime session once, then turns a buffer of samples into a list of
 * floats with one model run per window. The constructor builds its handles in order and stops at
 * the first failure, leaving the message in error_, which probs() checks before it uses a handle.
 * Each call to probs() starts from a zero state, so nothing carries over between buffers. A failed
 * run also sets error_, and nothing clears it, so later calls return an empty list.
 */
#pragma once
// Silero-form voice activity run by ONNX Runtime, window by window as the engine runs it:
// each 512-sample window with the 64 samples before it (zeros for the first), the last one
// padded with zeros, the LSTM state carried from window to window. For tests and benches
// that link ONNX Runtime.

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorle::testing {

class SileroOrt {
 public:
  // `threads`: ONNX Runtime's intra-op threads.
  SileroOrt(const std::string& onnx, int threads) {
    api_ = OrtGetApiBase()->GetApi(24);
    // ok() and the destructor both work through api_, so nothing else can be tried without it.
    if (!api_) {
      error_ = "ONNX Runtime does not serve API version 24";
      return;
    }
    // The chain stops at the first failure, so each call can rely on the handles made before it;
    // those not reached stay null and the destructor skips them.
    if (!ok(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorle-silero", &env_)) ||
        !ok(api_->CreateSessionOptions(&options_)) || !ok(api_->SetIntraOpNumThreads(options_, threads)) ||
        !ok(api_->CreateSession(env_, onnx.c_str(), options_, &session_)) ||
        !ok(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_)))
      return;
    OrtAllocator* alloc = nullptr;
    size_t n_inputs = 0;
    if (!ok(api_->GetAllocatorWithDefaultOptions(&alloc)) || !ok(api_->SessionGetInputCount(session_, &n_inputs))) return;
    for (size_t i = 0; i < n_inputs; ++i) {
      char* name = nullptr;
      if (!ok(api_->SessionGetInputName(session_, i, alloc, &name))) return;
      // Run fails on an input name the model does not have, so "sr" is passed only when the model
      // lists it.
      has_sr_ = has_sr_ || std::string(name) == "sr";
      if (!ok(api_->AllocatorFree(alloc, name))) return;
    }
  }
  SileroOrt(const SileroOrt&) = delete;
  SileroOrt& operator=(const SileroOrt&) = delete;
  ~SileroOrt() {
    if (!api_) return;
    if (mem_) api_->ReleaseMemoryInfo(mem_);
    if (session_) api_->ReleaseSession(session_);
    if (options_) api_->ReleaseSessionOptions(options_);
    // The environment goes last because the session was created in it.
    if (env_) api_->ReleaseEnv(env_);
  }

  // Empty when the session could not be made; one probability per started window otherwise
  // (empty again, with error() set, when a run fails).
  const std::string& error() const { return error_; }

  std::vector<float> probs(const std::vector<float>& audio) {
    std::vector<float> out;
    if (!error_.empty()) return out;
    std::vector<float> frame(kContext + kWindow, 0.0f), state(2 * 128, 0.0f);
    int64_t sr = 16000;
    const int64_t frame_shape[2] = {1, kContext + kWindow}, state_shape[3] = {2, 1, 128};
    const size_t n = audio.size();
    // With 1200 samples the windows begin at 0, 512 and 1024; the last takes 176 samples and keeps
    // 336 zeros.
    for (size_t begin = 0; begin < n; begin += kWindow) {
      // Must come before the fill below, which wipes the samples being saved: elements 512 to 575
      // move to 0 to 63.
      if (begin > 0) std::copy(frame.end() - kContext, frame.end(), frame.begin());
      const size_t len = std::min<size_t>(kWindow, n - begin);
      std::fill(frame.begin() + kContext, frame.end(), 0.0f);
      std::copy(audio.begin() + static_cast<long>(begin), audio.begin() + static_cast<long>(begin + len),
                frame.begin() + kContext);
      OrtValue* in[3] = {};
      OrtValue* result[2] = {};
      const char* in_names[3] = {"input", "state", "sr"};
      const char* out_names[2] = {"output", "stateN"};
      float* p = nullptr;
      float* s = nullptr;
      // The input tensors wrap frame, state and sr without copying them, so all three must stay in
      // place until Run returns.
      const bool good =
          ok(api_->CreateTensorWithDataAsOrtValue(mem_, frame.data(), frame.size() * 4, frame_shape, 2,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[0])) &&
          ok(api_->CreateTensorWithDataAsOrtValue(mem_, state.data(), state.size() * 4, state_shape, 3,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[1])) &&
          ok(api_->CreateTensorWithDataAsOrtValue(mem_, &sr, sizeof sr, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                  &in[2])) &&
          ok(api_->Run(session_, nullptr, in_names, in, has_sr_ ? 3 : 2, out_names, 2, result)) &&
          ok(api_->GetTensorMutableData(result[0], reinterpret_cast<void**>(&p))) &&
          ok(api_->GetTensorMutableData(result[1], reinterpret_cast<void**>(&s)));
      if (good) {
        out.push_back(*p);
        // `s` points into result[1], so the state is copied out before the values are released.
        std::copy(s, s + state.size(), state.begin());
      }
      // Runs after a failure too; values that were never made are still null.
      for (OrtValue* v : in)
        if (v) api_->ReleaseValue(v);
      for (OrtValue* v : result)
        if (v) api_->ReleaseValue(v);
      if (!good) return {};
    }
    return out;
  }

 private:
  static constexpr int kWindow = 512, kContext = 64;
  bool ok(OrtStatus* st) {
    if (!st) return true;
    // The message belongs to the status, so it is copied before the release.
    error_ = api_->GetErrorMessage(st);
    api_->ReleaseStatus(st);
    return false;
  }
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* mem_ = nullptr;
  bool has_sr_ = false;
  std::string error_;
};

}  // namespace quorle::testing
