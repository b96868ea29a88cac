#include "alignment/wav2vec2_logits.h"

#include <cmath>

namespace quorle::alignment {

void normalise_peak(std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples)
    if (!std::isnan(s) && std::fabs(s) > peak) peak = std::fabs(s);
  if (peak <= 1.0f) return;
  for (float& s : samples) s /= peak;
}

std::vector<std::string> display_dirs(const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) out.push_back(d.string());
  return out;
}

std::string model_not_found(const std::vector<std::filesystem::path>& dirs) {
  std::string out = "对齐模型未找到，请先在 quorle 软件中下载模型。已检查目录：";
  const auto shown = display_dirs(dirs);
  for (std::size_t i = 0; i < shown.size(); ++i) out += (i ? ", " : "") + shown[i];
  return out;
}

}  // namespace quorle::alignment
