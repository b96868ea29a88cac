/*
 * Checks that two subtitle style records follow the same rules and that the built-in default
 * styles hold their expected values. The reading table is written once, with a placeholder for the
 * record's name, and is run for both types through a parsed value, so its errors carry no
 * position.
 */
#include "records/subtitle_style.h"

#include <gtest/gtest.h>

#include <string>

#include "records/tests/read_back.h"

namespace {

using namespace quorle;
using quorle::testing::via_value;

// Nine of the twelve fields, in written order, so the same text serves as input and as expected
// output. It leaves out margin_top, which lets a case test that this field is required.
const std::string kKeys =
    R"("font":"Arial","font_size":24,"font_color":"white","border_width":2,"border_color":"black",)"
    R"("shadow_offset":2,"shadow_color":"black","position":"top","margin_bottom":10)";

TEST(SubtitleStyle, ReadFromValueUnderBothNames) {
  struct Case {
    std::string in;
    std::string out;  // "NAME" stands for the record's name
  };
  // The two play_res fields come back as null whether the input left them out or held null.
  const std::string written_tail = R"(,"margin_top":-5,"play_res_x":null,"play_res_y":null})";
  // In an object the play_res fields may be missing, but the array form needs all twelve places,
  // so eleven fail even though the last would be null. Sizes are i32, and even 24.0 is refused.
  const Case cases[] = {
      {"{" + kKeys + R"(,"margin_top":-5})", "{" + kKeys + written_tail},
      {"{" + kKeys + R"(,"margin_top":-5,"play_res_x":null,"outline":3})", "{" + kKeys + written_tail},
      {"{" + kKeys + R"(,"margin_top":-5,"play_res_x":1280,"play_res_y":720})",
       "{" + kKeys + R"(,"margin_top":-5,"play_res_x":1280,"play_res_y":720})"},
      {"{" + kKeys + "}", "error: missing field `margin_top`"},
      {R"({"font":null})", "error: invalid type: null, expected a string"},
      {R"({"margin_bottom":null})", "error: invalid type: null, expected i32"},
      {R"({"font_size":24.0})", "error: invalid type: floating point `24.0`, expected i32"},
      {R"({"font_size":24.5})", "error: invalid type: floating point `24.5`, expected i32"},
      {R"({"font_size":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"font_size":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      // A camelCase key is not ours: it is skipped, and the real one is missing.
      {R"({"font":"Arial","fontSize":24})", "error: missing field `font_size`"},
      {R"(["Arial",24,"white",2,"black",2,"black","top",10,-5,null,null])", "{" + kKeys + written_tail},
      {R"(["Arial",24,"white",2,"black",2,"black","top",10,-5,null])",
       "error: invalid length 11, expected struct NAME with 12 elements"},
      {R"(["Arial",24,"white",2,"black",2,"black","top",10,-5,null,null,1])",
       "error: invalid length 13, expected fewer elements in array"},
      {R"("Arial")", "error: invalid type: string \"Arial\", expected struct NAME"},
      {"24", "error: invalid type: integer `24`, expected struct NAME"},
  };
  for (const auto& c : cases) {
    for (const std::string name : {"SubtitleStyle", "BatchSynthesisSubtitleStyle"}) {
      std::string want = c.out;
      // Replaces the first placeholder only, which is enough because no expected text holds more
      // than one. Texts without it stay as they are.
      if (auto at = want.find("NAME"); at != std::string::npos) want.replace(at, 4, name);
      std::string got =
          name == "SubtitleStyle" ? via_value<SubtitleStyle>(c.in) : via_value<BatchSynthesisSubtitleStyle>(c.in);
      EXPECT_EQ(got, want) << name << " " << c.in;
    }
  }
}

TEST(SubtitleStyle, DefaultStyles) {
  struct Case {
    SubtitleStyle got;
    const char* font_color;
    const char* position;
    int margin_bottom;
    int margin_top;
  };
  const Case cases[] = {
      {default_single_style(), "white", "bottom", 10, 10},
      {default_dual_main_style(), "white", "top", 10, 50},
      {default_dual_vice_style(), "#fde68a", "bottom", 50, 10},
  };
  for (const auto& c : cases) {
    // Fields not listed in a case must be equal in all three styles, and the play_res fields must
    // be unset.
    SubtitleStyle want{"Arial",         24,           c.font_color, 2,           "black", 2, "black", c.position,
                       c.margin_bottom, c.margin_top, std::nullopt, std::nullopt};
    EXPECT_EQ(c.got, want) << c.position << " " << c.margin_top;
  }
}

}  // namespace
