#pragma once
// The form in which two subtitle texts are compared for "same wording": white
// space and punctuation dropped, every other character kept as it is, so a
// correction that only moves a comma or a space is not a change.

#include <string>
#include <string_view>

namespace quorle::ai {

// No case, width or Unicode folding; corner brackets, the middle dot and
// the fullwidth full stop stay.
std::string normalize_for_match(std::string_view text);

}  // namespace quorle::ai
