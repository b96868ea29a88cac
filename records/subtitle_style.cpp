#include "records/subtitle_style.h"

namespace quorle {

SubtitleStyle default_single_style() {
  return {"Arial", 24, "white", 2, "black", 2, "black", "bottom", 10, 10, std::nullopt, std::nullopt};
}

SubtitleStyle default_dual_main_style() {
  return {"Arial", 24, "white", 2, "black", 2, "black", "top", 10, 50, std::nullopt, std::nullopt};
}

SubtitleStyle default_dual_vice_style() {
  return {"Arial", 24, "#fde68a", 2, "black", 2, "black", "bottom", 50, 10, std::nullopt, std::nullopt};
}

}  // namespace quorle
