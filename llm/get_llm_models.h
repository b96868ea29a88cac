#pragma once
// The service's list of language and speech-recognition models with prices.

#include <chrono>
#include <string>

#include "records/result.h"
#include "records/service.h"

namespace quorle::llm {

struct ModelListOptions {
  std::chrono::milliseconds timeout{10'000};  // whole exchange
};

Result<SupportedModelsResponse> get_llm_models(const ModelListOptions& options = {});

// {"llm":[...],"asr":[...]}, each entry model_name, inputPrice, outputPrice,
// prices always as floating-point numbers.
std::string supported_models_response_to_json(const SupportedModelsResponse& models);

}  // namespace quorle::llm
