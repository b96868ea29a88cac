/*
 * Builds the event objects; the form with a stage extends the result of the one without.
 */
#include "records/progress_event.h"

#include <charconv>
#include <string>

namespace quorle {

namespace {

double f32_number(float v) {
  const std::string text = json::format_f32(v);
  // A non-finite v gives the text "null", which from_chars rejects, and d then keeps this widened
  // value.
  double d = static_cast<double>(v);
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace

json::Json progress_event(std::uint64_t current, std::uint64_t total, float percentage) {
  return json::Json{{"current", current}, {"total", total}, {"percentage", f32_number(percentage)}};
}

json::Json progress_event(std::uint64_t current, std::uint64_t total, float percentage, std::string_view stage) {
  json::Json event = progress_event(current, total, percentage);
  event["stage"] = stage;
  return event;
}

}  // namespace quorle
