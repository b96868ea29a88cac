#pragma once
// Dates in transcript text: numerals inside dates are converted by the date
// rules and the finished dates are shielded from the general conversion.

#include <string>
#include <string_view>

namespace quorle::text {

std::string normalize_dates(std::string_view text);

}  // namespace quorle::text
