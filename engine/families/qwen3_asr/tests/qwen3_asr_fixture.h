#pragma once
// Small qwen3-asr models written for a test, and what the engine needs to open them.

#include "engine/core/tests/model_fixture.h"
#include "testing/qwen3_asr_model.h"

namespace qwen3_fixture {

using namespace model_fixture;

inline fs::path write_model(const std::string& name, const qt::GgufParams& params,
                            const std::vector<std::string>& drop = {}) {
  return write_layout("qwen3_asr", name, params, drop);
}

}  // namespace qwen3_fixture
