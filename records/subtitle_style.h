#pragma once
// Burn-in subtitle styles and the fixed styles used when none is given.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"

namespace quorle {

struct SubtitleStyle {
  std::string font;
  std::int32_t font_size = 0;
  std::string font_color;
  std::int32_t border_width = 0;
  std::string border_color;
  std::int32_t shadow_offset = 0;
  std::string shadow_color;
  std::string position;  // "top", "center", anything else: bottom
  std::int32_t margin_bottom = 0;
  std::int32_t margin_top = 0;
  std::optional<std::int32_t> play_res_x;  // none: 1920
  std::optional<std::int32_t> play_res_y;  // none: 1080

  bool operator==(const SubtitleStyle&) const = default;
};

// The same style inside a batch burn-in input; only its name in messages differs.
struct BatchSynthesisSubtitleStyle : SubtitleStyle {
  bool operator==(const BatchSynthesisSubtitleStyle&) const = default;
};

// The style of a single burn-in whose style is none.
SubtitleStyle default_single_style();
// The styles of a dual burn-in whose main or vice style is none.
SubtitleStyle default_dual_main_style();
SubtitleStyle default_dual_vice_style();

}  // namespace quorle

namespace quorle::records {

template <>
struct Record<SubtitleStyle> {
  static constexpr std::string_view name = "SubtitleStyle";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("font", &SubtitleStyle::font),
      field("font_size", &SubtitleStyle::font_size),
      field("font_color", &SubtitleStyle::font_color),
      field("border_width", &SubtitleStyle::border_width),
      field("border_color", &SubtitleStyle::border_color),
      field("shadow_offset", &SubtitleStyle::shadow_offset),
      field("shadow_color", &SubtitleStyle::shadow_color),
      field("position", &SubtitleStyle::position),
      field("margin_bottom", &SubtitleStyle::margin_bottom),
      field("margin_top", &SubtitleStyle::margin_top),
      field("play_res_x", &SubtitleStyle::play_res_x),
      field("play_res_y", &SubtitleStyle::play_res_y),
  };
};

template <>
struct Record<BatchSynthesisSubtitleStyle> {
  static constexpr std::string_view name = "BatchSynthesisSubtitleStyle";
  static constexpr bool array_form = true;
  static constexpr auto fields = Record<SubtitleStyle>::fields;
};

}  // namespace quorle::records
