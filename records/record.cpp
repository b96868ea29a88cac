/*
 * Reads signed 32-bit integers from decimal text and from parsed JSON values; the string case of
 * interpret goes through parse_i32.
 */
#include "records/record.h"

#include <limits>

namespace quorle::records {

Result<std::int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  // One sign is allowed, but a sign with nothing after it counts as a bad digit.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  }
  // Digit by digit, a bad digit is reported before an overflow that comes later.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // A negative number is built downwards, so -2147483648 is reached without passing the positive
    // limit. The 64-bit sum cannot overflow, because it is checked against the 32-bit range after
    // each digit.
    v = v * 10 + (negative ? -(c - '0') : (c - '0'));
    if (v > std::numeric_limits<std::int32_t>::max()) return fail("number too large to fit in target type");
    if (v < std::numeric_limits<std::int32_t>::min()) return fail("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(v);
}

StringOrNumber Codec<StringOrNumber>::interpret(const Json& v) {
  if (v.is_string()) {
    auto n = parse_i32(v.get_ref<const std::string&>());
    if (!n) throw json::custom_error(n.error());
    return {*n};
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max())
    return {static_cast<std::int32_t>(v.get<std::uint64_t>())};
  // is_number_integer is also true for unsigned values, so they are ruled out here; one above the
  // limit falls through to the error below, as does a float such as 5.0.
  if (v.is_number_integer() && !v.is_number_unsigned() &&
      v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
      v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max())
    return {static_cast<std::int32_t>(v.get<std::int64_t>())};
  throw json::custom_error("data did not match any variant of untagged enum StringOrNumber");
}

}  // namespace quorle::records
