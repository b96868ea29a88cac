#pragma once
// Unit words after a number written as symbols: 三米 → 3m, 3 公斤 → 3 kg, 30度 → 30°.

#include <string>
#include <string_view>

namespace quorle::text {

// The symbol of a unit word, or the word itself when it has none.
std::string unit_table(std::string_view word);

std::string normalize_units(std::string_view text);

}  // namespace quorle::text
