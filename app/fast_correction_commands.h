#pragma once
// Bodies of the commands that hand text work to a model or to the maker's
// service in one call: items for hot words that are not Chinese, and the
// service's fast correction.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> add_not_cn_hot_words_command(Call& call);
Result<Answer> fast_correction(Call& call);

}  // namespace quorle::app
